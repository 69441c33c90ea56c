// The LZMA sections of a build made without liblzma: refused, with the reason.
#include "tools/vcdiff_secondary.h"

struct lzma_sections {};

lzma_sections* lzma_sections_begin()
{
    return new lzma_sections();
}

void lzma_sections_end(lzma_sections* sections)
{
    delete sections;
}

const char* lzma_decode(lzma_sections*, vcdiff_section_kind, const uint8_t*, size_t, uint8_t*,
                        size_t)
{
    return "LZMA sections cannot be read by this build of tarnfix (made without liblzma)";
}
