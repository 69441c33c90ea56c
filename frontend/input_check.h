// Whether an input is the file a patch is for: its size and CRC-32 against what the self-patching
// file records of the base and of the result.
#pragma once

#include <cstdint>

#include "engine/patch_image.h"
#include "platform/platform.h"

// An input as one pass over it measured it.
struct input_measure {
    uint64_t size;
    uint32_t crc;       // of the whole input
    uint32_t body_crc;  // of all but its first COPIER_HEADER_SIZE bytes (0 when it is no longer)
};

enum input_match {
    INPUT_IS_BASE,           // the base itself
    INPUT_HAS_EXTRA_HEADER,  // the base with a copier header in front, which the output keeps
    INPUT_LACKS_HEADER,      // the base without its copier header, and so the output
    INPUT_ALREADY_PATCHED,   // the result itself (or its body, as the output would be)
    INPUT_IS_OTHER,
};

// How the input relates to the recorded base and result. A base whose size is a multiple of 1024
// may come with a copier header in front; one with a header (512 more) may come without it, where
// the record holds the bodies' CRC-32s (bodies_recorded).
[[nodiscard]] input_match match_input(const input_measure& input, const base_record& record,
                                      bool bodies_recorded);

// Reads the input once: its size and CRC-32s, and the CRC-32s of its parts from each of three
// tail starts on (the part a run copies as it is, for each way it may place the records).
// progress, when given, hears how far the pass has come. 0 after saying what failed, or quietly
// when an ending signal came.
[[nodiscard]] int measure_input(const char* input_name, const uint64_t tail_starts[3],
                                uint32_t tail_crcs[3], input_measure* measure,
                                const copy_progress* progress);

// Where the input's part that is checked starts: past an extra header, or at 0.
inline uint64_t checked_part_start(input_match match)
{
    return match == INPUT_HAS_EXTRA_HEADER ? COPIER_HEADER_SIZE : 0;
}
