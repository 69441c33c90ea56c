// Fuzzes the builder's reading of files: finding the anchor, the comment, the carried patch and its
// verdict, on arbitrary bytes. Whatever it finds must lie inside the file.
#include <cstdint>
#include <cstdlib>

#include "engine/ips_format.h"
#include "tools/payload_packing.h"
#include "tools/self_patching_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bytes file(data, data + size);
    // The verdict on any bytes as a patch points inside them, and whole records never reach
    // further than every record.
    const patch_cursor as_patch = {file.data(), uint32_t(file.size()), 0};
    ips_verdict verdict = judge_ips_patch(as_patch);
    if (!ips_patch_complete(verdict) && verdict.problem_position > size) abort();
    if (verdict.whole_reach > verdict.reach) abort();

    stub_layout layout;
    if (find_stub_layout(file, &layout) != nullptr) return 0;
    if (layout.anchor_position + sizeof(stub_image_anchor) > size) abort();
    if (decode_comment(file, layout).size() > COMMENT_SLOT_SIZE) abort();
    bytes patch;
    if (carried_patch(file, layout, &patch) == nullptr) {
        if (layout.data_offset + patch.size() > size) abort();
        verdict = judge_ips_patch({patch.data(), uint32_t(patch.size()), 0});
        if (ips_patch_complete(verdict) &&
            verdict.end_pos + verdict.bytes_after_end != patch.size())
            abort();
        // A payload read through its envelope is packed again with the same fields and reads
        // back the same.
        payload_envelope envelope;
        bytes payload;
        if (unpack_payload(patch, &envelope, &payload) == nullptr) {
            payload_envelope again;
            bytes reread;
            if (unpack_payload(pack_payload(payload, envelope), &again, &reread) != nullptr ||
                reread != payload || again.truncates != envelope.truncates ||
                again.truncate_size != envelope.truncate_size ||
                std::string(again.source_format) != envelope.source_format ||
                std::string(again.name_stem) != envelope.name_stem)
                abort();
        }
    }
    // A file built from it either reads back the same or is refused as the builder would.
    std::string encoded;
    if (!encode_comment("fuzz 100%", &encoded)) abort();
    const bytes rebuilt = build_self_patching_file(file, layout, encoded, patch);
    if (check_built_file(rebuilt, layout, patch) != nullptr) return 0;
    if (decode_comment(rebuilt, layout) != "fuzz 100%") abort();
    return 0;
}
