// Benchmark of a self-patching run against a plain copy of the same input.
//
// For each workload it writes an input and a patch (pseudo-random data from a fixed starting state,
// so every run sees the same bytes), makes a self-patching file with the builder, then alternates
// runs of the stub and of `cp --reflink=never` on the same input, and prints the median wall times,
// their ratio and the stub's peak resident memory. Each stub output is checked against the
// reference model before it counts. IPS workloads may record their input as the base (W6, W7);
// BPS workloads (B1-B3) edit the input into a target and make the patch with the tests' encoder.
// UPS and PPF workloads (U1, P1) are converted by the builder against the input (make --base);
// their output must be the models' result, and the conversion's time is printed beside the table.
//
// Conversion workloads (X1, X2) time the builder's VCDIFF conversion (bin/vcdiff_convert_run) of an
// xdelta3 patch of a 256 MiB pair against `xdelta3 -d` of the same patch, and compare the converted
// BPS patch, deflated at zlib's level 9 as a file's payload would be, with the xdelta3 file's size.
//
// Usage: patch_bench BIN_DIR WORK_DIR [REPEATS] [WORKLOAD...]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/ppf_model.h"
#include "tests/support/ups_model.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t BENCH_RANDOM_STATE = 0x7A2F1CE5D3B49081ull;
constexpr uint32_t END_MARKER_OFFSET = 0x454F46;

// xorshift64*: small, fast and the same everywhere.
struct random_bytes {
    uint64_t state = BENCH_RANDOM_STATE;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(uint32_t bound) { return uint32_t(next() % bound); }
};

struct workload {
    const char* name;
    const char* what;
    uint64_t input_size;
    bytes patch;                                   // an IPS patch, or
    std::function<bytes(const bytes&)> edit = {};  // what a BPS patch makes of the input
    bool record_base = false;  // the self-patching file records the input as base
    // or a patch of another format for the input, converted with --base, and the models' result
    std::function<bytes(const bytes& input, bytes* result)> converted = {};
};

void put_record_head(bytes& patch, uint32_t offset, uint32_t length)
{
    patch.insert(patch.end(), {uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset),
                               uint8_t(length >> 8), uint8_t(length)});
}

// An offset of a record that fits the 24-bit field and never reads as the end marker.
uint32_t record_offset(random_bytes& random, uint32_t limit)
{
    uint32_t offset;
    do offset = random.below(limit);
    while (offset == END_MARKER_OFFSET);
    return offset;
}

bytes small_records_patch(random_bytes& random, int count, uint32_t limit)
{
    bytes patch = {'P', 'A', 'T', 'C', 'H'};
    for (int i = 0; i < count; ++i) {
        uint32_t length = 1 + random.below(64);
        put_record_head(patch, record_offset(random, limit - length), length);
        for (uint32_t j = 0; j < length; ++j) patch.push_back(uint8_t(random.next()));
    }
    patch.insert(patch.end(), {'E', 'O', 'F'});
    return patch;
}

// The source with count stretches of 1-64 bytes changed in place.
bytes scattered_changes(const bytes& source, int count)
{
    random_bytes random;
    bytes target = source;
    for (int i = 0; i < count; ++i) {
        const uint64_t at = random.next() % (target.size() - 64);
        const uint32_t length = 1 + random.below(64);
        for (uint32_t j = 0; j < length; ++j) target[at + j] = uint8_t(random.next());
    }
    return target;
}

// The source with count edits, evenly spread: new bytes put in, bytes taken out, and earlier parts
// of the target repeated, so that copies from elsewhere carry most of the target.
bytes moved_around(const bytes& source, int count)
{
    random_bytes random;
    bytes target;
    target.reserve(source.size() + source.size() / 8);
    const uint64_t step = source.size() / uint64_t(count);
    for (int i = 0; i < count; ++i) {
        const uint64_t from = uint64_t(i) * step;
        const uint32_t kind = random.below(3);
        const uint32_t length = 1 + random.below(4096);
        uint64_t kept = step;
        if (kind == 0) {
            for (uint32_t j = 0; j < length; ++j) target.push_back(uint8_t(random.next()));
        } else if (kind == 1) {
            kept = step > length ? step - length : 0;
        } else if (target.size() > length) {
            const uint64_t earlier = random.next() % (target.size() - length);
            for (uint32_t j = 0; j < length; ++j) target.push_back(target[earlier + j]);
        }
        const uint64_t start = from + (step - kept);
        target.insert(target.end(), source.begin() + long(start),
                      source.begin() + long(from + step));
    }
    return target;
}

