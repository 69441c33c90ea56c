// Matching an input against the recorded base and result.
#include "frontend/input_check.h"

#include <cstdlib>
#include <cstring>

#include "engine/checksum.h"
#include "frontend/stub_texts.h"
#include "platform/platform.h"

namespace {

// Small enough to stay in the processor's cache while it is checksummed.
constexpr size_t MEASURE_CHUNK_SIZE = size_t{128} << 10;

// Adds a cut point to the ascending list, where it is not there yet.
void cut_at(input_pieces* pieces, uint64_t point)
{
    // Binary search for the first cut that is not below point; this keeps the list ascending.
    uint32_t low = 0;
    uint32_t high = pieces->count;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (pieces->cuts[middle] < point)
            low = middle + 1;
        else
            high = middle;
    }
    // Point 0 is where piece 0 starts, never a cut, and a point already listed is not added twice.
    if (point == 0 || (low < pieces->count && pieces->cuts[low] == point)) return;
    memmove(pieces->cuts + low + 1, pieces->cuts + low, (pieces->count - low) * sizeof(uint64_t));
    pieces->cuts[low] = point;
    ++pieces->count;
}

// The index of the piece that starts at point (0 or a cut point).
uint32_t piece_starting_at(const input_pieces& pieces, uint64_t point)
{
    // Piece 0 spans [0, cuts[0]) and piece i spans [cuts[i-1], cuts[i]). With cuts {512, 4096},
    // point 512 finds low 0 and gives piece 1, and 4096 gives piece 2.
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

// Joins the CRC-32s of whole pieces from from up to to. Each piece's CRC-32 covers the whole
// piece, so from must be 0 or a cut point, and to must be a cut point or the measured length; to
// is clamped to measure.size.
uint32_t measured_crc(const input_measure_job& job, uint64_t from, uint64_t to)
{
    const input_pieces& pieces = job.pieces;
    const uint64_t length = job.measure.size;
    if (to > length) to = length;
    uint32_t crc = 0;
    // A count of cuts makes count + 1 pieces, the last one running from the last cut to the end,
    // hence the <=.
    for (uint32_t piece = piece_starting_at(pieces, from); piece <= pieces.count; ++piece) {
        const uint64_t begin = piece == 0 ? 0 : pieces.cuts[piece - 1];
        const uint64_t end =
            piece < pieces.count && pieces.cuts[piece] < to ? pieces.cuts[piece] : to;
        if (begin >= to) break;
        if (end > begin) crc = crc32_joined(crc, pieces.crcs[piece], end - begin);
    }
    return crc;
}

// Cuts at the copier header and at the three tail starts, so measure_rest can take the body's and
// each tail's CRC-32 from the same pass.
void measure_begin(input_measure_job* job)
{
    input_pieces& pieces = job->pieces;
    cut_at(&pieces, COPIER_HEADER_SIZE);
    for (uint64_t start : job->tail_starts) cut_at(&pieces, start);
    for (uint32_t i = 0; i <= pieces.count; ++i) pieces.crcs[i] = 0;
    job->measure = {0, 0, 0};
    job->measured = 0;
    job->piece = 0;
    job->result = job->input == -1 ? input_measure_job::CANT_OPEN : input_measure_job::MEASURED;
}

// Each piece of the bytes into its own CRC-32.
void measure_take(input_measure_job* job, const uint8_t* bytes, size_t count)
{
    // Once any error is set, no more bytes are taken.
    if (job->result != input_measure_job::MEASURED) return;
    const input_pieces& pieces = job->pieces;
    for (size_t done = 0; done < count;) {
        while (job->piece < pieces.count && pieces.cuts[job->piece] <= job->measured) ++job->piece;
        // Room up to the next cut, or all remaining bytes when in the last piece.
        const uint64_t room =
            job->piece < pieces.count ? pieces.cuts[job->piece] - job->measured : count - done;
        const size_t taken = room < count - done ? static_cast<size_t>(room) : count - done;
        pieces.crcs[job->piece] = crc32_update(pieces.crcs[job->piece], bytes + done, taken);
        done += taken;
        job->measured += taken;
    }
}

void measure_rest(input_measure_job* job)
{
    const intptr_t input = job->input;
    if (input == -1) return;
    auto* chunk = static_cast<uint8_t*>(malloc(MEASURE_CHUNK_SIZE));
    // Keeps an earlier result, such as CANT_OPEN, and stops the loop before it reads into a null
    // chunk.
    if (!chunk && job->result == input_measure_job::MEASURED)
        job->result = input_measure_job::NO_MEMORY;

    // Chunk by chunk to the end, stopping for an ending signal.
    uint64_t total = 0;
    const copy_progress* progress = job->progress;
    // Without a known size, progress is not reported.
    if (progress && !platform_file_size(input, &total)) progress = nullptr;
    while (job->result == input_measure_job::MEASURED) {
        if (progress) progress->report(progress->context, job->measured, total);
        size_t got = 0;
        // After an error, got stays 0, so measure_take does nothing and the loop ends at its test.
        if (platform_interrupted()) {
            job->result = input_measure_job::INTERRUPTED;
        } else if (!platform_read_at(input, job->measured, chunk, MEASURE_CHUNK_SIZE, &got)) {
            job->result = input_measure_job::CANT_READ;
        } else if (got == 0) {
            break;
        }
        measure_take(job, chunk, got);
    }
    free(chunk);
    const uint64_t length = job->measured;
    // Set first because measured_crc clamps to measure.size.
    job->measure.size = length;
    job->measure = {length, measured_crc(*job, 0, length),
                    measured_crc(*job, COPIER_HEADER_SIZE, length)};
    for (int i = 0; i < 3; ++i) job->tail_crcs[i] = measured_crc(*job, job->tail_starts[i], length);
}

void measure_input(void* context)
{
    auto* job = static_cast<input_measure_job*>(context);
    measure_begin(job);
    measure_rest(job);
}

int report_measure(const input_measure_job& job)
{
    say_measure_result(job);
    return job.result == input_measure_job::MEASURED;
}

// The headed form is taken only for a base of whole KiB: a 1048576-byte base matches a
// 1049088-byte input. The headless form needs recorded bodies and a base that has a copier header.
input_match form_by_size(uint64_t size, uint64_t wanted_size, const base_record& record,
                         bool bodies_recorded)
{
    if (size == wanted_size) return INPUT_IS_BASE;
    if (record.base_size % 1024 == 0 && size == wanted_size + COPIER_HEADER_SIZE)
        return INPUT_HAS_EXTRA_HEADER;
    if (bodies_recorded && has_copier_header(record.base_size) &&
        wanted_size >= COPIER_HEADER_SIZE && size == wanted_size - COPIER_HEADER_SIZE)
        return INPUT_LACKS_HEADER;
    return INPUT_IS_OTHER;
}

input_match match_input(const input_measure& input, const base_record& record, bool bodies_recorded)
{
    // The base, or the result, in the one form the input's size allows: the input's CRC-32 (its
    // body's, past a header in front) against the recorded one (the body's, without a header).
    auto is = [&](uint64_t size, uint32_t crc, uint32_t body_crc) {
        const input_match form = form_by_size(input.size, size, record, bodies_recorded);
        // A headed input is judged by its body past the header, and a headless input by its whole
        // CRC-32 against the recorded body's.
        const uint32_t taken = form == INPUT_HAS_EXTRA_HEADER ? input.body_crc : input.crc;
        return form != INPUT_IS_OTHER && taken == (form == INPUT_LACKS_HEADER ? body_crc : crc)
                   ? form
                   : INPUT_IS_OTHER;
    };
    const input_match as_base = is(record.base_size, record.base_crc, record.base_body_crc);
    if (as_base != INPUT_IS_OTHER) return as_base;
    // Tried only after the base fails, and reported as already patched whatever form matched.
    if (is(record.result_size, record.result_crc, record.result_body_crc) != INPUT_IS_OTHER)
        return INPUT_ALREADY_PATCHED;
    return INPUT_IS_OTHER;
}
