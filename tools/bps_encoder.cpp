// BPS from a delta's operations.
#include "tools/bps_encoder.h"

#include "engine/bps_format.h"
#include "engine/checksum.h"

namespace {

// An action's length is stored less one, shifted past its two kind bits; longer ones are split.
constexpr uint64_t LONGEST_ACTION = uint64_t{1} << 61;

// Writes value seven bits to a byte, low bits first, with the top bit set only on the last byte;
// each byte after the first stands for one more than its bits say, so every number has one
// spelling. Example: 128 gives low 0 and value 1, so 0x00 is pushed and value drops to 0, then
// 0x80 ends it.
void put_number(std::vector<uint8_t>* out, uint64_t value)
{
    for (;;) {
        const uint8_t low = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out->push_back(0x80 | low);
            return;
        }
        out->push_back(low);
        --value;
    }
}

void put_action(bps_encoder* encoder, bps_kind kind, uint64_t length)
{
    // Callers pass only lengths of one or more; a length of 0 would wrap (length - 1) to all ones.
    put_number(&encoder->patch, (length - 1) << 2 | kind);
}

// A move from a relative position to another, as BPS stores it: magnitude and sign bit.
void put_move(bps_encoder* encoder, uint64_t* relative, uint64_t to)
{
    // The relative position is not moved here: put_copies sets it after the copy. Example:
    // relative 100 and to 90 give distance 10, stored as 21.
    const bool backwards = to < *relative;
    const uint64_t distance = backwards ? *relative - to : to - *relative;
    put_number(&encoder->patch, distance << 1 | (backwards ? 1 : 0));
}

void flush_literal(bps_encoder* encoder)
{
    std::vector<uint8_t>& bytes = encoder->pending_literal;
    // Nothing pending writes nothing, so every copy and finish may call this freely.
    if (bytes.empty()) return;
    put_action(encoder, BPS_TARGET_READ, bytes.size());
    encoder->patch.insert(encoder->patch.end(), bytes.begin(), bytes.end());
    // Literal bytes count in output_pos only once written, which is why fits_target subtracts the
    // pending bytes on their own.
    encoder->output_pos += bytes.size();
    bytes.clear();
}

// Copies of length bytes from from, as actions of kind moving the position *relative, split where
// an action's length ends; a source copy at the target's own position is a SourceRead.
void put_copies(bps_encoder* encoder, bps_kind kind, uint64_t* relative, uint64_t from,
                uint64_t length)
{
    while (length > 0) {
        const uint64_t piece = length < LONGEST_ACTION ? length : LONGEST_ACTION;
        // A source copy starting at the target's own position needs no move, so it is written as a
        // SourceRead and source_relative is left where it was.
        if (kind == BPS_SOURCE_COPY && from == encoder->output_pos) {
            put_action(encoder, BPS_SOURCE_READ, piece);
        } else {
            put_action(encoder, kind, piece);
            put_move(encoder, relative, from);
            *relative = from + piece;
        }
        encoder->output_pos += piece;
        from += piece;
        length -= piece;
    }
}

bool fits_target(const bps_encoder* encoder, uint64_t length)
{
    // output_pos plus the pending bytes never pass target_size, since every operation is checked
    // here first, so this does not wrap. With BPS_TARGET_SIZE_UNKNOWN the room is all but
    // unbounded.
    return length <= encoder->target_size - encoder->output_pos - encoder->pending_literal.size();
}

int take_source_copy(void* context, uint64_t from, uint64_t length)
{
    auto* encoder = static_cast<bps_encoder*>(context);
    if (length == 0) return 1;
    // Written so that from + length is never computed, which could overflow.
    if (from > encoder->source_size || length > encoder->source_size - from ||
        !fits_target(encoder, length))
        return 0;
    flush_literal(encoder);
    put_copies(encoder, BPS_SOURCE_COPY, &encoder->source_relative, from, length);
    return 1;
}

int take_target_copy(void* context, uint64_t from, uint64_t length)
{
    auto* encoder = static_cast<bps_encoder*>(context);
    if (length == 0) return 1;
    // Flushed before the check, so that literal bytes just passed count as built and a copy may
    // start in them. Only its start must be built: a fill copies from the byte just before and
    // reads what the copy itself writes.
    flush_literal(encoder);
    if (from >= encoder->output_pos || !fits_target(encoder, length)) return 0;
    put_copies(encoder, BPS_TARGET_COPY, &encoder->target_relative, from, length);
    return 1;
}

int take_literal(void* context, const uint8_t* bytes, uint64_t length)
{
    auto* encoder = static_cast<bps_encoder*>(context);
    if (!fits_target(encoder, length)) return 0;
    encoder->pending_literal.insert(encoder->pending_literal.end(), bytes, bytes + length);
    // Bounds the buffer: once it holds 1 MiB or more it becomes a TargetRead, so a long literal is
    // written as several actions.
    if (encoder->pending_literal.size() >= (1u << 20)) flush_literal(encoder);
    return 1;
}

}  // namespace

// Clearing zeroes output_pos and both relative positions, where an applier starts them too.
void bps_encoder_begin(bps_encoder* encoder, uint64_t source_size, uint64_t target_size,
                       const std::string& metadata)
{
    *encoder = {};
    encoder->source_size = source_size;
    encoder->target_size = target_size;
    encoder->metadata = metadata;
}

delta_sink bps_encoder_sink(bps_encoder* encoder)
{
    return {take_source_copy, take_target_copy, take_literal, encoder};
}

int bps_encoder_finish(bps_encoder* encoder, uint32_t source_crc, uint32_t target_crc)
{
    // Flushed first so that output_pos counts the last literal.
    flush_literal(encoder);
    if (encoder->target_size != BPS_TARGET_SIZE_UNKNOWN &&
        encoder->output_pos != encoder->target_size)
        return 0;
    // The header holds output_pos, known only now when the size was unknown, so it is built ahead
    // of the actions in a new vector and swapped in.
    std::vector<uint8_t> whole(BPS_MAGIC, BPS_MAGIC + BPS_MAGIC_SIZE);
    put_number(&whole, encoder->source_size);
    put_number(&whole, encoder->output_pos);
    put_number(&whole, encoder->metadata.size());
    whole.insert(whole.end(), encoder->metadata.begin(), encoder->metadata.end());
    whole.insert(whole.end(), encoder->patch.begin(), encoder->patch.end());
    encoder->patch.swap(whole);
    // From here target_size is the size described, known or not before.
    encoder->target_size = encoder->output_pos;
    uint8_t footer[4];
    // Each CRC is stored low byte first.
    for (uint32_t crc : {source_crc, target_crc}) {
        for (int i = 0; i < 4; ++i) footer[i] = static_cast<uint8_t>(crc >> (8 * i));
        encoder->patch.insert(encoder->patch.end(), footer, footer + 4);
    }
    // The patch's own CRC covers everything before it, the two CRCs just added included.
    const uint32_t patch_crc = crc32_update(0, encoder->patch.data(), encoder->patch.size());
    for (int i = 0; i < 4; ++i) footer[i] = static_cast<uint8_t>(patch_crc >> (8 * i));
    encoder->patch.insert(encoder->patch.end(), footer, footer + 4);
    return 1;
}