std::vector<workload> make_workloads()
{
    random_bytes random;
    std::vector<workload> all;
    const uint32_t ips_limit = 16 * MIB;

    all.push_back({
        "W1",
        "16 MiB, 20,000 data records of 1-64 bytes",
        16 * MIB,
        small_records_patch(random, 20000, ips_limit),
    });

    bytes covering = {'P', 'A', 'T', 'C', 'H'};
    for (uint32_t i = 0; i < 256; ++i) {
        put_record_head(covering, i * 65535, 65535);
        for (uint32_t j = 0; j < 65535; ++j) covering.push_back(uint8_t(random.next()));
    }
    covering.insert(covering.end(), {'E', 'O', 'F'});
    all.push_back({
        "W2",
        "16 MiB, 256 data records of 65,535 bytes",
        16 * MIB,
        covering,
    });

    bytes runs = {'P', 'A', 'T', 'C', 'H'};
    for (int i = 0; i < 4000; ++i) {
        uint32_t count = 1 + random.below(65535);
        put_record_head(runs, record_offset(random, ips_limit - count), 0);
        runs.insert(runs.end(), {uint8_t(count >> 8), uint8_t(count), uint8_t(random.next())});
    }
    runs.insert(runs.end(), {'E', 'O', 'F'});
    all.push_back({
        "W3",
        "16 MiB, 4,000 run records of 1-65,535 bytes",
        16 * MIB,
        runs,
    });

    bytes two = {'P', 'A', 'T', 'C', 'H'};
    put_record_head(two, 0x100, 4);
    two.insert(two.end(), {1, 2, 3, 4});
    put_record_head(two, 0x7FFF00, 0);
    two.insert(two.end(), {0, 16, 0xAB});
    two.insert(two.end(), {'E', 'O', 'F'});
    all.push_back({
        "W4",
        "1 GiB, a patch of two small records",
        1024 * MIB,
        two,
    });

    random = random_bytes();
    all.push_back({
        "W5",
        "256 MiB, 20,000 data records of 1-64 bytes",
        256 * MIB,
        small_records_patch(random, 20000, ips_limit),
    });

    // With the input recorded as the base: checked before and after patching.
    workload w6 = all[3];
    w6.name = "W6";
    w6.what = "W4 with its input recorded as the base";
    w6.record_base = true;
    all.push_back(w6);
    workload w7 = all[0];
    w7.name = "W7";
    w7.what = "W1 with its input recorded as the base";
    w7.record_base = true;
    all.push_back(w7);

    all.push_back({"B1",
                   "BPS, 16 MiB, 2,000 scattered changes of 1-64 bytes",
                   16 * MIB,
                   {},
                   [](const bytes& source) { return scattered_changes(source, 2000); }});
    all.push_back({"B2",
                   "BPS, 1 GiB, 20,000 scattered changes of 1-64 bytes",
                   1024 * MIB,
                   {},
                   [](const bytes& source) { return scattered_changes(source, 20000); }});
    all.push_back({"B3",
                   "BPS, 64 MiB, 2,000 insertions, deletions and repeats",
                   64 * MIB,
                   {},
                   [](const bytes& source) { return moved_around(source, 2000); }});
    all.push_back({"U1",
                   "UPS, 32 MiB, 2,000 scattered changes of 1-64 bytes",
                   32 * MIB,
                   {},
                   {},
                   false,
                   [](const bytes& source, bytes* result) {
                       const bytes patch =
                           tarnfix_model::make_ups_patch(source, scattered_changes(source, 2000));
                       *result = tarnfix_model::apply_ups_model(patch, source).output;
                       return patch;
                   }});
    all.push_back({"P1",
                   "PPF 3.0, 256 MiB, 20,000 records of 1-64 bytes",
                   256 * MIB,
                   {},
                   {},
                   false,
                   [](const bytes& source, bytes* result) {
                       random_bytes picks;
                       std::vector<tarnfix_model::ppf_write> writes(20000);
                       for (auto& write : writes) {
                           write.offset = picks.next() % (source.size() - 64);
                           write.data.resize(1 + picks.below(64));
                           for (uint8_t& byte : write.data) byte = uint8_t(picks.next());
                       }
                       const bytes patch = tarnfix_model::make_ppf_patch(source, writes, {});
                       *result = tarnfix_model::apply_ppf_model(patch, source).output;
                       return patch;
                   }});
    return all;
}

