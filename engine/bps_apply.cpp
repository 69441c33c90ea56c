// BPS applier: the target goes out through a ring that keeps what was last written, checksummed a
// chunk at a time as it goes. Short reads of the source and of the target long written come
// through caches of small blocks, so that a patch of many tiny actions costs memory copies rather
// than system calls; long ones go straight into the ring, or from file to file in the kernel where
// the check takes their checksum. A TargetCopy that repeats what it writes doubles the pattern.
#include "engine/bps_apply.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

// Written out at once; small enough to stay in the processor's cache.
constexpr size_t CHUNK_SIZE = size_t{256} << 10;

// The ring holds the chunk being filled and the one before it, for TargetCopy to read.
constexpr size_t RING_SIZE = 2 * CHUNK_SIZE;

// The caches' blocks: one read of a block costs about what a read of a few bytes does.
constexpr size_t BLOCK_SIZE = size_t{4} << 10;
// A first touch of a memory page can cost several reads of a block, so each cache is only as
// large as its use needs: the source's serves reads near one another (256 KiB); the written
// target's serves copies reaching up to 2 MiB back, and is only taken once a run has made many
// short reads past the ring, each from the file until then.
constexpr size_t SOURCE_SLOTS = 64;
constexpr size_t WRITTEN_SLOTS = 512;
constexpr uint64_t WRITTEN_CACHE_AFTER = 4096;

// Actions shorter than a block are read through the caches; longer ones at once.
constexpr uint64_t CACHED_BELOW = BLOCK_SIZE;

// A stretch whose checksum the check takes is copied in the kernel from a chunk's length on;
// shorter ones cost less through the ring than the part-chunk write a kernel copy needs first.
constexpr uint64_t KERNEL_COPY_FROM = CHUNK_SIZE;

// Between a kernel copy's requests the progress is told.
constexpr uint64_t KERNEL_REQUEST_SIZE = uint64_t{64} << 20;

// Blocks of a file, kept in the slot of their number modulo the slot count. Bytes of a block up to
// its slot's length are valid; a later read of what lies past them reads the block again.
struct block_cache {
    intptr_t file;
    const char* name;
    uint64_t start;  // the file offset of position 0
    size_t slots;
    uint8_t* blocks;    // slots blocks, or null until the first read
    uint64_t* numbers;  // the block each slot holds, plus one (0: none)
    uint32_t* lengths;  // its valid bytes
};

// The target as it is written: bytes before flushed are in the file; those from the ring's origin
// on sit in the ring at their distance from the origin, modulo its size.
struct target_writer {
    const bps_files* files;
    uint64_t size;  // the whole target's
    uint8_t* ring;
    uint64_t written;
    uint64_t flushed;  // at a chunk's start, counted from origin
    uint64_t origin;   // where the ring began to fill: the target's start, or past a kernel copy
    uint32_t crc;      // of the bytes counted since the last piece
    uint64_t crc_length;
    uint64_t summed_to;  // the bytes before are in crc, or not counted
    int counting;        // placed bytes are checksummed; not while a deferred stretch goes out
    int kernel_refused;  // the platform cannot copy between these files: never asked again
    uint64_t far_reads;  // short reads of the target past the ring so far
    block_cache source;
    block_cache target;  // the output, for TargetCopy reaching past the ring
};

uint8_t* ring_at(const target_writer* target, uint64_t position)
{
    return target->ring + ((position - target->origin) & (RING_SIZE - 1));
}

// The first position the ring still holds.
uint64_t held_from(const target_writer* target)
{
    return target->flushed - target->origin >= CHUNK_SIZE ? target->flushed - CHUNK_SIZE
                                                          : target->origin;
}

// Takes the bytes placed since the last sum into the checksum, while it is being counted: in
// pieces of up to a chunk, which are still in the processor's cache, rather than per action.
void sum_placed(target_writer* target)
{
    const uint64_t from = target->summed_to;
    target->summed_to = target->written;
    if (!target->counting || from == target->written) return;
    const size_t count = static_cast<size_t>(target->written - from);
    target->crc = crc32_update(target->crc, ring_at(target, from), count);
    target->crc_length += count;
}

// Writes out what was placed since the last flush; 0 after saying why not.
int flush(target_writer* target)
{
    sum_placed(target);
    if (platform_interrupted()) return 0;
    const size_t count = static_cast<size_t>(target->written - target->flushed);
    if (!platform_write_at(target->files->output, target->files->target_start + target->flushed,
                           ring_at(target, target->flushed), count)) {
        console_printf("\rERROR : Failed to write %s\n", target->files->output_name);
        return 0;
    }
    target->flushed = target->written;
    const copy_progress* progress = target->files->progress;
    if (progress) progress->report(progress->context, target->flushed, target->size);
    return 1;
}

// Takes count bytes just put in the ring at the written position into the target.
void placed(target_writer* target, size_t count)
{
    target->written += count;
}

