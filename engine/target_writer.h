// The writer of a target built front to back, for any applier whose format makes its output that
// way (BPS now; a VCDIFF applier could use it as is): the applier walks its own actions and hands
// each to one of the procedures below, which place bytes at the written position.
//
// The target goes out through a ring that keeps what was last written (512 KiB, or 4 MiB once many
// copies reach farther), flushed a chunk at a time (the progress told after each) and checksummed
// as it goes. Short reads of the source, and of the target written farther back than the ring
// holds, come through caches of small blocks, so that a patch of many tiny actions costs memory
// copies rather than system calls; long ones go straight into the ring. A copy of the target that
// overlaps what it writes repeats a pattern: it is served from the ring by doubling the pattern,
// and its checksum is joined from its first bytes'. Long stretches of the source whose checksum
// the caller takes elsewhere are copied file to file in the kernel where both stores are platform
// files (the stores' handles).
//
// Use: begin_target, then any sequence of the place procedures, then end_target (always, also
// after a failure). A place procedure returning 0 has stored why in writer->result; the run
// should stop then. BPS maps SourceRead and SourceCopy to place_from_source (or, for a long one
// whose checksum the check takes, place_deferred_source), TargetRead to place_bytes and
// TargetCopy to place_from_target. A VCDIFF applier would map ADD to place_bytes, RUN to one byte
// and a copy of the target from the byte before, and COPY by its address to place_from_source
// (within the source segment) or place_from_target (within what the target has so far).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/apply_result.h"
#include "engine/byte_store.h"
#include "platform/platform.h"

// Written out at once; small enough to stay in the processor's cache.
constexpr size_t TARGET_CHUNK_SIZE = size_t{256} << 10;

// The ring holds the chunk being filled and what was written before it: TARGET_SMALL_RING_SIZE at
// first, enough for most copies of the target; once many short copies reach past it, it grows to
// TARGET_RING_SIZE, so that copies reaching back up to TARGET_RING_SIZE - TARGET_CHUNK_SIZE are
// memory copies. A ring taken large at once would cost a small target its first touches of pages.
constexpr size_t TARGET_SMALL_RING_SIZE = 2 * TARGET_CHUNK_SIZE;
constexpr size_t TARGET_RING_SIZE = size_t{4} << 20;

// The target's checksum in pieces, for a run that leaves the CRC-32s of long stretches copied from
// the source to whoever reads the source anyway: pieces in target order, each either the run's own
// CRC-32 of what it wrote, or a stretch of the source (from, length) whose CRC-32 is to be joined
// in.
struct crc_piece {
    uint64_t length;
    uint64_t from;  // a deferred piece's position in the source
    uint32_t crc;   // an own piece's CRC-32
    int deferred;
};

struct crc_pieces {
    crc_piece* pieces;  // room for at most twice the deferred stretches, and one
    uint32_t count;
    uint64_t deferred_from;  // stretches of the source of at least this many bytes are deferred
};

// Where a run reads and writes: the source is the source store's bytes from source_start on, the
// target goes to the target store from target_start on and is read back from there.
struct target_places {
    const byte_store* source;
    uint64_t source_start;
    const byte_store* target;
    uint64_t target_start;
    uint64_t target_size;           // the whole target's, for the progress
    const copy_progress* progress;  // told how much of the target is written, when given
    crc_pieces* pieces;             // when given, the pieces are filled instead of one CRC-32
};

// Blocks of a store, kept in the slot of their number modulo the slot count. Bytes of a block up
// to its slot's length are valid; a later read of what lies past them reads the block again.
struct block_cache {
    const byte_store* store;
    uint64_t start;  // the store offset of position 0
    apply_file file;
    size_t slots;
    uint8_t* blocks;    // slots blocks, or null until the first read
    uint64_t* numbers;  // the block each slot holds, plus one (0: none)
    uint32_t* lengths;  // its valid bytes
};

// The target as it is written: bytes before flushed are in the target store; those from the
// ring's origin on sit in the ring at their distance from the origin, modulo its size. The fields
// are the writer's own; a caller reads only result, places and written.
struct target_writer {
    target_places places;
    apply_result result;  // why a procedure returned 0
    uint8_t* ring;
    size_t ring_size;  // a power of two, a whole number of chunks
    uint64_t written;
    uint64_t flushed;  // at a chunk's start, counted from origin
    uint64_t origin;   // where the ring began to fill: the target's start, or past a kernel copy
    uint32_t crc;      // of the bytes counted since the last piece
    uint64_t crc_length;
    uint64_t summed_to;   // the bytes before are in crc, or not counted; ahead during a fill
    int counting;         // placed bytes are checksummed; not while a deferred stretch goes out
    int kernel_refused;   // the platform cannot copy between these files: never asked again
    uint64_t far_reads;   // short reads of the target past the ring so far
    int ring_kept_small;  // the larger ring could not be had: the small one serves on
    // The ring holds the source's bytes at source position (position + ahead_distance) at each
    // target position from written up to ahead_end, read ahead by the last long read of the
    // source; a read at the same distance again finds them in place.
    uint64_t ahead_end;
    uint64_t ahead_distance;
    uint64_t last_distance;  // the distance of the last long read of the source
    block_cache source;
    block_cache target;  // the target store, for copies reaching past the ring
};

// Prepares a writer over places, taking the ring's memory; 0 (result APPLY_NO_MEMORY) when it
// cannot be had.
[[nodiscard]] int begin_target(target_writer* writer, const target_places& places);

// Places length bytes given in memory (a literal).
[[nodiscard]] int place_bytes(target_writer* writer, const uint8_t* data, uint64_t length);

// Places length bytes of the source from position from.
[[nodiscard]] int place_from_source(target_writer* writer, uint64_t from, uint64_t length);

// Places length bytes of the target from position from, byte by byte in effect: a copy
// overlapping what it writes repeats the period between the two positions. from must lie before
// the written position (APPLY_DAMAGED otherwise).
[[nodiscard]] int place_from_target(target_writer* writer, uint64_t from, uint64_t length);

// Places a stretch of the source the checksum leaves to the caller (places.pieces must be given):
// a deferred piece is recorded for it, and it is copied in the kernel where it is long enough and
// both stores are platform files that the platform can copy between.
[[nodiscard]] int place_deferred_source(target_writer* writer, uint64_t from, uint64_t length);

// Writes out what is left when flush is set, and releases the writer's memory. The target's
// CRC-32 goes to *target_crc, 0 where pieces were filled instead (the last own piece closed
// here). What the run came to: writer->result, done unless a procedure failed.
apply_result end_target(target_writer* writer, int flush, uint32_t* target_crc);
