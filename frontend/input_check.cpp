// Matching an input against the recorded base and result.
#include "frontend/input_check.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

// Small enough to stay in the processor's cache while it is checksummed.
constexpr size_t MEASURE_CHUNK_SIZE = size_t{128} << 10;

// Adds a cut point to the ascending list, where it is not there yet.
void cut_at(input_pieces* pieces, uint64_t point)
{
    uint32_t low = 0;
    uint32_t high = pieces->count;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (pieces->cuts[middle] < point)
            low = middle + 1;
        else
            high = middle;
    }
    if (point == 0 || (low < pieces->count && pieces->cuts[low] == point)) return;
    memmove(pieces->cuts + low + 1, pieces->cuts + low, (pieces->count - low) * sizeof(uint64_t));
    pieces->cuts[low] = point;
    ++pieces->count;
}

// The index of the piece that starts at point (0 or a cut point).
uint32_t piece_starting_at(const input_pieces& pieces, uint64_t point)
{
    uint32_t low = 0;
    uint32_t high = pieces.count;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (pieces.cuts[middle] < point)
            low = middle + 1;
        else
            high = middle;
    }
    return point == 0 ? 0 : low + 1;
}

}  // namespace

uint32_t measured_crc(const input_measure_job& job, uint64_t from, uint64_t to)
{
    const input_pieces& pieces = job.pieces;
    const uint64_t length = job.measure.size;
    if (to > length) to = length;
    uint32_t crc = 0;
    for (uint32_t piece = piece_starting_at(pieces, from); piece <= pieces.count; ++piece) {
        const uint64_t begin = piece == 0 ? 0 : pieces.cuts[piece - 1];
        const uint64_t end =
            piece < pieces.count && pieces.cuts[piece] < to ? pieces.cuts[piece] : to;
        if (begin >= to) break;
        if (end > begin) crc = crc32_joined(crc, pieces.crcs[piece], end - begin);
    }
    return crc;
}

void measure_input(void* context)
{
    auto* job = static_cast<input_measure_job*>(context);
    input_pieces& pieces = job->pieces;
    cut_at(&pieces, COPIER_HEADER_SIZE);
    for (uint64_t start : job->tail_starts) cut_at(&pieces, start);
    for (uint32_t i = 0; i <= pieces.count; ++i) pieces.crcs[i] = 0;
    job->measure = {0, 0, 0};
    job->result = input_measure_job::MEASURED;
    intptr_t input;
    if (!platform_open_for_reading(job->input_name, &input)) {
        job->result = input_measure_job::CANT_OPEN;
        return;
    }
    auto* chunk = static_cast<uint8_t*>(malloc(MEASURE_CHUNK_SIZE));
    if (!chunk) job->result = input_measure_job::NO_MEMORY;

    // Chunk by chunk to the end, stopping for an ending signal; each piece of a chunk into its own
    // CRC-32.
    uint64_t length = 0;
    uint32_t piece = 0;
    uint64_t total = 0;
    const copy_progress* progress = job->progress;
    if (progress && !platform_file_size(input, &total)) progress = nullptr;
    while (job->result == input_measure_job::MEASURED) {
        if (progress) progress->report(progress->context, length, total);
        size_t got = 0;
        if (platform_interrupted()) {
            job->result = input_measure_job::INTERRUPTED;
        } else if (!platform_read_at(input, length, chunk, MEASURE_CHUNK_SIZE, &got)) {
            job->result = input_measure_job::CANT_READ;
        } else if (got == 0) {
            break;
        }
        for (size_t done = 0; done < got;) {
            while (piece < pieces.count && pieces.cuts[piece] <= length) ++piece;
            const uint64_t room = piece < pieces.count ? pieces.cuts[piece] - length : got - done;
            const size_t taken = room < got - done ? static_cast<size_t>(room) : got - done;
            pieces.crcs[piece] = crc32_update(pieces.crcs[piece], chunk + done, taken);
            done += taken;
            length += taken;
        }
    }
    free(chunk);
    platform_close_file(input);
    job->measure.size = length;
    job->measure = {length, measured_crc(*job, 0, length),
                    measured_crc(*job, COPIER_HEADER_SIZE, length)};
    for (int i = 0; i < 3; ++i) job->tail_crcs[i] = measured_crc(*job, job->tail_starts[i], length);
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
