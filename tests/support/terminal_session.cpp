// Pseudo-terminal sessions for the tests.
#include "tests/support/terminal_session.h"

#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnfix_test {

namespace {

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

terminal_session::terminal_session(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& argv0, const std::string& folder)
{
    // master_ stays with the tests, which read the screen and type keys through it. slave_ becomes
    // the child's terminal and is also kept open in the parent, so that modes() and unread_input()
    // can work on it while the program runs.
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");

    // An ordinary cooked terminal, but output bytes reach the screen as the program wrote them.
    struct termios modes;
    tcgetattr(slave_, &modes);
    // With OPOST cleared the terminal no longer turns "\n" into "\r\n" on output, so screen_
    // receives the program's own bytes.
    modes.c_oflag &= ~tcflag_t(OPOST);
    tcsetattr(slave_, TCSANOW, &modes);
    // Read back before the child exists: once it runs, it may already have made the terminal raw.
    tcgetattr(slave_, &initial_modes_);

    // Built before fork, so that the child only has to hand command's argv to execv.
    command_line command(program, argv0, args);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        close(master_);
        // setsid leaves the child as a session leader with no controlling terminal, which
        // TIOCSCTTY needs before the child can take slave_ as its own.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        dup2(slave_, STDERR_FILENO);
        // Closed only when it is not one of the three descriptors just duplicated onto.
        if (slave_ > STDERR_FILENO) close(slave_);
        // Exit 126 for a folder that cannot be entered and 127 for a failed exec give wait_exit
        // codes that no successful start produces here.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        execv(program.c_str(), command.argv.data());
        _exit(127);
    }
}

terminal_session::~terminal_session()
{
    // A program that wait_exit never reaped (pid_ still positive) is killed and reaped here, so
    // that no process outlives its session.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
}

// Only the first chunk may wait the full timeout_ms. After it, timeout_ms drops to 0, so the loop
// takes only what is already queued. A read of 0 or an error, as after the child closed its end,
// stops the loop.
void terminal_session::read_available(int timeout_ms)
{
    struct pollfd watched = {master_, POLLIN, 0};
    while (poll(&watched, 1, timeout_ms) > 0 && (watched.revents & POLLIN)) {
        char chunk[4096];
        ssize_t got = read(master_, chunk, sizeof chunk);
        if (got <= 0) return;
        screen_.append(chunk, size_t(got));
        timeout_ms = 0;
    }
}

// Polls in slices of 20 ms and searches the whole screen each time, so a text split across two
// chunks is still found. Text that is already shown returns true without any reading.
bool terminal_session::wait_for(const std::string& text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (screen_.find(text) == std::string::npos) {
        if (now_ms() > deadline) return false;
        read_available(20);
    }
    return true;
}

// One deadline covers both waits. The first is for the text; the second is for ICANON to go off on
// the slave, which the program shares with the parent. Example: with 10000 ms and the text shown
// after 3000 ms, about 7000 ms remain for the mode change.
bool terminal_session::wait_for_key_read(const std::string& text, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    if (!wait_for(text, timeout_ms)) return false;
    while (modes().c_lflag & ICANON) {
        if (now_ms() > deadline) return false;
        read_available(2);
    }
    return true;
}

void terminal_session::press(const std::string& key, int pause_ms)
{
    if (write(master_, key.data(), key.size()) != ssize_t(key.size()))
        throw std::runtime_error("typing failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

// Returns -2 on timeout and leaves pid_ as it was, so the destructor still kills the program.
// Reading while waiting keeps the program from blocking on a full terminal.
int terminal_session::wait_exit(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (now_ms() > deadline) return -2;
        read_available(10);
    }
    // Marks the program as reaped, so the destructor no longer signals or waits for it.
    pid_ = -1;
    // One last read picks up output that was written just before the end.
    read_available(50);
    if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

void terminal_session::send_signal(int number)
{
    kill(pid_, number);
}

// Read from the slave end that the program shares, so changes the program makes show here even
// while it runs.
struct termios terminal_session::modes() const
{
    struct termios current;
    tcgetattr(slave_, &current);
    return current;
}

std::string terminal_session::unread_input() const
{
    // The descriptor is switched to nonblocking, and the modes to noncanonical with VMIN and VTIME
    // at 0, so read returns at once with whatever is queued. Both are restored afterwards. The
    // bytes read are taken from the queue.
    int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    // The parent's slave end reads what the program left; cooked mode would wait for a line.
    struct termios raw = modes();
    struct termios saved = raw;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &raw);
    std::string left;
    char chunk[256];
    ssize_t got;
    while ((got = read(slave_, chunk, sizeof chunk)) > 0) left.append(chunk, size_t(got));
    tcsetattr(slave_, TCSANOW, &saved);
    fcntl(slave_, F_SETFL, flags);
    return left;
}

bool emulated_screen(const std::string& stream, const std::string& last_line, std::string* text)
{
    const std::string tmux = "/usr/bin/tmux";
    // Returns false when no executable tmux is at that path, so callers can tell the check could
    // not be made.
    if (access(tmux.c_str(), X_OK) != 0) return false;
    temporary_folder folder;
    write_text(folder / "stream", stream);
    // A server of its own each time: one still ending must not take the next session.
    static int servers = 0;
    // The process id plus a counter makes each server's name differ across test processes and
    // across calls within one.
    const std::string server =
        "tarnfix-test-" + std::to_string(getpid()) + "-" + std::to_string(++servers);
    auto run_tmux = [&](const std::vector<std::string>& words) {
        // env -u TMUX stops tmux from attaching to a session the tests may themselves run inside,
        // and -f /dev/null keeps any user configuration out.
        std::vector<std::string> args = {"-u", "TMUX", tmux, "-L", server, "-f", "/dev/null"};
        args.insert(args.end(), words.begin(), words.end());
        return run_program("/usr/bin/env", args);
    };
    // A detached 100 by 40 pane that prints the stream and then sleeps, so the pane stays open
    // long enough to be captured.
    run_tmux({"new-session", "-d", "-x", "100", "-y", "40",
              "cat '" + folder / "stream" + "'; exec sleep 60"});
    long long deadline = now_ms() + 10000;
    std::string shown;
    // Captures every 20 ms until last_line appears or 10 s pass. On timeout the last capture is
    // still returned, along with true.
    while (shown.find(last_line) == std::string::npos && now_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = run_tmux({"capture-pane", "-p"}).out;
    }
    run_tmux({"kill-server"});
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
    *text = shown;
    return true;
}

bool same_modes(const struct termios& first, const struct termios& second)
{
    // Compares only the input, output and local flags and VMIN and VTIME. Control flags, speeds
    // and other control characters are not compared.
    return first.c_iflag == second.c_iflag && first.c_oflag == second.c_oflag &&
           first.c_lflag == second.c_lflag && first.c_cc[VMIN] == second.c_cc[VMIN] &&
           first.c_cc[VTIME] == second.c_cc[VTIME];
}

}  // namespace tarnfix_test
