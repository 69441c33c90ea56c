// VCDIFF for the tests: an in-memory model of what applying a patch does, RFC 3284 with xdelta3's
// checksum, application header and DJW, FGK and LZMA sections, written apart from the converter so
// that the two can be checked against each other.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnfix_model {

struct vcdiff_outcome {
    bool valid;                   // the patch is sound, and every window's checksum matches
    std::vector<uint8_t> target;  // what it makes of the source, when valid
};

// Applies patch to source, refusing anything unsound. It takes the converter's bounds (windows and
// decoded sections of at most 32 MiB, LZMA decoders of at most 24 MiB), so that both refuse alike.
vcdiff_outcome apply_vcdiff_model(const std::vector<uint8_t>& patch,
                                  const std::vector<uint8_t>& source);

}  // namespace tarnfix_model
