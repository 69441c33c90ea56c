// Traced runs for the tests, through ptrace's system-call stops.
#include "tests/support/traced_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace tarnfix_test {

namespace {

// poll with a zero timeout, so this returns at once with whatever is already queued on fd, or with
// an empty string when nothing is.
std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    struct pollfd watched = {fd, POLLIN, 0};
    while (poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN)) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, size_t(got));
    }
    return text;
}

// Waits for the next stop or the end of child, reading the terminal meanwhile so that the program
// never blocks on a full one; false at the deadline.
bool wait_child(pid_t child, int* status, int terminal, std::string* screen, time_t deadline)
{
    for (;;) {
        // WNOHANG lets the loop drain the terminal and check the deadline between polls. __WALL
        // reports the child whatever kind of child it is.
        pid_t done = waitpid(child, status, WNOHANG | __WALL);
        if (done == child) return true;
        if (time(nullptr) > deadline) return false;
        if (terminal >= 0) *screen += drain(terminal);
        usleep(20);
    }
}

}  // namespace

traced_result run_traced(const std::string& program, const std::vector<std::string>& args,
                         const traced_options& options, const syscall_point* point,
                         int signal_number)
{
    int master = -1;
    int slave = -1;
    FILE* out_file = nullptr;
    // The keys in options.typed are written before fork, so they are already queued as input when
    // the program first reads.
    if (options.terminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        struct termios modes;
        tcgetattr(slave, &modes);
        modes.c_oflag &= ~tcflag_t(OPOST);
        tcsetattr(slave, TCSANOW, &modes);
        if (write(master, options.typed.data(), options.typed.size()) !=
            ssize_t(options.typed.size()))
            throw std::runtime_error("typing failed");
    } else {
        // Without a terminal, standard output and standard error share this one file, so out holds
        // both, interleaved in the order they were written.
        out_file = tmpfile();
        if (!out_file) throw std::runtime_error("tmpfile failed");
    }

    command_line command(program, options.argv0, args);

    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        setsid();
        if (options.terminal) {
            close(master);
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            if (slave > STDERR_FILENO) close(slave);
        } else {
            int null_in = open("/dev/null", O_RDONLY);
            dup2(null_in, STDIN_FILENO);
            dup2(fileno(out_file), STDOUT_FILENO);
            dup2(fileno(out_file), STDERR_FILENO);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        for (const std::string& entry : options.environment) putenv(strdup(entry.c_str()));
        // The leak checker of a sanitizer build cannot work under a tracer; the rest can.
        const char* sanitizer = getenv("ASAN_OPTIONS");
        // Appending detect_leaks=0 after any existing options disables only the leak checker.
        const std::string checks = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", checks.c_str(), 1);
        // The child asks to be traced and stops itself before exec, so the parent can set its
        // options before the program's first system call.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(program.c_str(), command.argv.data());
        _exit(127);
    }
    if (slave >= 0) close(slave);

    traced_result result;
    const time_t deadline = time(nullptr) + options.timeout_seconds;
    int status = 0;
    // The first stop must be the child's own SIGSTOP. Any other event, or none before the
    // deadline, throws.
    if (!wait_child(child, &status, master, &result.out, deadline) || !WIFSTOPPED(status))
        throw std::runtime_error("traced child did not stop");
    // TRACESYSGOOD marks system-call stops as SIGTRAP|0x80, so they differ from real SIGTRAPs.
    // TRACEEXEC reports the exec as an event stop. EXITKILL kills the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);

    int pass_signal = 0;
    int counted = 0;
    int later = -1;     // calls still to come once the point's call was met
    long current = -1;  // the call being made, between its entry and its return
    bool timed_out = false;
    for (;;) {
        // Resumes the child until its next system-call entry or return, delivering the signal held
        // from the last signal stop. A value of 0 delivers none.
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(long(pass_signal)));
        pass_signal = 0;
        if (!wait_child(child, &status, master, &result.out, deadline)) {
            timed_out = true;
            kill(child, SIGKILL);
            waitpid(child, &status, __WALL);
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The stop after exec is the tracer's; any other brings a signal for the program.
            if ((status >> 16) != PTRACE_EVENT_EXEC) pass_signal = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info = {};
        // The info tells an entry from a return, so no state is needed to tell them apart. A
        // failed request just skips the stop.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) < 0)
            continue;
        const bool entry = info.op == PTRACE_SYSCALL_INFO_ENTRY;
        if (entry) {
            // Only entries are counted, so each call counts once. current keeps the entry's number
            // for the return stop that follows.
            current = long(info.entry.nr);
            result.calls[current]++;
        }
        // Once the point is reached, only counting goes on, until the program ends.
        if (!point || result.reached) continue;
        if (later > 0 && entry) --later;
        // A stop matches when it is an entry with after false, or a return with after true, on a
        // call of the chosen number. The occurrence-th match sets later. Example: occurrence 2,
        // after false, later 0 sends the signal at the second entry itself. With later 3, the next
        // three entries count down, and the signal comes at the entry of the third call after.
        if (later < 0 && entry != point->after &&
            (point->number == ANY_CALL || point->number == current) &&
            ++counted == point->occurrence)
            later = point->later;
        if (later == 0) {
            result.reached = true;
            // Sent while the child is stopped. SIGKILL ends it before the call acts. Any other
            // signal comes back to this loop as a signal stop and is passed on through
            // pass_signal.
            kill(child, signal_number);
        }
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (master >= 0) {
        result.out += drain(master);
        close(master);
    } else {
        std::string text;
        char chunk[4096];
        // Rewinds, because the child's writes left the shared offset at the end of the file.
        lseek(fileno(out_file), 0, SEEK_SET);
        ssize_t got;
        while ((got = read(fileno(out_file), chunk, sizeof chunk)) > 0)
            text.append(chunk, size_t(got));
        result.out = text;
        fclose(out_file);
    }
    // Output is gathered first, so the exception carries what the program printed before it hung.
    if (timed_out) throw std::runtime_error("traced run timed out: " + result.out);
    return result;
}

}  // namespace tarnfix_test
