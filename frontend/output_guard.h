// The guards around the output file, run before anything is loaded or copied.
#pragma once

// 1 when path names an existing regular file, whether or not it can be read; a folder or a FIFO is
// not one.
[[nodiscard]] int file_exists(const char* path);

// Whether the run may write output_name for the input argument, in two steps, between which a run
// may check its input. First the refusals, which never ask: the output is the input (by its text
// or by being the same file) or the stub's own file, own_file. 1 to go on, 0 to stop the run.
[[nodiscard]] int refuse_self_target(const char* input, const char* output_name,
                                     const char* own_file);

// What the question before an existing output is replaced came to.
enum replace_answer {
    REPLACE_REFUSED = 0,     // stop the run
    NOTHING_TO_REPLACE = 1,  // no output there: go on, and replace none that appears meanwhile
    REPLACE_ALLOWED = 2,     // the player said yes
};

// Then the question before an existing output is replaced.
[[nodiscard]] replace_answer ask_before_replacing(const char* output_name);
