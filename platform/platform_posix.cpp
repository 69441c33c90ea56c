// POSIX (Linux) side of platform.h: the output made as an unnamed file beside its name and linked
// into place whole, the copy through the kernel's copy_file_range, permission bits in place of
// Windows attributes, paths as given in place of short names, the console's CR LF
// translation and buffering, and the key read from the controlling terminal in raw mode with the
// terminal's settings restored on every way out, signals included.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waits this long for the rest of an escape sequence once its first byte has come.
constexpr int ESCAPE_SEQUENCE_WAIT_MS = 60;

// The signals that end a run; those the parent set to be ignored stay ignored.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    const int candidates[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    for (int number : candidates) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&set, number);
    }
    return set;
}

// The ending signal that has arrived while held, or 0.
int pending_ending_signal()
{
    sigset_t pending;
    if (sigpending(&pending) != 0) return 0;
    const int candidates[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    for (int number : candidates)
        if (sigismember(&pending, number) == 1) return number;
    return 0;
}

int same_inode(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void report_progress(const copy_progress* progress, off_t done, uint64_t total)
{
    if (progress) progress->report(progress->context, static_cast<uint64_t>(done), total);
}

// Moves every byte from offset on from in to out with read and write; 1 when all arrived.
int copy_by_read_write(int in, int out, off_t offset, const copy_progress* progress, uint64_t total)
{
    char buffer[1 << 16];
    for (unsigned chunk = 0;; ++chunk) {
        if (chunk % 128 == 0 && pending_ending_signal()) return 0;
        if (chunk % 128 == 0) report_progress(progress, offset, total);
        ssize_t got = pread(in, buffer, sizeof buffer, offset);
        if (got == 0) return 1;
        if (got < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put =
                pwrite(out, buffer + done, static_cast<size_t>(got - done), offset + done);
            if (put < 0 && errno == EINTR) continue;
            // A write that takes nothing would take nothing again: a fault, not progress.
            if (put <= 0) return 0;
            done += put;
        }
        offset += got;
    }
}

// Copies in to out in the kernel where it can, falling back to read and write where the file
// systems or the kernel do not support it. Requests stay moderate: some kernels stage a request
// whole, and one of 1 GiB was ten times slower than the same bytes in 8 MiB pieces.
constexpr size_t COPY_REQUEST_SIZE = size_t{8} << 20;

// Where the data after a hole at offset begins, and where the hole after data at offset begins;
// both the file's end when it has no more, offset itself when the file system cannot tell.
off_t next_data(int in, off_t offset, off_t end)
{
    const off_t data = lseek(in, offset, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? end : offset;
    return data;
}

off_t next_hole(int in, off_t offset, off_t end)
{
    const off_t hole = lseek(in, offset, SEEK_HOLE);
    return hole > offset && hole < end ? hole : end;
}

// Copies length bytes from in at from to out at to in the kernel, as far as it can, leaving
// holes past out's end (out_end) as holes; returns how many bytes are done.
uint64_t copy_in_kernel(int in, off_t from, int out, off_t to, uint64_t length, off_t out_end)
{
    const off_t end = from + static_cast<off_t>(length);
    off_t at = from;
    off_t copied_to = from;  // the end of what was written; past it, only skipped holes
    while (at < end) {
        if (pending_ending_signal()) break;
        off_t stop = end;
        if (to + (at - from) >= out_end) {
            const off_t data = next_data(in, at, end);
            if (data > at) {
                at = data < end ? data : end;
                continue;
            }
            stop = next_hole(in, at, end);
        }
        const off_t want = stop - at;
        off_t in_offset = at;
        off_t out_offset = to + (at - from);
        const ssize_t moved =
            copy_file_range(in, &in_offset, out, &out_offset,
                            want < static_cast<off_t>(COPY_REQUEST_SIZE) ? static_cast<size_t>(want)
                                                                         : COPY_REQUEST_SIZE,
                            0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) break;
        at += moved;
        copied_to = at;
    }

    // Skipped holes at the end are made by lengthening out over them.
    struct stat out_stat;
    if (at > copied_to && (fstat(out, &out_stat) != 0 || (out_stat.st_size < to + (at - from) &&
                                                          ftruncate(out, to + (at - from)) != 0)))
        at = copied_to;
    return static_cast<uint64_t>(at - from);
}

// Copies the bytes from offset from on; those below are the caller's to write. Progress is told
// of total between requests.
int copy_contents(int in, int out, off_t from, const copy_progress* progress, uint64_t total)
{
    off_t in_offset = from;
    off_t out_offset = from;
    const off_t end = static_cast<off_t>(total);
    for (;;) {
        if (pending_ending_signal()) return 0;
        // The new file is empty: a hole of the input stays one, the file lengthened over it.
        const off_t data = in_offset < end ? next_data(in, in_offset, end) : in_offset;
        if (data > in_offset) in_offset = out_offset = data;
        const off_t hole = in_offset < end ? next_hole(in, in_offset, end) : in_offset;
        const size_t want = hole > in_offset && hole - in_offset < off_t(COPY_REQUEST_SIZE)
                                ? static_cast<size_t>(hole - in_offset)
                                : COPY_REQUEST_SIZE;
        ssize_t moved = copy_file_range(in, &in_offset, out, &out_offset, want, 0);
        if (moved == 0) {
            // A hole skipped at the end is made by lengthening the file over it; a copy that
            // started at the end leaves the new file as it is.
            struct stat out_stat;
            return in_offset == from ||
                   (fstat(out, &out_stat) == 0 &&
                    (out_stat.st_size >= in_offset || ftruncate(out, in_offset) == 0));
        }
        if (moved > 0) {
            report_progress(progress, out_offset, total);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF || errno == EPERM)
            return copy_by_read_write(in, out, in_offset, progress, total);
        return 0;
    }
}

}  // namespace

namespace {

// The suffix of a new output's own name: says what the file is, and never ends like an output.
constexpr char PART_SUFFIX[] = ".tarnfix-part-";

// Writes the folder of path ("." when it names none) into folder, which holds PATH_MAX bytes.
int folder_of(const char* path, char* folder)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(folder, ".");
        return 1;
    }
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= PATH_MAX) return 0;
    memcpy(folder, path, length);
    folder[length] = '\0';
    return 1;
}

