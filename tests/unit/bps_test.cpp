// BPS: the verdict on whole patches, and the applier in memory and on real files, against the
// model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/byte_store.h"
#include "engine/checksum.h"
#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;
using tarnfix_model::apply_bps_model;
using tarnfix_model::bps_writer;
using tarnfix_model::put_bps_number;

namespace {

bytes counting(size_t length, unsigned step = 1)
{
    bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * step + (i >> 8));
    return data;
}

bps_verdict judge(const bytes& patch)
{
    return judge_bps_patch(patch.data(), uint32_t(patch.size()));
}

// The output's bytes before the target, which a run must leave alone.
constexpr uint8_t OUTPUT_FILLER = 0x5A;

// Applies a sound patch in memory, the source and the target each after start bytes of others;
// returns the target as written, and its CRC-32 as the applier found it. The engine says nothing.
bytes apply_in_memory(const bytes& patch, const bytes& source, uint64_t start, uint32_t* crc,
                      bps_crc_pieces* pieces = nullptr)
{
    bytes input(start, 0xA5);
    input.insert(input.end(), source.begin(), source.end());
    memory_bytes in = {input.data(), input.size(), input.size(), 0};
    memory_bytes out = {static_cast<uint8_t*>(malloc(start + 1)), start, start + 1, 1};
    memset(out.data, OUTPUT_FILLER, start);
    const byte_store source_store = memory_store(&in);
    const byte_store target_store = memory_store(&out);
    const bps_verdict verdict = judge(patch);
    EXPECT_EQ(verdict.problem, BPS_SOUND) << describe_bps_problem(verdict.problem);
    const bps_files files = {&source_store, start, &target_store, start, nullptr, pieces};
    testing::internal::CaptureStdout();
    EXPECT_EQ(apply_bps_patch(verdict.patch, files, crc).status, APPLY_DONE);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const bytes written(out.data, out.data + out.size);
    free(out.data);
    EXPECT_EQ(bytes(written.begin(), written.begin() + long(start)), bytes(start, OUTPUT_FILLER));
    return bytes(written.begin() + long(start), written.end());
}

// The same through real files, where long stretches left to the check go file to file in the
// kernel: the path the stubs take.
bytes apply_on_files(const bytes& patch, const bytes& source, uint64_t start, uint32_t* crc,
                     bps_crc_pieces* pieces)
{
    temporary_folder folder;
    bytes input(start, 0xA5);
    input.insert(input.end(), source.begin(), source.end());
    write_file(folder / "in.bin", input);
    write_file(folder / "out.bin", bytes(start, OUTPUT_FILLER));
    const bps_verdict verdict = judge(patch);
    EXPECT_EQ(verdict.problem, BPS_SOUND) << describe_bps_problem(verdict.problem);
    intptr_t in = -1, out = -1;
    EXPECT_TRUE(platform_open_for_reading((folder / "in.bin").c_str(), &in));
    EXPECT_TRUE(platform_open_for_reading_and_writing((folder / "out.bin").c_str(), &out));
    const byte_store source_store = file_store(in);
    const byte_store target_store = file_store(out);
    const bps_files files = {&source_store, start, &target_store, start, nullptr, pieces};
    EXPECT_EQ(apply_bps_patch(verdict.patch, files, crc).status, APPLY_DONE);
    EXPECT_TRUE(platform_close_file(in));
    EXPECT_TRUE(platform_close_file(out));
    const bytes written = read_file(folder / "out.bin");
    EXPECT_EQ(bytes(written.begin(), written.begin() + long(start)), bytes(start, OUTPUT_FILLER));
    return bytes(written.begin() + long(start), written.end());
}

struct apply_case {
    std::string name;
    bytes source;
    bytes patch;
};

void PrintTo(const apply_case& test, std::ostream* stream)
{
    *stream << test.name;
}

