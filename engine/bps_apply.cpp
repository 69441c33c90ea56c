// BPS applier: the target goes out through one buffer, its bytes checksummed as they are put in;
// sources are read at their positions straight into it.
#include "engine/bps_apply.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

// Small enough to stay in the processor's cache, and to cost few first touches of its pages.
constexpr size_t TARGET_BUFFER_SIZE = size_t{256} << 10;

// The target as it is written: the bytes before flushed are in the file, the next used ones in
// the buffer.
struct target_writer {
    const bps_files* files;
    uint64_t size;  // the whole target's
    uint8_t* buffer;
    uint64_t flushed;
    size_t used;
    uint32_t crc;  // of the bytes counted since the last piece
    uint64_t crc_length;
    int counting;  // flushed bytes are checksummed; not while a deferred stretch goes out
};

// Writes the buffer out; 0 after saying why not.
int flush(target_writer* target)
{
    if (platform_interrupted()) return 0;
    if (!platform_write_at(target->files->output, target->files->target_start + target->flushed,
                           target->buffer, target->used)) {
        console_printf("\rERROR : Failed to write %s\n", target->files->output_name);
        return 0;
    }
    target->flushed += target->used;
    target->used = 0;
    const copy_progress* progress = target->files->progress;
    if (progress) progress->report(progress->context, target->flushed, target->size);
    return 1;
}

// Takes count bytes just put in the buffer's free part into the target, and into its checksum
// while it is being counted, as long as they are in the cache.
void placed(target_writer* target, size_t count)
{
    if (target->counting) {
        target->crc = crc32_update(target->crc, target->buffer + target->used, count);
        target->crc_length += count;
    }
    target->used += count;
}

// Room for at most wanted more bytes in the buffer, flushing it when full; 0 on failure.
size_t room_for(target_writer* target, uint64_t wanted)
{
    if (target->used == TARGET_BUFFER_SIZE && !flush(target)) return 0;
    const size_t room = TARGET_BUFFER_SIZE - target->used;
    return wanted < room ? static_cast<size_t>(wanted) : room;
}

// Reads count bytes of a file at offset into the buffer's free part; all of them or an error.
int read_into(target_writer* target, intptr_t file, const char* name, uint64_t offset, size_t count)
{
    size_t got = 0;
    if (!platform_read_at(file, offset, target->buffer + target->used, count, &got) ||
        got != count) {
        console_printf("\rERROR : Failed to read %s\n", name);
        return 0;
    }
    placed(target, count);
    return 1;
}

// Copies length bytes of the target from position from, byte by byte in effect: where the copy
// overlaps what it writes, it repeats the bytes it has just written.
int copy_from_target(target_writer* target, uint64_t from, uint64_t length)
{
    while (length > 0) {
        const size_t count = room_for(target, length);
        if (count == 0) return 0;
        size_t done = count;
        if (from < target->flushed) {
            // Long written: read it back from the file.
            const uint64_t in_file = target->flushed - from;
            done = in_file < count ? static_cast<size_t>(in_file) : count;
            if (!read_into(target, target->files->output, target->files->output_name,
                           target->files->target_start + from, done))
                return 0;
        } else {
            // In the buffer, perhaps overlapping the bytes being written.
            uint8_t* to = target->buffer + target->used;
            const uint8_t* source = target->buffer + (from - target->flushed);
            if (static_cast<size_t>(to - source) >= count)
                memcpy(to, source, count);
            else
                for (size_t i = 0; i < count; ++i) to[i] = source[i];
            placed(target, count);
        }
        from += done;
        length -= done;
    }
    return 1;
}

// Ends the run's own piece of the target's checksum, where one has begun.
void close_own_piece(target_writer* target)
{
    bps_crc_pieces* pieces = target->files->crc_pieces;
    if (target->crc_length == 0) return;
    pieces->pieces[pieces->count++] = {target->crc_length, 0, target->crc, 0};
    target->crc = 0;
    target->crc_length = 0;
}

// Carries out one action.
int carry_out(const bps_patch& patch, const bps_action& action, target_writer* target)
{
    // A long stretch of the source goes out unchecksummed, its CRC-32 to be joined in from the
    // source's.
    bps_crc_pieces* pieces = target->files->crc_pieces;
    const bool from_source = action.kind == BPS_SOURCE_READ || action.kind == BPS_SOURCE_COPY;
    if (pieces && from_source && action.length >= pieces->deferred_from && target->counting) {
        close_own_piece(target);
        target->counting = 0;
        const int done = carry_out(patch, action, target);
        target->counting = 1;
        pieces->pieces[pieces->count++] = {action.length, action.from, 0, 1};
        return done;
    }
    uint64_t length = action.length;
    uint64_t from = action.from;
    if (action.kind == BPS_TARGET_COPY) return copy_from_target(target, from, length);
    while (length > 0) {
        const size_t count = room_for(target, length);
        if (count == 0) return 0;
        if (action.kind == BPS_TARGET_READ) {
            memcpy(target->buffer + target->used,
                   patch.data + action.data_pos + (action.length - length), count);
            placed(target, count);
        } else if (!read_into(target, target->files->input, target->files->input_name,
                              target->files->source_start + from, count)) {
            return 0;
        }
        from += count;
        length -= count;
    }
    return 1;
}

}  // namespace

int apply_bps_patch(const bps_patch& patch, const bps_files& files, uint32_t* target_crc)
{
    target_writer target = {
        &files, patch.target_size, static_cast<uint8_t*>(malloc(TARGET_BUFFER_SIZE)), 0, 0, 0, 0,
        1};
    if (!target.buffer) {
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
    free(target.buffer);
    if (files.crc_pieces) close_own_piece(&target);
    *target_crc = files.crc_pieces ? 0 : target.crc;
    return done;
}
