// The front-to-back target writer: a ring over what was last written, caches over the source and
// over the target written farther back, fills by doubling, and kernel copies of long stretches.
#include "engine/target_writer.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"

namespace {

constexpr size_t CHUNK_SIZE = TARGET_CHUNK_SIZE;
constexpr size_t SMALL_RING_SIZE = TARGET_SMALL_RING_SIZE;
constexpr size_t RING_SIZE = TARGET_RING_SIZE;
static_assert(RING_SIZE % SMALL_RING_SIZE == 0 && SMALL_RING_SIZE % CHUNK_SIZE == 0 &&
                  (RING_SIZE & (RING_SIZE - 1)) == 0 &&
                  (SMALL_RING_SIZE & (SMALL_RING_SIZE - 1)) == 0,
              "a chunk never wraps in a ring, and positions map into one by a mask");

// The caches' blocks: one read of a block costs about what a read of a few bytes does.
constexpr size_t BLOCK_SIZE = size_t{4} << 10;
// A first touch of a memory page can cost several reads of a block, so each cache is only as
// large as its use needs: the source's serves reads near one another (256 KiB); the written
// target's serves copies reaching past the ring, and is only taken once a run has made many short
// reads there, each from the store until then.
constexpr size_t SOURCE_SLOTS = 64;
constexpr size_t WRITTEN_SLOTS = 512;
static_assert((SOURCE_SLOTS & (SOURCE_SLOTS - 1)) == 0 && (WRITTEN_SLOTS & (WRITTEN_SLOTS - 1)) == 0,
              "a block's slot is its number under a mask");
constexpr uint64_t WRITTEN_CACHE_AFTER = 4096;
// For the same reason the ring grows only after as many short reads of the target past it (the
// first touches of its pages cost about a thousand reads of a block), where it would hold them.
constexpr uint64_t RING_GROWS_AFTER = WRITTEN_CACHE_AFTER;

// A copy of the target overlapping what it writes from this long on, with a period of at most a
// unit, has its checksum joined from its first unit's (see place_from_target).
constexpr uint64_t FILL_SUMMED_FROM = uint64_t{1} << 20;
constexpr uint64_t FILL_UNIT_SIZE = uint64_t{64} << 10;

// Actions shorter than a block are read through the caches; longer ones at once.
constexpr uint64_t CACHED_BELOW = BLOCK_SIZE;

// A stretch whose checksum the caller takes is copied in the kernel from a chunk's length on;
// shorter ones cost less through the ring than the part-chunk write a kernel copy needs first.
constexpr uint64_t KERNEL_COPY_FROM = CHUNK_SIZE;

// Between a kernel copy's requests the progress is told.
constexpr uint64_t KERNEL_REQUEST_SIZE = uint64_t{64} << 20;

// A fill copies from a whole number of its periods back that is also one of this many bytes,
// where the ring holds that much: source and destination then stand alike within a cache line.
constexpr uint64_t LINE_SIZE = 64;

// Copies of a few bytes make up a run of tiny actions: moved here in overlapping words of known
// size, which the compiler inlines, rather than by a call into the C library that costs more than
// the copy itself (and under Wine's C library more still).
constexpr size_t SHORT_COPY = 32;

void copy_bytes(uint8_t* to, const uint8_t* from, size_t count)
{
    uint8_t head[16];
    uint8_t tail[16];
    if (count > SHORT_COPY || count < 8) {
        memcpy(to, from, count);
    } else if (count >= 16) {
        memcpy(head, from, 16);
        memcpy(tail, from + count - 16, 16);
        memcpy(to, head, 16);
        memcpy(to + count - 16, tail, 16);
    } else {
        memcpy(head, from, 8);
        memcpy(tail, from + count - 8, 8);
        memcpy(to, head, 8);
        memcpy(to + count - 8, tail, 8);
    }
}

int failed(target_writer* writer, apply_status status, apply_file file = APPLY_FILE_NONE)
{
    writer->result = apply_failed(status, file);
    return 0;
}

uint8_t* ring_at(const target_writer* writer, uint64_t position)
{
    return writer->ring + ((position - writer->origin) & (writer->ring_size - 1));
}

// How many bytes from position on lie in the ring before it wraps.
size_t unwrapped_from(const target_writer* writer, uint64_t position)
{
    return writer->ring_size -
           static_cast<size_t>((position - writer->origin) & (writer->ring_size - 1));
}

// The first position the ring still holds.
uint64_t held_from(const target_writer* writer)
{
    const uint64_t kept = writer->ring_size - CHUNK_SIZE;
    return writer->flushed - writer->origin >= kept ? writer->flushed - kept : writer->origin;
}

// Takes the bytes placed since the last sum into the checksum, while it is being counted: in
// pieces of up to a chunk, which are still in the processor's cache, rather than per action.
// Nothing while a fill whose checksum is already taken is being placed.
void sum_placed(target_writer* writer)
{
    if (writer->summed_to >= writer->written) return;
    const uint64_t from = writer->summed_to;
    writer->summed_to = writer->written;
    if (!writer->counting) return;
    const size_t count = static_cast<size_t>(writer->written - from);
    writer->crc = crc32_update(writer->crc, ring_at(writer, from), count);
    writer->crc_length += count;
}

void tell_progress(const target_writer* writer)
{
    const copy_progress* progress = writer->places.progress;
    if (progress) progress->report(progress->context, writer->flushed, writer->places.target_size);
}

// Writes out what was placed since the last flush.
int flush(target_writer* writer)
{
    sum_placed(writer);
    if (platform_interrupted()) return failed(writer, APPLY_INTERRUPTED);
    const byte_store* target = writer->places.target;
    const size_t count = static_cast<size_t>(writer->written - writer->flushed);
    if (!target->write_at(target, writer->places.target_start + writer->flushed,
                          ring_at(writer, writer->flushed), count))
        return failed(writer, APPLY_WRITE_FAILED, APPLY_FILE_OUTPUT);
    writer->flushed = writer->written;
    tell_progress(writer);
    return 1;
}

// Room for at most wanted more bytes in the ring, from the written position to the chunk's end,
// flushing the chunk when full; 0 on failure.
size_t room_for(target_writer* writer, uint64_t wanted)
{
    if (writer->written - writer->flushed == CHUNK_SIZE && !flush(writer)) return 0;
    const size_t room = CHUNK_SIZE - static_cast<size_t>(writer->written - writer->flushed);
    return wanted < room ? static_cast<size_t>(wanted) : room;
}

// Reads count bytes of a store at offset into the ring at the written position; all of them.
int read_into(target_writer* writer, const block_cache& over, uint64_t position, size_t count)
{
    if (!read_whole_at(*over.store, over.start + position, ring_at(writer, writer->written), count))
        return failed(writer, APPLY_READ_FAILED, over.file);
    writer->written += count;
    return 1;
}

// Where the bytes from position on lie in the cache, reading their block if need be; *count is
// how many follow in the block, never past valid_end (the store's bytes known to be final). Null
// when that fails.
const uint8_t* cached(target_writer* writer, block_cache* cache, uint64_t position,
                      uint64_t valid_end, size_t* count)
{
    if (!cache->blocks) {
        cache->blocks = static_cast<uint8_t*>(malloc(cache->slots * BLOCK_SIZE));
        cache->numbers = static_cast<uint64_t*>(calloc(cache->slots, sizeof(uint64_t)));
        cache->lengths = static_cast<uint32_t*>(calloc(cache->slots, sizeof(uint32_t)));
        if (!cache->blocks || !cache->numbers || !cache->lengths) {
            failed(writer, APPLY_NO_MEMORY);
            return nullptr;
        }
    }
    const uint64_t number = position / BLOCK_SIZE;
    const size_t slot = static_cast<size_t>(number & (cache->slots - 1));
    const size_t within = static_cast<size_t>(position % BLOCK_SIZE);
    uint8_t* block = cache->blocks + slot * BLOCK_SIZE;
    if (cache->numbers[slot] != number + 1 || cache->lengths[slot] <= within) {
        const uint64_t block_start = number * BLOCK_SIZE;
        const uint64_t known = valid_end - block_start;
        size_t got = 0;
        const byte_store* store = cache->store;
        if (!store->read_at(store, cache->start + block_start, block, BLOCK_SIZE, &got)) {
            failed(writer, APPLY_READ_FAILED, cache->file);
            return nullptr;
        }
        cache->numbers[slot] = number + 1;
        cache->lengths[slot] = static_cast<uint32_t>(got < known ? got : known);
        if (cache->lengths[slot] <= within) {
            failed(writer, APPLY_READ_FAILED, cache->file);
            return nullptr;
        }
    }
    *count = cache->lengths[slot] - within;
    return block + within;
}

// A cache of slots blocks over a store from start on, taking memory at its first read.
block_cache cache_over(const byte_store* store, uint64_t start, apply_file file, size_t slots)
{
    return {store, start, file, slots, nullptr, nullptr, nullptr};
}

void release_cache(block_cache* cache)
{
    free(cache->blocks);
    free(cache->numbers);
    free(cache->lengths);
}

// Where a copy of the target, having begun to read at first_read, takes its next piece of at most
// count bytes while the position it reads from is in the ring: from itself where those bytes are
// all written, else (the copy overlapping what it writes) from a whole number of its periods
// back, the nearest that holds the piece, so that the pattern doubles out of the processor's
// cache. *count is cut to what one memory copy can take from there.
uint64_t ring_source(const target_writer* writer, uint64_t from, uint64_t first_read, size_t* count)
{
    uint64_t source = from;
    if (from + *count > writer->written) {
        const uint64_t period = writer->written - from;
        const uint64_t held = held_from(writer);
        const uint64_t available = writer->written - (first_read > held ? first_read : held);
        // Whole periods that are whole cache lines too (their least common multiple), where the
        // ring holds one.
        const uint64_t lowest_bit = period & (~period + 1);
        const uint64_t lined = lowest_bit >= LINE_SIZE ? period : period * (LINE_SIZE / lowest_bit);
        const uint64_t step = lined <= available ? lined : period;
        uint64_t back = (*count + step - 1) / step * step;
        if (back > available) back = available / step * step;
        if (back < *count) *count = static_cast<size_t>(back);
        source = writer->written - back;
    }
    const size_t unwrapped = unwrapped_from(writer, source);
    if (unwrapped < *count) *count = unwrapped;
    return source;
}

// Copies a long stretch of the source from store to store in the kernel, as far as the platform
// can, in requests between which the progress is told and an ending signal heard; the ring starts
// again after it. *length keeps what is left for the ring.
int copy_in_kernel(target_writer* writer, uint64_t from, uint64_t* length)
{
    if (writer->written != writer->flushed && !flush(writer)) return 0;
    const target_places& places = writer->places;
    while (*length > 0) {
        if (platform_interrupted()) return failed(writer, APPLY_INTERRUPTED);
        const uint64_t request = *length < KERNEL_REQUEST_SIZE ? *length : KERNEL_REQUEST_SIZE;
        const uint64_t copied = platform_copy_range(
            places.source->handle, places.source_start + from, places.target->handle,
            places.target_start + writer->written, request);
        if (copied == 0) {
            writer->kernel_refused = 1;
            break;
        }
        writer->written += copied;
        writer->flushed = writer->written;
        writer->origin = writer->written;
        writer->ahead_end = 0;
        writer->summed_to = writer->written;
        from += copied;
        *length -= copied;
        tell_progress(writer);
        if (copied < request) break;
    }
    return 1;
}

// Ends the run's own piece of the target's checksum, where one has begun.
void close_own_piece(target_writer* writer)
{
    crc_pieces* pieces = writer->places.pieces;
    sum_placed(writer);
    if (writer->crc_length == 0) return;
    pieces->pieces[pieces->count++] = {writer->crc_length, 0, writer->crc, 0};
    writer->crc = 0;
    writer->crc_length = 0;
}

// Whether the larger ring, not yet taken, would hold the target's byte at position.
bool larger_ring_holds(const target_writer* writer, uint64_t position)
{
    return writer->ring_size < RING_SIZE && !writer->ring_kept_small &&
           position >= writer->origin && writer->flushed - position <= RING_SIZE - CHUNK_SIZE;
}

// Copies count bytes at position from the ring to another of ring_size bytes over the same origin.
void copy_between_rings(const target_writer* writer, uint64_t position, size_t count, uint8_t* ring,
                        size_t ring_size)
{
    while (count > 0) {
        const size_t at = static_cast<size_t>((position - writer->origin) & (ring_size - 1));
        size_t piece = ring_size - at;
        const size_t unwrapped = unwrapped_from(writer, position);
        if (unwrapped < piece) piece = unwrapped;
        if (count < piece) piece = count;
        memcpy(ring + at, ring_at(writer, position), piece);
        position += piece;
        count -= piece;
    }
}

// Takes the larger ring: what the small one holds moves over, what it lacks of the larger one's
// reach is read back from the target store. Where the memory cannot be had, the small ring stays
// (the cache over the target serves then); 0 only when the read fails.
int grow_ring(target_writer* writer)
{
    uint8_t* ring = static_cast<uint8_t*>(malloc(RING_SIZE));
    if (!ring) {
        writer->ring_kept_small = 1;
        return 1;
    }
    const uint64_t held = held_from(writer);
    copy_between_rings(writer, held, static_cast<size_t>(writer->written - held), ring, RING_SIZE);
    free(writer->ring);
    writer->ring = ring;
    writer->ring_size = RING_SIZE;
    writer->ahead_end = 0;
    // The bytes from the larger ring's reach up to the small one's, in at most two pieces.
    for (uint64_t position = held_from(writer); position < held;) {
        size_t count = unwrapped_from(writer, position);
        if (held - position < count) count = static_cast<size_t>(held - position);
        if (!read_whole_at(*writer->target.store, writer->target.start + position,
                           ring_at(writer, position), count))
            return failed(writer, APPLY_READ_FAILED, APPLY_FILE_OUTPUT);
        position += count;
    }
    return 1;
}

// Any whole number of periods back, down to where the copy began reading, holds the same bytes:
// pieces in the ring come from there (ring_source); pieces long written come from the store, or
// from the cache over it once many short ones did.
int copy_target(target_writer* writer, uint64_t from, uint64_t length, uint64_t first_read)
{
    while (length > 0) {
        const size_t room = room_for(writer, length);
        if (room == 0) return 0;
        uint8_t* to = ring_at(writer, writer->written);
        size_t count = room;
        if (from >= held_from(writer)) {
            const uint64_t source = ring_source(writer, from, first_read, &count);
            copy_bytes(to, ring_at(writer, source), count);
        } else if (length < CACHED_BELOW && writer->far_reads >= RING_GROWS_AFTER &&
                   larger_ring_holds(writer, from)) {
            if (!grow_ring(writer)) return 0;
            continue;
        } else if (length >= CACHED_BELOW || writer->far_reads < WRITTEN_CACHE_AFTER) {
            // Long written: straight from the store while that is cheaper than the cache.
            writer->far_reads += length < CACHED_BELOW;
            if (writer->flushed - from < count) count = static_cast<size_t>(writer->flushed - from);
            if (!read_into(writer, writer->target, from, count)) return 0;
            from += count;
            length -= count;
            continue;
        } else {
            const uint8_t* bytes = cached(writer, &writer->target, from, writer->flushed, &count);
            if (!bytes) return 0;
            if (count > room) count = room;
            copy_bytes(to, bytes, count);
        }
        writer->written += count;
        from += count;
        length -= count;
    }
    return 1;
}

// Reads count bytes of the source at from into the ring at the written position. Where the last
// long read was at the same distance between source and target (a patch keeping most of its
// source in place, with short edits between), it reads on to the chunk's end: the next read at
// that distance finds its bytes in place, and a chunk costs one read rather than one per action.
int read_source(target_writer* writer, uint64_t from, size_t count)
{
    const uint64_t distance = from - writer->written;
    const bool ahead = distance == writer->last_distance;
    writer->last_distance = distance;
    if (!ahead) return read_into(writer, writer->source, from, count);
    const byte_store* store = writer->source.store;
    const size_t chunk_room = CHUNK_SIZE - static_cast<size_t>(writer->written - writer->flushed);
    uint8_t* to = ring_at(writer, writer->written);
    size_t got = 0;
    if (!store->read_at(store, writer->source.start + from, to, chunk_room, &got))
        return failed(writer, APPLY_READ_FAILED, writer->source.file);
    if (got < count && !read_whole_at(*store, writer->source.start + from + got, to + got,
                                      count - got))
        return failed(writer, APPLY_READ_FAILED, writer->source.file);
    writer->ahead_end = writer->written + (got > count ? got : count);
    writer->ahead_distance = distance;
    writer->written += count;
    return 1;
}

// The CRC-32 of count bytes in the ring from position on.
uint32_t ring_crc(const target_writer* writer, uint64_t position, size_t count)
{
    const size_t unwrapped = unwrapped_from(writer, position);
    const size_t first = count < unwrapped ? count : unwrapped;
    const uint32_t crc = crc32_update(0, ring_at(writer, position), first);
    return crc32_update(crc, writer->ring, count - first);
}

// The CRC-32 of count copies of a unit of unit_length bytes whose CRC-32 is unit_crc: joined by
// doubling, in about twice the count's bits of joins.
uint32_t repeated_crc(uint32_t unit_crc, uint64_t unit_length, uint64_t count)
{
    uint32_t crc = 0;
    for (uint64_t power_length = unit_length; count > 0; count >>= 1) {
        if (count & 1) crc = crc32_joined(crc, unit_crc, power_length);
        if (count > 1) unit_crc = crc32_joined(unit_crc, unit_crc, power_length);
        power_length *= 2;
    }
    return crc;
}

}  // namespace

