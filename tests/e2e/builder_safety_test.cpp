// The builder on hostile ground: outputs that are its own inputs, links planted beside its output,
// other builders writing the same output, files too large for its memory, stubs cut short, and
// text that would act on the terminal. Every refusal is a message and leaves the files as they
// were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/bps_model.h"
#include "tests/support/test_support.h"

using namespace tarnfix_test;

namespace {

class BuilderSafety : public ::testing::Test {
protected:
    // The builder run in the test's folder, so that names in messages are as typed.
    run_result tarnfix(const std::vector<std::string>& args, run_options options = {})
    {
        options.cwd = folder.path();
        return run_program(builder_path(), args, options);
    }
    std::string at(const std::string& name) const { return folder / name; }

    // Every name in the folder with what it holds: a link's target, or a file's bytes and mode.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> state;
        for (const std::string& name : folder_entries(folder.path())) {
            struct stat entry;
            if (lstat(at(name).c_str(), &entry) != 0) continue;
            if (S_ISLNK(entry.st_mode)) {
                char target[4096];
                const ssize_t length = readlink(at(name).c_str(), target, sizeof target);
                state[name] = "link to " + std::string(target, length > 0 ? size_t(length) : 0);
            } else if (S_ISREG(entry.st_mode)) {
                const bytes contents = read_file(at(name));
                state[name] = std::to_string(entry.st_mode & 07777) + " " +
                              std::string(contents.begin(), contents.end());
            } else {
                state[name] = "folder";
            }
        }
        return state;
    }
    temporary_folder folder;
};

const bytes SMALL_PATCH = ips_builder().data(0x10, {1, 2, 3}).run(0x40, 8, 0xEE).end();

// A sound BPS patch of no source whose target is target_size bytes: one byte read, then copied on
// and on by TargetCopy actions, each from where the last one ended.
bytes bps_of_target_size(uint64_t target_size)
{
    const bytes none;
    tarnfix_model::bps_writer writer(none);
    writer.target_read({7});
    for (uint64_t left = target_size - 1; left > 0;) {
        const uint64_t length = std::min(left, uint64_t{1} << 60);
        tarnfix_model::put_bps_number(&writer.actions, (length - 1) << 2 | 3);
        tarnfix_model::put_bps_number(&writer.actions, 0);
        left -= length;
    }
    return writer.finish_with(0, 0, target_size, 0, "");
}

// make and extract refuse an output that is one of their inputs, however it is spelled or linked,
// say which input, and leave every file as it was.
TEST_F(BuilderSafety, OutputIsNeverOneOfItsInputs)
{
    write_file(at("p.ips"), SMALL_PATCH);
    write_file(at("base.gb"), bytes(300, 0x42));
    write_file(at("stub"), read_file(stub_path()));
    ASSERT_EQ(tarnfix({"make", "-o", "hack", "p.ips"}).exit_code, 0);
    ASSERT_EQ(link(at("base.gb").c_str(), at("base-link.gb").c_str()), 0);
    ASSERT_EQ(link(at("hack").c_str(), at("hack-link").c_str()), 0);
    ASSERT_EQ(symlink("p.ips", at("patch-link").c_str()), 0);
    ASSERT_EQ(symlink(at("stub").c_str(), at("stub-link").c_str()), 0);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);

    struct clash {
        std::vector<std::string> args;
        std::string output;
        std::string input;  // as the message names it
    };
    const clash clashes[] = {
        {{"make", "--base", "base.gb", "p.ips"}, "base.gb", "base (base.gb)"},
        {{"make", "--base", "base.gb", "p.ips"}, "base-link.gb", "base (base.gb)"},
        {{"make", "p.ips"}, "patch-link", "patch (p.ips)"},
        {{"make", "p.ips"}, "sub/../p.ips", "patch (p.ips)"},
        {{"make", "--stub", "stub", "p.ips"}, "stub-link", "stub (stub)"},
        {{"make", "--stub", "hack", "p.ips"}, "hack-link", "stub (hack)"},
        {{"extract", "hack"}, "./hack", "self-patching file (hack)"},
        {{"extract", "hack"}, "hack-link", "self-patching file (hack)"},
    };
    const auto before = snapshot();
    for (const clash& test : clashes) {
        std::vector<std::string> args = test.args;
        args.insert(args.begin() + 1, {"-o", test.output});
        const run_result refused = tarnfix(args);
        EXPECT_EQ(refused.exit_code, 1) << test.output;
        EXPECT_EQ(refused.err, "tarnfix: " + test.output + ": the output would replace the " +
                                   test.input + ", the same file; name another output\n");
        EXPECT_EQ(snapshot(), before) << test.output;
    }
}

