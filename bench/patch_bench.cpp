// Benchmark of a self-patching run against a plain copy of the same input.
//
// For each workload it writes an input and a patch (pseudo-random data from a fixed starting state,
// so every run sees the same bytes), makes a self-patching file with the builder, then alternates
// runs of the stub and of `cp --reflink=never` on the same input, and prints the median wall times,
// their ratio and the stub's peak resident memory; then the same pair pinned to one core
// (`taskset -c 0`). Each stub output is checked against the reference model before it counts. IPS
// workloads may record their input as the base (W6, W7); BPS workloads (B1-B3) edit the input into
// a target and make the patch with the tests' encoder; T, F and L workloads write their actions
// directly, and for T and F, whose output is not the input's size, cp copies a file of the
// output's size. The tiny-action workloads also run the bench's own in-memory applier (a model of
// how an applier that holds everything in memory does it), and the tiny-action and fill workloads
// run the Windows stub under Wine when TARNFIX_WINE and TARNFIX_WINDOWS_BIN_DIR name them. The L
// workloads are sparse 4.5 GiB files, their data around the places the patch changes, which cp
// copies byte for byte (--sparse=never), as a disc image full of data; each is run once.
//
// UPS and PPF workloads (U1, P1) are converted by the builder against the input (make --base);
// their output must be the models' result, and the conversion's time is printed beside the table.
//
// Conversion workloads (X1, X2) time the builder's VCDIFF conversion (bin/vcdiff_convert_run) of an
// xdelta3 patch of a 256 MiB pair against `xdelta3 -d` of the same patch, and compare the converted
// BPS patch, deflated at zlib's level 9 as a file's payload would be, with the xdelta3 file's size.
//
// Usage: patch_bench BIN_DIR WORK_DIR [REPEATS] [WORKLOAD...]
//        patch_bench --model PATCH SOURCE OUTPUT     (the in-memory applier, for a BPS patch)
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

#include <zlib.h>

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

// A BPS patch written action by action, and the target it makes.
struct written_patch {
    bytes patch;
    bytes target;
};

// A stretch of a sparse input that holds data; the rest of it is a hole.
struct data_extent {
    uint64_t at;
    uint64_t length;
};

