// Fuzzes the BPS reading and applier against the model. The input's first bytes choose the
// target size; the rest are actions, sealed into a patch over a small source with right
// checksums, so that most inputs reach the actions. The verdict must be the model's, and a sound
// patch must make the model's target in memory, with its CRC-32, whether the applier takes it
// whole or leaves stretches of the source to be joined in; the long stretches a checked run's plan
// lists, from where the verdict noted them, are those a walk over every action finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/byte_store.h"
#include "engine/checksum.h"
#include "engine/patch_format.h"
#include "tests/support/bps_model.h"

namespace {

using tarnfix_model::bytes;

void put_le32(bytes* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

bytes seal(const bytes& source, uint64_t target_size, const uint8_t* actions, size_t count,
           uint32_t target_crc)
{
    bytes patch = {'B', 'P', 'S', '1'};
    tarnfix_model::put_bps_number(&patch, source.size());
    tarnfix_model::put_bps_number(&patch, target_size);
    tarnfix_model::put_bps_number(&patch, 0);
    patch.insert(patch.end(), actions, actions + count);
    put_le32(&patch, tarnfix_model::model_crc32(source));
    put_le32(&patch, target_crc);
    put_le32(&patch, tarnfix_model::model_crc32(patch));
    return patch;
}

// Runs the applier in memory: the source after a copier header's worth of other bytes, the target
// into an empty store. Its output, or aborts when the run fails.
bytes apply_in_memory(const bps_patch& patch, bytes* input, bps_crc_pieces* pieces, uint32_t* crc)
{
    memory_bytes in = {input->data(), input->size(), input->size(), 0};
    memory_bytes out = {nullptr, 0, 0, 1};
    const byte_store source_store = memory_store(&in);
    const byte_store target_store = memory_store(&out);
    const bps_files files = {&source_store, 512, &target_store, 0, nullptr, pieces};
    if (apply_bps_patch(patch, files, crc).status != APPLY_DONE) abort();
    bytes written(out.data, out.data + out.size);
    free(out.data);
    return written;
}

using stretch_list = std::vector<std::pair<uint64_t, uint64_t>>;

int note_stretch(void* context, uint64_t from, uint64_t length)
{
    static_cast<stretch_list*>(context)->push_back({from, length});
    return 1;
}

// The source stretches of at least threshold bytes, in a walk over every action up to a problem.
stretch_list walked_stretches(const bps_patch& patch, uint64_t threshold)
{
    stretch_list stretches;
    bps_cursor cursor = first_bps_action(patch);
    while (cursor.pos < patch.actions_end) {
        bps_action action;
        if (take_bps_action(patch, &cursor, &action) != BPS_SOUND) break;
        if (bps_stretch_deferred(action, threshold))
            stretches.push_back({action.from, action.length});
    }
    return stretches;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16) return -1;

    // The input read as a patch, whatever it holds, never reads outside it.
    const bps_verdict raw = judge_bps_patch(data, uint32_t(size));
    if (raw.problem_pos > size) abort();

    // A sealed patch: the target's checksum taken from the model's run where it has one.
    // Long enough for stretches a checked run leaves to the check.
    bytes source(BPS_LONG_STRETCH + 700);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 3);
    const uint64_t target_size = (uint64_t(data[0]) << 8 | data[1]) & 0x1FFF;
    bytes patch = seal(source, target_size, data + 2, size - 2, 0);
    const tarnfix_model::bps_outcome unchecked =
        tarnfix_model::apply_bps_model(patch, source, false);
    if (unchecked.valid)
        patch = seal(source, target_size, data + 2, size - 2,
                     tarnfix_model::model_crc32(unchecked.target));
    const tarnfix_model::bps_outcome expected = tarnfix_model::apply_bps_model(patch, source);
    const bps_verdict verdict = judge_bps_patch(patch.data(), uint32_t(patch.size()));
    if ((verdict.problem == BPS_SOUND) != expected.valid) abort();
    if (verdict.problem == BPS_SOUND || verdict.problem > BPS_METADATA_PAST_END) {
        const patch_summary summary = summarize_patch(patch.data(), uint32_t(patch.size()));
        for (const uint64_t threshold :
             {uint64_t{1}, BPS_LONG_STRETCH, BPS_LONG_STRETCH + data[1]}) {
            stretch_list listed;
            if (!visit_long_source_stretches(summary, threshold, &listed, note_stretch)) abort();
            if (listed != walked_stretches(verdict.patch, threshold)) abort();
        }
    }
    if (!expected.valid) return 0;

    // The applier in memory, the source after a copier header's worth of other bytes.
    bytes input(512, 0xEE);
    input.insert(input.end(), source.begin(), source.end());
    uint32_t crc = 0;
    if (apply_in_memory(verdict.patch, &input, nullptr, &crc) != expected.target) abort();
    if (crc != tarnfix_model::model_crc32(expected.target)) abort();

    // Again, leaving stretches of the source from a length the input chooses to the check: the
    // same target, and its CRC-32 joined from the pieces.
    std::vector<bps_crc_piece> room(2 * patch.size() + 1);
    bps_crc_pieces pieces = {room.data(), 0, uint64_t{1} + (data[0] >> 5 & 7) * 9u};
    if (apply_in_memory(verdict.patch, &input, &pieces, &crc) != expected.target || crc != 0)
        abort();
    uint32_t joined = 0;
    for (uint32_t i = 0; i < pieces.count; ++i) {
        const bps_crc_piece& piece = pieces.pieces[i];
        const uint32_t piece_crc = piece.deferred
                                       ? tarnfix_model::model_crc32(bytes(
                                             source.begin() + long(piece.from),
                                             source.begin() + long(piece.from + piece.length)))
                                       : piece.crc;
        joined = crc32_joined(joined, piece_crc, piece.length);
    }
    if (joined != tarnfix_model::model_crc32(expected.target)) abort();
    return 0;
}
