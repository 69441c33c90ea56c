// The checksum plan of a checked run: where the check cuts the input, and that the pieces of the
// output's CRC-32, the run's own and the check's, join into the CRC-32 of the whole output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/checksum.h"
#include "frontend/checksum_plan.h"
#include "tests/support/bps_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

using cut_list = std::vector<uint64_t>;

// A source stretch ('r': SourceRead of length, 'c': SourceCopy from from) or new bytes ('t').
struct action_spec {
    // One of 'r', 'c' or 't'; any other letter adds nothing to the patch.
    char kind;
    // Read only for 'c'. For 'r' the source offset is the target's length so far, and 't' ignores
    // it.
    uint64_t from;
    uint64_t length;
};

struct bps_case {
    const char* name;
    input_match form;
    std::vector<action_spec> actions;
    // Each long stretch of the source adds its start and end, shifted by any copier header in the
    // input, with duplicates kept once. Example: 't' 7 then 'r' 6000 reads the source at 7, giving
    // 7 and 6007.
    cut_list cuts;  // in the input, ascending
};

void PrintTo(const bps_case& test, std::ostream* stream)
{
    *stream << test.name;
}

// A source of 64 KiB: stretches of 4 KiB and more are left to the check.
constexpr size_t SOURCE_SIZE = 64 << 10;

// Stretches shorter than 4096 add no cut, so 4095 bytes stay the run's own. An input with an extra
// header moves every cut by 512 (8192 becomes 8704), and an input of no form gets no cuts at all.
const bps_case BPS_CASES[] = {
    {"no long stretch", INPUT_IS_BASE, {{'r', 0, 100}, {'t', 0, 50}, {'c', 20000, 4095}}, {}},
    {"one long stretch", INPUT_IS_BASE, {{'r', 0, 10}, {'c', 8192, 10000}}, {8192, 18192}},
    {"overlapping stretches",
     INPUT_IS_BASE,
     {{'c', 1000, 8000}, {'t', 0, 3}, {'c', 5000, 8000}},
     {1000, 5000, 9000, 13000}},
    {"adjacent stretches", INPUT_IS_BASE, {{'r', 0, 4096}, {'c', 4096, 5000}}, {0, 4096, 9096}},
    {"one stretch twice", INPUT_IS_BASE, {{'c', 1000, 5000}, {'c', 1000, 5000}}, {1000, 6000}},
    {"a long SourceRead between new bytes",
     INPUT_IS_BASE,
     {{'t', 0, 7}, {'r', 0, 6000}, {'t', 0, 1}},
     {7, 6007}},
    {"a stretch behind a copier header",
     INPUT_HAS_EXTRA_HEADER,
     {{'r', 0, 10}, {'c', 8192, 10000}},
     {8704, 18704}},
    {"an input of no form", INPUT_IS_OTHER, {{'c', 8192, 10000}}, {}},
    {"a long stretch last, after short ones",
     INPUT_IS_BASE,
     {{'c', 100, 50}, {'t', 0, 3}, {'c', 30000, 20}, {'c', 8192, 5000}},
     {8192, 13192}},
    {"a long stretch first, short ones after",
     INPUT_IS_BASE,
     {{'c', 8192, 5000}, {'c', 10, 20}, {'t', 0, 9}},
     {8192, 13192}},
};

// The term (i >> 9) * 7 shifts the bytes every 512, so equal 256-byte runs do not repeat across
// the source. The salt keeps the source, the new bytes and a header apart.
bytes pattern(size_t size, unsigned salt)
{
    bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + salt + (i >> 9) * 7);
    return data;
}

// Builds the checked patch the way the plan expects it for a BPS patch: read front to back, no IPS
// cut, and the header's sizes and CRC-32s as the record. A patch the judge refuses still yields
// one, after a failed expectation.
checked_patch bps_checked(const bytes& patch)
{
    const bps_verdict verdict = judge_bps_patch(patch.data(), uint32_t(patch.size()));
    EXPECT_EQ(verdict.problem, BPS_SOUND);
    const bps_patch& header = verdict.patch;
    checked_patch checked = {};
    checked.front_to_back = true;
    checked.summary = summarize_patch(patch.data(), uint32_t(patch.size()));
    checked.ips_cut = NO_CUT;
    checked.record = {header.source_size, header.source_crc, 0,
                      header.target_size, header.target_crc, 0};
    return checked;
}

