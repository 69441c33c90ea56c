// The stub on a terminal of its own: the overwrite question, the self-copy refusals and the
// closing wait, with the terminal as the player left it afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/terminal_session.h"

using namespace tarnfix_test;

namespace {

const std::string BANNER = "Tarnfix Self-patching file v1.0\r\n\r\nOn a terminal\r\n\r\n";
const std::string CLOSING = "\r\nPress any key to exit...\r\n";
const std::string QUESTION = "Warning : ./hack.sfc already exists. Overwrite?[y/n]";
const std::string PATCHED = "IPS size - 14 Bytes\r\n\rOK\r\n";
const std::string USAGE = "Usage : ./hack < file >\r\n";
const std::string PROMPT = "Drop the file to patch here, then press Enter: ";

bytes game()
{
    return to_bytes("original game contents");
}
bytes patched_game()
{
    bytes contents = game();
    contents[0] = 'O';
    return contents;
}
bytes old_output()
{
    return to_bytes("an older hack.sfc");
}

mode_t mode_of(const std::string& path)
{
    struct stat path_stat;
    return stat(path.c_str(), &path_stat) == 0 ? path_stat.st_mode & 07777 : 0;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_self_patching_file(linux_stub(), folder.path(), ips_builder().data(0, {'O'}).end(),
                                "On a terminal");
        write_file(folder / "game.sfc", game());
    }
    static stub_flavour linux_stub() { return stub_flavours().front(); }
    std::unique_ptr<terminal_session> start(const std::vector<std::string>& args,
                                            const std::string& argv0 = "./hack")
    {
        return std::make_unique<terminal_session>(folder / "hack", args, argv0, folder.path());
    }
    temporary_folder folder;
};

// Every key but y, Y, n and N is passed over at the question; the run then goes as answered.
TEST_F(Terminal, QuestionWaitsForYesOrNo)
{
    struct answer_case {
        const char* key;
        bool overwrites;
    };
    for (answer_case answer : {answer_case{"y", true}, {"Y", true}, {"n", false}, {"N", false}}) {
        write_file(folder / "hack.sfc", old_output());
        auto session = start({"game.sfc"});
        ASSERT_TRUE(session->wait_for_key_read(QUESTION)) << session->screen();
        for (const char* ignored : {"x", "\r", " ", "\x1b[A", "\x1b[D", "\x1bOP", "\x1b[17~",
                                    "\x1b[1;2D", "\x03", "\x1b"})
            session->press(ignored);
        session->press(answer.key);
        ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
        session->press("k");
        EXPECT_EQ(session->wait_exit(), 0);

        std::string expected =
            BANNER + QUESTION + answer.key + "\r\n" + (answer.overwrites ? PATCHED : "") + CLOSING;
        EXPECT_EQ(session->screen(), expected) << answer.key;
        EXPECT_EQ(read_file(folder / "hack.sfc"), answer.overwrites ? patched_game() : old_output())
            << answer.key;
        EXPECT_EQ(read_file(folder / "game.sfc"), game());
    }
}

TEST_F(Terminal, YesReplacesAReadOnlyOutput)
{
    write_file(folder / "hack.sfc", old_output());
    chmod((folder / "hack.sfc").c_str(), 0444);
    auto session = start({"game.sfc"});
    ASSERT_TRUE(session->wait_for_key_read(QUESTION)) << session->screen();
    session->press("y");
    ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
    session->press(" ");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_EQ(session->screen(), BANNER + QUESTION + "y\r\n" + PATCHED + CLOSING);
    EXPECT_EQ(read_file(folder / "hack.sfc"), patched_game());
}

// Keys typed before the stub asks are its answers, in order.
TEST_F(Terminal, KeysTypedAheadAreReadFirst)
{
    write_file(folder / "hack.sfc", old_output());
    auto session = start({"game.sfc"});
    session->press("qyz");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_NE(session->screen().find(QUESTION + "y\r\n" + PATCHED + CLOSING), std::string::npos)
        << session->screen();
    EXPECT_EQ(read_file(folder / "hack.sfc"), patched_game());
}

