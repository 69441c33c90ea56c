// The console's progress line.
#include "frontend/progress_line.h"

#include <cstring>

namespace {

// The label, a blank and the percentage in three places, so that each rewrite covers the last.
size_t line_length(const progress_line* line)
{
    return strlen(line->label) + 5;
}

}  // namespace

void progress_begin(progress_line* line, const char* label, uint32_t now_ms)
{
    *line = {label, now_ms, -1};
}

size_t progress_update(progress_line* line, uint64_t done, uint64_t total, uint32_t now_ms,
                       char* text)
{
    const size_t label_length = strlen(line->label);
    if (total == 0 || label_length + 7 > PROGRESS_TEXT_CAPACITY) return 0;
    if (static_cast<uint32_t>(now_ms - line->started_ms) < PROGRESS_DELAY_MS) return 0;

    // The whole percentage, in 32 bits: both halved alike until the total fits 25 bits lose only
    // what a percentage does not show, and no 64-bit division is linked into a 32-bit stub.
    if (done > total) done = total;
    while (total > 0x1FFFFFF) {
        total >>= 1;
        done >>= 1;
    }
    const unsigned percent = static_cast<unsigned>(done) * 100u / static_cast<unsigned>(total);
    if (static_cast<int>(percent) == line->shown) return 0;
    line->shown = static_cast<int>(percent);

    size_t length = 0;
    text[length++] = '\r';
    memcpy(text + length, line->label, label_length);
    length += label_length;
    text[length++] = ' ';
    text[length++] = percent >= 100 ? static_cast<char>('0' + percent / 100) : ' ';
    text[length++] = percent >= 10 ? static_cast<char>('0' + percent / 10 % 10) : ' ';
    text[length++] = static_cast<char>('0' + percent % 10);
    text[length++] = '%';
    return length;
}

size_t progress_clear(progress_line* line, char* text)
{
    if (line->shown < 0) return 0;
    line->shown = -1;
    const size_t blanks = line_length(line);
    if (blanks + 2 > PROGRESS_TEXT_CAPACITY) return 0;
    text[0] = '\r';
    memset(text + 1, ' ', blanks);
    text[blanks + 1] = '\r';
    return blanks + 2;
}
