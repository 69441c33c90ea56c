// Win32 side of platform.h: the output made beside its name, marked for deletion until it is moved
// into place whole, attributes, short names, file identity by volume
// serial number and file index, double-byte characters of the system code page, the console's text
// mode output and buffering, and the key read from the console's input buffer (CONIN$), never from
// standard input.
#include "platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace {

// Opens path for nothing but its identity and type, folders included.
HANDLE open_for_query(const char* path)
{
    return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int identity_of(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    HANDLE file = open_for_query(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return ok;
}

// Marks an open file to be removed when its last handle closes (even by a process that is ended
// from outside), or takes the mark off. The service came with Vista; it is looked up when needed so
// that the stub still starts on older systems, where the mark is then missing.
int set_delete_mark(HANDLE file, BOOLEAN remove)
{
    using set_information_service = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, "SetFileInformationByHandle") : nullptr;
    if (!found) return 0;
    auto set_information =
        reinterpret_cast<set_information_service>(reinterpret_cast<void (*)()>(found));
    FILE_DISPOSITION_INFO disposition = {remove};
    return set_information(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Creates the new output beside target as TARGET.tarnfix-part-XXXXXX, a name that says what it is
// and never ends like an output.
HANDLE create_part_file(const char* target, char* name, size_t capacity)
{
    const size_t length = strlen(target);
    if (length + sizeof ".tarnfix-part-XXXXXX" > capacity ||
        length + sizeof ".tarnfix-part-XXXXXX" > MAX_PATH)
        return INVALID_HANDLE_VALUE;
    const DWORD start = GetTickCount() ^ (GetCurrentProcessId() << 8);
    for (DWORD attempt = 0; attempt < 100; ++attempt) {
        wsprintfA(name, "%s.tarnfix-part-%06x", target, (start + attempt * 40503u) & 0xFFFFFFu);
        HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    name[0] = '\0';
    return INVALID_HANDLE_VALUE;
}

// Moves every byte of in to out in large pieces, reading in at explicit positions so that other
// work may read it at the same time; 1 when all arrived. Progress is told of total between the
// pieces.
int copy_handle_contents(HANDLE in, HANDLE out, const copy_progress* progress, uint64_t total)
{
    const DWORD piece = 1 << 20;
    char* buffer = static_cast<char*>(malloc(piece));
    if (!buffer) return 0;
    int ok = 1;
    for (uint64_t done = 0;; done += piece) {
        if (progress) progress->report(progress->context, done < total ? done : total, total);
        size_t got = 0;
        if (!platform_read_at(reinterpret_cast<intptr_t>(in), done, buffer, piece, &got)) {
            ok = 0;
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out, buffer, static_cast<DWORD>(got), &put, nullptr) || put != got) {
            ok = 0;
            break;
        }
    }
    free(buffer);
    return ok;
}

// A regular file's identity and length through an open handle; 0 for a folder, pipe or device.
int regular_file_info(HANDLE file, BY_HANDLE_FILE_INFORMATION* info)
{
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, info) &&
           (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int same_identity(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second)
{
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// Opens the part file again and marks it, after the move found the target's name taken: a run
// ended while the player is asked then leaves nothing.
void mark_again(pending_output* output)
{
    HANDLE file =
        CreateFileA(output->temporary, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    output->handle = reinterpret_cast<intptr_t>(file);
    output->marked = set_delete_mark(file, TRUE);
}

// Moves the part file over target, whatever the old target's attributes. Its read-only or hidden
// attribute would stop the move; it is cleared only for the move, and put back when the move
// fails.
output_placement replace_target(const char* temporary, const char* target)
{
    const DWORD old_attributes = GetFileAttributesA(target);
    const int had_old = old_attributes != INVALID_FILE_ATTRIBUTES;
    if (had_old) SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL);
    if (MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING)) return OUTPUT_PLACED;
    if (had_old) SetFileAttributesA(target, old_attributes);
    return OUTPUT_NOT_PLACED;
}

// The watched state of an open file: its length, its time of last write and, where the system
// tells it (Vista on), its time of last change.
int watch_state(HANDLE file, input_watch* watch)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return 0;
    watch->size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    watch->times[0] = info.ftLastWriteTime.dwHighDateTime;
    watch->times[1] = info.ftLastWriteTime.dwLowDateTime;
    using information_service = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, "GetFileInformationByHandleEx") : nullptr;
    FILE_BASIC_INFO basic = {};
    if (found && reinterpret_cast<information_service>(reinterpret_cast<void (*)()>(found))(
                     file, FileBasicInfo, &basic, sizeof basic))
        watch->times[2] = basic.ChangeTime.QuadPart;
    return 1;
}

}  // namespace

int platform_begin_output(intptr_t source, const char* target, uint64_t skip,
                          pending_output* output, const copy_progress* progress)
{
    *output = {-1, -1, 0, {}};
    // A folder of the target's name is never replaced, nor the source by a copy of itself.
    HANDLE in = reinterpret_cast<HANDLE>(source);
    BY_HANDLE_FILE_INFORMATION in_info;
    BY_HANDLE_FILE_INFORMATION target_info;
    const DWORD target_attributes = GetFileAttributesA(target);
    if (!regular_file_info(in, &in_info) ||
        (identity_of(target, &target_info) && same_identity(in_info, target_info)) ||
        (target_attributes != INVALID_FILE_ATTRIBUTES &&
         (target_attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return 0;

    // Marked at once, so that a console closed or a process ended from now on leaves no file;
    // where the file system cannot mark it, a discard removes it by name.
    HANDLE out = create_part_file(target, output->temporary, sizeof output->temporary);
    if (out == INVALID_HANDLE_VALUE) return 0;
    output->handle = reinterpret_cast<intptr_t>(out);
    output->marked = set_delete_mark(out, TRUE);
    const uint64_t size = uint64_t{in_info.nFileSizeHigh} << 32 | in_info.nFileSizeLow;
    const int ok = skip >= size || copy_handle_contents(in, out, progress, size);
    if (!ok) platform_discard_output(output);
    return ok;
}

output_placement platform_finish_output(pending_output* output, const char* target, int may_replace)
{
    // The mark comes off only now; a run ended between here and the move leaves the part file,
    // never a wrong target. A file already closed waited for a name that was taken.
    int ok = 1;
    if (output->handle != -1) {
        HANDLE file = reinterpret_cast<HANDLE>(output->handle);
        ok = !output->marked || set_delete_mark(file, FALSE);
        if (ok) output->marked = 0;
        ok = CloseHandle(file) != 0 && ok;
        output->handle = -1;
    }
    output_placement placed = OUTPUT_NOT_PLACED;
    if (ok && may_replace) {
        placed = replace_target(output->temporary, target);
    } else if (ok && MoveFileExA(output->temporary, target, 0)) {
        placed = OUTPUT_PLACED;
    } else if (ok &&
               (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)) {
        mark_again(output);
        return OUTPUT_NAME_TAKEN;
    }
    if (placed == OUTPUT_PLACED) output->temporary[0] = '\0';
    platform_discard_output(output);
    return placed;
}

int platform_room_for(const char* target, uint64_t size)
{
    // The target's folder as written, up to its last separator; none is the current folder.
    size_t length = 0;
    for (const char* at = target; *at; at = platform_next_char(at))
        if (*at == '\\' || *at == '/' || *at == ':') length = static_cast<size_t>(at - target) + 1;
    char folder[MAX_PATH + 1];
    if (length > MAX_PATH) return 1;
    memcpy(folder, target, length);
    folder[length] = '\0';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(length != 0 ? folder : nullptr, &available, nullptr, nullptr))
        return 1;
    return size <= available.QuadPart;
}

void platform_discard_output(pending_output* output)
{
    if (output->handle != -1) {
        HANDLE file = reinterpret_cast<HANDLE>(output->handle);
        if (output->marked || set_delete_mark(file, TRUE)) output->temporary[0] = '\0';
        CloseHandle(file);
    }
    if (output->temporary[0]) DeleteFileA(output->temporary);
    *output = {-1, -1, 0, {}};
}

int platform_delete_file(const char* path)
{
    return DeleteFileA(path) != 0;
}

unsigned platform_short_path(const char* path, char* buffer, unsigned capacity)
{
    char short_form[MAX_PATH + 1];
    DWORD length = GetShortPathNameA(path, short_form, sizeof short_form);
    if (length == 0 || length >= sizeof short_form || length >= capacity) return 0;
    memcpy(buffer, short_form, length + 1);
    return length;
}

int platform_same_file(const char* first, const char* second)
{
    BY_HANDLE_FILE_INFORMATION first_info;
    BY_HANDLE_FILE_INFORMATION second_info;
    return identity_of(first, &first_info) && identity_of(second, &second_info) &&
           first_info.dwVolumeSerialNumber == second_info.dwVolumeSerialNumber &&
           first_info.nFileIndexHigh == second_info.nFileIndexHigh &&
           first_info.nFileIndexLow == second_info.nFileIndexLow;
}

int platform_is_regular_file(const char* path)
{
    HANDLE file = open_for_query(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    int regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    return regular;
}

const char* platform_path_separators()
{
    return "\\/:";
}

size_t platform_path_capacity()
{
    return MAX_PATH;
}

size_t platform_longest_file_name()
{
    return MAX_PATH - 1;
}

int platform_dropped_paths_are_shell_quoted()
{
    return 0;
}

const char* platform_next_char(const char* text)
{
    if (*text == '\0') return text;
    if (IsDBCSLeadByte(static_cast<BYTE>(*text)) && text[1] != '\0') return text + 2;
    return text + 1;
}

int platform_open_for_update(const char* path, intptr_t* handle)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_file_size(intptr_t handle, uint64_t* size)
{
    LARGE_INTEGER length;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &length)) return 0;
    *size = static_cast<uint64_t>(length.QuadPart);
    return 1;
}

int platform_open_for_reading_and_writing(const char* path, intptr_t* handle)
{
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_open_input(const char* path, intptr_t* handle, input_watch* watch)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    *watch = {};
    if (!watch_state(file, watch)) {
        CloseHandle(file);
        return 0;
    }
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_input_unchanged(intptr_t handle, const input_watch& watch)
{
    input_watch now = {};
    if (!watch_state(reinterpret_cast<HANDLE>(handle), &now) || now.size != watch.size) return 0;
    for (int i = 0; i < 4; ++i)
        if (now.times[i] != watch.times[i]) return 0;
    return 1;
}

int platform_open_for_reading(const char* path, intptr_t* handle)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_read_at(intptr_t handle, uint64_t offset, void* buffer, size_t length, size_t* got)
{
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    char* bytes = static_cast<char*>(buffer);
    *got = 0;
    while (*got < length) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset + *got);
        at.OffsetHigh = static_cast<DWORD>((offset + *got) >> 32);
        size_t left = length - *got;
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD read_now = 0;
        if (!ReadFile(file, bytes + *got, chunk, &read_now, &at))
            return GetLastError() == ERROR_HANDLE_EOF;
        if (read_now == 0) break;
        *got += read_now;
    }
    return 1;
}

int platform_cut_file(intptr_t handle, uint64_t size)
{
    // The file's own position is used by nothing else: every read and write names its offset.
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return size <= static_cast<uint64_t>(INT64_MAX) &&
           SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

int platform_write_at(intptr_t handle, uint64_t offset, const void* data, size_t length)
{
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // A write at an explicit position; past the end the system fills the gap with zeros.
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
        DWORD put = 0;
        if (!WriteFile(file, bytes, chunk, &put, &at) || put == 0) return 0;
        bytes += put;
        length -= put;
        offset += put;
    }
    return 1;
}

uint64_t platform_copy_range(intptr_t, uint64_t, intptr_t, uint64_t, uint64_t)
{
    // Windows has no cheap copy between two open files: the caller's buffer does it.
    return 0;
}

int platform_close_file(intptr_t handle)
{
    return CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

const uint8_t* platform_map_file(const char* path, uint64_t length)
{
    if (length == 0 || length > SIZE_MAX) return nullptr;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);
    if (!section) return nullptr;
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
    CloseHandle(section);
    return static_cast<const uint8_t*>(view);
}

void platform_unmap_file(const uint8_t* mapping, uint64_t)
{
    UnmapViewOfFile(mapping);
}

void platform_release_mapped(const uint8_t* mapping, uint64_t length)
{
    // Unlocking pages that are not locked takes them out of the working set.
    if (length > 0) VirtualUnlock(const_cast<uint8_t*>(mapping), static_cast<SIZE_T>(length));
}

namespace {

DWORD WINAPI run_worker(LPVOID worker)
{
    auto* running = static_cast<platform_worker*>(worker);
    running->work(running->context);
    return 0;
}

}  // namespace

void platform_start_work(void (*work)(void*), void* context, platform_worker* worker)
{
    *worker = {work, context, 0, 0};
    HANDLE thread = CreateThread(nullptr, 0, run_worker, worker, 0, nullptr);
    if (thread) {
        worker->handle = reinterpret_cast<intptr_t>(thread);
        worker->started = 1;
        return;
    }
    work(context);
}

void platform_wait_work(platform_worker* worker)
{
    if (!worker->started) return;
    HANDLE thread = reinterpret_cast<HANDLE>(worker->handle);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    worker->started = 0;
}

// Console control events end the process at once on Windows; a run holds nothing back.
void platform_hold_interruptions() {}

int platform_interrupted()
{
    return 0;
}

void platform_end_by_interruption()
{
    fflush(stdout);
    ExitProcess(3);
}

int platform_own_executable_path(char* buffer, size_t capacity)
{
    if (capacity == 0 || capacity > 0x7FFFFFFF) return 0;
    DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(capacity));
    return length > 0 && length < capacity;
}

