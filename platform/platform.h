// Platform services of the stub and the builder.
//
// This header and its two implementations, platform_posix.cpp and platform_win32.cpp, hold all the
// boilerplate that differs between Linux and Windows: making an output beside its name and moving
// it into place whole, deleting a file, its short name and identity, the path rules, positioned
// reads and writes and read-only mappings of files, holding back the signals that end a run until
// its half-made output is removed, the console's output (line breaks as CR LF, written per message
// on a terminal, gathered in a 4096-byte buffer otherwise) and the console's key read, plus the few
// file services only the builder needs. No other file of the project asks which platform it runs
// on. Results are 1/0 flags unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Files -------------------------------------------------------------------------------------

// Room for the longest path of any platform, terminator included: Linux's PATH_MAX.
constexpr size_t PLATFORM_PATH_ROOM = 4096;

// Told how far a copy has come: between its requests, report gets context, the bytes done and the
// bytes in all.
struct copy_progress {
    void (*report)(void* context, uint64_t done, uint64_t total);
    void* context;
};

// An output being made: a new file in the target's folder, written through handle, that takes the
// target's name in one step only once it is whole. Until then the target keeps what it held, and a
// run killed at any moment leaves it so. Linux makes the new file without a name (O_TMPFILE) where
// the file system can, Windows marks it for deletion until the end, so that a killed run leaves
// nothing; elsewhere it is named after the target, "TARGET.tarnfix-part-XXXXXX".
struct pending_output {
    intptr_t handle;  // the new file, open for reading and writing; -1 once closed
    intptr_t keeper;  // what else holds the new file open until it is placed, or -1
    int marked;       // the file system removes the new file by itself if the run dies
    // The new file's own name while it has one, else empty.
    char temporary[PLATFORM_PATH_ROOM + 32];
};

// Starts an output for target as a copy of source, an open regular file, taking source's permission
// bits made writable by its owner (Windows: normal attributes; where the file system keeps no
// permissions, none) and its length. The bytes below skip may be left out (zeros) for the caller
// to write; Windows copies them all, unless skip reaches source's end: then nothing is copied and
// the new file starts empty. Fails when source is not a regular file, when target exists and is
// not a regular file or is source itself, and when any step fails; a failure leaves nothing
// behind. target is never opened, and source is read at explicit positions only, so that other
// work may read it at the same time. progress, when given, hears how far the copy has come.
[[nodiscard]] int platform_begin_output(intptr_t source, const char* target, uint64_t skip,
                                        pending_output* output,
                                        const copy_progress* progress = nullptr);

// What placing an output came to.
enum output_placement {
    OUTPUT_NOT_PLACED = 0,  // a step failed: the new file is gone, target keeps what it held
    OUTPUT_PLACED = 1,
    OUTPUT_NAME_TAKEN = 2,  // target exists and may not be replaced: the output is still pending
};

// Closes the new file and, when that succeeds, puts it in place of target in one step. With
// may_replace, an old target is replaced whatever its permission bits or attributes; without, a
// file at target is never replaced, even one that appears there at the last instant
// (OUTPUT_NAME_TAKEN: the caller may place it again, or discard it). On failure the new file is
// removed and target keeps what it held.
[[nodiscard]] output_placement platform_finish_output(pending_output* output, const char* target,
                                                      int may_replace);

// 1 when the file system that holds target's folder has room for a new file of size bytes, or
// cannot say how much it has.
[[nodiscard]] int platform_room_for(const char* target, uint64_t size);

// Closes and removes a new file that is not to be placed; target keeps what it held.
void platform_discard_output(pending_output* output);

// Removes path.
int platform_delete_file(const char* path);

// Writes the short form of an existing path (the path itself where the platform has no short
// names) into buffer; returns its length, or 0 and writes nothing when there is none or it does not
// fit capacity bytes with its terminator.
unsigned platform_short_path(const char* path, char* buffer, unsigned capacity);

