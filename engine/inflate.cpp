// Deflate decoding with canonical Huffman codes: a table of the next FAST_BITS bits gives every
// code that short at once, and the canonical walk a bit at a time takes the longer ones. Small,
// and fast enough for payloads that are patches. It refuses what zlib's inflate refuses
// (over-subscribed or incomplete codes, but for a code of one symbol; more than 286 length or 30
// distance codes; a distance before the output's start), so that both agree on every stream.
#include "engine/inflate.h"

namespace {

constexpr int LONGEST_CODE = 15;
constexpr int LENGTH_SYMBOLS = 288;  // the fixed code's count; a dynamic one has at most 286
constexpr int DISTANCE_SYMBOLS = 32;
constexpr int FAST_BITS = 10;
constexpr int SYMBOL_BITS = 9;  // a table entry: the symbol, and above it its code's length

// Bits are held ahead of use, up to 64. Those of held at held_count and above are either 0 or the
// stream's very next bits, so that loading a byte again over them changes nothing.
struct bit_input {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t pos;   // the next byte not yet in held
    uint64_t held;  // bits taken from bytes, lowest first
    int held_count;
    bool overrun;  // a bit was wanted past the end
};

// Near the end: a byte at a time.
void refill_to_end(bit_input* input)
{
    while (input->held_count < 56 && input->pos < input->size) {
        input->held |= uint64_t{input->bytes[input->pos++]} << input->held_count;
        input->held_count += 8;
    }
}

// At least 56 bits held, while 8 bytes are left: a whole word at once.
inline void refill(bit_input* input)
{
    if (input->size - input->pos < 8) return refill_to_end(input);
    const uint8_t* at = input->bytes + input->pos;
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | at[i];
    input->held |= word << input->held_count;
    input->pos += static_cast<uint64_t>(63 - input->held_count) >> 3;
    input->held_count |= 56;
}

void drop_bits(bit_input* input, int count)
{
    input->held >>= count;
    input->held_count -= count;
}

// Takes count bits from those already held.
inline uint32_t take_held_bits(bit_input* input, int count)
{
    if (input->held_count < count) {
        input->overrun = true;
        return 0;
    }
    const uint32_t value = static_cast<uint32_t>(input->held & ((uint64_t{1} << count) - 1));
    drop_bits(input, count);
    return value;
}

uint32_t take_bits(bit_input* input, int count)
{
    if (input->held_count < count) refill(input);
    return take_held_bits(input, count);
}

// Gives back the whole bytes held, and drops the rest of the current one.
void align_to_byte(bit_input* input)
{
    input->pos -= static_cast<uint64_t>(input->held_count >> 3);
    input->held = 0;
    input->held_count = 0;
}

// A canonical code: how many codes of each length, and the symbols in code order; fast maps the
// next FAST_BITS bits to a code that short (its symbol and length), or to 0 for a longer or no
// code.
struct huffman_code {
    uint16_t counts[LONGEST_CODE + 1];
    uint16_t symbols[LENGTH_SYMBOLS];
    uint16_t fast[1 << FAST_BITS];
};

// Fills fast from counts and symbols: codes are read from the stream's bits lowest first, so a
// code's bits stand reversed in the index, and every index that begins with them maps to it.
void build_fast_table(huffman_code* code)
{
    int next_code = 0;
    int index = 0;
    for (int length = 1; length <= FAST_BITS; ++length, next_code <<= 1) {
        for (int n = 0; n < code->counts[length]; ++n, ++next_code, ++index) {
            int reversed = 0;
            for (int bit = 0; bit < length; ++bit)
                reversed |= (next_code >> bit & 1) << (length - 1 - bit);
            const uint16_t entry =
                static_cast<uint16_t>(code->symbols[index] | length << SYMBOL_BITS);
            for (int at = reversed; at < (1 << FAST_BITS); at += 1 << length)
                code->fast[at] = entry;
        }
    }
}

// Builds the code of count symbols' lengths; 0 when the lengths over-subscribe it, or leave it
// incomplete with more than one code of length 1 or any longer (or, for the code-length code
// when strict, at all). No codes at all is taken: decoding with it fails.
int build_code(huffman_code* code, const uint8_t* lengths, int count, bool strict)
{
    for (uint16_t& n : code->counts) n = 0;
    for (uint16_t& entry : code->fast) entry = 0;
    for (int i = 0; i < count; ++i) ++code->counts[lengths[i]];
    int longest = LONGEST_CODE;
    while (longest > 0 && code->counts[longest] == 0) --longest;
    if (longest == 0) return 1;
    int left = 1;
    for (int length = 1; length <= LONGEST_CODE; ++length) {
        left = (left << 1) - code->counts[length];
        if (left < 0) return 0;
    }
    if (left > 0 && (strict || longest != 1)) return 0;
    uint16_t offsets[LONGEST_CODE + 1];
    offsets[1] = 0;
    for (int length = 1; length < LONGEST_CODE; ++length)
        offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code->counts[length]);
    for (int i = 0; i < count; ++i)
        if (lengths[i] != 0) code->symbols[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
    build_fast_table(code);
    return 1;
}

// The next symbol by the canonical walk, one held bit at a time, for a code longer than the
// table's; -1 when no code matches or the input ran out.
int decode_by_walk(bit_input* input, const huffman_code& code)
{
    int value = 0;
    int first = 0;
    int index = 0;
    for (int length = 1; length <= LONGEST_CODE; ++length) {
        if (length > input->held_count) {
            input->overrun = true;
            return -1;
        }
        value |= static_cast<int>(input->held >> (length - 1) & 1);
        const int count = code.counts[length];
        if (value - first < count) {
            drop_bits(input, length);
            return code.symbols[index + value - first];
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

// The next symbol; -1 when no code matches or the input ran out.
int decode(bit_input* input, const huffman_code& code)
{
    if (input->held_count < LONGEST_CODE) refill(input);
    const int entry = code.fast[input->held & ((1 << FAST_BITS) - 1)];
    const int length = entry >> SYMBOL_BITS;
    if (length == 0) return decode_by_walk(input, code);
    if (length > input->held_count) {
        input->overrun = true;
        return -1;
    }
    drop_bits(input, length);
    return entry & ((1 << SYMBOL_BITS) - 1);
}

struct byte_output {
    uint8_t* bytes;
    uint64_t size;
    uint64_t pos;
};

const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A block's symbols up to its end; 0 when the stream is broken or writes past the output.
int inflate_codes(bit_input* input, byte_output* output, const huffman_code& lengths,
                  const huffman_code& distances)
{
    // Worked on in copies: a byte written through out.bytes could alias *input and *output, and
    // the compiler would keep their fields in memory between writes.
    bit_input in = *input;
    byte_output out = *output;
    int result = 0;
    for (;;) {
        const int symbol = decode(&in, lengths);
        if (symbol < 0) break;
        if (symbol < 256) {
            if (out.pos >= out.size) break;
            out.bytes[out.pos++] = static_cast<uint8_t>(symbol);
            continue;
        }
        if (symbol == 256) {
            result = 1;
            break;
        }
        if (symbol > 285) break;
        // The longest rest of a copy: 5 extra bits, a distance code of 15 and 13 extra bits.
        if (in.held_count < 5 + LONGEST_CODE + 13) refill(&in);
        const int length_index = symbol - 257;
        const uint64_t length =
            LENGTH_BASE[length_index] + take_held_bits(&in, LENGTH_EXTRA[length_index]);
        const int distance_index = decode(&in, distances);
        if (distance_index < 0 || distance_index >= 30) break;
        const uint64_t distance =
            DISTANCE_BASE[distance_index] + take_held_bits(&in, DISTANCE_EXTRA[distance_index]);
        if (in.overrun || distance > out.pos || length > out.size - out.pos) break;
        uint8_t* to = out.bytes + out.pos;
        const uint8_t* from = to - distance;
        for (uint64_t i = 0; i < length; ++i) to[i] = from[i];
        out.pos += length;
    }
    *input = in;
    *output = out;
    return result;
}

int inflate_stored(bit_input* input, byte_output* output)
{
    align_to_byte(input);
    if (input->size - input->pos < 4) return 0;
    const uint8_t* at = input->bytes + input->pos;
    const uint32_t length = at[0] | uint32_t{at[1]} << 8;
    if ((length ^ (at[2] | uint32_t{at[3]} << 8)) != 0xFFFF) return 0;
    input->pos += 4;
    if (input->size - input->pos < length || output->size - output->pos < length) return 0;
    for (uint32_t i = 0; i < length; ++i) output->bytes[output->pos++] = input->bytes[input->pos++];
    return 1;
}

int inflate_fixed(bit_input* input, byte_output* output)
{
    uint8_t lengths[LENGTH_SYMBOLS];
    for (int i = 0; i < LENGTH_SYMBOLS; ++i)
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huffman_code length_code, distance_code;
    if (!build_code(&length_code, lengths, LENGTH_SYMBOLS, false)) return 0;
    for (int i = 0; i < DISTANCE_SYMBOLS; ++i) lengths[i] = 5;
    if (!build_code(&distance_code, lengths, DISTANCE_SYMBOLS, false)) return 0;
    return inflate_codes(input, output, length_code, distance_code);
}

int inflate_dynamic(bit_input* input, byte_output* output)
{
    static const uint8_t CODE_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    const int length_count = static_cast<int>(take_bits(input, 5)) + 257;
    const int distance_count = static_cast<int>(take_bits(input, 5)) + 1;
    const int code_count = static_cast<int>(take_bits(input, 4)) + 4;
    if (input->overrun || length_count > 286 || distance_count > 30) return 0;
    uint8_t lengths[286 + 30] = {};
    for (int i = 0; i < code_count; ++i)
        lengths[CODE_ORDER[i]] = static_cast<uint8_t>(take_bits(input, 3));
    huffman_code code_code;
    if (input->overrun || !build_code(&code_code, lengths, 19, true)) return 0;

    const int total = length_count + distance_count;
    for (int i = 0; i < total;) {
        const int symbol = decode(input, code_code);
        if (symbol < 0) return 0;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        int times;
        if (symbol == 16) {
            if (i == 0) return 0;
            repeated = lengths[i - 1];
            times = 3 + static_cast<int>(take_bits(input, 2));
        } else if (symbol == 17) {
            times = 3 + static_cast<int>(take_bits(input, 3));
        } else {
            times = 11 + static_cast<int>(take_bits(input, 7));
        }
        if (input->overrun || times > total - i) return 0;
        while (times-- > 0) lengths[i++] = repeated;
    }
    if (lengths[256] == 0) return 0;  // no end of block
    huffman_code length_code, distance_code;
    if (!build_code(&length_code, lengths, length_count, false) ||
        !build_code(&distance_code, lengths + length_count, distance_count, false))
        return 0;
    return inflate_codes(input, output, length_code, distance_code);
}

uint32_t adler32_of(const uint8_t* bytes, uint64_t size)
{
    constexpr uint32_t MODULUS = 65521;
    constexpr uint64_t RUN = 5552;  // the most bytes before the sums could pass 32 bits
    uint32_t low = 1;
    uint32_t high = 0;
    while (size > 0) {
        const uint64_t run = size < RUN ? size : RUN;
        for (uint64_t i = 0; i < run; ++i) {
            low += bytes[i];
            high += low;
        }
        low %= MODULUS;
        high %= MODULUS;
        bytes += run;
        size -= run;
    }
    return high << 16 | low;
}

}  // namespace

int inflate_zlib(const uint8_t* in, uint64_t in_size, uint8_t* out, uint64_t out_size)
{
    // The header: deflate with a window of at most 32 KiB, no preset dictionary, its check.
    if (in_size < 2) return 0;
    const uint32_t method = in[0];
    const uint32_t flags = in[1];
    if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method << 8 | flags) % 31 != 0 ||
        (flags & 0x20) != 0)
        return 0;
    bit_input input = {in, in_size, 2, 0, 0, false};
    byte_output output = {out, out_size, 0};
    int last;
    do {
        last = static_cast<int>(take_bits(&input, 1));
        const uint32_t type = take_bits(&input, 2);
        if (input.overrun) return 0;
        const int done = type == 0   ? inflate_stored(&input, &output)
                         : type == 1 ? inflate_fixed(&input, &output)
                         : type == 2 ? inflate_dynamic(&input, &output)
                                     : 0;
        if (!done || input.overrun) return 0;
    } while (!last);

    // The Adler-32 of the output after the last block's byte, and nothing after it.
    align_to_byte(&input);
    if (input.size - input.pos != 4 || output.pos != out_size) return 0;
    const uint8_t* check = in + input.pos;
    const uint32_t stored =
        uint32_t{check[0]} << 24 | uint32_t{check[1]} << 16 | uint32_t{check[2]} << 8 | check[3];
    return stored == adler32_of(out, out_size);
}
