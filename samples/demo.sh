#!/usr/bin/env bash
# Demonstration: makes the sample patch into a self-patching file and runs it on the sample file.
# Usage: demo.sh BIN_DIR SAMPLES_DIR WORK_DIR
set -eu
bin=$1 samples=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cp "$samples/sample.gb" "$work/"
cd "$work"

echo "== tarnfix make --comment 'Sample hack 1.0 by the Tarnfix team' -o hack sample.ips"
"$bin/tarnfix" make --comment "Sample hack 1.0 by the Tarnfix team" -o hack "$samples/sample.ips"
echo "== tarnfix info hack"
"$bin/tarnfix" info hack
echo "== ./hack sample.gb   (press a key when it asks)"
./hack sample.gb
echo "== the input, untouched:"
od -A d -c sample.gb | head -n 8
echo "== the patched copy, hack.gb:"
od -A d -c hack.gb | head -n 10
echo
echo "== A checked run: the same patch made for sample.gb alone, which it then checks before and after"
echo "== tarnfix make --base sample.gb --comment 'Sample hack 1.0, checked' -o checked sample.ips"
"$bin/tarnfix" make --base sample.gb --comment "Sample hack 1.0, checked" -o checked "$samples/sample.ips"
echo "== ./checked sample.gb   (the file the patch is for; press a key when it asks)"
./checked sample.gb
cp sample.gb other.gb
printf 'X' | dd of=other.gb bs=1 seek=32 conv=notrunc status=none
echo "== ./checked other.gb    (sample.gb with one byte changed: refused, nothing written)"
./checked other.gb
echo "== files in $work:"
ls -l