// 1 when both paths exist and name one and the same file (device and inode, or volume and index).
[[nodiscard]] int platform_same_file(const char* first, const char* second);

// 1 when path names an existing regular file (not a folder, FIFO or device).
[[nodiscard]] int platform_is_regular_file(const char* path);

// Writes the full path of the running program's own file, as the system started it, into buffer;
// 0 when unknown or too long.
[[nodiscard]] int platform_own_executable_path(char* buffer, size_t capacity);

// The characters that separate folders on this platform, for the naming rules.
const char* platform_path_separators();

// The longest path this platform takes, terminator included (MAX_PATH on Windows, PATH_MAX on
// Linux, never more than PLATFORM_PATH_ROOM), and the longest name of one file or folder in it,
// without a terminator (NAME_MAX on Linux; on Windows no shorter than what the path allows).
size_t platform_path_capacity();
size_t platform_longest_file_name();

// 1 where terminals write a dropped file's path as a shell would take it (backslash escapes,
// quotes, file:// addresses); 0 where a backslash separates folders.
int platform_dropped_paths_are_shell_quoted();

// The byte after the character that starts at text: two bytes on for a double-byte character of the
// system code page, one otherwise. Never steps over the terminator.
const char* platform_next_char(const char* text);

// Opens an existing file for writing in place, never creating or truncating it, with reading and
// writing by others allowed; 0 when it cannot. The handle is the platform's, held in an integer, as
// is pending_output's.
[[nodiscard]] int platform_open_for_update(const char* path, intptr_t* handle);

// The length of an open file.
[[nodiscard]] int platform_file_size(intptr_t handle, uint64_t* size);

// Opens an existing file for reading and writing in place, like platform_open_for_update.
[[nodiscard]] int platform_open_for_reading_and_writing(const char* path, intptr_t* handle);

// Opens an existing file for reading, with reading and writing by others allowed; 0 when it cannot.
[[nodiscard]] int platform_open_for_reading(const char* path, intptr_t* handle);

// What tells whether an open file changed: its length and its times of last modification and
// change, and whether a lease on it was taken.
struct input_watch {
    uint64_t size;
    int64_t times[4];
    int leased;
};

// Opens the file to patch for reading, once for the whole run, and starts watching it: from here
// on, a change to it shows in platform_input_unchanged. Where the system grants one (Linux: a read
// lease, as the file's owner), anyone opening it for writing is noticed too, and waits until it is
// closed (at most the system's lease break time). 0 when it cannot be opened.
[[nodiscard]] int platform_open_input(const char* path, intptr_t* handle, input_watch* watch);

// 1 when the file is as it was when watched: the same length and times, and no one has opened it
// for writing since, where a lease tells.
[[nodiscard]] int platform_input_unchanged(intptr_t handle, const input_watch& watch);

// Reads up to length bytes at offset into buffer, storing how many in *got (fewer at the end of the
// file); 0 on a read error.
[[nodiscard]] int platform_read_at(intptr_t handle, uint64_t offset, void* buffer, size_t length,
                                   size_t* got);

// Writes length bytes at offset; a write past the end lengthens the file, the stretch in between
// reading as zero bytes. 1 only when every byte was written.
[[nodiscard]] int platform_write_at(intptr_t handle, uint64_t offset, const void* data,
                                    size_t length);

// Cuts an open file (opened for writing) to size bytes; 1 when it is.
[[nodiscard]] int platform_cut_file(intptr_t handle, uint64_t size);

// Copies up to length bytes of the file from, at from_offset on, into the file to at to_offset
// on, inside the system where the platform and the file systems can (Linux: copy_file_range;
// Windows has nothing cheap and copies nothing), and returns how many it copied: the rest, all of
// them where it cannot, are the caller's. Ranges the file system shares between the two files
// count as copied; a hole that lands past to's end stays a hole, to lengthened over it. Stops
// early when an ending signal has arrived.
[[nodiscard]] uint64_t platform_copy_range(intptr_t from, uint64_t from_offset, intptr_t to,
                                           uint64_t to_offset, uint64_t length);

