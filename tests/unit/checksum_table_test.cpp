// CRC-32 by tables alone (the web page's, and any processor's without instructions for it), against
// zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "engine/checksum.h"

namespace {

// A linear congruential generator makes the same bytes on every run. Each byte is the top 8 bits
// of the state, because the low bits of such a generator cycle with short periods.
std::vector<uint8_t> pseudo_random(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

TEST(ChecksumTable, UpdateIsZlibsAtEveryLengthAndAlignment)
{
    const std::vector<uint8_t> data = pseudo_random(5000);
    for (size_t start : {0, 1, 3, 7})
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 64, 4093}) {
            // crc32(0, nullptr, 0) is zlib's starting value. The starts 1, 3 and 7 misalign the
            // data. The lengths on either side of 8 and 16 cover both sides of those boundaries.
            // The largest start plus the longest length reaches 4100, within the 5000 bytes.
            const uLong expected =
                crc32(crc32(0, nullptr, 0), data.data() + start, static_cast<uInt>(length));
            EXPECT_EQ(crc32_portable(0, data.data() + start, length), expected)
                << "start " << start << ", length " << length;
            // Continued from an earlier CRC-32, as a run takes a file in pieces.
            EXPECT_EQ(crc32_portable(0x5A5A5A5Au, data.data() + start, length),
                      crc32(0x5A5A5A5Au, data.data() + start, static_cast<uInt>(length)));
        }
}

TEST(ChecksumTable, JoiningIsZlibsForAnyLength)
{
    // The last two lengths are past 2^32. crc32_joined's 64-bit length must therefore use their
    // high bits and not drop them. The first values include 0, an ordinary CRC-32 and all ones.
    const uint64_t lengths[] = {
        0, 1, 8, 1000, uint64_t{1} << 30, (uint64_t{1} << 32) + 5, (uint64_t{5} << 40) + 12345};
    for (uint64_t length : lengths)
        for (uint32_t first : {0u, 0xCBF43926u, 0xFFFFFFFFu})
            EXPECT_EQ(crc32_joined(first, 0x1234ABCDu, length),
                      crc32_combine(first, 0x1234ABCDu, static_cast<z_off_t>(length)))
                << "length " << length;
}

}  // namespace
