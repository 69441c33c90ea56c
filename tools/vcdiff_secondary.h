// The secondary compressors xdelta3 may apply to a VCDIFF window's three sections (DATA, INST,
// ADDR): DJW (static Huffman, id 1), LZMA (id 2) and FGK (adaptive Huffman, id 16). Each decodes
// one section's payload to exactly the size the section states, using every payload byte. Builder
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum vcdiff_section_kind { VCDIFF_DATA, VCDIFF_INST, VCDIFF_ADDR, VCDIFF_SECTION_KINDS };

// Reads a payload bit by bit: bits from the low end of each byte up, numbers of several bits from
// their top bit down, as DJW and FGK both write them.
struct secondary_bits {
    const uint8_t* data;
    size_t size;
    size_t byte;   // the byte being read
    unsigned bit;  // the next bit in it, 0 (0x01) to 7 (0x80)
};

inline int read_bit(secondary_bits* bits, unsigned* value)
{
    if (bits->byte >= bits->size) return 0;
    *value = (bits->data[bits->byte] >> bits->bit) & 1u;
    if (++bits->bit == 8) {
        bits->bit = 0;
        ++bits->byte;
    }
    return 1;
}

inline int read_bits(secondary_bits* bits, unsigned count, unsigned* value)
{
    *value = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned bit;
        if (!read_bit(bits, &bit)) return 0;
        *value = *value << 1 | bit;
    }
    return 1;
}

// 1 when what is left of the current byte is zero padding and no byte follows it.
inline int ends_cleanly(const secondary_bits* bits)
{
    if (bits->bit == 0) return bits->byte == bits->size;
    return bits->byte + 1 == bits->size && (bits->data[bits->byte] >> bits->bit) == 0;
}

// Each decoder returns null when the payload gave out_size bytes and ended there, else the problem.
const char* djw_decode(const uint8_t* payload, size_t payload_size, uint8_t* out, size_t out_size);

// FGK's adaptive code for one section kind: it lives from the first section of its kind to the end
// of the file, and the next compressed section goes on from where the last one left it.
struct fgk_model {
    struct node {
        int parent, left, right;  // -1: none (left and right: a leaf)
        int symbol;               // a leaf's byte value
        uint64_t weight;
        int position;  // in the order line, counted from its right end (the root is 0)
        int block;
    };
    std::vector<node> nodes;
    std::vector<int> line;           // node at each position, right to left
    std::vector<int> block_leader;   // per block id; -1 when the id is free
    std::vector<int> block_members;  // per block id
    std::vector<int> free_blocks;
    std::vector<uint8_t> unseen;  // byte values not met yet, in increasing order
    int leaf_of[256];             // -1 until met
    int zero;                     // the node standing for every unseen value, -1 once none is
    int root;
};

void fgk_begin(fgk_model* model);
const char* fgk_decode(fgk_model* model, const uint8_t* payload, size_t payload_size, uint8_t* out,
                       size_t out_size);
// Brings the model up to date with bytes that xdelta3's encoder counted but then stored raw, so
// that the sections after them decode.
void fgk_absorb(fgk_model* model, const uint8_t* bytes, size_t size);

// LZMA: one xz stream per section kind, each going on across windows. A build made without liblzma
// refuses LZMA sections with a problem that says so.
struct lzma_sections;
lzma_sections* lzma_sections_begin();
void lzma_sections_end(lzma_sections* sections);
const char* lzma_decode(lzma_sections* sections, vcdiff_section_kind kind, const uint8_t* payload,
                        size_t payload_size, uint8_t* out, size_t out_size);
// The memory one section kind's decoder may take: dictionaries past it are refused.
constexpr uint64_t LZMA_MEMORY_LIMIT = 24ull << 20;
