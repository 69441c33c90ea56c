// The checked run: the check of the input, the output built beside it, the check of the output.
#include "frontend/checked_run.h"

#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/ips_apply.h"
#include "frontend/checksum_plan.h"
#include "frontend/input_check.h"
#include "frontend/run_steps.h"

namespace {

// Reads what the patch records of the input it wants (its summary, for a format that records its
// source), or else what the self-patching file records; 0 after saying it is damaged.
int read_checked_patch(const embedded_patch& patch, const patch_summary& summary, uint64_t cut,
                       checked_patch* checked)
{
    checked->front_to_back = summary.application == APPLIED_FRONT_TO_BACK;
    checked->summary = summary;
    checked->ips_cut = NO_CUT;
    int sound = summary.sound;
    if (summary.records_source) {
        checked->record = {summary.source_size, summary.source_crc, 0,
                           summary.target_size, summary.target_crc, 0};
        checked->bodies_recorded = false;
    } else {
        // The copier-header forms and the cut are what an IPS run adds to the file's record.
        checked->ips = ips_verdict_with_cut(patch, summary, cut);
        checked->ips_cut = cut;
        sound = sound && patch.base_state == BASE_RECORDED;
        checked->record = patch.base;
        checked->bodies_recorded = has_copier_header(patch.base.base_size) != 0;
    }
    if (!sound) say(LINE_PATCH_DAMAGED);
    return sound;
}

// Says why the input will not do; 1 when it will.
int accept_input(const input_measure& measure, input_match match, const base_record& record)
{
    switch (match) {
    case INPUT_IS_OTHER: say_not_the_file(measure, record); return 0;
    case INPUT_ALREADY_PATCHED: say(LINE_ALREADY_PATCHED); return 0;
    default: return 1;
    }
}

// The output's checked part against the result it must be; 0 after saying it is not.
int output_is_result(const checked_patch& checked, input_match match, uint64_t size, uint32_t crc)
{
    const base_record& record = checked.record;
    const bool headless = match == INPUT_LACKS_HEADER;
    const uint64_t needed_size =
        headless ? record.result_size - COPIER_HEADER_SIZE : record.result_size;
    const uint32_t needed_crc = headless ? record.result_body_crc : record.result_crc;
    if (size == needed_size && crc == needed_crc) return 1;
    say_check_failed(crc, needed_crc);
    return 0;
}

// A checked run's output, built while the input is checked: what became of it.
struct checked_build {
    enum { NOT_BUILT, NO_ROOM, COPY_FAILED, FAILED, BUILT } state;
    pending_output output;
    uint32_t crc;   // of the output's checked part: all of a BPS target, an IPS run's head
    uint64_t size;  // of the whole output
};

// Builds the output of an IPS patch: the copy, and the head the records write over it.
void build_ips_output(const embedded_patch& patch, const checked_patch& checked, intptr_t input,
                      const char* input_name, uint64_t input_size, input_match form,
                      const char* output_name, checked_build* build)
{
    const ips_layout layout = layout_for(checked.ips, form);
    const int copy_takes_head = ips_copy_takes_head(input_size, layout.head_size);
    if (!copy_with_progress(input, output_name, copy_takes_head ? 0 : layout.head_size,
                            &build->output)) {
        build->state = checked_build::COPY_FAILED;
        return;
    }
    patch_cursor cursor = {patch.data, patch.size, 0};
    ips_head_plan plan = {layout.shift, layout.checked_from, 0, copy_takes_head};
    const apply_result result = apply_ips_patch(file_store(build->output.handle), file_store(input),
                                                checked.ips, &cursor, &plan);
    say_apply_result(result, input_name, output_name);
    const int applied = result.status == APPLY_DONE;
    build->crc = plan.crc;
    build->size = input_size > layout.head_size ? input_size : layout.head_size;
    const uint64_t cut = output_cut(checked, form);
    const int cut_done = applied && cut_output(build->output, output_name, cut);
    if (cut < build->size) build->size = cut;
    build->state = cut_done ? checked_build::BUILT : checked_build::FAILED;
}

// The input as the build reads it, handing the check each byte the first time the build's reads
// come to it: on one thread, the check then reads only what the build never did, and a file read
// in order is read once. What the build skips is read for the check on the way, so that the
// check's bytes come in order; a read that fails is left to the check to meet and report.
struct fed_source {
    byte_store file;
    input_measure_job* job;
};

int read_feeding_check(const byte_store* store, uint64_t offset, void* buffer, size_t length,
                       size_t* got)
{
    const auto* fed = static_cast<const fed_source*>(store->opaque);
    input_measure_job* job = fed->job;
    uint8_t skipped[8192];
    while (job->result == input_measure_job::MEASURED && job->measured < offset) {
        const uint64_t left = offset - job->measured;
        size_t taken = 0;
        if (!fed->file.read_at(&fed->file, job->measured, skipped,
                               left < sizeof skipped ? static_cast<size_t>(left) : sizeof skipped,
                               &taken) ||
            taken == 0)
            break;
        measure_take(job, skipped, taken);
    }
    if (!fed->file.read_at(&fed->file, offset, buffer, length, got)) return 0;
    if (job->measured >= offset && job->measured < offset + *got)
        measure_take(job, static_cast<const uint8_t*>(buffer) + (job->measured - offset),
                     static_cast<size_t>(offset + *got - job->measured));
    return 1;
}

int size_of_fed(const byte_store* store, uint64_t* size)
{
    const auto* fed = static_cast<const fed_source*>(store->opaque);
    return fed->file.size(&fed->file, size);
}

// Builds the output of a patch written front to back (BPS) by its format's applier, keeping a
// copier header the source lacks in front of it.
void build_front_to_back_output(const checked_patch& checked, intptr_t source,
                                const byte_store& source_store, const char* input, input_match form,
                                const char* output_name, bps_crc_pieces* pieces,
                                checked_build* build)
{
    if (!platform_begin_output(source, output_name, UINT64_MAX, &build->output)) {
        build->state = checked_build::COPY_FAILED;
        return;
    }
    build->state = checked_build::FAILED;
    const uint64_t start = checked_part_start(form);
    uint8_t header[COPIER_HEADER_SIZE];
    size_t got = 0;
    int built =
        start == 0 ||
        (source_store.read_at(&source_store, 0, header, sizeof header, &got) &&
         got == sizeof header && platform_write_at(build->output.handle, 0, header, sizeof header));
    if (!built) say_failed_to_write(output_name);
    shown_progress shown;
    begin_progress(&shown, LINE_PATCHING);
    const byte_store output_store = file_store(build->output.handle);
    const bps_files files = {&source_store, start, &output_store, start, shown.given, pieces};
    if (built) {
        const apply_result result = apply_front_to_back(checked.summary, files, &build->crc);
        say_apply_result(result, input, output_name);
        built = result.status == APPLY_DONE;
    }
    end_progress(&shown);
    if (built) build->state = checked_build::BUILT;
    build->size = start + checked.record.result_size;
}

// The size of the output of this input, in whole; UINT64_MAX for one past what 64 bits hold.
uint64_t output_size_needed(const checked_patch& checked, patch_application application,
                            input_match form, uint64_t input_size)
{
    const uint64_t start = checked_part_start(form);
    if (application == APPLIED_OVER_COPY) {
        const uint64_t head = layout_for(checked.ips, form).head_size;
        return input_size > head ? input_size : head;
    }
    const uint64_t target = checked.record.result_size;
    return target > UINT64_MAX - start ? UINT64_MAX : start + target;
}

// After the check and the building: the input's verdict, the question, the output's check. The
// input is closed before the question, so that no one waits on it while the player thinks.
void finish_checked(const embedded_patch& patch, patch_format format, const checked_patch& checked,
                    const char* output_name, const checksum_plan& plan,
                    const input_measure_job& job, const input_watch& watch, checked_build& build)
{
    // The input first: nothing else counts for a file that is not the one this patch is for, or
    // that changed while it was read. A build that failed has said why, and ends the run.
    if (platform_interrupted()) drop_output(&build.output);
    const int read_whole = report_measure(job);
    const int held_still = read_whole && input_held_still(job.input, watch);
    if (job.input != -1) platform_close_file(job.input);
    const input_match match = match_input(job.measure, checked.record, checked.bodies_recorded);
    const int refused = build.state == checked_build::FAILED || !held_still ||
                        !accept_input(job.measure, match, checked.record) || match != plan.form;
    if (!refused && build.state == checked_build::NO_ROOM) say_no_room(output_name, build.size);
    if (refused || build.state == checked_build::NO_ROOM) {
        platform_discard_output(&build.output);
        return;
    }
    const replace_answer answer = ask_before_replacing(output_name);
    if (answer == REPLACE_REFUSED) {
        platform_discard_output(&build.output);
        return;
    }

    // What is patched: the input, or its body after a header the base lacks.
    say_patch_size(patch_format_name(format), patch.size);
    if (match == INPUT_HAS_EXTRA_HEADER) say(LINE_KEEPS_HEADER);
    if (match == INPUT_LACKS_HEADER) say(LINE_LACKS_HEADER);
    const uint64_t checked_from = checked_part_start(match);
    say_checked(job.measure.size - checked_from,
                checked_from != 0 ? job.measure.body_crc : job.measure.crc);
    if (build.state == checked_build::COPY_FAILED) {
        say(LINE_FAILED_TO_COPY);
        return;
    }

    // A player who dropped the file is told where the checked result is.
    if (build.state == checked_build::BUILT &&
        output_is_result(checked, match, build.size - checked_from,
                         joined_output_crc(plan, job, build.crc, build.size))) {
        if (place_output(&build.output, output_name, answer)) say_output(output_name);
    } else
        drop_output(&build.output);
}

}  // namespace

