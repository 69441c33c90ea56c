// Fuzzes the UPS converter against the model. The input's first bytes choose the sizes and which
// way the patch is read; the rest are hunks, sealed into a patch with right checksums (the
// target's taken from the model's run) so that most inputs reach the hunks. The converter's
// verdict must be the model's, and the BPS it makes must give the model's result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/platform.h"
#include "tests/support/bps_model.h"
#include "tests/support/ups_model.h"
#include "fuzz/conversion_harness.h"

namespace {

using tarnfix_model::bytes;

void put_le32(bytes* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

bytes seal(uint64_t source_size, uint64_t target_size, const uint8_t* hunks, size_t count,
           uint32_t source_crc, uint32_t target_crc)
{
    bytes patch = {'U', 'P', 'S', '1'};
    tarnfix_model::put_bps_number(&patch, source_size);
    tarnfix_model::put_bps_number(&patch, target_size);
    patch.insert(patch.end(), hunks, hunks + count);
    put_le32(&patch, source_crc);
    put_le32(&patch, target_crc);
    put_le32(&patch, tarnfix_model::model_crc32(patch));
    return patch;
}

// The converter's run over base through the BPS encoder: the BPS, or empty when it refused.
bytes converted(const bytes& patch, const bytes& base)
{
    return converted_by(convert_ups, "ups", patch, base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1 << 16) return -1;

    // Raw bytes after the magic, whatever they hold.
    bytes raw = {'U', 'P', 'S', '1'};
    raw.insert(raw.end(), data, data + size);
    const bytes small_base(40, 3);
    if (converted(raw, small_base).empty() == tarnfix_model::apply_ups_model(raw, small_base).valid)
        abort();

    // A sealed patch over a made-up source.
    const uint64_t source_size = (uint64_t(data[0]) << 8 | data[1]) & 0xFFF;
    const uint64_t target_size = (uint64_t(data[2]) << 8 | data[3]) & 0xFFF;
    const bool reverse = data[0] & 0x80;
    bytes source(source_size);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 3);
    const uint32_t source_crc = tarnfix_model::model_crc32(source);
    bytes patch = seal(source_size, target_size, data + 4, size - 4, source_crc, 0);
    const tarnfix_model::ups_outcome unchecked =
        tarnfix_model::apply_ups_model(patch, source, false);
    bytes base = source;
    if (unchecked.valid) {
        patch = seal(source_size, target_size, data + 4, size - 4, source_crc,
                     tarnfix_model::model_crc32(unchecked.output));
        if (reverse) base = unchecked.output;
    }
    const tarnfix_model::ups_outcome expected = tarnfix_model::apply_ups_model(patch, base);
    const bytes bps = converted(patch, base);
    if (bps.empty() == expected.valid) abort();
    if (!expected.valid) return 0;
    const tarnfix_model::bps_outcome applied = tarnfix_model::apply_bps_model(bps, base);
    if (!applied.valid || applied.target != expected.output) abort();
    return 0;
}