std::vector<apply_case> apply_cases()
{
    std::vector<apply_case> cases;
    const bytes source = counting(4000);
    {
        bps_writer writer(source);
        writer.source_read(100).target_read(to_bytes("new bytes")).source_copy(3000, 500);
        writer.source_copy(10, 20).target_copy(0, 50).target_copy(650, 300).source_read(5);
        writer.source_copy(3990, 10).source_copy(0, 1);  // forwards to the end, back to the start
        cases.push_back({"every action and metadata, growing", source,
                         writer.finish("<patch><title>Hack</title></patch>")});
    }
    {
        bps_writer writer(source);
        writer.source_read(10).target_copy(9, 1000).source_copy(1500, 2);
        cases.push_back({"a target copy over what it writes repeats a byte, shrinking", source,
                         writer.finish()});
    }
    {
        bps_writer writer(source);
        writer.target_read(to_bytes("ab")).target_copy(0, 777);
        cases.push_back({"a run of two bytes", source, writer.finish()});
    }
    cases.push_back({"an empty target", source, bps_writer(source).finish()});
    {
        const bytes empty;
        bps_writer writer(empty);
        writer.target_read(to_bytes("from nothing")).target_copy(5, 40);
        cases.push_back({"an empty source", {}, writer.finish()});
    }
    cases.push_back({"made by the test encoder", source, tarnfix_model::bps_diff(source, [&] {
                         bytes target = source;
                         target.insert(target.begin() + 1000, 64, 0x77);  // an insertion
                         target.erase(target.begin() + 2500, target.begin() + 2600);
                         target[3500] ^= 0xFF;
                         bytes tail(target.begin() + 200, target.begin() + 400);  // repeated
                         target.insert(target.end(), tail.begin(), tail.end());
                         return target;
                     }())});
    return cases;
}

class BpsApply : public ::testing::TestWithParam<apply_case> {};

// Whatever the source's and target's place in their files, the target is the model's, and the
// CRC-32 the applier computed as it wrote is the target's.
TEST_P(BpsApply, BuildsTheModelsTarget)
{
    const apply_case& test = GetParam();
    const tarnfix_model::bps_outcome expected = apply_bps_model(test.patch, test.source);
    ASSERT_TRUE(expected.valid);
    for (uint64_t start : {uint64_t{0}, uint64_t{512}}) {
        uint32_t crc = 0;
        EXPECT_EQ(apply_in_memory(test.patch, test.source, start, &crc), expected.target) << start;
        EXPECT_EQ(crc, reference_crc32(expected.target)) << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, BpsApply, ::testing::ValuesIn(apply_cases()),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name.c_str());
                         });

// A target larger than the applier's buffer, copying back from bytes long written out.
TEST(Bps, TargetCopiesReachBackPastTheBuffer)
{
    const bytes source = counting(3 << 20, 7);
    bps_writer writer(source);
    writer.source_read(source.size()).target_copy(0, 9 << 20).target_copy(100, 5 << 20);
    writer.source_copy(12345, 1 << 20).target_copy((17 << 20) - 3, 2 << 20);
    const bytes patch = writer.finish();
    uint32_t crc = 0;
    const bytes target = apply_in_memory(patch, source, 0, &crc);
    EXPECT_TRUE(target == writer.target);
    EXPECT_EQ(crc, reference_crc32(writer.target));
}

