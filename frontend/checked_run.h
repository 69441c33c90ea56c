// The checked run: a self-patching file that records its base, or carries a patch of a format that
// records its source (BPS).
#pragma once

#include <cstdint>

#include "engine/patch_format.h"
#include "engine/patch_image.h"

// Checks the input against what the patch is for (its summary's record where its format keeps one,
// else the file's base record), then patches it and checks the result; an IPS output is cut to cut
// (NO_CUT: not cut). The input is opened once, and the check, the copy and the records all read
// that one file. Where the input's size says it may be the base and its output fits on the disk,
// the output is made while the check reads the input: a new file without a name, thrown away
// unless the input proves right and unchanged and the player lets it replace an old output. Says
// what failed.
void patch_checked(const embedded_patch& patch, const patch_summary& summary, uint64_t cut,
                   const char* input, const char* output_name);
