// Making a delta from two files: the matcher behind `tarnfix diff` and `make --target`. Builder
// only.
//
// The source is indexed by a hash of 8 bytes at every stride-th position (stride 1 for sources up
// to 32 Mi bytes, larger beyond, so that the index stays within 128 MiB), in buckets of four. The
// target is walked front to back. At each position the cheap candidates come first: the source at
// the target's own position (a SourceRead), the source at the distance of the last copy (the rest
// of a moved or shifted block after an edit), the last target copy's distance and the byte before
// (a fill); then the source index and an index of the target's own new bytes, for repeats of what
// the source does not hold. Each candidate is stretched forwards, and backwards into the new bytes
// not yet written; the one that saves the most bytes of the BPS encoding wins, unless one starting
// up to four bytes on saves more than the bytes it leaves new.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/delta_ops.h"

// Told how far a creation has come: done counts the source's bytes indexed, then the target's bytes
// matched, of total (both sizes). Between its calls the creator reads the source anywhere and the
// target anywhere before the done position, so a receiver may let the system drop those pages and
// read them again when they are touched.
struct creator_progress {
    void (*report)(void* context, uint64_t done, uint64_t total);
    void* context;
};

// Passes to sink, in target order, operations that build target from source; 0 when the sink
// stopped. Uses a second thread for the index.
[[nodiscard]] int create_delta(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                               uint64_t target_size, const delta_sink& sink,
                               const creator_progress* progress);

// A whole BPS patch from source to target, with metadata, into *patch; null, or why it could not.
const char* create_bps_patch(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                             uint64_t target_size, const std::string& metadata,
                             const creator_progress* progress, std::vector<uint8_t>* patch);
