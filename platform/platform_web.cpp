// The web page's side of platform.h, built with emscripten: the player's file and the output the
// page saves are the page's own (platform_web.js hands each request to the page's script, which
// reads the file in slices and writes the output into the chosen file or a download), the console
// is the page's transcript, and work beside the run is done at once, there being one thread.
// The page has a single input and a single output, so files are told apart by a fixed handle.
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Served by platform_web.js; the ones that wait for the browser suspend the run meanwhile.
extern "C" {
int web_is_input(const char* path);
double web_file_size(int handle);
int web_read(int handle, double offset, void* buffer, size_t length);  // bytes read, -1 on error
int web_write(int handle, double offset, const void* data, size_t length);  // 1 when all written
int web_cut_output(double size);  // 1 when the output ends at size
int web_create_output();
int web_finish_output();
void web_discard_output();
void web_console(const char* text, size_t length);
double web_milliseconds();
}

namespace {

constexpr intptr_t INPUT_HANDLE = 1;
constexpr intptr_t OUTPUT_HANDLE = 2;

// The copy goes through pieces of this size, so that the page can show how far it is.
constexpr size_t COPY_PIECE_SIZE = size_t{1} << 20;

// The bytes of the input from `from` to its end, into the output at the same place.
int copy_input(uint64_t from, uint64_t length, const copy_progress* progress)
{
    auto* piece = static_cast<uint8_t*>(malloc(COPY_PIECE_SIZE));
    int ok = piece != nullptr;
    for (uint64_t at = from; ok && at < length;) {
        const uint64_t left = length - at;
        const size_t wanted = left < COPY_PIECE_SIZE ? static_cast<size_t>(left) : COPY_PIECE_SIZE;
        const int got = web_read(INPUT_HANDLE, static_cast<double>(at), piece, wanted);
        ok = got == static_cast<int>(wanted) &&
             web_write(OUTPUT_HANDLE, static_cast<double>(at), piece, wanted);
        at += wanted;
        if (ok && progress) progress->report(progress->context, at, length);
    }
    free(piece);
    return ok;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------

int platform_begin_output(intptr_t source, const char* target, uint64_t skip,
                          pending_output* output, const copy_progress* progress)
{
    *output = {-1, -1, 0, {}};
    if (!target || source != INPUT_HANDLE || !web_create_output()) return 0;
    output->handle = OUTPUT_HANDLE;
    output->marked = 1;
    const uint64_t length = static_cast<uint64_t>(web_file_size(INPUT_HANDLE));
    if (!copy_input(skip < length ? skip : length, length, progress)) {
        platform_discard_output(output);
        return 0;
    }
    return 1;
}

// The page saves under the name the player chose or the browser gives a download: no file of
// the player's can take that name during the run.
output_placement platform_finish_output(pending_output* output, const char*, int)
{
    const int ok = output->handle == OUTPUT_HANDLE && web_finish_output();
    *output = {-1, -1, 0, {}};
    return ok ? OUTPUT_PLACED : OUTPUT_NOT_PLACED;
}

// The browser says nothing of the disk's room; the page caps what it builds in memory itself.
int platform_room_for(const char*, uint64_t)
{
    return 1;
}

void platform_discard_output(pending_output* output)
{
    if (output->handle == OUTPUT_HANDLE) web_discard_output();
    *output = {-1, -1, 0, {}};
}

int platform_delete_file(const char*)
{
    return 0;
}

unsigned platform_short_path(const char* path, char* buffer, unsigned capacity)
{
    const size_t length = strlen(path);
    if (length + 1 > capacity) return 0;
    memcpy(buffer, path, length + 1);
    return static_cast<unsigned>(length);
}

int platform_same_file(const char*, const char*)
{
    return 0;
}

int platform_is_regular_file(const char* path)
{
    // The output never exists before a run: the browser asks about replacing a saved file.
    return web_is_input(path);
}

int platform_own_executable_path(char*, size_t)
{
    return 0;
}

const char* platform_path_separators()
{
    return "/";
}

int platform_dropped_paths_are_shell_quoted()
{
    return 0;
}

const char* platform_next_char(const char* text)
{
    return *text ? text + 1 : text;
}

int platform_open_for_update(const char*, intptr_t*)
{
    return 0;
}

int platform_file_size(intptr_t handle, uint64_t* size)
{
    const double length = web_file_size(static_cast<int>(handle));
    if (length < 0) return 0;
    *size = static_cast<uint64_t>(length);
    return 1;
}

int platform_open_for_reading_and_writing(const char*, intptr_t*)
{
    return 0;
}

// The player's file is read in slices that the page checks against the file as it was picked.
int platform_open_input(const char* path, intptr_t* handle, input_watch* watch)
{
    if (!web_is_input(path)) return 0;
    *handle = INPUT_HANDLE;
    *watch = {};
    watch->size = static_cast<uint64_t>(web_file_size(INPUT_HANDLE));
    return 1;
}

int platform_input_unchanged(intptr_t handle, const input_watch& watch)
{
    const double size = web_file_size(static_cast<int>(handle));
    return size >= 0 && static_cast<uint64_t>(size) == watch.size;
}

int platform_open_for_reading(const char* path, intptr_t* handle)
{
    if (!web_is_input(path)) return 0;
    *handle = INPUT_HANDLE;
    return 1;
}

int platform_read_at(intptr_t handle, uint64_t offset, void* buffer, size_t length, size_t* got)
{
    const int read =
        web_read(static_cast<int>(handle), static_cast<double>(offset), buffer, length);
    if (read < 0) return 0;
    *got = static_cast<size_t>(read);
    return 1;
}

int platform_write_at(intptr_t handle, uint64_t offset, const void* data, size_t length)
{
    return handle == OUTPUT_HANDLE &&
           web_write(static_cast<int>(handle), static_cast<double>(offset), data, length);
}

// The browser copies nothing file to file: the applier's ring does it all.
uint64_t platform_copy_range(intptr_t, uint64_t, intptr_t, uint64_t, uint64_t)
{
    return 0;
}

int platform_cut_file(intptr_t handle, uint64_t size)
{
    return handle == OUTPUT_HANDLE && web_cut_output(static_cast<double>(size));
}

int platform_close_file(intptr_t)
{
    return 1;
}

const uint8_t* platform_map_file(const char*, uint64_t)
{
    return nullptr;
}

void platform_unmap_file(const uint8_t*, uint64_t) {}

// ---- Work beside the run ----------------------------------------------------------------------

void platform_start_work(void (*work)(void* context), void* context, platform_worker* worker)
{
    *worker = {work, context, -1, 0};
    work(context);
}

void platform_wait_work(platform_worker*) {}

// ---- Interruptions ----------------------------------------------------------------------------

// A page is closed, not interrupted: the browser then drops the unfinished output itself.
void platform_hold_interruptions() {}

int platform_interrupted()
{
    return 0;
}

void platform_end_by_interruption()
{
    abort();
}

// ---- Builder services --------------------------------------------------------------------------

const char* platform_executable_suffix()
{
    return "";
}

int platform_replace_file(const char*, const char*)
{
    return 0;
}

int platform_make_executable(const char*)
{
    return 0;
}

// ---- Console -----------------------------------------------------------------------------------

void console_begin(char*, size_t) {}

unsigned console_use_utf8()
{
    return 0;
}

void console_restore_code_page(unsigned) {}

int console_is_terminal()
{
    // The page shows its own progress bar; the transcript stays as a file would hold it.
    return 0;
}

uint32_t platform_milliseconds()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(web_milliseconds()));
}

void console_write(const char* text, size_t length)
{
    web_console(text, length);
}

void console_end() {}

void console_print(const char* text)
{
    console_write(text, strlen(text));
}

void console_printf(const char* format, ...)
{
    char message[1025];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    console_write(message, static_cast<size_t>(length) < sizeof message
                               ? static_cast<size_t>(length)
                               : sizeof message - 1);
}

int console_read_key_among(const char*)
{
    return CONSOLE_END_OF_INPUT;
}

int console_ask_line(const char*, char*, size_t)
{
    return 0;
}
