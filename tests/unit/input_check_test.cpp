// Matching an input against the recorded base and result, and measuring it in one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/checksum.h"
#include "frontend/input_check.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

// One row of the match table: an input's measure against a base_record, and the verdict
// match_input must give. bodies_recorded is passed through as match_input's third argument; the
// two headerless-input rows differ only in it and get INPUT_LACKS_HEADER or INPUT_IS_OTHER.
struct match_case {
    const char* name;
    base_record record;
    bool bodies_recorded;
    input_measure input;
    input_match match;
};

// gtest finds this overload and prints a failing case by its name rather than as raw bytes.
void PrintTo(const match_case& test, std::ostream* stream)
{
    *stream << test.name;
}

// A base of 2048 bytes (no header) patched into 2050, and one of 2560 (with a header) into 2562.
const base_record PLAIN = {2048, 0xB, 0, 2050, 0x5, 0};
// Per the rows below, a record's third and last fields are what an input's CRC from byte 512 on,
// or a headerless input's whole CRC, is compared with; PLAIN leaves them 0. 2560 is 2048 plus a
// 512-byte header.
const base_record HEADED = {2560, 0xB, 0xBB, 2562, 0x5, 0x55};

// Each input_measure row is size, whole CRC, then the CRC from byte 512 on. For example, {2560,
// 0x1, 0xB} against PLAIN has a body CRC equal to the base's whole CRC, so it counts as the base
// under an extra header. {3072, 0x1, 0xB} against HEADED does not match, though its body CRC
// equals HEADED's whole CRC.
const match_case MATCHES[] = {
    {"the base", PLAIN, false, {2048, 0xB, 0x1}, INPUT_IS_BASE},
    {"the base with a header", PLAIN, false, {2560, 0x1, 0xB}, INPUT_HAS_EXTRA_HEADER},
    {"the base one byte longer", PLAIN, false, {2049, 0xB, 0xB}, INPUT_IS_OTHER},
    {"the base one byte different", PLAIN, false, {2048, 0xC, 0xB}, INPUT_IS_OTHER},
    {"the result", PLAIN, false, {2050, 0x5, 0x1}, INPUT_ALREADY_PATCHED},
    {"the result with a header", PLAIN, false, {2562, 0x1, 0x5}, INPUT_ALREADY_PATCHED},
    {"a headed base", HEADED, true, {2560, 0xB, 0x1}, INPUT_IS_BASE},
    {"a headed base without its header", HEADED, true, {2048, 0xBB, 0x1}, INPUT_LACKS_HEADER},
    {"without its header, bodies not recorded", HEADED, false, {2048, 0xBB, 0x1}, INPUT_IS_OTHER},
    {"a headed result without its header", HEADED, true, {2050, 0x55, 0x1}, INPUT_ALREADY_PATCHED},
    {"a headed base with another header", HEADED, true, {3072, 0x1, 0xB}, INPUT_IS_OTHER},
    {"no header on a base whose size is not a multiple of 1024",
     {1000, 0xB, 0, 1000, 0x5, 0},
     false,
     {1512, 0x1, 0xB},
     INPUT_IS_OTHER},
};

class Match : public ::testing::TestWithParam<match_case> {};

TEST_P(Match, TellsWhatTheInputIs)
{
    const match_case& test = GetParam();
    EXPECT_EQ(match_input(test.input, test.record, test.bodies_recorded), test.match);
}

// Each instance is named from its case's text through test_name_of.
INSTANTIATE_TEST_SUITE_P(Inputs, Match, ::testing::ValuesIn(MATCHES), [](const auto& param_info) {
    return test_name_of(param_info.param.name);
});

// A pass over the input at path, open as input: tails from 0, 300 and 1 MiB + 5 on, and three
// further cut points in cuts, their CRC-32s going to crcs.
input_measure_job job_over(const std::string& path, intptr_t input, uint64_t* cuts, uint32_t* crcs)
{
    // result starts at CANT_OPEN, so the MEASURED that callers assert can only come from the pass
    // writing it.
    return {path.c_str(),
            input,
            {0, 300, (1 << 20) + 5},
            nullptr,
            {cuts, crcs, 3},
            input_measure_job::CANT_OPEN,
            {},
            {},
            0,
            0};
}