void proc_path(intptr_t fd, char* buffer, size_t capacity)
{
    snprintf(buffer, capacity, "/proc/self/fd/%d", static_cast<int>(fd));
}

// Makes the new file: unnamed in target's folder, kept linkable through /proc, or where the file
// system or a missing /proc refuses that, named after target.
int create_pending(const char* target, pending_output* output)
{
    *output = {-1, -1, 0, {}};
    char folder[PATH_MAX];
    if (!folder_of(target, folder)) return 0;
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char link[32];
        proc_path(fd, link, sizeof link);
        int keeper = open(link, O_PATH | O_CLOEXEC);
        if (keeper >= 0) {
            *output = {fd, keeper, 1, {}};
            return 1;
        }
        close(fd);
    }
    int length =
        snprintf(output->temporary, sizeof output->temporary, "%s%sXXXXXX", target, PART_SUFFIX);
    if (length < 0 || static_cast<size_t>(length) >= sizeof output->temporary) {
        output->temporary[0] = '\0';
        return 0;
    }
    fd = mkostemp(output->temporary, O_CLOEXEC);
    if (fd < 0) {
        output->temporary[0] = '\0';
        return 0;
    }
    output->handle = fd;
    return 1;
}

// Links the unnamed new file under name; 0 with errno set when it cannot.
int link_pending(const pending_output* output, const char* name)
{
    char link[32];
    proc_path(output->keeper, link, sizeof link);
    return linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

// A name of its own for the new file beside target, TARGET.tarnfix-part-XXXXXX, tried by make
// (an exclusive creation or a link, which fails when the name exists) until one is free.
template <typename Make>
int claim_part_name(const char* target, char* name, size_t capacity, Make make)
{
    unsigned start = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(clock());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const int length = snprintf(name, capacity, "%s%s%06x", target, PART_SUFFIX,
                                    (start + attempt * 40503u) & 0xFFFFFFu);
        if (length < 0 || static_cast<size_t>(length) >= capacity) {
            name[0] = '\0';
            errno = ENAMETOOLONG;
            return 0;
        }
        if (make(name)) return 1;
        if (errno != EEXIST) break;
    }
    name[0] = '\0';
    return 0;
}

