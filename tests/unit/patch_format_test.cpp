/*
 * Checks how a patch is recognised and summarised before anything applies it. Magic bytes pick the
 * format, and summarize_patch reports the format, how a stub applies it, whether it is sound, its
 * first problem and what a BPS or IPS patch records. The same summary then drives
 * apply_front_to_back and visit_long_source_stretches, so summarising always comes first. BPS
 * patches are built by bps_writer over a known source, so expected sizes, CRC-32s and stretches
 * are worked out from the writer's actions and model_crc32. IPS patches are written out byte by
 * byte.
 */
#include "engine/patch_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bps_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;
using tarnfix_model::bps_writer;
using tarnfix_model::model_crc32;

namespace {

// Each row gives the first bytes and how many of them the call may look at. "PPF40" is not a known
// version, and "PATC" is too short for the IPS header.
TEST(PatchFormat, EachMagicNamesItsFormat)
{
    const struct {
        const char* start;
        size_t length;
        patch_format format;
    } cases[] = {
        {"PATCHEOF", 8, FORMAT_IPS},
        {"BPS1\x80", 5, FORMAT_BPS},
        {"\xD6\xC3\xC4\x00", 4, FORMAT_VCDIFF},
        {"UPS1", 4, FORMAT_UPS},
        {"PPF10", 5, FORMAT_PPF1},
        {"PPF20", 5, FORMAT_PPF2},
        {"PPF30\x02", 6, FORMAT_PPF3},
        {"PPF40", 5, FORMAT_UNKNOWN},
        {"PATC", 4, FORMAT_UNKNOWN},
        {"", 0, FORMAT_UNKNOWN},
    };
    // patch_format_name labels a failing row by its expected format.
    for (const auto& c : cases)
        EXPECT_EQ(identify_patch_format(reinterpret_cast<const uint8_t*>(c.start), c.length),
                  c.format)
            << patch_format_name(c.format);
}

// Takes exactly length bytes, so embedded zero bytes, as in IPS offsets, stay in the patch.
bytes text(const char* data, size_t length)
{
    return bytes(data, data + length);
}

const bytes BPS_SOURCE = to_bytes("the source of a small patch");

// A sound BPS patch: the source's first 10 bytes, then 3 of its own.
bytes sound_bps()
{
    // The target is 13 bytes: the source's first 10, then "new".
    return bps_writer(BPS_SOURCE).source_read(10).target_read(to_bytes("new")).finish("meta");
}

bytes with_last_byte_flipped(bytes patch)
{
    // The last byte belongs to the patch's own CRC-32, the four bytes after what patch_crc covers.
    // So the summary reports BPS_PATCH_CRC_MISMATCH at bps_size - 4.
    patch.back() ^= 0x01;
    return patch;
}

// Every format and each kind of problem that changes what a stub or the builder does with it.
TEST(PatchFormat, SummaryOfEachFormatAndProblem)
{
    const bytes bps = sound_bps();
    const uint32_t bps_size = uint32_t(bps.size());
    const struct {
        const char* name;
        bytes patch;
        patch_format format;
        patch_application application;
        bool sound;
        // This holds an ips_ending for IPS rows and a BPS problem code for BPS rows; problem_pos
        // is where that problem was found.
        uint32_t problem;
        uint32_t problem_pos;
        bool records_source;
        // carries_sizes is false for a cut BPS patch, and then its size fields must read zero.
        bool carries_sizes;
    } cases[] = {
        {"sound IPS", text("PATCH\0\0\0\0\1AEOF", 14), FORMAT_IPS, APPLIED_OVER_COPY, true,
         IPS_ENDS_AT_MARKER, 0, false, false},
        {"IPS without end marker", text("PATCH\0\0\0\0\1A", 11), FORMAT_IPS, APPLIED_OVER_COPY,
         false, IPS_NO_END_MARKER, 11, false, false},
        {"IPS cut inside a record's data", text("PATCH\0\0\0\0\5AB", 12), FORMAT_IPS,
         APPLIED_OVER_COPY, false, IPS_ENDS_IN_DATA, 5, false, false},
        {"sound BPS", bps, FORMAT_BPS, APPLIED_FRONT_TO_BACK, true, BPS_SOUND, 0, true, true},
        {"BPS whose own CRC-32 is wrong", with_last_byte_flipped(bps), FORMAT_BPS,
         APPLIED_FRONT_TO_BACK, false, BPS_PATCH_CRC_MISMATCH, bps_size - 4, true, true},
        {"BPS cut inside its header", text("BPS1\x80\x80", 6), FORMAT_BPS, APPLIED_FRONT_TO_BACK,
         false, BPS_CUT_SHORT, 0, true, false},
        {"BPS cut before its footer", bytes(bps.begin(), bps.end() - 8), FORMAT_BPS,
         APPLIED_FRONT_TO_BACK, false, BPS_METADATA_PAST_END, 7, true, false},
        {"UPS", text("UPS1\x01\x01", 6), FORMAT_UPS, NOT_APPLIED_BY_STUB, false, 0, 0, false,
         false},
        {"PPF 1.0", text("PPF10\0", 6), FORMAT_PPF1, NOT_APPLIED_BY_STUB, false, 0, 0, false,
         false},
        {"PPF 2.0", text("PPF20\1", 6), FORMAT_PPF2, NOT_APPLIED_BY_STUB, false, 0, 0, false,
         false},
        {"PPF 3.0", text("PPF30\2", 6), FORMAT_PPF3, NOT_APPLIED_BY_STUB, false, 0, 0, false,
         false},
        {"VCDIFF", text("\xD6\xC3\xC4\0\0", 5), FORMAT_VCDIFF, NOT_APPLIED_BY_STUB, false, 0, 0,
         false, false},
        {"bytes of no format", to_bytes("PATC and more"), FORMAT_UNKNOWN, NOT_APPLIED_BY_STUB,
         false, 0, 0, false, false},
        {"empty", bytes(), FORMAT_UNKNOWN, NOT_APPLIED_BY_STUB, false, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const patch_summary summary = summarize_patch(c.patch.data(), uint32_t(c.patch.size()));
        EXPECT_EQ(summary.format, c.format);
        EXPECT_EQ(summary.application, c.application);
        // stub_applies_format must agree with the summary: only formats a stub applies get an
        // application other than NOT_APPLIED_BY_STUB.
        EXPECT_EQ(stub_applies_format(summary.format), c.application != NOT_APPLIED_BY_STUB);
        EXPECT_EQ(summary.sound, c.sound);
        EXPECT_EQ(summary.problem, c.problem);
        EXPECT_EQ(summary.problem_pos, c.problem_pos);
        EXPECT_EQ(summary.records_source, c.records_source);
        EXPECT_EQ(summary.carries_sizes, c.carries_sizes);
        // Without sizes, the summary's size fields must stay zero rather than hold half-read
        // values.
        if (!c.carries_sizes) {
            EXPECT_EQ(summary.source_size, 0u);
            EXPECT_EQ(summary.target_size, 0u);
        }
    }
}

// A BPS summary carries what the patch records: the sizes and CRC-32s of source, target and patch.
TEST(PatchFormat, BpsSummaryCarriesItsRecord)
{
    const bytes patch = sound_bps();
    // This rebuilds the target the writer's actions make: the source's first 10 bytes, then "new".
    bytes target(BPS_SOURCE.begin(), BPS_SOURCE.begin() + 10);
    for (uint8_t byte : to_bytes("new")) target.push_back(byte);
    const patch_summary summary = summarize_patch(patch.data(), uint32_t(patch.size()));
    EXPECT_EQ(summary.source_size, BPS_SOURCE.size());
    EXPECT_EQ(summary.source_crc, model_crc32(BPS_SOURCE));
    EXPECT_EQ(summary.target_size, target.size());
    EXPECT_EQ(summary.target_crc, model_crc32(target));
    // patch_crc covers every byte except the patch's own four-byte CRC-32 at its end.
    EXPECT_EQ(summary.patch_crc, model_crc32(bytes(patch.begin(), patch.end() - 4)));
    // One SourceRead action and one TargetRead action.
    EXPECT_EQ(summary.bps.actions, 2u);
}

// An IPS summary keeps the grammar's facts a run and info go by.
TEST(PatchFormat, IpsSummaryKeepsItsVerdict)
{
    // The header, one record at 0x10 holding the 2 bytes "AB", the marker, then three stray bytes.
    // Reach is 0x10 + 2 = 0x12, and bytes_after_end is 3.
    const bytes patch = text("PATCH\0\0\x10\0\2ABEOF\0\0\x40", 18);
    const patch_summary summary = summarize_patch(patch.data(), uint32_t(patch.size()));
    EXPECT_EQ(summary.ips.reach, 0x12u);
    EXPECT_EQ(summary.ips.data_records, 1u);
    EXPECT_EQ(summary.ips.bytes_after_end, 3u);
}

}  // namespace

// A front-to-back patch is carried out through its entry, in memory, and its entry lists the long
// source stretches a checked run leaves to the check; a patch applied otherwise is refused there.
TEST(PatchFormat, FrontToBackEntryAppliesAndListsStretches)
{
    // A 64 KiB source whose bytes vary with position, so a copy taken from the wrong place shows.
    bytes source(64 << 10);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + (i >> 8));
    bps_writer writer(source);
    // Read 100, 2 literal bytes, copy 20000 from 8192, copy 9 from 5. At a threshold of 4096, only
    // the 20000-byte copy is a long stretch.
    writer.source_read(100).target_read(to_bytes("xy")).source_copy(8192, 20000).source_copy(5, 9);
    const bytes patch = writer.finish();
    const patch_summary summary = summarize_patch(patch.data(), uint32_t(patch.size()));
    ASSERT_TRUE(summary.sound);

