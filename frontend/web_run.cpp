// The web page's run: the page hands over the patch it carries, its base record and comment, and
// the names of the page and of the player's file; from there the run is the stub's own.
#include <cstring>

#include "engine/bps_format.h"
#include "engine/checksum.h"
#include "engine/patch_image.h"
#include "frontend/output_name.h"
#include "frontend/patch_run.h"
#include "platform/platform.h"

extern "C" {

// The CRC-32 of the carried payload, which the page checks before it offers anything.
uint32_t web_payload_crc(const uint8_t* data, uint32_t size)
{
    return crc32_update(0, data, size);
}

// The name a stub would give the output: the page's name with the input's extension. 0 when it
// does not fit capacity bytes.
int web_output_name(const char* page_name, const char* input_name, char* output, uint32_t capacity)
{
    char extension[NAME_CAPACITY] = {};
    return get_extension(input_name, extension, NAME_CAPACITY) &&
           make_output_name(page_name, output, capacity, extension);
}

// For a BPS patch, how far back from the output's end a TargetCopy reads, at most: what the page
// must keep of an output it streams into a file it cannot read back. 0 for IPS, which never reads
// its output, and for a damaged patch, which is refused before anything is written.
double web_bps_reach_back(const uint8_t* data, uint32_t size)
{
    const bps_verdict verdict = judge_bps_patch(data, size);
    if (verdict.problem != BPS_SOUND) return 0;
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

// For a BPS patch the target's size; else -1.
double web_bps_target_size(const uint8_t* data, uint32_t size)
{
    bps_patch patch;
    uint32_t problem_pos = 0;
    if (read_bps_patch(data, size, &patch, &problem_pos) != BPS_SOUND) return -1;
    return static_cast<double>(patch.target_size);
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
    if (!web_output_name(page_name, input_name, output_name, NAME_CAPACITY)) {
        console_print("ERROR : Output name too long\n");
        return;
    }
    embedded_patch patch = {payload, payload_size, nullptr, 0, BASE_NOT_RECORDED, {}};
    patch.base_state = decode_base_record(record, record_length, &patch.base);
    run_loaded_patch(&patch, input_name, output_name);
}

}  // extern "C"
