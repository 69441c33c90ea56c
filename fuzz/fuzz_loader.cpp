// Fuzzes the loader on arbitrary stub files (with small offsets, so that short inputs reach every
// path): it returns null, or exactly the bytes the size field names, all inside the file, and the
// base record as it is stored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "engine/patch_image.h"

// Small offsets of the fuzzer's own, so that short inputs reach every path.
constexpr uint32_t PATCH_SIZE_OFFSET = 64;
constexpr uint32_t PATCH_DATA_OFFSET = PATCH_SIZE_OFFSET + PATCH_SIZE_FIELD_SIZE + BASE_RECORD_SIZE;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = [] {
        char name[] = "/tmp/tarnfix-fuzz-loader-XXXXXX";
        close(mkstemp(name));
        return std::string(name);
    }();
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(data, 1, size, file);
    fclose(file);

    embedded_patch patch = {nullptr, 0xDEADBEEF, nullptr, 0, BASE_NOT_RECORDED, {}};
    if (!load_embedded_patch(path.c_str(), {PATCH_SIZE_OFFSET, PATCH_DATA_OFFSET}, &patch)) {
        if (patch.size != 0xDEADBEEF || patch.data) abort();
        return 0;
    }
    const uint32_t patch_size = patch.size;
    const uint8_t* block = patch.data;
    if (size < PATCH_DATA_OFFSET || patch_size > size - PATCH_DATA_OFFSET) abort();
    const uint32_t declared = read_le32(data + PATCH_SIZE_OFFSET);
    if (declared != patch_size) abort();
    if (patch_size && memcmp(block, data + PATCH_DATA_OFFSET, patch_size) != 0) abort();

    // The base record: nothing for zero bytes, else read back exactly as it would be stored.
    const uint8_t* stored = data + PATCH_SIZE_OFFSET + PATCH_SIZE_FIELD_SIZE;
    bool all_zero = true;
    for (uint32_t i = 0; i < BASE_RECORD_SIZE; ++i) all_zero &= stored[i] == 0;
    if (all_zero != (patch.base_state == BASE_NOT_RECORDED)) abort();
    if (patch.base_state == BASE_RECORDED) {
        uint8_t again[BASE_RECORD_SIZE];
        encode_base_record(patch.base, again);
        if (memcmp(again, stored, BASE_RECORD_SIZE) != 0) abort();
    }
    release_embedded_patch(&patch);
    return 0;
}
