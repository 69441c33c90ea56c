// The run of an IPS patch that records no base.
#include "frontend/unchecked_run.h"

#include "engine/ips_apply.h"
#include "frontend/checksum_plan.h"
#include "frontend/run_steps.h"

void patch_unchecked(const embedded_patch& patch, const patch_summary& summary, uint64_t cut,
                     const char* input, const char* output_name, replace_answer answer)
{
    // The output is made beside its name and takes it only once whole, so a run that fails or is
    // ended leaves the name as it found it. An ending signal is held until what was made is gone.
    // The copy may leave out the head the records write: the applier builds it from the input,
    // through the same handle, and a change to the input meanwhile throws the output away.
    patch_cursor cursor = {patch.data, patch.size, 0};
    platform_hold_interruptions();
    const ips_verdict verdict = ips_verdict_with_cut(patch, summary, cut);
    intptr_t file = -1;
    input_watch watch;
    if (!platform_open_input(input, &file, &watch)) {
        say(LINE_FAILED_TO_COPY);
        return;
    }
    const uint64_t head_size = ips_head_size(verdict.reach, 0);
    pending_output output;
    const uint64_t output_size = watch.size > head_size ? watch.size : head_size;
    if (!disk_holds(output_name, output_size)) {
        say_no_room(output_name, output_size);
        platform_close_file(file);
        return;
    }
    const int copy_takes_head = ips_copy_takes_head(watch.size, head_size);
    if (!copy_with_progress(file, output_name, copy_takes_head ? 0 : head_size, &output)) {
        platform_close_file(file);
        if (platform_interrupted()) platform_end_by_interruption();
        say(LINE_FAILED_TO_COPY);
        return;
    }
    say_patch_size("IPS", cursor.size);
    ips_head_plan plan = {0, IPS_NO_CHECKSUM, 0, copy_takes_head};
    const apply_result result =
        apply_ips_patch(file_store(output.handle), file_store(file), verdict, &cursor, &plan);
    say_apply_result(result, input, output_name);
    const int applied = result.status == APPLY_DONE && cut_output(output, output_name, cut) &&
                        input_held_still(file, watch);
    platform_close_file(file);
    if (applied)
        place_output(&output, output_name, answer);
    else
        drop_output(&output);
}
