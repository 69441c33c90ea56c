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

#include "engine/byte_order.h"

constexpr size_t COMMENT_SLOT_SIZE = 68;
constexpr size_t STUB_IMAGE_TAG_SIZE = 16;
constexpr uint32_t PATCH_SIZE_FIELD_SIZE = 4;

// Between the size field and the patch, a stub leaves room for the record of the file the patch is
// for (the base) and of the result of patching it; zero bytes when nothing is recorded.
constexpr uint32_t BASE_RECORD_SIZE = 40;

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

// What a base record holds. A body is a file without its first 512 bytes: the CRC-32s of the bodies
// of the base and the result are recorded when the base has a 512-byte copier header (its size is
// 512 more than a multiple of 1024), so that a copy without the header can be checked too.
struct base_record {
    uint64_t base_size;
    uint32_t base_crc;
    uint32_t base_body_crc;
    uint64_t result_size;
    uint32_t result_crc;
    uint32_t result_body_crc;
};

constexpr uint64_t COPIER_HEADER_SIZE = 512;

// 1 when a file of this size has a copier header.
inline int has_copier_header(uint64_t size)
{
    return size % 1024 == COPIER_HEADER_SIZE;
}

enum base_record_state { BASE_NOT_RECORDED, BASE_RECORDED, BASE_RECORD_DAMAGED };

// The record as it is stored: "Base", the fields little-endian in the order above, then the CRC-32
// of all that, so that a damaged record is never taken for a good one.
void encode_base_record(const base_record& record, uint8_t stored[BASE_RECORD_SIZE]);

// Reads the length bytes stored between a stub's size field and its patch (fewer than
// BASE_RECORD_SIZE where the stub leaves no room for a record).
[[nodiscard]] base_record_state decode_base_record(const uint8_t* stored, uint32_t length,
                                                   base_record* record);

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
    base_record_state base_state;
    base_record base;  // when base_state is BASE_RECORDED
};

// Loads the patch carried at offsets in the file stub_path, and its base record, into *patch, owned
// by the caller until release_embedded_patch; 0, with *patch untouched, when the file cannot be
// opened or does not hold the whole patch its size field names, or no memory can be had.
[[nodiscard]] int load_embedded_patch(const char* stub_path, const image_offsets& offsets,
                                      embedded_patch* patch);

void release_embedded_patch(embedded_patch* patch);