// None of these asks or touches a file: the input is the output, or the output is the stub.
TEST_F(Terminal, SelfCopyIsRefusedBeforeAnyQuestion)
{
    write_file(folder / "hack.sfc", old_output());
    chmod((folder / "hack.sfc").c_str(), 0444);
    symlink("hack.sfc", (folder / "link.sfc").c_str());
    link((folder / "hack.sfc").c_str(), (folder / "hard.sfc").c_str());
    struct refusal {
        std::string input;
        std::string argv0;
    };
    const refusal refusals[] = {
        {"./hack.sfc", "./hack"},         // the same spelling
        {"./HACK.sfc", "./hack"},         // another case
        {"hack.sfc", "./hack"},           // another spelling of the same file
        {folder / "hack.sfc", "./hack"},  // an absolute path
        {"link.sfc", "./hack"},           // a link to it
        {"hard.sfc", "./hack"},           // a hard link
        {"game.sfc", "./hack.sfc"},       // the output would be the stub's own file
    };
    for (const refusal& test : refusals) {
        if (test.argv0 == "./hack.sfc") {
            unlink((folder / "hack.sfc").c_str());
            link((folder / "hack").c_str(), (folder / "hack.sfc").c_str());
        }
        const bytes stub_before = read_file(folder / "hack");
        const bytes output_before = read_file(folder / "hack.sfc");
        const mode_t mode_before = mode_of(folder / "hack.sfc");
        auto session = start({test.input}, test.argv0);
        ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
        session->press("n");
        EXPECT_EQ(session->wait_exit(), 0);
        EXPECT_EQ(session->screen(), BANNER + "Error : Can't copy file\r\n" + CLOSING)
            << test.input;
        EXPECT_EQ(read_file(folder / "hack.sfc"), output_before) << test.input;
        EXPECT_EQ(mode_of(folder / "hack.sfc"), mode_before) << test.input;
        EXPECT_EQ(read_file(folder / "hack"), stub_before);
        EXPECT_EQ(read_file(folder / "game.sfc"), game());
    }
}

// A path dropped on the terminal at the prompt, as terminals type it, is the input; Enter alone
// ends the run. The terminal echoes the line, its Enter as a line break.
TEST_F(Terminal, PathDroppedAtThePromptIsTheInput)
{
    mkdir((folder / "my games").c_str(), 0755);
    write_file(folder / "my games/game one.sfc", game());
    struct drop {
        std::string typed;
        bool patches;
    };
    const drop drops[] = {
        {"'" + folder / "my games/game one.sfc" + "' ", true},
        {"\"my games/game one.sfc\"", true},
        {"my\\ games/game\\ one.sfc", true},
        {"", false},
        {"   ", false},
    };
    for (const drop& test : drops) {
        unlink((folder / "hack.sfc").c_str());
        auto session = start({});
        ASSERT_TRUE(session->wait_for(PROMPT)) << session->screen();
        session->press(test.typed + "\r");
        ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
        session->press("k");
        EXPECT_EQ(session->wait_exit(), 0);
        EXPECT_EQ(session->screen(), BANNER + USAGE + PROMPT + test.typed + "\n" +
                                         (test.patches ? PATCHED : "") + CLOSING)
            << test.typed;
        if (test.patches)
            EXPECT_EQ(read_file(folder / "hack.sfc"), patched_game()) << test.typed;
        else
            EXPECT_FALSE(file_present(folder / "hack.sfc")) << test.typed;
        EXPECT_EQ(read_file(folder / "my games/game one.sfc"), game());
        EXPECT_EQ(session->unread_input(), "");
    }
}

// The answer to the prompt goes through everything an argument does: here the overwrite question.
TEST_F(Terminal, DroppedPathMeetsTheSameGuards)
{
    write_file(folder / "hack.sfc", old_output());
    auto session = start({});
    ASSERT_TRUE(session->wait_for(PROMPT)) << session->screen();
    session->press("game.sfc\r");
    ASSERT_TRUE(session->wait_for_key_read(QUESTION)) << session->screen();
    session->press("y");
    ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
    session->press("k");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_EQ(session->screen(),
              BANNER + USAGE + PROMPT + "game.sfc\n" + QUESTION + "y\r\n" + PATCHED + CLOSING);
    EXPECT_EQ(read_file(folder / "hack.sfc"), patched_game());
}

// Ctrl+C at the prompt ends the run at once, nothing made, the terminal as it was.
TEST_F(Terminal, InterruptAtThePromptEndsTheRun)
{
    auto session = start({});
    const struct termios before = session->initial_modes();
    ASSERT_TRUE(session->wait_for(PROMPT)) << session->screen();
    session->press("game");
    session->press("\x03");
    EXPECT_EQ(session->wait_exit(), -1);
    EXPECT_EQ(session->ended_by(), SIGINT);
    EXPECT_TRUE(same_modes(session->modes(), before));
    EXPECT_FALSE(file_present(folder / "hack.sfc"));
}

TEST_F(Terminal, ClosingWaitEndsOnAnyKeyAndRestoresTheTerminal)
{
    for (const char* key : {"a", "\x1b[B", "\x1b[24~", "\x03", "\r"}) {
        auto session = start({});
        const struct termios before = session->initial_modes();
        ASSERT_TRUE(session->wait_for(PROMPT)) << session->screen();
        session->press("\r");
        ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
        session->press(key);
        EXPECT_EQ(session->wait_exit(), 0) << "signal " << session->ended_by();
        EXPECT_EQ(session->screen(), BANNER + USAGE + PROMPT + "\n" + CLOSING);
        EXPECT_TRUE(same_modes(session->modes(), before));
        EXPECT_EQ(session->unread_input(), "") << "left over from a key";
    }
}

