// Building the head of an IPS run's output: the part the records write, made from the input's
// bytes with every record carried out over them, in windows small enough to stay in the
// processor's cache, each written to the output once.
#pragma once

#include <cstdint>

#include "engine/apply_result.h"
#include "engine/byte_store.h"
#include "engine/patch_cursor.h"

// The head is built in windows of this many bytes.
constexpr uint32_t IPS_WINDOW_SIZE = 1 << 17;

// At most this many entries (4 bytes each) in the index of which records touch which window; a
// patch of more records walks them all for every window instead: slower, in the same memory.
constexpr uint32_t IPS_INDEX_LIMIT = 1 << 22;

// Where a run puts the records, and what it learns of the head it builds.
struct ips_head_plan {
    int64_t shift;  // the file offset of the records' offset 0: +512 past a copier header the
                    // base lacks, -512 for one the input lacks, else 0
    uint64_t
        crc_from;     // the head's CRC-32 is taken of its bytes from here on (IPS_NO_CHECKSUM: not)
    uint32_t crc;     // that CRC-32, once the head is built
    int copied_head;  // 1 when the output holds the input's bytes below the head already (the copy
                      // left none out): then only the windows records touch are written, the
                      // others only read where the checksum needs them
};

// A crc_from for a run that wants no checksum of its head.
constexpr uint64_t IPS_NO_CHECKSUM = UINT64_MAX;

// How many bytes of the output the records write, shifted: the head a run builds.
inline uint64_t ips_head_size(uint32_t reach, int64_t shift)
{
    const int64_t end = int64_t{reach} + shift;
    return reach != 0 && end > 0 ? static_cast<uint64_t>(end) : 0;
}

// Whether a run's copy should take the head as well (and the plan say copied_head): where more of
// the input follows the head than the head holds, the kernel's copy of the head costs less than
// writing its untouched windows, and the platform's copy may take the head then in any case.
inline int ips_copy_takes_head(uint64_t input_size, uint64_t head_size)
{
    return input_size > head_size && input_size - head_size > head_size;
}

// Writes the output's first head_size bytes: the input's (zeros past its end) with the records
// after records.pos carried out over them in patch order, each at its offset plus plan->shift in
// the file (bytes that would fall before the file's start are left out), and sets plan->crc.
// Indexes at most index_limit entries. Says what failed, or APPLY_INTERRUPTED when an ending signal
// came.
[[nodiscard]] apply_result build_ips_head(const byte_store& output, const byte_store& input,
                                          const patch_cursor& records, uint64_t head_size,
                                          uint32_t index_limit, ips_head_plan* plan);

// Carries out the records after records.pos over size bytes of a file held at bytes, which start
// at file offset start, as a window of the head is built.
void place_ips_records(const patch_cursor& records, int64_t shift, uint8_t* bytes, uint64_t start,
                       uint32_t size);