void write_bytes(const std::string& path, const bytes& contents)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
}

// The input, written in pieces so that a 1 GiB one never sits in memory whole.
void write_input(const std::string& path, uint64_t size)
{
    random_bytes random;
    random.state ^= size;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> chunk(MIB / 8);
    for (uint64_t done = 0; done < size; done += MIB) {
        for (auto& word : chunk) word = random.next();
        file.write(reinterpret_cast<const char*>(chunk.data()),
                   std::streamsize(std::min<uint64_t>(MIB, size - done)));
    }
}

// The same input in memory, for a BPS workload's encoder.
bytes input_bytes(uint64_t size)
{
    random_bytes random;
    random.state ^= size;
    bytes input(size);
    for (uint64_t done = 0; done < size; done += MIB) {
        for (uint64_t i = 0; i < MIB && done + i < size; i += 8) {
            const uint64_t word = random.next();
            memcpy(input.data() + done + i, &word, std::min<uint64_t>(8, size - done - i));
        }
    }
    return input;
}

// What a stub's output must be: the model's run over the input's first bytes, which hold every
// byte the records write, and the input itself beyond them.
struct expected_output {
    bytes head;
    uint64_t size;
};

constexpr uint64_t CHECKED_HEAD = 17 * MIB;

expected_output expect_output(const workload& load, const std::string& input_path)
{
    std::ifstream input(input_path, std::ios::binary);
    bytes head(std::min(load.input_size, CHECKED_HEAD));
    input.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    bytes patched = tarnfix_model::apply_model(load.patch, head).output;
    const uint64_t size = patched.size() > head.size() ? patched.size() : load.input_size;
    return {patched, size};
}

// Compares output with what is expected, the part past the head with the input in pieces.
bool output_is_right(const std::string& output_path, const std::string& input_path,
                     const expected_output& expected)
{
    struct stat output_stat;
    if (stat(output_path.c_str(), &output_stat) != 0 ||
        uint64_t(output_stat.st_size) != expected.size)
        return false;
    std::ifstream output(output_path, std::ios::binary);
    bytes head(expected.head.size());
    output.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    if (head != expected.head) return false;
    std::ifstream input(input_path, std::ios::binary);
    input.seekg(std::streamoff(head.size()));
    std::vector<char> from_output(MIB);
    std::vector<char> from_input(MIB);
    while (output.read(from_output.data(), std::streamsize(MIB)) || output.gcount() > 0) {
        input.read(from_input.data(), output.gcount());
        if (input.gcount() != output.gcount() ||
            memcmp(from_output.data(), from_input.data(), size_t(output.gcount())) != 0)
            return false;
    }
    return true;
}

struct timed_run {
    double seconds;
    int status;
};

// Runs argv in folder in a session of its own, with no terminal and the output thrown away. It is
// spawned without copying this process's memory, so the peak it reports is the program's own.
timed_run run_timed(const std::vector<std::string>& words, const std::string& folder)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = words;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        return {0, -1};
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    int status = 0;
    waitpid(child, &status, 0);
    auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(end - start).count(), status};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- Conversion of xdelta3 patches
// ---------------------------------------------------------------

struct conversion_workload {
    const char* name;
    const char* what;
    uint64_t input_size;
    std::function<bytes(const bytes&)> edit;
};

std::vector<conversion_workload> conversion_workloads()
{
    return {
        {"X1", "VCDIFF, 256 MiB, 20,000 scattered changes of 1-64 bytes", 256 * MIB,
         [](const bytes& source) { return scattered_changes(source, 20000); }},
        {"X2", "VCDIFF, 256 MiB, 2,000 insertions, deletions and repeats", 256 * MIB,
         [](const bytes& source) { return moved_around(source, 2000); }},
    };
}

