// The run of an IPS patch that records no base: copied and applied as it is.
#pragma once

#include <cstdint>

#include "engine/patch_format.h"
#include "engine/patch_image.h"
#include "frontend/output_guard.h"

// Copies the input and applies the patch to the copy, cut to cut (NO_CUT: not cut), which takes
// the output's name once whole, as the player's answer allows; the run goes by the IPS verdict in
// the patch's summary (bytes of another format are read as IPS, and refused). Says what failed.
void patch_unchecked(const embedded_patch& patch, const patch_summary& summary, uint64_t cut,
                     const char* input, const char* output_name, replace_answer answer);
