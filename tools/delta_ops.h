// A delta as the operations that build a target front to back from a source: what the decoders of
// other formats and the patch creator produce, and what an encoder (BPS) consumes. Builder only.
#pragma once

#include <cstdint>

// Receives a target's operations in target order. Each call returns 1, or 0 to stop the producer
// (the receiver failed, and says why itself).
struct delta_sink {
    // length bytes of the source from offset from.
    int (*source_copy)(void* context, uint64_t from, uint64_t length);
    // length bytes of the target already built, from offset from (before the current position);
    // the stretch may reach into what this operation itself writes, byte by byte.
    int (*target_copy)(void* context, uint64_t from, uint64_t length);
    // length new bytes.
    int (*literal)(void* context, const uint8_t* bytes, uint64_t length);
    void* context;
};
