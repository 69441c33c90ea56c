// CRC-32 by the processor's own instructions, where it has them: the one narrow door to
// processor-specific code, beside platform.h. engine/checksum.cpp takes what this does not.
#pragma once

#include <cstddef>
#include <cstdint>

// Moves *crc (a CRC-32 as crc32_update takes and gives it) past the longest stretch from the start
// of bytes that the processor's instructions take well, and returns that stretch's length: all of
// it with ARM's CRC32 instructions, a multiple of 16 bytes (64 at least) with x86's carry-less
// multiplication, 0 where the processor has neither (the caller's tables then take it all).
[[nodiscard]] size_t platform_crc32_prefix(uint32_t* crc, const void* bytes, size_t length);

// The instructions platform_crc32_prefix uses on this processor, for the tests and the benchmark to
// say which path they measured; null where it uses none.
[[nodiscard]] const char* platform_crc32_instructions();
