// A zlib stream (RFC 1950 around RFC 1951's deflate) decoded into memory: what a stub needs to take
// a deflated payload, in a few KiB of code rather than zlib's general inflate.
#pragma once

#include <cstdint>

// Inflates the zlib stream of in_size bytes at in into out, which holds out_size bytes; 1 only
// when the stream is sound (its header, every block, and its Adler-32), ends exactly at in_size,
// and gives exactly out_size bytes.
[[nodiscard]] int inflate_zlib(const uint8_t* in, uint64_t in_size, uint8_t* out,
                               uint64_t out_size);
