// The stub's own inflate against streams zlib writes: every block type, and streams that must be
// refused.
#include "engine/inflate.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/payload_unwrap.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes sample_payload()
{
    bytes data;
    uint32_t state = 7;
    for (int i = 0; i < 40000; ++i) {
        state = state * 1103515245u + 12345u;
        // Stretches of text, of repeats and of noise, so that every kind of block and code shows.
        data.push_back(i % 3000 < 1000   ? uint8_t("a patch payload "[i % 16])
                       : i % 3000 < 2000 ? uint8_t(i / 7)
                                         : uint8_t(state >> 16));
    }
    return data;
}

bytes deflated(const bytes& data, int level, int strategy)
{
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    bytes out(deflateBound(&stream, uLong(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = uInt(data.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What zlib's inflate makes of a whole stream: 1 when it ends exactly at the input's end and gives
// exactly stated bytes, which are then in out.
int zlib_inflates(const bytes& stream, uint64_t stated, bytes* out)
{
    out->assign(stated + 1, 0);
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    const int result = inflate(&z, Z_FINISH);
    const int whole = result == Z_STREAM_END && z.avail_in == 0 && z.total_out == stated;
    inflateEnd(&z);
    out->resize(stated);
    return whole;
}

// Ours and zlib agree on the stream: both refuse it, or both take it and give the same bytes.
void expect_agreement(const bytes& stream, uint64_t stated)
{
    bytes ours(stated);
    bytes theirs;
    const int taken = inflate_zlib(stream.data(), stream.size(), ours.data(), ours.size());
    ASSERT_EQ(taken, zlib_inflates(stream, stated, &theirs));
    if (taken) {
        EXPECT_EQ(ours, theirs);
    }
}

// Deflate streams written by hand, for codes and blocks zlib's deflate would not choose.
struct bit_writer {
    bytes out = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary
    int used = 8;              // bits of out's last byte in use

    void bits(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i, ++used) {
            if (used == 8) out.push_back(0), used = 0;
            out.back() |= uint8_t((value >> i & 1) << used);
        }
    }
    void code(uint32_t value, int length)  // Huffman codes go highest bit first
    {
        for (int i = length - 1; i >= 0; --i) bits(value >> i & 1, 1);
    }
    void align() { used = 8; }
    void end(const bytes& inflated)
    {
        align();
        const uint32_t check = uint32_t(adler32(1, inflated.data(), uInt(inflated.size())));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(check >> shift));
    }
};

// The canonical codes of a table of code lengths.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths)
{
    std::vector<uint32_t> codes(lengths.size());
    uint32_t next = 0;
    for (int length = 1; length <= 15; ++length, next <<= 1)
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] == length) codes[symbol] = next++;
    return codes;
}

struct dynamic_codes {
    std::vector<int> lengths, distances;
    std::vector<uint32_t> length_codes, distance_codes;
};

// A dynamic block's header whose code-length code gives lengths 0 to 15 four bits each.
dynamic_codes dynamic_header(bit_writer* w, std::vector<int> lengths, std::vector<int> distances,
                             bool last)
{
    w->bits(last, 1);
    w->bits(2, 2);
    w->bits(uint32_t(lengths.size() - 257), 5);
    w->bits(uint32_t(distances.size() - 1), 5);
    w->bits(19 - 4, 4);
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : order) w->bits(symbol < 16 ? 4 : 0, 3);
    for (int length : lengths) w->code(uint32_t(length), 4);
    for (int length : distances) w->code(uint32_t(length), 4);
    return {lengths, distances, canonical_codes(lengths), canonical_codes(distances)};
}

void put_symbol(bit_writer* w, const std::vector<int>& lengths, const std::vector<uint32_t>& codes,
                int symbol)
{
    w->code(codes[size_t(symbol)], lengths[size_t(symbol)]);
}