// Output to a file still waits for a key from the terminal; the transcript goes to the file, and
// there is no prompt to drop a file at, which the player would not see.
TEST_F(Terminal, KeyComesFromTheTerminalWhenOutputIsAFile)
{
    const std::string script = "exec ./hack > transcript.txt";
    auto session = std::make_unique<terminal_session>(
        "/bin/sh", std::vector<std::string>{"-c", script}, "sh", folder.path());
    usleep(300 * 1000);
    EXPECT_EQ(read_file(folder / "transcript.txt"), bytes{})
        << "the transcript is written at the end";
    session->press("z");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_EQ(read_file(folder / "transcript.txt"),
              to_bytes(BANNER + "Usage : ./hack < file >\r\n" + CLOSING));
}

// The state of a process from /proc: 'T' when stopped.
char process_state(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

// What the progress line may have put before the next message: its rewrites, then its blanking.
bool is_progress_lines(const std::string& text)
{
    const std::string clear = "\r" + std::string(15, ' ') + "\r";
    if (text.empty()) return true;
    if (text.size() < clear.size() || text.compare(text.size() - clear.size(), clear.size(), clear))
        return false;
    const std::string shown = text.substr(0, text.size() - clear.size());
    const std::string label = "\rCopying... ";
    if (shown.size() % 16 != 0 || shown.empty()) return false;
    for (size_t at = 0; at < shown.size(); at += 16) {
        const std::string percent = shown.substr(at + label.size(), 4);
        if (shown.compare(at, label.size(), label) != 0 || percent.back() != '%' ||
            percent.find_first_not_of(" 0123456789%") != std::string::npos)
            return false;
    }
    return true;
}

// A copy that lasts shows its percentage, rewritten in place on the line the next message takes,
// and blanked before it, on a terminal only. The stub is held still for over a second as soon as
// its copy has begun: when that caught the copy unfinished, as it does unless this machine copies
// the whole input before the hold lands, the line must have shown. Either way the screen ends as it
// always has, and a transcript in a file is as it always was.
TEST_F(Terminal, LongCopyShowsItsProgressOnATerminalOnly)
{
    const long long size = 256LL << 20;
    FILE* input = fopen((folder / "big.sfc").c_str(), "wb");
    ASSERT_EQ(ftruncate(fileno(input), size), 0);
    fclose(input);
    const std::string today = BANNER + PATCHED + CLOSING;

    for (bool to_file : {false, true}) {
        unlink((folder / "hack.sfc").c_str());
        auto session =
            to_file ? std::make_unique<terminal_session>(
                          "/bin/sh",
                          std::vector<std::string>{"-c", "exec ./hack big.sfc > transcript.txt"},
                          "sh", folder.path())
                    : start({"big.sfc"});
        while (!file_present(folder / "hack.sfc") && process_state(session->pid()) != 'Z')
            usleep(100);
        session->send_signal(SIGSTOP);
        while (process_state(session->pid()) == 'R' || process_state(session->pid()) == 'D')
            usleep(1000);
        struct stat output_stat;
        const bool held_mid_copy = process_state(session->pid()) == 'T' &&
                                   stat((folder / "hack.sfc").c_str(), &output_stat) == 0 &&
                                   output_stat.st_size < size;
        usleep(1300 * 1000);
        session->send_signal(SIGCONT);
        ASSERT_TRUE(session->wait_for_key_read(to_file ? "" : CLOSING, 60000)) << session->screen();
        session->press("k");
        EXPECT_EQ(session->wait_exit(60000), 0);
        struct stat made;
        ASSERT_EQ(stat((folder / "hack.sfc").c_str(), &made), 0);
        EXPECT_EQ(made.st_size, size);

        if (to_file) {
            EXPECT_EQ(read_file(folder / "transcript.txt"), to_bytes(today));
            EXPECT_EQ(session->screen(), "") << "nothing reaches the terminal";
            continue;
        }
        const std::string& screen = session->screen();
        ASSERT_EQ(screen.compare(0, BANNER.size(), BANNER), 0) << screen;
        const size_t patched_at = screen.find(PATCHED);
        ASSERT_NE(patched_at, std::string::npos) << screen;
        EXPECT_EQ(screen.substr(patched_at), PATCHED + CLOSING);
        const std::string progress = screen.substr(BANNER.size(), patched_at - BANNER.size());
        EXPECT_TRUE(is_progress_lines(progress)) << progress;
        if (held_mid_copy) {
            EXPECT_NE(progress, "") << "held a second mid-copy, yet no progress";
        }

        std::string final_screen;
        std::string expected_screen;
        if (!emulated_screen(screen, "Press any key", &final_screen))
            GTEST_SKIP() << "no tmux to show the final screen";
        emulated_screen(today, "Press any key", &expected_screen);
        EXPECT_EQ(final_screen, expected_screen);
        EXPECT_EQ(expected_screen,
                  "Tarnfix Self-patching file v1.0\n\nOn a terminal\n\nIPS size - 14 "
                  "Bytes\nOK\n\nPress any key to exit...");
    }
}

TEST_F(Terminal, EndingSignalsWhileWaitingRestoreTheTerminal)
{
    for (int number : {SIGTERM, SIGHUP}) {
        auto session = start({});
        const struct termios before = session->initial_modes();
        ASSERT_TRUE(session->wait_for(PROMPT)) << session->screen();
        session->press("\r");
        ASSERT_TRUE(session->wait_for_key_read(CLOSING)) << session->screen();
        usleep(50 * 1000);
        session->send_signal(number);
        EXPECT_EQ(session->wait_exit(), -1);
        EXPECT_EQ(session->ended_by(), number);
        EXPECT_TRUE(same_modes(session->modes(), before));
    }
}

}  // namespace

