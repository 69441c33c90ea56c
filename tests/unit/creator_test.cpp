// Patches made from two files: every BPS one applied by the independent model, every IPS one by its
// model, on crafted pairs that each show one way files change.
#include "tools/bps_creator.h"
#include "tools/ips_creator.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/bps_format.h"
#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/test_support.h"

namespace {

using tarnfix_model::bytes;

// Bytes that do not repeat within a file, so that only what a case builds in can match.
bytes noise(size_t length, unsigned variant)
{
    // mt19937 seeded with variant gives the same bytes on every run. The cast keeps the low 8 bits
    // of each 32-bit draw.
    std::mt19937 random(variant);
    bytes data(length);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    return data;
}

// Concatenates the parts in order. An empty list gives an empty result.
bytes joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// No bound is checked, so callers keep from + length within data.
bytes slice(const bytes& data, size_t from, size_t length)
{
    return bytes(data.begin() + static_cast<long>(from),
                 data.begin() + static_cast<long>(from + length));
}

// create_bps_patch returns nullptr on success and problem text otherwise. Passing nullptr for
// progress asks for no reports. EXPECT_EQ does not stop the test, so the caller's checks on the
// patch still run.
bytes make_bps(const bytes& source, const bytes& target, const std::string& metadata = "")
{
    bytes patch;
    const char* problem = create_bps_patch(source.data(), source.size(), target.data(),
                                           target.size(), metadata, nullptr, &patch);
    EXPECT_EQ(problem, nullptr) << problem;
    return patch;
}

// One pair of files: name labels the case, and modify derives the target from the shared original.
struct pair_case {
    const char* name;
    std::function<bytes(const bytes& source)> modify;
    size_t largest_patch;  // what a matcher that finds the change must stay within
};

// A function-level static, so the 200000 bytes are generated on first use and shared by every
// case.
const bytes& original()
{
    static const bytes data = noise(200000, 1);
    return data;
}

class CreatedBps : public ::testing::TestWithParam<pair_case> {};

// Each case must turn the source into the target through the independent model and stay within its
// bound. The bound fails a creator that writes the changed region as literal bytes rather than
// finding copies.
TEST_P(CreatedBps, MakesTheTargetAndStaysSmall)
{
    const bytes& source = original();
    const bytes target = GetParam().modify(source);
    const bytes patch = make_bps(source, target);
    const tarnfix_model::bps_outcome outcome = tarnfix_model::apply_bps_model(patch, source);
    ASSERT_TRUE(outcome.valid);
    EXPECT_EQ(outcome.target, target);
    EXPECT_LE(patch.size(), GetParam().largest_patch);
}

// The header, metadata and footer of a patch are 4 + 3x3 + 12 bytes at most here.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CreatedBps,
    ::testing::Values(
        pair_case{"one byte changed",
                  [](const bytes& s) {
                      bytes changed = s;
                      // One byte changed in the middle, so nearly all of the target can be copied
                      // from the source around it.
                      changed[123456] ^= 0x5A;
                      return changed;
                  },
                  40},
        pair_case{"a block inserted",
                  [](const bytes& s) {
                      // Inserts 3000 fresh bytes at 70000. The bound lets those bytes go in as
                      // literals, plus 50 bytes for the copies on either side.
                      return joined(
                          {slice(s, 0, 70000), noise(3000, 2), slice(s, 70000, s.size() - 70000)});
                  },
                  3000 + 50},
        pair_case{"a block deleted",
                  [](const bytes& s) {
                      // Deletes bytes 50000 to 90000. Everything left is a copy from the source,
                      // so 50 bytes of patch suffice.
                      return joined({slice(s, 0, 50000), slice(s, 90000, s.size() - 90000)});
                  },
                  50},
        pair_case{"a block moved far",
                  [](const bytes& s) {
                      // The target takes the source's bytes in the order 0 to 10000, 150000 to
                      // 190000, 10000 to 150000, then 190000 to 200000. That is still 200000
                      // bytes, all copies, with jumps between them.
                      return joined({slice(s, 0, 10000), slice(s, 150000, 40000),
                                     slice(s, 10000, 140000), slice(s, 190000, 10000)});
                  },
                  60},
        pair_case{"a fill of new bytes",
                  [](const bytes& s) {
                      bytes changed = s;
                      // A 60000-byte fill held within 50 bytes of patch leaves room for only a few
                      // literal bytes. The rest must be copies that read bytes they themselves
                      // write.
                      std::fill(changed.begin() + 1000, changed.begin() + 61000, 0xFF);
                      return changed;
                  },
                  50},
        pair_case{"new bytes repeated in the target",
                  [](const bytes& s) {
                      const bytes fresh = noise(5000, 3);
                      // fresh appears three times. The bound of 5000 + 60 covers its literal bytes
                      // once, so the second and third occurrences must be copies from the target.
                      return joined({fresh, slice(s, 0, 100000), fresh, fresh});
                  },
                  5000 + 60},
        pair_case{"grown",
                  [](const bytes& s) {
                      // The source twice, then 100 new bytes. The second occurrence of s can again
                      // be copied from the source.
                      return joined({s, s, noise(100, 4)});
                  },
                  150},
        pair_case{"shrunk", [](const bytes& s) { return slice(s, 20000, 100000); }, 40},
        pair_case{"emptied", [](const bytes&) { return bytes(); }, 30},
        pair_case{"scattered edits",
                  [](const bytes& s) {
                      bytes changed = s;
                      // Edits start at 997 and recur every 9973 bytes, each 1 + at % 48 bytes
                      // long. The condition at + 48 < size keeps even a 48-byte edit inside, which
                      // leaves 20 edits, the last at 190484.
                      for (size_t at = 997; at + 48 < changed.size(); at += 9973)
                          for (size_t i = 0; i < 1 + at % 48; ++i) changed[at + i] ^= 0xA5;
                      return changed;
                  },
                  // 20 edits of 1-48 bytes: their bytes, and a few more for each.
                  20 * 48 + 20 * 8 + 30}),
    [](const auto& param_info) { return tarnfix_test::test_name_of(param_info.param.name); });

