// The one place that tells patch formats apart, by their first bytes.
#pragma once

#include <cstdint>

enum patch_format {
    FORMAT_UNKNOWN,
    FORMAT_IPS,     // "PATCH"
    FORMAT_BPS,     // "BPS1"
    FORMAT_VCDIFF,  // 0xD6 0xC3 0xC4 (xdelta)
    FORMAT_UPS,     // "UPS1"
    FORMAT_PPF1,    // "PPF10"
    FORMAT_PPF2,    // "PPF20"
    FORMAT_PPF3,    // "PPF30"
};

// The format whose magic data starts with; FORMAT_UNKNOWN when none.
[[nodiscard]] patch_format identify_patch_format(const uint8_t* data, uint64_t size);

// The format's name as authors know it ("IPS", "BPS", "VCDIFF", "UPS", "PPF 1.0", ...).
const char* patch_format_name(patch_format format);

// 1 for the formats a stub applies itself (IPS, BPS); the others are converted by the builder.
inline int stub_applies_format(patch_format format)
{
    return format == FORMAT_IPS || format == FORMAT_BPS;
}
