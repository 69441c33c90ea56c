// How far a long step has come, as a percentage on one line of the console, rewritten in place and
// blanked before the next message, so that the screen ends as if it had never been there.
#pragma once

#include <cstddef>
#include <cstdint>

// A step shorter than this shows nothing.
constexpr uint32_t PROGRESS_DELAY_MS = 1000;

// What a line's text holds at most: "\r", the label and the percentage, or their blanking.
constexpr size_t PROGRESS_TEXT_CAPACITY = 40;

struct progress_line {
    const char* label;    // what the step is, before the percentage
    uint32_t started_ms;  // when the step began, on the platform's clock
    int shown;            // the percentage on the screen, -1 while there is none
};

void progress_begin(progress_line* line, const char* label, uint32_t now_ms);

// Writes into text (PROGRESS_TEXT_CAPACITY bytes) what brings the console's line up to date with
// done bytes of total at now_ms, and returns its length: 0, nothing to write, until the step has
// lasted PROGRESS_DELAY_MS and while the percentage stays; else a carriage return and the line.
size_t progress_update(progress_line* line, uint64_t done, uint64_t total, uint32_t now_ms,
                       char* text);

// Writes into text what blanks a shown line and leaves the cursor at its start, and returns its
// length; 0 when no line is shown.
size_t progress_clear(progress_line* line, char* text);
