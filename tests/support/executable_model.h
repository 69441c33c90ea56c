// A model of what makes a stub a whole program, written apart from the builder's check so that the
// two can be fuzzed against each other: the parts an ELF (64-bit, little-endian) or PE file says
// it holds, each as a stretch of the file, and whether it is of a platform stubs are built for.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnfix_model {

struct claimed_stretch {
    uint64_t offset;
    uint64_t length;
};

struct executable_claims {
    bool recognised;  // an ELF or PE header of a stub's platform, with the tables it needs
    std::vector<claimed_stretch> stretches;
};

executable_claims claims_of_executable(const std::vector<uint8_t>& file);

// The model's verdict: recognised, and every claimed stretch inside the file.
bool model_whole_executable(const std::vector<uint8_t>& file);

}  // namespace tarnfix_model