// One pass gives the whole CRC-32, the body's, the tails' and those between further cut points,
// across the reads' pieces.
TEST(Measure, GivesEveryPartsChecksumInOnePass)
{
    temporary_folder folder;
    const std::string path = folder / "in.bin";
    // The sizes cover an empty file, one shorter than the 512-byte header, one exactly the header,
    // and one past every cut and tail start.
    for (size_t size : {size_t{0}, size_t{100}, size_t{512}, size_t{3 << 20}}) {
        bytes data(size);
        // The (i >> 12) term shifts the pattern every 4 KiB, so it does not simply repeat every
        // 256 bytes.
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 17 + (i >> 12));
        write_file(path, data);
        // Only the first three slots are filled and passed as cuts; the arrays leave spare room
        // past them.
        uint64_t cuts[3 + 4] = {70, 200000, 1 << 21};
        uint32_t crcs[3 + 5];
        intptr_t input = -1;
        ASSERT_TRUE(platform_open_for_reading(path.c_str(), &input));
        input_measure_job job = job_over(path, input, cuts, crcs);
        measure_input(&job);
        EXPECT_TRUE(platform_close_file(input));
        ASSERT_EQ(job.result, input_measure_job::MEASURED);
        // Bounds are clamped to the file's size, so a cut or tail start past the end is compared
        // with the CRC of an empty or shorter range.
        auto crc_between = [&](uint64_t from, uint64_t to) {
            from = std::min<uint64_t>(from, size);
            to = std::min<uint64_t>(to, size);
            return reference_crc32(bytes(data.begin() + long(from), data.begin() + long(to)));
        };
        EXPECT_EQ(job.measure.size, size);
        EXPECT_EQ(job.measure.crc, reference_crc32(data));
        EXPECT_EQ(job.measure.body_crc, crc_between(512, size));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(job.tail_crcs[i], crc_between(job.tail_starts[i], size));
        EXPECT_EQ(measured_crc(job, 70, 200000), crc_between(70, 200000));
        EXPECT_EQ(measured_crc(job, 200000, 1 << 21), crc_between(200000, 1 << 21));
        EXPECT_EQ(measured_crc(job, 70, 1 << 21), crc_between(70, 1 << 21));
    }
    const std::string missing_path = folder / "missing";
    uint64_t cuts[4];
    uint32_t crcs[5];
    // An input that could not be opened comes with no handle, which the pass reports.
    intptr_t no_input = -1;
    EXPECT_FALSE(platform_open_for_reading(missing_path.c_str(), &no_input));
    // result is seeded with MEASURED, the opposite of what is expected, so a pass that left it
    // untouched would fail.
    input_measure_job missing = {
        missing_path.c_str(),        no_input, {0, 0, 0}, nullptr, {cuts, crcs, 0},
        input_measure_job::MEASURED, {},       {},        0,       0};
    measure_input(&missing);
    EXPECT_EQ(missing.result, input_measure_job::CANT_OPEN);
    testing::internal::CaptureStdout();
    // For a file it could not open, report_measure returns 0 and prints the error line.
    EXPECT_EQ(report_measure(missing), 0);
    // stdout is flushed so its buffered text reaches the capture before the capture is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              crlf("ERROR : Can't open " + missing_path + "\n"));
}

// A pass handed the input's first bytes by its caller, in pieces of any size across the cut
// points, reads only the rest and ends with what a pass of its own gives.
TEST(Measure, TakesTheBytesItIsHandedAndReadsTheRest)
{
    temporary_folder folder;
    const std::string path = folder / "in.bin";
    const size_t size = (3 << 20) + 77;
    bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31 + (i >> 11));
    write_file(path, data);
    intptr_t input = -1;
    ASSERT_TRUE(platform_open_for_reading(path.c_str(), &input));
    // Hands the first handed bytes to the pass in pieces of piece_size, then lets measure_rest
    // read the remainder from the open file. It returns every checksum, so any difference from one
    // full pass shows up.
    auto measured = [&](size_t handed, size_t piece_size) {
        uint64_t cuts[3 + 4] = {70, 200000, 1 << 21};
        uint32_t crcs[3 + 5];
        input_measure_job job = job_over(path, input, cuts, crcs);
        measure_begin(&job);
        for (size_t at = 0; at < handed; at += piece_size)
            measure_take(&job, data.data() + at, std::min(piece_size, handed - at));
        // measured counts the bytes taken so far, and must equal what was handed before the rest
        // is read.
        EXPECT_EQ(job.measured, handed);
        measure_rest(&job);
        EXPECT_EQ(job.result, input_measure_job::MEASURED);
        return std::vector<uint32_t>{uint32_t(job.measure.size),
                                     job.measure.crc,
                                     job.measure.body_crc,
                                     job.tail_crcs[0],
                                     job.tail_crcs[1],
                                     job.tail_crcs[2],
                                     measured_crc(job, 70, 200000),
                                     measured_crc(job, 200000, 1 << 21)};
    };
    auto crc_between = [&](uint64_t from, uint64_t to) {
        return reference_crc32(bytes(data.begin() + long(from), data.begin() + long(to)));
    };
    // The tail starting at 0 covers the whole file, so its CRC equals the whole CRC.
    const std::vector<uint32_t> expected = {
        uint32_t(size),          reference_crc32(data),       crc_between(512, size),
        reference_crc32(data),   crc_between(300, size),      crc_between((1 << 20) + 5, size),
        crc_between(70, 200000), crc_between(200000, 1 << 21)};
    // The handed counts stop just before the cut at 70, at the body's start, one past the cut at
    // 200000, exactly at the 2 MiB cut, and at the whole file, where measure_rest has nothing left
    // to read.
    for (size_t handed :
         {size_t{0}, size_t{69}, size_t{512}, size_t{200001}, size_t{1 << 21}, size})
        for (size_t piece_size : {size_t{1} << 0, size_t{4093}, size_t{1} << 20}) {
            // One-byte pieces are tried only up to 200001 handed bytes, which spares millions of
            // calls for the larger counts.
            if (piece_size == 1 && handed > 200001) continue;
            EXPECT_EQ(measured(handed, piece_size), expected) << handed << " in " << piece_size;
        }
    EXPECT_TRUE(platform_close_file(input));
}

}  // namespace
