// Matching an input against the recorded base and result.
#include "frontend/input_check.h"

#include <cstdlib>

#include "engine/checksum.h"
#include "platform/platform.h"

namespace {

constexpr size_t MEASURE_CHUNK_SIZE = size_t{1} << 20;

// The CRC-32s of one pass, fed in order: whole, from the header's end, from each tail's start.
struct running_crcs {
    uint64_t length;
    const uint64_t* tail_starts;
    uint32_t whole;
    uint32_t body;
    uint32_t tails[3];

    // Adds bytes to every CRC-32 whose part has begun.
    void add(const uint8_t* bytes, size_t count)
    {
        whole = crc32_update(whole, bytes, count);
        body = from(COPIER_HEADER_SIZE, body, bytes, count);
        for (int i = 0; i < 3; ++i) tails[i] = from(tail_starts[i], tails[i], bytes, count);
        length += count;
    }
    uint32_t from(uint64_t start, uint32_t crc, const uint8_t* bytes, size_t count) const
    {
        const uint64_t skip = start > length ? start - length : 0;
        if (skip >= count) return crc;
        return crc32_update(crc, bytes + skip, count - static_cast<size_t>(skip));
    }
};

}  // namespace

int measure_input(const char* input_name, const uint64_t tail_starts[3], uint32_t tail_crcs[3],
                  input_measure* measure, const copy_progress* progress)
{
    intptr_t input;
    if (!platform_open_for_reading(input_name, &input)) {
        console_printf("ERROR : Can't open %s\n", input_name);
        return 0;
    }
    auto* chunk = static_cast<uint8_t*>(malloc(MEASURE_CHUNK_SIZE));
    int measured = chunk != nullptr;
    if (!chunk) console_print("ERROR : Failed to allocate memory\n");

    // Chunk by chunk to the end, stopping for an ending signal.
    running_crcs crcs = {0, tail_starts, 0, 0, {0, 0, 0}};
    uint64_t total = 0;
    if (progress && !platform_file_size(input, &total)) progress = nullptr;
    while (measured) {
        if (progress) progress->report(progress->context, crcs.length, total);
        size_t got = 0;
        if (platform_interrupted()) {
            measured = 0;
        } else if (!platform_read_at(input, crcs.length, chunk, MEASURE_CHUNK_SIZE, &got)) {
            console_printf("ERROR : Failed to read %s\n", input_name);
            measured = 0;
        } else if (got == 0) {
            break;
        } else {
            crcs.add(chunk, got);
        }
    }
    free(chunk);
    platform_close_file(input);
    *measure = {crcs.length, crcs.whole, crcs.body};
    for (int i = 0; i < 3; ++i) tail_crcs[i] = crcs.tails[i];
    return measured;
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
