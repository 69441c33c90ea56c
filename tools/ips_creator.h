// Making an IPS patch from two files, for `tarnfix diff` to a .ips name. Builder only.
#pragma once

#include <cstdint>
#include <vector>

// The largest result an IPS patch can describe: its offsets are 3 bytes.
constexpr uint64_t IPS_LARGEST_RESULT = uint64_t{1} << 24;

// Writes an IPS patch that makes target from source into *patch: records for the bytes that differ
// (a fill as a run record), none starting at the end marker's offset, and after the end marker the
// result's size (3 bytes, big-endian) when it is shorter than the source. Null, or why the pair
// does not fit IPS.
const char* create_ips_patch(const uint8_t* source, uint64_t source_size, const uint8_t* target,
                             uint64_t target_size, std::vector<uint8_t>* patch);