int begin_target(target_writer* writer, const target_places& places)
{
    *writer = {};
    writer->places = places;
    writer->result = apply_done();
    writer->counting = 1;
    writer->kernel_refused = places.source->handle == -1 || places.target->handle == -1;
    writer->source = cache_over(places.source, places.source_start, APPLY_FILE_INPUT, SOURCE_SLOTS);
    writer->target =
        cache_over(places.target, places.target_start, APPLY_FILE_OUTPUT, WRITTEN_SLOTS);
    writer->ring_size = SMALL_RING_SIZE;
    writer->ring = static_cast<uint8_t*>(malloc(SMALL_RING_SIZE));
    return writer->ring ? 1 : failed(writer, APPLY_NO_MEMORY);
}

int place_bytes(target_writer* writer, const uint8_t* data, uint64_t length)
{
    while (length > 0) {
        const size_t count = room_for(writer, length);
        if (count == 0) return 0;
        copy_bytes(ring_at(writer, writer->written), data, count);
        writer->written += count;
        data += count;
        length -= count;
    }
    return 1;
}

int place_from_source(target_writer* writer, uint64_t from, uint64_t length)
{
    const bool through_cache = length < CACHED_BELOW;
    while (length > 0) {
        const size_t room = room_for(writer, length);
        if (room == 0) return 0;
        size_t count = room;
        if (from - writer->written == writer->ahead_distance && writer->written < writer->ahead_end) {
            if (writer->ahead_end - writer->written < count)
                count = static_cast<size_t>(writer->ahead_end - writer->written);
            writer->written += count;
        } else if (!through_cache) {
            if (!read_source(writer, from, count)) return 0;
        } else {
            const uint8_t* bytes = cached(writer, &writer->source, from, UINT64_MAX, &count);
            if (!bytes) return 0;
            if (count > room) count = room;
            copy_bytes(ring_at(writer, writer->written), bytes, count);
            writer->written += count;
        }
        from += count;
        length -= count;
    }
    return 1;
}

