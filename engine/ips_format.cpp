// The IPS format's grammar: decoding a record, and the verdict on a whole patch.
#include "engine/ips_format.h"

#include <cstring>

namespace {

// Takes count bytes: where they lie in the patch, or null when the patch cannot supply them in full
// (none of them is then taken). pos advances by the full width either way, held at the top of its
// range so that it never wraps back below size.
const uint8_t* take_block(patch_cursor* cursor, uint32_t count)
{
    const bool whole = cursor->pos <= cursor->size && count <= cursor->size - cursor->pos;
    const uint8_t* block = whole ? cursor->data + cursor->pos : nullptr;
    cursor->pos = count <= UINT32_MAX - cursor->pos ? cursor->pos + count : UINT32_MAX;
    return block;
}

// A big-endian number of width bytes, taken a byte at a time: a byte the patch cannot supply reads
// as zero, and marks the record cut where it was first met.
uint32_t take_number(patch_cursor* cursor, uint32_t width, ips_cut cut_here, ips_cut* cut)
{
    uint32_t number = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint8_t* byte = take_block(cursor, 1);
        if (!byte && *cut == IPS_WHOLE) *cut = cut_here;
        number = number << 8 | (byte ? *byte : 0);
    }
    return number;
}

}  // namespace

int take_ips_header(patch_cursor* cursor)
{
    const uint8_t* header = take_block(cursor, IPS_HEADER_SIZE);
    return header && memcmp(header, IPS_HEADER, IPS_HEADER_SIZE) == 0;
}

int take_ips_record(patch_cursor* cursor, ips_record* record)
{
    // The end marker stands in the offset's place; a cut offset reads as zeros, never as the
    // marker.
    *record = {0, 0, nullptr, 0, false, IPS_WHOLE};
    record->offset = take_number(cursor, IPS_OFFSET_SIZE, IPS_CUT_IN_OFFSET, &record->cut);
    if (record->cut == IPS_WHOLE && record->offset == IPS_END_MARKER) return 0;

    // A data record's block, or a run record's count and value.
    record->count = take_number(cursor, IPS_LENGTH_SIZE, IPS_CUT_IN_LENGTH, &record->cut);
    if (record->count != 0) {
        record->data = take_block(cursor, record->count);
        if (!record->data && record->cut == IPS_WHOLE) record->cut = IPS_CUT_IN_DATA;
        return 1;
    }
    record->is_run = true;
    record->count = take_number(cursor, IPS_RUN_COUNT_SIZE, IPS_CUT_IN_RUN, &record->cut);
    record->value =
        static_cast<uint8_t>(take_number(cursor, IPS_RUN_VALUE_SIZE, IPS_CUT_IN_RUN, &record->cut));
    return 1;
}

ips_verdict judge_ips_patch(const patch_cursor& patch)
{
    ips_verdict verdict = {IPS_NO_HEADER, 0, 0, 0, 0, 0, 0, 0};
    patch_cursor cursor = {patch.data, patch.size, 0};
    if (!take_ips_header(&cursor)) {
        verdict.end_pos = cursor.pos;
        return verdict;
    }

    // Records until the marker or the patch's end; a cut record is the last one a run meets.
    verdict.ending = IPS_NO_END_MARKER;
    verdict.problem_position = cursor.size;
    while (cursor.pos < cursor.size) {
        const uint32_t position = cursor.pos;
        ips_record record;
        if (!take_ips_record(&cursor, &record)) {
            verdict.ending = IPS_ENDS_AT_MARKER;
            verdict.bytes_after_end = cursor.size - cursor.pos;
            break;
        }
        const uint32_t end = record.offset + record.count;
        if (record.count != 0 && end > verdict.reach) verdict.reach = end;
        if (record.cut != IPS_WHOLE) {
            static const ips_ending endings[] = {IPS_NO_END_MARKER, IPS_ENDS_IN_OFFSET,
                                                 IPS_ENDS_IN_LENGTH, IPS_ENDS_IN_DATA,
                                                 IPS_ENDS_IN_RUN};
            verdict.ending = endings[record.cut];
            verdict.problem_position = position;
            continue;
        }
        ++(record.is_run ? verdict.run_records : verdict.data_records);
        if (record.count != 0 && end > verdict.whole_reach) verdict.whole_reach = end;
    }
    verdict.end_pos = cursor.pos;
    return verdict;
}

int ips_truncation(const patch_cursor& patch, const ips_verdict& verdict, uint32_t* size)
{
    if (!ips_patch_complete(verdict) || verdict.bytes_after_end != IPS_TRUNCATION_SIZE) return 0;
    const uint8_t* tail = patch.data + patch.size - IPS_TRUNCATION_SIZE;
    *size = uint32_t{tail[0]} << 16 | uint32_t{tail[1]} << 8 | tail[2];
    return 1;
}

const char* describe_ips_ending(ips_ending ending)
{
    switch (ending) {
    case IPS_ENDS_AT_MARKER: return nullptr;
    case IPS_NO_HEADER: return "no \"PATCH\" header";
    case IPS_NO_END_MARKER: return "no end marker (\"EOF\")";
    case IPS_ENDS_IN_OFFSET: return "cut off inside a record's offset";
    case IPS_ENDS_IN_LENGTH: return "cut off inside a record's length";
    case IPS_ENDS_IN_DATA: return "cut off inside a record's data";
    case IPS_ENDS_IN_RUN: return "cut off inside a run record";
    }
    return nullptr;
}