void patch_checked(const embedded_patch& patch, const patch_summary& summary, uint64_t cut,
                   const char* input, const char* output_name)
{
    checked_patch checked;
    if (!read_checked_patch(patch, summary, cut, &checked)) return;
    platform_hold_interruptions();

    // A file that cannot be opened is measured as none, which the check then reports.
    intptr_t file = -1;
    input_watch watch = {};
    const int opened = platform_open_input(input, &file, &watch);
    const uint64_t input_size = opened ? watch.size : 0;
    const input_match form = opened ? form_by_size(input_size, checked.record.base_size,
                                                   checked.record, checked.bodies_recorded)
                                    : INPUT_IS_OTHER;

    // The check cuts the input where the run leaves parts of the output's checksum to it.
    checksum_plan plan;
    if (!make_checksum_plan(checked, form, &plan)) {
        say(LINE_NO_MEMORY);
        if (opened) platform_close_file(file);
        return;
    }
    input_measure_job job = measure_job_for(plan, input, file);

    // Where the input's size says it may be the base, its output is made while it is checked,
    // once the disk is known to hold it: nothing is written for an output that cannot fit.
    // Set field by field: a constant image of the whole record would be as large as its names.
    checked_build build;
    build.state = checked_build::NOT_BUILT;
    build.output = {-1, -1, 0, {}};
    build.crc = 0;
    build.size = 0;
    if (form != INPUT_IS_OTHER) {
        build.size = output_size_needed(checked, summary.application, form, input_size);
        if (!disk_holds(output_name, build.size)) build.state = checked_build::NO_ROOM;
    }
    if (form == INPUT_IS_OTHER || build.state == checked_build::NO_ROOM) {
        shown_progress shown;
        begin_progress(&shown, LINE_CHECKING);
        job.progress = shown.given;
        measure_input(&job);
        end_progress(&shown);
    } else if (summary.application == APPLIED_FRONT_TO_BACK && !PLATFORM_WORKS_BESIDE) {
        // One thread (the web page): the check is handed what the build reads, rather than
        // reading the whole input before it.
        measure_begin(&job);
        fed_source fed = {file_store(file), &job};
        const byte_store source_store = {read_feeding_check, nullptr, size_of_fed, &fed, -1};
        build_front_to_back_output(checked, file, source_store, input, form, output_name,
                                   &plan.pieces, &build);
        measure_rest(&job);
    } else {
        platform_worker worker;
        platform_start_work(measure_input, &job, &worker);
        if (summary.application == APPLIED_FRONT_TO_BACK)
            build_front_to_back_output(checked, file, file_store(file), input, form, output_name,
                                       &plan.pieces, &build);
        else
            build_ips_output(patch, checked, file, input, input_size, form, output_name, &build);
        platform_wait_work(&worker);
    }
    finish_checked(patch, summary.format, checked, output_name, plan, job, watch, build);
    release_checksum_plan(&plan);
}
