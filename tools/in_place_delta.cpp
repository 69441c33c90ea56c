// Targets built in place from a base, for the UPS and PPF converters.
#include "tools/in_place_delta.h"

#include <algorithm>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

constexpr size_t WINDOW_SIZE = size_t{1} << 20;
// New bytes are handed on in pieces of at most this many, so memory stays bounded.
constexpr size_t FRESH_LIMIT = size_t{1} << 20;

// Fills the window with the base's bytes from position on; 0 on a read error.
int fill_window(base_reader* reader, uint64_t position)
{
    // No larger than the base, so that a small base costs a small window.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(WINDOW_SIZE, reader->base.size));
    if (reader->window.size() < wanted) reader->window.resize(wanted);
    size_t got = 0;
    if (!platform_read_at(reader->base.handle, position, reader->window.data(), wanted, &got))
        return 0;
    reader->window_start = position;
    reader->window_length = got;
    return 1;
}

// The CRC-32 of count zero bytes, from pieces of doubling length.
uint32_t zero_run_crc(uint64_t count)
{
    static const uint8_t zero = 0;
    uint32_t crc = 0;
    uint32_t piece = crc32_update(0, &zero, 1);
    uint64_t piece_length = 1;
    for (; count != 0; count >>= 1) {
        if (count & 1) crc = crc32_joined(crc, piece, piece_length);
        piece = crc32_joined(piece, piece, piece_length);
        piece_length <<= 1;
    }
    return crc;
}

const char* const READ_FAILED = "the base could not be read";

int hand_over_kept(in_place_target* target)
{
    const uint64_t length = target->kept_length;
    if (length == 0) return 1;
    const uint64_t from = target->size - length;
    const uint64_t base_size = target->reader->base.size;
    const uint64_t inside = from >= base_size ? 0 : std::min(length, base_size - from);
    target->kept_length = 0;
    if (inside != 0) {
        if (!add_base_crc(target->reader, from, inside, &target->crc)) {
            target->problem = READ_FAILED;
            return 0;
        }
        if (!target->sink->source_copy(target->sink->context, from, inside)) return 0;
    }
    // Past the base's end the kept bytes read as zeros, which a source cannot give: one new zero,
    // then a copy of it over itself, so that a long run costs neither time nor patch bytes.
    const uint64_t zeros = length - inside;
    if (zeros == 0) return 1;
    static const uint8_t zero = 0;
    target->crc = crc32_joined(target->crc, zero_run_crc(zeros), zeros);
    const uint64_t first_zero = from + inside;
    return target->sink->literal(target->sink->context, &zero, 1) &&
           (zeros == 1 || target->sink->target_copy(target->sink->context, first_zero, zeros - 1));
}

int hand_over_fresh(in_place_target* target)
{
    if (target->fresh.empty()) return 1;
    target->crc = crc32_update(target->crc, target->fresh.data(), target->fresh.size());
    const int taken =
        target->sink->literal(target->sink->context, target->fresh.data(), target->fresh.size());
    target->fresh.clear();
    return taken;
}

}  // namespace

void begin_base_reader(base_reader* reader, const conversion_base& base)
{
    *reader = {base, {}, 0, 0};
}

int read_base_byte(base_reader* reader, uint64_t position, uint8_t* byte)
{
    if (position >= reader->base.size) {
        *byte = 0;
        return 1;
    }
    if (position < reader->window_start ||
        position - reader->window_start >= reader->window_length) {
        if (!fill_window(reader, position)) return 0;
        if (reader->window_length == 0) return 0;  // the base is shorter than it was
    }
    *byte = reader->window[static_cast<size_t>(position - reader->window_start)];
    return 1;
}

int add_base_crc(base_reader* reader, uint64_t from, uint64_t length, uint32_t* crc)
{
    while (length > 0) {
        if (from < reader->window_start || from - reader->window_start >= reader->window_length) {
            if (!fill_window(reader, from) || reader->window_length == 0) return 0;
        }
        const size_t offset = static_cast<size_t>(from - reader->window_start);
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(length, reader->window_length - offset));
        *crc = crc32_update(*crc, reader->window.data() + offset, piece);
        from += piece;
        length -= piece;
    }
    return 1;
}

void begin_in_place_target(in_place_target* target, base_reader* reader, const delta_sink* sink)
{
    target->reader = reader;
    target->sink = sink;
    target->size = 0;
    target->kept_length = 0;
    target->fresh.clear();
    target->crc = 0;
    target->problem.clear();
}

int keep_base_bytes(in_place_target* target, uint64_t length)
{
    if (length == 0) return 1;
    if (!hand_over_fresh(target)) return 0;
    target->kept_length += length;
    target->size += length;
    return 1;
}

int put_new_bytes(in_place_target* target, const uint8_t* bytes, uint64_t length)
{
    if (length == 0) return 1;
    if (!hand_over_kept(target)) return 0;
    target->fresh.insert(target->fresh.end(), bytes, bytes + length);
    target->size += length;
    return target->fresh.size() < FRESH_LIMIT || hand_over_fresh(target);
}

int finish_in_place_target(in_place_target* target)
{
    return hand_over_kept(target) && hand_over_fresh(target);
}
