// BPS patches for the tests: an encoder that writes chosen actions, and an in-memory model of what
// applying a patch does, written apart from the programs so that the two can be checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfix_model {

using bytes = std::vector<uint8_t>;

// Appends number in the format's spelling.
void put_bps_number(bytes* out, uint64_t number);

// Writes a patch action by action over a source, building the target as it goes; finish() puts
// the header, the metadata and the footer around the actions.
struct bps_writer {
    explicit bps_writer(const bytes& source_bytes) : source(source_bytes) {}

    const bytes& source;
    bytes target;  // what the actions written so far make
    bytes actions;
    uint64_t source_pos = 0;  // SourceCopy's position
    uint64_t target_pos = 0;  // TargetCopy's position

    bps_writer& source_read(uint64_t length);
    bps_writer& target_read(const bytes& data);
    bps_writer& source_copy(uint64_t from, uint64_t length);
    bps_writer& target_copy(uint64_t from, uint64_t length);
    bytes finish(const std::string& metadata = "") const;
    // The same with the sizes and CRC-32s given, for sources and targets not held in memory.
    bytes finish_with(uint64_t source_size, uint32_t source_crc, uint64_t target_size,
                      uint32_t target_crc, const std::string& metadata) const;
};

// A patch that makes target from source, found by matching blocks: SourceRead where they agree in
// place, SourceCopy and TargetCopy where a block is found elsewhere, TargetRead for the rest.
bytes bps_diff(const bytes& source, const bytes& target, const std::string& metadata = "");

struct bps_outcome {
    bool valid;    // the patch is sound and its checksums match the source and itself
    bytes target;  // what it makes of the source, when valid
};

// Applies patch to source as the format says, refusing anything unsound; without check_target,
// whatever the target's CRC-32 in the patch.
bps_outcome apply_bps_model(const bytes& patch, const bytes& source, bool check_target = true);

uint32_t model_crc32(const bytes& data);

}  // namespace tarnfix_model
