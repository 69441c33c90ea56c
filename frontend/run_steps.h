// The steps the checked and the unchecked run share: the progress shown on a terminal, the copy,
// the room on the disk, the cut, and placing or dropping the new output.
#pragma once

#include <cstdint>

#include "frontend/output_guard.h"
#include "frontend/progress_line.h"
#include "frontend/stub_texts.h"
#include "platform/platform.h"

// How far a long step has come, shown on a terminal only: a transcript in a file or pipe stays as
// it was. The line is gone again before the next message.
struct shown_progress {
    progress_line line;
    copy_progress report;
    const copy_progress* given;  // null where nothing is shown
};

void begin_progress(shown_progress* shown, stub_line label);
void end_progress(shown_progress* shown);

// Copies the input into a new output, leaving out the head below skip where the run writes it.
[[nodiscard]] int copy_with_progress(intptr_t input, const char* output_name, uint64_t skip,
                                     pending_output* output);

// Ends a run whose new output is not to be placed: an ending signal ends the process once it is
// gone.
void drop_output(pending_output* output);

// Places a whole, checked output; a failed close or move can mean bytes that never reached it.
// Where the player was not asked (no old output was there), a file that took the output's name
// meanwhile is never replaced unasked: the question comes now. 1 when the output took its name.
int place_output(pending_output* output, const char* output_name, replace_answer answer);

// 1 when the disk can hold an output of size bytes: never one past what a file's length can be.
[[nodiscard]] int disk_holds(const char* output_name, uint64_t size);

// 1 when the input is as it was when it was opened; else says so.
[[nodiscard]] int input_held_still(intptr_t input, const input_watch& watch);

// Cuts an output longer than cut (NO_CUT: none) to it; 0 after saying it failed.
[[nodiscard]] int cut_output(const pending_output& output, const char* output_name, uint64_t cut);