const char* platform_executable_suffix()
{
    return ".exe";
}

int platform_open_scratch_file(intptr_t* handle)
{
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > sizeof folder || !GetTempFileNameA(folder, "tfx", 0, name))
        return 0;
    HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        return 0;
    }
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_open_regular_file(const char* path, intptr_t* handle, int* not_regular)
{
    *not_regular = 0;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *not_regular = 1;
        return 0;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        *not_regular = 1;
        CloseHandle(file);
        return 0;
    }
    *handle = reinterpret_cast<intptr_t>(file);
    return 1;
}

int platform_last_error()
{
    return static_cast<int>(GetLastError());
}

void platform_error_text(int code, char* buffer, size_t capacity)
{
    if (capacity == 0) return;
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(capacity), nullptr);
    // The system's text ends with a period and a line break, which the message adds itself.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                          buffer[length - 1] == '.' || buffer[length - 1] == ' '))
        --length;
    if (length == 0) {
        // wsprintfA, not snprintf, which brings the C library's formatter into the stub.
        buffer[0] = '\0';
        if (capacity >= 32) wsprintfA(buffer, "system error %d", code);
        return;
    }
    buffer[length] = '\0';
}

int platform_create_builder_output(const char* target, builder_output* output)
{
    *output = {-1, -1, {}};
    if (strlen(target) + sizeof ".tarnfix-part-XXXXXX" > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    // CREATE_NEW makes the file anew or fails, whatever is at the name; the mark removes it should
    // the builder be ended before it is placed.
    HANDLE file = create_part_file(target, output->temporary, sizeof output->temporary);
    if (file == INVALID_HANDLE_VALUE) return 0;
    output->handle = reinterpret_cast<intptr_t>(file);
    set_delete_mark(file, TRUE);
    return 1;
}

int platform_place_builder_output(builder_output* output, const char* target, int)
{
    HANDLE file = reinterpret_cast<HANDLE>(output->handle);
    set_delete_mark(file, FALSE);
    int ok = CloseHandle(file) != 0;
    output->handle = -1;
    if (ok) ok = MoveFileExA(output->temporary, target, MOVEFILE_REPLACE_EXISTING) != 0;
    if (ok) output->temporary[0] = '\0';
    const DWORD error = GetLastError();
    platform_drop_builder_output(output);
    SetLastError(error);
    return ok;
}

void platform_drop_builder_output(builder_output* output)
{
    if (output->handle >= 0) CloseHandle(reinterpret_cast<HANDLE>(output->handle));
    if (output->temporary[0]) DeleteFileA(output->temporary);
    *output = {-1, -1, {}};
}

void platform_show_in_terminal(int, char**) {}

// ---- Console -----------------------------------------------------------------------------------

void console_begin(char* buffer, size_t capacity)
{
    // Standard output is a text stream, so the C library writes each line break as CR LF.
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, buffer, _IOFBF, capacity);
}