cut_list cuts_of(const checksum_plan& plan)
{
    return cut_list(plan.cuts.cuts, plan.cuts.cuts + plan.cuts.count);
}

// The check's pass over input, as the run makes it.
input_measure_job measured(const checksum_plan& plan, const std::string& path)
{
    // Opens the input, lets the plan's job measure it, and closes it again. Expects the job to end
    // MEASURED so that the joined CRC-32 below rests on a finished pass.
    intptr_t input = -1;
    EXPECT_TRUE(platform_open_for_reading(path.c_str(), &input));
    input_measure_job job = measure_job_for(plan, path.c_str(), input);
    measure_input(&job);
    EXPECT_TRUE(platform_close_file(input));
    EXPECT_EQ(job.result, input_measure_job::MEASURED);
    return job;
}

class BpsPlan : public ::testing::TestWithParam<bps_case> {};

TEST_P(BpsPlan, CutsAtTheLongStretchesAndJoinsTheTargetsChecksum)
{
    const bps_case& test = GetParam();
    const bytes source = pattern(SOURCE_SIZE, 3);
    tarnfix_model::bps_writer writer(source);
    for (const action_spec& action : test.actions) {
        if (action.kind == 'r') writer.source_read(action.length);
        if (action.kind == 'c') writer.source_copy(action.from, action.length);
        if (action.kind == 't') writer.target_read(pattern(action.length, 9));
    }
    const bytes patch = writer.finish();  // the plan reads the actions from it
    const checked_patch checked = bps_checked(patch);
    checksum_plan plan;
    ASSERT_TRUE(make_checksum_plan(checked, test.form, &plan));
    // A 64 KiB source is far below the first step of the threshold table, so stretches of 4096
    // bytes and more are deferred.
    EXPECT_EQ(plan.pieces.deferred_from, 4096u);
    EXPECT_EQ(cuts_of(plan), test.cuts);

    // The pieces a run leaves: its own CRC-32 of all but the long stretches of the source, which
    // it leaves to the check.
    if (test.form != INPUT_IS_OTHER) {
        // Rebuilds the pieces in target order. New bytes and short stretches fold into one running
        // CRC-32 with crc32_joined, and each long stretch closes that piece and adds a deferred
        // piece of its length and source offset, which the check then fills in.
        const bytes& target = writer.target;
        uint64_t at = 0;
        uint64_t own_length = 0;
        uint32_t own_crc = 0;
        // Adds the pending own piece only when it holds bytes, so two long stretches in a row
        // leave no empty piece between them.
        auto close_own = [&] {
            if (own_length != 0)
                plan.pieces.pieces[plan.pieces.count++] = {own_length, 0, own_crc, 0};
            own_length = 0;
            own_crc = 0;
        };
        for (const action_spec& action : test.actions) {
            // A SourceRead reads the source at the target's own position, so its offset is the
            // bytes written so far.
            const uint64_t from = action.kind == 'r' ? at : action.from;
            if (action.kind != 't' && action.length >= plan.pieces.deferred_from) {
                close_own();
                plan.pieces.pieces[plan.pieces.count++] = {action.length, from, 0, 1};
            } else {
                own_crc =
                    crc32_joined(own_crc,
                                 reference_crc32(bytes(target.begin() + long(at),
                                                       target.begin() + long(at + action.length))),
                                 action.length);
                own_length += action.length;
            }
            at += action.length;
        }
        close_own();

        temporary_folder folder;
        const std::string path = folder / "in.bin";
        // With a copier header the source starts 512 bytes into the file, which is why that case's
        // cuts sit 512 later.
        bytes input =
            test.form == INPUT_HAS_EXTRA_HEADER ? pattern(COPIER_HEADER_SIZE, 5) : bytes();
        input.insert(input.end(), source.begin(), source.end());
        write_file(path, input);
        const input_measure_job job = measured(plan, path);
        // A head CRC-32 of 0 and an end of the plan's start plus the target's length cover the
        // whole target. The result must equal the CRC-32 of the target computed in one pass.
        EXPECT_EQ(joined_output_crc(plan, job, 0, plan.start + target.size()),
                  reference_crc32(target));
    }
    release_checksum_plan(&plan);
}

