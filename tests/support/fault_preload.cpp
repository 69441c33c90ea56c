// Faults the file system never gives on demand, preloaded into a stub under test: each is switched
// on by an environment variable of the run, and every other call goes on to the C library.
//   TARNFIX_FAULT_NO_COPY_RANGE  copy_file_range fails with EXDEV, as across file systems
//   TARNFIX_FAULT_WRITES_NOTHING pwrite takes no byte and reports 0
//   TARNFIX_FAULT_NO_TMPFILE     open with O_TMPFILE fails with EOPNOTSUPP, as on FAT or exFAT
//   TARNFIX_FAULT_NO_CHMOD       fchmod and chmod fail with ENOSYS, as on FAT through FUSE
//   TARNFIX_FAULT_TAKE_NAME      just before a link or move to a new name, another program makes
//                                a file there holding "planted" (never a part file's name)
//   TARNFIX_FAULT_TOUCH=PATH     just after each copy_file_range, another program sets PATH's
//                                times (to the first second of 2000), as an editor saving it would
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool fault(const char* name)
{
    const char* value = getenv(name);
    return value && *value;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int open_with(const char* name, const char* path, int flags, va_list more)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(more, mode_t);
    if ((flags & O_TMPFILE) == O_TMPFILE && fault("TARNFIX_FAULT_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

// Makes the file another program puts at name meanwhile, where it names no part file.
void take_name(const char* name)
{
    if (!fault("TARNFIX_FAULT_TAKE_NAME") || strstr(name, ".tarnfix-part-")) return;
    FILE* planted = fopen(name, "wx");
    if (!planted) return;
    fputs("planted", planted);
    fclose(planted);
}

}  // namespace

extern "C" {

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags)
{
    take_name(to);
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(from_folder, from,
                                                                            to_folder, to, flags);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)
{
    take_name(to);
    return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        from_folder, from, to_folder, to, flags);
}

int open(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_with("open", path, flags, more);
    va_end(more);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_with("open64", path, flags, more);
    va_end(more);
    return fd;
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length,
                        unsigned flags)
{
    if (fault("TARNFIX_FAULT_NO_COPY_RANGE")) {
        errno = EXDEV;
        return -1;
    }
    const ssize_t moved = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>(
        "copy_file_range")(in, in_offset, out, out_offset, length, flags);
    const char* touched = getenv("TARNFIX_FAULT_TOUCH");
    if (touched && *touched) {
        const int saved = errno;
        const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
        utimensat(AT_FDCWD, touched, times, 0);
        errno = saved;
    }
    return moved;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    if (fault("TARNFIX_FAULT_WRITES_NOTHING")) return 0;
    return next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset)
{
    if (fault("TARNFIX_FAULT_WRITES_NOTHING")) return 0;
    return next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64")(fd, data, length,
                                                                            offset);
}

int fchmod(int fd, mode_t mode)
{
    if (fault("TARNFIX_FAULT_NO_CHMOD")) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int chmod(const char* path, mode_t mode)
{
    if (fault("TARNFIX_FAULT_NO_CHMOD")) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(const char*, mode_t)>("chmod")(path, mode);
}
}
