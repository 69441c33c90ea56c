// BPS applier: the patch's actions walked in order, each handed to the target writer
// (engine/target_writer.h), which owns the buffers, the caches and the checksum.
#include "engine/bps_apply.h"

namespace {

// Carries out one action.
int carry_out(const bps_patch& patch, const bps_action& action, target_writer* writer)
{
    const bps_crc_pieces* pieces = writer->places.pieces;
    if (pieces && bps_stretch_deferred(action, pieces->deferred_from))
        return place_deferred_source(writer, action.from, action.length);
    switch (action.kind) {
    case BPS_SOURCE_READ:
    case BPS_SOURCE_COPY: return place_from_source(writer, action.from, action.length);
    case BPS_TARGET_COPY: return place_from_target(writer, action.from, action.length);
    default: return place_bytes(writer, patch.data + action.data_pos, action.length);
    }
}

}  // namespace

apply_result apply_bps_patch(const bps_patch& patch, const bps_files& files, uint32_t* target_crc)
{
    const target_places places = {files.source,       files.source_start, files.target,
                                  files.target_start, patch.target_size,  files.progress,
                                  files.crc_pieces};
    target_writer writer;
    int done = begin_target(&writer, places);

    // The actions were all checked before: each is taken again and carried out.
    bps_cursor cursor = first_bps_action(patch);
    while (done && cursor.pos < patch.actions_end) {
        bps_action action;
        if (take_bps_action(patch, &cursor, &action) != BPS_SOUND) {
            writer.result = apply_failed(APPLY_DAMAGED);
            done = 0;
            break;
        }
        done = carry_out(patch, action, &writer);
    }
    return end_target(&writer, done, target_crc);
}
