// The self-patching file, run for real on real files without a terminal: whole transcripts, output
// files, and an input that is never changed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/bps_model.h"
#include "tests/support/ips_model.h"
#include "tests/support/traced_run.h"

using namespace tarnfix_test;

namespace {

const std::string COMMENT = "Test hack 1.0";

std::string banner(const std::string& comment = COMMENT)
{
    return "Tarnfix Self-patching file v1.0\n\n" + comment + "\n\n";
}

const std::string CLOSING = "\nPress any key to exit...\n";

bytes game()
{
    bytes contents(64);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(0x40 + i);
    return contents;
}

class StubRun : public ::testing::TestWithParam<stub_flavour> {
protected:
    const stub_flavour& flavour() const { return GetParam(); }
    std::string out(const std::string& extension) const { return flavour().stem + "." + extension; }
    std::string at(const std::string& name) const { return folder / name; }

    void make(const bytes& patch, const std::string& comment = COMMENT, bool force = false)
    {
        make_self_patching_file(flavour(), folder.path(), patch, comment, force);
    }
    run_result run(const std::vector<std::string>& args, run_options options = {})
    {
        return run_stub(flavour(), folder.path(), args, options);
    }
    void expect_transcript(const run_result& result, const std::string& text)
    {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, crlf(text));
    }

    temporary_folder folder;
};

TEST_P(StubRun, PatchesACopyBesideItself)
{
    make(ips_builder().data(2, {0xAA, 0xBB}).run(60, 8, 0xCC).end());
    write_file(at("game.sfc"), game());
    run_result result = run({"game.sfc", "ignored", "too"});
    expect_transcript(result, banner() + "IPS size - 23 Bytes\n\rOK\n" + CLOSING);

    bytes expected = game();
    expected[2] = 0xAA;
    expected[3] = 0xBB;
    expected.resize(68, 0xCC);
    for (size_t i = 60; i < 68; ++i) expected[i] = 0xCC;
    EXPECT_EQ(read_file(at("hack.sfc")), expected);
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

// However far the records reach into the input (a little way, most of it, past its end), the copy
// and the records together make what the model makes.
TEST_P(StubRun, RecordsReachingAnyDepthOfTheInputMakeTheModelsOutput)
{
    const bytes patches[] = {
        ips_builder().data(3, {1, 2}).end(),
        ips_builder().run(10, 30, 0x77).data(1, {9}).end(),
        ips_builder().data(50, {5, 5, 5, 5}).run(70, 3, 1).end(),
    };
    for (const bytes& patch : patches) {
        make(patch);
        write_file(at("game.sfc"), game());
        unlink(at("hack.sfc").c_str());
        run_result result = run({"game.sfc"});
        EXPECT_EQ(result.out, crlf(banner() + "IPS size - " + std::to_string(patch.size()) +
                                   " Bytes\n\rOK\n" + CLOSING));
        EXPECT_EQ(read_file(at("hack.sfc")), tarnfix_model::apply_model(patch, game()).output);
        EXPECT_EQ(read_file(at("game.sfc")), game());
    }
}

TEST_P(StubRun, WithoutAnArgumentShowsUsage)
{
    make(ips_builder().end());
    expect_transcript(run({}), banner() + "Usage : " + flavour().invoked + " < file >\n" + CLOSING);
}

struct failure_case {
    const char* name;
    bytes patch;
    const char* input;      // made as a copy of the game unless "missing", "folder" or "fifo"
    const char* extension;  // of the output
    const char* lines;      // between the banner and the closing line; %o is the output name
};

void PrintTo(const failure_case& test, std::ostream* stream)
{
    *stream << test.name;
}

std::string expand(const std::string& lines, const std::string& output)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines.compare(i, 2, "%o") == 0) {
            text += output;
            ++i;
        } else {
            text += lines[i];
        }
    }
    return text;
}

class StubFailure : public ::testing::TestWithParam<std::tuple<stub_flavour, failure_case>> {};

TEST_P(StubFailure, SaysWhyAndLeavesNoOutput)
{
    const stub_flavour& flavour = std::get<0>(GetParam());
    const failure_case& test = std::get<1>(GetParam());
    temporary_folder folder;
    make_self_patching_file(flavour, folder.path(), test.patch, COMMENT, true);
    const std::string input = test.input;
    if (input == "folder")
        mkdir((folder / input).c_str(), 0755);
    else if (input == "fifo")
        mkfifo((folder / input).c_str(), 0644);
    else if (input != "missing" && input[0] != '/')
        write_file(folder / input, game());

    run_result result = run_stub(flavour, folder.path(), {input});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              crlf(banner() + expand(test.lines, flavour.stem + "." + test.extension) + CLOSING));
    EXPECT_FALSE(file_present(folder / ("hack." + std::string(test.extension))));
    std::set<std::string> left = folder_entries(folder.path());
    left.erase(flavour.file_name);
    left.erase(input);
    EXPECT_EQ(left, std::set<std::string>{}) << "left behind";
    if (input != "missing" && input != "folder" && input != "fifo" && input[0] != '/') {
        EXPECT_EQ(read_file(folder / input), game());
    }
}

