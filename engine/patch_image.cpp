// Loader of the patch a stub carries in its own file.
#include "engine/patch_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

constexpr char BASE_RECORD_TAG[] = "Base";
constexpr uint32_t BASE_RECORD_CHECKED = BASE_RECORD_SIZE - 4;

}  // namespace

void encode_base_record(const base_record& record, uint8_t stored[BASE_RECORD_SIZE])
{
    memcpy(stored, BASE_RECORD_TAG, 4);
    write_le64(stored + 4, record.base_size);
    write_le32(stored + 12, record.base_crc);
    write_le32(stored + 16, record.base_body_crc);
    write_le64(stored + 20, record.result_size);
    write_le32(stored + 28, record.result_crc);
    write_le32(stored + 32, record.result_body_crc);
    write_le32(stored + BASE_RECORD_CHECKED, crc32_update(0, stored, BASE_RECORD_CHECKED));
}

base_record_state decode_base_record(const uint8_t* stored, uint32_t length, base_record* record)
{
    // Zero bytes, or no room at all, record nothing; anything else must be a whole, sound record.
    int all_zero = 1;
    for (uint32_t i = 0; i < length; ++i) all_zero &= stored[i] == 0;
    if (all_zero) return BASE_NOT_RECORDED;
    if (length < BASE_RECORD_SIZE || memcmp(stored, BASE_RECORD_TAG, 4) != 0 ||
        read_le32(stored + BASE_RECORD_CHECKED) != crc32_update(0, stored, BASE_RECORD_CHECKED))
        return BASE_RECORD_DAMAGED;
    *record = {read_le64(stored + 4),  read_le32(stored + 12), read_le32(stored + 16),
               read_le64(stored + 20), read_le32(stored + 28), read_le32(stored + 32)};
    return BASE_RECORDED;
}

int load_embedded_patch(const char* stub_path, const image_offsets& offsets, embedded_patch* patch)
{
    const uint32_t size_offset = offsets.size_offset;
    const uint32_t data_offset = offsets.data_offset;
    FILE* stub = fopen(stub_path, "rb");
    if (!stub) return 0;

    // The size field and the base record after it; a file too short to hold them carries no patch.
    uint8_t fields[PATCH_SIZE_FIELD_SIZE + BASE_RECORD_SIZE];
    const uint32_t gap = data_offset - size_offset - PATCH_SIZE_FIELD_SIZE;
    const uint32_t record_length = gap < BASE_RECORD_SIZE ? gap : BASE_RECORD_SIZE;
    if (fseek(stub, size_offset, SEEK_SET) != 0 ||
        fread(fields, PATCH_SIZE_FIELD_SIZE + record_length, 1, stub) != 1) {
        fclose(stub);
        return 0;
    }
    const uint32_t size = read_le32(fields);
    base_record base = {};
    const base_record_state base_state =
        decode_base_record(fields + PATCH_SIZE_FIELD_SIZE, record_length, &base);

    // A damaged size field must not cost an allocation of up to 4 GiB: the file has to hold the
    // patch's last byte first.
    uint8_t last;
    if (size != 0 && (uint64_t{data_offset} + size - 1 > 0x7FFFFFFF ||
                      fseek(stub, static_cast<long>(data_offset + size - 1), SEEK_SET) != 0 ||
                      fread(&last, 1, 1, stub) != 1)) {
        fclose(stub);
        return 0;
    }

    // The file's own bytes where they can be mapped; the file was just seen to hold them all.
    const uint64_t mapping_length = uint64_t{data_offset} + size;
    const uint8_t* mapping = size != 0 ? platform_map_file(stub_path, mapping_length) : nullptr;
    if (mapping) {
        fclose(stub);
        *patch = {mapping + data_offset, size, mapping, mapping_length, base_state, base};
        return 1;
    }

    // Else a heap block; an empty patch is still a valid one.
    auto* block = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    if (!block) {
        fclose(stub);
        return 0;
    }

    // A file shorter than the size says is damaged: none of it is handed on.
    if (fseek(stub, data_offset, SEEK_SET) != 0 ||
        (size != 0 && fread(block, size, 1, stub) != 1)) {
        free(block);
        fclose(stub);
        return 0;
    }
    fclose(stub);
    *patch = {block, size, nullptr, 0, base_state, base};
    return 1;
}

void release_embedded_patch(embedded_patch* patch)
{
    if (patch->mapping)
        platform_unmap_file(patch->mapping, patch->mapping_length);
    else
        free(const_cast<uint8_t*>(patch->data));
    *patch = {nullptr, 0, nullptr, 0, BASE_NOT_RECORDED, {}};
}