// Room for at most wanted more bytes in the ring, from the written position to the chunk's end,
// flushing the chunk when full; 0 on failure.
size_t room_for(target_writer* target, uint64_t wanted)
{
    if (target->written - target->flushed == CHUNK_SIZE && !flush(target)) return 0;
    const size_t room = CHUNK_SIZE - static_cast<size_t>(target->written - target->flushed);
    return wanted < room ? static_cast<size_t>(wanted) : room;
}

int read_failed(const char* name)
{
    console_printf("\rERROR : Failed to read %s\n", name);
    return 0;
}

// Reads count bytes of a file at offset into the ring's free part; all of them or an error.
int read_into(target_writer* target, intptr_t file, const char* name, uint64_t offset, size_t count)
{
    size_t got = 0;
    if (!platform_read_at(file, offset, ring_at(target, target->written), count, &got) ||
        got != count)
        return read_failed(name);
    placed(target, count);
    return 1;
}

// Where the bytes from position on lie in the cache, reading their block if need be; *count is
// how many follow in the block, never past valid_end (the file's bytes known to be final). Null
// after saying what failed.
const uint8_t* cached(block_cache* cache, uint64_t position, uint64_t valid_end, size_t* count)
{
    if (!cache->blocks) {
        cache->blocks = static_cast<uint8_t*>(malloc(cache->slots * BLOCK_SIZE));
        cache->numbers = static_cast<uint64_t*>(calloc(cache->slots, sizeof(uint64_t)));
        cache->lengths = static_cast<uint32_t*>(calloc(cache->slots, sizeof(uint32_t)));
        if (!cache->blocks || !cache->numbers || !cache->lengths) {
            console_print("\rERROR : Failed to allocate memory\n");
            return nullptr;
        }
    }
    const uint64_t number = position / BLOCK_SIZE;
    const size_t slot = static_cast<size_t>(number % cache->slots);
    const size_t within = static_cast<size_t>(position % BLOCK_SIZE);
    uint8_t* block = cache->blocks + slot * BLOCK_SIZE;
    if (cache->numbers[slot] != number + 1 || cache->lengths[slot] <= within) {
        const uint64_t block_start = number * BLOCK_SIZE;
        const uint64_t known = valid_end - block_start;
        size_t got = 0;
        if (!platform_read_at(cache->file, cache->start + block_start, block, BLOCK_SIZE, &got)) {
            read_failed(cache->name);
            return nullptr;
        }
        cache->numbers[slot] = number + 1;
        cache->lengths[slot] = static_cast<uint32_t>(got < known ? got : known);
        if (cache->lengths[slot] <= within) {
            read_failed(cache->name);
            return nullptr;
        }
    }
    *count = cache->lengths[slot] - within;
    return block + within;
}

// A cache of slots blocks over a file from start on, taking memory at its first read.
block_cache cache_over(intptr_t file, const char* name, uint64_t start, size_t slots)
{
    return {file, name, start, slots, nullptr, nullptr, nullptr};
}

void release_cache(block_cache* cache)
{
    free(cache->blocks);
    free(cache->numbers);
    free(cache->lengths);
}

// Copies length bytes of the source from position from.
int copy_from_source(target_writer* target, uint64_t from, uint64_t length)
{
    const bool through_cache = length < CACHED_BELOW;
    while (length > 0) {
        const size_t room = room_for(target, length);
        if (room == 0) return 0;
        size_t count = room;
        if (!through_cache) {
            if (!read_into(target, target->files->input, target->files->input_name,
                           target->files->source_start + from, count))
                return 0;
        } else {
            const uint8_t* bytes = cached(&target->source, from, UINT64_MAX, &count);
            if (!bytes) return 0;
            if (count > room) count = room;
            memcpy(ring_at(target, target->written), bytes, count);
            placed(target, count);
        }
        from += count;
        length -= count;
    }
    return 1;
}

// Copies length bytes of the target from position from, byte by byte in effect: where the copy
// overlaps what it writes, it repeats the period between the two positions. Any whole number of
// periods back, down to where the copy began reading, holds the same bytes, so each piece is
// taken from as far back as the ring allows and the pattern doubles as it is written.
int copy_from_target(target_writer* target, uint64_t from, uint64_t length)
{
    const uint64_t first_read = from;
    const uint64_t period = target->written - from;
    while (length > 0) {
        const size_t room = room_for(target, length);
        if (room == 0) return 0;
        uint8_t* to = ring_at(target, target->written);
        const uint64_t held = held_from(target);
        size_t count = room;
        if (from >= held) {
            const uint64_t lowest = first_read > held ? first_read : held;
            const uint64_t back = (target->written - lowest) / period * period;
            const uint64_t source = target->written - back;
            const size_t unwrapped =
                RING_SIZE - static_cast<size_t>((source - target->origin) & (RING_SIZE - 1));
            if (back < count) count = static_cast<size_t>(back);
            if (unwrapped < count) count = unwrapped;
            memcpy(to, ring_at(target, source), count);
        } else if (length >= CACHED_BELOW || target->far_reads < WRITTEN_CACHE_AFTER) {
            // Long written: straight from the file while that is cheaper than the cache.
            target->far_reads += length < CACHED_BELOW;
            if (target->flushed - from < count) count = static_cast<size_t>(target->flushed - from);
            if (!read_into(target, target->files->output, target->files->output_name,
                           target->files->target_start + from, count))
                return 0;
            from += count;
            length -= count;
            continue;
        } else {
            const uint8_t* bytes = cached(&target->target, from, target->flushed, &count);
            if (!bytes) return 0;
            if (count > room) count = room;
            memcpy(to, bytes, count);
        }
        placed(target, count);
        from += count;
        length -= count;
    }
    return 1;
}

