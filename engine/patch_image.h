// The self-patching image: where a stub's file carries its patch and its comment. The stub and the
// builder both read this one description.
//
// A self-patching file is the stub's file, zero-padded up to its size offset, the patch size there
// as 4 little-endian bytes, zero bytes up to its data offset and the patch from there to the end.
// The comment lives in the stub's initialised data, in the anchor below, which the builder finds by
// its tag without symbols; the anchor also records both offsets, so one builder serves the stubs of
// every platform and a stub learns its own offsets from its anchor. Each stub build fixes its own
// offsets (patch_image_data.cpp, built into the stub alone).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t COMMENT_SLOT_SIZE = 68;
constexpr size_t STUB_IMAGE_TAG_SIZE = 16;
constexpr uint32_t PATCH_SIZE_FIELD_SIZE = 4;

// The tag's bytes; the anchor holds them with a zero in the last place.
#define STUB_IMAGE_TAG_TEXT "TarnfixImage\x01\x02\x03"

struct stub_image_anchor {
    char tag[STUB_IMAGE_TAG_SIZE];
    uint8_t size_offset[4];  // where the patch size field is, little-endian
    uint8_t data_offset[4];  // where the patch is, little-endian
    char comment_slot[COMMENT_SLOT_SIZE];
};
static_assert(sizeof(stub_image_anchor) == STUB_IMAGE_TAG_SIZE + 8 + COMMENT_SLOT_SIZE,
              "the anchor must have no padding");

// An anchor's offsets are believed only within these bounds: after the anchor, the size field
// before the patch and close to it.
constexpr uint32_t LARGEST_SIZE_OFFSET = 1u << 28;
constexpr uint32_t LARGEST_OFFSET_GAP = 4096;

inline uint32_t read_le32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline void write_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where one stub's file holds the patch size field and the patch.
struct image_offsets {
    uint32_t size_offset;
    uint32_t data_offset;
};

inline image_offsets anchor_offsets(const stub_image_anchor& anchor)
{
    return {read_le32(anchor.size_offset), read_le32(anchor.data_offset)};
}

// 1 when offsets could belong to a stub whose anchor ends at anchor_end.
inline int plausible_offsets(const image_offsets& offsets, uint64_t anchor_end)
{
    return offsets.size_offset <= LARGEST_SIZE_OFFSET && offsets.size_offset >= anchor_end &&
           offsets.data_offset >= offsets.size_offset + PATCH_SIZE_FIELD_SIZE &&
           offsets.data_offset - offsets.size_offset <= LARGEST_OFFSET_GAP;
}

// The stub's own anchor (patch_image_data.cpp, linked into the stub alone). Defined in a unit of
// its own so that no reader of the comment can fold the builder's bytes away at compile time.
extern const stub_image_anchor stub_image;

// The patch a stub carries, as loaded: its bytes lie in a read-only mapping of the stub's file
// where the platform gives one (no copy to make, which for a large patch costs more than the whole
// run otherwise), else in a heap block.
struct embedded_patch {
    const uint8_t* data;     // the patch's bytes
    uint32_t size;           // how many
    const uint8_t* mapping;  // the mapping they lie in, or null for a heap block
    uint64_t mapping_length;
};

// Loads the patch carried at offsets in the file stub_path into *patch, owned by the caller until
// release_embedded_patch; 0, with *patch untouched, when the file cannot be opened or does not hold
// the whole patch its size field names, or no memory can be had.
[[nodiscard]] int load_embedded_patch(const char* stub_path, const image_offsets& offsets,
                                      embedded_patch* patch);

void release_embedded_patch(embedded_patch* patch);
