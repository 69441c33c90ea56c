// The payload inside a loaded patch area: its envelope read, and a deflated payload inflated, in
// memory bounded by what its compressed bytes can give.
#pragma once

#include <cstdint>

#include "engine/patch_image.h"
#include "engine/payload_envelope.h"

// Deflate makes at most this many bytes of each byte it reads (zlib's own figure).
constexpr uint64_t DEFLATE_LARGEST_RATIO = 1032;

// The largest size a payload deflated to compressed_size bytes may state: what deflate can give,
// and what a stub can hold.
[[nodiscard]] uint64_t largest_inflated_size(uint64_t compressed_size);

// Reads the envelope at the start of a loaded patch into *envelope and leaves the patch as its
// payload: the bytes after the envelope, inflated into a heap block where they are deflated. A
// patch without an envelope stays as it is. 0, with the patch still to be released, when the
// envelope is damaged or the payload does not inflate to the size it states.
[[nodiscard]] int unwrap_embedded_patch(embedded_patch* patch, payload_envelope* envelope);
