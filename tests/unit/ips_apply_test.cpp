// The IPS applier in memory: whole outputs, what it reports and the stub says of it, and the final
// read position; once through the file back end as a run uses it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/byte_store.h"
#include "engine/ips_apply.h"
#include "engine/ips_head.h"
#include "frontend/stub_texts.h"
#include "platform/platform.h"
#include "tests/support/ips_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

bytes counting(size_t length)
{
    bytes block(length);
    for (size_t i = 0; i < length; ++i) block[i] = uint8_t(i);
    return block;
}

// Bytes in memory behind a store; a store over a copy of them may grow it.
struct held_bytes {
    memory_bytes memory = {nullptr, 0, 0, 1};
    explicit held_bytes(const bytes& contents)
    {
        memory.data = static_cast<uint8_t*>(malloc(contents.empty() ? 1 : contents.size()));
        if (!contents.empty()) memcpy(memory.data, contents.data(), contents.size());
        memory.size = memory.capacity = contents.size();
    }
    ~held_bytes() { free(memory.data); }
    held_bytes(const held_bytes&) = delete;
    held_bytes& operator=(const held_bytes&) = delete;
    bytes contents() const { return {memory.data, memory.data + memory.size}; }
};

// A run of the applier in memory: what it came to, and the output afterwards.
struct memory_run {
    apply_result result;
    bytes output;
    uint32_t crc;
};

// Applies the patch under cursor to output (the copy as it stands) over input, as a run does.
// The CRC-32 it gives of the head it built must be that of the output's head.
memory_run apply_in_memory(const bytes& input, const bytes& output, const ips_verdict& verdict,
                           patch_cursor* cursor, int64_t shift = 0, int copied_head = 0)
{
    held_bytes in(input);
    held_bytes out(output);
    const uint64_t crc_from = shift > 0 ? uint64_t(shift) : 0;
    ips_head_plan plan = {shift, crc_from, 0xFFFFFFFF, copied_head};
    const apply_result result = apply_ips_patch(memory_store(&out.memory), memory_store(&in.memory),
                                                verdict, cursor, &plan);
    const bytes written = out.contents();
    const size_t head = size_t(ips_head_size(verdict.reach, shift));
    if (result.status == APPLY_DONE && head <= written.size()) {
        EXPECT_EQ(plan.crc, reference_crc32(bytes(written.begin() + long(crc_from),
                                                  written.begin() + long(head))));
    }
    EXPECT_EQ(in.contents(), input);
    return {result, written, plan.crc};
}