// The sources are empty, three unrelated bytes, and 7 of the target's own noise bytes starting at
// 2990. Each must still produce the target. The bound covers its 3010 noise bytes as literals.
TEST(CreatedBps, FromAnEmptyOrTinyOriginal)
{
    const bytes target = joined({noise(3000, 5), bytes(4000, 7), noise(10, 6)});
    for (const bytes& source : {bytes(), bytes{1, 2, 3}, slice(target, 2990, 7)}) {
        const bytes patch = make_bps(source, target);
        const tarnfix_model::bps_outcome outcome = tarnfix_model::apply_bps_model(patch, source);
        ASSERT_TRUE(outcome.valid);
        EXPECT_EQ(outcome.target, target);
        EXPECT_LE(patch.size(), 3010u + 60u);  // the fill is a copy of the byte before
    }
}

TEST(CreatedBps, CarriesTheMetadataGiven)
{
    const bytes source = noise(1000, 8);
    bytes target = source;
    target[10] ^= 1;
    // An empty metadata string and a non-empty one. read_bps_patch reports where the metadata sits
    // and how long it is.
    for (const std::string& metadata : {std::string(), std::string("<title>Hack</title>")}) {
        const bytes patch = make_bps(source, target, metadata);
        bps_patch header;
        uint32_t problem_pos = 0;
        // read_bps_patch takes a 32-bit length, so the patch's size is cast.
        ASSERT_EQ(read_bps_patch(patch.data(), static_cast<uint32_t>(patch.size()), &header,
                                 &problem_pos),
                  BPS_SOUND);
        // The metadata region must equal the given string exactly; for the empty string it must be
        // zero bytes long.
        EXPECT_EQ(std::string(patch.begin() + header.metadata_pos,
                              patch.begin() + header.metadata_pos + header.metadata_size),
                  metadata);
        EXPECT_TRUE(tarnfix_model::apply_bps_model(patch, source).valid);
    }
}