uint64_t file_size(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

bytes read_bytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

long peak_kib_of(const std::vector<std::string>& words, const std::string& folder)
{
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", "peak.txt"};
    timed.insert(timed.end(), words.begin(), words.end());
    long peak = 0;
    if (run_timed(timed, folder).status == 0) std::ifstream(folder + "/peak.txt") >> peak;
    return peak;
}

int run_conversions(const std::string& bin, const std::string& work, int repeats,
                    const std::vector<std::string>& chosen)
{
    bool any = false;
    int failures = 0;
    for (const conversion_workload& load : conversion_workloads()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), load.name) == chosen.end())
            continue;
        if (!any) {
            printf(
                "\n| workload | xdelta3 patch | BPS | BPS deflated | size ratio | conversion "
                "median | xdelta3 -d median | time ratio | conversion peak RSS |\n");
            printf("|---|---|---|---|---|---|---|---|---|\n");
            any = true;
        }
        const std::string folder = work + "/" + load.name;
        mkdir(folder.c_str(), 0755);
        uint32_t target_crc;
        {
            const bytes source = input_bytes(load.input_size);
            const bytes target = load.edit(source);
            write_bytes(folder + "/source.bin", source);
            write_bytes(folder + "/target.bin", target);
            target_crc = uint32_t(crc32(0, target.data(), uInt(target.size())));
        }
        if (run_timed(
                {"/usr/bin/xdelta3", "-e", "-f", "-s", "source.bin", "target.bin", "patch.vcdiff"},
                folder)
                .status != 0) {
            fprintf(stderr, "%s: xdelta3 -e failed (is xdelta3 installed?)\n", load.name);
            return 1;
        }
        std::vector<double> convert_times, decode_times;
        for (int i = -1; i < std::max(3, repeats / 2); ++i) {
            const timed_run convert = run_timed(
                {bin + "/vcdiff_convert_run", "source.bin", "patch.vcdiff", "out.bps"}, folder);
            const timed_run decode = run_timed(
                {"/usr/bin/xdelta3", "-d", "-f", "-s", "source.bin", "patch.vcdiff", "out.bin"},
                folder);
            if (convert.status != 0 || decode.status != 0) {
                fprintf(stderr, "%s: a conversion or a decode failed\n", load.name);
                return 1;
            }
            if (i < 0) continue;
            convert_times.push_back(convert.seconds);
            decode_times.push_back(decode.seconds);
        }
        const long peak_kib = peak_kib_of(
            {bin + "/vcdiff_convert_run", "source.bin", "patch.vcdiff", "out.bps"}, folder);
        // The BPS patch's target CRC-32 is the converter's; it must be the target's.
        const bytes bps = read_bytes(folder + "/out.bps");
        uint32_t carried = 0;
        for (int k = 0; k < 4; ++k) carried |= uint32_t(bps[bps.size() - 8 + k]) << (8 * k);
        if (carried != target_crc) {
            fprintf(stderr, "%s: the converted patch names another target\n", load.name);
            failures++;
        }
        uLongf deflated_size = compressBound(uLong(bps.size()));
        bytes deflated(deflated_size);
        compress2(deflated.data(), &deflated_size, bps.data(), uLong(bps.size()), 9);
        const uint64_t vcdiff_size = file_size(folder + "/patch.vcdiff");
        const double convert_median = median(convert_times), decode_median = median(decode_times);
        printf(
            "| %s: %s | %.2f MiB | %.2f MiB | %.2f MiB | %.2f | %.0f ms | %.0f ms | %.2f | %.1f "
            "MiB |\n",
            load.name, load.what, double(vcdiff_size) / MIB, double(bps.size()) / MIB,
            double(deflated_size) / MIB, double(deflated_size) / double(vcdiff_size),
            convert_median * 1000, decode_median * 1000, convert_median / decode_median,
            peak_kib / 1024.0);
        fflush(stdout);
        for (const char* name : {"source.bin", "target.bin", "patch.vcdiff", "out.bps", "out.bin"})
            unlink((folder + "/" + name).c_str());
    }
    return failures;
}

