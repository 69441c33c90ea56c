// The UPS and PPF converters against the models, against hand-made patches, and through the BPS
// encoder to a patch the BPS model applies.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/ppf_model.h"
#include "tests/support/test_support.h"
#include "tests/support/ups_model.h"
#include "tools/bps_encoder.h"
#include "tools/converted_patch.h"
#include "tools/patch_convert.h"

namespace {

using tarnfix_model::bytes;
using tarnfix_test::temporary_folder;

// Deterministic bytes for each salt. The salt, scaled by 2654435761, seeds a linear congruential
// generator. Bits 16 to 23 of each state become a byte, so different salts give unrelated data of
// any length.
bytes numbered(size_t length, unsigned salt)
{
    bytes data(length);
    uint32_t state = salt * 2654435761u + 1;
    for (uint8_t& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 16);
    }
    return data;
}

// A target built in memory from a delta's operations, as any applier would.
struct built_target {
    // The base that source copies read from. target grows at its end as each operation appends.
    const bytes* source;
    bytes target;
};

// Builds a delta_sink whose three callbacks share built as context. The first appends bytes from
// the source, the second repeats bytes already in the target, and the third appends literal bytes.
// Each callback returns 1 to go on and 0 to refuse.
delta_sink building_sink(built_target* built)
{
    return {[](void* context, uint64_t from, uint64_t length) {
                auto* b = static_cast<built_target*>(context);
                // A copy that would read past the base refuses instead. For example, from 4090
                // with length 10 over a 4096-byte base returns 0.
                if (from + length > b->source->size()) return 0;
                b->target.insert(b->target.end(), b->source->begin() + long(from),
                                 b->source->begin() + long(from + length));
                return 1;
            },
            [](void* context, uint64_t from, uint64_t length) {
                auto* b = static_cast<built_target*>(context);
                // Only the start must already be built. Copying byte by byte lets a copy read what
                // it has just written. With a 6-byte target, from 5 and length 6 repeats the last
                // byte six times.
                if (from >= b->target.size()) return 0;
                for (uint64_t i = 0; i < length; ++i) b->target.push_back(b->target[from + i]);
                return 1;
            },
            [](void* context, const uint8_t* data, uint64_t length) {
                auto* b = static_cast<built_target*>(context);
                b->target.insert(b->target.end(), data, data + length);
                return 1;
            },
            built};
}

// ok is the converter's return value. target is what the sink built, and outcome is what the
// converter reported about the result or about its refusal.
struct converted {
    int ok;
    bytes target;
    conversion_outcome outcome;
};

// Runs a converter over base, kept in a real file as the builder keeps it.
converted convert(patch_converter converter, const bytes& patch, const bytes& base)
{
    // The converter reads the base through an open file handle and its size. The sink's source
    // copies read the same bytes from memory.
    temporary_folder folder;
    tarnfix_test::write_file(folder / "base", base);
    intptr_t file;
    EXPECT_TRUE(platform_open_for_reading((folder / "base").c_str(), &file));
    built_target built = {&base, {}};
    // The result starts as a refusal with a zeroed outcome, so only the converter's return value
    // can make ok nonzero.
    converted result = {0, {}, {0, 0, {}}};
    result.ok = converter(patch.data(), patch.size(), {file, base.size()}, building_sink(&built),
                          &result.outcome);
    // The handle is closed on success and on refusal alike, before the built bytes are copied out.
    platform_close_file(file);
    result.target = built.target;
    return result;
}