// Literals 'a' to 'l' with codes of 1 to 12 bits, the rest of the code 14 and 15 bits long: 'm'
// and 'n' (14), 'o', end of block, length 3 and length 258 (15); and a distance code of one symbol,
// distance 1, whose one code is the bit 0.
struct long_codes_block {
    dynamic_codes codes;
    explicit long_codes_block(bit_writer* w)
    {
        std::vector<int> lengths(286, 0);
        for (int i = 0; i < 12; ++i) lengths[size_t('a' + i)] = i + 1;
        lengths['m'] = lengths['n'] = 14;
        lengths['o'] = lengths[256] = lengths[257] = lengths[285] = 15;
        std::vector<int> distances(1, 1);
        codes = dynamic_header(w, lengths, distances, true);
    }
    void literal(bit_writer* w, char c) { put_symbol(w, codes.lengths, codes.length_codes, c); }
    void symbol(bit_writer* w, int s) { put_symbol(w, codes.lengths, codes.length_codes, s); }
};

// A symbol of the fixed code: literals 0-143 8 bits from 0x30, 144-255 9 bits from 0x190, 256-279
// 7 bits from 0, 280-287 8 bits from 0xC0.
void fixed_symbol(bit_writer* w, int symbol)
{
    if (symbol < 144)
        w->code(uint32_t(0x30 + symbol), 8);
    else if (symbol < 256)
        w->code(uint32_t(0x190 + symbol - 144), 9);
    else if (symbol < 280)
        w->code(uint32_t(symbol - 256), 7);
    else
        w->code(uint32_t(0xC0 + symbol - 280), 8);
}

// A copy in the fixed code, and what it gives, byte by byte from distance bytes back (zeros for a
// copy from before the output's start, which no inflate may take).
void fixed_copy(bit_writer* w, bytes* expected, int length, int distance)
{
    const int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    const int distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    int code = length == 258 ? 28 : 0;
    while (code < 27 && length_base[code + 1] <= length) ++code;
    fixed_symbol(w, 257 + code);
    const int length_extra = code < 8 || code == 28 ? 0 : (code - 4) / 4;
    w->bits(uint32_t(length - length_base[code]), length_extra);
    code = 0;
    while (code < 29 && distance_base[code + 1] <= distance) ++code;
    w->code(uint32_t(code), 5);
    w->bits(uint32_t(distance - distance_base[code]), code < 4 ? 0 : (code - 2) / 2);
    for (int i = 0; i < length; ++i) {
        const size_t size = expected->size();
        expected->push_back(size_t(distance) <= size ? (*expected)[size - size_t(distance)] : 0);
    }
}

void fixed_literals(bit_writer* w, bytes* expected, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto byte = uint8_t(expected->size() * 37 + 11);
        fixed_symbol(w, byte);
        expected->push_back(byte);
    }
}

// The bytes after stated ones are watched: writing any of them is a fault, taken or not.
int inflates_to(const bytes& stream, const bytes& expected, uint64_t stated)
{
    constexpr size_t WATCHED = 64;
    bytes out(stated + WATCHED, 0xA5);
    const int taken = inflate_zlib(stream.data(), stream.size(), out.data(), stated);
    const bool untouched = std::all_of(out.begin() + ptrdiff_t(stated), out.end(),
                                       [](uint8_t b) { return b == 0xA5; });
    EXPECT_TRUE(untouched) << "wrote past the output's end";
    out.resize(stated);
    return taken && out == expected;
}

TEST(Inflate, TakesWhatZlibWrites)
{
    const bytes data = sample_payload();
    const struct {
        int level, strategy;
    } ways[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY},
                {9, Z_DEFAULT_STRATEGY}, {9, Z_FIXED},
                {9, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.level * 10 + way.strategy);
        const bytes stream = deflated(data, way.level, way.strategy);
        EXPECT_TRUE(inflates_to(stream, data, data.size()));
        EXPECT_LE(data.size(), largest_inflated_size(stream.size()));
    }
    EXPECT_TRUE(inflates_to(deflated({}, 9, Z_DEFAULT_STRATEGY), {}, 0));
}