// Copies a long stretch of the source from file to file in the kernel, as far as the platform
// can, in requests between which the progress is told and an ending signal heard; the ring starts
// again after it. *length keeps what is left for the ring. 0 after saying what failed, or quietly
// when an ending signal came.
int copy_in_kernel(target_writer* target, uint64_t from, uint64_t* length)
{
    if (target->written != target->flushed && !flush(target)) return 0;
    const bps_files* files = target->files;
    while (*length > 0) {
        if (platform_interrupted()) return 0;
        const uint64_t request = *length < KERNEL_REQUEST_SIZE ? *length : KERNEL_REQUEST_SIZE;
        const uint64_t copied =
            platform_copy_range(files->input, files->source_start + from, files->output,
                                files->target_start + target->written, request);
        if (copied == 0) {
            target->kernel_refused = 1;
            break;
        }
        target->written += copied;
        target->flushed = target->written;
        target->origin = target->written;
        target->summed_to = target->written;
        from += copied;
        *length -= copied;
        if (files->progress)
            files->progress->report(files->progress->context, target->written, target->size);
        if (copied < request) break;
    }
    return 1;
}

// Ends the run's own piece of the target's checksum, where one has begun.
void close_own_piece(target_writer* target)
{
    bps_crc_pieces* pieces = target->files->crc_pieces;
    sum_placed(target);
    if (target->crc_length == 0) return;
    pieces->pieces[pieces->count++] = {target->crc_length, 0, target->crc, 0};
    target->crc = 0;
    target->crc_length = 0;
}

// A long stretch of the source goes out unchecksummed, its CRC-32 to be joined in from the
// source's: copied in the kernel where it is long enough and the platform can.
int copy_deferred(target_writer* target, const bps_action& action)
{
    bps_crc_pieces* pieces = target->files->crc_pieces;
    close_own_piece(target);
    uint64_t length = action.length;
    if (length >= KERNEL_COPY_FROM && !target->kernel_refused &&
        !copy_in_kernel(target, action.from, &length))
        return 0;
    target->counting = 0;
    const int done = copy_from_source(target, action.from + (action.length - length), length);
    sum_placed(target);
    target->counting = 1;
    pieces->pieces[pieces->count++] = {action.length, action.from, 0, 1};
    return done;
}

// Carries out one action.
int carry_out(const bps_patch& patch, const bps_action& action, target_writer* target)
{
    const bps_crc_pieces* pieces = target->files->crc_pieces;
    if (pieces && bps_stretch_deferred(action, pieces->deferred_from))
        return copy_deferred(target, action);
    switch (action.kind) {
    case BPS_SOURCE_READ:
    case BPS_SOURCE_COPY: return copy_from_source(target, action.from, action.length);
    case BPS_TARGET_COPY: return copy_from_target(target, action.from, action.length);
    default: break;
    }
    const uint8_t* data = patch.data + action.data_pos;
    for (uint64_t length = action.length; length > 0;) {
        const size_t count = room_for(target, length);
        if (count == 0) return 0;
        memcpy(ring_at(target, target->written), data, count);
        placed(target, count);
        data += count;
        length -= count;
    }
    return 1;
}

}  // namespace

int apply_bps_patch(const bps_patch& patch, const bps_files& files, uint32_t* target_crc)
{
    target_writer target = {};
    target.files = &files;
    target.size = patch.target_size;
    target.ring = static_cast<uint8_t*>(malloc(RING_SIZE));
    target.counting = 1;
    target.source = cache_over(files.input, files.input_name, files.source_start, SOURCE_SLOTS);
    target.target = cache_over(files.output, files.output_name, files.target_start, WRITTEN_SLOTS);
    if (!target.ring) {
        console_print("\rERROR : Failed to allocate memory\n");
        return 0;
    }

    // The actions were all checked before: each is taken again and carried out.
    bps_cursor cursor = first_bps_action(patch);
    int done = 1;
    while (done && cursor.pos < patch.actions_end) {
        bps_action action;
        if (take_bps_action(patch, &cursor, &action) != BPS_SOUND) {
            console_print("\rERROR : The patch is damaged\n");
            done = 0;
            break;
        }
        done = carry_out(patch, action, &target);
    }
    done = done && flush(&target);
    sum_placed(&target);
    free(target.ring);
    release_cache(&target.source);
    release_cache(&target.target);
    if (files.crc_pieces) close_own_piece(&target);
    *target_crc = files.crc_pieces ? 0 : target.crc;
    return done;
}