int console_is_terminal()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int console_error_is_terminal()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint32_t platform_milliseconds()
{
    return GetTickCount();
}

unsigned console_use_utf8()
{
    // No console (output to a file or pipe of a program without one): its code page is 0.
    const UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8) return 0;
    return SetConsoleOutputCP(CP_UTF8) ? current : 0;
}

void console_restore_code_page(unsigned saved)
{
    if (saved != 0) SetConsoleOutputCP(saved);
}

namespace {

// Writes UTF-8 text to a console as UTF-16, which it shows as written whatever its code page: the
// C library's narrow write showed each byte of a character as a character of its own. Line breaks
// become CR LF, as the text mode stream makes them; pieces end between whole characters.
void write_console_text(HANDLE console, const char* text, size_t length)
{
    char piece[512];
    WCHAR wide[512];
    size_t at = 0;
    while (at < length) {
        size_t used = 0;
        while (at < length && used + 2 <= sizeof piece) {
            const bool continues = (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
            if (used + 8 > sizeof piece && !continues) break;
            if (text[at] == '\n') piece[used++] = '\r';
            piece[used++] = text[at++];
        }
        const int count = MultiByteToWideChar(CP_UTF8, 0, piece, static_cast<int>(used), wide,
                                              sizeof wide / sizeof wide[0]);
        DWORD written = 0;
        if (count > 0) WriteConsoleW(console, wide, static_cast<DWORD>(count), &written, nullptr);
    }
}

}  // namespace

void console_write(const char* text, size_t length)
{
    // Files and pipes get the bytes unchanged.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(output, &mode))
        write_console_text(output, text, length);
    else
        fwrite(text, 1, length, stdout);
}

void console_end()
{
    fflush(stdout);
}

void console_print(const char* text)
{
    console_write(text, strlen(text));
}

void console_printf(const char* format, ...)
{
    // The system's formatter, which writes at most 1024 bytes and its terminator; the C99 one of
    // the compiler's library would triple the stub's size.
    char message[1025];
    va_list arguments;
    va_start(arguments, format);
    int length = wvsprintfA(message, format, arguments);
    va_end(arguments);
    if (length > 0) console_write(message, static_cast<size_t>(length));
}

namespace {

int is_modifier(WORD key)
{
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL ||
           key == VK_NUMLOCK || key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN ||
           key == VK_APPS;
}

}  // namespace

int console_read_key_among(const char* accepted)
{
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return CONSOLE_END_OF_INPUT;
    DWORD saved_mode;
    if (!GetConsoleMode(input, &saved_mode)) {
        CloseHandle(input);
        return CONSOLE_END_OF_INPUT;
    }

    // No line input, no echo, and Ctrl+C as the key 3 rather than a signal.
    SetConsoleMode(input, 0);
    int found = CONSOLE_END_OF_INPUT;
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputA(input, &record, 1, &got) || got == 0) break;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        if (is_modifier(key.wVirtualKeyCode)) continue;