    // The target starts empty, and the store allocates out.data as it writes; it is freed below
    // once compared.
    memory_bytes in = {const_cast<uint8_t*>(source.data()), source.size(), source.size(), 0};
    memory_bytes out = {nullptr, 0, 0, 1};
    const byte_store source_store = memory_store(&in);
    const byte_store target_store = memory_store(&out);
    const bps_files files = {&source_store, 0, &target_store, 0, nullptr, nullptr};
    uint32_t crc = 0;
    // The CRC-32 of what was written comes back through crc and must match the target's.
    EXPECT_EQ(apply_front_to_back(summary, files, &crc).status, APPLY_DONE);
    EXPECT_TRUE(bytes(out.data, out.data + out.size) == writer.target);
    EXPECT_EQ(crc, model_crc32(writer.target));
    free(out.data);

    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    const auto note = [](void* context, uint64_t from, uint64_t length) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context)->push_back(
            {from, length});
        return 1;
    };
    EXPECT_EQ(visit_long_source_stretches(summary, 4096, &stretches, note), 1);
    EXPECT_EQ(stretches, (std::vector<std::pair<uint64_t, uint64_t>>{{8192, 20000}}));

    const bytes ips = to_bytes(
        "PATCH\x00\x00\x01\x00\x01\x41"
        "EOF");
    const patch_summary ips_summary = summarize_patch(ips.data(), uint32_t(ips.size()));
    // An IPS summary is not applied front to back. The entry reports APPLY_DAMAGED, and the visit
    // lists no stretches even at threshold 1, yet still returns 1.
    EXPECT_EQ(apply_front_to_back(ips_summary, files, &crc).status, APPLY_DAMAGED);
    stretches.clear();
    EXPECT_EQ(visit_long_source_stretches(ips_summary, 1, &stretches, note), 1);
    EXPECT_TRUE(stretches.empty());
}