// The caches, the ring and the copies in the kernel, through cases the model checks: tiny actions
// all over a source larger than the cache, fills of every short period across the ring's chunks,
// copies that start or end at the edges of blocks, of the ring and of the written file, and long
// stretches of the source copied file to file and read back by later copies.
std::vector<apply_case> cache_cases()
{
    std::vector<apply_case> cases;
    {
        const bytes source = counting(3 << 20, 13);
        bps_writer writer(source);
        uint64_t state = 12345;
        for (int i = 0; i < 20000; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t length = 1 + (state >> 59);
            if (i % 7 == 0 && writer.target.size() + length <= source.size()) {
                writer.source_read(length);
                continue;
            }
            const uint64_t from = i % 5 == 0 ? (state >> 20) % 8192 * 4096 - (state >> 8) % 3
                                             : (state >> 16) % (source.size() - length);
            writer.source_copy(from < source.size() - length ? from : 0, length);
        }
        writer.source_copy(source.size() - 3, 3).source_copy(4093, 6);
        cases.push_back(
            {"tiny actions all over a source larger than the cache", source, writer.finish()});
    }
    const bytes small = counting(5000, 3);
    for (uint64_t period = 1; period <= 17; ++period) {
        bps_writer writer(small);
        bytes pattern;
        for (uint64_t i = 0; i < period; ++i) pattern.push_back(uint8_t(0xC0 + i));
        writer.source_read(777).target_read(pattern).target_copy(777, 700 << 10);
        writer.target_copy(777 + 5, 300 << 10).target_copy(1, period + 3);
        cases.push_back({"a fill of period " + std::to_string(period), small, writer.finish()});
    }
    {
        const bytes source = counting(1536 << 10, 5);
        bps_writer writer(source);
        writer.source_read(source.size());
        const uint64_t end = source.size();
        writer.target_copy(end - (512 << 10) - 3, 10).target_copy(end - (256 << 10) - 1, 300 << 10);
        writer.target_copy(3 * 4096 - 1, 2).source_copy(4095, 2).source_copy(source.size() - 3, 3);
        writer.target_copy(4096, 4096).target_copy(writer.target.size() - 4097, 9000);
        cases.push_back(
            {"copies across the edges of blocks, the ring and the file", source, writer.finish()});
    }
    {
        // Enough short copies reaching past the ring that the run takes a cache for them.
        const bytes source = counting(1536 << 10, 17);
        bps_writer writer(source);
        writer.source_read(source.size());
        uint64_t state = 99;
        for (int i = 0; i < 6000; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const uint64_t back = (300 << 10) + (state >> 24) % (1100 << 10);
            const uint64_t from = i % 3 == 0 ? (writer.target.size() - back) / 4096 * 4096 - 2
                                             : writer.target.size() - back;
            writer.target_copy(from, 1 + (state >> 58));
        }
        cases.push_back(
            {"many short copies of what was written long before", source, writer.finish()});
    }
    {
        const bytes source = counting(1 << 20, 11);
        bps_writer writer(source);
        writer.target_read(to_bytes("head")).source_read(300 << 10).target_copy(9, 100);
        writer.source_copy(100, 600 << 10).target_copy(writer.target.size() - 5, 70 << 10);
        writer.source_copy(4000, 65 << 10).target_copy(0, 3).source_copy(500000, 70000);
        cases.push_back(
            {"long stretches copied file to file, then read back", source, writer.finish()});
    }
    return cases;
}

// The CRC-32 of a target from its pieces, as the check joins them.
uint32_t joined_crc(const bps_crc_pieces& pieces, const bytes& source)
{
    uint32_t crc = 0;
    for (uint32_t i = 0; i < pieces.count; ++i) {
        const bps_crc_piece& piece = pieces.pieces[i];
        const uint32_t piece_crc =
            piece.deferred
                ? reference_crc32(bytes(source.begin() + long(piece.from),
                                        source.begin() + long(piece.from + piece.length)))
                : piece.crc;
        crc = crc32_joined(crc, piece_crc, piece.length);
    }
    return crc;
}

class BpsCaches : public ::testing::TestWithParam<apply_case> {};

// The target is the model's, whether the run checksums it all or leaves long stretches of the
// source to the check (and copies them file to file where the system can).
TEST_P(BpsCaches, BuildTheModelsTarget)
{
    const apply_case& test = GetParam();
    const tarnfix_model::bps_outcome expected = apply_bps_model(test.patch, test.source);
    ASSERT_TRUE(expected.valid);
    uint32_t crc = 0;
    EXPECT_TRUE(apply_in_memory(test.patch, test.source, 512, &crc) == expected.target);
    EXPECT_EQ(crc, reference_crc32(expected.target));
    std::vector<bps_crc_piece> room(2 * test.patch.size() + 1);
    bps_crc_pieces pieces = {room.data(), 0, 4096};
    EXPECT_TRUE(apply_in_memory(test.patch, test.source, 512, &crc, &pieces) == expected.target);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(joined_crc(pieces, test.source), reference_crc32(expected.target));
}

// On real files, long stretches left to the check are copied file to file by the kernel where the
// file system can (through the ring where not), and later copies read them back: the same target,
// its CRC-32 joined from the pieces.
TEST(Bps, LongStretchesGoFileToFile)
{
    const bytes source = counting(1 << 20, 11);
    bps_writer writer(source);
    writer.target_read(to_bytes("head")).source_read(300 << 10).target_copy(9, 100);
    writer.source_copy(100, 600 << 10).target_copy(writer.target.size() - 5, 70 << 10);
    writer.source_copy(4000, 65 << 10).target_copy(0, 3).source_copy(500000, 70000);
    writer.target_copy(writer.target.size() - (900 << 10), 5000);
    const bytes patch = writer.finish();
    std::vector<bps_crc_piece> room(2 * patch.size() + 1);
    bps_crc_pieces pieces = {room.data(), 0, 4096};
    uint32_t crc = 1;
    EXPECT_TRUE(apply_on_files(patch, source, 512, &crc, &pieces) == writer.target);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(joined_crc(pieces, source), reference_crc32(writer.target));
    EXPECT_TRUE(apply_on_files(patch, source, 0, &crc, nullptr) == writer.target);
    EXPECT_EQ(crc, reference_crc32(writer.target));
}

