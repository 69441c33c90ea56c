// A Linux self-patching file opened from a file manager: no terminal, a graphical session. It
// starts itself again inside a terminal emulator, so that the player sees the run; otherwise it
// runs as ever.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"

using namespace tarnfix_test;

namespace {

const std::string TRANSCRIPT =
    "Tarnfix Self-patching file v1.0\r\n\r\nOpened from a desktop\r\n\r\n"
    "IPS size - 14 Bytes\r\n\rOK\r\n\r\nPress any key to exit...\r\n";

// A stand-in for a terminal emulator: records how it was started, then runs the command it was
// given (after the word that introduces it) without a terminal, its transcript in a file.
const char* const STAND_IN =
    "#!/bin/sh\n"
    "printf '%s\\n' \"${0##*/}\" \"$@\" > record\n"
    "case \"$1\" in -e|-x|--) shift ;; esac\n"
    "exec \"$@\" </dev/null >transcript 2>&1\n";

class DesktopStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_self_patching_file(stub_flavours().front(), folder.path(),
                                ips_builder().data(0, {'!'}).end(), "Opened from a desktop");
        write_file(folder / "game.sfc", to_bytes("the game"));
        mkdir((folder / "terminals").c_str(), 0755);
    }

    // Starts ./hack game.sfc as a file manager does: no controlling terminal, output to nowhere,
    // with environment entries added and the search path holding the terminals folder only.
    run_result open_from_desktop(std::vector<std::string> environment)
    {
        run_options options;
        options.cwd = folder.path();
        environment.push_back("PATH=" + folder / "terminals");
        options.environment = environment;
        return run_program("/bin/sh", {"-c", "exec ./hack game.sfc >/dev/null"}, options);
    }

    temporary_folder folder;
};