// The long stretches listed are those a walk over every action finds, at any threshold: with
// short actions before the first, between them and after the last, and with a long one first or
// last.
TEST(PatchFormat, LongStretchesAreThoseOfEveryAction)
{
    bytes source(64 << 10);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 5 + (i >> 9));
    struct action {
        char kind;  // 'r' SourceRead, 'c' SourceCopy, 't' TargetRead, 'T' TargetCopy
        uint64_t from;
        uint64_t length;
    };
    // The cases put short actions before, between and after long ones, a long copy first and one
    // last, a 4095-byte copy just under 4096, and one read of the whole source.
    const std::vector<std::vector<action>> patches = {
        {{'c', 10, 20},
         {'r', 0, 5000},
         {'T', 0, 30},
         {'c', 9000, 8192},
         {'t', 0, 3},
         {'c', 100, 4096},
         {'c', 5, 9},
         {'T', 10, 40}},
        {{'c', 30000, 4096}, {'c', 7, 4095}, {'t', 0, 2}},
        {{'t', 0, 5}, {'c', 1, 2}, {'c', 40000, 20000}},
        {{'t', 0, 5}, {'c', 1, 4095}, {'T', 0, 6000}},
        {{'r', 0, 64 << 10}},
    };
    using stretch_list = std::vector<std::pair<uint64_t, uint64_t>>;
    const auto note = [](void* context, uint64_t from, uint64_t length) {
        static_cast<stretch_list*>(context)->push_back({from, length});
        return 1;
    };
    for (size_t p = 0; p < patches.size(); ++p) {
        bps_writer writer(source);
        for (const action& a : patches[p]) {
            if (a.kind == 'r') writer.source_read(a.length);
            if (a.kind == 'c') writer.source_copy(a.from, a.length);
            if (a.kind == 't') writer.target_read(bytes(a.length, 0x33));
            if (a.kind == 'T') writer.target_copy(a.from, a.length);
        }
        const bytes patch = writer.finish();
        const patch_summary summary = summarize_patch(patch.data(), uint32_t(patch.size()));
        ASSERT_TRUE(summary.sound) << p;
        // Thresholds 4096, 5000 and 8192 equal action lengths, so a stretch exactly as long as the
        // threshold counts.
        for (const uint64_t threshold :
             {uint64_t{1}, uint64_t{4096}, uint64_t{5000}, uint64_t{8192}, uint64_t{1} << 20}) {
            stretch_list expected;
            // at follows the target position. A SourceRead takes source bytes from that same
            // position, so its stretch starts at at, while a SourceCopy starts at a.from. In the
            // first patch at threshold 4096 this gives (20, 5000), (9000, 8192) and (100, 4096);
            // TargetRead and TargetCopy only advance at.
            uint64_t at = 0;
            for (const action& a : patches[p]) {
                const bool from_source = a.kind == 'r' || a.kind == 'c';
                if (from_source && a.length >= threshold)
                    expected.push_back({a.kind == 'r' ? at : a.from, a.length});
                at += a.length;
            }
            stretch_list listed;
            EXPECT_EQ(visit_long_source_stretches(summary, threshold, &listed, note), 1);
            EXPECT_EQ(listed, expected) << p << " at " << threshold;
        }
    }
}