TEST(Inflate, RefusesBrokenStreamsAndWrongSizes)
{
    const bytes data = sample_payload();
    const bytes stream = deflated(data, 9, Z_DEFAULT_STRATEGY);
    bytes cut(stream.begin(), stream.end() - 1);
    bytes longer = stream;
    longer.push_back(0);
    bytes wrong_check = stream;
    wrong_check[stream.size() - 1] ^= 1;
    bytes damaged = stream;
    damaged[stream.size() / 2] ^= 0x10;
    bytes dictionary = stream;
    dictionary[1] = 0xBB;  // FDICT set, the header's check still right (0x78BB % 31 == 0)
    for (const bytes& bad : {cut, longer, wrong_check, damaged, dictionary})
        EXPECT_FALSE(inflates_to(bad, data, data.size()));
    EXPECT_FALSE(inflates_to(stream, data, data.size() - 1));
    EXPECT_FALSE(inflates_to(stream, data, data.size() + 1));
}

TEST(Inflate, TakesCodesLongerThanItsTableAndLongestCopies)
{
    bit_writer w;
    long_codes_block block(&w);
    bytes expected;
    for (const char c : std::string("abclmnoo")) {
        block.literal(&w, c);
        expected.push_back(uint8_t(c));
    }
    block.symbol(&w, 285);  // 258 bytes from distance 1: a run of the last 'o'
    w.bits(0, 1);
    expected.insert(expected.end(), 258, 'o');
    block.symbol(&w, 257);
    w.bits(0, 1);
    expected.insert(expected.end(), 3, 'o');
    block.literal(&w, 'a');
    expected.push_back('a');
    block.symbol(&w, 256);
    w.end(expected);
    EXPECT_TRUE(inflates_to(w.out, expected, expected.size()));
    expect_agreement(w.out, expected.size());
}

TEST(Inflate, RefusesWhatZlibRefusesInHandWrittenBlocks)
{
    // A copy from before the output's start, and the one-symbol distance code's unused code.
    for (const int case_number : {0, 1, 2}) {
        SCOPED_TRACE(case_number);
        bit_writer w;
        long_codes_block block(&w);
        bytes expected;
        if (case_number != 0) {
            block.literal(&w, 'a');
            expected.push_back('a');
        }
        block.symbol(&w, 257);
        w.bits(case_number == 2 ? 1 : 0, 1);
        expected.insert(expected.end(), 3, 'a');
        block.symbol(&w, 256);
        w.end(expected);
        EXPECT_EQ(inflates_to(w.out, expected, expected.size()), case_number == 1);
        expect_agreement(w.out, expected.size());
    }
}

TEST(Inflate, TakesStoredFixedAndDynamicBlocksInOneStream)
{
    bit_writer w;
    const bytes stored_part = {'s', 't', 'o', 'r', 'e', 'd'};
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(uint32_t(stored_part.size()), 16);
    w.bits(uint32_t(~stored_part.size()), 16);
    for (uint8_t b : stored_part) w.bits(b, 8);
    w.bits(0, 1);  // fixed: literals 0-143 are 8 bits from 0x30, end of block 7 zero bits
    w.bits(1, 2);
    for (uint8_t b : {'f', 'i', 'x'}) w.code(0x30u + b, 8);
    w.code(0, 7);
    bytes expected = stored_part;
    expected.insert(expected.end(), {'f', 'i', 'x'});
    long_codes_block block(&w);
    for (const char c : std::string("dynamic")) {
        if (c == 'y') continue;  // not in the block's code
        block.literal(&w, c);
        expected.push_back(uint8_t(c));
    }
    block.symbol(&w, 256);
    w.end(expected);
    EXPECT_TRUE(inflates_to(w.out, expected, expected.size()));
    expect_agreement(w.out, expected.size());
}

TEST(Inflate, CopiesOverlappingOrNotAnywhereBeforeTheOutputsEnd)
{
    // Copies that overlap themselves or not, of every length class, followed by as many literals
    // as put them well inside the output or up against its end, where copying a word at a time
    // must neither write past it nor stop early.
    const int distances[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 16, 17, 23, 24, 31, 32, 33, 300};
    const int lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 24, 100, 257, 258};
    const int literals_after[] = {0,   1,   6,   7,   8,   9,   15,  16,  17,  240, 248, 249,
                                  250, 255, 256, 257, 258, 261, 262, 263, 264, 270, 300};
    for (const int distance : distances) {
        for (const int length : lengths) {
            for (const int after : literals_after) {
                SCOPED_TRACE(testing::Message() << distance << " " << length << " " << after);
                bit_writer w;
                w.bits(1, 1);
                w.bits(1, 2);
                bytes expected;
                fixed_literals(&w, &expected, distance);
                fixed_copy(&w, &expected, length, distance);
                fixed_literals(&w, &expected, after);
                fixed_symbol(&w, 256);
                w.end(expected);
                ASSERT_TRUE(inflates_to(w.out, expected, expected.size()));
                EXPECT_FALSE(inflates_to(w.out, expected, expected.size() - 1));
            }
        }
    }
}

