// Deflate decoding with canonical Huffman codes: a table of the next (up to) 11 bits gives every
// code that short at once, with what it stands for (a literal, two literals in a row, a length's or
// a distance's base and extra bits), and the canonical walk a bit at a time takes the longer ones.
// While plenty of input and output are left, a block's symbols are decoded without a bounds check
// each; near either end, with one. It refuses what zlib's inflate refuses (over-subscribed or
// incomplete codes, but for a code of one symbol; more than 286 length or 30 distance codes; a
// distance before the output's start), so that both agree on every stream.
#include "engine/inflate.h"

#include <cstring>

#include "engine/byte_order.h"

namespace {

constexpr int LONGEST_CODE = 15;
constexpr int LENGTH_SYMBOLS = 288;  // the fixed code's count; a dynamic one has at most 286
constexpr int DISTANCE_SYMBOLS = 32;
constexpr int TABLE_BITS = 11;  // at most: a code's table has no more bits than its longest code
// The most bits a copy takes: a length's code and 5 extra bits, a distance's code and 13.
constexpr int LONGEST_COPY_BITS = LONGEST_CODE + 5 + LONGEST_CODE + 13;
constexpr uint32_t LONGEST_COPY = 258;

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

// At least 56 bits held; 8 bytes must be left.
inline void refill_word(bit_input* input)
{
    input->held |= read_le64(input->bytes + input->pos) << input->held_count;
    input->pos += static_cast<uint64_t>(63 - input->held_count) >> 3;
    input->held_count |= 56;
}

// At least 56 bits held, or all that are left.
inline void refill(bit_input* input)
{
    if (input->size - input->pos < 8) return refill_to_end(input);
    refill_word(input);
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

// What a code stands for, as its table entry holds it: the kind below, the value in the upper 16
// bits, a copy's extra bits in bits 8-11, and in the lowest 4 bits the code's length (0 in the
// table for a code longer than its bits, or none).
constexpr uint32_t LITERAL = 0x00;       // a byte, or a symbol of the code-length code
constexpr uint32_t LITERAL_PAIR = 0x10;  // two literals' codes in a row: the first byte lowest
constexpr uint32_t COPY = 0x20;          // a length's or a distance's base
constexpr uint32_t END_OF_BLOCK = 0x30;
constexpr uint32_t NO_SYMBOL = 0x40;  // lengths 286 and 287, distances 30 and 31, or no code
constexpr uint32_t KIND_MASK = 0x70;
constexpr uint32_t LENGTH_MASK = 0x0F;

inline uint32_t entry_value(uint32_t entry)
{
    return entry >> 16;
}
inline int entry_length(uint32_t entry)
{
    return static_cast<int>(entry & LENGTH_MASK);
}
inline int entry_extra(uint32_t entry)
{
    return static_cast<int>(entry >> 8 & 0x0F);
}

const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum code_role { CODE_LENGTH_CODE, LITERAL_LENGTH_CODE, DISTANCE_CODE };

uint32_t copy_entry(uint32_t base, uint32_t extra)
{
    return base << 16 | extra << 8 | COPY;
}

uint32_t symbol_entry(code_role role, int symbol)
{
    if (role == DISTANCE_CODE)
        return symbol < 30 ? copy_entry(DISTANCE_BASE[symbol], DISTANCE_EXTRA[symbol]) : NO_SYMBOL;
    if (role == CODE_LENGTH_CODE || symbol < 256) return static_cast<uint32_t>(symbol) << 16;
    if (symbol == 256) return END_OF_BLOCK;
    if (symbol > 285) return NO_SYMBOL;
    return copy_entry(LENGTH_BASE[symbol - 257], LENGTH_EXTRA[symbol - 257]);
}

// A canonical code: how many codes of each length, what the symbols stand for in code order, and
// the table from the next bits to the entry of the code they begin with.
struct huffman_code {
    uint16_t counts[LONGEST_CODE + 1];
    uint32_t entries[LENGTH_SYMBOLS];
    int bits;        // the table's index: the longest code's length, up to TABLE_BITS
    uint32_t mask;   // of those bits
    int first_long;  // the first code one bit longer than the table's, as the walk counts
    int index_long;  // and its place in entries
    uint32_t table[1 << TABLE_BITS];
};

// Fills table from counts and entries: codes are read from the stream's bits lowest first, so a
// code's bits stand reversed in the index, and every index that begins with them maps to it.
void fill_table(huffman_code* code)
{
    for (uint32_t at = 0; at <= code->mask; ++at) code->table[at] = 0;
    // The next code, reversed: adding one to a code is carrying from its top bit down here, and a
    // longer code's bits begin with those of the shorter one after it, so it keeps its value.
    int reversed = 0;
    int index = 0;
    for (int length = 1; length <= code->bits; ++length) {
        for (int n = 0; n < code->counts[length]; ++n, ++index) {
            const uint32_t entry = code->entries[index] | static_cast<uint32_t>(length);
            for (int at = reversed; at < (1 << code->bits); at += 1 << length)
                code->table[at] = entry;
            int bit = 1 << (length - 1);
            while ((reversed & bit) != 0) {
                reversed ^= bit;
                bit >>= 1;
            }
            reversed |= bit;
        }
    }
}

// Where a literal's code leaves room in the table's bits for a whole second literal's, the entry
// gives both. From the top down, so that the entry of the bits after the first code, at a lower
// index, still gives one literal.
void pair_literals(huffman_code* code)
{
    for (int at = (1 << code->bits) - 1; at >= 0; --at) {
        const uint32_t first = code->table[at];
        const int first_length = entry_length(first);
        const uint32_t second = code->table[at >> first_length];
        const int length = first_length + entry_length(second);
        // Without branches: whether a pair fits is as random as the codes.
        const bool pair = (((first | second) & KIND_MASK) == LITERAL) & (first_length != 0) &
                          (entry_length(second) != 0) & (length <= code->bits);
        const uint32_t both = (entry_value(first) | entry_value(second) << 8) << 16 | LITERAL_PAIR |
                              static_cast<uint32_t>(length);
        code->table[at] = pair ? both : first;
    }
}

// Builds the code of count symbols' lengths; 0 when the lengths over-subscribe it, or leave it
// incomplete with more than one code of length 1 or any longer (or, for the code-length code,
// at all). No codes at all is taken: decoding with it fails.
int build_code(huffman_code* code, const uint8_t* lengths, int count, code_role role)
{
    for (uint16_t& n : code->counts) n = 0;
    for (int i = 0; i < count; ++i) ++code->counts[lengths[i]];
    code->counts[0] = 0;
    int longest = LONGEST_CODE;
    while (longest > 0 && code->counts[longest] == 0) --longest;
    int left = 1;
    for (int length = 1; length <= LONGEST_CODE; ++length) {
        left = (left << 1) - code->counts[length];
        if (left < 0) return 0;
    }
    if (longest != 0 && left > 0 && (role == CODE_LENGTH_CODE || longest != 1)) return 0;
    // A table as long as the longest code, up to TABLE_BITS: a short code's is built quickly.
    code->bits = longest < TABLE_BITS ? longest : TABLE_BITS;
    code->mask = (1u << code->bits) - 1;
    uint16_t offsets[LONGEST_CODE + 1];
    offsets[1] = 0;
    for (int length = 1; length < LONGEST_CODE; ++length)
        offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code->counts[length]);
    for (int i = 0; i < count; ++i)
        if (lengths[i] != 0) code->entries[offsets[lengths[i]]++] = symbol_entry(role, i);
    code->first_long = 0;
    code->index_long = 0;
    for (int length = 1; length <= code->bits; ++length) {
        code->first_long = (code->first_long + code->counts[length]) << 1;
        code->index_long += code->counts[length];
    }
    fill_table(code);
    if (role == LITERAL_LENGTH_CODE) pair_literals(code);
    return 1;
}

// The entry of the next code by the canonical walk, one of the count bits in held at a time, for a
// code longer than the table's: no code as short as the table's bits begins with them, so the walk
// starts past those lengths. NO_SYMBOL when no code matches or the bits ran out.
uint32_t walk_code(uint64_t held, int count, const huffman_code& code)
{
    int value = 0;
    for (int bit = 0; bit < code.bits; ++bit)
        value = value << 1 | static_cast<int>(held >> bit & 1);
    int first = code.first_long;
    int index = code.index_long;
    const int longest = count < LONGEST_CODE ? count : LONGEST_CODE;
    for (int length = code.bits + 1; length <= longest; ++length) {
        value = value << 1 | static_cast<int>(held >> (length - 1) & 1);
        const int codes = code.counts[length];
        if (value - first < codes)
            return code.entries[index + value - first] | static_cast<uint32_t>(length);
        index += codes;
        first = (first + codes) << 1;
    }
    return NO_SYMBOL;
}

// The next code's entry, its bits taken; NO_SYMBOL when no code matches or the input ran out.
uint32_t decode(bit_input* input, const huffman_code& code)
{
    if (input->held_count < LONGEST_CODE) refill(input);
    uint32_t entry = code.table[input->held & code.mask];
    if (entry_length(entry) == 0) entry = walk_code(input->held, input->held_count, code);
    if (entry_length(entry) > input->held_count) {
        input->overrun = true;
        return NO_SYMBOL;
    }
    drop_bits(input, entry_length(entry));
    return entry;
}

struct byte_output {
    uint8_t* bytes;
    uint64_t size;
    uint64_t pos;
};

inline void copy_word(uint8_t* to, const uint8_t* from)
{
    uint8_t word[8];
    std::memcpy(word, from, 8);
    std::memcpy(to, word, 8);
}

// Copies length bytes from distance bytes back; for a distance of 8 or more 8 bytes at a time, and
// at least 16, which may write up to 15 bytes past the copy's end.
inline void copy_match(uint8_t* to, uint32_t distance, uint32_t length)
{
    const uint8_t* from = to - distance;
    if (distance >= 8) {
        // Most copies are short: no loop to leave for them.
        copy_word(to, from);
        copy_word(to + 8, from + 8);
        for (uint32_t i = 16; i < length; i += 8) copy_word(to + i, from + i);
    } else if (distance == 1) {
        std::memset(to, *from, length);
    } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    }
}