INSTANTIATE_TEST_SUITE_P(Patches, BpsPlan, ::testing::ValuesIn(BPS_CASES),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name);
                         });

// More stretches than the plan first makes room for: the room grows, once over the actions.
TEST(BpsPlanRoom, GrowsForManyStretches)
{
    // 300 copies of exactly 4096 bytes, each long enough to be deferred, give up to 600 cuts. For
    // example i = 1 copies from 7919 and cuts at 7919 and 12015.
    const bytes source = pattern(SOURCE_SIZE, 3);
    tarnfix_model::bps_writer writer(source);
    cut_list expected;
    for (uint64_t i = 0; i < 300; ++i) {
        const uint64_t from = (i * 7919) % (SOURCE_SIZE - 4096);
        writer.source_copy(from, 4096);
        expected.push_back(from);
        expected.push_back(from + 4096);
    }
    // The plan reports cuts sorted and without duplicates, so the expectation is put in the same
    // order.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const bytes patch = writer.finish();
    checksum_plan plan;
    ASSERT_TRUE(make_checksum_plan(bps_checked(patch), INPUT_IS_BASE, &plan));
    EXPECT_EQ(cuts_of(plan), expected);
    release_checksum_plan(&plan);
}

// A large source leaves only longer stretches to the check, so that their record stays small.
TEST(BpsPlanThreshold, GrowsWithTheSource)
{
    // The pairs fit a threshold that doubles from 4096 until the size holds no more than 131072
    // whole thresholds. 512 MiB plus 4096 holds 131073 blocks of 4096, so it takes 8192, while 4
    // GiB holds exactly 131072 of 32768.
    const std::pair<uint64_t, uint64_t> thresholds[] = {
        {0, 4096},
        {uint64_t{512} << 20, 4096},
        {(uint64_t{512} << 20) + 4095, 4096},
        {(uint64_t{512} << 20) + 4096, 8192},
        {uint64_t{1} << 30, 8192},
        {uint64_t{4} << 30, 32768},
        {(uint64_t{4} << 30) + 32767, 32768},
        {(uint64_t{4} << 30) + 32768, 65536},
    };
    for (const auto& [size, from] : thresholds) EXPECT_EQ(deferred_from(size), from) << size;

    // A patch for a source of 1 GiB: a stretch of 5000 bytes is the run's own, one of 9000 not.
    const bytes source = pattern(SOURCE_SIZE, 3);
    tarnfix_model::bps_writer writer(source);
    writer.source_copy(100, 5000).source_copy(20000, 9000);
    // The header records a 1 GiB source while the bytes come from the 64 KiB one, so only the
    // threshold changes. The plan reads sizes from the header, and this patch is never applied.
    const bytes patch = writer.finish_with(uint64_t{1} << 30, 0, writer.target.size(),
                                           reference_crc32(writer.target), "");
    checksum_plan plan;
    ASSERT_TRUE(make_checksum_plan(bps_checked(patch), INPUT_IS_BASE, &plan));
    EXPECT_EQ(plan.pieces.deferred_from, 8192u);
    // At 8192 the 5000-byte copy stays the run's own, and only the copy at 20000 of 9000 bytes is
    // cut.
    EXPECT_EQ(cuts_of(plan), (cut_list{20000, 29000}));
    release_checksum_plan(&plan);
}

struct ips_case {
    const char* name;
    uint64_t base_size;  // with a copier header where it is 512 past a multiple of 1024
    input_match form;
    // Where the IPS output is cut, or NO_CUT for none.
    uint64_t cut;
    cut_list cuts;
};

void PrintTo(const ips_case& test, std::ostream* stream)
{
    *stream << test.name;
}

