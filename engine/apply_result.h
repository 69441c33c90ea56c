// What an applier's run came to. The engine says nothing itself: it returns this, and the front
// end puts it in words (or a page shows it, or a test compares it).
#pragma once

#include <cstdint>

enum apply_status {
    APPLY_DONE = 0,
    APPLY_INTERRUPTED,    // an ending signal came: the run ends without a word
    APPLY_READ_FAILED,    // reading `file` failed
    APPLY_WRITE_FAILED,   // writing the output failed
    APPLY_NO_MEMORY,      // memory for the run's buffers could not be had
    APPLY_DAMAGED,        // the patch's bytes do not hold what its check promised
    APPLY_NO_IPS_HEADER,  // an IPS patch without its "PATCH" header; nothing was written
    APPLY_NO_IPS_END,     // an IPS patch whose records end before "EOF", at `position`
};

// The file a read or a write failed on.
enum apply_file {
    APPLY_FILE_NONE,
    APPLY_FILE_INPUT,
    APPLY_FILE_OUTPUT,
};

struct apply_result {
    apply_status status;
    apply_file file;
    uint64_t position;  // the patch offset the status applies to, where it names one
};

inline apply_result apply_done()
{
    return {APPLY_DONE, APPLY_FILE_NONE, 0};
}

inline apply_result apply_failed(apply_status status, apply_file file = APPLY_FILE_NONE,
                                 uint64_t position = 0)
{
    return {status, file, position};
}
