// Carries out the records of an IPS patch on the copy of a file.
#pragma once

#include "engine/apply_result.h"
#include "engine/byte_store.h"
#include "engine/ips_format.h"
#include "engine/ips_head.h"
#include "engine/patch_cursor.h"

// Applies the patch under cursor (pos at 0) to output, a copy of input, reading input for the
// head; verdict is judge_ips_patch of the same patch. The output's bytes below the patch's reach
// (shifted as plan says) are built from the input with every record carried out over them, so the
// copy may leave them out (unless plan->copied_head says it holds them); the bytes above are the
// copy's; plan->crc is the CRC-32 of the head built. Done when the end marker was reached and every
// byte was written; otherwise the result says why (APPLY_NO_IPS_HEADER: nothing was written), and
// the caller discards the output. On return pos stands after the last field taken.
[[nodiscard]] apply_result apply_ips_patch(const byte_store& output, const byte_store& input,
                                           const ips_verdict& verdict, patch_cursor* cursor,
                                           ips_head_plan* plan);