// A block's symbols while 16 bytes of input are left, for two loads of the bits at once, and room
// for a longest copy and its 7 bytes of overshoot (or a short one's 15): so without a bounds check
// per symbol, as one load gives the bits of any one symbol with its copy. 1 at the block's end, 0
// when the stream is broken, -1 when either end came near. The bits and both places are kept in
// locals, so that they stay in registers.
int inflate_codes_fast(bit_input* input, byte_output* output, const huffman_code& lengths,
                       const huffman_code& distances)
{
    static_assert(LONGEST_COPY_BITS <= 56, "a refill gives the bits of a whole copy");
    constexpr uint32_t ROOM = LONGEST_COPY + 7;
    if (output->size - output->pos < ROOM || input->size - input->pos < 16) return -1;
    const uint8_t* at = input->bytes + input->pos;
    const uint8_t* const last_in = input->bytes + (input->size - 16);
    uint64_t held = input->held;
    int count = input->held_count;
    uint8_t* const start = output->bytes;
    uint8_t* to = start + output->pos;
    uint8_t* const last_out = start + (output->size - ROOM);
    const auto refill_bits = [&] {
        held |= read_le64(at) << count;
        at += (63 - count) >> 3;
        count |= 56;
    };
    // The next symbol's entry is looked up as soon as its bits are held, ahead of the refill,
    // which adds bits only above them: the refill's shifts are off the chain from one symbol's
    // bits to the next's.
    refill_bits();
    const uint32_t length_mask = lengths.mask;
    const uint32_t distance_mask = distances.mask;
    uint32_t entry = lengths.table[held & length_mask];
    int result = -1;
    while (at <= last_in && to <= last_out) {
        refill_bits();
        if (entry_length(entry) == 0) entry = walk_code(held, count, lengths);
        held >>= entry_length(entry);
        count -= entry_length(entry);
        const uint32_t kind = entry & KIND_MASK;
        if (kind <= LITERAL_PAIR) {
            // Both bytes written either way, the second overwritten next for a lone literal: a
            // branch less where literals and pairs mix at random.
            to[0] = static_cast<uint8_t>(entry_value(entry));
            to[1] = static_cast<uint8_t>(entry_value(entry) >> 8);
            to += 1 + (kind >> 4);
            // Still at least 56 - 15 bits held.
            entry = lengths.table[held & length_mask];
            continue;
        }
        if (kind != COPY) {
            result = kind == END_OF_BLOCK;
            break;
        }
        const uint32_t length =
            entry_value(entry) + static_cast<uint32_t>(held & ((1u << entry_extra(entry)) - 1));
        held >>= entry_extra(entry);
        count -= entry_extra(entry);
        entry = distances.table[held & distance_mask];
        if (entry_length(entry) == 0) entry = walk_code(held, count, distances);
        held >>= entry_length(entry);
        count -= entry_length(entry);
        const uint32_t distance =
            entry_value(entry) + static_cast<uint32_t>(held & ((1u << entry_extra(entry)) - 1));
        held >>= entry_extra(entry);
        count -= entry_extra(entry);
        if ((entry & KIND_MASK) != COPY || distance > static_cast<uint64_t>(to - start)) {
            result = 0;
            break;
        }
        copy_match(to, distance, length);
        to += length;
        // A copy may leave as few as 8 bits: a second load, which the 16 bytes allow.
        refill_bits();
        entry = lengths.table[held & length_mask];
    }
    input->pos = static_cast<uint64_t>(at - input->bytes);
    input->held = held;
    input->held_count = count;
    output->pos = static_cast<uint64_t>(to - start);
    return result;
}

