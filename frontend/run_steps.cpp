// The steps the checked and the unchecked run share.
#include "frontend/run_steps.h"

#include "frontend/checksum_plan.h"

namespace {

// Called back by the copy with the counts so far. The context is the progress_line that
// begin_progress set up. It writes only when progress_update hands back some text.
void show_progress(void* context, uint64_t done, uint64_t total)
{
    char text[PROGRESS_TEXT_CAPACITY];
    size_t length = progress_update(static_cast<progress_line*>(context), done, total,
                                    platform_milliseconds(), text);
    if (length > 0) console_write(text, length);
}

}  // namespace

// The report's context points into shown, so shown must stay where it is until end_progress. The
// report is always built but handed out only on a terminal. Elsewhere given is null and the copy
// reports nothing.
void begin_progress(shown_progress* shown, stub_line label)
{
    progress_begin(&shown->line, stub_text(label), platform_milliseconds());
    shown->report = {show_progress, &shown->line};
    shown->given = console_is_terminal() ? &shown->report : nullptr;
}

void end_progress(shown_progress* shown)
{
    char text[PROGRESS_TEXT_CAPACITY];
    size_t length = progress_clear(&shown->line, text);
    if (length > 0) console_write(text, length);
}

// end_progress runs whether or not the copy worked. This clears the line before the caller says
// anything.
int copy_with_progress(intptr_t input, const char* output_name, uint64_t skip,
                       pending_output* output)
{
    shown_progress shown;
    begin_progress(&shown, LINE_COPYING);
    const int copied = platform_begin_output(input, output_name, skip, output, shown.given);
    end_progress(&shown);
    return copied;
}

// The output is discarded first, so a run ended by a held signal leaves nothing of it behind.
void drop_output(pending_output* output)
{
    platform_discard_output(output);
    if (platform_interrupted()) platform_end_by_interruption();
}

// At most three tries. Each time the name turns out taken, the player is asked again. For example,
// an unasked run tries without replacing, finds the name taken, gets an allowed answer and places
// the output on the second try. A refusal, an interruption or a name still taken after three tries
// drops the output. An outcome that is neither placed nor taken says the write failed.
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
    say(LINE_OK);
    if (placed == OUTPUT_PLACED) return 1;
    say_failed_to_write(output_name);
    return 0;
}

int disk_holds(const char* output_name, uint64_t size)
{
    // The bound is checked first, so platform_room_for never sees a size above INT64_MAX.
    return size <= uint64_t{INT64_MAX} && platform_room_for(output_name, size);
}

int input_held_still(intptr_t input, const input_watch& watch)
{
    if (platform_input_unchanged(input, watch)) return 1;
    say(LINE_INPUT_CHANGED);
    return 0;
}

int cut_output(const pending_output& output, const char* output_name, uint64_t cut)
{
    uint64_t size = 0;
    if (cut == NO_CUT) return 1;
    // An output already no longer than cut is left alone. A failed size query counts as a failed
    // cut.
    if (platform_file_size(output.handle, &size) &&
        (size <= cut || platform_cut_file(output.handle, cut)))
        return 1;
    say_failed_to_write(output_name);
    return 0;
}
