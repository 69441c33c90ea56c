// CRC-32 over memory and over joined pieces, against a bitwise model.
#include <gtest/gtest.h>

#include "engine/checksum.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

TEST(Checksum, MatchesTheModel)
{
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
    EXPECT_EQ(crc32_update(0, data.data(), data.size()), reference_crc32(data));
    const uint32_t first = crc32_update(0, data.data(), 777);
    EXPECT_EQ(crc32_update(first, data.data() + 777, data.size() - 777), reference_crc32(data));
}

// Joining works for any split, an empty piece included, and past what a 32-bit length holds.
TEST(Checksum, JoinsPieces)
{
    bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 3));
    for (size_t split : {size_t{0}, size_t{1}, size_t{2500}, size_t{4999}, size_t{5000}}) {
        const uint32_t first = crc32_update(0, data.data(), split);
        const uint32_t second = crc32_update(0, data.data() + split, data.size() - split);
        EXPECT_EQ(crc32_joined(first, second, data.size() - split), reference_crc32(data)) << split;
    }

    // 5 GiB of zeros after "a", joined in one step and step by step, from pieces of zeros.
    const uint8_t zeros[4096] = {};
    uint32_t zero_piece = crc32_update(0, zeros, sizeof zeros);  // 4 KiB of zeros
    uint64_t piece_length = sizeof zeros;
    while (piece_length < (uint64_t{1} << 30)) {
        zero_piece = crc32_joined(zero_piece, zero_piece, piece_length);
        piece_length *= 2;
    }
    const uint32_t a = crc32_update(0, "a", 1);
    uint32_t stepwise = a;
    for (int i = 0; i < 5; ++i) stepwise = crc32_joined(stepwise, zero_piece, piece_length);
    uint32_t five_pieces = zero_piece;
    for (int i = 1; i < 5; ++i) five_pieces = crc32_joined(five_pieces, zero_piece, piece_length);
    EXPECT_EQ(crc32_joined(a, five_pieces, 5 * piece_length), stepwise);
}

}  // namespace