// A block's symbols up to its end; 0 when the stream is broken or writes past the output.
int inflate_codes(bit_input* input, byte_output* output, const huffman_code& lengths,
                  const huffman_code& distances)
{
    const int fast = inflate_codes_fast(input, output, lengths, distances);
    if (fast >= 0) return fast;
    // Worked on in copies: a byte written through out.bytes could alias *input and *output, and
    // the compiler would keep their fields in memory between writes.
    bit_input in = *input;
    byte_output out = *output;
    int result = 0;
    for (;;) {
        uint32_t entry = decode(&in, lengths);
        const uint32_t kind = entry & KIND_MASK;
        if (kind == LITERAL || kind == LITERAL_PAIR) {
            const uint64_t count = kind == LITERAL ? 1 : 2;
            if (out.size - out.pos < count) break;
            out.bytes[out.pos++] = static_cast<uint8_t>(entry_value(entry));
            if (count == 2) out.bytes[out.pos++] = static_cast<uint8_t>(entry_value(entry) >> 8);
            continue;
        }
        if (kind != COPY) {
            result = kind == END_OF_BLOCK;
            break;
        }
        if (in.held_count < LONGEST_COPY_BITS - LONGEST_CODE) refill(&in);
        const uint64_t length = entry_value(entry) + take_held_bits(&in, entry_extra(entry));
        entry = decode(&in, distances);
        if ((entry & KIND_MASK) != COPY) break;
        const uint64_t distance = entry_value(entry) + take_held_bits(&in, entry_extra(entry));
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
    if (length > 0) std::memcpy(output->bytes + output->pos, input->bytes + input->pos, length);
    output->pos += length;
    input->pos += length;
    return 1;
}

int inflate_fixed(bit_input* input, byte_output* output)
{
    uint8_t lengths[LENGTH_SYMBOLS];
    for (int i = 0; i < LENGTH_SYMBOLS; ++i)
        lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huffman_code length_code, distance_code;
    if (!build_code(&length_code, lengths, LENGTH_SYMBOLS, LITERAL_LENGTH_CODE)) return 0;
    for (int i = 0; i < DISTANCE_SYMBOLS; ++i) lengths[i] = 5;
    if (!build_code(&distance_code, lengths, DISTANCE_SYMBOLS, DISTANCE_CODE)) return 0;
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
    if (input->overrun || !build_code(&code_code, lengths, 19, CODE_LENGTH_CODE)) return 0;

    const int total = length_count + distance_count;
    for (int i = 0; i < total;) {
        const uint32_t entry = decode(input, code_code);
        if ((entry & KIND_MASK) != LITERAL) return 0;
        const int symbol = static_cast<int>(entry_value(entry));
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
    if (!build_code(&length_code, lengths, length_count, LITERAL_LENGTH_CODE) ||
        !build_code(&distance_code, lengths + length_count, distance_count, DISTANCE_CODE))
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
        uint64_t i = 0;
        // Eight bytes' sums at once, as byte by byte they would be: the chain of additions from
        // one byte to the next was the loop's whole cost.
        for (; run - i >= 8; i += 8) {
            const uint8_t* b = bytes + i;
            high += 8 * low + 8u * b[0] + 7u * b[1] + 6u * b[2] + 5u * b[3] + 4u * b[4] +
                    3u * b[5] + 2u * b[6] + b[7];
            low += uint32_t{b[0]} + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7];
        }
        for (; i < run; ++i) {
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