// The records reach 1100: the cuts are the same whatever the input's form, since the check cuts
// before it knows.
const ips_case IPS_CASES[] = {
    {"a cut, the base", 2048, INPUT_IS_BASE, 1200, {688, 1200, 1712}},
    {"a cut, a header the base lacks", 2048, INPUT_HAS_EXTRA_HEADER, 1200, {688, 1200, 1712}},
    {"a cut, without the base's header", 2560, INPUT_LACKS_HEADER, 1200, {688, 1200, 1712}},
    {"a cut within the records", 2048, INPUT_IS_BASE, 1000, {488, 1000, 1512}},
    {"a cut within a header's length", 2048, INPUT_HAS_EXTRA_HEADER, 300, {300, 812}},
    {"no cut, the base", 2048, INPUT_IS_BASE, NO_CUT, {}},
    {"no cut, a header the base lacks", 2048, INPUT_HAS_EXTRA_HEADER, NO_CUT, {}},
    {"no cut, without the base's header", 2560, INPUT_LACKS_HEADER, NO_CUT, {}},
};

class IpsPlan : public ::testing::TestWithParam<ips_case> {};

TEST_P(IpsPlan, CutsWhereTheOutputEndsAndJoinsTheHeadWithTheTail)
{
    const ips_case& test = GetParam();
    // Two records, the last ending at 1100, so a cut at 1000 falls inside them.
    const bytes patch = ips_builder().data(100, pattern(50, 1)).data(1090, pattern(10, 2)).end();
    const embedded_patch embedded = {
        patch.data(), uint32_t(patch.size()), nullptr, 0, BASE_RECORDED, {}};
    checked_patch checked = {};
    checked.ips = judge_with_cut(embedded, test.cut);
    checked.ips_cut = test.cut;
    checked.record = {test.base_size, 0, 0, test.base_size, 0, 0};
    // A base 512 past a multiple of 1024, like 2560, counts as having a copier header, and marks
    // the bodies as recorded.
    checked.bodies_recorded = has_copier_header(test.base_size) != 0;
    checksum_plan plan;
    ASSERT_TRUE(make_checksum_plan(checked, test.form, &plan));
    EXPECT_EQ(cuts_of(plan), test.cuts);

    // The output: the input with its head rewritten, cut where the run cuts it.
    const uint64_t input_size = test.form == INPUT_HAS_EXTRA_HEADER ? test.base_size + 512
                                : test.form == INPUT_LACKS_HEADER   ? test.base_size - 512
                                                                    : test.base_size;
    const bytes input = pattern(size_t(input_size), 7);
    const ips_layout layout = layout_for(checked.ips, test.form);
    bytes output = input;
    // Pads to the head's size first, so the rewrite below never writes past a shorter input.
    if (output.size() < layout.head_size) output.resize(layout.head_size);
    // Flipping bits stands in for the run's rewrite of the head. The check never sees those bytes,
    // so their CRC-32 reaches the join only through head_crc.
    for (uint64_t i = layout.checked_from; i < layout.head_size; ++i) output[i] ^= 0x5A;
    const uint64_t cut = output_cut(checked, test.form);
    if (cut < output.size()) output.resize(size_t(cut));
    // Clamps both ends to the output, so a range past a short or cut output gives no bytes.
    const auto part = [&](uint64_t from, uint64_t to) {
        return bytes(output.begin() + long(std::min<uint64_t>(from, output.size())),
                     output.begin() + long(std::min<uint64_t>(to, output.size())));
    };
    const uint32_t head_crc = reference_crc32(part(layout.checked_from, layout.head_size));

    temporary_folder folder;
    const std::string path = folder / "in.bin";
    write_file(path, input);
    const input_measure_job job = measured(plan, path);
    // The check's measured pieces, joined after the head's CRC-32, must give the CRC-32 of the
    // output from checked_from to its end.
    EXPECT_EQ(joined_output_crc(plan, job, head_crc, output.size()),
              reference_crc32(part(layout.checked_from, output.size())));
    release_checksum_plan(&plan);
}

INSTANTIATE_TEST_SUITE_P(Patches, IpsPlan, ::testing::ValuesIn(IPS_CASES),
                         [](const auto& param_info) {
                             return test_name_of(param_info.param.name);
                         });

}  // namespace
