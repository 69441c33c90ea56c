// The BPS format's grammar: numbers, the header and footer, actions, and the verdict on a patch.
// Every number read from the patch is checked before any arithmetic is done with it.
#include "engine/bps_format.h"

#include <cstring>

#include "engine/checksum.h"
#include "engine/byte_order.h"

namespace {

// A number's longest spelling whose value cannot overflow 64 bits (it stays below 2^58).
constexpr uint32_t SHORT_NUMBER_BYTES = 8;

// Reads a number from data[*pos] on, stopping before end: 1, or 0 when it runs to end (*cut set)
// or does not fit 64 bits. Every step is checked.
int take_long_number(const uint8_t* data, uint32_t end, uint32_t* pos, uint64_t* number, bool* cut)
{
    uint64_t value = 0;
    uint64_t shift = 1;
    *cut = false;
    for (;;) {
        if (*pos >= end) {
            *cut = true;
            return 0;
        }
        const uint64_t digit = data[(*pos)++] & 0x7F;
        // value += digit * shift, with neither step overflowing.
        if (digit != 0 && shift > UINT64_MAX / digit) return 0;
        if (digit * shift > UINT64_MAX - value) return 0;
        value += digit * shift;
        if (data[*pos - 1] & 0x80) break;
        // shift <<= 7 and value += shift, likewise.
        if (shift > (UINT64_MAX >> 7)) return 0;
        shift <<= 7;
        if (shift > UINT64_MAX - value) return 0;
        value += shift;
    }
    *number = value;
    return 1;
}

// The same, for a patch of a million actions: where at least eight bytes are left, a number of up
// to eight bytes, as nearly all are, is read without the checks, which cost divisions, and without
// a bound on each byte; a longer one, or one near end, is read again with them.
inline int take_number(const uint8_t* data, uint32_t end, uint32_t* pos, uint64_t* number,
                       bool* cut)
{
    const uint32_t at = *pos;
    if (at < end && end - at >= SHORT_NUMBER_BYTES) {
        const uint8_t* bytes = data + at;
        uint64_t value = 0;
        for (uint32_t i = 0; i < SHORT_NUMBER_BYTES; ++i) {
            const uint64_t byte = bytes[i];
            if (byte & 0x80) {
                // The last byte's digit; its flag is not part of it.
                *number = value + ((byte - 0x80) << (7 * i));
                *pos = at + i + 1;
                return 1;
            }
            // A digit, and the one more of the next place that a further byte adds.
            value += (byte + 0x80) << (7 * i);
        }
    }
    return take_long_number(data, end, pos, number, cut);
}

// take_bps_action, which the verdict's walk may have inline, its cursor kept in registers.
inline bps_problem take_action_at(const bps_patch& patch, bps_cursor* cursor, bps_action* action)
{
    // The action's number: its kind and length, which must fit what is left of the target.
    uint64_t number;
    bool cut;
    if (!take_number(patch.data, patch.actions_end, &cursor->pos, &number, &cut))
        return cut ? BPS_ACTION_CUT : BPS_NUMBER_TOO_LARGE;
    const bps_kind kind = static_cast<bps_kind>(number & 3);
    const uint64_t length = (number >> 2) + 1;
    *action = {kind, length, 0, 0};
    if (length > patch.target_size - cursor->output_pos) return BPS_WRITES_PAST_TARGET;

    switch (kind) {
    case BPS_SOURCE_READ:
        // The source's bytes at the output's own position.
        if (cursor->output_pos >= patch.source_size ||
            length > patch.source_size - cursor->output_pos)
            return BPS_READS_PAST_SOURCE;
        action->from = cursor->output_pos;
        break;
    case BPS_TARGET_READ:
        // The patch's next bytes, which must all lie before the footer.
        if (length > patch.actions_end - cursor->pos) return BPS_READS_PAST_PATCH;
        action->data_pos = cursor->pos;
        cursor->pos += static_cast<uint32_t>(length);
        break;
    case BPS_SOURCE_COPY:
    case BPS_TARGET_COPY: {
        // A move of the copy's own position, forwards or backwards.
        uint64_t move;
        if (!take_number(patch.data, patch.actions_end, &cursor->pos, &move, &cut))
            return cut ? BPS_ACTION_CUT : BPS_NUMBER_TOO_LARGE;
        const bool from_source = kind == BPS_SOURCE_COPY;
        uint64_t position = from_source ? cursor->source_pos : cursor->target_pos;
        const uint64_t distance = move >> 1;
        const uint64_t limit = from_source ? patch.source_size : cursor->output_pos;
        const bps_problem outside = from_source ? BPS_READS_PAST_SOURCE : BPS_READS_UNWRITTEN;
        if (move & 1) {
            if (distance > position) return outside;
            position -= distance;
        } else {
            if (distance > limit || position > limit - distance) return outside;
            position += distance;
        }
        // Kept even when the copy is then refused, as a refused copy has always left it.
        (from_source ? cursor->source_pos : cursor->target_pos) = position;
        // A SourceCopy must end inside the source; a TargetCopy must start inside what is written
        // (byte by byte, each byte it reads was written before it is read).
        if (position >= limit || (from_source && length > limit - position)) return outside;
        action->from = position;
        (from_source ? cursor->source_pos : cursor->target_pos) = position + length;
        break;
    }
    }
    cursor->output_pos += length;
    return BPS_SOUND;
}

}  // namespace