// Places the unnamed new file at target. Without an old output the link alone does it, so the name
// never holds anything but the whole file, and a file that appeared there meanwhile stops it. An
// old output can only be replaced by a rename, so the file is first linked under a name of its own:
// a run killed between those two system calls leaves that name, TARGET.tarnfix-part-XXXXXX, and
// never a wrong target.
output_placement place_unnamed(const pending_output* output, const char* target, int may_replace)
{
    if (link_pending(output, target)) return OUTPUT_PLACED;
    if (errno != EEXIST) return OUTPUT_NOT_PLACED;
    if (!may_replace) return OUTPUT_NAME_TAKEN;
    char temporary[sizeof output->temporary];
    if (!claim_part_name(target, temporary, sizeof temporary,
                         [output](const char* name) { return link_pending(output, name); }))
        return OUTPUT_NOT_PLACED;
    if (rename(temporary, target) == 0) return OUTPUT_PLACED;
    unlink(temporary);
    return OUTPUT_NOT_PLACED;
}

// Moves the named new file to target; without may_replace, never over a file there. A file system
// whose move cannot refuse a name may still make links, which do; on one with neither, the move
// follows a look at the name.
output_placement place_named(const char* temporary, const char* target, int may_replace)
{
    if (may_replace) return rename(temporary, target) == 0 ? OUTPUT_PLACED : OUTPUT_NOT_PLACED;
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return OUTPUT_PLACED;
    if (errno == EEXIST) return OUTPUT_NAME_TAKEN;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return OUTPUT_NOT_PLACED;
    if (link(temporary, target) == 0) {
        unlink(temporary);
        return OUTPUT_PLACED;
    }
    struct stat target_stat;
    if (errno == EEXIST || lstat(target, &target_stat) == 0) return OUTPUT_NAME_TAKEN;
    return rename(temporary, target) == 0 ? OUTPUT_PLACED : OUTPUT_NOT_PLACED;
}

// Gives the new file its permission bits. It is the run's own file, so a refusal can only come
// from a file system that keeps none (FAT, through FUSE or not): the file goes on without them.
int give_permissions(int fd, mode_t mode)
{
    return fchmod(fd, mode) == 0 || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
}

// The watched state of an open file: its length, and its times of last modification and change.
int watch_state(int fd, input_watch* watch)
{
    struct stat file_stat;
    if (fstat(fd, &file_stat) != 0) return 0;
    watch->size = static_cast<uint64_t>(file_stat.st_size);
    watch->times[0] = file_stat.st_mtim.tv_sec;
    watch->times[1] = file_stat.st_mtim.tv_nsec;
    watch->times[2] = file_stat.st_ctim.tv_sec;
    watch->times[3] = file_stat.st_ctim.tv_nsec;
    return 1;
}

}  // namespace

int platform_begin_output(intptr_t source, const char* target, uint64_t skip,
                          pending_output* output, const copy_progress* progress)
{
    *output = {-1, -1, 0, {}};
    const int in = static_cast<int>(source);
    struct stat in_stat;
    if (fstat(in, &in_stat) != 0 || !S_ISREG(in_stat.st_mode)) return 0;

    // An existing target must be a regular file other than the source; it is only replaced at the
    // end, never opened.
    struct stat target_stat;
    if (stat(target, &target_stat) == 0 &&
        (!S_ISREG(target_stat.st_mode) || same_inode(in_stat, target_stat)))
        return 0;
    if (!create_pending(target, output)) return 0;

    // The head is left out only when no more follows it than it holds: copying much after a hole
    // left for the head was far slower on some file systems than copying the head twice.
    const uint64_t length = static_cast<uint64_t>(in_stat.st_size);
    uint64_t from = skip < length ? skip : length;
    if (length - from > from) from = 0;

    const int out = static_cast<int>(output->handle);
    int ok = copy_contents(in, out, static_cast<off_t>(from), progress, length) &&
             give_permissions(out, (in_stat.st_mode & 0777) | S_IWUSR);
    if (!ok) platform_discard_output(output);
    return ok;
}

output_placement platform_finish_output(pending_output* output, const char* target, int may_replace)
{
    // A close that fails can mean bytes that never reached the file: then nothing is placed. A
    // file already closed waited for a name that was taken.
    const int closed = output->handle < 0 || close(static_cast<int>(output->handle)) == 0;
    output->handle = -1;
    output_placement placed = OUTPUT_NOT_PLACED;
    if (closed && output->keeper >= 0)
        placed = place_unnamed(output, target, may_replace);
    else if (closed)
        placed = place_named(output->temporary, target, may_replace);
    if (placed == OUTPUT_NAME_TAKEN) return placed;
    if (placed == OUTPUT_PLACED) output->temporary[0] = '\0';
    platform_discard_output(output);
    return placed;
}

