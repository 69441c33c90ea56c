// IPS applier: the header, then the records' head built over the input, then the run's result.
#include "engine/ips_apply.h"

#include "engine/ips_head.h"
#include "platform/platform.h"

int apply_ips_patch(intptr_t output, const char* output_name, intptr_t input,
                    const char* input_name, const ips_verdict& verdict, patch_cursor* cursor,
                    ips_head_plan* plan)
{
    if (!output_name || !input_name) return 0;

    // The header comes first; a patch without it never writes to the output.
    if (!take_ips_header(cursor)) {
        console_print("ERROR : Can't find IPS header\n");
        return 0;
    }

    // Every record is carried out, even a cut one; only then does the patch's ending count.
    int result = 0;
    if (build_ips_head(output, output_name, input, input_name, *cursor,
                       ips_head_size(verdict.reach, plan->shift), IPS_INDEX_LIMIT, plan)) {
        if (ips_patch_complete(verdict)) {
            result = 1;
        } else {
            console_printf("\rERROR : Can't find EOF[0x%.4x]\n",
                           static_cast<unsigned>(verdict.end_pos));
        }
    }
    cursor->pos = verdict.end_pos;
    return result;
}
