// Carries out a BPS patch: the target built front to back from the source, the patch and itself.
#pragma once

#include <cstdint>

#include "engine/apply_result.h"
#include "engine/bps_format.h"
#include "engine/byte_store.h"
#include "engine/target_writer.h"
#include "platform/platform.h"

// The target's checksum in pieces (see engine/target_writer.h), under the names the checked run
// knows them by.
using bps_crc_piece = crc_piece;
using bps_crc_pieces = crc_pieces;

// Whether a run that defers long stretches leaves this action's checksum to the check: the one
// test both the run and the check's plan of cut points go by.
inline bool bps_stretch_deferred(const bps_action& action, uint64_t deferred_from)
{
    return (action.kind == BPS_SOURCE_READ || action.kind == BPS_SOURCE_COPY) &&
           action.length >= deferred_from;
}

// Where a run reads and writes: the source is the source store's bytes from source_start on, the
// target goes to the target store from target_start on, and is read back from there, since a
// TargetCopy may read what was written long before.
struct bps_files {
    const byte_store* source;
    uint64_t source_start;
    const byte_store* target;
    uint64_t target_start;
    const copy_progress* progress;  // told how much of the target is written, when given
    bps_crc_pieces* crc_pieces;     // when given, *target_crc is left 0 and the pieces are filled
};

// Builds the target of a patch that judge_bps_patch found sound, and stores its CRC-32 in
// *target_crc. Memory stays within a few MiB whatever the sizes. Says nothing: what failed is in
// the result (APPLY_INTERRUPTED when an ending signal came).
[[nodiscard]] apply_result apply_bps_patch(const bps_patch& patch, const bps_files& files,
                                           uint32_t* target_crc);