int platform_room_for(const char* target, uint64_t size)
{
    char folder[PATH_MAX];
    struct statvfs room;
    if (!folder_of(target, folder) || statvfs(folder, &room) != 0 || room.f_blocks == 0) return 1;
    const uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
    if (unit == 0 || room.f_bavail >= UINT64_MAX / unit) return 1;
    return size <= static_cast<uint64_t>(room.f_bavail) * unit;
}

void platform_discard_output(pending_output* output)
{
    if (output->handle >= 0) close(static_cast<int>(output->handle));
    if (output->keeper >= 0) close(static_cast<int>(output->keeper));
    if (output->temporary[0]) unlink(output->temporary);
    *output = {-1, -1, 0, {}};
}

int platform_delete_file(const char* path)
{
    return unlink(path) == 0;
}

unsigned platform_short_path(const char* path, char* buffer, unsigned capacity)
{
    struct stat path_stat;
    if (stat(path, &path_stat) != 0) return 0;
    size_t length = strlen(path);
    if (length >= capacity) return 0;
    memcpy(buffer, path, length + 1);
    return static_cast<unsigned>(length);
}

int platform_same_file(const char* first, const char* second)
{
    struct stat first_stat;
    struct stat second_stat;
    return stat(first, &first_stat) == 0 && stat(second, &second_stat) == 0 &&
           same_inode(first_stat, second_stat);
}

int platform_is_regular_file(const char* path)
{
    struct stat path_stat;
    return stat(path, &path_stat) == 0 && S_ISREG(path_stat.st_mode);
}

const char* platform_path_separators()
{
    return "/";
}

size_t platform_path_capacity()
{
    return PATH_MAX < PLATFORM_PATH_ROOM ? PATH_MAX : PLATFORM_PATH_ROOM;
}

size_t platform_longest_file_name()
{
    return NAME_MAX;
}

int platform_dropped_paths_are_shell_quoted()
{
    return 1;
}

const char* platform_next_char(const char* text)
{
    return *text ? text + 1 : text;
}

int platform_open_for_update(const char* path, intptr_t* handle)
{
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    *handle = fd;
    return 1;
}

int platform_file_size(intptr_t handle, uint64_t* size)
{
    struct stat file_stat;
    if (fstat(static_cast<int>(handle), &file_stat) != 0) return 0;
    *size = static_cast<uint64_t>(file_stat.st_size);
    return 1;
}

int platform_open_for_reading_and_writing(const char* path, intptr_t* handle)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    *handle = fd;
    return 1;
}

int platform_open_input(const char* path, intptr_t* handle, input_watch* watch)
{
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // A lease's break is told by SIGIO, which would end the run; the run asks the lease instead.
    *watch = {};
    signal(SIGIO, SIG_IGN);
    watch->leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!watch_state(fd, watch)) {
        close(fd);
        return 0;
    }
    *handle = fd;
    return 1;
}

int platform_input_unchanged(intptr_t handle, const input_watch& watch)
{
    const int fd = static_cast<int>(handle);
    input_watch now = {};
    if (!watch_state(fd, &now) || now.size != watch.size) return 0;
    for (int i = 0; i < 4; ++i)
        if (now.times[i] != watch.times[i]) return 0;
    // A broken lease: someone opened the file for writing, and waits for it to be closed.
    return !watch.leased || fcntl(fd, F_GETLEASE) == F_RDLCK;
}

int platform_open_for_reading(const char* path, intptr_t* handle)
{
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    *handle = fd;
    return 1;
}

int platform_read_at(intptr_t handle, uint64_t offset, void* buffer, size_t length, size_t* got)
{
    char* bytes = static_cast<char*>(buffer);
    *got = 0;
    while (*got < length) {
        ssize_t read_now = pread(static_cast<int>(handle), bytes + *got, length - *got,
                                 static_cast<off_t>(offset + *got));
        if (read_now < 0 && errno == EINTR) continue;
        if (read_now < 0) return 0;
        if (read_now == 0) break;
        *got += static_cast<size_t>(read_now);
    }
    return 1;
}

int platform_cut_file(intptr_t handle, uint64_t size)
{
    if (size > static_cast<uint64_t>(INT64_MAX)) return 0;
    int status;
    while ((status = ftruncate(static_cast<int>(handle), static_cast<off_t>(size))) != 0 &&
           errno == EINTR) {
    }
    return status == 0;
}