        // A key with a character gives its byte; any other key gives 0 or 0xE0 and its code.
        int codes[2] = {static_cast<unsigned char>(key.uChar.AsciiChar), 0};
        int count = 1;
        if (codes[0] == 0) {
            codes[0] = (key.dwControlKeyState & ENHANCED_KEY) ? 0xE0 : 0;
            codes[1] = key.wVirtualScanCode & 0xFF;
            count = 2;
        }
        found = console_accepted_code(accepted, codes, count);
        if (found >= 0) break;
    }
    SetConsoleMode(input, saved_mode);
    CloseHandle(input);
    return found;
}

int console_ask_line(const char* prompt, char* buffer, size_t capacity)
{
    // Only where the player sees the prompt: output to a file or pipe is asked nothing.
    DWORD output_mode;
    if (capacity == 0 || capacity > 0x10000 ||
        !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &output_mode))
        return 0;
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return 0;
    DWORD saved_mode;
    if (!GetConsoleMode(input, &saved_mode)) {
        CloseHandle(input);
        return 0;
    }

    // A line as the console edits and echoes it; Ctrl+C ends the program, which has made nothing.
    SetConsoleMode(input, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                              (saved_mode & (ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE |
                                             ENABLE_EXTENDED_FLAGS)));
    console_print(prompt);

    // Read as UTF-16, which the console holds, and handed on in the code page the narrow file
    // functions take (UTF-8 under the programs' manifest): the console's own narrow read cannot
    // give UTF-8 on every Windows.
    WCHAR wide[4096];
    DWORD length = 0;
    int ended = 0;
    int fits = 1;
    while (!ended) {
        WCHAR chunk[256];
        DWORD got = 0;
        if (!ReadConsoleW(input, chunk, 256, &got, nullptr) || got == 0) break;
        for (DWORD i = 0; i < got && !ended; ++i) {
            if (chunk[i] == L'\n')
                ended = 1;
            else if (chunk[i] == L'\r')
                continue;
            else if (length < sizeof wide / sizeof wide[0])
                wide[length++] = chunk[i];
            else
                fits = 0;
        }
    }
    SetConsoleMode(input, saved_mode);
    CloseHandle(input);

    int bytes = length == 0 ? 0
                            : WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), buffer,
                                                  static_cast<int>(capacity - 1), nullptr, nullptr);
    if (length != 0 && bytes == 0) fits = 0;
    buffer[bytes] = '\0';
    return ended && fits;
}
