// CRC-32 through zlib, linked statically so that the stub needs nothing beside it.
#include "engine/checksum.h"

#include <zlib.h>

uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(bytes), length));
}

uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_length)
{
    // Joining is linear in the first CRC: move it past the second piece's length in steps that
    // fit zlib's length type on every platform (a 32-bit long on Windows), then add the second.
    constexpr uint64_t STEP = uint64_t{1} << 30;
    uLong moved = first;
    for (uint64_t left = second_length; left > 0;) {
        const uint64_t step = left < STEP ? left : STEP;
        moved = crc32_combine(moved, 0, static_cast<z_off_t>(step));
        left -= step;
    }
    return static_cast<uint32_t>(moved) ^ second;
}