int platform_write_at(intptr_t handle, uint64_t offset, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t put = pwrite(static_cast<int>(handle), bytes, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return 0;
        bytes += put;
        length -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return 1;
}

uint64_t platform_copy_range(intptr_t from, uint64_t from_offset, intptr_t to, uint64_t to_offset,
                             uint64_t length)
{
    struct stat to_stat;
    const off_t limit = static_cast<off_t>(INT64_MAX);
    if (length == 0 || fstat(static_cast<int>(to), &to_stat) != 0 ||
        from_offset > static_cast<uint64_t>(limit) - length ||
        to_offset > static_cast<uint64_t>(limit) - length)
        return 0;
    return copy_in_kernel(static_cast<int>(from), static_cast<off_t>(from_offset),
                          static_cast<int>(to), static_cast<off_t>(to_offset), length,
                          to_stat.st_size);
}

int platform_close_file(intptr_t handle)
{
    return close(static_cast<int>(handle)) == 0;
}

const uint8_t* platform_map_file(const char* path, uint64_t length)
{
    if (length == 0 || length > SIZE_MAX) return nullptr;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* mapping = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    return mapping == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(mapping);
}

void platform_unmap_file(const uint8_t* mapping, uint64_t length)
{
    munmap(const_cast<uint8_t*>(mapping), static_cast<size_t>(length));
}

void platform_release_mapped(const uint8_t* mapping, uint64_t length)
{
    if (length > 0)
        madvise(const_cast<uint8_t*>(mapping), static_cast<size_t>(length), MADV_DONTNEED);
}

namespace {

void* run_worker(void* worker)
{
    auto* running = static_cast<platform_worker*>(worker);
    running->work(running->context);
    return nullptr;
}

}  // namespace

void platform_start_work(void (*work)(void*), void* context, platform_worker* worker)
{
    *worker = {work, context, 0, 0};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_worker, worker) == 0) {
        worker->handle = static_cast<intptr_t>(thread);
        worker->started = 1;
        return;
    }
    work(context);
}

void platform_wait_work(platform_worker* worker)
{
    if (worker->started) pthread_join(static_cast<pthread_t>(worker->handle), nullptr);
    worker->started = 0;
}

void platform_hold_interruptions()
{
    sigset_t held = ending_signals();
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

int platform_interrupted()
{
    return pending_ending_signal() != 0;
}

void platform_end_by_interruption()
{
    int number = pending_ending_signal();
    if (number == 0) number = SIGTERM;
    fflush(stdout);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);
}

int platform_own_executable_path(char* buffer, size_t capacity)
{
    if (capacity == 0) return 0;
    ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length <= 0 || static_cast<size_t>(length) >= capacity) return 0;
    buffer[length] = '\0';
    return 1;
}

const char* platform_executable_suffix()
{
    return "";
}

int platform_open_regular_file(const char* path, intptr_t* handle, int* not_regular)
{
    *not_regular = 0;
    // Without blocking, so that a FIFO is refused at once instead of waiting for a writer.
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat file_stat;
    if (fstat(fd, &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
        const int error = errno;
        *not_regular = S_ISREG(file_stat.st_mode) ? 0 : 1;
        close(fd);
        errno = error;
        return 0;
    }
    *handle = fd;
    return 1;
}

int platform_open_scratch_file(intptr_t* handle)
{
    const char* folder = getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[PATH_MAX];
        int length = snprintf(name, sizeof name, "%s/tarnfix-scratch-XXXXXX", folder);
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) return 0;
        fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) return 0;
        unlink(name);
    }
    *handle = fd;
    return 1;
}

int platform_last_error()
{
    return errno;
}

void platform_error_text(int code, char* buffer, size_t capacity)
{
    if (capacity == 0) return;
    snprintf(buffer, capacity, "%s", strerror(code));
}

