// Fuzzes the applier in memory on arbitrary patch bytes over a small input, against the reference
// model: the same output bytes, the same result and the same final position, and the output never
// written without a header; and the builder's verdict on the patch agrees with the model's run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/byte_store.h"
#include "engine/ips_apply.h"
#include "tests/support/ips_model.h"

namespace {

using bytes = std::vector<uint8_t>;

// Keeps records near the start of the file, so that each run stays small: the top byte of every
// offset that is not the end marker is cut to its lowest bit (offsets below 128 KiB).
bytes with_near_offsets(const uint8_t* data, size_t size)
{
    bytes patch(data, data + size);
    size_t pos = 5;
    while (pos + 3 <= patch.size()) {
        if (patch[pos] == 'E' && patch[pos + 1] == 'O' && patch[pos + 2] == 'F') break;
        patch[pos] &= 1;
        size_t length_at = pos + 3;
        if (length_at + 2 > patch.size()) break;
        size_t length = size_t(patch[length_at]) << 8 | patch[length_at + 1];
        pos = length_at + 2 + (length != 0 ? length : 3);
    }
    return patch;
}

// Bytes in memory a store may grow; freed at the end of the run.
struct held_bytes {
    memory_bytes memory;
    explicit held_bytes(const bytes& contents)
    {
        memory.data = static_cast<uint8_t*>(malloc(contents.size() + 1));
        if (!memory.data) abort();
        memcpy(memory.data, contents.data(), contents.size());
        memory.size = memory.capacity = contents.size();
        memory.grow = 1;
    }
    ~held_bytes() { free(memory.data); }
    held_bytes(const held_bytes&) = delete;
    held_bytes& operator=(const held_bytes&) = delete;
    bytes contents() const { return bytes(memory.data, memory.data + memory.size); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return -1;
    const bytes patch = with_near_offsets(data, size);
    bytes input(300);
    for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 7 + 1);

    // The output as the copy leaves it: whole (said to hold the head, or not, as the data's size
    // picks), or with its head (which the applier builds) filled with other bytes.
    patch_cursor cursor = {patch.data(), uint32_t(patch.size()), 0};
    const ips_verdict verdict = judge_ips_patch(cursor);
    const int copy = static_cast<int>(size % 3);
    bytes copied = input;
    for (uint32_t i = 0; copy == 2 && i < verdict.reach && i < copied.size(); ++i) copied[i] = 0xA5;
    held_bytes source(input);
    held_bytes output(copied);
    ips_head_plan plan = {0, 0, 0, copy == 1};
    const apply_result run = apply_ips_patch(memory_store(&output.memory),
                                             memory_store(&source.memory), verdict, &cursor, &plan);
    const int result = run.status == APPLY_DONE;
    tarnfix_model::model_outcome expected = tarnfix_model::apply_model(patch, input);

    if (result != expected.result) abort();
    // The builder's verdict, which decides whether it embeds the patch, is the run's outcome.
    if (ips_patch_complete(verdict) != expected.result) abort();
    if (verdict.end_pos != expected.pos) abort();
    if (cursor.pos != expected.pos) abort();
    if (output.contents() != (expected.header_found ? expected.output : copied)) abort();
    if (!expected.header_found && run.status != APPLY_NO_IPS_HEADER) abort();
    if (run.status != APPLY_DONE && run.status != APPLY_NO_IPS_HEADER &&
        (run.status != APPLY_NO_IPS_END || run.position != expected.pos))
        abort();
    if (source.contents() != input) abort();
    return 0;
}