INSTANTIATE_TEST_SUITE_P(Patches, BpsCaches, ::testing::ValuesIn(cache_cases()),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name.c_str());
                         });

struct broken_case {
    const char* name;
    bytes patch;
    bps_problem problem;
};

void PrintTo(const broken_case& test, std::ostream* stream)
{
    *stream << test.name;
}

// A patch with the header and actions given and a footer that fits it: right source and target
// CRC-32s do not matter to the verdict, the patch's own does.
bytes with_footer(bytes body, uint8_t crcs_fill = 0)
{
    for (int i = 0; i < 8; ++i) body.push_back(crcs_fill);
    const uint32_t crc = reference_crc32(body);
    for (int i = 0; i < 4; ++i) body.push_back(uint8_t(crc >> (8 * i)));
    return body;
}

bytes header(uint64_t source_size, uint64_t target_size, const std::string& metadata = "")
{
    bytes out = to_bytes("BPS1");
    put_bps_number(&out, source_size);
    put_bps_number(&out, target_size);
    put_bps_number(&out, metadata.size());
    out.insert(out.end(), metadata.begin(), metadata.end());
    return out;
}

bytes actions(bytes head, const std::vector<uint64_t>& numbers)
{
    for (uint64_t number : numbers) put_bps_number(&head, number);
    return head;
}

std::vector<broken_case> broken_cases()
{
    const bytes good = with_footer(actions(header(10, 4), {(3 << 2) | 0}));
    bytes bad_crc = good;
    bad_crc.back() ^= 1;
    bytes damaged = good;
    damaged[good.size() - 12] ^=
        0x10;  // the source's CRC-32, under one of its own that no longer fits
    bytes eleven_bytes_of_continuation = to_bytes("BPS1");
    for (int i = 0; i < 11; ++i) eleven_bytes_of_continuation.push_back(0x7F);
    eleven_bytes_of_continuation.push_back(0x80);
    return {
        {"not BPS", with_footer(to_bytes("UPS1xxxx")), BPS_NOT_BPS},
        {"too short for a footer", to_bytes("BPS1abcdefgh"), BPS_CUT_SHORT},
        {"cut in its sizes", with_footer(to_bytes("BPS1\x05")), BPS_CUT_SHORT},
        {"a size past 64 bits", with_footer(eleven_bytes_of_continuation), BPS_NUMBER_TOO_LARGE},
        {"metadata past the actions", with_footer(actions(to_bytes("BPS1"), {1, 1, 50})),
         BPS_METADATA_PAST_END},
        {"bad patch CRC", bad_crc, BPS_PATCH_CRC_MISMATCH},
        {"a damaged footer", damaged, BPS_PATCH_CRC_MISMATCH},
        {"source read past the source", with_footer(actions(header(3, 4), {(3 << 2) | 0})),
         BPS_READS_PAST_SOURCE},
        {"source copy before the source's start",
         with_footer(actions(header(10, 4), {(3 << 2) | 2, (1 << 1) | 1})), BPS_READS_PAST_SOURCE},
        {"source copy past the source's end",
         with_footer(actions(header(10, 4), {(3 << 2) | 2, 7 << 1})), BPS_READS_PAST_SOURCE},
        {"target copy of nothing written", with_footer(actions(header(10, 4), {(3 << 2) | 3, 0})),
         BPS_READS_UNWRITTEN},
        {"target copy ahead of the output",
         with_footer(actions(header(10, 4), {(0 << 2) | 0, (2 << 2) | 3, 1 << 1})),
         BPS_READS_UNWRITTEN},
        {"target read past the actions", with_footer(actions(header(0, 4), {(3 << 2) | 1})),
         BPS_READS_PAST_PATCH},
        {"too many target bytes", with_footer(actions(header(10, 4), {(4 << 2) | 0})),
         BPS_WRITES_PAST_TARGET},
        {"too few target bytes", with_footer(actions(header(10, 4), {(2 << 2) | 0})),
         BPS_TARGET_SHORT},
        {"an action cut by the footer", with_footer(actions(header(10, 4), {(3 << 2) | 2})),
         BPS_ACTION_CUT},
        {"a length past 64 bits", with_footer([] {
             bytes b = header(10, 4);
             for (int i = 0; i < 9; ++i) b.push_back(0xFF & 0x7F);
             b.push_back(0xFF);
             return b;
         }()),
         BPS_NUMBER_TOO_LARGE},
    };
}

