// The head of an IPS run's output, window by window, through an index of the records that touch
// each window.
#include "engine/ips_head.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "engine/ips_format.h"
#include "platform/platform.h"

namespace {

// One window of the head in memory.
struct head_window {
    uint8_t* bytes;
    uint64_t start;  // file offset of bytes[0]
    uint32_t size;
};

// Where in the file a record's bytes go: from first up to end, less any that would fall before
// the file's start. False when none is left.
bool file_span(const ips_record& record, int64_t shift, uint64_t* first, uint64_t* end)
{
    const int64_t start = int64_t{record.offset} + shift;
    const int64_t stop = start + record.count;
    if (stop <= 0) return false;
    *first = static_cast<uint64_t>(start > 0 ? start : 0);
    *end = static_cast<uint64_t>(stop);
    return true;
}

// Places what a record writes that falls in the window.
void place_in_window(const ips_record& record, int64_t shift, const head_window& window)
{
    uint64_t first, end;
    if (!file_span(record, shift, &first, &end)) return;
    const uint64_t record_start = static_cast<uint64_t>(int64_t{record.offset} + shift);
    const uint64_t window_end = window.start + window.size;
    if (first < window.start) first = window.start;
    if (end > window_end) end = window_end;
    if (first >= end) return;
    const size_t length = static_cast<size_t>(end - first);
    if (record.data)
        memcpy(window.bytes + (first - window.start), record.data + (first - record_start), length);
    else
        memset(window.bytes + (first - window.start), record.value, length);
}

// Which records touch which window: the patch positions of the records of window k, in patch
// order, are positions[first[k]] up to positions[first[k + 1]].
struct record_index {
    uint32_t* first;      // window_count + 1 entries
    uint32_t* positions;  // null when the records cannot be indexed
    uint32_t window_count;
};

// Calls note(k, position) for each window k that each record touches.
template <typename Note>
void for_each_touch(const patch_cursor& records, int64_t shift, uint32_t window_count, Note&& note)
{
    visit_ips_records(records, [&](const ips_record& record, uint32_t position) {
        uint64_t first, end;
        if (!file_span(record, shift, &first, &end)) return;
        const uint64_t last = (end - 1) / IPS_WINDOW_SIZE;
        for (uint64_t k = first / IPS_WINDOW_SIZE; k <= last && k < window_count; ++k)
            note(static_cast<uint32_t>(k), position);
    });
}

// Makes the index of the records for window_count windows; 0 when memory is short. Past
// index_limit entries it leaves positions null.
int make_record_index(const patch_cursor& records, int64_t shift, uint32_t window_count,
                      uint32_t index_limit, record_index* index)
{
    *index = {static_cast<uint32_t*>(calloc(window_count + 1, sizeof(uint32_t))), nullptr,
              window_count};
    if (!index->first) return 0;

    // Count each window's entries, then start each where the earlier windows' end.
    uint32_t* first = index->first;
    uint64_t total = 0;
    for_each_touch(records, shift, window_count, [&](uint32_t k, uint32_t) {
        first[k + 1]++;
        total++;
    });
    if (total > index_limit) return 1;
    for (uint32_t k = 1; k <= window_count; ++k) first[k] += first[k - 1];
    index->positions = static_cast<uint32_t*>(malloc((total != 0 ? total : 1) * sizeof(uint32_t)));
    if (!index->positions) return 1;

    // Filing moves each window's start to the next one's, which is then shifted back.
    uint32_t* positions = index->positions;
    for_each_touch(records, shift, window_count,
                   [&](uint32_t k, uint32_t position) { positions[first[k]++] = position; });
    for (uint32_t k = window_count; k > 0; --k) first[k] = first[k - 1];
    first[0] = 0;
    return 1;
}

// Carries out the records of one window: those the index names, or all of them without an index.
void fill_window(const record_index& index, uint32_t k, const patch_cursor& records, int64_t shift,
                 const head_window& window)
{
    if (!index.positions) {
        place_ips_records(records, shift, window.bytes, window.start, window.size);
        return;
    }
    for (uint32_t entry = index.first[k]; entry < index.first[k + 1]; ++entry) {
        patch_cursor at = records;
        at.pos = index.positions[entry];
        ips_record record;
        if (take_ips_record(&at, &record)) place_in_window(record, shift, window);
    }
}

// Whether no record touches window k; a patch too large to index touches them all.
bool untouched(const record_index& index, uint32_t k)
{
    return index.positions && index.first[k] == index.first[k + 1];
}

}  // namespace

void place_ips_records(const patch_cursor& records, int64_t shift, uint8_t* bytes, uint64_t start,
                       uint32_t size)
{
    const head_window window = {bytes, start, size};
    visit_ips_records(records, [&](const ips_record& record, uint32_t) {
        place_in_window(record, shift, window);
    });
}

apply_result build_ips_head(const byte_store& output, const byte_store& input,
                            const patch_cursor& records, uint64_t head_size, uint32_t index_limit,
                            ips_head_plan* plan)
{
    const int64_t shift = plan->shift;
    plan->crc = 0;
    if (head_size == 0) return apply_done();

    // The window and the index; without memory for them nothing is written.
    const uint32_t window_count =
        static_cast<uint32_t>((head_size + IPS_WINDOW_SIZE - 1) / IPS_WINDOW_SIZE);
    record_index index;
    head_window window = {static_cast<uint8_t*>(malloc(IPS_WINDOW_SIZE)), 0, 0};
    apply_result result = apply_done();
    if (!make_record_index(records, shift, window_count, index_limit, &index) || !window.bytes)
        result = apply_failed(APPLY_NO_MEMORY);

    // Where the copy holds the head, a window no record touches is the input's as it lies there;
    // past the input's end the copy holds nothing.
    uint64_t copied_end = 0;
    if (plan->copied_head && !input.size(&input, &copied_end)) copied_end = 0;

    // Each window: the input's bytes, the records over them, one write.
    for (uint32_t k = 0; result.status == APPLY_DONE && k < window_count; ++k) {
        if (platform_interrupted()) {
            result = apply_failed(APPLY_INTERRUPTED);
            break;
        }
        window.start = uint64_t{k} * IPS_WINDOW_SIZE;
        window.size = head_size - window.start < IPS_WINDOW_SIZE
                          ? static_cast<uint32_t>(head_size - window.start)
                          : IPS_WINDOW_SIZE;
        const uint64_t end = window.start + window.size;
        const bool kept = end <= copied_end && untouched(index, k);
        const bool checksummed = end > plan->crc_from;
        if (kept && !checksummed) continue;
        size_t got = 0;
        if (!input.read_at(&input, window.start, window.bytes, window.size, &got)) {
            result = apply_failed(APPLY_READ_FAILED, APPLY_FILE_INPUT);
            break;
        }
        memset(window.bytes + got, 0, window.size - got);
        if (!kept) fill_window(index, k, records, shift, window);
        if (checksummed) {
            const uint64_t skip = plan->crc_from > window.start ? plan->crc_from - window.start : 0;
            plan->crc = crc32_update(plan->crc, window.bytes + skip, window.size - skip);
        }
        if (!kept && !output.write_at(&output, window.start, window.bytes, window.size))
            result = apply_failed(APPLY_WRITE_FAILED, APPLY_FILE_OUTPUT);
    }
    free(window.bytes);
    free(index.first);
    free(index.positions);
    return result;
}