namespace {

// Runs step, then puts errno back as the failure before it left it.
template <typename Step>
void keeping_errno(Step step)
{
    const int error = errno;
    step();
    errno = error;
}

// The permission bits the new file gets: those of a program or a data file, less the mask.
mode_t output_mode(int executable)
{
    const mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

// Where the file system keeps no permission bits, changing them fails with one of these.
int permissions_unsupported(int error)
{
    return error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

int platform_create_builder_output(const char* target, builder_output* output)
{
    *output = {-1, -1, {}};
    char folder[PATH_MAX];
    if (!folder_of(target, folder)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char link[32];
        proc_path(fd, link, sizeof link);
        const int keeper = open(link, O_PATH | O_CLOEXEC);
        if (keeper >= 0) {
            *output = {fd, keeper, {}};
            return 1;
        }
        close(fd);
    }
    // O_EXCL makes the file anew or fails, a symbolic link at the name included.
    return claim_part_name(
        target, output->temporary, sizeof output->temporary, [output](const char* name) {
            const int made = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made >= 0) output->handle = made;
            return made >= 0;
        });
}

int platform_place_builder_output(builder_output* output, const char* target, int executable)
{
    const int fd = static_cast<int>(output->handle);
    int ok = fchmod(fd, output_mode(executable)) == 0 || permissions_unsupported(errno);
    // A close that fails can mean bytes that never reached the file: then nothing is placed.
    ok = close(fd) == 0 && ok;
    output->handle = -1;
    if (ok && output->keeper >= 0) {
        char link[32];
        proc_path(output->keeper, link, sizeof link);
        ok = claim_part_name(
            target, output->temporary, sizeof output->temporary, [&link](const char* name) {
                return linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
            });
    }
    if (ok) ok = rename(output->temporary, target) == 0;
    if (ok) output->temporary[0] = '\0';
    keeping_errno([output] { platform_drop_builder_output(output); });
    return ok;
}

void platform_drop_builder_output(builder_output* output)
{
    if (output->handle >= 0) close(static_cast<int>(output->handle));
    if (output->keeper >= 0) close(static_cast<int>(output->keeper));
    if (output->temporary[0]) unlink(output->temporary);
    *output = {-1, -1, {}};
}

namespace {

// Set in the environment of a run started inside a terminal emulator, so that it never starts
// itself again.
constexpr char IN_TERMINAL_MARKER[] = "TARNFIX_IN_TERMINAL";

// The terminal emulators looked for, in order, each with the word that makes the rest of its
// command line the command to run (none for xdg-terminal-exec).
struct terminal_emulator {
    const char* name;
    const char* command_word;
};
const terminal_emulator TERMINAL_EMULATORS[] = {
    {"x-terminal-emulator", "-e"}, {"xdg-terminal-exec", nullptr}, {"konsole", "-e"},
    {"gnome-terminal", "--"},      {"xfce4-terminal", "-x"},       {"xterm", "-e"},
};

// The path of the program name found first on the search path, in path (PATH_MAX bytes).
int find_on_search_path(const char* name, char* path)
{
    const char* search = getenv("PATH");
    for (const char* at = search; at && *at;) {
        const char* end = strchr(at, ':');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        // An empty entry is the current folder.
        const int written = snprintf(path, PATH_MAX, "%.*s%s%s", static_cast<int>(length), at,
                                     length != 0 ? "/" : "", name);
        struct stat found;
        if (written > 0 && written < PATH_MAX && stat(path, &found) == 0 &&
            S_ISREG(found.st_mode) && access(path, X_OK) == 0)
            return 1;
        if (!end) break;
        at = end + 1;
    }
    return 0;
}

int has_graphical_session()
{
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// No terminal to show the run on; output sent to a file or a pipe is a transcript asked for.
int has_no_terminal()
{
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
        close(terminal);
        return 0;
    }
    struct stat output;
    return fstat(STDOUT_FILENO, &output) != 0 ||
           !(S_ISREG(output.st_mode) || S_ISFIFO(output.st_mode));
}

}  // namespace

void platform_show_in_terminal(int argc, char** argv)
{
    const char* marker = getenv(IN_TERMINAL_MARKER);
    if (argc < 1 || !argv[0] || (marker && *marker) || !has_graphical_session() ||
        !has_no_terminal())
        return;

    // The terminal starts the program by the name it was started by, so that the output is named
    // as it would have been; a bare name the terminal might not find is replaced by its own file.
    char own_file[PATH_MAX];
    const char* program = argv[0];
    if (!strchr(program, '/')) {
        if (!platform_own_executable_path(own_file, sizeof own_file)) return;
        program = own_file;
    }
    char** words = static_cast<char**>(malloc((static_cast<size_t>(argc) + 3) * sizeof(char*)));
    if (!words) return;
    setenv(IN_TERMINAL_MARKER, "1", 1);
    char emulator[PATH_MAX];
    for (const terminal_emulator& candidate : TERMINAL_EMULATORS) {
        if (!find_on_search_path(candidate.name, emulator)) continue;
        int count = 0;
        words[count++] = const_cast<char*>(candidate.name);
        if (candidate.command_word) words[count++] = const_cast<char*>(candidate.command_word);
        words[count++] = const_cast<char*>(program);
        for (int i = 1; i < argc; ++i) words[count++] = argv[i];
        words[count] = nullptr;
        execv(emulator, words);
    }
    unsetenv(IN_TERMINAL_MARKER);
    free(words);
}

// ---- Console -----------------------------------------------------------------------------------

void console_begin(char* buffer, size_t capacity)
{
    // A write over a file-size limit or into a closed pipe is then an error to report, not a
    // signal that ends the run with a half-made output on disk.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, buffer, _IOFBF, capacity);
}

int console_is_terminal()
{
    return isatty(STDOUT_FILENO);
}

int console_error_is_terminal()
{
    return isatty(STDERR_FILENO);
}

uint32_t platform_milliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// A terminal shows the bytes as its own locale says; nothing to choose here.
unsigned console_use_utf8()
{
    return 0;
}

void console_restore_code_page(unsigned) {}

void console_write(const char* text, size_t length)
{
    // Translate line breaks through a small local buffer so that a message is one write on a
    // terminal.
    char chunk[512];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        if (used + 2 > sizeof chunk) {
            fwrite(chunk, 1, used, stdout);
            used = 0;
        }
        if (text[i] == '\n') chunk[used++] = '\r';
        chunk[used++] = text[i];
    }
    if (used > 0) fwrite(chunk, 1, used, stdout);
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
    char message[1025];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    console_write(message, static_cast<size_t>(length) < sizeof message
                               ? static_cast<size_t>(length)
                               : sizeof message - 1);
}

namespace {

// The terminal the key and line reads talk to, with what must be put back afterwards.
struct held_terminal {
    int fd;
    struct termios saved;
    sigset_t saved_mask;
    int signals;  // a signalfd for the signals that end the process meanwhile, or -1
};

// How the terminal reads while the program waits on it.
enum terminal_reading { READ_KEYS, READ_LINE };

// Opens the controlling terminal and sets it to read single keys (raw) or a line (edited and
// echoed by the terminal, Ctrl+C ending the program); 0 when there is none.
int enter_terminal(held_terminal* terminal, terminal_reading reading)
{
    terminal->fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal->fd < 0) return 0;
    if (tcgetattr(terminal->fd, &terminal->saved) != 0) {
        close(terminal->fd);
        return 0;
    }

