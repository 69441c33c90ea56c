#!/usr/bin/env bash
# Patch creation: tarnfix diff against Debian's xdelta3 -9 on the pairs of bench/make_pairs.py.
# For each pair: wall and CPU time, peak memory, patch size, and the size of tarnfix's patch
# deflated (zlib, level 9) as a self-patching file's compressed payload holds it. Every patch made
# is checked: a self-patching file is made from the pair in one step and run on the original, and
# its output must be the modified file.
# Usage: bench/creation_bench.sh BIN_DIR WORK_DIR [A B C]
set -euo pipefail
bin=$1
work=$2
shift 2
pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(A B C)
here=$(cd "$(dirname "$0")" && pwd)

python3 "$here/make_pairs.py" "$work" "${pairs[@]}"

# Runs a command under GNU time; prints "wall_s cpu_s peak_MiB".
measured() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; return 1; }
  awk '{printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$work/time"
}

deflated_size() {
  python3 -c 'import sys, zlib; print(len(zlib.compress(open(sys.argv[1], "rb").read(), 9)))' "$1"
}

printf '%-5s | %-30s | %-30s | %s\n' pair "tarnfix diff: s (CPU s), MiB, bytes" \
  "xdelta3 -9: s (CPU s), MiB, bytes" "tarnfix deflated"
for pair in "${pairs[@]}"; do
  original=$work/$pair.original
  modified=$work/$pair.modified
  read -r wall cpu peak < <(measured "$bin/tarnfix" diff "$original" "$modified" -o "$work/$pair.bps")
  size=$(stat -c %s "$work/$pair.bps")
  # From the pair's folder, so that the names xdelta3 records in its patch are the bare ones.
  read -r x_wall x_cpu x_peak < <(cd "$work" && measured xdelta3 -9 -f -e -s "$pair.original" \
                                      "$pair.modified" "$pair.vcdiff")
  x_size=$(stat -c %s "$work/$pair.vcdiff")
  payload=$(deflated_size "$work/$pair.bps")

  # The check: one step to a self-patching file, run on the original.
  "$bin/tarnfix" make --base "$original" --target "$modified" -o "$work/check-$pair"
  (cd "$work" && ./"check-$pair" "$pair.original" </dev/null >/dev/null)
  cmp -s "$work/check-$pair.original" "$modified" ||
    { echo "creation_bench: $pair: the self-patching file did not make the modified file" >&2; exit 1; }
  rm -f "$work/check-$pair" "$work/check-$pair.original" "$work/$pair.vcdiff"

  printf '%-5s | %6s s (%6s), %5s, %10s | %6s s (%6s), %5s, %10s | %10s\n' "$pair" \
    "$wall" "$cpu" "$peak" "$size" "$x_wall" "$x_cpu" "$x_peak" "$x_size" "$payload"
done