bool is_conversion(const std::string& name)
{
    return !name.empty() && name[0] == 'X';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: patch_bench BIN_DIR WORK_DIR [REPEATS] [WORKLOAD...]\n");
        return 2;
    }
    const std::string bin = argv[1];
    const std::string work = argv[2];
    const int repeats = argc > 3 ? std::max(1, atoi(argv[3])) : 7;
    std::vector<std::string> chosen(argv + std::min(argc, 4), argv + argc);
    mkdir(work.c_str(), 0755);
    const bool only_conversions =
        !chosen.empty() && std::all_of(chosen.begin(), chosen.end(), is_conversion);
    if (only_conversions) return run_conversions(bin, work, repeats, chosen) ? 1 : 0;

    printf(
        "| workload | input | patch | stub median | cp median | ratio | stub peak RSS | patch + 32 "
        "MiB |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    for (const workload& load : make_workloads()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), load.name) == chosen.end())
            continue;
        const std::string folder = work + "/" + load.name;
        mkdir(folder.c_str(), 0755);
        expected_output expected;
        bytes patch = load.patch;
        if (load.converted) {
            const bytes source = input_bytes(load.input_size);
            write_bytes(folder + "/input.bin", source);
            patch = load.converted(source, &expected.head);
            expected.size = expected.head.size();
        } else if (load.edit) {
            // A BPS pair: the output must be the target, whole.
            const bytes source = input_bytes(load.input_size);
            bytes target = load.edit(source);
            patch = tarnfix_model::bps_diff(source, target);
            write_bytes(folder + "/input.bin", source);
            expected = {std::move(target), 0};
            expected.size = expected.head.size();
        } else {
            write_input(folder + "/input.bin", load.input_size);
            expected = expect_output(load, folder + "/input.bin");
        }
        write_bytes(folder + "/patch", patch);
        std::string make = bin + "/tarnfix make -o " + folder + "/hack " + folder + "/patch";
        if (load.record_base || load.converted) make += " --base " + folder + "/input.bin";
        const auto make_start = std::chrono::steady_clock::now();
        if (system(make.c_str()) != 0) return 1;
        if (load.converted)
            fprintf(stderr, "%s: make --base converted it in %.1f ms\n", load.name,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              make_start)
                        .count());

        // Warm the page cache for both, then alternate; every stub output is checked.
        int wrong_outputs = 0;
        std::vector<double> stub_times;
        std::vector<double> copy_times;
        long peak_kib = 0;
        const int runs = load.input_size > 64 * MIB ? std::max(3, repeats / 2) : repeats;
        for (int i = -1; i < runs; ++i) {
            unlink((folder + "/hack.bin").c_str());
            timed_run stub = run_timed({folder + "/hack", "input.bin"}, folder);
            if (!output_is_right(folder + "/hack.bin", folder + "/input.bin", expected))
                wrong_outputs++;
            unlink((folder + "/copy.bin").c_str());
            timed_run copy =
                run_timed({"/bin/cp", "--reflink=never", "input.bin", "copy.bin"}, folder);
            if (i < 0) continue;
            stub_times.push_back(stub.seconds);
            copy_times.push_back(copy.seconds);
        }

        // Peak memory from a separate run under /usr/bin/time, a small parent: the kernel here
        // counts a spawned child's peak from its parent's memory.
        unlink((folder + "/hack.bin").c_str());
        timed_run measured = run_timed(
            {"/usr/bin/time", "-f", "%M", "-o", "peak.txt", folder + "/hack", "input.bin"}, folder);
        if (measured.status == 0) {
            std::ifstream peak(folder + "/peak.txt");
            peak >> peak_kib;
        }
        if (!output_is_right(folder + "/hack.bin", folder + "/input.bin", expected))
            wrong_outputs++;
        if (wrong_outputs > 0) {
            fprintf(stderr, "%s: %d of the stub's outputs differ from the model's\n", load.name,
                    wrong_outputs);
            failures++;
        }
        double stub_median = median(stub_times);
        double copy_median = median(copy_times);
        double limit_mib = double(patch.size()) / MIB + 32;
        printf(
            "| %s: %s | %llu MiB | %.2f MiB | %.1f ms | %.1f ms | %.2f | %.1f MiB | %.1f MiB |\n",
            load.name, load.what, static_cast<unsigned long long>(load.input_size / MIB),
            double(patch.size()) / MIB, stub_median * 1000, copy_median * 1000,
            stub_median / copy_median, peak_kib / 1024.0, limit_mib);
        fflush(stdout);
        unlink((folder + "/hack.bin").c_str());
        unlink((folder + "/copy.bin").c_str());
        unlink((folder + "/input.bin").c_str());
    }
    failures += run_conversions(bin, work, repeats, chosen);
    return failures ? 1 : 0;
}