const failure_case FAILURES[] = {
    {"missing_input", ips_builder().end(), "missing", "missing", "ERROR : Failed to copy file\n"},
    {"folder_as_input", ips_builder().end(), "folder", "folder", "ERROR : Failed to copy file\n"},
    {"fifo_as_input", ips_builder().end(), "fifo", "fifo", "ERROR : Failed to copy file\n"},
    {"device_as_input", ips_builder().end(), "/dev/zero", "zero", "ERROR : Failed to copy file\n"},
    {"bad_header",
     {'P', 'A', 'T', 'C', 'X', 0, 0, 1, 0, 1, 1, 'E', 'O', 'F'},
     "game.sfc",
     "sfc",
     "IPS size - 14 Bytes\nERROR : Can't find IPS header\n"},
    {"empty_patch", {}, "game.sfc", "sfc", "IPS size - 0 Bytes\nERROR : Can't find IPS header\n"},
    {"missing_end_marker", ips_builder().data(1, {1, 2, 3}).patch, "game.sfc", "sfc",
     "IPS size - 13 Bytes\n\rERROR : Can't find EOF[0x000d]\n"},
    {"cut_off_record", ips_builder().raw({0, 0, 16, 0, 16, 1, 2, 3, 4}).patch, "game.sfc", "sfc",
     "IPS size - 14 Bytes\n\rERROR : Can't find EOF[0x001a]\n"},
};

std::string failure_name(
    const ::testing::TestParamInfo<std::tuple<stub_flavour, failure_case>>& info)
{
    return std::get<0>(info.param).label + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Stubs, StubFailure,
                         ::testing::Combine(::testing::ValuesIn(stub_flavours()),
                                            ::testing::ValuesIn(FAILURES)),
                         failure_name);