// Closes a file opened by the two above; 1 when everything written reached the file.
int platform_close_file(intptr_t handle);

// Maps the first length bytes of a regular file read-only, for reading as memory; null when it
// cannot (then read it instead). The caller checks first that the file is at least that long.
[[nodiscard]] const uint8_t* platform_map_file(const char* path, uint64_t length);

// Releases a mapping of length bytes made by platform_map_file.
void platform_unmap_file(const uint8_t* mapping, uint64_t length);

// Lets the system take the first length bytes of such a mapping out of the process's memory; they
// are read from the file again when touched. Keeps the builder's memory bounded on large files.
void platform_release_mapped(const uint8_t* mapping, uint64_t length);

// ---- Work beside the run ----------------------------------------------------------------------

// A piece of work that runs beside the caller (a thread) where the platform can start one, else
// at once in the caller. It must not write to the console.
struct platform_worker {
    void (*work)(void* context);
    void* context;
    intptr_t handle;
    int started;  // runs beside the caller; else it has already run
};

void platform_start_work(void (*work)(void* context), void* context, platform_worker* worker);

// 1 where work can run beside the caller; 0 where there is one thread and work runs at once (the
// web page). A constant, so that what only the one-thread platform needs is not built into the
// stubs, whose size is bounded.
#if defined(__EMSCRIPTEN__)
constexpr int PLATFORM_WORKS_BESIDE = 0;
#else
constexpr int PLATFORM_WORKS_BESIDE = 1;
#endif

// Waits until the work has ended.
void platform_wait_work(platform_worker* worker);

// ---- Interruptions ----------------------------------------------------------------------------

// From here on the signals that end a program (interrupt, terminate, hang-up, quit; those the
// parent let through) wait until asked for, so that a run can remove its half-made output first.
// Nothing where the platform has no such signals.
void platform_hold_interruptions();

// 1 when such a signal has arrived since the hold; cheap enough for every few thousand records.
int platform_interrupted();

// Ends the process by the signal that arrived, as it would have ended without the hold.
[[noreturn]] void platform_end_by_interruption();

// ---- Builder services --------------------------------------------------------------------------

// The file name ending of a program on this platform ("" or ".exe").
const char* platform_executable_suffix();

// Opens an existing regular file for reading; 0 when it cannot, with *not_regular set when path
// names something else (a folder, FIFO or device) and the system's error otherwise.
[[nodiscard]] int platform_open_regular_file(const char* path, intptr_t* handle, int* not_regular);

// The system's code for the last failure of a platform call on this thread (errno, GetLastError).
// The builder's services keep it through their own cleaning up.
int platform_last_error();

// The system's words for an error code, without a closing period or line break.
void platform_error_text(int code, char* buffer, size_t capacity);

// A file the builder writes: a new file of its own in the target's folder, made exclusively (never
// through a link planted at its name, never shared with another writer), that takes the target's
// name in one rename once whole, so that writers at once each place a whole file of their own.
// Linux makes it without a name where the file system can, so that a killed builder leaves
// nothing; elsewhere it is "TARGET.tarnfix-part-XXXXXX" from the start (Windows: marked for
// deletion until it is placed).
struct builder_output {
    intptr_t handle;       // the new file, open for writing; -1 once closed
    intptr_t keeper;       // what keeps an unnamed new file linkable, or -1
    char temporary[4200];  // the new file's own name while it has one, else empty
};

// Makes the new file for target; 0 when it cannot, leaving nothing behind.
[[nodiscard]] int platform_create_builder_output(const char* target, builder_output* output);

// Gives the new file the permission bits of a program (rwx, less the process's mask) when
// executable is 1, else of a data file; where the file system keeps no permissions (FAT through
// FUSE, say) that step is skipped. Then closes it and renames it over target, replacing an old
// target. On failure the new file is removed and target keeps what it held.
[[nodiscard]] int platform_place_builder_output(builder_output* output, const char* target,
                                                int executable);

