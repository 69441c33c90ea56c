// IPS applier: the header, then the records' head built over the input, then the run's result.
#include "engine/ips_apply.h"

#include "engine/ips_head.h"

apply_result apply_ips_patch(const byte_store& output, const byte_store& input,
                             const ips_verdict& verdict, patch_cursor* cursor, ips_head_plan* plan)
{
    // The header comes first; a patch without it never writes to the output.
    if (!take_ips_header(cursor)) return apply_failed(APPLY_NO_IPS_HEADER);

    // Every record is carried out, even a cut one; only then does the patch's ending count.
    apply_result result = build_ips_head(
        output, input, *cursor, ips_head_size(verdict.reach, plan->shift), IPS_INDEX_LIMIT, plan);
    if (result.status == APPLY_DONE && !ips_patch_complete(verdict))
        result = apply_failed(APPLY_NO_IPS_END, APPLY_FILE_NONE, verdict.end_pos);
    cursor->pos = verdict.end_pos;
    return result;
}
