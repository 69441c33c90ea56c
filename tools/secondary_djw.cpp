// DJW, xdelta3's static Huffman coder: a section carries its own code tables (up to eight byte
// codes for sectors of the section, picked by selectors), themselves move-to-front and run coded in
// the style of bzip2, so nothing carries over from one section to the next.
#include <cstring>

#include "tools/vcdiff_secondary.h"

namespace {

constexpr unsigned MAX_GROUPS = 8;
constexpr unsigned CL_SYMBOLS = 22;  // RUN_A, RUN_B and move-to-front indexes 1..20
constexpr unsigned CL_VALUES = 21;   // code lengths 0..20
constexpr unsigned MAX_LENGTH = 20;

// A canonical prefix code: how many codes of each length, and the symbols by (length, value).
struct prefix_code {
    uint16_t count[MAX_LENGTH + 1];
    uint16_t symbols[256];
};

// 0 when the lengths promise more codes than there is room for.
int build_code(const uint8_t* lengths, unsigned symbol_count, prefix_code* code)
{
    memset(code->count, 0, sizeof code->count);
    for (unsigned s = 0; s < symbol_count; ++s) code->count[lengths[s]]++;
    int64_t room = 1;
    for (unsigned length = 1; length <= MAX_LENGTH; ++length) {
        room = room * 2 - code->count[length];
        if (room < 0) return 0;
    }
    uint16_t start[MAX_LENGTH + 2] = {};
    for (unsigned length = 1; length <= MAX_LENGTH; ++length)
        start[length + 1] = start[length] + code->count[length];
    for (unsigned s = 0; s < symbol_count; ++s)
        if (lengths[s] != 0) code->symbols[start[lengths[s]]++] = static_cast<uint16_t>(s);
    return 1;
}

int read_symbol(secondary_bits* bits, const prefix_code& code, unsigned* symbol)
{
    unsigned value = 0;  // the bits read so far
    unsigned first = 0;  // the first code of this length
    unsigned index = 0;  // the first symbol of this length
    for (unsigned length = 1; length <= MAX_LENGTH; ++length) {
        unsigned bit;
        if (!read_bit(bits, &bit)) return 0;
        value |= bit;
        const unsigned count = code.count[length];
        if (value - first < count) {
            *symbol = code.symbols[index + value - first];
            return 1;
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return 0;
}

// Fills count values through a move-to-front list: symbols 0 and 1 repeat its front (a run in
// bijective base 2, low digit first), symbol m moves entry m-1 to the front. With skip_zeros, a
// position whose value 256 places earlier is 0 is 0 itself and reads nothing.
const char* read_mtf_values(secondary_bits* bits, const prefix_code& code, uint8_t* list,
                            unsigned list_size, uint8_t* values, unsigned count, bool skip_zeros)
{
    unsigned at = 0;
    unsigned digit = 0;  // the run's place, as a power of 2
    auto skip = [&]() {
        while (skip_zeros && at < count && at >= 256 && values[at - 256] == 0) values[at++] = 0;
    };
    skip();
    while (at < count) {
        unsigned symbol;
        if (!read_symbol(bits, code, &symbol)) return "a DJW table does not decode";
        if (symbol < 2) {
            // No run can fill more than 2^32 places.
            if (digit > 32) return "a DJW table's run is too long";
            uint64_t repeat = uint64_t{symbol + 1} << digit++;
            while (repeat-- > 0) {
                if (at == count) return "a DJW table's run is too long";
                values[at++] = list[0];
                skip();
            }
            continue;
        }
        digit = 0;
        const unsigned index = symbol - 1;
        if (index >= list_size) return "a DJW table's move-to-front index is out of range";
        const uint8_t value = list[index];
        memmove(list + 1, list, index);
        list[0] = value;
        values[at++] = value;
        skip();
    }
    return nullptr;
}

struct djw_tables {
    unsigned groups;
    unsigned sector;
    prefix_code byte_codes[MAX_GROUPS];
    std::vector<uint8_t> selectors;
};

const char* read_tables(secondary_bits* bits, size_t out_size, djw_tables* tables)
{
    unsigned field;
    if (!read_bits(bits, 3, &field)) return "a DJW section ends in its header";
    tables->groups = field + 1;
    tables->sector = 0;
    if (tables->groups > 1) {
        if (!read_bits(bits, 5, &field)) return "a DJW section ends in its header";
        tables->sector = 5 * (field + 1);
    }
    unsigned extra;
    if (!read_bits(bits, 4, &extra)) return "a DJW section ends in its header";
    uint8_t cl_lengths[CL_SYMBOLS] = {};
    for (unsigned s = 0; s < 7 + extra; ++s)
        if (!read_bits(bits, 4, &field))
            return "a DJW section ends in its header";
        else
            cl_lengths[s] = static_cast<uint8_t>(field);
    prefix_code cl_code;
    if (!build_code(cl_lengths, CL_SYMBOLS, &cl_code)) return "a DJW code is oversubscribed";

    uint8_t length_list[CL_VALUES] = {0,  4,  5, 6,  7,  8,  9,  10, 3,  11, 2,
                                      12, 13, 1, 14, 15, 16, 17, 18, 19, 20};
    uint8_t lengths[256 * MAX_GROUPS];
    const unsigned length_count = 256 * tables->groups;
    if (const char* problem =
            read_mtf_values(bits, cl_code, length_list, CL_VALUES, lengths, length_count, true))
        return problem;
    for (unsigned g = 0; g < tables->groups; ++g)
        if (!build_code(lengths + 256 * g, 256, &tables->byte_codes[g]))
            return "a DJW code is oversubscribed";

    if (tables->groups == 1) {
        tables->selectors.assign(1, 0);
        return nullptr;
    }
    uint8_t selector_lengths[MAX_GROUPS + 1];
    for (unsigned s = 0; s <= tables->groups; ++s)
        if (!read_bits(bits, 3, &field))
            return "a DJW section ends in its selector code";
        else
            selector_lengths[s] = static_cast<uint8_t>(field);
    prefix_code selector_code;
    if (!build_code(selector_lengths, tables->groups + 1, &selector_code))
        return "a DJW code is oversubscribed";
    const size_t sectors = (out_size + tables->sector - 1) / tables->sector;
    tables->selectors.resize(sectors);
    uint8_t group_list[MAX_GROUPS + 1];
    for (unsigned g = 0; g <= tables->groups; ++g) group_list[g] = static_cast<uint8_t>(g);
    if (const char* problem =
            read_mtf_values(bits, selector_code, group_list, tables->groups + 1,
                            tables->selectors.data(), static_cast<unsigned>(sectors), false))
        return problem;
    for (uint8_t group : tables->selectors)
        if (group >= tables->groups) return "a DJW selector names no group";
    return nullptr;
}

}  // namespace

const char* djw_decode(const uint8_t* payload, size_t payload_size, uint8_t* out, size_t out_size)
{
    secondary_bits bits = {payload, payload_size, 0, 0};
    djw_tables tables;
    if (const char* problem = read_tables(&bits, out_size, &tables)) return problem;
    const size_t sector = tables.groups == 1 ? out_size : tables.sector;
    size_t done = 0;
    for (uint8_t group : tables.selectors) {
        const size_t end = out_size - done < sector ? out_size : done + sector;
        const prefix_code& code = tables.byte_codes[group];
        for (; done < end; ++done) {
            unsigned symbol;
            if (!read_symbol(&bits, code, &symbol)) return "a DJW section does not decode";
            out[done] = static_cast<uint8_t>(symbol);
        }
    }
    if (!ends_cleanly(&bits)) return "a DJW section has bytes past its stated size";
    return nullptr;
}