// A patch that fails after the player agreed to replace the old output leaves that output as it
// was, its permission bits included, and no part file; one that succeeds replaces it, read-only or
// not. On Linux, and on Windows under Wine, whose console then reads the pseudo-terminal's keys.
TEST(TerminalReplace, FailedPatchAfterYesKeepsTheOldOutput)
{
    struct failing_patch {
        const char* name;
        bytes patch;
        std::string carriage_return;  // that the message starts with
        std::string message;
    };
    const failing_patch patches[] = {
        {"no end marker", ips_builder().data(0, {'O'}).patch, "\r",
         "ERROR : Can't find EOF[0x000b]"},
        {"cut off", ips_builder().raw({0, 0, 16, 0, 16, 1}).patch, "\r",
         "ERROR : Can't find EOF[0x001a]"},
        {"no header", to_bytes("PATCXEOF"), "", "ERROR : Can't find IPS header"},
        {"a good patch", ips_builder().data(0, {'O'}).end(), "\r", "OK"},
    };
    for (const stub_flavour& flavour : stub_flavours()) {
        if (flavour.qemu) continue;  // the terminal tests run the x86-64 and Windows stubs
        for (const failing_patch& test : patches) {
            SCOPED_TRACE(flavour.label + ": " + test.name);
            temporary_folder folder;
            make_self_patching_file(flavour, folder.path(), test.patch, "On a terminal", true);
            write_file(folder / "game.sfc", game());
            write_file(folder / "hack.sfc", old_output());
            chmod((folder / "hack.sfc").c_str(), 0444);
            std::string windows_bin;
            std::string wine;
            std::unique_ptr<terminal_session> session;
            if (flavour.wine && windows_programs(&windows_bin, &wine)) {
                session = std::make_unique<terminal_session>(
                    wine, std::vector<std::string>{"cmd", "/c", "hack.exe", "game.sfc"}, wine,
                    folder.path());
            } else {
                session = std::make_unique<terminal_session>(
                    folder / "hack", std::vector<std::string>{"game.sfc"}, "./hack", folder.path());
            }
            // Wine's console keeps its terminal raw; the Linux stub's key read makes it so.
            ASSERT_TRUE(flavour.wine ? session->wait_for("Overwrite?[y/n]", 60000)
                                     : session->wait_for_key_read(QUESTION))
                << session->screen();
            session->press("y");
            ASSERT_TRUE(session->wait_for("Press any key to exit...", 60000)) << session->screen();
            session->press("k");
            EXPECT_EQ(session->wait_exit(60000), 0);
            // Wine's console draws the screen its own way; the Linux one is the transcript itself.
            if (flavour.wine) {
                EXPECT_NE(session->screen().find(test.message), std::string::npos)
                    << session->screen();
            } else {
                EXPECT_EQ(session->screen(), BANNER + QUESTION + "y\r\n" + "IPS size - " +
                                                 std::to_string(test.patch.size()) + " Bytes\r\n" +
                                                 test.carriage_return + test.message + "\r\n" +
                                                 CLOSING);
            }
            if (test.message == "OK") {
                EXPECT_EQ(read_file(folder / "hack.sfc"), patched_game());
            } else {
                EXPECT_EQ(read_file(folder / "hack.sfc"), old_output());
                EXPECT_EQ(mode_of(folder / "hack.sfc"), 0444u);
            }
            EXPECT_EQ(folder_entries(folder.path()),
                      (std::set<std::string>{flavour.file_name, "game.sfc", "hack.sfc"}));
            EXPECT_EQ(read_file(folder / "game.sfc"), game());
        }
    }
}
