/*
 * Drives the BPS encoder through its delta_sink, as a producer would. The first test checks that
 * the tests' BPS model rebuilds the target from the finished patch. The second checks that
 * operations no applier could perform are rejected, and that finish is refused before the target
 * is complete.
 */
#include "tools/bps_encoder.h"

#include <gtest/gtest.h>

#include "tests/support/bps_model.h"

namespace {

using tarnfix_model::bytes;

// Operations of every kind, fed as a producer would, give a patch the model applies to the target.
TEST(BpsEncoder, OperationsOfEveryKindMakeTheTarget)
{
    bytes source(300);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    bytes target;
    target.reserve(200);
    target.insert(target.end(), source.begin(), source.begin() + 50);  // in place: SourceRead
    target.insert(target.end(), source.begin() + 200, source.begin() + 260);  // SourceCopy forward
    target.insert(target.end(), source.begin() + 10, source.begin() + 20);    // and back
    const bytes fresh = {9, 8, 7, 6, 5};
    target.insert(target.end(), fresh.begin(), fresh.end());
    target.insert(target.end(), fresh.begin(), fresh.end());
    // Each new byte copies the one three back, so 7, 6, 5 repeats four times and the target ends
    // at 142 bytes.
    for (int i = 0; i < 12; ++i) target.push_back(target[target.size() - 3]);  // overlapping copy

    // The patch must work both when the target size is given at the start and when it is left
    // unknown.
    for (const uint64_t told_size : {uint64_t{target.size()}, BPS_TARGET_SIZE_UNKNOWN}) {
        bps_encoder encoder;
        bps_encoder_begin(&encoder, source.size(), told_size, "meta");
        const delta_sink sink = bps_encoder_sink(&encoder);
        ASSERT_TRUE(sink.source_copy(sink.context, 0, 50));
        ASSERT_TRUE(sink.source_copy(sink.context, 200, 60));
        ASSERT_TRUE(sink.source_copy(sink.context, 10, 10));
        // The five fresh bytes go in as two literals of 2 and 3 bytes. Their second copy comes
        // from target position 120 (50 + 60 + 10), where the first begins.
        ASSERT_TRUE(sink.literal(sink.context, fresh.data(), 2));
        ASSERT_TRUE(sink.literal(sink.context, fresh.data() + 2, 3));
        ASSERT_TRUE(sink.target_copy(sink.context, 120, 5));
        // Starting three bytes back from position 130, this copy overlaps the 12 bytes it writes.
        ASSERT_TRUE(sink.target_copy(sink.context, 127, 12));
        ASSERT_TRUE(bps_encoder_finish(&encoder, tarnfix_model::model_crc32(source),
                                       tarnfix_model::model_crc32(target)));

        const tarnfix_model::bps_outcome outcome =
            tarnfix_model::apply_bps_model(encoder.patch, source);
        ASSERT_TRUE(outcome.valid);
        EXPECT_EQ(outcome.target, target);
    }
}

TEST(BpsEncoder, RefusesWhatNoApplierCouldDo)
{
    bps_encoder encoder;
    bps_encoder_begin(&encoder, 10, 10, "");
    const delta_sink sink = bps_encoder_sink(&encoder);
    EXPECT_FALSE(sink.source_copy(sink.context, 5, 6));  // past the source
    EXPECT_FALSE(sink.target_copy(sink.context, 0, 1));  // nothing built yet
    EXPECT_TRUE(sink.source_copy(sink.context, 0, 4));
    // After 4 bytes, 7 more would make 11, past the target size of 10.
    EXPECT_FALSE(sink.literal(sink.context, reinterpret_cast<const uint8_t*>("1234567"), 7));
    EXPECT_FALSE(bps_encoder_finish(&encoder, 0, 0));  // 4 of 10 bytes
}

}  // namespace
