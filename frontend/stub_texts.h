// The stub's own texts: every line a run says, in one place, so that a transcript can be read off
// here and the rest of the front end says what happened, not how it is worded.
#pragma once

#include <cstdint>

#include "engine/apply_result.h"
#include "engine/patch_image.h"
#include "frontend/input_check.h"

// The texts that carry no value. A leading '\r' clears a progress line that may stand on the
// console when the run fails midway.
enum stub_line {
    LINE_FAILED_TO_COPY,        // the input could not be copied
    LINE_CANT_COPY,             // the output would replace the input or the stub itself
    LINE_PATCH_DAMAGED,         // said before anything is written
    LINE_NO_MEMORY,             // said before anything is written
    LINE_FAILED_TO_INITIALIZE,  // the patch could not be loaded
    LINE_NAME_TOO_LONG,
    LINE_ALREADY_PATCHED,
    LINE_INPUT_CHANGED,
    LINE_KEEPS_HEADER,  // the input has a copier header the base lacks
    LINE_LACKS_HEADER,  // the input lacks the copier header the base has
    LINE_OK,
    LINE_PRESS_ANY_KEY,
    // Not lines of their own: a prompt the typed answer follows, and progress labels.
    LINE_DROP_PROMPT,
    LINE_COPYING,
    LINE_CHECKING,
    LINE_PATCHING,
};

// The text itself, for a prompt or a label.
const char* stub_text(stub_line line);

// Says a line.
void say(stub_line line);

// The lines with values in them.
void say_title(int version_major, int version_minor);  // and the empty line after it
void say_usage(const char* stub_path);
void say_failed_to_write(const char* output_name);
void say_no_room(const char* output_name, uint64_t size);
void say_not_the_file(const input_measure& measure, const base_record& record);
void say_check_failed(uint32_t crc, uint32_t needed_crc);
void say_patch_size(const char* format_name, uint32_t size);
void say_checked(uint64_t size, uint32_t crc);
void say_output(const char* output_name);
void say_replace_question(const char* output_name);  // the answer follows on the same line

// Says why a pass over the input failed, where it did.
void say_measure_result(const input_measure_job& job);

// Says what an applier's run came to, when it failed: the input and output are named as the
// player knows them. Nothing for APPLY_DONE or APPLY_INTERRUPTED.
void say_apply_result(const apply_result& result, const char* input_name, const char* output_name);