// A converter's verdict and result must be the model's; a refusal says why, naming the format.
template <typename Outcome>
void expect_as_model(patch_converter converter, const bytes& patch, const bytes& base,
                     const Outcome& model, const char* format)
{
    const converted got = convert(converter, patch, base);
    // An ASSERT stops the case when the verdicts differ. A target the model calls invalid is then
    // never compared. The problem text is printed to show why.
    ASSERT_EQ(got.ok != 0, model.valid) << got.outcome.problem;
    if (!model.valid) {
        // rfind(format, 0) returns 0 only when problem begins with format, as "UPS: hunk ..." or
        // "PPF 1.0 record ..." do.
        EXPECT_EQ(got.outcome.problem.rfind(format, 0), 0u) << got.outcome.problem;
        return;
    }
    EXPECT_EQ(got.target, model.output);
    EXPECT_EQ(got.outcome.target_size, model.output.size());
    // The size and CRC-32 that the converter reports in outcome are checked apart from the bytes
    // the sink built.
    EXPECT_EQ(got.outcome.target_crc, tarnfix_model::model_crc32(model.output));
}

// A patch spelled out by hand: "ABCD" to "ABXDEF" skips 2, XORs 'C'^'X', keeps 'D' (the hunk's
// zero), then XORs 'E' and 'F' over the zeros past the source.
TEST(UpsConvert, HandMadePatchEitherWay)
{
    const bytes source = {'A', 'B', 'C', 'D'};
    const bytes target = {'A', 'B', 'X', 'D', 'E', 'F'};
    // After "UPS1", 0x84 and 0x86 are the sizes 4 and 6, each a one-byte number ended by its high
    // bit. 0x82 is the skip of 2. 'C'^'X' followed by 0 is the first hunk. 0x80 skips nothing,
    // then 'E', 'F' and 0 form the second hunk.
    bytes patch = {'U', 'P', 'S', '1', 0x84, 0x86, 0x82, 'C' ^ 'X', 0, 0x80, 'E', 'F', 0};
    // Twelve zero bytes hold the footer's place until reseal_ups_patch writes its CRC-32s over
    // them.
    patch.insert(patch.end(), 12, 0);  // the footer
    tarnfix_model::reseal_ups_patch(&patch, tarnfix_model::model_crc32(source),
                                    tarnfix_model::model_crc32(target));
    // The model's creator must produce this patch byte for byte.
    EXPECT_EQ(tarnfix_model::make_ups_patch(source, target), patch);
    EXPECT_EQ(convert(convert_ups, patch, source).target, target);
    // A UPS patch runs either way, because XOR undoes itself. Applied to the target, the same
    // patch gives back the source.
    EXPECT_EQ(convert(convert_ups, patch, target).target, source);
}

TEST(UpsConvert, AgreesWithTheModel)
{
    const bytes a = numbered(5000, 1);
    bytes b = a;
    // Flips 13 scattered bytes, at 100, 497, and so on up to 4864.
    for (size_t i = 100; i < 5000; i += 397) b[i] ^= 0x5A;
    bytes longer = b;
    // Grows b to 7000 bytes with zeros, then makes the last byte nonzero. The patch must then
    // carry bytes past the source's end.
    longer.resize(7000, 0);
    longer[6999] = 9;
    const bytes shorter(b.begin(), b.begin() + 3000);
    const bytes patch = tarnfix_model::make_ups_patch(a, b);
    bytes broken_hunk = patch;
    // size - 13 is the last byte before the 12-byte footer, the zero that ends the last hunk.
    // Setting it to 7 leaves that hunk unterminated. Resealing makes the CRC-32s agree again, so
    // the refusal can only come from the hunk.
    broken_hunk[broken_hunk.size() - 13] = 7;  // the last hunk's zero: its XOR bytes run on
    tarnfix_model::reseal_ups_patch(&broken_hunk, tarnfix_model::model_crc32(a),
                                    tarnfix_model::model_crc32(b));
    bytes damaged = patch;
    // This copy is not resealed, so the flipped bit leaves the patch's own CRC-32 wrong.
    damaged[8] ^= 1;
    // Each case pairs a patch with the base it is given. apply_ups_model decides whether the pair
    // is valid and what it produces.
    const struct {
        const char* what;
        bytes patch;
        bytes base;
    } cases[] = {
        {"source to target", patch, a},
        {"target to source", patch, b},
        {"growing past the source", tarnfix_model::make_ups_patch(a, longer), a},
        {"shrinking back", tarnfix_model::make_ups_patch(a, longer), longer},
        {"shrinking", tarnfix_model::make_ups_patch(a, shorter), a},
        {"a base that is neither", patch, longer},
        {"a damaged patch", damaged, a},
        {"a hunk that runs into the footer", broken_hunk, a},
        {"no footer", bytes(patch.begin(), patch.begin() + 12), a},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case's name to any failure inside the loop.
        SCOPED_TRACE(c.what);
        expect_as_model(convert_ups, c.patch, c.base,
                        tarnfix_model::apply_ups_model(c.patch, c.base), "UPS");
    }
}