// Each terminal emulator gets the words it needs before the command; the first one found in the
// list's order is taken.
TEST_F(DesktopStart, StartsItselfInTheFirstTerminalFound)
{
    struct terminal_case {
        std::vector<std::string> installed;
        std::string recorded;  // the stand-in's name and arguments, one a line
    };
    const terminal_case cases[] = {
        {{"x-terminal-emulator"}, "x-terminal-emulator\n-e\n./hack\ngame.sfc\n"},
        {{"xdg-terminal-exec"}, "xdg-terminal-exec\n./hack\ngame.sfc\n"},
        {{"konsole"}, "konsole\n-e\n./hack\ngame.sfc\n"},
        {{"gnome-terminal"}, "gnome-terminal\n--\n./hack\ngame.sfc\n"},
        {{"xfce4-terminal"}, "xfce4-terminal\n-x\n./hack\ngame.sfc\n"},
        {{"xterm"}, "xterm\n-e\n./hack\ngame.sfc\n"},
        {{"xterm", "konsole", "gnome-terminal"}, "konsole\n-e\n./hack\ngame.sfc\n"},
    };
    for (const terminal_case& test : cases) {
        SCOPED_TRACE(test.recorded);
        for (const std::string& name : test.installed) {
            write_text(folder / "terminals/" + name, STAND_IN);
            chmod((folder / "terminals/" + name).c_str(), 0755);
        }
        for (const char* session : {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"}) {
            run_result result = open_from_desktop(
                {"DISPLAY=", "WAYLAND_DISPLAY=", "TARNFIX_IN_TERMINAL=", session});
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(read_file(folder / "record"), to_bytes(test.recorded)) << session;
            EXPECT_EQ(read_file(folder / "transcript"), to_bytes(TRANSCRIPT)) << session;
            EXPECT_EQ(read_file(folder / "hack.sfc"), to_bytes("!he game")) << session;
            unlink((folder / "record").c_str());
            unlink((folder / "hack.sfc").c_str());
        }
        for (const std::string& name : test.installed)
            unlink((folder / "terminals/" + name).c_str());
    }
}

// Without a graphical session or a terminal emulator, started inside one already, or with its
// output going to a file, the run is as it always was.
TEST_F(DesktopStart, RunsAsEverWhereNoTerminalIsToBeHad)
{
    write_text(folder / "terminals/xterm", STAND_IN);
    chmod((folder / "terminals/xterm").c_str(), 0755);
    const std::vector<std::string> cases[] = {
        {"DISPLAY=", "WAYLAND_DISPLAY=", "TARNFIX_IN_TERMINAL="},
        {"DISPLAY=:0", "WAYLAND_DISPLAY=", "TARNFIX_IN_TERMINAL=1"},
    };
    for (const std::vector<std::string>& environment : cases) {
        SCOPED_TRACE(environment[0] + " " + environment[2]);
        EXPECT_EQ(open_from_desktop(environment).exit_code, 0);
        EXPECT_EQ(read_file(folder / "hack.sfc"), to_bytes("!he game"));
        EXPECT_FALSE(file_present(folder / "record"));
        unlink((folder / "hack.sfc").c_str());
    }

    run_options to_a_file;
    to_a_file.cwd = folder.path();
    to_a_file.environment = {"DISPLAY=:0", "TARNFIX_IN_TERMINAL=", "PATH=" + folder / "terminals"};
    run_result transcript = run_program(folder / "hack", {"game.sfc"}, to_a_file);
    EXPECT_EQ(transcript.out, TRANSCRIPT);
    EXPECT_FALSE(file_present(folder / "record"));

    unlink((folder / "terminals/xterm").c_str());
    unlink((folder / "hack.sfc").c_str());
    EXPECT_EQ(open_from_desktop({"DISPLAY=:0", "TARNFIX_IN_TERMINAL="}).exit_code, 0);
    EXPECT_EQ(read_file(folder / "hack.sfc"), to_bytes("!he game"));
}

// An X server of its own for a test, on a display it picks; stopped at the end.
class virtual_display {
public:
    virtual_display()
    {
        int reported[2];
        if (pipe(reported) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The server's only open files: nothing on the standard ones, the pipe as file 3.
            setsid();
            const int null = open("/dev/null", O_RDWR);
            if (dup2(reported[1], 3) != 3 || dup2(null, STDIN_FILENO) < 0 ||
                dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
                _exit(126);
            for (int fd = 4; fd < 1024; ++fd) close(fd);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                  "640x480x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(reported[1]);
        // The server writes its display number and a line break once it accepts clients, and
        // ends if nobody reads them, so the pipe stays open while it runs. A bound on a hang only.
        reported_ = reported[0];
        std::string number;
        struct pollfd watched = {reported_, POLLIN, 0};
        char byte = 0;
        while (byte != '\n' && poll(&watched, 1, 60000) > 0 && read(reported_, &byte, 1) == 1)
            number += byte;
        if (byte == '\n' && number.size() > 1) display_ = ":" + number.substr(0, number.size() - 1);
    }
    ~virtual_display()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reported_ >= 0) close(reported_);
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    int reported_ = -1;
    std::string display_;
};

// A real terminal emulator on a real (virtual) X display: xterm runs the stub on a terminal of its
// own, where the run waits for a key. Its log, set through X resources, shows what the window
// shows.
TEST_F(DesktopStart, OpensInXtermUnderX)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xterm", X_OK) != 0)
        GTEST_SKIP() << "no Xvfb or xterm (Debian's xvfb and xterm; scripts/test installs them)";
    virtual_display x_server;
    ASSERT_FALSE(x_server.display().empty()) << "Xvfb did not start";
    ASSERT_EQ(symlink("/usr/bin/xterm", (folder / "terminals/xterm").c_str()), 0);
    write_text(folder / "resources",
               "XTerm*logging: true\nXTerm*logFile: " + folder / "screen.log" + "\n");

    run_options options;
    options.cwd = folder.path();
    options.environment = {"DISPLAY=" + x_server.display(), "WAYLAND_DISPLAY=",
                           "TARNFIX_IN_TERMINAL=", "XENVIRONMENT=" + folder / "resources",
                           "PATH=" + folder / "terminals"};
    // Once the window shows the closing line, the stub waits for a key there: closing the window
    // (xterm's end) ends it, as a player's click on its close button would.
    options.signal_number = SIGTERM;
    options.signal_when_present = folder / "closing_shown";
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const bytes log =
                file_present(folder / "screen.log") ? read_file(folder / "screen.log") : bytes{};
            if (std::string(log.begin(), log.end()).find("Press any key to exit...") !=
                std::string::npos) {
                write_text(folder / "closing_shown", "");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    run_result result = run_program("/bin/sh", {"-c", "exec ./hack game.sfc >/dev/null"}, options);
    watcher.join();
    ASSERT_TRUE(file_present(folder / "closing_shown")) << result.err;
    EXPECT_EQ(read_file(folder / "hack.sfc"), to_bytes("!he game"));
    const bytes log = read_file(folder / "screen.log");
    std::string shown(log.begin(), log.end());
    // The terminal's own line discipline adds a CR to each CR LF the stub writes.
    for (size_t at; (at = shown.find("\r\r\n")) != std::string::npos;) shown.erase(at, 1);
    EXPECT_EQ(shown, TRANSCRIPT);
}

}  // namespace
