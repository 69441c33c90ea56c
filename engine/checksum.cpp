// CRC-32 by tables (slicing by 8, made at compile time), the processor's own path where it has one,
// and the joining of pieces by powers of x. The values are zlib's.
#include "engine/checksum.h"

#include "platform/platform_crc32.h"

namespace {

// The polynomial with its bits reversed, as the checksum reads bytes lowest bit first.
constexpr uint32_t REVERSED_POLYNOMIAL = 0xEDB88320u;

// Eight tables: table k gives a byte's effect on the CRC-32 when k more bytes follow it, so that
// eight bytes are taken with eight look-ups and no chain between them.
struct crc_tables {
    uint32_t entries[8][256];
};

constexpr crc_tables make_tables()
{
    crc_tables tables = {};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ REVERSED_POLYNOMIAL : crc >> 1;
        tables.entries[0][byte] = crc;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t before = tables.entries[k - 1][byte];
            tables.entries[k][byte] = (before >> 8) ^ tables.entries[0][before & 0xFF];
        }
    return tables;
}

constexpr crc_tables TABLES = make_tables();

// The product of two polynomials modulo the CRC's, both with their bits reversed (x^0 is the top
// bit).
constexpr uint32_t multiply(uint32_t first, uint32_t second)
{
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (first & bit) product ^= second;
        second = second & 1 ? (second >> 1) ^ REVERSED_POLYNOMIAL : second >> 1;
    }
    return product;
}

// x^(2^k) modulo the CRC's polynomial for k = 0..63: moving a CRC-32 past n zero bits multiplies it
// by x^n, which these build from n's binary digits.
struct power_table {
    uint32_t entries[64];
};

constexpr power_table make_powers()
{
    power_table powers = {};
    powers.entries[0] = 1u << 30;  // x^1
    for (int k = 1; k < 64; ++k)
        powers.entries[k] = multiply(powers.entries[k - 1], powers.entries[k - 1]);
    return powers;
}

constexpr power_table POWERS = make_powers();

uint32_t load_le32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* bytes, size_t length)
{
    const size_t taken = platform_crc32_prefix(&crc, bytes, length);
    return crc32_portable(crc, static_cast<const uint8_t*>(bytes) + taken, length - taken);
}

uint32_t crc32_portable(uint32_t crc, const void* bytes, size_t length)
{
    const auto* at = static_cast<const uint8_t*>(bytes);
    const auto& t = TABLES.entries;
    crc = ~crc;
    for (; length >= 8; length -= 8, at += 8) {
        const uint32_t low = load_le32(at) ^ crc;
        const uint32_t high = load_le32(at + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; length > 0; --length, ++at) crc = (crc >> 8) ^ t[0][(crc ^ *at) & 0xFF];
    return ~crc;
}

uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_length)
{
    // The first CRC-32 moved past the second piece's bits, then the second's added.
    uint32_t moved = first;
    const uint64_t bits = second_length;
    for (int k = 3; k < 64 && (bits >> (k - 3)) != 0; ++k)
        if ((bits >> (k - 3)) & 1) moved = multiply(POWERS.entries[k], moved);
    return moved ^ second;
}
