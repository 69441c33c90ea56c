// UPS patches for the tests: a maker, and an in-memory model of applying one either way, written
// apart from the programs so that the two can be checked against each other.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnfix_model {

using bytes = std::vector<uint8_t>;

// A UPS patch that turns source into target (and target into source).
bytes make_ups_patch(const bytes& source, const bytes& target);

// The footer's and sizes' fields of a patch put right again after its body was changed: the
// source's and target's CRC-32s given, the patch's own recomputed.
void reseal_ups_patch(bytes* patch, uint32_t source_crc, uint32_t target_crc);

struct ups_outcome {
    bool valid;    // the patch is sound, input is its source or its target, the output checks
    bytes output;  // when valid
};

// Applies patch to input either way; without check_output, whatever the output's CRC-32.
ups_outcome apply_ups_model(const bytes& patch, const bytes& input, bool check_output = true);

}  // namespace tarnfix_model
