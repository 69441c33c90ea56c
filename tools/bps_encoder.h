// Writes a BPS patch from a delta's operations: what the converters and the creator emit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/delta_ops.h"

// A BPS patch being written. Fill it through bps_encoder_sink, then finish it.
struct bps_encoder {
    std::vector<uint8_t> patch;  // the actions until finished, then the whole patch
    std::string metadata;
    uint64_t source_size;
    uint64_t target_size;      // BPS_TARGET_SIZE_UNKNOWN: whatever the operations describe
    uint64_t output_pos;       // target bytes described so far
    uint64_t source_relative;  // SourceCopy's position, as an applier keeps it
    uint64_t target_relative;  // TargetCopy's position
    std::vector<uint8_t> pending_literal;  // new bytes not yet written as one TargetRead
};

// A target size that is learned from the operations, for producers that only know it at the end.
constexpr uint64_t BPS_TARGET_SIZE_UNKNOWN = UINT64_MAX;

// Starts a patch from a source of source_size bytes to a target of target_size, with metadata.
void bps_encoder_begin(bps_encoder* encoder, uint64_t source_size, uint64_t target_size,
                       const std::string& metadata);

// The sink that appends operations to encoder. A source_copy at the target's own position becomes
// a SourceRead; neighbouring literals become one TargetRead. It returns 0 (and stops the producer)
// for an operation that reaches past the source, what was built, or the target's size.
delta_sink bps_encoder_sink(bps_encoder* encoder);

// Ends the patch with its header, the CRC-32s of the source and the target, and its own; 0 when
// the operations did not describe exactly target_size bytes (when it was given).
[[nodiscard]] int bps_encoder_finish(bps_encoder* encoder, uint32_t source_crc,
                                     uint32_t target_crc);
