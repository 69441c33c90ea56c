// The VCDIFF converter: patches made by xdelta3 with each option that changes what it writes,
// converted to BPS, applied by the BPS model and compared byte for byte with what `xdelta3 -d` and
// the VCDIFF model make; windows xdelta3 never writes, made by hand; and a table of broken patches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/test_support.h"
#include "tests/support/vcdiff_model.h"
#include "tools/bps_encoder.h"
#include "tools/patch_convert.h"

namespace {

using tarnfix_test::bytes;
using tarnfix_test::temporary_folder;

// Result of one conversion. `ok` is true only when `convert_vcdiff` returned 1. `target` is filled
// only on success, and `problem` carries the converter's reason either way.
struct converted {
    bool ok;
    bytes target;  // the BPS patch applied by the model
    std::string problem;
    conversion_outcome outcome;
};

// Streams the VCDIFF conversion into a BPS encoder that does not yet know the target size. It then
// finishes the BPS patch, applies it through the BPS model, and checks that the size and CRC the
// converter reported match what the BPS patch really makes.
converted convert(const bytes& patch, const std::string& base_path)
{
    const bytes base = tarnfix_test::read_file(base_path);
    intptr_t handle;
    EXPECT_TRUE(platform_open_for_reading(base_path.c_str(), &handle));
    bps_encoder encoder;
    bps_encoder_begin(&encoder, base.size(), BPS_TARGET_SIZE_UNKNOWN, "");
    // Zero-initialised, so a refused patch returns an empty target and a default outcome apart
    // from what the converter filled in.
    converted result = {};
    result.ok = convert_vcdiff(patch.data(), patch.size(), {handle, base.size()},
                               bps_encoder_sink(&encoder), &result.outcome) == 1;
    // The base is closed before the early return, so refused patches release the handle as well.
    EXPECT_TRUE(platform_close_file(handle));
    // Copied before the early return so that a refused patch keeps its reason.
    result.problem = result.outcome.problem;
    if (!result.ok) return result;
    // Finishing needs the target CRC that the converter worked out while writing, paired with the
    // base's CRC from the model.
    EXPECT_TRUE(
        bps_encoder_finish(&encoder, tarnfix_model::model_crc32(base), result.outcome.target_crc));
    const tarnfix_model::bps_outcome applied = tarnfix_model::apply_bps_model(encoder.patch, base);
    EXPECT_TRUE(applied.valid);
    result.target = applied.target;
    // These cross-checks catch a converter that writes the right bytes but reports the wrong size
    // or CRC for them.
    EXPECT_EQ(result.outcome.target_size, result.target.size());
    EXPECT_EQ(result.outcome.target_crc, tarnfix_test::reference_crc32(result.target));
    return result;
}

// Lets a test pass the base as bytes. The folder outlives the call to `convert`, which closes the
// file before returning; an empty base becomes an empty file.
converted convert_over(const bytes& patch, const bytes& base)
{
    temporary_folder folder;
    tarnfix_test::write_file(folder / "base", base);
    return convert(patch, folder / "base");
}

// ---- Against xdelta3
// -------------------------------------------------------------------------------

struct random_bytes {
    // Must start nonzero: shifting and xoring zero only ever gives zero again.
    uint64_t state;
    // Xorshift step with shifts 13, 7 and 17. Each call advances the state and returns it, so a
    // fixed seed gives the same files on every run.
    uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// A source of noise, words and zeros, and a target with edits, moves, runs and new text: enough
// that xdelta3 uses every kind of instruction and that every section is large enough to compress.
void write_pair(const std::string& source_path, const std::string& target_path)
{
    random_bytes random = {0x9E3779B97F4A7C15ull};
    bytes words;
    // 400 words, each 2 to 9 letters long (2 plus 0..7), drawn from the 12 letters 'a' to 'l',
    // each followed by a space.
    for (int w = 0; w < 400; ++w) {
        const int length = 2 + int(random.next() % 8);
        for (int k = 0; k < length; ++k) words.push_back(uint8_t('a' + random.next() % 12));
        words.push_back(' ');
    }
    bytes source;
    for (int i = 0; i < 120000; ++i) source.push_back(uint8_t(random.next()));
    while (source.size() < 700000) {
        // `at` stays below words.size() - 16, so the 12-byte slice taken from it never runs past
        // the word list.
        const size_t at = random.next() % (words.size() - 16);
        source.insert(source.end(), words.begin() + long(at), words.begin() + long(at + 12));
    }
    source.insert(source.end(), 20000, 0);  // 720,000 bytes, more than xdelta3's least -B
    bytes target = source;
    for (int i = 0; i < 400; ++i) {
        // `at` stays below size - 64, so even the longest overwrite of 48 bytes fits inside the
        // target.
        const size_t at = random.next() % (target.size() - 64);
        const size_t length = 1 + random.next() % 48;
        for (size_t k = 0; k < length; ++k) target[at + k] = uint8_t(random.next());
    }
    // Each edit's position refers to the target as the earlier steps left it. Here 30,000 source
    // bytes are moved in at 50,000, 20,000 bytes are then cut at 150,000, a 7,000-byte run goes in
    // at 90,000, and the word list is appended as new text.
    target.insert(target.begin() + 50000, source.begin() + 200000, source.begin() + 230000);
    target.erase(target.begin() + 150000, target.begin() + 170000);
    target.insert(target.begin() + 90000, 7000, 0xAB);
    target.insert(target.end(), words.begin(), words.end());
    tarnfix_test::write_file(source_path, source);
    tarnfix_test::write_file(target_path, target);
}

// A missing program or a nonzero exit from `-V` both count as not installed, which skips the
// xdelta3 cases.
bool have_xdelta3()
{
    return tarnfix_test::run_program("/usr/bin/xdelta3", {"-V"}).exit_code == 0;
}

// `options` go after `-e -f`. With `with_source` false, xdelta3 encodes without `-s`, so the patch
// has nothing to copy from a source.
struct xdelta_case {
    const char* name;
    std::vector<std::string> options;
    bool with_source;
};

class XdeltaPatches : public testing::TestWithParam<xdelta_case> {};

TEST_P(XdeltaPatches, ConvertToWhatXdelta3Decodes)
{
    if (!have_xdelta3()) GTEST_SKIP() << "xdelta3 is not installed (scripts/test installs it)";
    const xdelta_case& c = GetParam();
    temporary_folder folder;
    write_pair(folder / "source", folder / "target");
    // `-f` lets xdelta3 overwrite outputs in the folder. Options come first, then the source, then
    // input and output paths.
    std::vector<std::string> encode = {"-e", "-f"};
    encode.insert(encode.end(), c.options.begin(), c.options.end());
    if (c.with_source) encode.insert(encode.end(), {"-s", folder / "source"});
    encode.insert(encode.end(), {folder / "target", folder / "patch"});
    const auto encoded = tarnfix_test::run_program("/usr/bin/xdelta3", encode);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    std::vector<std::string> decode = {"-d", "-f"};
    if (c.with_source) decode.insert(decode.end(), {"-s", folder / "source"});
    decode.insert(decode.end(), {folder / "patch", folder / "decoded"});
    // The decode's exit code is not asserted here, because xdelta3 fails on some of its own FGK
    // patches.
    const auto decoded = tarnfix_test::run_program("/usr/bin/xdelta3", decode);

    const bytes patch = tarnfix_test::read_file(folder / "patch");
    const bytes target = tarnfix_test::read_file(folder / "target");
    // The source file is always the base here, even when xdelta3 was not given it; such a patch
    // has no source segment and reads nothing from it.
    const converted result = convert(patch, folder / "source");
    ASSERT_TRUE(result.ok) << result.problem;
    // xdelta3 cannot read some of its own FGK patches; where it can, its output is the reference.
    if (decoded.exit_code == 0) {
        EXPECT_EQ(result.target, tarnfix_test::read_file(folder / "decoded"));
    }
    EXPECT_EQ(result.target, target);
    // The VCDIFF model gets the source only when xdelta3 encoded against it, so a patch that
    // wrongly read a source would fail here.
    const auto model = tarnfix_model::apply_vcdiff_model(
        patch, c.with_source ? tarnfix_test::read_file(folder / "source") : bytes{});
    ASSERT_TRUE(model.valid);
    EXPECT_EQ(model.target, target);
}

// Each case's `name` becomes its test name through the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Vcdiff, XdeltaPatches,
    testing::Values(xdelta_case{"default", {}, true}, xdelta_case{"djw", {"-S", "djw"}, true},
                    xdelta_case{"djw9_groups", {"-S", "djw9"}, true},
                    xdelta_case{"fgk", {"-S", "fgk"}, true},
                    xdelta_case{"none", {"-S", "none"}, true},
                    xdelta_case{"none_no_header_no_checksum", {"-S", "none", "-A", "-n"}, true},
                    xdelta_case{"level_1", {"-1"}, true}, xdelta_case{"level_9", {"-9"}, true},
                    xdelta_case{"source_window_smaller_than_source", {"-B", "524288"}, true},
                    xdelta_case{"many_windows", {"-W", "16384"}, true},
                    xdelta_case{"many_windows_lzma_no_source", {"-W", "16384"}, false},
                    xdelta_case{"many_windows_djw", {"-S", "djw9", "-W", "16384"}, true},
                    // FGK sections stored raw after counting them: xdelta3 itself fails here.
                    xdelta_case{"many_windows_fgk", {"-S", "fgk", "-W", "16384"}, true},
                    xdelta_case{"fgk_no_source", {"-S", "fgk"}, false}),
    [](const testing::TestParamInfo<xdelta_case>& named) { return named.param.name; });

// ---- Fixtures
// --------------------------------------------------------------------------------------

bytes from_hex(const std::string& hex)
{
    // Reads two hex digits at a time, so "ff01" gives 0xFF, 0x01. A trailing odd digit is dropped.
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A 120-byte text, and patches by xdelta3 -A= -n that make it from nothing, one per compressor.
const std::string SMALL_TEXT =
    "dteliooaltdlhtr eetoohreholdlh osriueuual niaountt tnnriuelsht thidrnroltedouitot "
    "isdnannodilddtrdahloas idlhodnuueoeun ";
// Order matters: the hostile cases take index 0 as DJW, 1 as FGK and 2 as LZMA.
const char* const SMALL_PATCHES[] = {
    "d6c3c40001010053780148050174601466060090830468fc2aa269ab5be71ce0644b8f06cb1b99966ab344b0427ffb"
    "f2"
    "ee31a69f6eecf00c7f395c8d9d159dd0b5e5e88f79334213f0e215f57e3458c2dca5f22600013614013e21",
    "d6c3c40001100051780146050174269c318915ccc73ac3f0c9c174c1fa21882571ed3c1b9d1c567a33569a026a28cc"
    "e5af49c02927c7c9f6ec531ad97389546b33c36abcb2795fc11df89eb9c498f7ffb7d629013614013e21",
    "d6c3c400010200811578018109050174fd377a585a000000ff12d941020021010c0000008f98419ce0007300695d00"
    "321d08ce691cb0952ebb6ac67f633ec72e75e189f6eed26eea438f964485aa2764f175d3bc0bf0f347f5c30d34dcae"
    "2ddadee51d0c742bda5c1dcc4bd76aa44de18050560ffce8f966fe14888b75c7783a2cf17d08b5d6b5eeb5a97f641a"
    "7d45386998db2bc2dde3ca013614013e21",
};

// Each patch makes its text from nothing, so it is converted over an empty base.
TEST(Vcdiff, SmallPatchOfEachCompressorMakesItsText)
{
    for (const char* hex : SMALL_PATCHES) {
        const converted result = convert_over(from_hex(hex), {});
        ASSERT_TRUE(result.ok) << result.problem;
        EXPECT_EQ(result.target, tarnfix_test::to_bytes(SMALL_TEXT));
    }
}

// A patch written by hand, raw sections only.
struct window_parts {
    // Indicator bit 1 names a source segment and bit 2 a target segment. `window` adds bit 4 when
    // `checksum` is set and writes `adler` big-endian after the section lengths.
    uint8_t indicator;
    uint64_t segment_length, segment_offset;
    uint64_t target_length;
    bytes data, inst, addr;
    bool checksum;
    uint32_t adler;
};

// Base-128, most significant digit first, with the high bit set on every byte but the last. For
// 300 = 2*128 + 44 it writes 0x82, 0x2C; zero writes a single 0x00.
void put_number(bytes* out, uint64_t value)
{
    bytes digits = {uint8_t(value & 0x7F)};
    while (value >>= 7) digits.insert(digits.begin(), uint8_t(0x80 | (value & 0x7F)));
    out->insert(out->end(), digits.begin(), digits.end());
}

// The delta encoding is built first so its length can be written ahead of it. Segment length and
// offset follow the indicator only when bit 1 or 2 is set.
bytes window(const window_parts& w)
{
    bytes encoding;
    put_number(&encoding, w.target_length);
    // Delta indicator 0: no section is compressed, so every section is stored raw.
    encoding.push_back(0);
    put_number(&encoding, w.data.size());
    put_number(&encoding, w.inst.size());
    put_number(&encoding, w.addr.size());
    if (w.checksum)
        for (int shift : {24, 16, 8, 0}) encoding.push_back(uint8_t(w.adler >> shift));
    for (const bytes* part : {&w.data, &w.inst, &w.addr})
        encoding.insert(encoding.end(), part->begin(), part->end());
    bytes out = {uint8_t(w.indicator | (w.checksum ? 4 : 0))};
    if (w.indicator & 3) {
        put_number(&out, w.segment_length);
        put_number(&out, w.segment_offset);
    }
    put_number(&out, encoding.size());
    out.insert(out.end(), encoding.begin(), encoding.end());
    return out;
}

// The hostile cases alter its byte 3 (version) and byte 4 (indicator).
const bytes PLAIN_HEADER = {0xD6, 0xC3, 0xC4, 0x00, 0x00};

// Windows are appended in the order given to a copy of the header, so window N's offset is the
// header plus all earlier windows.
bytes patch_of(std::initializer_list<window_parts> windows, bytes header = PLAIN_HEADER)
{
    for (const window_parts& w : windows) {
        const bytes more = window(w);
        header.insert(header.end(), more.begin(), more.end());
    }
    return header;
}

// Instruction bytes of the default code table.
constexpr uint8_t RUN_SIZED = 0;  // RUN, size follows
// For example, ADD_SIZE(1) is 2 and ADD_SIZE(2) is 3.
constexpr uint8_t ADD_SIZE(int n)
{
    return uint8_t(1 + n);
}  // ADD of 1..17 bytes
constexpr uint8_t COPY_SELF_SIZED = 19;  // COPY, size follows, address as is
// For example, COPY_SELF(4) is 20, COPY_SELF(10) is 26 and COPY_SELF(18) is 34.
constexpr uint8_t COPY_SELF(int n)
{
    return uint8_t(19 + n - 3);
}  // COPY 4..18 bytes
// COPY_HERE(6) is 38. Its address counts back from the current position in the address space of
// segment plus window.
constexpr uint8_t COPY_HERE(int n)
{
    return uint8_t(35 + n - 3);
}  // address back from here

const bytes BASE = tarnfix_test::to_bytes("0123456789ABCDEFGHIJ");
// Used by `sound`, whose single COPY of all 20 bytes makes BASE itself.
constexpr uint32_t ADLER_OF_BASE = 0x2E2704C5;

// Window 1 copies "56789ABCDE" and adds "xy". Window 2's segment is bytes 3..8 of that target,
// "89ABCD": it copies them and adds a run of four '!'. At here = 6 + 10 = 16, address 5 back gives
// 11, which is window offset 5, 'D'. The overlapping copy of 6 then gives "D!!!!D". Window 3 is a
// run of three 0x07.
TEST(Vcdiff, TargetSegmentsCopyFromWhatEarlierWindowsMade)
{
    const bytes patch = patch_of({
        {0x01, 10, 5, 12, {'x', 'y'}, {COPY_SELF(10), ADD_SIZE(2)}, {0}, false, 0},
        // From the target made so far (its bytes 3..8), then from this window itself.
        {0x02, 6, 3, 16, {'!'}, {COPY_SELF(6), RUN_SIZED, 4, COPY_HERE(6)}, {0, 5}, false, 0},
        {0x00, 0, 0, 3, {7}, {RUN_SIZED, 3}, {}, false, 0},
    });
    const bytes expected = tarnfix_test::to_bytes("56789ABCDExy89ABCD!!!!D!!!!D\x07\x07\x07");
    const converted result = convert_over(patch, BASE);
    ASSERT_TRUE(result.ok) << result.problem;
    EXPECT_EQ(result.target, expected);
    const auto model = tarnfix_model::apply_vcdiff_model(patch, BASE);
    ASSERT_TRUE(model.valid);
    EXPECT_EQ(model.target, expected);
}

// `problem` must appear somewhere in the reason. An empty one matches any reason, so that case
// checks only the "VCDIFF " prefix.
struct hostile_case {
    const char* name;
    bytes patch;
    const char* problem;  // part of the reason given
};

// `at()` throws on an offset past the patch's end instead of writing there.
bytes with_byte(bytes patch, size_t at, uint8_t value)
{
    patch.at(at) = value;
    return patch;
}

bytes cut(bytes patch, size_t drop)
{
    patch.resize(patch.size() - drop);
    return patch;
}

std::vector<hostile_case> hostile_cases()
{
    // `copy_all` keeps `adler` at 0. `sound` replaces it with ADLER_OF_BASE, while
    // checksum_mismatch uses `copy_all` unchanged.
    const window_parts copy_all = {0x01, 20, 0, 20, {}, {COPY_SELF_SIZED, 20}, {0}, true, 0};
    const uint32_t adler_of_base = ADLER_OF_BASE;
    window_parts sound = copy_all;
    sound.adler = adler_of_base;
    // The segment is 8 bytes, but the COPY asks for 12.
    window_parts past_segment = {0x01, 8, 0, 12, {}, {COPY_SELF(12)}, {0}, false, 0};
    window_parts past_base = copy_all;
    // Offset 1 plus length 20 reaches one byte past the 20-byte base.
    past_base.segment_offset = 1;
    // After the one-byte ADD the position is 1, and the COPY names address 1, which is not before
    // it.
    window_parts forward = {0x00, 0, 0, 5, {'a'}, {ADD_SIZE(1), COPY_SELF(4)}, {1}, false, 0};
    window_parts left_over = {0x00, 0, 0, 1, {'a', 'b'}, {ADD_SIZE(1)}, {}, false, 0};
    window_parts short_window = {0x00, 0, 0, 5, {'a'}, {ADD_SIZE(1)}, {}, false, 0};
    window_parts too_long = {0x00, 0, 0, 1, {'a', 'b'}, {ADD_SIZE(2)}, {}, false, 0};
    // The RUN size digits give 0x10 << 21 plus 1, which is 2^25 + 1 bytes: one more than 32 MiB,
    // matching the target length.
    window_parts huge = {0x00, 0,     0, (32u << 20) + 1, {'a'}, {RUN_SIZED, 0x90, 0x80, 0x80, 1},
                         {},   false, 0};
    // A target segment in the first window, when no target has been made yet.
    window_parts early_target = {0x02, 4, 0, 4, {}, {COPY_SELF(4)}, {0}, false, 0};
    const bytes good = patch_of({sound});
    // A window indicator followed by 11 continuation bytes and a last 0x7F: 12 digits of 7 bits,
    // or 84 bits.
    bytes no_number_end = PLAIN_HEADER;
    no_number_end.push_back(0x01);
    no_number_end.insert(no_number_end.end(), 11, 0xFF);
    no_number_end.push_back(0x7F);
    bytes compressed_without_compressor = good;
    compressed_without_compressor.at(PLAIN_HEADER.size() + 5) = 0x01;  // the sections' indicator
    bytes djw = from_hex(SMALL_PATCHES[0]);
    bytes lzma = from_hex(SMALL_PATCHES[2]);
    bytes fgk = from_hex(SMALL_PATCHES[1]);
    // Each small patch's DATA section starts with its decoded size, 116.
    const size_t djw_size_at = 13, fgk_size_at = 13, lzma_size_at = 15;
    // Offsets into `good`, each field one byte since all are below 128: 5 is the window indicator,
    // 6 and 7 the segment length and offset, 8 the encoding length. 0x07 sets both segment bits
    // plus the checksum bit.
    return {
        {"not_vcdiff", tarnfix_test::to_bytes("PATCH"), "not a VCDIFF patch"},
        {"version_1", with_byte(good, 3, 1), "version"},
        {"own_code_table", with_byte(good, 4, 0x02), "own code table"},
        {"unknown_compressor", {0xD6, 0xC3, 0xC4, 0, 1, 3}, "unknown secondary compressor"},
        {"checksum_mismatch", patch_of({copy_all}), "Adler-32"},
        {"copy_past_source_segment", patch_of({past_segment}), "past its source segment"},
        {"segment_past_base", patch_of({past_base}), "past the base's end"},
        {"target_segment_before_any_target", patch_of({early_target}),
         "past the target decoded so far"},
        {"copy_from_ahead", patch_of({forward}), "beyond its own position"},
        {"data_left_over", patch_of({left_over}), "DATA section has bytes left over"},
        {"window_short", patch_of({short_window}), "fewer bytes than its target window"},
        {"window_overrun", patch_of({too_long}), "past its target window"},
        {"window_over_32_mib", patch_of({huge}), "larger than 32 MiB"},
        {"number_past_64_bits", no_number_end, "past 64 bits"},
        {"cut_short", cut(good, 1), "past the patch's end"},
        {"encoding_length_wrong", with_byte(good, 8, uint8_t(good[8] - 1)), "encoding length"},
        {"compressed_without_compressor", compressed_without_compressor,
         "names no secondary compressor"},
        {"both_segments", with_byte(good, 5, 0x07), "both a source and a target"},
        // Its padding bits read as a 117th byte, which the instructions then leave over.
        {"djw_stated_size_too_large", with_byte(djw, djw_size_at, 0x75), "DATA section"},
        {"djw_stated_size_too_small", with_byte(djw, djw_size_at, 0x73), "DJW"},
        {"fgk_stated_size_too_large", with_byte(fgk, fgk_size_at, 0x75), "FGK"},
        {"fgk_stated_size_too_small", with_byte(fgk, fgk_size_at, 0x73), "FGK"},
        {"lzma_stated_size_too_large", with_byte(lzma, lzma_size_at, 0x75), "LZMA"},
        {"lzma_stated_size_too_small", with_byte(lzma, lzma_size_at, 0x73), "LZMA"},
        {"lzma_damaged", with_byte(lzma, lzma.size() - 20, lzma[lzma.size() - 20] ^ 0x5A), ""},
    };
}

class HostilePatches : public testing::TestWithParam<hostile_case> {};

// The converter must refuse with a reason that starts with "VCDIFF " and contains the case's text,
// and the VCDIFF model must refuse the same patch.
TEST_P(HostilePatches, AreRefusedWithTheReason)
{
    const hostile_case& c = GetParam();
    const converted result = convert_over(c.patch, BASE);
    ASSERT_FALSE(result.ok);
    // An rfind at position 0 that returns 0 is a prefix test.
    EXPECT_EQ(result.problem.rfind("VCDIFF ", 0), 0u) << result.problem;
    EXPECT_NE(result.problem.find(c.problem), std::string::npos) << result.problem;
    EXPECT_FALSE(tarnfix_model::apply_vcdiff_model(c.patch, BASE).valid);
}

INSTANTIATE_TEST_SUITE_P(Vcdiff, HostilePatches, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case>& named) {
                             return named.param.name;
                         });

TEST(Vcdiff, ProblemNamesTheWindowAndWhereItStarts)
{
    // The first window is sound. The second makes 1 byte of its 2, so the reason must name it.
    window_parts first = {0x00, 0, 0, 1, {'a'}, {ADD_SIZE(1)}, {}, false, 0};
    window_parts second = {0x00, 0, 0, 2, {'a'}, {ADD_SIZE(1)}, {}, false, 0};
    const bytes patch = patch_of({first, second});
    const converted result = convert_over(patch, BASE);
    ASSERT_FALSE(result.ok);
    // Windows are counted from 0, and the offset is where the second window's indicator byte sits:
    // after the header and the whole first window.
    const size_t second_at = PLAIN_HEADER.size() + window(first).size();
    EXPECT_EQ(result.problem, "VCDIFF window 1 at patch offset " + std::to_string(second_at) +
                                  ": its instructions make fewer bytes than its target window");
}

// A receiver that fails stops the conversion, which then names no problem of its own.
TEST(Vcdiff, StopsWhenTheReceiverFails)
{
    temporary_folder folder;
    tarnfix_test::write_file(folder / "base", BASE);
    intptr_t handle;
    ASSERT_TRUE(platform_open_for_reading((folder / "base").c_str(), &handle));
    int calls = 0;
    // All three callbacks share `calls` and succeed only while it is below 2, so whichever call
    // comes second, of any kind, fails.
    const delta_sink refusing = {
        [](void* context, uint64_t, uint64_t) { return ++*static_cast<int*>(context) < 2 ? 1 : 0; },
        [](void* context, uint64_t, uint64_t) { return ++*static_cast<int*>(context) < 2 ? 1 : 0; },
        [](void* context, const uint8_t*, uint64_t) {
            return ++*static_cast<int*>(context) < 2 ? 1 : 0;
        },
        &calls};
    // One window of 23 bytes with three instructions, so work remains after the second call. More
    // than two calls would show the conversion went on after the refusal.
    const bytes patch = patch_of(
        {{0x01, 20, 0, 23, {'x'}, {ADD_SIZE(1), COPY_SELF(4), COPY_SELF(18)}, {10, 0}, false, 0}});
    conversion_outcome outcome;
    EXPECT_EQ(convert_vcdiff(patch.data(), patch.size(), {handle, BASE.size()}, refusing, &outcome),
              0);
    EXPECT_TRUE(platform_close_file(handle));
    // Exactly two: the call that failed was the last one made.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(outcome.problem, "");
}

}  // namespace