    // Hold the ending signals so that they are taken from the signalfd with the terminal restored.
    sigset_t held = ending_signals();
    sigprocmask(SIG_BLOCK, &held, &terminal->saved_mask);
    terminal->signals = signalfd(-1, &held, SFD_CLOEXEC);

    // Raw input: no echo, no line editing, Ctrl+C and Ctrl+S as plain keys. A line: as a shell
    // leaves a terminal, whatever left it otherwise. Output untouched; keys typed ahead kept.
    struct termios modes = terminal->saved;
    if (reading == READ_KEYS) {
        modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
    } else {
        modes.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG;
        modes.c_iflag |= ICRNL;
        modes.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    }
    tcsetattr(terminal->fd, TCSANOW, &modes);
    return 1;
}

void leave_terminal(held_terminal* terminal)
{
    tcsetattr(terminal->fd, TCSANOW, &terminal->saved);
    close(terminal->fd);
    if (terminal->signals >= 0) close(terminal->signals);
    sigprocmask(SIG_SETMASK, &terminal->saved_mask, nullptr);
}

// Ends the process by the signal that arrived while the terminal was raw, after restoring it.
[[noreturn]] void die_by_signal(held_terminal* terminal, int number)
{
    leave_terminal(terminal);
    fflush(stdout);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + number);
}

