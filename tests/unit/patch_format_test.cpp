#include "engine/patch_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PatchFormat, EachMagicNamesItsFormat)
{
    const struct {
        const char* start;
        size_t length;
        patch_format format;
    } cases[] = {
        {"PATCHEOF", 8, FORMAT_IPS},
        {"BPS1\x80", 5, FORMAT_BPS},
        {"\xD6\xC3\xC4\x00", 4, FORMAT_VCDIFF},
        {"UPS1", 4, FORMAT_UPS},
        {"PPF10", 5, FORMAT_PPF1},
        {"PPF20", 5, FORMAT_PPF2},
        {"PPF30\x02", 6, FORMAT_PPF3},
        {"PPF40", 5, FORMAT_UNKNOWN},
        {"PATC", 4, FORMAT_UNKNOWN},
        {"", 0, FORMAT_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(identify_patch_format(reinterpret_cast<const uint8_t*>(c.start), c.length),
                  c.format)
            << patch_format_name(c.format);
}

}  // namespace
