// CRC-32 (the one of zlib, PNG and most patch formats) over memory, joined pieces and files.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of length more bytes after those whose CRC-32 is crc (0 before any byte): by the
// processor's own instructions where it has them (platform/platform_crc32.h), else by tables.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length);

// The same by tables alone, whatever the processor: what crc32_update falls back on, and what the
// tests compare the processor's path with.
[[nodiscard]] uint32_t crc32_portable(uint32_t crc, const void* bytes, size_t length);

// The CRC-32 of a piece followed by another of second_length bytes, from the two pieces' CRC-32s.
[[nodiscard]] uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_length);