// The progress counts the source's bytes, then the target's, and ends at the total, so that a
// receiver may take what lies behind.
TEST(CreatedBps, ReportsProgressUpToTheTotal)
{
    // A 1 MiB source and 20 copies of it as the target, 21 MiB in all, which is the total the
    // callback expects in every report.
    const bytes source = noise(1u << 20, 9);
    bytes target;
    for (int copy = 0; copy < 20; ++copy) target.insert(target.end(), source.begin(), source.end());
    std::vector<uint64_t> seen;
    // The lambda captures nothing, so it converts to the callback's function pointer. seen reaches
    // it through the context pointer.
    const creator_progress progress = {
        [](void* context, uint64_t done, uint64_t total) {
            static_cast<std::vector<uint64_t>*>(context)->push_back(done);
            EXPECT_EQ(total, uint64_t{21} << 20);
        },
        &seen};
    bytes patch;
    ASSERT_EQ(create_bps_patch(source.data(), source.size(), target.data(), target.size(), "",
                               &progress, &patch),
              nullptr);
    // At least three reports, never decreasing. One report lands exactly at the source's size,
    // where the count moves on to the target, and the last is the total.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_NE(std::find(seen.begin(), seen.end(), source.size()), seen.end());
    EXPECT_EQ(seen.back(), source.size() + target.size());
}

// ---- IPS -------------------------------------------------------------------------------------

struct ips_record_seen {
    // A record's 3-byte offset, and whether it is a run: a record whose length field is 0.
    uint32_t offset;
    bool run;
};

// The records of a patch as the format lays them out, and the bytes after the end marker.
std::vector<ips_record_seen> records_of(const bytes& patch, bytes* after_end)
{
    std::vector<ips_record_seen> records;
    // at starts past the 5-byte "PATCH" header. Each record has a 3-byte offset and a 2-byte
    // length. A run carries a 2-byte count and one value byte, hence 3; any other record carries
    // length data bytes.
    size_t at = 5;
    for (;;) {
        const uint32_t offset =
            uint32_t(patch.at(at)) << 16 | patch.at(at + 1) << 8 | patch.at(at + 2);
        // A record offset with this value is the end marker, so reading stops here.
        if (offset == 0x454F46) break;
        const uint32_t length = patch.at(at + 3) << 8 | patch.at(at + 4);
        records.push_back({offset, length == 0});
        at += 5 + (length == 0 ? 3 : length);
    }
    // Whatever follows the marker's 3 bytes. at() throws on a patch that lacks a marker, instead
    // of reading past its end.
    after_end->assign(patch.begin() + static_cast<long>(at + 3), patch.end());
    return records;
}

// What an IPS patch makes of source, the truncation after the end marker included.
bytes applied_ips(const bytes& patch, const bytes& source, const bytes& after_end)
{
    tarnfix_model::model_outcome outcome = tarnfix_model::apply_model(patch, source);
    EXPECT_EQ(outcome.result, 1);
    // Three bytes after the marker are the big-endian size to cut the output to. For example, 00
    // 02 58 gives 600.
    if (after_end.size() == 3)
        outcome.output.resize(size_t(after_end[0]) << 16 | after_end[1] << 8 | after_end[2]);
    return outcome.output;
}

struct ips_case {
    const char* name;
    size_t source_size;
    std::function<bytes(const bytes& source)> modify;
    // runs found must be at least run_records. The bytes after the marker must number exactly
    // truncation_bytes.
    size_t run_records;       // at least
    size_t truncation_bytes;  // after the end marker
};

class CreatedIps : public ::testing::TestWithParam<ips_case> {};

