// The Windows programs under Wine with names and texts in other languages: both carry the manifest
// that runs them in UTF-8, so the narrow file functions take any name, and a comment's bytes reach
// the console as written.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/stub_flavours.h"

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

}  // namespace