class BpsBroken : public ::testing::TestWithParam<broken_case> {};

TEST_P(BpsBroken, IsRefusedWithItsReason)
{
    const broken_case& test = GetParam();
    const bps_verdict verdict = judge(test.patch);
    EXPECT_EQ(verdict.problem, test.problem) << describe_bps_problem(verdict.problem);
    EXPECT_NE(describe_bps_problem(verdict.problem), nullptr);
    EXPECT_LE(verdict.problem_pos, test.patch.size());
    if (test.problem != BPS_NOT_BPS && test.problem != BPS_CUT_SHORT) {
        EXPECT_FALSE(apply_bps_model(test.patch, counting(10)).valid);
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, BpsBroken, ::testing::ValuesIn(broken_cases()),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name);
                         });

// A sound patch cut anywhere, or with any byte changed, is never taken for a sound one.
TEST(Bps, CutOrChangedAnywhereIsRefused)
{
    const bytes source = counting(300);
    bps_writer writer(source);
    writer.source_read(20).target_read(to_bytes("xyz")).source_copy(100, 30).target_copy(5, 10);
    const bytes patch = writer.finish("meta");
    ASSERT_EQ(judge(patch).problem, BPS_SOUND);
    for (size_t length = 0; length < patch.size(); ++length)
        EXPECT_NE(judge(bytes(patch.begin(), patch.begin() + long(length))).problem, BPS_SOUND)
            << length;
    for (size_t at = 0; at < patch.size(); ++at) {
        bytes changed = patch;
        changed[at] ^= 0x01;
        EXPECT_NE(judge(changed).problem, BPS_SOUND) << at;
    }
}

// The last action's move spelled in one to ten bytes, ending where the footer starts: read whole
// however few bytes are left after its start; cut short by the footer, whose first bytes all look
// like a number's last, it is refused as cut, at the action.
TEST(Bps, NumbersEndingAtTheFooterAreReadWhole)
{
    const uint64_t source_size = uint64_t{1} << 62;
    for (uint32_t spelled = 1; spelled <= 10; ++spelled) {
        bytes body = header(source_size, 4);
        put_bps_number(&body, (0 << 2) | 0);  // a SourceRead of one byte
        const uint32_t copy_pos = uint32_t(body.size());
        put_bps_number(&body, (2 << 2) | 2);  // a SourceCopy of three
        uint64_t move = 0;
        uint64_t place = 1;
        for (uint32_t i = 1; i < spelled; ++i) {
            body.push_back(0);
            place <<= 7;
            move += place;
        }
        const bytes cut = body;
        body.push_back(0x80);
        const bps_verdict whole = judge(with_footer(body));
        EXPECT_EQ(whole.problem, (move >> 1) + 3 <= source_size ? BPS_SOUND : BPS_READS_PAST_SOURCE)
            << spelled;
        if (whole.problem != BPS_SOUND) {
            EXPECT_EQ(whole.problem_pos, copy_pos) << spelled;
        }

        const bps_verdict refused = judge(with_footer(cut, 0xFF));
        EXPECT_EQ(refused.problem, BPS_ACTION_CUT) << spelled;
        EXPECT_EQ(refused.problem_pos, copy_pos) << spelled;
    }
}

// A number's every spelling within 64 bits reads back, and the largest is the last that does.
TEST(Bps, NumbersRoundTripUpToTheirLimit)
{
    for (uint64_t number : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{16511},
                            uint64_t{16512}, uint64_t{1} << 40, UINT64_MAX - 1, UINT64_MAX}) {
        bytes patch = header(number, 0);
        patch = with_footer(patch);
        const bps_verdict verdict = judge(patch);
        ASSERT_EQ(verdict.problem, BPS_SOUND) << number;
        EXPECT_EQ(verdict.patch.source_size, number);
    }
}

}  // namespace
