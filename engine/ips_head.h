// Building the head of an IPS run's output: the part the records write, made from the input's
// bytes with every record carried out over them, in windows small enough to stay in the
// processor's cache, each written to the output once.
#pragma once

#include <cstdint>

#include "engine/patch_cursor.h"

// The head is built in windows of this many bytes.
constexpr uint32_t IPS_WINDOW_SIZE = 1 << 17;

// At most this many entries (4 bytes each) in the index of which records touch which window; a
// patch of more records walks them all for every window instead: slower, in the same memory.
constexpr uint32_t IPS_INDEX_LIMIT = 1 << 22;

// Writes the output's first head_size bytes: the input's (zeros past its end) with the records
// after records.pos carried out over them in patch order, each at its offset plus shift in the
// file (bytes that would fall before the file's start are left out). Indexes at most index_limit
// entries. 0 after saying what failed, or quietly when an ending signal came.
[[nodiscard]] int build_ips_head(intptr_t output, const char* output_name, const char* input_name,
                                 const patch_cursor& records, int64_t shift, uint64_t head_size,
                                 uint32_t index_limit);

// Carries out the records after records.pos over size bytes of a file held at bytes, which start
// at file offset start, as a window of the head is built.
void place_ips_records(const patch_cursor& records, int64_t shift, uint8_t* bytes, uint64_t start,
                       uint32_t size);
