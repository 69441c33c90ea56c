// The IPS format: "PATCH", then records, each a 3-byte offset and a 2-byte length followed by
// length data bytes, or, for length 0, a 2-byte run count and one value byte; the offset bytes
// "EOF" end the patch. Every number is big-endian. This is the one reading of the format: the
// applier, the copy's reach, and the builder's check and summary are all made from it.
//
// A field the patch cannot supply in full is taken as a run takes it: none of its bytes is read,
// it reads as zero bytes, and the read position still advances by its full width. So a patch cut
// inside an offset never ends with the marker, and a cut record is still carried out (with zeros).
#pragma once

#include <cstdint>

#include "engine/patch_cursor.h"

constexpr char IPS_HEADER[] = "PATCH";
constexpr uint32_t IPS_HEADER_SIZE = 5;
constexpr uint32_t IPS_OFFSET_SIZE = 3;
constexpr uint32_t IPS_LENGTH_SIZE = 2;
constexpr uint32_t IPS_RUN_COUNT_SIZE = 2;
constexpr uint32_t IPS_RUN_VALUE_SIZE = 1;
// The offset that reads as the end marker, "EOF"; no record can be written there.
constexpr uint32_t IPS_END_MARKER = 0x454F46;

// Which field of a record the patch ran out in, if any.
enum ips_cut { IPS_WHOLE, IPS_CUT_IN_OFFSET, IPS_CUT_IN_LENGTH, IPS_CUT_IN_DATA, IPS_CUT_IN_RUN };

// One record as a run carries it out: count bytes at offset, a copy of data, or value repeated
// when data is null (a run record, or a data block the patch cannot supply, which writes zeros).
struct ips_record {
    uint32_t offset;
    uint32_t count;
    const uint8_t* data;
    uint8_t value;
    bool is_run;
    ips_cut cut;
};

// Takes the header; 1 when it is "PATCH".
[[nodiscard]] int take_ips_header(patch_cursor* cursor);

// Takes the record at cursor->pos, which is below size; 0 when it is the end marker instead.
[[nodiscard]] int take_ips_record(patch_cursor* cursor, ips_record* record);

// How a whole patch ends, as a run meets it.
enum ips_ending {
    IPS_ENDS_AT_MARKER,  // the end marker: a run succeeds
    IPS_NO_HEADER,       // not "PATCH": the output is never opened
    IPS_NO_END_MARKER,   // whole records, then the patch ends
    IPS_ENDS_IN_OFFSET,  // the patch ends inside a record's offset
    IPS_ENDS_IN_LENGTH,  // ... inside its length
    IPS_ENDS_IN_DATA,    // ... inside its data block
    IPS_ENDS_IN_RUN,     // ... inside its run count or value
};

// A walk over a whole patch, as a run carries it out, without writing anything.
struct ips_verdict {
    ips_ending ending;
    uint32_t end_pos;           // the read position where the walk stopped (the run's EOF message)
    uint32_t problem_position;  // where the patch fails: the record cut off, or end_pos
    uint32_t bytes_after_end;   // after the end marker, which a run ignores
    uint32_t reach;             // one past the last byte any record writes, cut ones included
    uint32_t data_records;      // whole records only
    uint32_t run_records;
    uint32_t whole_reach;  // one past the last byte whole records write; 0 when none does
};

// Judges the patch under cursor (its pos is ignored: the walk starts at 0).
[[nodiscard]] ips_verdict judge_ips_patch(const patch_cursor& cursor);

// 1 when a run of the patch succeeds: a header, records, and the end marker.
inline int ips_patch_complete(const ips_verdict& verdict)
{
    return verdict.ending == IPS_ENDS_AT_MARKER;
}

// Exactly this many bytes after the end marker give the result's size, big-endian: creators of
// patches that shrink their file write it.
constexpr uint32_t IPS_TRUNCATION_SIZE = 3;

// The size a complete patch cuts its result to, from the bytes after its end marker; 1 and *size
// when they are exactly IPS_TRUNCATION_SIZE (any other tail is only ignored).
[[nodiscard]] int ips_truncation(const patch_cursor& patch, const ips_verdict& verdict,
                                 uint32_t* size);

// Why a run of the patch fails, in words, or null when it succeeds.
const char* describe_ips_ending(ips_ending ending);

// Calls visit(record, position) for each record after the header that writes something, in patch
// order, position being where the record starts in the patch; records is a cursor just after the
// header. Stops at the end marker or the patch's end.
template <typename Visit>
void visit_ips_records(patch_cursor records, Visit&& visit)
{
    while (records.pos < records.size) {
        const uint32_t position = records.pos;
        ips_record record;
        if (!take_ips_record(&records, &record)) return;
        if (record.count != 0) visit(record, position);
    }
}