// Closes and removes a new file that is not to be placed.
void platform_drop_builder_output(builder_output* output);

// ---- Starting ----------------------------------------------------------------------------------

// Where the program has no terminal (no controlling terminal, and its output goes to no file or
// pipe: as a file manager starts it) but a graphical session is there (DISPLAY or WAYLAND_DISPLAY
// set), starts it again with the same arguments inside the first terminal emulator found on the
// search path, so that the player sees the run. Returns only where it did not: none was found, or
// this run was started so already (TARNFIX_IN_TERMINAL is set). Nothing on Windows, which gives a
// console program a window of its own.
void platform_show_in_terminal(int argc, char** argv);

// Opens a new empty file for reading and writing that has no name, or is removed when closed and
// left to the system if the process dies: room for what does not fit in memory.
[[nodiscard]] int platform_open_scratch_file(intptr_t* handle);

// ---- Console -----------------------------------------------------------------------------------

// Chooses how standard output is written for the rest of the run: per message on a terminal,
// gathered in buffer (owned by the caller, alive until console_end) otherwise. Also sets what the
// platform needs for the run, such as failed writes over a size limit being reported as errors.
void console_begin(char* buffer, size_t capacity);

// Makes the console show what the program writes as UTF-8, where there is a console and it showed
// another code page; returns what console_restore_code_page puts back, 0 when nothing changed.
// Names and texts are UTF-8 where the system runs the programs in UTF-8 (their manifest asks for
// it on Windows), and the bytes written stay the program's own.
unsigned console_use_utf8();

// Puts back the console's code page that console_use_utf8 replaced.
void console_restore_code_page(unsigned saved);

// 1 when standard output is the console (a terminal, a console window), where a line can be
// rewritten in place.
int console_is_terminal();

// 1 when standard error is the console, where the builder shows how far a long step has come.
int console_error_is_terminal();

// A clock in milliseconds for telling how long a step has lasted; it wraps, so only differences
// (as uint32_t) count.
uint32_t platform_milliseconds();

// Writes length bytes of text to standard output, each line break as CR LF.
void console_write(const char* text, size_t length);

// Writes out what standard output still holds.
void console_end();

// Writes a text up to its terminator.
void console_print(const char* text);

// Writes a message formatted from the conversions %s, %c, %d, %u and %x with flags, width and
// precision (the set both platforms' formatters share); at most 1024 bytes, longer ones are cut.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr int CONSOLE_END_OF_INPUT = -1;

// Of the count codes one key gave (two for a function or cursor key), the first that is among
// accepted (null accepts any), tested one by one; CONSOLE_END_OF_INPUT (-1) when none is.
inline int console_accepted_code(const char* accepted, const int* codes, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!accepted) return codes[i];
        for (const char* a = accepted; *a; ++a)
            if (codes[i] != 0 && static_cast<unsigned char>(*a) == codes[i]) return codes[i];
    }
    return -1;
}

// Reads codes typed on the console until one is among accepted (a zero-terminated list; null
// accepts any code) and returns it, or CONSOLE_END_OF_INPUT when there is no console or it cannot
// be read. Reads the console itself, never standard input: raw for the whole call, without echo and
// without waiting for Enter; Ctrl+C is the code 3 and stops nothing; keys typed before the call
// come first; a function, cursor or editing key gives two codes, 0 or 0xE0 and then its code, each
// tested on its own and consumed whole.
int console_read_key_among(const char* accepted);

// Where standard output is the console (a terminal, a console window) and it can be read, prints
// prompt and reads one line typed there, with echo and the console's line editing, never from
// standard input; the line goes into buffer without its line break. 1 when a whole line came (it
// may be empty); 0 when none did: no console, in which case nothing was printed, its end, or a line
// longer than capacity - 1 bytes.
int console_ask_line(const char* prompt, char* buffer, size_t capacity);
