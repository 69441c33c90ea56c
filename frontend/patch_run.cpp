// The run of the stub: banner, naming, guards, load, copy, apply, clean-up.
#include "frontend/patch_run.h"

#include "engine/patch_format.h"
#include "engine/patch_image.h"
#include "engine/payload_envelope.h"
#include "engine/payload_unwrap.h"
#include "frontend/checked_run.h"
#include "frontend/checksum_plan.h"
#include "frontend/dropped_path.h"
#include "frontend/output_guard.h"
#include "frontend/output_name.h"
#include "frontend/stub_texts.h"
#include "frontend/unchecked_run.h"
#include "platform/platform.h"

namespace {

constexpr int STUB_VERSION_MAJOR = 1;
constexpr int STUB_VERSION_MINOR = 0;

// Room for a line typed at the prompt: a terminal's longest line.
constexpr size_t TYPED_LINE_CAPACITY = 4096;

// Room for the stub's own path as the system knows it; a longer one falls back to argv[0].
constexpr size_t OWN_PATH_CAPACITY = 4096;

// The size an IPS run cuts its output to, as the file records it (a patch that shrinks its file);
// NO_CUT when it records none.
uint64_t ips_cut_size(const payload_envelope& envelope)
{
    return envelope.truncates ? envelope.truncate_size : NO_CUT;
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
    say_title(STUB_VERSION_MAJOR, STUB_VERSION_MINOR);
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
        say_usage(stub_path);
        if (!console_ask_line(stub_text(LINE_DROP_PROMPT), typed, sizeof typed) ||
            take_dropped_path(typed, platform_dropped_paths_are_shell_quoted()) == 0)
            return;
        input = typed;
    }

    // The patch is loaded before the output is named: the author may have chosen its name.
    embedded_patch patch;
    const int loaded = load_embedded_patch(own_file, anchor_offsets(own_image), &patch);
    payload_envelope envelope = {};
    if (loaded && !unwrap_embedded_patch(&patch, &envelope)) {
        say(LINE_PATCH_DAMAGED);
        release_embedded_patch(&patch);
        return;
    }
    char output_name[PLATFORM_PATH_ROOM] = {};
    if (!name_output(stub_path, own_file, envelope.name_stem, input, output_name)) {
        say(LINE_NAME_TOO_LONG);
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
        say(LINE_PATCH_DAMAGED);
        return;
    }
    run_unwrapped_patch(patch, envelope, input, output_name);
}

void run_unwrapped_patch(const embedded_patch* patch, const payload_envelope& envelope,
                         const char* input, const char* output_name)
{
    // A patch that records the file it is for, or one whose format records its source, checks the
    // input before asking anything; any other runs as it always has, loaded only once the question
    // is answered.
    if (!patch) {
        if (ask_before_replacing(output_name)) say(LINE_FAILED_TO_INITIALIZE);
        return;
    }
    const patch_summary summary = summarize_patch(patch->data, patch->size);
    if (patch->base_state != BASE_NOT_RECORDED || summary.records_source) {
        patch_checked(*patch, summary, ips_cut_size(envelope), input, output_name);
    } else if (const replace_answer answer = ask_before_replacing(output_name)) {
        patch_unchecked(*patch, summary, ips_cut_size(envelope), input, output_name, answer);
    }
}

void finish_run()
{
    say(LINE_PRESS_ANY_KEY);
    console_read_key_among(nullptr);
}