// Started by a name that is not its file's (on Windows, typed without its extension), the stub
// still reads its patch from the file the system started, and names the output after the name.
TEST_P(StubRun, StartedByANameThatNamesNoFileStillPatches)
{
    make(ips_builder().data(1, {'!'}).end());
    write_file(at("game.sfc"), game());
    run_options options;
    options.argv0 = flavour().bare_name;
    expect_transcript(run({"game.sfc"}, options),
                      banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    bytes expected = game();
    expected[1] = '!';
    EXPECT_EQ(read_file(at(flavour().bare_name + ".sfc")), expected);
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

// A self-patching file found through the search path, started by its bare name from the player's
// folder: the patch comes from the file found, the output goes into the player's folder.
TEST_P(StubRun, StartedThroughTheSearchPathPatchesInTheCurrentFolder)
{
    if (flavour().wine) GTEST_SKIP() << "the search path is the Linux shell's here";
    mkdir(at("bin").c_str(), 0755);
    mkdir(at("roms").c_str(), 0755);
    make_self_patching_file(flavour(), at("bin"), ips_builder().data(0, {'!'}).end(), COMMENT);
    write_file(at("roms/game.gb"), game());
    run_options options;
    options.cwd = at("roms");
    // Without a binfmt registration qemu is given the file the search would find, as the kernel is.
    options.argv0 = flavour().qemu ? "hack" : "";
    run_result result =
        flavour().qemu
            ? run_linux_program(flavour(), at("bin/hack"), {"game.gb"}, options)
            : run_program("/usr/bin/env",
                          {"PATH=" + at("bin") + ":/usr/bin:/bin", "hack", "game.gb"}, options);
    expect_transcript(result, banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    bytes expected = game();
    expected[0] = '!';
    EXPECT_EQ(read_file(at("roms/hack.gb")), expected);
    EXPECT_FALSE(file_present(at("bin/hack.gb")));
}

// The guard knows the stub's file as the system started it, so an output that would be that file
// is refused even when argv[0] names no file.
TEST_P(StubRun, OutputThatWouldBeItsOwnFileIsRefusedWhateverItsName)
{
    if (flavour().wine) GTEST_SKIP() << "Windows finds a program by its .exe name only";
    make(ips_builder().data(0, {'!'}).end());
    rename(at(flavour().file_name).c_str(), at("hack.sfc").c_str());
    const bytes stub_before = read_file(at("hack.sfc"));
    write_file(at("game.sfc"), game());
    run_options options;
    options.argv0 = "hack";
    options.cwd = folder.path();
    expect_transcript(run_linux_program(flavour(), at("hack.sfc"), {"game.sfc"}, options),
                      banner() + "Error : Can't copy file\n" + CLOSING);
    EXPECT_EQ(read_file(at("hack.sfc")), stub_before);
}

// Only the file names' dots count, and the output lies beside the stub as it was named.
TEST_P(StubRun, NamesTheOutputFromTheFileNamesAlone)
{
    make(ips_builder().data(0, {'!'}).end());
    mkdir(at("roms.v1").c_str(), 0755);
    mkdir(at("work").c_str(), 0755);
    write_file(at("roms.v1/game.gb"), game());
    write_file(at("roms.v1/game"), game());
    const std::string s = flavour().separator;
    const std::string parent_stub = ".." + s + flavour().file_name;
    struct naming_row {
        std::string folder;  // where the stub is started, below the test's folder
        std::string stub;    // as typed
        std::string input;
        std::string output;  // as the stub names it
        std::string file;    // where that is, from the test's folder
    };
    const naming_row rows[] = {
        {"work", parent_stub, ".." + s + "roms.v1" + s + "game.gb", ".." + s + "hack.gb",
         "hack.gb"},
        {"", flavour().invoked, "roms.v1" + s + "game", flavour().stem + ".game", "hack.game"},
        {"", flavour().invoked, "roms.v1/game.gb", flavour().stem + ".gb", "hack.gb"},
    };
    for (const naming_row& row : rows) {
        run_options options;
        options.argv0 = row.stub;
        if (!row.folder.empty()) options.cwd = at(row.folder);
        run_result result = run_stub(flavour(), folder.path(), {row.input}, options);
        bytes expected = game();
        expected[0] = '!';
        expect_transcript(result, banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
        EXPECT_EQ(read_file(at(row.file)), expected) << row.output;
        unlink(at(row.file).c_str());
    }
}

// The name an author chose replaces the stub's own, however the stub is started, and the output
// still goes beside it; the transcript is as ever.
TEST_P(StubRun, ChosenNameNamesTheOutput)
{
    write_file(at("p.ips"), ips_builder().data(0, {'!'}).end());
    run_result made = run_program(
        builder_path(), {"make", "--stub", flavour().bare_stub, "--name", "MyHack v1.2",
                         "--comment", COMMENT, "-o", at(flavour().file_name), at("p.ips")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    mkdir(at("work").c_str(), 0755);
    write_file(at("game.sfc"), game());
    bytes expected = game();
    expected[0] = '!';
    const std::string s = flavour().separator;
    struct start {
        std::string folder;
        std::string stub;
        std::string input;
    };
    for (const start& row : {start{"", flavour().invoked, "game.sfc"},
                             start{"work", ".." + s + flavour().file_name, ".." + s + "game.sfc"},
                             start{"", flavour().bare_name, "game.sfc"}}) {
        run_options options;
        options.argv0 = row.stub;
        if (!row.folder.empty()) options.cwd = at(row.folder);
        expect_transcript(run({row.input}, options),
                          banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
        EXPECT_EQ(read_file(at("MyHack v1.2.sfc")), expected) << row.stub;
        unlink(at("MyHack v1.2.sfc").c_str());
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{flavour().file_name, "game.sfc", "p.ips", "work"}));
    }
}

TEST_P(StubRun, DamagedStubFileCannotLoad)
{
    make(ips_builder().data(0, bytes(100, 1)).end());
    bytes self = read_file(at(flavour().file_name));
    self.resize(self.size() - 10);
    write_file(at(flavour().file_name), self);
    chmod(at(flavour().file_name).c_str(), 0755);
    write_file(at("game.sfc"), game());
    expect_transcript(run({"game.sfc"}), banner() + "ERROR : Failed to initialize\n" + CLOSING);
    EXPECT_FALSE(file_present(at("hack.sfc")));
}

TEST_P(StubRun, CommentIsPrintedAsItsBytes)
{
    const std::string comment = "100% sure: %s%n%x%%";
    make(ips_builder().end(), comment);
    expect_transcript(run({}),
                      banner(comment) + "Usage : " + flavour().invoked + " < file >\n" + CLOSING);
}

TEST_P(StubRun, OutputNameThatDoesNotFitTouchesNothing)
{
    make(ips_builder().end());
    const std::string input = "game." + std::string(255, 'x');
    expect_transcript(run({input}), banner() + "ERROR : Output name too long\n" + CLOSING);
}

// A file manager starts a stub by its full path, however deep its folder: Linux names the output
// beside it within what its file systems take.
TEST_P(StubRun, StartedByALongFullPathPatches)
{
    if (flavour().wine) GTEST_SKIP() << "Windows keeps its 260-byte names";
    std::string deep = folder.path();
    for (const char* part : {"/a folder of games that has a rather long name, as they do",
                             "/another one with a long name, as a collection sorted by hand has",
                             "/one more level of folders, named by a player who likes detail",
                             "/and the last of them, where the hack was unpacked to",
                             "/hacks downloaded this year, sorted by the game they are for"})
        mkdir((deep += part).c_str(), 0755);
    const std::string stub = deep + "/" + flavour().file_name;
    ASSERT_GT(stub.size(), 284u);
    make_self_patching_file(flavour(), deep, ips_builder().data(0, {'!'}).end(), COMMENT);
    write_file(at("game.sfc"), game());
    run_options options;
    options.argv0 = stub;
    expect_transcript(run_linux_program(flavour(), stub, {at("game.sfc")}, options),
                      banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    bytes expected = game();
    expected[0] = '!';
    EXPECT_EQ(read_file(deep + "/hack.sfc"), expected);
}

// A write over the file-size limit fails at the records; the run says so and removes the output.
TEST_P(StubRun, FailedWriteDeletesTheOutput)
{
    if (flavour().wine) GTEST_SKIP() << "Wine ignores the file-size limit of its Linux process";
    make(ips_builder().data(1, {9}).data(20000, bytes(100, 7)).end());
    write_file(at("game.sfc"), game());
    run_options options;
    options.file_size_limit = 8192;
    expect_transcript(run({"game.sfc"}, options),
                      banner() + "IPS size - 119 Bytes\n\rERROR : Failed to write " + out("sfc") +
                          "\n" + CLOSING);
    EXPECT_FALSE(file_present(at("hack.sfc")));
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

// The copy over the limit fails too, and leaves nothing half-made.
TEST_P(StubRun, FailedCopyLeavesNothing)
{
    if (flavour().wine) GTEST_SKIP() << "Wine ignores the file-size limit of its Linux process";
    make(ips_builder().end());
    write_file(at("big.sfc"), bytes(64 * 1024, 3));
    run_options options;
    options.file_size_limit = 8192;
    expect_transcript(run({"big.sfc"}, options),
                      banner() + "ERROR : Failed to copy file\n" + CLOSING);
    EXPECT_FALSE(file_present(at("hack.sfc")));
}

TEST_P(StubRun, CopyTakesTheInputsPermissionsMadeWritable)
{
    if (flavour().wine) GTEST_SKIP() << "permission bits are a Linux matter";
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    chmod(at("game.sfc").c_str(), 0444);
    expect_transcript(run({"game.sfc"}), banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    struct stat output_stat;
    ASSERT_EQ(stat(at("hack.sfc").c_str(), &output_stat), 0);
    EXPECT_EQ(output_stat.st_mode & 0777, 0644u);
}

// With no terminal the question can never be answered: the answer is no and nothing changes.
TEST_P(StubRun, WithoutATerminalTheQuestionIsAnsweredNo)
{
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    write_text(at("hack.sfc"), "an older output");
    chmod(at("hack.sfc").c_str(), 0444);
    expect_transcript(run({"game.sfc"}), banner() + "Warning : " + out("sfc") +
                                             " already exists. Overwrite?[y/n]\n" + CLOSING);
    EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("an older output"));
    struct stat output_stat;
    ASSERT_EQ(stat(at("hack.sfc").c_str(), &output_stat), 0);
    EXPECT_EQ(output_stat.st_mode & 0777, 0444u);
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

TEST_P(StubRun, InputThatIsTheOutputIsRefused)
{
    make(ips_builder().data(0, {1}).end());
    write_text(at("hack.sfc"), "the player's file");
    const std::string other_spelling = flavour().wine ? ".\\HACK.SFC" : "hack.sfc";
    for (const std::string& input : {out("sfc"), other_spelling}) {
        expect_transcript(run({input}), banner() + "Error : Can't copy file\n" + CLOSING);
        EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("the player's file")) << input;
    }
}

// The self-patching file of flavour run traced: natively, or through the qemu that runs it, whose
// system calls are the stub's own as qemu passes them on.
traced_result run_traced_stub(const stub_flavour& flavour, const std::string& file,
                              const std::vector<std::string>& args, traced_options options,
                              const syscall_point* point = nullptr, int signal_number = 0)
{
    if (!flavour.qemu) return run_traced(file, args, options, point, signal_number);
    std::vector<std::string> words;
    const std::string qemu = under_qemu(file, args, options.argv0, &words);
    options.argv0.clear();
    return run_traced(qemu, words, options, point, signal_number);
}

// An ending signal during the copy or the records removes what the run made; the process ends by
// it, and the input is untouched. The signal comes at a chosen system call of the run, so the test
// does not depend on how fast the copy is.
TEST_P(StubRun, InterruptedRunLeavesNoOutput)
{
    if (flavour().wine)
        GTEST_SKIP() << "Windows ends a program at once on its console's control events";
    struct interruption {
        const char* phase;
        int number;
        syscall_point point;
    };
    // Records in the first windows of the head and one far beyond, over an input of 64 MiB of
    // data (a hole would not be copied): the copy takes several requests, the head with them, and
    // the records write the three windows they touch.
    make(ips_builder().data(1, {9}).data(300000, {1, 2, 3}).run(900000, 100, 7).end());
    const off_t size = off_t{64} << 20;
    bytes contents(static_cast<size_t>(size));
    for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = uint8_t(i >> 12);
    write_file(at("game.sfc"), contents);
    struct stat before;
    ASSERT_EQ(stat(at("game.sfc").c_str(), &before), 0);
    for (interruption test : {interruption{"copy", SIGINT, {SYS_copy_file_range, 2}},
                              {"copy", SIGHUP, {SYS_copy_file_range, 1}},
                              {"records", SIGTERM, {SYS_pwrite64, 2}},
                              {"records", SIGINT, {SYS_pwrite64, 1, true}},
                              {"records done", SIGQUIT, {SYS_pwrite64, 3, true}}}) {
        traced_options options;
        options.cwd = folder.path();
        options.argv0 = "./hack";
        traced_result result = run_traced_stub(flavour(), at(flavour().file_name), {"game.sfc"},
                                               options, &test.point, test.number);
        EXPECT_TRUE(result.reached) << test.phase;
        EXPECT_EQ(result.signal, test.number) << test.phase << ": " << result.out;
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{flavour().file_name, "game.sfc"}))
            << test.phase;
        struct stat input_stat;
        ASSERT_EQ(stat(at("game.sfc").c_str(), &input_stat), 0);
        EXPECT_EQ(input_stat.st_size, size);
        EXPECT_EQ(input_stat.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the input was written";
        EXPECT_EQ(input_stat.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the input was written";
        EXPECT_TRUE(read_file(at("game.sfc")) == contents) << "the input was written";
    }
}

// The Linux stub with faults of the file system preloaded, switched on by the names given.
run_options with_faults(std::initializer_list<const char*> faults)
{
    run_options options;
    options.environment.push_back(std::string("LD_PRELOAD=") + TARNFIX_FAULT_PRELOAD);
    for (const char* name : faults) options.environment.push_back(std::string(name) + "=1");
    return options;
}

// An input on another file system (where copy_file_range says EXDEV) is copied by reading and
// writing, to the same output.
// A disc image with holes: the copy keeps them holes instead of writing their zeros, so that the
// output takes no more room than the input; its bytes are the patched input's all the same, a hole
// at the end included.
TEST_P(StubRun, HolesOfTheInputStayHoles)
{
    if (flavour().wine) GTEST_SKIP() << "the Windows copy reads and writes every byte";
    const bytes patch = ips_builder().data(5, {1, 2, 3}).run(70000, 9, 0xEE).end();
    make(patch);
    const off_t size = off_t{64} << 20;
    bytes ends(1 << 20);
    for (size_t i = 0; i < ends.size(); ++i) ends[i] = uint8_t(i * 7 + (i >> 12));
    for (const off_t tail_data : {size - off_t(ends.size()), off_t(0)}) {
        SCOPED_TRACE(tail_data == 0 ? "a hole at the end" : "data at the end");
        write_file(at("game.sfc"), ends);
        ASSERT_EQ(truncate(at("game.sfc").c_str(), size), 0);
        if (tail_data != 0) {
            const int fd = open(at("game.sfc").c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, ends.data(), ends.size(), tail_data), ssize_t(ends.size()));
            close(fd);
        }
        struct stat input_stat;
        ASSERT_EQ(stat(at("game.sfc").c_str(), &input_stat), 0);
        if (input_stat.st_blocks * 512 >= size) GTEST_SKIP() << "the file system keeps no holes";
        expect_transcript(
            run({"game.sfc"}),
            banner() + "IPS size - " + std::to_string(patch.size()) + " Bytes\n\rOK\n" + CLOSING);
        bytes expected = read_file(at("game.sfc"));
        expected = tarnfix_model::apply_model(patch, expected).output;
        EXPECT_TRUE(read_file(at("hack.sfc")) == expected);
        struct stat output_stat;
        ASSERT_EQ(stat(at("hack.sfc").c_str(), &output_stat), 0);
        EXPECT_LE(output_stat.st_blocks * 512, input_stat.st_blocks * 512 + (1 << 20))
            << "the holes were written";
        unlink(at("hack.sfc").c_str());
    }
}

TEST_P(StubRun, InputOnAnotherFileSystemIsCopiedByReadAndWrite)
{
    if (flavour().wine) GTEST_SKIP() << "the read and write copy is the Linux stub's";
    const bytes patch = ips_builder().data(5, {1, 2, 3}).run(70000, 9, 0xEE).end();
    make(patch);
    bytes contents(3 << 20);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 7 + (i >> 12));
    const bytes expected = tarnfix_model::apply_model(patch, contents).output;

    // Where /dev/shm is another file system the kernel itself refuses the fast copy; the same
    // refusal preloaded covers machines where it is not.
    char shm_pattern[] = "/dev/shm/tarnfix-test-XXXXXX";
    const char* shm = mkdtemp(shm_pattern);
    struct stat shm_stat;
    struct stat folder_stat;
    const bool other_file_system = shm && stat(shm, &shm_stat) == 0 &&
                                   stat(folder.path().c_str(), &folder_stat) == 0 &&
                                   shm_stat.st_dev != folder_stat.st_dev;
    if (other_file_system) {
        const std::string input = std::string(shm) + "/game.sfc";
        write_file(input, contents);
        traced_options options;
        options.cwd = folder.path();
        options.argv0 = "./hack";
        traced_result result =
            run_traced_stub(flavour(), at(flavour().file_name), {input}, options);
        unlink(input.c_str());
        EXPECT_EQ(result.out, crlf(banner() + "IPS size - " + std::to_string(patch.size()) +
                                   " Bytes\n\rOK\n" + CLOSING));
        EXPECT_EQ(result.calls[SYS_copy_file_range], 1) << "one try, then read and write";
        EXPECT_GE(result.calls[SYS_pwrite64], 3 << 4) << "the copy in pieces of 64 KiB";
        EXPECT_EQ(read_file(at("hack.sfc")), expected);
        unlink(at("hack.sfc").c_str());
    }
    if (shm) rmdir(shm);

    if (flavour().qemu) return;  // the faults below are preloaded into x86-64 programs
    write_file(at("game.sfc"), contents);
    expect_transcript(
        run({"game.sfc"}, with_faults({"TARNFIX_FAULT_NO_COPY_RANGE"})),
        banner() + "IPS size - " + std::to_string(patch.size()) + " Bytes\n\rOK\n" + CLOSING);
    EXPECT_EQ(read_file(at("hack.sfc")), expected);
    EXPECT_EQ(read_file(at("game.sfc")), contents);
}

// A write that takes nothing fails the copy instead of being tried for ever.
TEST_P(StubRun, WriteThatTakesNothingFailsTheCopy)
{
    if (flavour().wine) GTEST_SKIP() << "the read and write copy is the Linux stub's";
    if (flavour().qemu)
        GTEST_SKIP() << "its faults are preloaded from an x86-64 library into the C library's "
                        "calls, which an ARM stub under qemu does not take";
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    run_options options =
        with_faults({"TARNFIX_FAULT_NO_COPY_RANGE", "TARNFIX_FAULT_WRITES_NOTHING"});
    options.timeout_seconds = 20;
    expect_transcript(run({"game.sfc"}, options),
                      banner() + "ERROR : Failed to copy file\n" + CLOSING);
    EXPECT_EQ(folder_entries(folder.path()),
              (std::set<std::string>{flavour().file_name, "game.sfc"}));
}

// Where the file system makes no unnamed files, the output is made as TARGET.tarnfix-part-XXXXXX:
// a run that succeeds, fails or is ended by a signal leaves none; only SIGKILL can, and then the
// output's name is untouched.
TEST_P(StubRun, PartFileWhereUnnamedFilesAreRefused)
{
    if (flavour().wine) GTEST_SKIP() << "unnamed files are the Linux stub's";
    if (flavour().qemu)
        GTEST_SKIP() << "its faults are preloaded from an x86-64 library into the C library's "
                        "calls, which an ARM stub under qemu does not take";
    const run_options faults = with_faults({"TARNFIX_FAULT_NO_TMPFILE"});
    const std::set<std::string> before = {flavour().file_name, "game.sfc"};
    write_file(at("game.sfc"), game());

    make(ips_builder().data(2, {0xAA}).end());
    expect_transcript(run({"game.sfc"}, faults),
                      banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    bytes patched = game();
    patched[2] = 0xAA;
    EXPECT_EQ(read_file(at("hack.sfc")), patched);
    EXPECT_EQ(folder_entries(folder.path()),
              (std::set<std::string>{flavour().file_name, "game.sfc", "hack.sfc"}));
    unlink(at("hack.sfc").c_str());

    make(ips_builder().data(2, {0xAA}).patch, COMMENT, true);
    expect_transcript(
        run({"game.sfc"}, faults),
        banner() + "IPS size - 11 Bytes\n\rERROR : Can't find EOF[0x000b]\n" + CLOSING);
    EXPECT_EQ(folder_entries(folder.path()), before);

    traced_options options;
    options.cwd = folder.path();
    options.argv0 = "./hack";
    options.environment = faults.environment;
    const syscall_point records = {SYS_pwrite64, 1};
    traced_result ended =
        run_traced(at(flavour().file_name), {"game.sfc"}, options, &records, SIGTERM);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(folder_entries(folder.path()), before);

    traced_result killed =
        run_traced(at(flavour().file_name), {"game.sfc"}, options, &records, SIGKILL);
    EXPECT_EQ(killed.signal, SIGKILL);
    std::set<std::string> left = folder_entries(folder.path());
    ASSERT_EQ(left.size(), 3u);
    for (const std::string& name : before) left.erase(name);
    EXPECT_EQ(left.begin()->rfind("hack.sfc.tarnfix-part-", 0), 0u) << *left.begin();
    EXPECT_EQ(left.begin()->size(), std::string("hack.sfc.tarnfix-part-XXXXXX").size());
}

// A file that takes the output's name during a run, where there was none at the question, is not
// replaced unasked: the question comes then (answered no without a terminal), whether the new file
// is unnamed until linked or a part file moved into place, for a plain and a checked run.
TEST_P(StubRun, NameTakenDuringTheRunIsNotReplacedUnasked)
{
    if (flavour().wine) GTEST_SKIP() << "the name is taken by a library preloaded into Linux";
    if (flavour().qemu)
        GTEST_SKIP() << "its faults are preloaded from an x86-64 library into the C library's "
                        "calls, which an ARM stub under qemu does not take";
    const bytes source = game();
    tarnfix_model::bps_writer writer(source);
    writer.source_read(10).target_read({1, 2, 3});
    const bytes bps = writer.finish();
    const std::string question = "Warning : " + out("sfc") + " already exists. Overwrite?[y/n]\n";
    const std::string checked = "BPS size - " + std::to_string(bps.size()) +
                                " Bytes\nChecked : 64 bytes, CRC32 " +
                                hex32(reference_crc32(game())) + "\n";
    for (const bool part_file : {false, true}) {
        for (const bool checked_run : {false, true}) {
            SCOPED_TRACE(std::string(part_file ? "part file" : "unnamed file") +
                         (checked_run ? ", BPS" : ", IPS"));
            make(checked_run ? bps : ips_builder().data(2, {0xAA}).end());
            write_file(at("game.sfc"), game());
            const run_options faults =
                part_file ? with_faults({"TARNFIX_FAULT_TAKE_NAME", "TARNFIX_FAULT_NO_TMPFILE"})
                          : with_faults({"TARNFIX_FAULT_TAKE_NAME"});
            expect_transcript(
                run({"game.sfc"}, faults),
                banner() + (checked_run ? checked : "IPS size - 14 Bytes\n") + question + CLOSING);
            EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("planted"));
            EXPECT_EQ(folder_entries(folder.path()),
                      (std::set<std::string>{flavour().file_name, "game.sfc", "hack.sfc"}));
            unlink(at("hack.sfc").c_str());
        }
    }
}

// An input changed during the run (here its times set by another program, as a save would) gives
// no output, in a plain and in a checked run: what was read may be neither the old file nor the
// new.
TEST_P(StubRun, InputChangedDuringTheRunGivesNoOutput)
{
    if (flavour().wine) GTEST_SKIP() << "the change comes from a library preloaded into Linux";
    if (flavour().qemu)
        GTEST_SKIP() << "its faults are preloaded from an x86-64 library into the C library's "
                        "calls, which an ARM stub under qemu does not take";
    const bytes source = game();
    tarnfix_model::bps_writer writer(source);
    writer.source_read(10).target_read({1, 2, 3});
    const std::string changed = "\rERROR : The file changed while it was being patched\n";
    for (const bool checked_run : {false, true}) {
        SCOPED_TRACE(checked_run ? "BPS" : "IPS");
        make(checked_run ? writer.finish() : ips_builder().data(2, {0xAA}).end());
        write_file(at("game.sfc"), source);
        run_options options = with_faults({});
        options.environment.push_back("TARNFIX_FAULT_TOUCH=" + at("game.sfc"));
        expect_transcript(
            run({"game.sfc"}, options),
            banner() + (checked_run ? "" : "IPS size - 14 Bytes\n") + changed + CLOSING);
        EXPECT_EQ(folder_entries(folder.path()),
                  (std::set<std::string>{flavour().file_name, "game.sfc"}));
        EXPECT_EQ(read_file(at("game.sfc")), source);
    }
}

// A file system that keeps no permission bits (FAT through FUSE refuses fchmod) still gets the
// output.
TEST_P(StubRun, FileSystemWithoutPermissionBitsStillGetsTheOutput)
{
    if (flavour().wine) GTEST_SKIP() << "permission bits are a Linux matter";
    if (flavour().qemu)
        GTEST_SKIP() << "its faults are preloaded from an x86-64 library into the C library's "
                        "calls, which an ARM stub under qemu does not take";
    make(ips_builder().data(2, {0xAA}).end());
    write_file(at("game.sfc"), game());
    expect_transcript(run({"game.sfc"}, with_faults({"TARNFIX_FAULT_NO_CHMOD"})),
                      banner() + "IPS size - 14 Bytes\n\rOK\n" + CLOSING);
    bytes patched = game();
    patched[2] = 0xAA;
    EXPECT_EQ(read_file(at("hack.sfc")), patched);
}

// An output that exists but cannot be read is still one the run would replace: it gets the
// question (answered no without a terminal) and stays as it is.
TEST_P(StubRun, WriteOnlyOutputGetsTheQuestion)
{
    if (flavour().wine) GTEST_SKIP() << "permission bits are a Linux matter";
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    write_text(at("hack.sfc"), "an older output");
    chmod(folder.path().c_str(), 0777);
    chmod(at("hack.sfc").c_str(), 0200);
    if (getuid() == 0) {
        ASSERT_EQ(chown(at("hack.sfc").c_str(), 65534, 65534), 0);
    }
    run_options options;
    options.as_nobody = true;
    expect_transcript(
        run({"game.sfc"}, options),
        banner() + "Warning : " + out("sfc") + " already exists. Overwrite?[y/n]\n" + CLOSING);
    EXPECT_EQ(read_file(at("hack.sfc")), to_bytes("an older output"));
}

// Permission faults. As root, permission bits stop nothing, so the stub then runs as nobody.
TEST_P(StubRun, FolderThatCannotBeWrittenGetsNoOutput)
{
    if (flavour().wine) GTEST_SKIP() << "permission bits are a Linux matter";
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    chmod(folder.path().c_str(), 0555);
    run_options options;
    options.as_nobody = true;
    expect_transcript(run({"game.sfc"}, options),
                      banner() + "ERROR : Failed to copy file\n" + CLOSING);
    chmod(folder.path().c_str(), 0755);
    EXPECT_FALSE(file_present(at("hack.sfc")));
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

TEST_P(StubRun, UnreadableStubCannotLoad)
{
    if (flavour().wine) GTEST_SKIP() << "permission bits are a Linux matter";
    if (flavour().qemu)
        GTEST_SKIP() << "qemu-aarch64 reads a program's file to start it, which an execute-only "
                        "file denies; only the kernel starts one without reading it";
    make(ips_builder().data(0, {1}).end());
    write_file(at("game.sfc"), game());
    chmod(folder.path().c_str(), 0777);
    chmod(at(flavour().file_name).c_str(), 0111);
    run_options options;
    options.as_nobody = true;
    expect_transcript(run({"game.sfc"}, options),
                      banner() + "ERROR : Failed to initialize\n" + CLOSING);
    EXPECT_FALSE(file_present(at("hack.sfc")));
    EXPECT_EQ(read_file(at("game.sfc")), game());
}

std::string flavour_name(const ::testing::TestParamInfo<stub_flavour>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Stubs, StubRun, ::testing::ValuesIn(stub_flavours()), flavour_name);

}  // namespace