struct workload {
    const char* name;
    const char* what;
    uint64_t input_size;
    bytes patch;                                   // an IPS patch, or
    std::function<bytes(const bytes&)> edit = {};  // what a BPS patch makes of the input, or
    std::function<written_patch(const bytes&)> write = {};  // a BPS patch written directly
    bool record_base = false;               // the self-patching file records the input as base
    bool tiny_actions = false;              // also timed against the in-memory applier
    bool under_wine = false;                // also timed under Wine
    std::vector<data_extent> extents = {};  // a sparse input's data; empty: all of it is data
    std::vector<data_extent> edits = {};    // where a sparse BPS workload writes new bytes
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

// 1M SourceCopy actions of 16 bytes, each from within 64 KiB of its own place in the target.
written_patch tiny_source_copies(const bytes& source)
{
    random_bytes random;
    tarnfix_model::bps_writer writer(source);
    constexpr uint64_t PIECE = 16;
    constexpr uint64_t REACH = 64 << 10;
    for (uint64_t place = 0; place + PIECE <= source.size(); place += PIECE) {
        const uint64_t low = place > REACH ? place - REACH : 0;
        const uint64_t high = std::min<uint64_t>(place + REACH, source.size() - PIECE);
        writer.source_copy(low + random.next() % (high - low + 1), PIECE);
    }
    return {writer.finish(), writer.target};
}

// The source read whole, then 2M TargetCopy actions of 16 bytes, each from 256 KiB to 2 MiB back.
written_patch far_target_copies(const bytes& source)
{
    random_bytes random;
    tarnfix_model::bps_writer writer(source);
    writer.source_read(source.size());
    constexpr uint64_t PIECE = 16;
    constexpr uint64_t NEAREST = 256 << 10;
    constexpr uint64_t FARTHEST = 2 << 20;
    for (uint32_t i = 0; i < (2u << 20); ++i) {
        const uint64_t back = NEAREST + random.next() % (FARTHEST - NEAREST);
        writer.target_copy(writer.target.size() - back, PIECE);
    }
    return {writer.finish(), writer.target};
}

// period new bytes, then one TargetCopy that repeats them up to 200 MiB.
written_patch fill(const bytes& source, size_t period)
{
    tarnfix_model::bps_writer writer(source);
    bytes pattern;
    for (size_t i = 0; i < period; ++i) pattern.push_back(uint8_t(0x41 + i));
    writer.target_read(pattern).target_copy(0, 200 * MIB - period);
    return {writer.finish(), writer.target};
}

void add_action_workloads(std::vector<workload>& all)
{
    workload tiny = {
        "T1", "BPS, 16 MiB, 1M SourceCopy of 16 bytes from within 64 KiB", 16 * MIB, {}};
    tiny.write = tiny_source_copies;
    tiny.tiny_actions = tiny.under_wine = true;
    all.push_back(tiny);
    workload far = {
        "T2", "BPS, 2 MiB + 2M TargetCopy of 16 bytes from 256 KiB-2 MiB back", 2 * MIB, {}};
    far.write = far_target_copies;
    far.tiny_actions = far.under_wine = true;
    all.push_back(far);
    workload run = {"F1", "BPS, a 200 MiB fill at offset -1 (period 1)", 1 * MIB, {}};
    run.write = [](const bytes& source) { return fill(source, 1); };
    run.under_wine = true;
    all.push_back(run);
    workload three = {"F3", "BPS, a 200 MiB fill of period 3", 1 * MIB, {}};
    three.write = [](const bytes& source) { return fill(source, 3); };
    three.under_wine = true;
    all.push_back(three);
}

constexpr uint64_t GIB = 1024 * MIB;
constexpr uint64_t LARGE_SIZE = 4 * GIB + 512 * MIB;
constexpr uint64_t EXTENT_LENGTH = 4 * MIB;

// The 4.5 GiB workloads: sparse inputs whose data lies around the changes.
void add_large_workloads(std::vector<workload>& all)
{
    const std::vector<data_extent> extents = {
        {0, 20 * MIB}, {2 * GIB - EXTENT_LENGTH / 2, EXTENT_LENGTH}, {4 * GIB, EXTENT_LENGTH}};
    workload bps = {
        "L1", "BPS, 4.5 GiB sparse, edits near 0, 2 GiB and 4 GiB + 1 MiB", LARGE_SIZE, {}};
    bps.extents.insert(bps.extents.end(), extents.begin(), extents.end());
    bps.edits = {{4096, 64}, {2 * GIB + 123, 64}, {4 * GIB + MIB, 64}};
    all.push_back(bps);
    random_bytes random;
    workload ips = {"L2", "IPS, 4.5 GiB sparse, 20,000 data records of 1-64 bytes", LARGE_SIZE,
                    small_records_patch(random, 20000, 16 * MIB)};
    ips.extents.insert(ips.extents.end(), extents.begin(), extents.end());
    all.push_back(ips);
    workload based = ips;
    based.name = "L3";
    based.what = "L2 with its input recorded as the base";
    based.record_base = true;
    all.push_back(based);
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
    add_action_workloads(all);
    add_large_workloads(all);
    all.push_back({"U1",
                   "UPS, 32 MiB, 2,000 scattered changes of 1-64 bytes",
                   32 * MIB,
                   {},
                   {},
                   {},
                   false,
                   false,
                   false,
                   {},
                   {},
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
                   {},
                   false,
                   false,
                   false,
                   {},
                   {},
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

// A sparse input: a hole of size bytes with pseudo-random data in its extents.
void write_sparse_input(const std::string& path, uint64_t size,
                        const std::vector<data_extent>& extents)
{
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ftruncate(file, off_t(size)) != 0) exit(1);
    std::vector<uint64_t> chunk(MIB / 8);
    for (const data_extent& extent : extents) {
        random_bytes random;
        random.state ^= extent.at;
        for (uint64_t done = 0; done < extent.length; done += MIB) {
            for (auto& word : chunk) word = random.next();
            const size_t length = size_t(std::min<uint64_t>(MIB, extent.length - done));
            if (pwrite(file, chunk.data(), length, off_t(extent.at + done)) != ssize_t(length))
                exit(1);
        }
    }
    close(file);
}

// New bytes for a sparse BPS workload's edit, the same in the patch and in the expected output.
bytes edit_bytes(const data_extent& edit)
{
    random_bytes random;
    random.state ^= edit.at * 3;
    bytes data(edit.length);
    for (auto& byte : data) byte = uint8_t(random.next());
    return data;
}

// The CRC-32 of a file, edits put over it, read in pieces.
uint32_t file_crc(const std::string& path, const std::vector<data_extent>& edits)
{
    const int file = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> chunk(8 * MIB);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t done = 0;;) {
        const ssize_t got = pread(file, chunk.data(), chunk.size(), off_t(done));
        if (got <= 0) break;
        for (const data_extent& edit : edits) {
            if (edit.at < done || edit.at + edit.length > done + uint64_t(got)) continue;
            const bytes data = edit_bytes(edit);
            memcpy(chunk.data() + (edit.at - done), data.data(), data.size());
        }
        crc = crc32(crc, chunk.data(), uInt(got));
        done += uint64_t(got);
    }
    close(file);
    return uint32_t(crc);
}

void put_le32(bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A BPS patch that reads the source in place and writes the edits' new bytes over it.
bytes sparse_bps_patch(const workload& load, const std::string& input_path)
{
    bytes patch = {'B', 'P', 'S', '1'};
    tarnfix_model::put_bps_number(&patch, load.input_size);
    tarnfix_model::put_bps_number(&patch, load.input_size);
    tarnfix_model::put_bps_number(&patch, 0);
    uint64_t at = 0;
    for (const data_extent& edit : load.edits) {
        tarnfix_model::put_bps_number(&patch, (edit.at - at - 1) << 2);
        tarnfix_model::put_bps_number(&patch, (edit.length - 1) << 2 | 1);
        const bytes data = edit_bytes(edit);
        patch.insert(patch.end(), data.begin(), data.end());
        at = edit.at + edit.length;
    }
    tarnfix_model::put_bps_number(&patch, (load.input_size - at - 1) << 2);
    put_le32(patch, file_crc(input_path, {}));
    put_le32(patch, file_crc(input_path, load.edits));
    put_le32(patch, uint32_t(crc32(0, patch.data(), uInt(patch.size()))));
    return patch;
}

// What a stub's output must be: the model's run over the input's first bytes, which hold every
// byte the records write (or the whole target of a BPS pair), and past that head the input itself
// with changes put over it. For a sparse input only its data extents are compared: the rest is
// a hole, and the stub checks a BPS target's CRC-32 or a recorded result itself.
struct expected_output {
    bytes head;
    uint64_t size;
    std::vector<data_extent> changes = {};   // of a sparse BPS workload
    std::vector<data_extent> compared = {};  // empty: all past the head
};

constexpr uint64_t CHECKED_HEAD = 17 * MIB;

expected_output expect_output(const workload& load, const std::string& input_path)
{
    std::ifstream input(input_path, std::ios::binary);
    bytes head(std::min(load.input_size, CHECKED_HEAD));
    input.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    if (!load.edits.empty()) return {{}, load.input_size, load.edits, load.extents};
    bytes patched = tarnfix_model::apply_model(load.patch, head).output;
    const uint64_t size = patched.size() > head.size() ? patched.size() : load.input_size;
    return {patched, size, {}, load.extents};
}

// 1 when the stretch of output from at on matches the input with the changes over it.
bool stretch_is_right(int output, int input, uint64_t at, uint64_t end,
                      const std::vector<data_extent>& changes)
{
    std::vector<uint8_t> from_output(MIB);
    std::vector<uint8_t> from_input(MIB);
    while (at < end) {
        const size_t length = size_t(std::min<uint64_t>(MIB, end - at));
        if (pread(output, from_output.data(), length, off_t(at)) != ssize_t(length) ||
            pread(input, from_input.data(), length, off_t(at)) != ssize_t(length))
            return false;
        for (const data_extent& change : changes) {
            if (change.at < at || change.at + change.length > at + length) continue;
            const bytes data = edit_bytes(change);
            memcpy(from_input.data() + (change.at - at), data.data(), data.size());
        }
        if (memcmp(from_output.data(), from_input.data(), length) != 0) return false;
        at += length;
    }
    return true;
}

// Compares output with what is expected, the part past the head with the input in pieces.
bool output_is_right(const std::string& output_path, const std::string& input_path,
                     const expected_output& expected)
{
    struct stat output_stat;
    if (stat(output_path.c_str(), &output_stat) != 0 ||
        uint64_t(output_stat.st_size) != expected.size)
        return false;
    std::ifstream head_file(output_path, std::ios::binary);
    bytes head(expected.head.size());
    head_file.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    if (head != expected.head) return false;
    const int output = open(output_path.c_str(), O_RDONLY);
    const int input = open(input_path.c_str(), O_RDONLY);
    bool right = output >= 0 && input >= 0;
    std::vector<data_extent> compared = expected.compared;
    if (compared.empty()) compared.push_back({0, expected.size});
    for (const data_extent& extent : compared) {
        const uint64_t from = std::max<uint64_t>(extent.at, head.size());
        const uint64_t end = std::min(extent.at + extent.length, expected.size);
        right =
            right && (from >= end || stretch_is_right(output, input, from, end, expected.changes));
    }
    close(output);
    close(input);
    return right;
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
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
    if (values.empty()) return 0;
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

bytes read_whole(const char* path)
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
        const bytes bps = read_whole((folder + "/out.bps").c_str());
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

uint64_t take_number(const bytes& patch, size_t* at)
{
    uint64_t number = 0;
    for (uint64_t shift = 1;;) {
        const uint8_t byte = patch[(*at)++];
        number += (byte & 0x7F) * shift;
        if (byte & 0x80) return number;
        shift <<= 7;
        number += shift;
    }
}

uint32_t le32_at(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The in-memory applier: the source and the patch read whole, the target built in memory with the
// checksums an applier checks, then written out. Only for sound patches of the bench's own.
int apply_in_memory(const char* patch_path, const char* source_path, const char* output_path)
{
    const bytes patch = read_whole(patch_path);
    const bytes source = read_whole(source_path);
    if (patch.size() < 16 ||
        le32_at(&patch[patch.size() - 4]) != crc32(0, patch.data(), uInt(patch.size() - 4)))
        return 1;
    size_t at = 4;
    if (take_number(patch, &at) != source.size()) return 1;
    bytes target(take_number(patch, &at));
    const uint64_t metadata_length = take_number(patch, &at);
    at += metadata_length;
    if (le32_at(&patch[patch.size() - 12]) != crc32(0, source.data(), uInt(source.size())))
        return 1;
    uint8_t* out = target.data();
    const uint8_t* const start = out;
    int64_t source_pos = 0, target_pos = 0;
    while (at < patch.size() - 12) {
        const uint64_t word = take_number(patch, &at);
        const size_t length = size_t(word >> 2) + 1;
        if ((word & 3) == 0) {
            memcpy(out, source.data() + (out - start), length);
        } else if ((word & 3) == 1) {
            memcpy(out, &patch[at], length);
            at += length;
        } else {
            const uint64_t move = take_number(patch, &at);
            const int64_t offset = (move & 1 ? -1 : 1) * int64_t(move >> 1);
            int64_t& pos = (word & 3) == 2 ? source_pos : target_pos;
            pos += offset;
            if ((word & 3) == 2) {
                memcpy(out, source.data() + pos, length);
            } else if (out - (start + pos) >= int64_t(length)) {
                memcpy(out, start + pos, length);
            } else {
                for (size_t i = 0; i < length; ++i) out[i] = start[pos + int64_t(i)];
            }
            pos += int64_t(length);
        }
        out += length;
    }
    if (le32_at(&patch[patch.size() - 8]) != crc32(0, target.data(), uInt(target.size()))) return 1;
    write_bytes(output_path, target);
    return 0;
}

// The times of one kind of run, and whether each output it made was right.
struct timings {
    std::vector<double> seconds;
    int wrong = 0;
};

void time_into(timings* into, const std::vector<std::string>& words, const std::string& folder,
               bool counted, const std::function<bool()>& output_right = {})
{
    const timed_run run = run_timed(words, folder);
    if (output_right && !output_right()) into->wrong++;
    if (counted) into->seconds.push_back(run.seconds);
}

std::string milliseconds(double seconds)
{
    if (seconds <= 0) return "-";
    char text[32];
    snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

std::string ratio(double first, double second)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", first / second);
    return second > 0 && first > 0 ? text : "-";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "--model") == 0)
        return apply_in_memory(argv[2], argv[3], argv[4]);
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
    char self[4096];
    const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string model = self_length > 0 ? std::string(self, size_t(self_length)) : "";
    const char* wine = getenv("TARNFIX_WINE");
    const char* windows_bin = getenv("TARNFIX_WINDOWS_BIN_DIR");
    const bool with_wine = wine && *wine && windows_bin && *windows_bin;
    const std::vector<std::string> one_core = {"/usr/bin/taskset", "-c", "0"};

    printf(
        "| workload | input | patch | stub | cp | ratio | 1 core: stub | cp | ratio | in-memory "
        "model | stub / model | Wine, less its start | Wine / Linux | stub peak RSS | patch + 32 "
        "MiB |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int failures = 0;
    for (const workload& load : make_workloads()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), load.name) == chosen.end())
            continue;
        const std::string folder = work + "/" + load.name;
        const std::string input = folder + "/input.bin";
        mkdir(folder.c_str(), 0755);
        expected_output expected;
        bytes patch = load.patch;
        if (load.converted) {
            const bytes source = input_bytes(load.input_size);
            write_bytes(folder + "/input.bin", source);
            patch = load.converted(source, &expected.head);
            expected.size = expected.head.size();
        } else if (load.edit || load.write) {
            // A BPS pair: the output must be the target, whole.
            const bytes source = input_bytes(load.input_size);
            written_patch written;
            if (load.write) {
                written = load.write(source);
            } else {
                written.target = load.edit(source);
                written.patch = tarnfix_model::bps_diff(source, written.target);
            }
            patch = std::move(written.patch);
            write_bytes(input, source);
            if (load.write) write_bytes(folder + "/target.bin", written.target);
            expected = {std::move(written.target), 0};
            expected.size = expected.head.size();
        } else if (!load.extents.empty()) {
            write_sparse_input(input, load.input_size, load.extents);
            if (!load.edits.empty()) patch = sparse_bps_patch(load, input);
            expected = expect_output(load, input);
        } else {
            write_input(input, load.input_size);
            expected = expect_output(load, input);
        }
        write_bytes(folder + "/patch", patch);
        std::string make = bin + "/tarnfix make -o " + folder + "/hack " + folder + "/patch";
        if (load.record_base || load.converted) make += " --base " + input;
        const auto make_start = std::chrono::steady_clock::now();
        if (system(make.c_str()) != 0) return 1;
        if (load.converted)
            fprintf(stderr, "%s: make --base converted it in %.1f ms\n", load.name,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              make_start)
                        .count());
        const bool on_wine = with_wine && load.under_wine;
        if (on_wine) {
            std::string make_windows = bin + "/tarnfix make --stub " + windows_bin +
                                       "/tarnfix-stub.exe -o " + folder + "/hackw.exe " + folder +
                                       "/patch";
            if (system(make_windows.c_str()) != 0) return 1;
        }

        // Warm the page cache for both, then alternate; every stub output is checked.
        const std::string output = folder + "/hack.bin";
        const auto stub_right = [&] { return output_is_right(output, input, expected); };
        const std::vector<std::string> stub = {folder + "/hack", "input.bin"};
        // cp copies a file the size of the output where it differs from the input, and every
        // byte of a sparse input, as it would of a disc image that holds data throughout.
        std::vector<std::string> copy = {"/bin/cp", "--reflink=never",
                                         load.write ? "target.bin" : "input.bin", "copy.bin"};
        const bool sparse = !load.extents.empty();
        if (sparse) copy.insert(copy.begin() + 2, "--sparse=never");
        timings stub_times, copy_times, pinned_stub_times, pinned_copy_times, model_times,
            wine_times, wine_start_times;
        const bool large = expected.size > 64 * MIB || load.input_size > 64 * MIB;
        // The 4.5 GiB ones write gigabytes each time: a single run, unwarmed.
        const int runs = sparse ? 1 : large ? std::max(3, repeats / 2) : repeats;
        for (int i = sparse ? 0 : -1; i < runs; ++i) {
            const bool counted = i >= 0;
            unlink(output.c_str());
            time_into(&stub_times, stub, folder, counted, stub_right);
            unlink((folder + "/copy.bin").c_str());
            time_into(&copy_times, copy, folder, counted);
            if (sparse) continue;  // a column less, minutes less
            unlink(output.c_str());
            std::vector<std::string> pinned = one_core;
            pinned.insert(pinned.end(), stub.begin(), stub.end());
            time_into(&pinned_stub_times, pinned, folder, counted, stub_right);
            unlink((folder + "/copy.bin").c_str());
            pinned = one_core;
            pinned.insert(pinned.end(), copy.begin(), copy.end());
            time_into(&pinned_copy_times, pinned, folder, counted);
            if (load.tiny_actions) {
                unlink((folder + "/model.bin").c_str());
                time_into(&model_times, {model, "--model", "patch", "input.bin", "model.bin"},
                          folder, counted,
                          [&] { return output_is_right(folder + "/model.bin", input, expected); });
            }
            if (on_wine) {
                unlink((folder + "/hackw.bin").c_str());
                time_into(&wine_times, {wine, "hackw.exe", "input.bin"}, folder, counted,
                          [&] { return output_is_right(folder + "/hackw.bin", input, expected); });
                time_into(&wine_start_times, {wine, "hackw.exe"}, folder, counted);
            }
        }

        // Peak memory from a separate run under /usr/bin/time, a small parent: the kernel here
        // counts a spawned child's peak from its parent's memory.
        unlink(output.c_str());
        long peak_kib = 0;
        timed_run measured = run_timed(
            {"/usr/bin/time", "-f", "%M", "-o", "peak.txt", folder + "/hack", "input.bin"}, folder);
        if (measured.status == 0) {
            std::ifstream peak(folder + "/peak.txt");
            peak >> peak_kib;
        }
        if (!stub_right()) stub_times.wrong++;
        const int wrong =
            stub_times.wrong + pinned_stub_times.wrong + model_times.wrong + wine_times.wrong;
        if (wrong > 0) {
            fprintf(stderr,
                    "%s: outputs that differ from the model's: stub %d, on one core %d, in-memory "
                    "applier %d, under Wine %d\n",
                    load.name, stub_times.wrong, pinned_stub_times.wrong, model_times.wrong,
                    wine_times.wrong);
            failures++;
        }
        const double stub_median = median(stub_times.seconds);
        const double copy_median = median(copy_times.seconds);
        const double pinned_stub = median(pinned_stub_times.seconds);
        const double pinned_copy = median(pinned_copy_times.seconds);
        const double model_median = median(model_times.seconds);
        const double wine_median = median(wine_times.seconds) - median(wine_start_times.seconds);
        const double limit_mib = double(patch.size()) / MIB + 32;
        printf(
            "| %s: %s | %llu MiB | %.2f MiB | %s | %s | %.2f | %s | %s | %.2f | %s | %s | %s | "
            "%s | %.1f MiB | %.1f MiB |\n",
            load.name, load.what, static_cast<unsigned long long>(load.input_size / MIB),
            double(patch.size()) / MIB, milliseconds(stub_median).c_str(),
            milliseconds(copy_median).c_str(), stub_median / copy_median,
            milliseconds(pinned_stub).c_str(), milliseconds(pinned_copy).c_str(),
            pinned_copy > 0 ? pinned_stub / pinned_copy : 0.0,
            load.tiny_actions ? milliseconds(model_median).c_str() : "-",
            ratio(stub_median, model_median).c_str(),
            on_wine ? milliseconds(wine_median).c_str() : "-",
            ratio(wine_median, stub_median).c_str(), peak_kib / 1024.0, limit_mib);
        fflush(stdout);
        for (const char* name :
             {"hack.bin", "copy.bin", "input.bin", "model.bin", "hackw.bin", "target.bin"})
            if (!getenv("TARNFIX_BENCH_KEEP")) unlink((folder + "/" + name).c_str());
    }
    failures += run_conversions(bin, work, repeats, chosen);
    return failures ? 1 : 0;
}
