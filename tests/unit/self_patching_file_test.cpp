// The builder's reading and writing of stub images.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/self_patching_file.h"

using namespace tarnfix_test;

namespace {

tarnfix_test::bytes anchor_at(tarnfix_test::bytes file, size_t position, uint32_t size_offset)
{
    stub_image_anchor anchor = {STUB_IMAGE_TAG_TEXT, {}, {}, {}};
    for (int i = 0; i < 4; ++i) {
        anchor.size_offset[i] = uint8_t(size_offset >> (8 * i));
        anchor.data_offset[i] = uint8_t((size_offset + 4) >> (8 * i));
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(&anchor);
    std::copy(raw, raw + sizeof anchor, file.begin() + long(position));
    return file;
}

TEST(Layout, FindsTheOneAnchorAndRefusesTwo)
{
    const tarnfix_test::bytes plain(4096, 0x11);
    stub_layout layout;
    EXPECT_NE(find_stub_layout(plain, &layout), nullptr);

    const tarnfix_test::bytes stub = anchor_at(plain, 1000, 8192);
    ASSERT_EQ(find_stub_layout(stub, &layout), nullptr);
    EXPECT_EQ(layout.anchor_position, 1000u);
    EXPECT_EQ(layout.size_offset, 8192u);
    EXPECT_EQ(layout.data_offset, 8196u);

    EXPECT_NE(find_stub_layout(anchor_at(stub, 3000, 8192), &layout), nullptr);

    // A built file whose patch holds another stub's anchor is still one stub.
    tarnfix_test::bytes built = build_self_patching_file(stub, layout, "", {});
    tarnfix_test::bytes carried = anchor_at(tarnfix_test::bytes(200, 0), 10, 100);
    built = build_self_patching_file(stub, layout, "", carried);
    ASSERT_EQ(find_stub_layout(built, &layout), nullptr);
    EXPECT_EQ(layout.anchor_position, 1000u);
}

// A stub that ends inside a second anchor is one stub, until its zero padding completes that
// anchor: the built file would then be ambiguous, and the check refuses it.
TEST(Layout, BuiltFileMustReadBackUnambiguously)
{
    tarnfix_test::bytes stub = anchor_at(tarnfix_test::bytes(4096, 0), 100, 8192);
    stub_layout layout;
    ASSERT_EQ(find_stub_layout(stub, &layout), nullptr);
    const tarnfix_test::bytes good =
        build_self_patching_file(stub, layout, "", to_bytes("PATCHEOF"));
    EXPECT_EQ(check_built_file(good, layout, to_bytes("PATCHEOF")), nullptr);

    const char* tag = STUB_IMAGE_TAG_TEXT;
    stub.insert(stub.end(), tag, tag + STUB_IMAGE_TAG_SIZE);
    stub.insert(stub.end(), {0x00, 0x20, 0x00, 0x00, 0x04, 0x20});  // offsets 8192 and 8196, cut
    ASSERT_EQ(find_stub_layout(stub, &layout), nullptr);
    const tarnfix_test::bytes built =
        build_self_patching_file(stub, layout, "", to_bytes("PATCHEOF"));
    EXPECT_NE(check_built_file(built, layout, to_bytes("PATCHEOF")), nullptr);
}

TEST(Layout, CommentsAreStoredAsTheStubPrintsThem)
{
    std::string encoded;
    EXPECT_TRUE(encode_comment("100% done", &encoded));
    EXPECT_EQ(encoded, "100%% done");
    EXPECT_TRUE(encode_comment(std::string(67, 'c'), &encoded));
    EXPECT_FALSE(encode_comment(std::string(68, 'c'), &encoded));
    EXPECT_TRUE(encode_comment(std::string(33, '%') + "c", &encoded));
    EXPECT_FALSE(encode_comment(std::string(33, '%') + "cc", &encoded));

    const tarnfix_test::bytes stub = anchor_at(tarnfix_test::bytes(4096, 0), 100, 8192);
    stub_layout layout;
    ASSERT_EQ(find_stub_layout(stub, &layout), nullptr);
    ASSERT_TRUE(encode_comment("50%s%n", &encoded));
    const tarnfix_test::bytes built =
        build_self_patching_file(stub, layout, encoded, to_bytes("PATCHEOF"));
    EXPECT_EQ(decode_comment(built, layout), "50%s%n");
    tarnfix_test::bytes patch;
    ASSERT_EQ(carried_patch(built, layout, &patch), nullptr);
    EXPECT_EQ(patch, to_bytes("PATCHEOF"));
    EXPECT_NE(carried_patch(stub, layout, &patch), nullptr);
    EXPECT_NE(carried_patch(tarnfix_test::bytes(built.begin(), built.end() - 1), layout, &patch),
              nullptr);
}

// The builder warns about a comment that is not UTF-8; the edges of the encoding decide.
TEST(Comment, UTF8IsWellFormedOnly)
{
    struct utf8_case {
        const char* text;
        bool valid;
    };
    const utf8_case cases[] = {
        {"", true},
        {"Plain hack 1.0", true},
        {"Tradu\xC3\xA7\xC3\xA3o 1.0", true},             // two-byte forms
        {"\xE2\x9C\x93 \xE3\x83\x9D\xE3\x82\xB1", true},  // three-byte forms
        {"\xF0\x9F\x8E\xAE", true},                       // four bytes, U+1F3AE
        {"\xF4\x8F\xBF\xBF", true},                       // U+10FFFF, the last
        {"Tradu\xE7\xE3o", false},                        // Latin-1
        {"\x80", false},                                  // a continuation byte alone
        {"\xC3", false},                                  // cut off at the end
        {"\xE2\x9C", false},                              // cut off inside
        {"\xC3(", false},                                 // no continuation
        {"\xC0\xAF", false},                              // overlong '/'
        {"\xE0\x80\xAF", false},                          // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},                      // overlong, four bytes
        {"\xED\xA0\x80", false},                          // a surrogate
        {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
        {"\xF5\x80\x80\x80", false},                      // no such lead byte
        {"\xFF", false},
    };
    for (const utf8_case& test : cases) EXPECT_EQ(is_utf8(test.text), test.valid) << test.text;
}

// Control bytes, which a terminal would act on, are shown escaped; every other byte as it is.
TEST(Comment, ControlBytesAreShownEscaped)
{
    struct escape_case {
        std::string text;
        std::string shown;
    };
    const escape_case cases[] = {
        {"Plain hack 1.0", "Plain hack 1.0"},
        {"a\x1b[2Kb", "a\\x1b[2Kb"},
        {"line\r\nnext\t\x7f", "line\\x0d\\x0anext\\x09\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\xC2\x9B"
         "2J",
         "\\xc2\\x9b2J"},  // CSI as UTF-8 (U+009B)
        {"\x9B"
         "2J \x85",
         "\\x9b2J \\x85"},  // CSI and NEL as single bytes
        {"Tradu\xC3\xA7\xC3\xA3o \xC2\xA0", "Tradu\xC3\xA7\xC3\xA3o \xC2\xA0"},  // UTF-8 stays
        {"Tradu\xE7\xE3o", "Tradu\xE7\xE3o"},                                    // so does Latin-1
        {"\xE2\x9C\x93 \xF0\x9F\x8E\xAE", "\xE2\x9C\x93 \xF0\x9F\x8E\xAE"},
        {"\xC2", "\xC2"},  // cut off: not a control
    };
    for (const escape_case& test : cases)
        EXPECT_EQ(escape_control_bytes(test.text), test.shown) << test.shown;
}

// Searching a file piece by piece, as the builder reads it, finds what one search over the whole
// file finds, wherever the pieces cut an anchor.
TEST(Layout, SearchInPiecesFindsWhatTheWholeSearchFinds)
{
    const tarnfix_test::bytes plain(6000, 0x11);
    const tarnfix_test::bytes one = anchor_at(plain, 1000, 8192);
    const tarnfix_test::bytes files[] = {plain, one, anchor_at(one, 3000, 8192),
                                         anchor_at(one, 5900, 8192), anchor_at(plain, 0, 100)};
    const size_t overlap = sizeof(stub_image_anchor) - 1;
    for (const tarnfix_test::bytes& file : files) {
        stub_layout whole = {};
        const char* whole_result = find_stub_layout(file, &whole);
        for (const size_t piece_size : {overlap + 1, overlap + 7, size_t(1000), size_t(1050)}) {
            anchor_search search;
            for (size_t start = 0; start < file.size(); start += piece_size - overlap) {
                const size_t length = std::min(piece_size, file.size() - start);
                search_anchors(file.data() + start, length, start, &search);
                if (start + length == file.size()) break;
            }
            stub_layout pieces = {};
            const char* pieces_result = anchor_search_result(search, &pieces);
            EXPECT_EQ(pieces_result == nullptr, whole_result == nullptr) << piece_size;
            if (whole_result && pieces_result) {
                EXPECT_STREQ(pieces_result, whole_result);
            }
            EXPECT_EQ(pieces.anchor_position, whole.anchor_position) << piece_size;
            EXPECT_EQ(pieces.size_offset, whole.size_offset) << piece_size;
        }
    }
}

}  // namespace