TEST_P(CreatedIps, MakesTheTargetByTheFormatsRules)
{
    const bytes source = noise(GetParam().source_size, 10);
    const bytes target = GetParam().modify(source);
    bytes patch;
    ASSERT_EQ(create_ips_patch(source.data(), source.size(), target.data(), target.size(), &patch),
              nullptr);
    bytes after_end;
    const std::vector<ips_record_seen> records = records_of(patch, &after_end);
    size_t runs = 0;
    for (const ips_record_seen& record : records) {
        // No record may start at the end marker's offset, because a reader would take it for the
        // end.
        EXPECT_NE(record.offset, 0x454F46u);
        runs += record.run;
    }
    EXPECT_GE(runs, GetParam().run_records);
    EXPECT_EQ(after_end.size(), GetParam().truncation_bytes);
    EXPECT_EQ(applied_ips(patch, source, after_end), target);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CreatedIps,
    ::testing::Values(ips_case{"bytes changed", 5000,
                               [](const bytes& s) {
                                   bytes changed = s;
                                   changed[3] ^= 1;
                                   changed[7] ^= 1;  // close enough to share a record
                                   changed[4000] ^= 1;
                                   return changed;
                               },
                               0, 0},
                      ips_case{"a fill, alone and inside changed bytes", 300000,
                               [](const bytes& s) {
                                   bytes changed = s;
                                   // 199000 zero bytes. A run's 2-byte count holds at most 65535,
                                   // so this fill alone needs four runs.
                                   std::fill(changed.begin() + 1000, changed.begin() + 200000,
                                             0);  // over 64 KiB
                                   // 100 changed bytes, 30 of which are then overwritten by a fill
                                   // of 0x42.
                                   for (size_t i = 250000; i < 250100; ++i) changed[i] ^= 0x11;
                                   std::fill(changed.begin() + 250040, changed.begin() + 250070,
                                             0x42);
                                   return changed;
                               },
                               4, 0},
                      ips_case{"changes at the end marker's offset", 0x454F46 + 100,
                               [](const bytes& s) {
                                   bytes changed = s;
                                   // A record starting at this offset would read as the end
                                   // marker. The creator must therefore begin the changed bytes'
                                   // record at another offset.
                                   changed[0x454F46] ^= 1;  // a data record would start there
                                   return changed;
                               },
                               0, 0},
                      ips_case{"a fill at the end marker's offset", 0x454F46 + 100,
                               [](const bytes& s) {
                                   bytes changed = s;
                                   // A 40-byte fill at that same offset, which the case still
                                   // expects to come out as at least one run.
                                   std::fill(changed.begin() + 0x454F46,
                                             changed.begin() + 0x454F46 + 40, 0x99);
                                   return changed;
                               },
                               1, 0},
                      ips_case{"grown", 1000,
                               [](const bytes& s) {
                                   // Grows the source by 500 new bytes and 100 zeros, both past
                                   // the source's end.
                                   return joined({s, noise(500, 11), bytes(100, 0)});
                               },
                               1, 0},
                      ips_case{"shrunk", 1000,
                               [](const bytes& s) {
                                   // Cut to 600 bytes with byte 10 changed. Three bytes after the
                                   // marker must carry the new size.
                                   bytes changed = slice(s, 0, 600);
                                   changed[10] ^= 1;
                                   return changed;
                               },
                               0, 3},
                      ips_case{"shrunk without another change", 1000,
                               [](const bytes& s) { return slice(s, 0, 999); }, 0, 3}),
    [](const auto& param_info) { return tarnfix_test::test_name_of(param_info.param.name); });

TEST(CreatedIps, RefusesWhatIpsCannotSay)
{
    // large is 16 MiB + 1 bytes. An IPS offset and the size after the marker are each 3 bytes
    // wide, so they hold at most 16 MiB - 1.
    const bytes small(100, 1);
    const bytes large((16u << 20) + 1, 1);
    bytes patch;
    // A result beyond 16 MiB, and one shorter than its original but too long for the size field.
    EXPECT_NE(create_ips_patch(small.data(), small.size(), large.data(), large.size(), &patch),
              nullptr);
    // A result of exactly 16 MiB, 0x1000000, does not fit the 3-byte size field, so creation is
    // refused.
    EXPECT_NE(create_ips_patch(large.data(), large.size(), large.data(), 16u << 20, &patch),
              nullptr);
    // At 16 MiB - 1 the size fits, so the same shortening is accepted.
    EXPECT_EQ(create_ips_patch(large.data(), large.size(), large.data(), (16u << 20) - 1, &patch),
              nullptr);
}

}  // namespace
