// Unwrapping a loaded patch area.
#include "engine/payload_unwrap.h"

#include <cstdlib>
#include <cstring>

#include "engine/inflate.h"
#include "platform/platform.h"

uint64_t largest_inflated_size(uint64_t compressed_size)
{
    // The first test keeps the product from overflowing. For example, 1,000 compressed bytes allow
    // 1,032,000; anything above 4,161,834 bytes gives UINT32_MAX.
    const uint64_t deflate_limit = compressed_size > UINT32_MAX / DEFLATE_LARGEST_RATIO
                                       ? UINT32_MAX
                                       : compressed_size * DEFLATE_LARGEST_RATIO;
    return deflate_limit < UINT32_MAX ? deflate_limit : UINT32_MAX;
}

int unwrap_embedded_patch(embedded_patch* patch, payload_envelope* found)
{
    payload_envelope& envelope = *found;
    // On damage the patch is left as loaded, for the caller to release.
    switch (read_payload_envelope(patch->data, patch->size, &envelope)) {
    case ENVELOPE_ABSENT: return 1;
    case ENVELOPE_DAMAGED: return 0;
    case ENVELOPE_READ: break;
    }
    const uint8_t* payload = patch->data + envelope.envelope_size;
    const uint32_t payload_size = patch->size - envelope.envelope_size;
    uint8_t* block = nullptr;
    uint32_t size = payload_size;
    if (envelope.deflated) {
        // A stated size beyond what the compressed bytes can give is refused before any
        // allocation.
        if (envelope.inflated_size > largest_inflated_size(payload_size)) return 0;
        size = static_cast<uint32_t>(envelope.inflated_size);
        block = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
        if (!block || !inflate_zlib(payload, payload_size, block, size)) {
            free(block);
            return 0;
        }
    } else if (!patch->mapping) {
        // A heap block is freed by its start, so the payload moves there.
        block = const_cast<uint8_t*>(patch->data);
        memmove(block, payload, payload_size);
    }
    // A mapped payload that is not deflated only needs its pointer moved past the envelope within
    // the mapping.
    if (!block) {
        patch->data = payload;
        patch->size = payload_size;
        return 1;
    }
    if (patch->mapping) {
        platform_unmap_file(patch->mapping, patch->mapping_length);
    } else if (block != patch->data) {
        free(const_cast<uint8_t*>(patch->data));
    }
    patch->data = block;
    patch->size = size;
    // Clearing the mapping makes release_embedded_patch free data as a heap block.
    patch->mapping = nullptr;
    patch->mapping_length = 0;
    return 1;
}
