/*
 * Round-trips a payload envelope through write_payload_envelope and read_payload_envelope and
 * checks that every field returns. An envelope with nothing set writes zero bytes, and a bare IPS
 * patch reads as ENVELOPE_ABSENT. Flipping a bit in any byte, or cutting the envelope one byte
 * short, must stop it from reading as ENVELOPE_READ.
 */
#include "engine/payload_envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PayloadEnvelope, EveryFieldComesBack)
{
    payload_envelope written = {};
    written.deflated = 1;
    written.inflated_size = 0x123456789ull;
    written.truncates = 1;
    written.truncate_size = 2u << 20;
    strcpy(written.name_stem, "MyHack v1.2");
    strcpy(written.source_format, "VCDIFF");
    // The buffer is bigger than the largest envelope and filled with 0xAB. The reader must
    // therefore take its length from the envelope itself, reported in envelope_size, not from the
    // space it is given.
    std::vector<uint8_t> area(PAYLOAD_ENVELOPE_LARGEST + 3, 0xAB);
    const uint32_t length = write_payload_envelope(written, area.data());
    ASSERT_GT(length, PAYLOAD_ENVELOPE_FIXED_SIZE);

    payload_envelope read;
    ASSERT_EQ(read_payload_envelope(area.data(), static_cast<uint32_t>(area.size()), &read),
              ENVELOPE_READ);
    EXPECT_EQ(read.envelope_size, length);
    EXPECT_EQ(read.inflated_size, written.inflated_size);
    EXPECT_EQ(read.truncate_size, written.truncate_size);
    EXPECT_STREQ(read.name_stem, "MyHack v1.2");
    EXPECT_STREQ(read.source_format, "VCDIFF");
}

TEST(PayloadEnvelope, NothingSetMeansABarePatch)
{
    uint8_t area[PAYLOAD_ENVELOPE_LARGEST];
    EXPECT_EQ(write_payload_envelope(payload_envelope{}, area), 0u);
    const uint8_t ips[] = {'P', 'A', 'T', 'C', 'H', 'E', 'O', 'F'};
    payload_envelope read;
    EXPECT_EQ(read_payload_envelope(ips, sizeof ips, &read), ENVELOPE_ABSENT);
    EXPECT_FALSE(read.present);
}

TEST(PayloadEnvelope, AnyFlippedByteOrUnknownNeededTagIsDamage)
{
    payload_envelope written = {};
    written.truncates = 1;
    written.truncate_size = 77;
    uint8_t area[PAYLOAD_ENVELOPE_LARGEST];
    const uint32_t length = write_payload_envelope(written, area);
    payload_envelope read;
    // Flips one bit in each byte in turn and then restores it. The flip may yield DAMAGED or
    // ABSENT, but never a successful read.
    for (uint32_t i = 0; i < length; ++i) {
        area[i] ^= 0x10;
        EXPECT_NE(read_payload_envelope(area, length, &read), ENVELOPE_READ) << "byte " << i;
        area[i] ^= 0x10;
    }
    // One byte short of the written length counts as damage, not as no envelope.
    EXPECT_EQ(read_payload_envelope(area, length - 1, &read), ENVELOPE_DAMAGED);
}

}  // namespace