// What the stub says of a result, naming the input in.bin and the output out.bin.
std::string said(const apply_result& result)
{
    testing::internal::CaptureStdout();
    say_apply_result(result, "in.bin", "out.bin");
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bytes followed_by(bytes first, const bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

bytes with(bytes base, size_t at, const bytes& block)
{
    if (base.size() < at + block.size()) base.resize(at + block.size(), 0);
    std::copy(block.begin(), block.end(), base.begin() + long(at));
    return base;
}

struct apply_case {
    const char* name;
    bytes patch;
    int result;
    std::string messages;  // as written, "\n" standing for CR LF
    bytes output;          // the whole output file afterwards, from a 32-byte counting input
    uint32_t pos;
};

std::vector<apply_case> apply_cases()
{
    const bytes input = counting(32);
    const bytes four = {0xA1, 0xA2, 0xA3, 0xA4};
    return {
        {"end marker at once", ips_builder().end(), 1, "", input, 8},
        {"header only", to_bytes("PATCH"), 0, "\rERROR : Can't find EOF[0x0005]\n", input, 5},
        {"data record", ips_builder().data(4, four).end(), 1, "", with(input, 4, four), 17},
        {"run record", ips_builder().run(30, 4, 0xEE).end(), 1, "", with(input, 30, bytes(4, 0xEE)),
         16},
        {"run of zero length moves nothing and the next record follows its value",
         ips_builder().run(40, 0, 0xEE).data(1, four).end(), 1, "", with(input, 1, four), 25},
        {"record past the end lengthens with zeros between", ips_builder().data(40, four).end(), 1,
         "", with(with(input, 32, bytes(8, 0)), 40, four), 17},
        {"overlapping records: the later wins",
         ips_builder().data(2, four).run(3, 2, 0x55).data(5, {0x99}).end(), 1, "",
         with(with(with(input, 2, four), 3, {0x55, 0x55}), 5, {0x99}), 31},
        {"bytes after the end marker are ignored",
         followed_by(ips_builder().end(), {0x42, 0, 0, 1}), 1, "", input, 8},
        {"a record at 0x454F46 reads as the end marker",
         ips_builder().data(0x454F46, four).data(0, four).end(), 1, "", input, 8},
        {"data record of 65535 bytes", ips_builder().data(10, bytes(0xFFFF, 0x5A)).end(), 1, "",
         with(input, 10, bytes(0xFFFF, 0x5A)), 5 + 5 + 0xFFFF + 3},
        {"cut off in the data: a zero block is still written",
         ips_builder().raw({0, 0, 16, 0, 16}).raw(four).patch, 0,
         "\rERROR : Can't find EOF[0x001a]\n", with(input, 16, bytes(16, 0)), 26},
        {"cut off in the offset never reads as the end marker", ips_builder().raw({'E', 'O'}).patch,
         0, "\rERROR : Can't find EOF[0x000d]\n", input, 13},
        {"cut off after the length's first byte", ips_builder().raw({0, 0, 16, 1}).patch, 0,
         "\rERROR : Can't find EOF[0x010a]\n", with(input, 16, bytes(256, 0)), 266},
        {"cut off in a run record", ips_builder().raw({0, 0, 8, 0, 0, 0}).patch, 0,
         "\rERROR : Can't find EOF[0x000d]\n", input, 13},
        {"no end marker after whole records", ips_builder().data(0, four).patch, 0,
         "\rERROR : Can't find EOF[0x000e]\n", with(input, 0, four), 14},
    };
}

void PrintTo(const apply_case& test, std::ostream* stream)
{
    *stream << test.name;
}

class ApplyTable : public ::testing::TestWithParam<apply_case> {};

// Each way the output can come from the copy: whole (said to hold the head, or not), or without
// the head the records reach, which then holds other bytes and must be built from the input.
TEST_P(ApplyTable, WritesTheWholeOutputAndSaysSo)
{
    const apply_case& test = GetParam();
    for (int copy : {0, 1, 2}) {
        const bool head_left_out = copy == 2;
        const int copied_head = copy == 1;
        patch_cursor cursor = {test.patch.data(), uint32_t(test.patch.size()), 0};
        const ips_verdict verdict = judge_ips_patch(cursor);
        const uint32_t head_size = head_left_out ? verdict.reach : 0;
        bytes copied = counting(32);
        for (uint32_t i = 0; i < head_size && i < copied.size(); ++i) copied[i] = 0xEE;

        const memory_run run =
            apply_in_memory(counting(32), copied, verdict, &cursor, 0, copied_head);

        EXPECT_EQ(run.result.status == APPLY_DONE, test.result == 1) << copy;
        EXPECT_EQ(said(run.result), crlf(test.messages)) << copy;
        EXPECT_EQ(run.output, test.output) << copy;
        EXPECT_EQ(cursor.pos, test.pos) << copy;
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, ApplyTable, ::testing::ValuesIn(apply_cases()),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name);
                         });

// Records spread over many windows, overlapping across their edges, in patch order; expected is
// what they make of original.
bytes records_across_windows(const bytes& original, bytes* expected)
{
    ips_builder patch;
    *expected = original;
    for (uint32_t i = 0; i < 200; ++i) {
        uint32_t offset = (i * 104729u) % (4u << 20);
        uint16_t length = uint16_t(1 + (i * 7919u) % 65535u);
        if (i % 3 == 0) {
            patch.run(offset, length, uint8_t(i));
            if (expected->size() < offset + length) expected->resize(offset + length, 0);
            std::fill(expected->begin() + offset, expected->begin() + offset + length, uint8_t(i));
        } else {
            bytes block(length, uint8_t(i * 5));
            patch.data(offset, block);
            *expected = with(*expected, offset, block);
        }
    }
    return patch.end();
}

// Records spread over many windows of the head, overlapping across their edges, still land in
// patch order, whether the copy holds the head or not.
TEST(Apply, RecordsAcrossWindowsLandInPatchOrder)
{
    const bytes original = counting(3 << 20);
    bytes expected;
    const bytes whole = records_across_windows(original, &expected);
    for (int copied_head : {0, 1}) {
        patch_cursor cursor = {whole.data(), uint32_t(whole.size()), 0};
        const memory_run run =
            apply_in_memory(original, original, judge_ips_patch(cursor), &cursor, 0, copied_head);
        EXPECT_EQ(run.result.status, APPLY_DONE);
        EXPECT_TRUE(run.output == expected) << copied_head;
    }
}

// The same through the file back end, on real files, as a run applies a patch.
TEST(Apply, ThroughFiles)
{
    temporary_folder folder;
    const std::string input = folder / "in.bin";
    const std::string output = folder / "out.bin";
    const bytes original = counting(3 << 20);
    write_file(input, original);
    write_file(output, bytes(original.size(), 0xEE));
    bytes expected;
    const bytes whole = records_across_windows(original, &expected);
    patch_cursor cursor = {whole.data(), uint32_t(whole.size()), 0};
    intptr_t out;
    ASSERT_EQ(platform_open_for_update(output.c_str(), &out), 1);
    intptr_t in;
    ASSERT_EQ(platform_open_for_reading(input.c_str(), &in), 1);
    ips_head_plan plan = {0, 0, 0, 0};
    const apply_result result =
        apply_ips_patch(file_store(out), file_store(in), judge_ips_patch(cursor), &cursor, &plan);
    EXPECT_EQ(platform_close_file(out), 1);
    EXPECT_EQ(platform_close_file(in), 1);
    EXPECT_EQ(result.status, APPLY_DONE);
    const bytes written = read_file(output);
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(plan.crc, reference_crc32(written));
    EXPECT_EQ(read_file(input), original);
}

// A patch of more records than the index may hold walks them all for each window instead: the same
// head, whatever the limit.
TEST(Apply, HeadWithoutAnIndexIsTheSame)
{
    const bytes original = counting(3 << 20);
    bytes expected;
    const bytes whole = records_across_windows(original, &expected);
    patch_cursor records = {whole.data(), uint32_t(whole.size()), IPS_HEADER_SIZE};
    const ips_verdict verdict = judge_ips_patch(records);
    for (uint32_t index_limit : {0u, 1u, 100u, IPS_INDEX_LIMIT}) {
        for (int copied_head : {0, 1}) {
            held_bytes in(original);
            held_bytes out(copied_head ? original : bytes(original.size(), 0xEE));
            ips_head_plan plan = {0, 0, 0, copied_head};
            EXPECT_EQ(build_ips_head(memory_store(&out.memory), memory_store(&in.memory), records,
                                     verdict.reach, index_limit, &plan)
                          .status,
                      APPLY_DONE);
            EXPECT_TRUE(out.contents() == expected) << index_limit << " " << copied_head;
            EXPECT_EQ(plan.crc, reference_crc32(expected)) << index_limit << " " << copied_head;
        }
    }
}

// A memory store that notes where it was written.
struct noted_writes {
    memory_bytes* bytes;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // offset, length
};

int noting_write_at(const byte_store* store, uint64_t offset, const void* data, size_t length)
{
    noted_writes* noted = static_cast<noted_writes*>(store->opaque);
    noted->spans.push_back({offset, length});
    const byte_store inner = memory_store(noted->bytes);
    return inner.write_at(&inner, offset, data, length);
}

// Where the copy holds the head, only the windows records touch are written: a head that is mostly
// the input's, of a disc image, is not written twice. The checksum still covers the whole head,
// from crc_from on, and a window past the input's end, which the copy cannot hold, is written.
TEST(Apply, CopiedHeadWritesOnlyTouchedWindows)
{
    const uint64_t window = IPS_WINDOW_SIZE;
    const bytes original = counting(size_t(6 * window));
    const bytes patch = ips_builder()
                            .data(uint32_t(window + 5), {1, 2})
                            .run(uint32_t(4 * window - 2), 4, 9)
                            .run(uint32_t(7 * window + 3), 1, 7)
                            .end();
    patch_cursor cursor = {patch.data(), uint32_t(patch.size()), 0};
    const ips_verdict verdict = judge_ips_patch(cursor);
    const bytes expected = tarnfix_model::apply_model(patch, original).output;
    for (uint64_t crc_from : {uint64_t{0}, 2 * window + 7}) {
        held_bytes in(original);
        held_bytes out(original);
        noted_writes noted = {&out.memory, {}};
        byte_store output = memory_store(&out.memory);
        output.write_at = noting_write_at;
        output.opaque = &noted;
        ips_head_plan plan = {0, crc_from, 0, 1};
        cursor.pos = 0;
        EXPECT_EQ(apply_ips_patch(output, memory_store(&in.memory), verdict, &cursor, &plan).status,
                  APPLY_DONE);
        EXPECT_TRUE(out.contents() == expected);
        EXPECT_EQ(plan.crc,
                  reference_crc32(bytes(expected.begin() + long(crc_from), expected.end())));
        const std::vector<std::pair<uint64_t, uint64_t>> touched = {{window, window},
                                                                    {3 * window, window},
                                                                    {4 * window, window},
                                                                    {6 * window, window},
                                                                    {7 * window, 4}};
        EXPECT_EQ(noted.spans, touched) << crc_from;
    }
}

// Without a header nothing is written to the output.
TEST(Apply, MissingHeaderNeverWritesTheOutput)
{
    for (const bytes& patch :
         {bytes{}, to_bytes("PATC"), to_bytes("patch"), to_bytes("XPATCHEOF")}) {
        patch_cursor cursor = {patch.data(), uint32_t(patch.size()), 0};
        const memory_run run =
            apply_in_memory(counting(32), counting(32), judge_ips_patch(cursor), &cursor);
        EXPECT_EQ(run.result.status, APPLY_NO_IPS_HEADER);
        EXPECT_EQ(said(run.result), crlf("ERROR : Can't find IPS header\n"));
        EXPECT_EQ(run.output, counting(32));
    }
}

int failing_read_at(const byte_store*, uint64_t, void*, size_t, size_t*)
{
    return 0;
}

int failing_write_at(const byte_store*, uint64_t, const void*, size_t)
{
    return 0;
}

// A read of the input or a write of the output that fails ends the run, naming the file.
TEST(Apply, FailedReadOrWriteNamesTheFile)
{
    const bytes patch = ips_builder().data(4, {1, 2}).end();
    for (bool reading : {true, false}) {
        held_bytes in(counting(32));
        held_bytes out(counting(32));
        byte_store input = memory_store(&in.memory);
        byte_store output = memory_store(&out.memory);
        if (reading)
            input.read_at = failing_read_at;
        else
            output.write_at = failing_write_at;
        patch_cursor cursor = {patch.data(), uint32_t(patch.size()), 0};
        ips_head_plan plan = {0, IPS_NO_CHECKSUM, 0, 0};
        const apply_result result =
            apply_ips_patch(output, input, judge_ips_patch(cursor), &cursor, &plan);
        EXPECT_EQ(result.status, reading ? APPLY_READ_FAILED : APPLY_WRITE_FAILED);
        EXPECT_EQ(said(result), crlf(reading ? "\rERROR : Failed to read in.bin\n"
                                             : "\rERROR : Failed to write out.bin\n"));
    }
}

// Records land 512 bytes further in past a copier header the base lacked, and 512 bytes earlier
// where the input lacks the base's header, those that would fall before the file's start left out.
TEST(Apply, RecordsShiftPastACopierHeader)
{
    const bytes header(512, 0xC0);
    const bytes body = counting(3000);
    const bytes patch = ips_builder().data(100, {1, 2}).run(510, 4, 9).data(2999, {7, 7}).end();
    patch_cursor cursor = {patch.data(), uint32_t(patch.size()), 0};
    const ips_verdict verdict = judge_ips_patch(cursor);

    struct shifted {
        int64_t shift;
        bytes input;
        bytes expected;
    };
    const bytes patched_body = tarnfix_model::apply_model(patch, body).output;
    const bytes with_header = followed_by(header, patched_body);
    const bytes patched_headed =
        tarnfix_model::apply_model(patch, followed_by(bytes(512, 0), body)).output;
    const bytes input_with_header = followed_by(header, body);
    for (const shifted& test :
         {shifted{512, input_with_header, with_header},
          shifted{-512, body, bytes(patched_headed.begin() + 512, patched_headed.end())}}) {
        cursor.pos = 0;
        const memory_run run =
            apply_in_memory(test.input, test.input, verdict, &cursor, test.shift);
        EXPECT_EQ(run.result.status, APPLY_DONE);
        EXPECT_TRUE(run.output == test.expected) << test.shift;
    }
}

}  // namespace
