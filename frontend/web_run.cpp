// The web page's run: the page hands over the patch it carries, its base record and comment, and
// the names of the page and of the player's file; from there the run is the stub's own.
#include <cstdlib>
#include <cstring>

#include "engine/bps_format.h"
#include "engine/checksum.h"
#include "engine/patch_image.h"
#include "engine/payload_unwrap.h"
#include "frontend/output_name.h"
#include "frontend/patch_run.h"
#include "frontend/stub_texts.h"
#include "platform/platform.h"

namespace {

// The carried area as a run applies it: copied into a heap block of the patch's own, its envelope
// read and a deflated payload inflated; 0 when that fails or no memory can be had.
int unwrapped_payload(const uint8_t* data, uint32_t size, embedded_patch* patch,
                      payload_envelope* envelope)
{
    auto* block = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
    if (!block) return 0;
    memcpy(block, data, size);
    *patch = {block, size, nullptr, 0, BASE_NOT_RECORDED, {}};
    if (unwrap_embedded_patch(patch, envelope)) return 1;
    release_embedded_patch(patch);
    return 0;
}

// How far back from the output's end the patch's TargetCopy actions read, at most.
double furthest_read_back(const bps_verdict& verdict)
{
    uint64_t furthest = 0;
    bps_cursor cursor = first_bps_action(verdict.patch);
    while (cursor.pos < verdict.patch.actions_end) {
        const uint64_t written = cursor.output_pos;
        bps_action action;
        if (take_bps_action(verdict.patch, &cursor, &action) != BPS_SOUND) return 0;
        if (action.kind == BPS_TARGET_COPY && written - action.from > furthest)
            furthest = written - action.from;
    }
    return static_cast<double>(furthest);
}

}  // namespace

extern "C" {

// The CRC-32 of the carried payload, which the page checks before it offers anything.
uint32_t web_payload_crc(const uint8_t* data, uint32_t size)
{
    return crc32_update(0, data, size);
}

// The name a stub would give the output: the stem the author chose, else the page's name, with
// the input's extension. 0 when it does not fit capacity bytes.
int web_output_name(const uint8_t* payload, uint32_t payload_size, const char* page_name,
                    const char* input_name, char* output, uint32_t capacity)
{
    // The stem is in the envelope alone: the payload is neither copied nor inflated for it, and a
    // damaged one is named as any other, for the run to refuse.
    payload_envelope envelope = {};
    const bool stem = read_payload_envelope(payload, payload_size, &envelope) == ENVELOPE_READ &&
                      envelope.name_stem[0] != '\0';
    char extension[NAME_CAPACITY] = {};
    if (!get_extension(input_name, extension, NAME_CAPACITY)) return 0;
    return stem ? make_output_name_from_stem_under("/", page_name, envelope.name_stem, output,
                                                   capacity, extension)
                : make_output_name(page_name, output, capacity, extension);
}

// For a BPS patch, how far back from the output's end a TargetCopy reads, at most: what the page
// must keep of an output it streams into a file it cannot read back. 0 for IPS, which never reads
// its output, and for a damaged patch, which is refused before anything is written.
double web_bps_reach_back(const uint8_t* data, uint32_t size)
{
    embedded_patch payload;
    payload_envelope envelope;
    if (!unwrapped_payload(data, size, &payload, &envelope)) return 0;
    const bps_verdict verdict = judge_bps_patch(payload.data, payload.size);
    const double reach = verdict.problem == BPS_SOUND ? furthest_read_back(verdict) : 0;
    release_embedded_patch(&payload);
    return reach;
}

// For a BPS patch the target's size; else -1.
double web_bps_target_size(const uint8_t* data, uint32_t size)
{
    embedded_patch payload;
    payload_envelope envelope;
    if (!unwrapped_payload(data, size, &payload, &envelope)) return -1;
    bps_patch patch;
    uint32_t problem_pos = 0;
    const bool sound =
        read_bps_patch(payload.data, payload.size, &patch, &problem_pos) == BPS_SOUND;
    release_embedded_patch(&payload);
    return sound ? static_cast<double>(patch.target_size) : -1;
}

// One run, transcript and all, as a stub started with the player's file prints and does it.
void web_run(const uint8_t* payload, uint32_t payload_size, const uint8_t* record,
             uint32_t record_length, const char* comment_slot, const char* page_name,
             const char* input_name)
{
    char slot[COMMENT_SLOT_SIZE] = {};
    strncpy(slot, comment_slot, COMMENT_SLOT_SIZE - 1);
    print_banner(slot, sizeof slot);
    char output_name[NAME_CAPACITY] = {};
    if (!web_output_name(payload, payload_size, page_name, input_name, output_name,
                         NAME_CAPACITY)) {
        say(LINE_NAME_TOO_LONG);
        return;
    }
    // The run unwraps the payload itself, in a block it may replace, as a stub's loaded patch.
    auto* block = static_cast<uint8_t*>(malloc(payload_size != 0 ? payload_size : 1));
    if (!block) {
        say(LINE_FAILED_TO_INITIALIZE);
        return;
    }
    memcpy(block, payload, payload_size);
    embedded_patch patch = {block, payload_size, nullptr, 0, BASE_NOT_RECORDED, {}};
    patch.base_state = decode_base_record(record, record_length, &patch.base);
    run_loaded_patch(&patch, input_name, output_name);
    release_embedded_patch(&patch);
}

}  // extern "C"