TEST(UpsConvert, RefusalsNameTheHunkAndPosition)
{
    const bytes a = numbered(64, 2);
    bytes patch = tarnfix_model::make_ups_patch(a, numbered(64, 3));
    // The footer is dropped so that one more hunk can follow the last one.
    patch.resize(patch.size() - 12);
    patch.push_back(0x81);  // a hunk that skips and has no XOR bytes before the footer
    patch.insert(patch.end(), 12, 0);
    tarnfix_model::reseal_ups_patch(&patch, tarnfix_model::model_crc32(a),
                                    tarnfix_model::model_crc32(numbered(64, 3)));
    const converted got = convert(convert_ups, patch, a);
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.outcome.problem.find("UPS: hunk "), std::string::npos) << got.outcome.problem;
    // The reported position is that of the appended 0x81, the byte just before the new 12-byte
    // footer.
    EXPECT_NE(got.outcome.problem.find(" at byte " + std::to_string(patch.size() - 13) +
                                       ": its XOR bytes run into the footer"),
              std::string::npos)
        << got.outcome.problem;
}

TEST(PpfConvert, AgreesWithTheModel)
{
    // A base of 0x9800 bytes, so 0x97FF is its last byte and 0x9000 + 255 lies within it.
    const bytes base = numbered(0x9800, 4);
    const std::vector<tarnfix_model::ppf_write> writes = {
        {16, {1, 2, 3, 4}},
        {0x9000, bytes(255, 0xAB)},
        {18, {9, 9, 9, 9, 9}},  // over the first one's end: the later record wins
        {0x97FF, {7}},          // the base's last byte
        {40, {}},
    };
    using options = tarnfix_model::ppf_options;
    // Each layout is built by an immediately called lambda. A default ppf_options is the layout
    // labelled "3.0".
    const struct {
        const char* what;
        options layout;
    } layouts[] = {
        {"1.0",
         [] {
             options o;
             o.version = 1;
             return o;
         }()},
        {"2.0",
         [] {
             options o;
             o.version = 2;
             return o;
         }()},
        {"2.0, file_id.diz",
         [] {
             options o;
             o.version = 2;
             o.diz = "Hack\r\n";
             o.diz_length_size = 4;
             return o;
         }()},
        {"3.0", options()},
        {"3.0, undo, diz",
         [] {
             options o;
             o.undo = true;
             o.diz = "By me";
             return o;
         }()},
        {"3.0, diz, 4-byte length",
         [] {
             options o;
             o.diz = "x";
             o.diz_length_size = 4;
             return o;
         }()},
        {"3.0, GI image",
         [] {
             options o;
             o.gi_image = true;
             return o;
         }()},
        {"3.0, no block check",
         [] {
             options o;
             o.block_check = false;
             return o;
         }()},
    };
    bytes other = base;
    // other differs from base by one bit at 0x9325. Whether that fails the check is left to the
    // model for each layout.
    other[0x9320 + 5] ^= 1;
    // short_base ends at 0x9000, where the 255-byte write begins. That write and the one at 0x97FF
    // both lie past its end.
    const bytes short_base(base.begin(), base.begin() + 0x9000);
    for (const auto& layout : layouts) {
        const bytes patch = tarnfix_model::make_ppf_patch(base, writes, layout.layout);
        // Two bytes written at the base's last byte, so the second lands one byte past the end.
        const bytes past_end =
            tarnfix_model::make_ppf_patch(base, {{0x97FF, {1, 2}}}, layout.layout);
        const struct {
            const char* what;
            bytes patch;
            // A reference, because base, other and short_base all outlive the loop.
            const bytes& base;
        } cases[] = {
            {"its base", patch, base},
            {"a base that fails the block check", patch, other},
            {"a base too short", patch, short_base},
            {"a record past the base's end", past_end, base},
            {"a record cut off", bytes(patch.begin(), patch.end() - 3), base},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(layout.what) + ": " + c.what);
            expect_as_model(convert_ppf, c.patch, c.base,
                            tarnfix_model::apply_ppf_model(c.patch, c.base), "PPF");
        }
    }
}

