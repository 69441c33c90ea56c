// Test helpers on POSIX; the tests run on Linux even where the programs under test are Windows
// ones.
#include "tests/support/test_support.h"

#include "tests/support/bps_model.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnfix_test {

namespace {

// nftw calls this for each entry, children before their folder (FTW_DEPTH). The chmod lets a
// folder that a test made read-only have its entries removed, and remove deletes files and empty
// folders alike. A nonzero result stops the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    chmod(path, 0700);
    return remove(path);
}

std::string slurp_fd(int fd)
{
    std::string text;
    char chunk[4096];
    // Rewinds first, because the child's writes left the shared file offset at the end.
    lseek(fd, 0, SEEK_SET);
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
    return text;
}

}  // namespace

temporary_folder::temporary_folder()
{
    const char* base = getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp rewrites the six X's in place,
    // so the name needs a writable buffer ending in a null.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnfix-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

temporary_folder::~temporary_folder()
{
    // Folders a test made unwritable must be opened up again to be emptied.
    chmod(path_.c_str(), 0700);
    // FTW_PHYS treats symbolic links as links, not as their targets, so the walk stays inside the
    // folder. 16 is the most descriptors nftw may hold open at once.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const bytes& contents)
{
    // trunc empties an existing file. A file that cannot be opened or written leaves the stream
    // failed, which throws below.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(contents.data()),
               static_cast<std::streamsize>(contents.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& contents)
{
    write_file(path, to_bytes(contents));
}

bytes read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool file_present(const std::string& path)
{
    struct stat path_stat;
    // lstat, so a symbolic link counts as present even when its target does not exist.
    return lstat(path.c_str(), &path_stat) == 0;
}

std::set<std::string> folder_entries(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) throw std::runtime_error("cannot list " + folder);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

bytes to_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// Example: "a\nb" becomes "a\r\nb", and an existing "\r\n" becomes "\r\r\n".
std::string crlf(const std::string& text)
{
    std::string result;
    for (char c : text) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

uint32_t reference_crc32(const bytes& data)
{
    return tarnfix_model::model_crc32(data);
}

std::string hex32(uint32_t value)
{
    char text[9];
    // Room for eight digits and the null. Example: 0x1A2B becomes "00001A2B".
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

command_line::command_line(const std::string& program, const std::string& argv0,
                           const std::vector<std::string>& args)
    : words{argv0.empty() ? program : argv0}
{
    // words gets every entry before argv takes pointers into it, because any later insert could
    // move the strings. Copying is deleted for the same reason.
    words.insert(words.end(), args.begin(), args.end());
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
}

std::string test_name_of(const char* text)
{
    std::string name;
    // The cast keeps isalnum defined for bytes above 127. Example: "ips, empty" becomes
    // "ips__empty".
    for (const char* c = text; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

ips_builder& ips_builder::data(uint32_t offset, const bytes& block)
{
    // A record is the offset as three big-endian bytes, the size as two, then the data. Only the
    // low 24 bits of offset and the low 16 bits of the size are written.
    patch.insert(patch.end(), {uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset),
                               uint8_t(block.size() >> 8), uint8_t(block.size())});
    patch.insert(patch.end(), block.begin(), block.end());
    return *this;
}

ips_builder& ips_builder::run(uint32_t offset, uint16_t count, uint8_t value)
{
    // The two zero size bytes mark a run. A two-byte count and the one byte to repeat follow them.
    patch.insert(patch.end(), {uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), 0, 0,
                               uint8_t(count >> 8), uint8_t(count), value});
    return *this;
}

ips_builder& ips_builder::raw(const bytes& more)
{
    patch.insert(patch.end(), more.begin(), more.end());
    return *this;
}

bytes ips_builder::end() const
{
    // Works on a copy, so the builder can keep growing and end can be called again.
    bytes finished = patch;
    finished.insert(finished.end(), {'E', 'O', 'F'});
    return finished;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options)
{
    // Temporary files rather than pipes, so a program writing a lot of output never blocks waiting
    // for a reader.
    FILE* out_file = tmpfile();
    FILE* err_file = tmpfile();
    if (!out_file || !err_file) throw std::runtime_error("tmpfile failed");

    command_line command(program, options.argv0, args);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // A session of its own: no controlling terminal, so no key wait can block.
        setsid();
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        dup2(fileno(out_file), STDOUT_FILENO);
        dup2(fileno(err_file), STDERR_FILENO);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // The group is set before the user, because a process that is no longer root may not
        // change its group. Exits with 125 if either call fails. Acts only when the tests run as
        // root.
        if (options.as_nobody && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        // The limits are set in the child just before exec, so they bind the program and not the
        // tests. A value of -1 leaves the limit unchanged.
        if (options.file_size_limit >= 0) {
            struct rlimit limit = {rlim_t(options.file_size_limit),
                                   rlim_t(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.memory_limit >= 0) {
            struct rlimit limit = {rlim_t(options.memory_limit), rlim_t(options.memory_limit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        // putenv keeps the pointer it is given rather than copying the text, so each entry is
        // duplicated first.
        for (const std::string& entry : options.environment) putenv(strdup(entry.c_str()));
        execv(program.c_str(), command.argv.data());
        _exit(127);
    }

    // Wait, with a deadline after which the run counts as hung.
    run_result result;
    int status = 0;
    time_t deadline = time(nullptr) + options.timeout_seconds;
    long waited_ms = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        // In the timed case, due compares waited_ms, which grows by 2 each pass whatever the real
        // pause, against signal_after_ms. In the file case, due waits for the file to appear, and
        // the check on waited_ms >= 0 stops it after the signal has been sent.
        const bool due = options.signal_when_present.empty()
                             ? waited_ms >= options.signal_after_ms
                             : waited_ms >= 0 && file_present(options.signal_when_present);
        if (options.signal_number != 0 && due) {
            kill(child, options.signal_number);
            // Driving waited_ms far below zero keeps due false from then on, so the signal is sent
            // only once.
            waited_ms = -1000000000L;
        }
        if (time(nullptr) > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            // This note goes into err first, and the program's own standard error is appended
            // after it.
            result.err = "(killed: timed out)\n";
            break;
        }
        // Polls every 200 µs when watching for a file, so the signal follows soon after the file
        // appears. The count still adds 2 per pass either way.
        usleep(options.signal_when_present.empty() ? 2000 : 200);
        waited_ms += 2;
    }
    // A program ended by a signal keeps exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp_fd(fileno(out_file));
    result.err += slurp_fd(fileno(err_file));
    fclose(out_file);
    fclose(err_file);
    return result;
}

std::string builder_path()
{
    const char* folder = getenv("TARNFIX_BIN_DIR");
    // Uses TARNFIX_BIN_DIR from the environment when set and not empty, else the folder fixed by
    // the build.
    return std::string(folder && *folder ? folder : TARNFIX_BIN_DIR) + "/tarnfix";
}

std::string stub_path()
{
    const char* folder = getenv("TARNFIX_BIN_DIR");
    return std::string(folder && *folder ? folder : TARNFIX_BIN_DIR) + "/tarnfix-stub";
}

}  // namespace tarnfix_test
