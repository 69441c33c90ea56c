// Carries out a BPS patch: the target built front to back from the source, the patch and itself.
#pragma once

#include <cstdint>

#include "engine/bps_format.h"
#include "platform/platform.h"

// The target's checksum in pieces, for a run that leaves the CRC-32s of long stretches copied from
// the source (SourceRead, SourceCopy) to whoever reads the source anyway: pieces in target order,
// each either the run's own CRC-32 of what it wrote, or a stretch of the source (from, length)
// whose CRC-32 is to be joined in.
struct bps_crc_piece {
    uint64_t length;
    uint64_t from;  // a deferred piece's position in the source
    uint32_t crc;   // an own piece's CRC-32
    int deferred;
};

struct bps_crc_pieces {
    bps_crc_piece* pieces;  // room for at most twice the deferred stretches, and one
    uint32_t count;
    uint64_t deferred_from;  // stretches of the source of at least this many bytes are deferred
};

// Whether a run that defers long stretches leaves this action's checksum to the check: the one
// test both the run and the check's plan of cut points go by.
inline bool bps_stretch_deferred(const bps_action& action, uint64_t deferred_from)
{
    return (action.kind == BPS_SOURCE_READ || action.kind == BPS_SOURCE_COPY) &&
           action.length >= deferred_from;
}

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
    bps_crc_pieces* crc_pieces;     // when given, *target_crc is left 0 and the pieces are filled
};

// Builds the target of a patch that judge_bps_patch found sound, and stores its CRC-32 in
// *target_crc. Memory stays within a few MiB whatever the sizes. 0 after saying what failed, or
// quietly when an ending signal came.
[[nodiscard]] int apply_bps_patch(const bps_patch& patch, const bps_files& files,
                                  uint32_t* target_crc);
