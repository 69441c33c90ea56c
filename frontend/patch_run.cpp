// The run of the stub: banner, naming, guards, load, copy, apply, clean-up.
#include "frontend/patch_run.h"

#include "engine/ips_apply.h"
#include "engine/ips_format.h"
#include "engine/patch_image.h"
#include "frontend/dropped_path.h"
#include "frontend/output_guard.h"
#include "frontend/output_name.h"
#include "frontend/progress_line.h"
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

// Copies the input into a new output, showing how far a long copy has come on a terminal only: a
// transcript in a file or pipe stays as it was. The line is gone again before the next message.
int copy_with_progress(const char* input, const char* output_name, uint32_t head_size,
                       pending_output* output)
{
    if (!console_is_terminal()) return platform_begin_output(input, output_name, head_size, output);
    progress_line line;
    progress_begin(&line, "Copying...", platform_milliseconds());
    const copy_progress progress = {show_progress, &line};
    const int copied = platform_begin_output(input, output_name, head_size, output, &progress);
    char text[PROGRESS_TEXT_CAPACITY];
    size_t length = progress_clear(&line, text);
    if (length > 0) console_write(text, length);
    return copied;
}

// Loads, copies and applies once the output is settled; the patch block lives only in here.
void patch_output(const char* own_file, const image_offsets& offsets, const char* input,
                  const char* output_name)
{
    embedded_patch patch;
    if (!load_embedded_patch(own_file, offsets, &patch)) {
        console_print("ERROR : Failed to initialize\n");
        return;
    }
    patch_cursor cursor = {patch.data, patch.size, 0};

    // The output is made beside its name and takes it only once whole, so a run that fails or is
    // ended leaves the name as it found it. An ending signal is held until what was made is gone.
    // The copy may leave out the head the records write: the applier builds it from the input.
    platform_hold_interruptions();
    const ips_verdict verdict = judge_ips_patch(cursor);
    pending_output output;
    if (!copy_with_progress(input, output_name, verdict.reach, &output)) {
        release_embedded_patch(&patch);
        if (platform_interrupted()) platform_end_by_interruption();
        console_print("ERROR : Failed to copy file\n");
        return;
    }

    console_printf("IPS size - %u Bytes\n", static_cast<unsigned>(cursor.size));
    int patched = apply_ips_patch(output.handle, output_name, input, verdict, &cursor);
    release_embedded_patch(&patch);
    if (patched && !platform_interrupted()) {
        // A failed close can mean data that never reached the file.
        if (!platform_finish_output(&output, output_name))
            console_printf("\rERROR : Failed to write %s\n", output_name);
        return;
    }
    platform_discard_output(&output);
    if (platform_interrupted()) platform_end_by_interruption();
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

    console_printf("Tarnfix Self-patching file v%d.%d\n", STUB_VERSION_MAJOR, STUB_VERSION_MINOR);
    console_print("\n");
    print_comment(own_image.comment_slot, sizeof own_image.comment_slot);
    console_print("\n\n");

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

    char extension[NAME_CAPACITY] = {};
    char output_name[NAME_CAPACITY] = {};
    if (!get_extension(input, extension, NAME_CAPACITY) ||
        !make_output_name(stub_path, output_name, NAME_CAPACITY, extension)) {
        console_print("ERROR : Output name too long\n");
        return;
    }

    if (!confirm_output_target(input, output_name, own_file)) return;
    patch_output(own_file, anchor_offsets(own_image), input, output_name);
}

void finish_run()
{
    console_print("\nPress any key to exit...\n");
    console_read_key_among(nullptr);
}