TEST(Inflate, RefusesFarCopiesAndUnusedFixedSymbolsWithRoomOrWithout)
{
    // Each fault with output to spare after it, and right at the output's end.
    enum fault { NONE, TOO_FAR, LENGTH_286, LENGTH_287, DISTANCE_30, DISTANCE_31 };
    for (const fault f : {NONE, TOO_FAR, LENGTH_286, LENGTH_287, DISTANCE_30, DISTANCE_31}) {
        for (const int after : {0, 300}) {
            SCOPED_TRACE(testing::Message() << f << " " << after);
            bit_writer w;
            w.bits(1, 1);
            w.bits(1, 2);
            bytes expected;
            fixed_literals(&w, &expected, 300);
            if (f == LENGTH_286 || f == LENGTH_287) {
                fixed_symbol(&w, f == LENGTH_286 ? 286 : 287);
            } else if (f == DISTANCE_30 || f == DISTANCE_31) {
                fixed_symbol(&w, 257);
                w.code(f == DISTANCE_30 ? 30 : 31, 5);
            } else {
                fixed_copy(&w, &expected, 10, f == TOO_FAR ? 301 : 300);  // or the very first byte
            }
            for (int i = 0; i < after; ++i) {
                fixed_symbol(&w, 'x');
                expected.push_back('x');
            }
            fixed_symbol(&w, 256);
            w.end(expected);
            EXPECT_EQ(inflates_to(w.out, expected, expected.size()), f == NONE);
            expect_agreement(w.out, expected.size());
        }
    }
}

TEST(Inflate, TakesTwoLiteralsAtOnceOnlyWhereBothFit)
{
    // 'a' and 'b' have codes of 1 and 2 bits, read together; the output ends after either.
    for (const std::string text :
         {"ab", "ba", "abab", "aab", "abb", "lab", "abl", "bbbbbbbbbbba"}) {
        SCOPED_TRACE(text);
        bit_writer w;
        long_codes_block block(&w);
        bytes expected;
        for (const char c : text) {
            block.literal(&w, c);
            expected.push_back(uint8_t(c));
        }
        block.symbol(&w, 256);
        w.end(expected);
        EXPECT_TRUE(inflates_to(w.out, expected, expected.size()));
        for (const uint64_t stated : {expected.size() - 1, expected.size() + 1}) {
            bytes shorter(expected.begin(), expected.begin() + ptrdiff_t(std::min<uint64_t>(
                                                                   stated, expected.size())));
            EXPECT_FALSE(inflates_to(w.out, shorter, stated));
            expect_agreement(w.out, stated);
        }
        for (size_t cut = 2; cut < w.out.size(); ++cut)
            expect_agreement(bytes(w.out.begin(), w.out.begin() + ptrdiff_t(cut)), expected.size());
    }
}

TEST(Inflate, AgreesWithZlibOnEveryCutAndEveryFlippedBit)
{
    bytes data = sample_payload();
    data.resize(3000);
    const bytes streams[] = {deflated(data, 9, Z_DEFAULT_STRATEGY), deflated(data, 9, Z_FIXED),
                             deflated(data, 0, Z_DEFAULT_STRATEGY)};
    for (const bytes& stream : streams) {
        for (size_t cut = 0; cut < stream.size(); ++cut)
            expect_agreement(bytes(stream.begin(), stream.begin() + ptrdiff_t(cut)), data.size());
        for (size_t bit = 0; bit < stream.size() * 8; bit += 3) {
            bytes flipped = stream;
            flipped[bit / 8] ^= uint8_t(1 << bit % 8);
            expect_agreement(flipped, data.size());
        }
    }
}

}  // namespace