int is_bps_patch(const uint8_t* data, uint32_t size)
{
    return size >= BPS_MAGIC_SIZE && memcmp(data, BPS_MAGIC, BPS_MAGIC_SIZE) == 0;
}

bps_problem read_bps_patch(const uint8_t* data, uint32_t size, bps_patch* patch,
                           uint32_t* problem_pos)
{
    *problem_pos = 0;
    if (!is_bps_patch(data, size)) return BPS_NOT_BPS;
    if (size < BPS_MAGIC_SIZE + BPS_FOOTER_SIZE) return BPS_CUT_SHORT;

    // The three sizes, all before the footer.
    *patch = {data, size, 0, 0, 0, 0, 0, size - BPS_FOOTER_SIZE, 0, 0, 0};
    uint32_t pos = BPS_MAGIC_SIZE;
    uint64_t metadata_size = 0;
    uint64_t* fields[] = {&patch->source_size, &patch->target_size, &metadata_size};
    for (uint64_t* field : fields) {
        *problem_pos = pos;
        bool cut;
        if (!take_number(data, patch->actions_end, &pos, field, &cut))
            return cut ? BPS_CUT_SHORT : BPS_NUMBER_TOO_LARGE;
    }

    // The metadata, then the actions up to the footer.
    *problem_pos = pos;
    if (metadata_size > patch->actions_end - pos) return BPS_METADATA_PAST_END;
    patch->metadata_pos = pos;
    patch->metadata_size = static_cast<uint32_t>(metadata_size);
    patch->actions_pos = pos + patch->metadata_size;
    const uint8_t* footer = data + patch->actions_end;
    patch->source_crc = read_le32(footer);
    patch->target_crc = read_le32(footer + 4);
    patch->patch_crc = read_le32(footer + 8);
    return BPS_SOUND;
}

bps_problem take_bps_action(const bps_patch& patch, bps_cursor* cursor, bps_action* action)
{
    return take_action_at(patch, cursor, action);
}

bps_verdict judge_bps_patch(const uint8_t* data, uint32_t size)
{
    bps_verdict verdict = {BPS_SOUND, 0, {}, 0, 0, {}, 0};
    verdict.problem = read_bps_patch(data, size, &verdict.patch, &verdict.problem_pos);
    if (verdict.problem != BPS_SOUND) return verdict;

    // Every action, until the footer.
    const bps_patch& patch = verdict.patch;
    bps_cursor cursor = first_bps_action(patch);
    while (cursor.pos < patch.actions_end) {
        verdict.problem_pos = cursor.pos;
        const bps_cursor before = cursor;
        bps_action action;
        verdict.problem = take_action_at(patch, &cursor, &action);
        if (verdict.problem != BPS_SOUND) return verdict;
        ++verdict.actions;
        if ((action.kind == BPS_SOURCE_READ || action.kind == BPS_SOURCE_COPY) &&
            action.length >= BPS_LONG_STRETCH) {
            if (verdict.long_stretches++ == 0) verdict.first_long_stretch = before;
            verdict.long_stretches_end = cursor.pos;
        }
    }
    verdict.problem_pos = cursor.pos;
    if (cursor.output_pos != patch.target_size) {
        verdict.problem = BPS_TARGET_SHORT;
        return verdict;
    }

    // Last, the patch's own checksum over all but its last 4 bytes.
    verdict.problem_pos = size - 4;
    if (crc32_update(0, data, size - 4) != patch.patch_crc)
        verdict.problem = BPS_PATCH_CRC_MISMATCH;
    return verdict;
}

const char* describe_bps_problem(bps_problem problem)
{
    switch (problem) {
    case BPS_SOUND: return nullptr;
    case BPS_NOT_BPS: return "no \"BPS1\" header";
    case BPS_CUT_SHORT: return "cut off inside its header or footer";
    case BPS_NUMBER_TOO_LARGE: return "a number does not fit 64 bits";
    case BPS_METADATA_PAST_END: return "its metadata runs past the actions' end";
    case BPS_ACTION_CUT: return "an action is cut off by the footer";
    case BPS_READS_PAST_SOURCE: return "an action reads outside the source";
    case BPS_READS_PAST_PATCH: return "an action reads past the patch's actions";
    case BPS_READS_UNWRITTEN: return "a target copy reads bytes not yet written";
    case BPS_WRITES_PAST_TARGET: return "the actions write more than the target size";
    case BPS_TARGET_SHORT: return "the actions write less than the target size";
    case BPS_PATCH_CRC_MISMATCH: return "its CRC32 does not match its contents";
    }
    return nullptr;
}
