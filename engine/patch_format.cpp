// Patch formats by their first bytes.
#include "engine/patch_format.h"

#include <cstring>

namespace {

struct format_magic {
    patch_format format;
    const char* magic;
    uint32_t length;
    const char* name;
};

// "PPF" alone is not enough: its version byte pair tells the layouts apart.
const format_magic FORMATS[] = {
    {FORMAT_IPS, "PATCH", 5, "IPS"},
    {FORMAT_BPS, "BPS1", 4, "BPS"},
    {FORMAT_VCDIFF, "\xD6\xC3\xC4", 3, "VCDIFF"},
    {FORMAT_UPS, "UPS1", 4, "UPS"},
    {FORMAT_PPF1, "PPF10", 5, "PPF 1.0"},
    {FORMAT_PPF2, "PPF20", 5, "PPF 2.0"},
    {FORMAT_PPF3, "PPF30", 5, "PPF 3.0"},
};

}  // namespace

patch_format identify_patch_format(const uint8_t* data, uint64_t size)
{
    for (const format_magic& entry : FORMATS)
        if (size >= entry.length && memcmp(data, entry.magic, entry.length) == 0)
            return entry.format;
    return FORMAT_UNKNOWN;
}

const char* patch_format_name(patch_format format)
{
    for (const format_magic& entry : FORMATS)
        if (entry.format == format) return entry.name;
    return "unknown";
}
