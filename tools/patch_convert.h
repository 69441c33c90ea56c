// Converters: patches of the formats a stub does not apply (VCDIFF, UPS, PPF), decoded against the
// base the author gives and proven by the format's own checks, as a delta's operations that the
// builder then carries as a BPS payload. Builder only.
#pragma once

#include <cstdint>
#include <string>

#include "tools/delta_ops.h"

// The base a patch is decoded against: an open platform file handle (platform_read_at) and its size.
struct conversion_base {
    intptr_t handle;
    uint64_t size;
};

// What a conversion found.
struct conversion_outcome {
    uint64_t target_size;  // the result's size and CRC-32, once converted
    uint32_t target_crc;
    std::string problem;  // when it failed: the format, the window or record, and the position
};

// Decodes patch (patch_size bytes in memory) against base, giving the result's operations to sink in
// target order. 1 when the whole result was produced and passed the format's checks; else 0 with
// outcome->problem set (or left empty when the sink stopped it, the sink having said why).
using patch_converter = int (*)(const uint8_t* patch, uint64_t patch_size,
                                const conversion_base& base, const delta_sink& sink,
                                conversion_outcome* outcome);

int convert_vcdiff(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                   const delta_sink& sink, conversion_outcome* outcome);
int convert_ups(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                const delta_sink& sink, conversion_outcome* outcome);
int convert_ppf(const uint8_t* patch, uint64_t patch_size, const conversion_base& base,
                const delta_sink& sink, conversion_outcome* outcome);