// A long fill repeats a unit of whole periods, so its checksum needs only the first unit's, joined
// with itself by doubling: reading the whole fill again would cost about what writing it does.
int place_from_target(target_writer* writer, uint64_t from, uint64_t length)
{
    // Nothing to copy from: an applier that let this through read its patch wrong.
    if (from >= writer->written) return failed(writer, APPLY_DAMAGED);
    const uint64_t period = writer->written - from;
    if (length < FILL_SUMMED_FROM || period > FILL_UNIT_SIZE || !writer->counting)
        return copy_target(writer, from, length, from);
    const uint64_t unit = (FILL_UNIT_SIZE + period - 1) / period * period;
    const uint64_t start = writer->written;
    if (!copy_target(writer, from, unit, from)) return 0;
    sum_placed(writer);
    const uint64_t repeats = (length - unit) / unit;
    const uint32_t unit_crc = ring_crc(writer, start, static_cast<size_t>(unit));
    writer->crc = crc32_joined(writer->crc, repeated_crc(unit_crc, unit, repeats), repeats * unit);
    writer->crc_length += repeats * unit;
    // The bytes up to here are in the checksum before they are placed.
    writer->summed_to = writer->written + repeats * unit;
    return copy_target(writer, from + unit, length - unit, from);
}

int place_deferred_source(target_writer* writer, uint64_t from, uint64_t length)
{
    crc_pieces* pieces = writer->places.pieces;
    close_own_piece(writer);
    uint64_t left = length;
    if (left >= KERNEL_COPY_FROM && !writer->kernel_refused && !copy_in_kernel(writer, from, &left))
        return 0;
    writer->counting = 0;
    const int done = place_from_source(writer, from + (length - left), left);
    sum_placed(writer);
    writer->counting = 1;
    pieces->pieces[pieces->count++] = {length, from, 0, 1};
    return done;
}

apply_result end_target(target_writer* writer, int flush_left, uint32_t* target_crc)
{
    if (flush_left) flush(writer);
    sum_placed(writer);
    free(writer->ring);
    writer->ring = nullptr;
    release_cache(&writer->source);
    release_cache(&writer->target);
    if (writer->places.pieces) close_own_piece(writer);
    *target_crc = writer->places.pieces ? 0 : writer->crc;
    return writer->result;
}
