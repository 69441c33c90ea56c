// Carries out a BPS patch: the target built front to back from the source, the patch and itself.
#pragma once

#include <cstdint>

#include "engine/bps_format.h"
#include "platform/platform.h"

// Where a run reads and writes: the source is the input's bytes from source_start on, the target
// goes to the output from target_start on. The output must be open for reading and writing, since
// a TargetCopy may read back what was written long before.
struct bps_files {
    intptr_t input;
    const char* input_name;
    uint64_t source_start;
    intptr_t output;
    const char* output_name;
    uint64_t target_start;
    const copy_progress* progress;  // told how much of the target is written, when given
};

// Builds the target of a patch that judge_bps_patch found sound, and stores its CRC-32 in
// *target_crc. Memory stays within a few MiB whatever the sizes. 0 after saying what failed, or
// quietly when an ending signal came.
[[nodiscard]] int apply_bps_patch(const bps_patch& patch, const bps_files& files,
                                  uint32_t* target_crc);