// The builder's new file is made exclusively: a link planted where the old builder put its
// temporary file ("OUTPUT.tarnfix-part") is neither followed nor replaced, and nothing is left;
// so too where the file system makes no unnamed files and the new file is named from the start.
TEST_F(BuilderSafety, LinkPlantedAtThePartNameIsLeftAlone)
{
    write_file(at("p.ips"), SMALL_PATCH);
    ASSERT_EQ(tarnfix({"make", "-o", "hack", "p.ips"}).exit_code, 0);
    const bytes made = read_file(at("hack"));
    run_options no_unnamed_files;
    no_unnamed_files.environment = {std::string("LD_PRELOAD=") + TARNFIX_FAULT_PRELOAD,
                                    "TARNFIX_FAULT_NO_TMPFILE=1"};
    for (const run_options& options : {run_options{}, no_unnamed_files}) {
        for (const auto& args : {std::vector<std::string>{"make", "-o", "out", "p.ips"},
                                 std::vector<std::string>{"extract", "hack", "-o", "out"}}) {
            write_text(at("victim"), "precious");
            chmod(at("victim").c_str(), 0640);
            ASSERT_EQ(symlink("victim", at("out.tarnfix-part").c_str()), 0);
            const auto before = snapshot();

            const run_result done = tarnfix(args, options);
            ASSERT_EQ(done.exit_code, 0) << done.err;
            auto after = snapshot();
            after.erase("out");
            EXPECT_EQ(after, before) << args[0];
            EXPECT_EQ(read_file(at("out")), args[0] == "make" ? made : SMALL_PATCH);
            remove(at("out").c_str());
            remove(at("out.tarnfix-part").c_str());
        }
    }
}

// Builders making one output at once each place a whole file of their own: the output is always
// one of the files they make, whole, and no part file is left.
TEST_F(BuilderSafety, MakesAtOnceEachPlaceAWholeFile)
{
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 10;
    std::vector<bytes> expected;
    for (int i = 0; i < WRITERS; ++i) {
        const std::string patch = "p" + std::to_string(i) + ".ips";
        ips_builder records;
        for (int record = 0; record < 4 + i; ++record)
            records.data(uint32_t(record) << 16, bytes(60000, uint8_t(i)));
        write_file(at(patch), records.end());
        ASSERT_EQ(tarnfix({"make", "-o", "alone", patch}).exit_code, 0);
        expected.push_back(read_file(at("alone")));
    }
    remove(at("alone").c_str());
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<run_result> results(WRITERS);
        std::vector<std::thread> writers;
        for (int i = 0; i < WRITERS; ++i)
            writers.emplace_back([&, i] {
                results[size_t(i)] =
                    tarnfix({"make", "-o", "hack", "p" + std::to_string(i) + ".ips"});
            });
        for (std::thread& writer : writers) writer.join();
        for (const run_result& result : results) EXPECT_EQ(result.exit_code, 0) << result.err;
        const bytes placed = read_file(at("hack"));
        EXPECT_NE(std::find(expected.begin(), expected.end(), placed), expected.end())
            << "round " << round << ": a file of " << placed.size() << " bytes made by none";
        EXPECT_EQ(folder_entries(folder.path()).size(), size_t(WRITERS + 1)) << "round " << round;
    }
}

