// Little-endian numbers as the self-patching image and most patch formats store them.
#pragma once

#include <cstdint>

inline uint32_t read_le32(const uint8_t* at)
{
    // Byte 0 is least significant: bytes 01 02 03 04 give 0x04030201.
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline void write_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t read_le64(const uint8_t* at)
{
    // The low word comes first; the upper word is widened to 64 bits before shifting by 32, which
    // on a 32-bit value would be undefined.
    return read_le32(at) | uint64_t{read_le32(at + 4)} << 32;
}

inline void write_le64(uint8_t* at, uint64_t value)
{
    write_le32(at, static_cast<uint32_t>(value));
    write_le32(at + 4, static_cast<uint32_t>(value >> 32));
}
