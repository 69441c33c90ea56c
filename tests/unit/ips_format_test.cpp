// The IPS grammar's verdict on whole patches, which both the builder's check and a run go by.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/byte_store.h"
#include "engine/ips_apply.h"
#include "engine/ips_format.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

// Judges the whole patch, header included, through a cursor that starts at position 0. The cursor
// is a temporary, so only the verdict comes back.
ips_verdict judge(const bytes& patch)
{
    return judge_ips_patch({patch.data(), uint32_t(patch.size()), 0});
}

// Four records: data at 0x10 (3 bytes), a run at 0x100 (0x20 bytes), a zero-length run at 0x9000
// and data at 0 (1 byte). The highest byte written is 0x100 + 0x20 = 0x120. The zero-length run
// counts as a record but adds nothing to the reach.
TEST(Verdict, CountsRecordsAndTheHighestByteWritten)
{
    const bytes patch = ips_builder()
                            .data(0x10, {1, 2, 3})
                            .run(0x100, 0x20, 9)
                            .run(0x9000, 0, 1)
                            .data(0, {4})
                            .end();
    const ips_verdict verdict = judge(patch);
    EXPECT_EQ(verdict.ending, IPS_ENDS_AT_MARKER);
    EXPECT_EQ(verdict.data_records, 2u);
    EXPECT_EQ(verdict.run_records, 2u);
    EXPECT_EQ(verdict.whole_reach, 0x120u);
    EXPECT_EQ(verdict.reach, 0x120u);
    EXPECT_EQ(verdict.bytes_after_end, 0u);
    EXPECT_EQ(verdict.end_pos, uint32_t(patch.size()));
}

struct verdict_case {
    const char* name;
    bytes patch;
    ips_ending ending;
    // For a patch that does not end at the marker, this is where the grammar found the problem.
    // For one that does, it is the patch's size, so subtracting end_pos gives the bytes after the
    // marker: 11 - 8 = 3 for "PATCHEOFxyz".
    uint32_t problem_position;
    uint32_t end_pos;  // where a run's read position stops: its EOF message
    uint32_t reach;    // what a run writes, cut records included
};

void PrintTo(const verdict_case& test, std::ostream* stream)
{
    *stream << test.name;
}

// The cut rows' numbers read as if the missing bytes were zeros. For {0,0,16,1} the length becomes
// 0x0100 = 256, so the run reads 5 + 3 + 2 + 256 = 266 bytes and writes up to 16 + 256 = 272. For
// "OK", the zeros make a zero-length run record of 5 + 3 + 2 + 2 + 1 = 13 bytes that reaches
// nothing.
const verdict_case VERDICTS[] = {
    {"empty", {}, IPS_NO_HEADER, 0, 5, 0},
    {"lower case header", to_bytes("patchEOF"), IPS_NO_HEADER, 0, 5, 0},
    {"header only", to_bytes("PATCH"), IPS_NO_END_MARKER, 5, 5, 0},
    {"end marker", ips_builder().end(), IPS_ENDS_AT_MARKER, 8, 8, 0},
    {"bytes after the marker", to_bytes("PATCHEOFxyz"), IPS_ENDS_AT_MARKER, 11, 8, 0},
    {"two stray bytes", to_bytes("PATCHOK"), IPS_ENDS_IN_OFFSET, 5, 13, 0},
    {"cut offset never reads as the marker", ips_builder().raw({'E', 'O'}).patch,
     IPS_ENDS_IN_OFFSET, 5, 13, 0},
    {"cut length", ips_builder().raw({0, 0, 1, 0}).patch, IPS_ENDS_IN_LENGTH, 5, 13, 0},
    {"cut after the length's first byte", ips_builder().raw({0, 0, 16, 1}).patch,
     IPS_ENDS_IN_LENGTH, 5, 266, 272},
    {"cut data", ips_builder().raw({0, 0, 1, 0, 4, 1, 2}).patch, IPS_ENDS_IN_DATA, 5, 14, 5},
    {"cut run", ips_builder().raw({0, 0, 1, 0, 0, 0, 4}).patch, IPS_ENDS_IN_RUN, 5, 13, 5},
    {"whole records, no marker", ips_builder().data(0, {1, 2}).patch, IPS_NO_END_MARKER, 12, 12, 2},
    {"record at the marker's offset ends the patch",
     ips_builder().data(0x454F46, {1}).data(0, {1}).end(), IPS_ENDS_AT_MARKER, 20, 8, 0},
};

// The builder's verdict is what a run does: its result, its EOF position and what it writes.
class VerdictTable : public ::testing::TestWithParam<verdict_case> {};

TEST_P(VerdictTable, SaysHowTheRunEnds)
{
    const verdict_case& test = GetParam();
    const ips_verdict verdict = judge(test.patch);
    EXPECT_EQ(verdict.ending, test.ending);
    EXPECT_EQ(verdict.end_pos, test.end_pos);
    EXPECT_EQ(verdict.reach, test.reach);
    // problem_position is checked only where the run fails; a marker ending is checked through
    // bytes_after_end instead.
    if (test.ending != IPS_ENDS_AT_MARKER) {
        EXPECT_EQ(verdict.problem_position, test.problem_position);
        EXPECT_NE(describe_ips_ending(verdict.ending), nullptr);
    } else {
        EXPECT_EQ(verdict.bytes_after_end, test.problem_position - test.end_pos);
    }

    // The input is 16 bytes, and the output holds 16 bytes with room for 4096, so the 272 bytes
    // that the longest cut record reaches fit.
    bytes input(16, 7);
    bytes output(4096, 7);  // room for what the records reach
    memory_bytes in = {input.data(), input.size(), input.size(), 0};
    memory_bytes out = {output.data(), 16, output.size(), 0};
    patch_cursor cursor = {test.patch.data(), uint32_t(test.patch.size()), 0};
    ips_head_plan plan = {0, 0, 0, 0};
    const int result =
        apply_ips_patch(memory_store(&out), memory_store(&in), verdict, &cursor, &plan).status ==
        APPLY_DONE;
    // The real run's success must match ips_patch_complete, and its read position must stop at
    // end_pos, so the verdict alone predicts the run.
    EXPECT_EQ(result, ips_patch_complete(verdict));
    EXPECT_EQ(cursor.pos, verdict.end_pos);
}

INSTANTIATE_TEST_SUITE_P(Patches, VerdictTable, ::testing::ValuesIn(VERDICTS),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name);
                         });

}  // namespace