TEST(PpfConvert, RefusalsNameTheRecordAndPosition)
{
    const bytes base = numbered(100, 5);
    tarnfix_model::ppf_options version1;
    version1.version = 1;
    // The second record writes bytes 99 and 100 of a 100-byte base. Byte 62 is where it starts: a
    // 56-byte PPF 1.0 header, then the first record's 4-byte offset, 1-byte length and 1 data
    // byte.
    const bytes patch = tarnfix_model::make_ppf_patch(base, {{0, {1}}, {99, {1, 2}}}, version1);
    const converted got = convert(convert_ppf, patch, base);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.outcome.problem,
              "PPF 1.0 record 2 at byte 62: writes 2 bytes at 99, past the base's end (100 bytes)");
}

// The builder's whole conversion: a BPS patch from the base to the result, both CRC-32s in it,
// and a record whose bodies' CRC-32s leave out a copier header.
TEST(ConvertToBps, MakesAPatchTheBpsModelApplies)
{
    // 1536 bytes: the 512 bytes that body_crc leaves out, then a 1024-byte body. The result grows
    // to 3000 bytes with zeros and flips byte 700, inside the body.
    const bytes base = numbered(1024 + 512, 6);
    bytes result = base;
    result.resize(3000, 0);
    result[700] ^= 0xFF;
    const bytes patch = tarnfix_model::make_ups_patch(base, result);
    temporary_folder folder;
    tarnfix_test::write_file(folder / "base", base);
    bytes bps;
    base_record record;
    // An empty string from convert_to_bps means success. Otherwise it is the problem text, as the
    // VCDIFF case shows.
    ASSERT_EQ(convert_to_bps(folder / "base", FORMAT_UPS, patch, &bps, &record), "");
    const tarnfix_model::bps_outcome applied = tarnfix_model::apply_bps_model(bps, base);
    ASSERT_TRUE(applied.valid);
    EXPECT_EQ(applied.target, result);
    const auto body_crc = [](const bytes& data) {
        // The body's CRC-32 skips the first 512 bytes, the copier header named above.
        return tarnfix_model::model_crc32(bytes(data.begin() + 512, data.end()));
    };
    EXPECT_EQ(record.base_size, base.size());
    EXPECT_EQ(record.base_body_crc, body_crc(base));
    EXPECT_EQ(record.result_size, result.size());
    EXPECT_EQ(record.result_crc, tarnfix_model::model_crc32(result));
    EXPECT_EQ(record.result_body_crc, body_crc(result));

    // These four bytes end the patch inside the VCDIFF header. The returned text names the format
    // and the patch offset where reading stopped.
    EXPECT_EQ(convert_to_bps(folder / "base", FORMAT_VCDIFF, {0xD6, 0xC3, 0xC4, 0}, &bps, &record),
              "VCDIFF header at patch offset 0: it ends inside its header");
    // converter_for gives nullptr for IPS and for BPS.
    EXPECT_EQ(converter_for(FORMAT_IPS), nullptr);
    EXPECT_EQ(converter_for(FORMAT_BPS), nullptr);
}

}  // namespace
