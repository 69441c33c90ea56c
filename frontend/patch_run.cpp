// The run of the stub: banner, naming, guards, load, copy, apply, clean-up.
#include "frontend/patch_run.h"

#include <cstdlib>
#include <cstring>

#include "engine/bps_apply.h"
#include "engine/bps_format.h"
#include "engine/byte_store.h"
#include "engine/checksum.h"
#include "engine/ips_apply.h"
#include "engine/ips_format.h"
#include "engine/patch_image.h"
#include "engine/payload_envelope.h"
#include "engine/payload_unwrap.h"
#include "frontend/dropped_path.h"
#include "frontend/input_check.h"
#include "frontend/output_guard.h"
#include "frontend/output_name.h"
#include "frontend/progress_line.h"
#include "frontend/stub_texts.h"
#include "platform/platform.h"

namespace {

constexpr int STUB_VERSION_MAJOR = 1;
constexpr int STUB_VERSION_MINOR = 0;

// Room for a line typed at the prompt: a terminal's longest line.
constexpr size_t TYPED_LINE_CAPACITY = 4096;

// Room for the stub's own path as the system knows it; a longer one falls back to argv[0].
constexpr size_t OWN_PATH_CAPACITY = 4096;

void show_progress(void* context, uint64_t done, uint64_t total)
{
    char text[PROGRESS_TEXT_CAPACITY];
    size_t length = progress_update(static_cast<progress_line*>(context), done, total,
                                    platform_milliseconds(), text);
    if (length > 0) console_write(text, length);
}

// How far a long step has come, shown on a terminal only: a transcript in a file or pipe stays as
// it was. The line is gone again before the next message.
struct shown_progress {
    progress_line line;
    copy_progress report;
    const copy_progress* given;  // null where nothing is shown
};

void begin_progress(shown_progress* shown, const char* label)
{
    progress_begin(&shown->line, label, platform_milliseconds());
    shown->report = {show_progress, &shown->line};
    shown->given = console_is_terminal() ? &shown->report : nullptr;
}

void end_progress(shown_progress* shown)
{
    char text[PROGRESS_TEXT_CAPACITY];
    size_t length = progress_clear(&shown->line, text);
    if (length > 0) console_write(text, length);
}

// Copies the input into a new output, leaving out the head below skip where the run writes it.
int copy_with_progress(intptr_t input, const char* output_name, uint64_t skip,
                       pending_output* output)
{
    shown_progress shown;
    begin_progress(&shown, "Copying...");
    const int copied = platform_begin_output(input, output_name, skip, output, shown.given);
    end_progress(&shown);
    return copied;
}

// Ends a run whose new output is not to be placed: an ending signal ends the process once it is
// gone.
void drop_output(pending_output* output)
{
    platform_discard_output(output);
    if (platform_interrupted()) platform_end_by_interruption();
}

// The size an IPS run cuts its output to, as the file records it (a patch that shrinks its file);
// NO_CUT when it records none.
constexpr uint64_t NO_CUT = UINT64_MAX;

uint64_t ips_cut_size(const payload_envelope& envelope)
{
    return envelope.truncates ? envelope.truncate_size : NO_CUT;
}

// The patch's verdict as a run with a cut goes by it: what records write past the cut is never
// built, since it is cut away.
ips_verdict judge_with_cut(const embedded_patch& patch, uint64_t cut)
{
    ips_verdict verdict = judge_ips_patch({patch.data, patch.size, 0});
    if (cut < verdict.reach) verdict.reach = static_cast<uint32_t>(cut);
    return verdict;
}

// Cuts an output longer than cut to it; 0 after saying it failed.
int cut_output(const pending_output& output, const char* output_name, uint64_t cut)
{
    uint64_t size = 0;
    if (cut == NO_CUT) return 1;
    if (platform_file_size(output.handle, &size) &&
        (size <= cut || platform_cut_file(output.handle, cut)))
        return 1;
    console_printf("\rERROR : Failed to write %s\n", output_name);
    return 0;
}

// A count of bytes in decimal, whatever its size: the platforms' formatters differ for 64 bits.
const char* decimal(uint64_t value, char text[21])
{
    char* at = text + 20;
    *at = '\0';
    do *--at = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    return at;
}

// Places a whole, checked output; a failed close or move can mean bytes that never reached it.
// Where the player was not asked (no old output was there), a file that took the output's name
// meanwhile is never replaced unasked: the question comes now. 1 when the output took its name.
int place_output(pending_output* output, const char* output_name, replace_answer answer)
{
    output_placement placed = OUTPUT_NAME_TAKEN;
    for (int tries = 0; tries < 3 && placed == OUTPUT_NAME_TAKEN; ++tries) {
        if (platform_interrupted() || answer == REPLACE_REFUSED) {
            drop_output(output);
            return 0;
        }
        placed = platform_finish_output(output, output_name, answer == REPLACE_ALLOWED);
        if (placed == OUTPUT_NAME_TAKEN) answer = ask_before_replacing(output_name);
    }
    if (placed == OUTPUT_NAME_TAKEN) {
        drop_output(output);
        return 0;
    }
    console_print("\rOK\n");
    if (placed == OUTPUT_PLACED) return 1;
    console_printf("\rERROR : Failed to write %s\n", output_name);
    return 0;
}

// 1 when the disk can hold an output of size bytes: never one past what a file's length can be.
int disk_holds(const char* output_name, uint64_t size)
{
    return size <= uint64_t{INT64_MAX} && platform_room_for(output_name, size);
}

void say_no_room(const char* output_name, uint64_t size)
{
    char size_text[21];
    console_printf("ERROR : Not enough disk space for %s (%s bytes)\n", output_name,
                   decimal(size, size_text));
}

// 1 when the input is as it was when it was opened; else says so.
int input_held_still(intptr_t input, const input_watch& watch)
{
    if (platform_input_unchanged(input, watch)) return 1;
    console_print("\rERROR : The file changed while it was being patched\n");
    return 0;
}

// Copies and applies an IPS patch as it is, without a recorded base to check against.
void patch_unchecked(const embedded_patch& patch, uint64_t cut, const char* input,
                     const char* output_name, replace_answer answer)
{
    // The output is made beside its name and takes it only once whole, so a run that fails or is
    // ended leaves the name as it found it. An ending signal is held until what was made is gone.
    // The copy may leave out the head the records write: the applier builds it from the input,
    // through the same handle, and a change to the input meanwhile throws the output away.
    patch_cursor cursor = {patch.data, patch.size, 0};
    platform_hold_interruptions();
    const ips_verdict verdict = judge_with_cut(patch, cut);
    intptr_t file = -1;
    input_watch watch;
    if (!platform_open_input(input, &file, &watch)) {
        console_print("ERROR : Failed to copy file\n");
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
    if (!copy_with_progress(file, output_name, verdict.reach, &output)) {
        platform_close_file(file);
        if (platform_interrupted()) platform_end_by_interruption();
        console_print("ERROR : Failed to copy file\n");
        return;
    }
    console_printf("IPS size - %u Bytes\n", static_cast<unsigned>(cursor.size));
    ips_head_plan plan = {0, IPS_NO_CHECKSUM, 0};
    const int applied =
        apply_ips_patch(output.handle, output_name, file, input, verdict, &cursor, &plan) &&
        cut_output(output, output_name, cut) && input_held_still(file, watch);
    platform_close_file(file);
    if (applied)
        place_output(&output, output_name, answer);
    else
        drop_output(&output);
}

// What a checked run goes by: the file the patch is for, and the result it must make.
struct checked_patch {
    bool bps;
    bps_patch bps_header;  // for a BPS patch
    ips_verdict ips;       // for an IPS patch, as a run with its cut goes by it
    uint64_t ips_cut;      // the result's size an IPS run cuts to, or NO_CUT
    base_record record;
    bool bodies_recorded;
};

// Reads what the self-patching file records of the input it wants; 0 after saying it is damaged.
int read_checked_patch(const embedded_patch& patch, uint64_t cut, checked_patch* checked)
{
    checked->bps = is_bps_patch(patch.data, patch.size) != 0;
    checked->ips_cut = NO_CUT;
    int sound;
    if (checked->bps) {
        const bps_verdict verdict = judge_bps_patch(patch.data, patch.size);
        const bps_patch& header = verdict.patch;
        sound = verdict.problem == BPS_SOUND;
        checked->bps_header = header;
        checked->record = {header.source_size, header.source_crc, 0,
                           header.target_size, header.target_crc, 0};
        checked->bodies_recorded = false;
    } else {
        checked->ips = judge_with_cut(patch, cut);
        checked->ips_cut = cut;
        sound = patch.base_state == BASE_RECORDED && ips_patch_complete(checked->ips);
        checked->record = patch.base;
        checked->bodies_recorded = has_copier_header(patch.base.base_size) != 0;
    }
    if (!sound) console_print("ERROR : The patch is damaged\n");
    return sound;
}

// Where an IPS run on this input puts the records and what it copies as it is: the head it builds
// from the input, and the checksummed part of the output, which leaves out a header it keeps.
struct ips_layout {
    int64_t shift;
    uint64_t head_size;
    uint64_t checked_from;  // the output's bytes before this are a copier header it keeps
    uint64_t tail_start;    // from here on the output is the input as it is
};

ips_layout layout_for(const ips_verdict& verdict, input_match match)
{
    const int64_t shift = match == INPUT_HAS_EXTRA_HEADER ? int64_t{COPIER_HEADER_SIZE}
                          : match == INPUT_LACKS_HEADER   ? -int64_t{COPIER_HEADER_SIZE}
                                                          : 0;
    const uint64_t head = ips_head_size(verdict.reach, shift);
    const uint64_t checked_from = checked_part_start(match);
    return {shift, head, checked_from, head > checked_from ? head : checked_from};
}

// Where an IPS run on this input cuts its output: the recorded cut, moved by a copier header as
// the records are.
uint64_t output_cut(const checked_patch& checked, input_match match)
{
    const uint64_t cut = checked.ips_cut;
    if (cut == NO_CUT) return NO_CUT;
    if (match == INPUT_HAS_EXTRA_HEADER)
        return cut < NO_CUT - COPIER_HEADER_SIZE ? cut + COPIER_HEADER_SIZE : NO_CUT;
    if (match == INPUT_LACKS_HEADER) return cut > COPIER_HEADER_SIZE ? cut - COPIER_HEADER_SIZE : 0;
    return cut;
}

// Says why the input will not do; 1 when it will.
int accept_input(const input_measure& measure, input_match match, const base_record& record)
{
    char size_text[21];
    char needed_text[21];
    switch (match) {
    case INPUT_IS_OTHER:
        console_print("ERROR : Not the file this patch is for\n");
        console_printf("        This file : %s bytes, CRC32 %08X\n",
                       decimal(measure.size, size_text), measure.crc);
        console_printf("        Needed    : %s bytes, CRC32 %08X\n",
                       decimal(record.base_size, needed_text), record.base_crc);
        return 0;
    case INPUT_ALREADY_PATCHED: console_print("ERROR : This file is already patched\n"); return 0;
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
    console_printf("\rERROR : The patched copy failed its check (CRC32 %08X, needed %08X)\n", crc,
                   needed_crc);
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
    if (!copy_with_progress(input, output_name, layout.head_size, &build->output)) {
        build->state = checked_build::COPY_FAILED;
        return;
    }
    patch_cursor cursor = {patch.data, patch.size, 0};
    ips_head_plan plan = {layout.shift, layout.checked_from, 0};
    const int applied = apply_ips_patch(build->output.handle, output_name, input, input_name,
                                        checked.ips, &cursor, &plan);
    build->crc = plan.crc;
    build->size = input_size > layout.head_size ? input_size : layout.head_size;
    const uint64_t cut = output_cut(checked, form);
    const int cut_done = applied && cut_output(build->output, output_name, cut);
    if (cut < build->size) build->size = cut;
    build->state = cut_done ? checked_build::BUILT : checked_build::FAILED;
}

// Builds the output of a BPS patch front to back, keeping a copier header the source lacks in
// front of it.
void build_bps_output(const checked_patch& checked, intptr_t source, const char* input,
                      input_match form, const char* output_name, bps_crc_pieces* pieces,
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
    int built = start == 0 ||
                (platform_read_at(source, 0, header, sizeof header, &got) && got == sizeof header &&
                 platform_write_at(build->output.handle, 0, header, sizeof header));
    if (!built) console_printf("\rERROR : Failed to write %s\n", output_name);
    shown_progress shown;
    begin_progress(&shown, "Patching...");
    const byte_store source_store = file_store(source);
    const byte_store output_store = file_store(build->output.handle);
    const bps_files files = {&source_store, start, &output_store, start, shown.given, pieces};
    if (built) {
        const apply_result result = apply_bps_patch(checked.bps_header, files, &build->crc);
        say_apply_result(result, input, output_name);
        built = result.status == APPLY_DONE;
    }
    end_progress(&shown);
    if (built) build->state = checked_build::BUILT;
    build->size = start + checked.record.result_size;
}

// Stretches of the source at least this long go out without the run checksumming them: the
// check, which reads the input anyway, takes their CRC-32s. Longer for a large source, so that
// their record stays within a few MiB.
constexpr uint64_t DEFERRED_FROM = uint64_t{4} << 10;
constexpr uint32_t DEFERRED_LIMIT = uint32_t{1} << 17;

uint64_t deferred_from(uint64_t source_size)
{
    uint64_t from = DEFERRED_FROM;
    while (source_size / from > DEFERRED_LIMIT) from *= 2;
    return from;
}

int ascending(const void* first, const void* second)
{
    const uint64_t a = *static_cast<const uint64_t*>(first);
    const uint64_t b = *static_cast<const uint64_t*>(second);
    return a < b ? -1 : a > b ? 1 : 0;
}

// Where the check must cut the input for a BPS run's long stretches of the source, the source
// starting at start, ascending and distinct; their count, and with cuts null at most that.
uint32_t long_stretch_cuts(const bps_patch& patch, uint64_t start, uint64_t* cuts)
{
    const uint64_t longest_left_out = deferred_from(patch.source_size);
    uint32_t count = 0;
    bps_cursor cursor = first_bps_action(patch);
    while (cursor.pos < patch.actions_end) {
        bps_action action;
        if (take_bps_action(patch, &cursor, &action) != BPS_SOUND) break;
        if (!bps_stretch_deferred(action, longest_left_out)) continue;
        if (cuts) {
            cuts[count] = start + action.from;
            cuts[count + 1] = start + action.from + action.length;
        }
        count += 2;
    }
    if (!cuts || count == 0) return count;
    qsort(cuts, count, sizeof *cuts, ascending);
    uint32_t distinct = 1;
    for (uint32_t i = 1; i < count; ++i)
        if (cuts[i] != cuts[distinct - 1]) cuts[distinct++] = cuts[i];
    return distinct;
}

// Where the check must cut the input for an IPS run that cuts its output: at the cut, for each way
// the run may place the records (the output is the input's own bytes up to there), ascending and
// distinct; their count.
constexpr uint32_t IPS_CUT_POINTS = 3;

uint32_t ips_cut_points(const checked_patch& checked, uint64_t* cuts)
{
    const input_match forms[IPS_CUT_POINTS] = {INPUT_LACKS_HEADER, INPUT_IS_BASE,
                                               INPUT_HAS_EXTRA_HEADER};
    uint32_t count = 0;
    for (const input_match form : forms) {
        const uint64_t cut = output_cut(checked, form);
        if (cut != 0 && (count == 0 || cut > cuts[count - 1])) cuts[count++] = cut;
    }
    return count;
}

// Room for the check's cut points and the pieces of a run's checksum; freed by release_room.
struct checksum_room {
    uint64_t* cuts;
    uint32_t* crcs;
    bps_crc_piece* pieces;
};

int make_room(uint32_t cut_count, checksum_room* room)
{
    room->cuts = static_cast<uint64_t*>(malloc((cut_count + 4) * sizeof(uint64_t)));
    room->crcs = static_cast<uint32_t*>(malloc((cut_count + 5) * sizeof(uint32_t)));
    room->pieces = static_cast<bps_crc_piece*>(malloc((cut_count + 1) * sizeof(bps_crc_piece)));
    if (room->cuts && room->crcs && room->pieces) return 1;
    console_print("ERROR : Failed to allocate memory\n");
    return 0;
}

void release_room(checksum_room* room)
{
    free(room->cuts);
    free(room->crcs);
    free(room->pieces);
}

// A BPS target's CRC-32 from its pieces: the run's own, and the source's stretches the check took.
uint32_t joined_target_crc(const bps_crc_pieces& pieces, const input_measure_job& job,
                           uint64_t start)
{
    uint32_t crc = 0;
    for (uint32_t i = 0; i < pieces.count; ++i) {
        const bps_crc_piece& piece = pieces.pieces[i];
        const uint64_t from = start + piece.from;
        const uint32_t piece_crc =
            piece.deferred ? measured_crc(job, from, from + piece.length) : piece.crc;
        crc = crc32_joined(crc, piece_crc, piece.length);
    }
    return crc;
}

// The size of the output of this input, in whole; UINT64_MAX for one past what 64 bits hold.
uint64_t output_size_needed(const checked_patch& checked, input_match form, uint64_t input_size)
{
    const uint64_t start = checked_part_start(form);
    if (!checked.bps) {
        const uint64_t head = layout_for(checked.ips, form).head_size;
        return input_size > head ? input_size : head;
    }
    const uint64_t target = checked.record.result_size;
    return target > UINT64_MAX - start ? UINT64_MAX : start + target;
}

// After the check and the building: the input's verdict, the question, the output's check. The
// input is closed before the question, so that no one waits on it while the player thinks.
void finish_checked(const embedded_patch& patch, const checked_patch& checked,
                    const char* output_name, input_match form, const input_measure_job& job,
                    const input_watch& watch, checked_build& build)
{
    // The input first: nothing else counts for a file that is not the one this patch is for, or
    // that changed while it was read. A build that failed has said why, and ends the run.
    if (platform_interrupted()) drop_output(&build.output);
    const int read_whole = report_measure(job);
    const int held_still = read_whole && input_held_still(job.input, watch);
    if (job.input != -1) platform_close_file(job.input);
    const input_match match = match_input(job.measure, checked.record, checked.bodies_recorded);
    const int refused = build.state == checked_build::FAILED || !held_still ||
                        !accept_input(job.measure, match, checked.record) || match != form;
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
    console_printf("%s size - %u Bytes\n", checked.bps ? "BPS" : "IPS",
                   static_cast<unsigned>(patch.size));
    if (match == INPUT_HAS_EXTRA_HEADER)
        console_print(
            "Warning : The file has a 512-byte copier header; the patched copy keeps it\n");
    if (match == INPUT_LACKS_HEADER)
        console_print(
            "Warning : The file has no copier header; the patched copy has none either\n");
    const uint64_t checked_from = checked_part_start(match);
    char size_text[21];
    console_printf("Checked : %s bytes, CRC32 %08X\n",
                   decimal(job.measure.size - checked_from, size_text),
                   checked_from != 0 ? job.measure.body_crc : job.measure.crc);
    if (build.state == checked_build::COPY_FAILED) {
        console_print("ERROR : Failed to copy file\n");
        return;
    }

    // The output's checksum: a BPS target's as written; an IPS run's head joined with the input's
    // own bytes after it, whose CRC-32 the check took from the same file, unchanged meanwhile.
    uint32_t crc = build.crc;
    if (!checked.bps) {
        const ips_layout layout = layout_for(checked.ips, match);
        const int tail = match == INPUT_HAS_EXTRA_HEADER ? 1 : match == INPUT_LACKS_HEADER ? 2 : 0;
        const uint64_t tail_length =
            build.size > layout.tail_start ? build.size - layout.tail_start : 0;
        // A cut output ends at a cut point of the check, not at the input's end.
        const uint32_t tail_crc = checked.ips_cut == NO_CUT
                                      ? job.tail_crcs[tail]
                                      : measured_crc(job, layout.tail_start, build.size);
        if (tail_length != 0) crc = crc32_joined(crc, tail_crc, tail_length);
    }
    // A player who dropped the file is told where the checked result is.
    if (build.state == checked_build::BUILT &&
        output_is_result(checked, match, build.size - checked_from, crc)) {
        if (place_output(&build.output, output_name, answer))
            console_printf("Output : %s\n", output_name);
    } else
        drop_output(&build.output);
}

// Checks the input against what the patch is for, then patches it and checks the result: a
// self-patching file that records its base, or carries a BPS patch. The input is opened once, and
// the check, the copy and the records all read that one file. Where the input's size says it may
// be the base and its output fits on the disk, the output is made while the check reads the
// input: a new file without a name, thrown away unless the input proves right and unchanged and
// the player lets it replace an old output.
void patch_checked(const embedded_patch& patch, uint64_t cut, const char* input,
                   const char* output_name)
{
    checked_patch checked;
    if (!read_checked_patch(patch, cut, &checked)) return;
    platform_hold_interruptions();

    // A file that cannot be opened is measured as none, which the check then reports.
    intptr_t file = -1;
    input_watch watch = {};
    const int opened = platform_open_input(input, &file, &watch);
    const uint64_t input_size = opened ? watch.size : 0;
    const input_match form = opened ? form_by_size(input_size, checked.record.base_size,
                                                   checked.record, checked.bodies_recorded)
                                    : INPUT_IS_OTHER;

    // The check cuts the input where a BPS run leaves the checksum of long stretches to it.
    const uint64_t start = checked_part_start(form);
    const uint32_t cut_count = checked.bps && form != INPUT_IS_OTHER
                                   ? long_stretch_cuts(checked.bps_header, start, nullptr)
                               : checked.ips_cut != NO_CUT ? IPS_CUT_POINTS
                                                           : 0;
    checksum_room room;
    if (!make_room(cut_count, &room)) {
        release_room(&room);
        if (opened) platform_close_file(file);
        return;
    }
    const uint32_t distinct = cut_count == 0 ? 0
                              : checked.bps
                                  ? long_stretch_cuts(checked.bps_header, start, room.cuts)
                                  : ips_cut_points(checked, room.cuts);
    input_measure_job job = {input,
                             file,
                             {0, 0, 0},
                             nullptr,
                             {room.cuts, room.crcs, distinct},
                             input_measure_job::MEASURED,
                             {},
                             {}};
    const input_match forms[3] = {INPUT_IS_BASE, INPUT_HAS_EXTRA_HEADER, INPUT_LACKS_HEADER};
    for (int i = 0; i < 3 && !checked.bps; ++i)
        job.tail_starts[i] = layout_for(checked.ips, forms[i]).tail_start;
    bps_crc_pieces pieces = {room.pieces, 0, deferred_from(checked.record.base_size)};

    // Where the input's size says it may be the base, its output is made while it is checked,
    // once the disk is known to hold it: nothing is written for an output that cannot fit.
    // Set field by field: a constant image of the whole record would be as large as its names.
    checked_build build;
    build.state = checked_build::NOT_BUILT;
    build.output = {-1, -1, 0, {}};
    build.crc = 0;
    build.size = 0;
    if (form != INPUT_IS_OTHER) {
        build.size = output_size_needed(checked, form, input_size);
        if (!disk_holds(output_name, build.size)) build.state = checked_build::NO_ROOM;
    }
    if (form == INPUT_IS_OTHER || build.state == checked_build::NO_ROOM) {
        shown_progress shown;
        begin_progress(&shown, "Checking...");
        job.progress = shown.given;
        measure_input(&job);
        end_progress(&shown);
    } else {
        platform_worker worker;
        platform_start_work(measure_input, &job, &worker);
        if (checked.bps)
            build_bps_output(checked, file, input, form, output_name, &pieces, &build);
        else
            build_ips_output(patch, checked, file, input, input_size, form, output_name, &build);
        platform_wait_work(&worker);
        if (checked.bps) build.crc = joined_target_crc(pieces, job, start);
    }
    finish_checked(patch, checked, output_name, form, job, watch, build);
    release_room(&room);
}

}  // namespace

void print_comment(const char* comment_slot, unsigned slot_size)
{
    // Bytes go out as they are: the comment is never a format, so no conversion can reach memory.
    char text[256];
    unsigned length = 0;
    for (unsigned i = 0; i < slot_size && comment_slot[i] != '\0' && length < sizeof text; ++i) {
        text[length++] = comment_slot[i];
        if (comment_slot[i] == '%' && i + 1 < slot_size && comment_slot[i + 1] == '%') ++i;
    }
    console_write(text, length);
}

void print_banner(const char* comment_slot, unsigned slot_size)
{
    console_printf("Tarnfix Self-patching file v%d.%d\n", STUB_VERSION_MAJOR, STUB_VERSION_MINOR);
    console_print("\n");
    print_comment(comment_slot, slot_size);
    console_print("\n\n");
}

void run_patch(int argc, char** argv, const stub_image_anchor& own_image)
{
    // argv[0] names the output, as the player typed it; the patch comes from the file the system
    // started, which a bare name found through the search path, or one typed without ".exe", does
    // not name. A program may be started with no argv[0] at all; it then names nothing.
    const char* stub_path = argc > 0 && argv[0] ? argv[0] : "";
    char own_file_path[OWN_PATH_CAPACITY];
    const char* own_file = platform_own_executable_path(own_file_path, sizeof own_file_path)
                               ? own_file_path
                               : stub_path;

    print_banner(own_image.comment_slot, sizeof own_image.comment_slot);

    // Without a file, a player who opened the stub by itself can still drop one on its window.
    const char* input = argc >= 2 ? argv[1] : nullptr;
    char typed[TYPED_LINE_CAPACITY];
    if (!input) {
        console_printf("Usage : %s < file >\n", stub_path);
        if (!console_ask_line("Drop the file to patch here, then press Enter: ", typed,
                              sizeof typed) ||
            take_dropped_path(typed, platform_dropped_paths_are_shell_quoted()) == 0)
            return;
        input = typed;
    }

    // The patch is loaded before the output is named: the author may have chosen its name.
    embedded_patch patch;
    const int loaded = load_embedded_patch(own_file, anchor_offsets(own_image), &patch);
    payload_envelope envelope = {};
    if (loaded && !unwrap_embedded_patch(&patch, &envelope)) {
        console_print("ERROR : The patch is damaged\n");
        release_embedded_patch(&patch);
        return;
    }
    char output_name[PLATFORM_PATH_ROOM] = {};
    if (!name_output(stub_path, own_file, envelope.name_stem, input, output_name)) {
        console_print("ERROR : Output name too long\n");
        if (loaded) release_embedded_patch(&patch);
        return;
    }

    if (refuse_self_target(input, output_name, own_file))
        run_unwrapped_patch(loaded ? &patch : nullptr, envelope, input, output_name);
    if (loaded) release_embedded_patch(&patch);
}

void run_loaded_patch(embedded_patch* patch, const char* input, const char* output_name)
{
    payload_envelope envelope = {};
    if (patch && !unwrap_embedded_patch(patch, &envelope)) {
        console_print("ERROR : The patch is damaged\n");
        return;
    }
    run_unwrapped_patch(patch, envelope, input, output_name);
}

void run_unwrapped_patch(const embedded_patch* patch, const payload_envelope& envelope,
                         const char* input, const char* output_name)
{
    // A patch that records the file it is for, or a BPS patch, checks the input before asking
    // anything; any other runs as it always has, loaded only once the question is answered.
    if (patch &&
        (patch->base_state != BASE_NOT_RECORDED || is_bps_patch(patch->data, patch->size))) {
        patch_checked(*patch, ips_cut_size(envelope), input, output_name);
    } else if (const replace_answer answer = ask_before_replacing(output_name)) {
        if (patch)
            patch_unchecked(*patch, ips_cut_size(envelope), input, output_name, answer);
        else
            console_print("ERROR : Failed to initialize\n");
    }
}

void finish_run()
{
    console_print("\nPress any key to exit...\n");
    console_read_key_among(nullptr);
}