// Under a memory limit far below the files' sizes, every command reads only what it needs: the
// anchor within the bounds a stub allows, a patch's size before the patch, extract in pieces; and
// where memory does run out, the builder says so.
TEST_F(BuilderSafety, ReadsOnlyWhatItNeedsUnderAMemoryLimit)
{
#if defined(TARNFIX_SANITIZED)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit a 256 MiB address space";
#endif
    constexpr long long MEMORY_LIMIT = 256ll << 20;
    constexpr off_t GIB = off_t{1} << 30;
    write_file(at("p.ips"), SMALL_PATCH);
    ASSERT_EQ(tarnfix({"make", "-o", "hack", "p.ips"}).exit_code, 0);
    const run_result small_info = tarnfix({"info", "hack"});
    ASSERT_EQ(small_info.exit_code, 0);

    // Sparse files: their sizes cost neither disk nor time until read.
    write_text(at("big.bin"), "");
    ASSERT_EQ(truncate(at("big.bin").c_str(), GIB), 0);
    write_file(at("long-hack"), read_file(at("hack")));
    ASSERT_EQ(truncate(at("long-hack").c_str(), GIB), 0);
    write_file(at("huge.ips"), SMALL_PATCH);
    ASSERT_EQ(truncate(at("huge.ips").c_str(), 5 * GIB), 0);
    // A file carrying a patch larger than the memory allowed: its size field, before the 40-byte
    // base record, says 300 MiB.
    constexpr uint32_t LARGE_PATCH = 300u << 20;
    bytes large = read_file(at("hack"));
    const size_t data_offset = large.size() - SMALL_PATCH.size();
    const size_t size_field = data_offset - 40 - 4;
    for (int i = 0; i < 4; ++i) large[size_field + size_t(i)] = uint8_t(LARGE_PATCH >> 8 * i);
    write_file(at("large-patch"), large);
    ASSERT_EQ(truncate(at("large-patch").c_str(), off_t(data_offset + LARGE_PATCH)), 0);

    struct command {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    const command commands[] = {
        {{"info", "big.bin"},
         1,
         "",
         "tarnfix: big.bin: not a tarnfix stub or self-patching file (no image anchor)\n"},
        {{"info", "long-hack"}, 0, small_info.out, ""},
        {{"make", "-o", "x", "huge.ips"},
         1,
         "",
         "tarnfix: huge.ips: 5368709120 bytes: larger than 4 GiB, which a stub cannot carry\n"},
        {{"extract", "large-patch", "-o", "x"}, 0, "", ""},
        // info judges a patch whole: one larger than the memory allowed is a message.
        {{"info", "large-patch"},
         1,
         "",
         "tarnfix: large-patch: 314572800 bytes of it do not fit in memory\n"},
    };
    run_options limited;
    limited.memory_limit = MEMORY_LIMIT;
    for (const command& test : commands) {
        const run_result result = tarnfix(test.args, limited);
        EXPECT_EQ(result.exit_code, test.exit_code) << test.args[1] << ": " << result.err;
        EXPECT_EQ(result.out, test.out) << test.args[1];
        EXPECT_EQ(result.err, test.err) << test.args[1];
    }
    struct stat extracted;
    ASSERT_EQ(stat(at("x").c_str(), &extracted), 0);
    EXPECT_EQ(extracted.st_size, off_t(LARGE_PATCH));
}

// Where the file system keeps no permission bits (fchmod fails with ENOSYS, as on FAT through
// FUSE), make and extract still write their output.
TEST_F(BuilderSafety, GoesOnWhereTheFileSystemKeepsNoPermissions)
{
    write_file(at("p.ips"), SMALL_PATCH);
    ASSERT_EQ(tarnfix({"make", "-o", "plain", "p.ips"}).exit_code, 0);
    run_options no_permissions;
    no_permissions.environment = {std::string("LD_PRELOAD=") + TARNFIX_FAULT_PRELOAD,
                                  "TARNFIX_FAULT_NO_CHMOD=1"};
    const run_result made = tarnfix({"make", "-o", "hack", "p.ips"}, no_permissions);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(read_file(at("hack")), read_file(at("plain")));
    const run_result extracted = tarnfix({"extract", "hack", "-o", "back.ips"}, no_permissions);
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(read_file(at("back.ips")), SMALL_PATCH);
}

// A stub cut short, or with a stretch cut out of its code, still has its anchor but would not
// start: make refuses it, for the stub of every platform built.
TEST_F(BuilderSafety, RefusesAStubThatIsNotAWholeProgram)
{
    write_file(at("p.ips"), SMALL_PATCH);
    for (const auto& stub : platform_stubs()) {
        const bytes whole = read_file(stub.second);
        bytes short_by_one(whole.begin(), whole.end() - 1);
        bytes without_code = whole;
        without_code.erase(without_code.begin() + long(whole.size() / 8),
                           without_code.begin() + long(whole.size() / 8) + 4096);
        for (const bytes& cut : {short_by_one, without_code}) {
            write_file(at("cut"), cut);
            const run_result refused = tarnfix({"make", "--stub", "cut", "-o", "hack", "p.ips"});
            EXPECT_EQ(refused.exit_code, 1) << stub.first;
            EXPECT_EQ(refused.err.rfind("tarnfix: cut: not a whole program (", 0), 0u)
                << stub.first << ": " << refused.err;
            EXPECT_NE(refused.err.find("): a file made from it would not start\n"),
                      std::string::npos)
                << refused.err;
            EXPECT_FALSE(file_present(at("hack")));
        }
        write_file(at("whole"), whole);
        EXPECT_EQ(tarnfix({"make", "--stub", "whole", "-o", "hack", "p.ips"}).exit_code, 0)
            << stub.first;
        remove(at("hack").c_str());
    }
}

// A BPS target larger than any console's storage or disc draws a warning in words; the file is
// still made.
TEST_F(BuilderSafety, WarnsOfATargetNoConsoleHolds)
{
    struct target {
        uint64_t size;
        std::string warning;
    };
    const target targets[] = {
        {64ull << 30, ""},
        {80ull << 30,
         "tarnfix: t.bps: warning: it makes a file of 80 GiB (85899345920 bytes), far larger "
         "than anything a console or disc holds\n"},
        {~0ull,
         "tarnfix: t.bps: warning: it makes a file of 15 EiB (18446744073709551615 bytes), far "
         "larger than anything a console or disc holds\n"},
    };
    for (const target& test : targets) {
        write_file(at("t.bps"), bps_of_target_size(test.size));
        const run_result made = tarnfix({"make", "-o", "hack", "t.bps"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(made.err, test.warning);
    }
}

// Failures say the system's reason; a file of another patch format is named, and --force is
// offered only for a damaged IPS patch.
TEST_F(BuilderSafety, MessagesSayWhy)
{
    write_file(at("p.ips"), SMALL_PATCH);
    write_file(at("cut.ips"), ips_builder().data(3, {1}).patch);
    write_file(at("p.xdelta"), {0xD6, 0xC3, 0xC4, 0x00, 0x05, 0x00});
    write_text(at("p.ups"), "UPS1\x10\x10");
    write_text(at("p.ppf"), "PPF30\x02 description");
    write_text(at("notes.txt"), "just some notes\n");
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);

    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const refusal refusals[] = {
        {{"make", "-o", "nowhere/hack", "p.ips"},
         "tarnfix: nowhere/hack: cannot be created: No such file or directory\n"},
        {{"make", "-o", "hack", "missing.ips"},
         "tarnfix: missing.ips: cannot be read: No such file or directory\n"},
        {{"make", "-o", "hack", "folder"}, "tarnfix: folder: not a regular file\n"},
        {{"make", "-o", "hack", "p.xdelta"},
         "tarnfix: p.xdelta: a VCDIFF patch is converted against the file it is for: give that "
         "file "
         "with --base\n"},
        {{"make", "--force", "-o", "hack", "p.xdelta"},
         "tarnfix: p.xdelta: a VCDIFF patch is converted against the file it is for: give that "
         "file "
         "with --base\n"},
        {{"make", "-o", "hack", "p.ups"},
         "tarnfix: p.ups: a UPS patch is converted against the file it is for: give that file "
         "with --base\n"},
        {{"make", "-o", "hack", "p.ppf"},
         "tarnfix: p.ppf: a PPF 3.0 patch is converted against the file it is for: give that file "
         "with --base\n"},
        {{"make", "-o", "hack", "notes.txt"},
         "tarnfix: notes.txt: not a patch of a format tarnfix knows (IPS, BPS, VCDIFF, UPS, "
         "PPF): a stub would refuse this patch: no \"PATCH\" header at byte 0\n"},
        {{"make", "-o", "hack", "cut.ips"},
         "tarnfix: cut.ips: a stub would refuse this patch: no end marker (\"EOF\") at byte 11 "
         "(--force embeds it as it is)\n"},
        {{"extract", "folder", "-o", "back.ips"}, "tarnfix: folder: not a regular file\n"},
    };
    for (const refusal& test : refusals) {
        const run_result refused = tarnfix(test.args);
        EXPECT_EQ(refused.exit_code, 1) << test.err;
        EXPECT_EQ(refused.err, test.err);
        EXPECT_FALSE(file_present(at("hack")));
    }
}

// info shows the comment and a BPS patch's metadata with control bytes escaped, so that an escape
// sequence cannot hide or rewrite the lines around it; other text shows as written.
TEST_F(BuilderSafety, InfoShowsControlBytesEscaped)
{
    const bytes none;
    tarnfix_model::bps_writer writer(none);
    writer.target_read({1, 2, 3});
    write_file(at("t.bps"), writer.finish("<title>A\x1b[1A\x1b[2KB\r\x07 \xC2\x9B"
                                          "2J \xC3\xA7</title>"));
    const run_result made =
        tarnfix({"make", "--comment", "Hack\x1b]0;owned\x07 1.0\x7f \xE7", "-o", "hack", "t.bps"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const run_result info = tarnfix({"info", "hack"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("\ncomment: Hack\\x1b]0;owned\\x07 1.0\\x7f \xE7\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\nmetadata: <title>A\\x1b[1A\\x1b[2KB\\x0d\\x07 \\xc2\\x9b"
                            "2J \xC3\xA7</title>\n"),
              std::string::npos)
        << info.out;
}

// info names what a file forced in carries: bytes of no format, or of another format (as an older
// tarnfix embedded a VCDIFF patch by force), are not called IPS.
TEST_F(BuilderSafety, InfoNamesAForcedPatchsFormat)
{
    struct carried {
        bytes start;
        std::string format;
    };
    const carried cases[] = {
        {to_bytes("IPS?"), "format: unknown (a stub reads it as IPS)\n"},
        {{0xD6, 0xC3, 0xC4, 0x00}, "format: VCDIFF (a stub reads it as IPS)\n"},
        {to_bytes("PATC"), "format: unknown (a stub reads it as IPS)\n"},
    };
    for (const carried& test : cases) {
        write_file(at("odd"), to_bytes("IPS?"));
        ASSERT_EQ(tarnfix({"make", "--force", "-o", "hack", "odd"}).exit_code, 0);
        bytes made = read_file(at("hack"));
        std::copy(test.start.begin(), test.start.end(), made.end() - 4);
        write_file(at("hack"), made);
        const run_result info = tarnfix({"info", "hack"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        EXPECT_NE(info.out.find("\n" + test.format + "patch size: 4 bytes\n"), std::string::npos)
            << info.out;
    }
}

}  // namespace
