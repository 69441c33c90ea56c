// xdelta3's LZMA sections: each section kind's compressed sections are consecutive slices of one xz
// stream that is flushed at every section's end and never finished, so one decoder per kind lives
// for the whole file.
#include <lzma.h>

#include "tools/vcdiff_secondary.h"

struct lzma_sections {
    lzma_stream streams[VCDIFF_SECTION_KINDS];
    bool started[VCDIFF_SECTION_KINDS];
};

lzma_sections* lzma_sections_begin()
{
    auto* sections = new lzma_sections();
    for (lzma_stream& stream : sections->streams) stream = LZMA_STREAM_INIT;
    return sections;
}

void lzma_sections_end(lzma_sections* sections)
{
    for (int kind = 0; kind < VCDIFF_SECTION_KINDS; ++kind)
        if (sections->started[kind]) lzma_end(&sections->streams[kind]);
    delete sections;
}

const char* lzma_decode(lzma_sections* sections, vcdiff_section_kind kind, const uint8_t* payload,
                        size_t payload_size, uint8_t* out, size_t out_size)
{
    lzma_stream& stream = sections->streams[kind];
    if (!sections->started[kind]) {
        if (lzma_stream_decoder(&stream, LZMA_MEMORY_LIMIT, LZMA_TELL_NO_CHECK) != LZMA_OK)
            return "the LZMA decoder cannot start";
        sections->started[kind] = true;
    }
    stream.next_in = payload;
    stream.avail_in = payload_size;
    stream.next_out = out;
    stream.avail_out = out_size;
    while (stream.avail_out > 0) {
        const lzma_ret result = lzma_code(&stream, LZMA_RUN);
        if (result == LZMA_MEMLIMIT_ERROR) return "an LZMA section needs too large a dictionary";
        if (result == LZMA_STREAM_END) return "an LZMA section ends its stream";
        if (result != LZMA_OK && result != LZMA_NO_CHECK) return "an LZMA section does not decode";
        if (stream.avail_in == 0 && stream.avail_out > 0) {
            // The decoder may still hold output for bytes it has taken.
            const size_t before = stream.avail_out;
            const lzma_ret more = lzma_code(&stream, LZMA_RUN);
            if ((more != LZMA_OK && more != LZMA_NO_CHECK) || stream.avail_out == before)
                return "an LZMA section decodes to less than its stated size";
        }
    }
    if (stream.avail_in != 0) return "an LZMA section has bytes past its stated size";
    // The decoder may have taken every byte yet still hold output: then the section says too
    // little.
    uint8_t beyond;
    stream.next_out = &beyond;
    stream.avail_out = 1;
    const lzma_ret result = lzma_code(&stream, LZMA_RUN);
    if ((result == LZMA_OK || result == LZMA_NO_CHECK) && stream.avail_out == 0)
        return "an LZMA section decodes to more than its stated size";
    return nullptr;
}
