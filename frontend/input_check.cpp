// Matching an input against the recorded base and result.
#include "frontend/input_check.h"

#include <cstdlib>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

// Small enough to stay in the processor's cache while it is checksummed.
constexpr size_t MEASURE_CHUNK_SIZE = size_t{128} << 10;

// The CRC-32s of the pieces of an input between a few cut points, fed in order, each byte once;
// the CRC-32 of the part from any cut point on is joined from them.
struct pieces_crc {
    uint64_t cuts[4];  // ascending and distinct
    int cut_count;
    uint32_t crcs[5];  // of [0, cuts[0]), [cuts[0], cuts[1]), ..., [cuts[cut_count - 1], end)
    uint64_t length;

    void cut_at(uint64_t point)
    {
        int i = 0;
        while (i < cut_count && cuts[i] < point) ++i;
        if (point == 0 || (i < cut_count && cuts[i] == point)) return;
        for (int j = cut_count; j > i; --j) cuts[j] = cuts[j - 1];
        cuts[i] = point;
        ++cut_count;
    }
    void add(const uint8_t* bytes, size_t count)
    {
        while (count > 0) {
            int piece = 0;
            while (piece < cut_count && cuts[piece] <= length) ++piece;
            const uint64_t room = piece < cut_count ? cuts[piece] - length : count;
            const size_t taken = room < count ? static_cast<size_t>(room) : count;
            crcs[piece] = crc32_update(crcs[piece], bytes, taken);
            bytes += taken;
            count -= taken;
            length += taken;
        }
    }
    // The CRC-32 of the part from start (0 or a cut point) to the end.
    uint32_t from(uint64_t start) const
    {
        uint32_t crc = 0;
        for (int piece = 0; piece <= cut_count; ++piece) {
            const uint64_t begin = piece == 0 ? 0 : cuts[piece - 1];
            uint64_t end = piece < cut_count ? cuts[piece] : length;
            if (end > length) end = length;
            if (begin >= start && end > begin) crc = crc32_joined(crc, crcs[piece], end - begin);
        }
        return crc;
    }
};

}  // namespace

void measure_input(void* context)
{
    auto* job = static_cast<input_measure_job*>(context);
    pieces_crc crcs = {{}, 0, {}, 0};
    crcs.cut_at(COPIER_HEADER_SIZE);
    for (uint64_t start : job->tail_starts) crcs.cut_at(start);
    job->result = input_measure_job::MEASURED;
    intptr_t input;
    if (!platform_open_for_reading(job->input_name, &input)) {
        job->result = input_measure_job::CANT_OPEN;
        return;
    }
    auto* chunk = static_cast<uint8_t*>(malloc(MEASURE_CHUNK_SIZE));
    if (!chunk) job->result = input_measure_job::NO_MEMORY;

    // Chunk by chunk to the end, stopping for an ending signal.
    uint64_t total = 0;
    const copy_progress* progress = job->progress;
    if (progress && !platform_file_size(input, &total)) progress = nullptr;
    while (job->result == input_measure_job::MEASURED) {
        if (progress) progress->report(progress->context, crcs.length, total);
        size_t got = 0;
        if (platform_interrupted())
            job->result = input_measure_job::INTERRUPTED;
        else if (!platform_read_at(input, crcs.length, chunk, MEASURE_CHUNK_SIZE, &got))
            job->result = input_measure_job::CANT_READ;
        else if (got == 0)
            break;
        else
            crcs.add(chunk, got);
    }
    free(chunk);
    platform_close_file(input);
    job->measure = {crcs.length, crcs.from(0), crcs.from(COPIER_HEADER_SIZE)};
    for (int i = 0; i < 3; ++i) job->tail_crcs[i] = crcs.from(job->tail_starts[i]);
}

int report_measure(const input_measure_job& job)
{
    switch (job.result) {
    case input_measure_job::MEASURED: return 1;
    case input_measure_job::CANT_OPEN:
        console_printf("ERROR : Can't open %s\n", job.input_name);
        break;
    case input_measure_job::CANT_READ:
        console_printf("ERROR : Failed to read %s\n", job.input_name);
        break;
    case input_measure_job::NO_MEMORY: console_print("ERROR : Failed to allocate memory\n"); break;
    case input_measure_job::INTERRUPTED: break;
    }
    return 0;
}

input_match match_input(const input_measure& input, const base_record& record, bool bodies_recorded)
{
    const bool longer_by_header = input.size == record.base_size + COPIER_HEADER_SIZE;
    const bool shorter_by_header = record.base_size >= COPIER_HEADER_SIZE &&
                                   input.size == record.base_size - COPIER_HEADER_SIZE;

    // The base as it is, or with or without the copier header it should (not) have.
    if (input.size == record.base_size && input.crc == record.base_crc) return INPUT_IS_BASE;
    if (record.base_size % 1024 == 0 && longer_by_header && input.body_crc == record.base_crc)
        return INPUT_HAS_EXTRA_HEADER;
    if (bodies_recorded && has_copier_header(record.base_size) && shorter_by_header &&
        input.crc == record.base_body_crc)
        return INPUT_LACKS_HEADER;

    // The result, in any of the same three forms.
    if (input.size == record.result_size && input.crc == record.result_crc)
        return INPUT_ALREADY_PATCHED;
    if (record.base_size % 1024 == 0 && input.size == record.result_size + COPIER_HEADER_SIZE &&
        input.body_crc == record.result_crc)
        return INPUT_ALREADY_PATCHED;
    if (bodies_recorded && has_copier_header(record.base_size) &&
        record.result_size >= COPIER_HEADER_SIZE &&
        input.size == record.result_size - COPIER_HEADER_SIZE &&
        input.crc == record.result_body_crc)
        return INPUT_ALREADY_PATCHED;
    return INPUT_IS_OTHER;
}
