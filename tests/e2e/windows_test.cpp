// The Windows programs under Wine with names and texts in other languages: both carry the manifest
// that runs them in UTF-8, so the narrow file functions take any name, and a comment's bytes reach
// the console as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/terminal_session.h"

using namespace tarnfix_test;

namespace {

bool holds(const bytes& file, const std::string& text)
{
    return std::search(file.begin(), file.end(), text.begin(), text.end()) != file.end();
}

class WindowsPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!windows_programs(&bin, &wine)) GTEST_SKIP() << "no Windows build or no Wine";
    }
    std::string bin;
    std::string wine;
};

TEST_F(WindowsPrograms, BothCarryTheUTF8Manifest)
{
    for (const char* program : {"tarnfix-stub.exe", "tarnfix.exe"}) {
        const bytes file = read_file(bin + "/" + program);
        EXPECT_TRUE(holds(file, ">UTF-8</activeCodePage>")) << program;
        EXPECT_TRUE(holds(file, "<requestedExecutionLevel level=\"asInvoker\"")) << program;
    }
}

// The Windows builder takes the comment and names from its command line, the stub its own name,
// the input's and the output's, all through the narrow functions: every byte arrives.
TEST_F(WindowsPrograms, NamesAndCommentInAnyLanguagePassUnchanged)
{
    temporary_folder folder;
    const std::string comment = "Tradu\xC3\xA7\xC3\xA3o 1.0 \xE2\x9C\x93 \xE3\x83\x9D";
    const std::string stub = "Tradu\xC3\xA7\xC3\xA3o.exe";
    const std::string input = "Pok\xC3\xA9mon \xE2\x9C\x93.gb";
    write_file(folder / "p.ips", ips_builder().data(1, {'!'}).end());
    bytes game = to_bytes("the game's own bytes");
    write_file(folder / input, game);
    run_options in_folder;
    in_folder.cwd = folder.path();

    run_result made = run_program(
        wine, {bin + "/tarnfix.exe", "make", "--comment", comment, "-o", stub, "p.ips"}, in_folder);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "") << "a UTF-8 comment draws no warning";

    run_result result = run_program(wine, {"cmd", "/c", stub, input}, in_folder);
    EXPECT_EQ(result.out, crlf("Tarnfix Self-patching file v1.0\n\n" + comment +
                               "\n\nIPS size - 14 Bytes\n\rOK\n\nPress any key to exit...\n"));
    bytes expected = game;
    expected[1] = '!';
    EXPECT_EQ(read_file(folder / "Tradu\xC3\xA7\xC3\xA3o.gb"), expected);
    EXPECT_EQ(read_file(folder / input), game);
}

// Started by its name less ".exe", as cmd allows, the stub names its output as if ".exe" had been
// typed: the dots of "hack-v1.2" stay its own.
TEST_F(WindowsPrograms, NameTypedWithoutExeNamesTheOutputAsTheFile)
{
    temporary_folder folder;
    write_file(folder / "p.ips", ips_builder().data(0, {'!'}).end());
    write_file(folder / "game.sfc", to_bytes("the game"));
    run_options in_folder;
    in_folder.cwd = folder.path();
    ASSERT_EQ(
        run_program(wine, {bin + "/tarnfix.exe", "make", "-o", "hack-v1.2.exe", "p.ips"}, in_folder)
            .exit_code,
        0);
    struct start {
        const char* typed;
        const char* output;
    };
    for (const start& row :
         {start{"hack-v1.2.exe", "hack-v1.2.sfc"}, start{"hack-v1.2", "hack-v1.2.sfc"},
          start{"HACK-V1.2", "HACK-V1.2.sfc"}}) {
        run_result result = run_program(wine, {"cmd", "/c", row.typed, "game.sfc"}, in_folder);
        EXPECT_NE(result.out.find("\rOK\r\n"), std::string::npos) << row.typed << result.out;
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{"p.ips", "game.sfc", "hack-v1.2.exe", row.output}))
            << row.typed;
        unlink((folder / row.output).c_str());
    }
}

// On a console the stub writes UTF-16, so a comment and a folder's name in any language show as
// written; the final screen of a terminal that runs it is compared.
TEST_F(WindowsPrograms, TextInAnyLanguageShowsOnTheConsole)
{
    temporary_folder folder;
    const std::string comment =
        "Pok\xC3\xA9mon \xE2\x9C\x93 \xE7\xBF\xBB\xE8\xA8\xB3\xE3\x83\x91"
        "\xE3\x83\x83\xE3\x83\x81 1.0";
    const std::string games = "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0";
    mkdir((folder / games).c_str(), 0755);
    write_file(folder / "p.ips", ips_builder().data(0, {'!'}).end());
    run_result made = run_program(
        builder_path(), {"make", "--stub", bin + "/tarnfix-stub.exe", "--comment", comment, "-o",
                         folder / games + "/hack.exe", folder / "p.ips"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    write_file(folder / "game.sfc", to_bytes("the game"));
    write_file(folder / games + "/hack.sfc", to_bytes("an old output"));

    // Wine shows the console's text in the terminal's character set, which the locale names.
    const char* saved = getenv("LC_ALL");
    const std::string saved_locale = saved ? saved : "";
    setenv("LC_ALL", "C.UTF-8", 1);
    // Keys reach Wine's console unechoed, as from a terminal it has made raw.
    terminal_session session("/bin/sh",
                             {"-c", "stty -echo -icanon; exec \"$0\" cmd /c \"$1\" game.sfc", wine,
                              games + "\\hack.exe"},
                             "sh", folder.path());
    const bool asked = session.wait_for("Overwrite?[y/n]", 60000);
    session.press("n");
    const bool closed = asked && session.wait_for("Press any key to exit...", 60000);
    session.press("k");
    session.wait_exit(60000);
    std::string screen;
    const bool emulated = emulated_screen(session.screen(), "Press any key", &screen);
    if (saved)
        setenv("LC_ALL", saved_locale.c_str(), 1);
    else
        unsetenv("LC_ALL");
    ASSERT_TRUE(closed) << session.screen();
    if (!emulated) GTEST_SKIP() << "no tmux to show the final screen";
    EXPECT_EQ(screen,
              "Tarnfix Self-patching file v1.0\n\n" + comment + "\n\nWarning : " + games +
                  "\\hack.sfc already exists. Overwrite?[y/n]n\n\nPress any key to exit...");
    EXPECT_EQ(read_file(folder / games + "/hack.sfc"), to_bytes("an old output"));
}

}  // namespace
