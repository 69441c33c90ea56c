// Carries out the records of an IPS patch on the copy of a file.
#pragma once

#include "engine/ips_format.h"
#include "engine/ips_head.h"
#include "engine/patch_cursor.h"

// Applies the patch under cursor (pos at 0) to output, an open platform file handle of a copy of
// the input (open for reading as input, named input_name), both of which the caller closes, and
// reports on the console, naming the output output_name; verdict is judge_ips_patch of the same
// patch. The output's bytes below the patch's reach (shifted as plan says) are built from the input
// with every record carried out over them, so the copy may leave them out; the bytes above are the
// copy's; plan->crc is the CRC-32 of the head built. Returns 1 when the end marker was reached and
// every byte was written (the caller then says so), else 0 after saying why; the caller then
// discards the output. On return pos stands after the last field taken.
[[nodiscard]] int apply_ips_patch(intptr_t output, const char* output_name, intptr_t input,
                                  const char* input_name, const ips_verdict& verdict,
                                  patch_cursor* cursor, ips_head_plan* plan);
