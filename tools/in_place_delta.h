// A delta whose unchanged bytes stay at their own positions, as UPS and PPF describe one: the
// target built front to back from the base, read through a window, and given to a delta_sink as
// operations, its CRC-32 taken on the way. Builder only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/delta_ops.h"
#include "tools/patch_convert.h"

// The base read through a window, so that byte-by-byte reads cost one system call a window.
struct base_reader {
    conversion_base base;
    std::vector<uint8_t> window;
    uint64_t window_start;
    size_t window_length;
};

void begin_base_reader(base_reader* reader, const conversion_base& base);

// Sets *byte to the base's byte at position (a zero past its end); 0 on a read error.
[[nodiscard]] int read_base_byte(base_reader* reader, uint64_t position, uint8_t* byte);

// *crc updated with the base's bytes from from on, length of them (all within the base); 0 on a
// read error.
[[nodiscard]] int add_base_crc(base_reader* reader, uint64_t from, uint64_t length, uint32_t* crc);

// A target being given to a sink: kept stretches of the base and new bytes, in target order.
struct in_place_target {
    base_reader* reader;
    const delta_sink* sink;
    uint64_t size;               // target bytes described so far, pending ones included
    uint64_t kept_length;        // a pending stretch kept as it is, ending at size
    std::vector<uint8_t> fresh;  // or pending new bytes, ending at size
    uint32_t crc;                // of the bytes handed to the sink
    std::string problem;         // why it stopped, when the base could not be read
};

void begin_in_place_target(in_place_target* target, base_reader* reader, const delta_sink* sink);

// The next length bytes are the base's at the same positions (zero bytes past its end); 0 when
// the sink stopped or the base could not be read.
[[nodiscard]] int keep_base_bytes(in_place_target* target, uint64_t length);

// The next length bytes are these.
[[nodiscard]] int put_new_bytes(in_place_target* target, const uint8_t* bytes, uint64_t length);

// Hands what is pending to the sink.
[[nodiscard]] int finish_in_place_target(in_place_target* target);