// One byte from the terminal: the byte, -1 at end of input or on error, -2 when wait_ms passed.
int read_terminal_byte(held_terminal* terminal, int wait_ms)
{
    for (;;) {
        struct pollfd watched[2] = {{terminal->fd, POLLIN, 0}, {terminal->signals, POLLIN, 0}};
        int ready = poll(watched, terminal->signals >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) return -2;
        if (terminal->signals >= 0 && (watched[1].revents & POLLIN)) {
            struct signalfd_siginfo info;
            if (read(terminal->signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                die_by_signal(terminal, static_cast<int>(info.ssi_signo));
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            unsigned char byte;
            ssize_t got = read(terminal->fd, &byte, 1);
            if (got == 1) return byte;
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return -1;
        }
    }
}

// The two codes a console gives for the key named by the final byte of a CSI or SS3 sequence and
// its first number (0 when none): a prefix, 0 or 0xE0, in first, the key's code in second.
void map_escape_sequence(int final_byte, int number, int* first, int* second)
{
    struct key_code {
        int prefix;
        int code;
    };
    key_code key = {0xE0, 0};
    switch (final_byte) {
    case 'A': key = {0xE0, 72}; break;  // up
    case 'B': key = {0xE0, 80}; break;  // down
    case 'C': key = {0xE0, 77}; break;  // right
    case 'D': key = {0xE0, 75}; break;  // left
    case 'H': key = {0xE0, 71}; break;  // home
    case 'F': key = {0xE0, 79}; break;  // end
    case 'E': key = {0, 76}; break;     // keypad centre
    case 'Z': key = {0, 15}; break;     // shift+tab
    case 'P': key = {0, 59}; break;     // F1 to F4 as SS3 P to S
    case 'Q': key = {0, 60}; break;
    case 'R': key = {0, 61}; break;
    case 'S': key = {0, 62}; break;
    case '~':
        if (number == 1 || number == 7)
            key = {0xE0, 71};
        else if (number == 2)
            key = {0xE0, 82};
        else if (number == 3)
            key = {0xE0, 83};
        else if (number == 4 || number == 8)
            key = {0xE0, 79};
        else if (number == 5)
            key = {0xE0, 73};
        else if (number == 6)
            key = {0xE0, 81};
        else if (number >= 11 && number <= 15)
            key = {0, 59 + number - 11};
        else if (number >= 17 && number <= 21)
            key = {0, 64 + number - 17};
        else if (number == 23)
            key = {0xE0, 133};
        else if (number == 24)
            key = {0xE0, 134};
        break;
    default: break;
    }
    *first = key.prefix;
    *second = key.code;
}

// Reads the rest of an escape sequence whose ESC has been read into codes, returning how many: a
// lone ESC is the code 27, ESC and a plain key (Alt held) are 27 and the key, and a function or
// cursor key is its two console codes.
int read_escape_sequence(held_terminal* terminal, int codes[2])
{
    codes[0] = 27;
    int introducer = read_terminal_byte(terminal, ESCAPE_SEQUENCE_WAIT_MS);
    if (introducer < 0) return 1;
    if (introducer != '[' && introducer != 'O') {
        codes[1] = introducer;
        return 2;
    }

    // CSI: numbers and separators up to a final byte; SS3: one final byte. The Linux console's
    // F1 to F5 come as ESC [ [ A to E.
    int number = 0;
    int numbers_seen = 0;
    int final_byte = 0;
    int first_byte = 1;
    for (;;) {
        int byte = read_terminal_byte(terminal, ESCAPE_SEQUENCE_WAIT_MS);
        if (byte < 0) break;
        if (introducer == '[' && first_byte && byte == '[') {
            int key = read_terminal_byte(terminal, ESCAPE_SEQUENCE_WAIT_MS);
            if (key >= 'A' && key <= 'E') {
                final_byte = '~';
                number = 11 + key - 'A';
            }
            break;
        }
        first_byte = 0;
        if (introducer == 'O' || (byte >= 0x40 && byte <= 0x7E)) {
            final_byte = byte;
            break;
        }
        if (byte >= '0' && byte <= '9' && numbers_seen == 0 && number < 1000)
            number = number * 10 + (byte - '0');
        else if (byte == ';')
            numbers_seen = 1;
    }
    map_escape_sequence(final_byte, number, &codes[0], &codes[1]);
    return 2;
}

}  // namespace

int console_read_key_among(const char* accepted)
{
    held_terminal terminal;
    if (!enter_terminal(&terminal, READ_KEYS)) return CONSOLE_END_OF_INPUT;
    int found = CONSOLE_END_OF_INPUT;
    for (;;) {
        int codes[2] = {read_terminal_byte(&terminal, -1), 0};
        if (codes[0] < 0) break;
        int count = codes[0] == 0x1B ? read_escape_sequence(&terminal, codes) : 1;
        found = console_accepted_code(accepted, codes, count);
        if (found >= 0) break;
    }
    leave_terminal(&terminal);
    return found;
}

int console_ask_line(const char* prompt, char* buffer, size_t capacity)
{
    // Only where the player sees the prompt: output to a file or pipe is asked nothing.
    held_terminal terminal;
    if (capacity == 0 || !isatty(STDOUT_FILENO) || !enter_terminal(&terminal, READ_LINE)) return 0;
    console_print(prompt);
    size_t length = 0;
    int fits = 1;
    int byte;
    while ((byte = read_terminal_byte(&terminal, -1)) >= 0 && byte != '\n') {
        if (length + 1 < capacity)
            buffer[length++] = static_cast<char>(byte);
        else
            fits = 0;
    }
    leave_terminal(&terminal);
    buffer[length] = '\0';
    return byte == '\n' && fits;
}
