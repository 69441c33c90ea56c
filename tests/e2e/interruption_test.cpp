// Runs on a 512 MiB input killed with SIGKILL at exact moments of their work: during the copy, the
// records and the move into place. Each moment is a system call of the run, met under ptrace, so
// the test does not depend on how fast this machine copies. After each kill the output's name holds
// nothing, the old output or the whole new one, and no part file is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/e2e/stub_flavours.h"
#include "tests/support/ips_model.h"
#include "tests/support/traced_run.h"

using namespace tarnfix_test;

namespace {

constexpr off_t INPUT_SIZE = off_t{512} << 20;
// The records write below 16 MiB + 64 KiB; the model checks this much of the output.
constexpr size_t MODELLED = size_t{32} << 20;

bytes old_output()
{
    return to_bytes("an older hack.sfc");
}

// 20,000 small records over the 16 MiB the format reaches, and a few runs.
bytes many_records()
{
    ips_builder patch;
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1103515245u + 12345u;
        uint32_t offset = (state >> 4) % 0xFFFF00;
        if (offset == 0x454F46) ++offset;
        bytes block(1 + i % 64, uint8_t(state >> 24));
        patch.data(offset, block);
    }
    for (uint32_t offset : {0u, 0x800000u, 0xFFFF00u}) patch.run(offset, 0xFFFF, 0x5A);
    return patch.end();
}

bytes read_part(const std::string& path, off_t offset, size_t length)
{
    bytes part(length);
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, part.data(), length, offset) : -1;
    if (fd >= 0) close(fd);
    part.resize(got > 0 ? size_t(got) : 0);
    return part;
}

bool same_files(const std::string& first, const std::string& second)
{
    struct stat a;
    struct stat b;
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0 || a.st_size != b.st_size)
        return false;
    constexpr size_t CHUNK = 8 << 20;
    for (off_t at = 0; at < a.st_size; at += off_t(CHUNK))
        if (read_part(first, at, CHUNK) != read_part(second, at, CHUNK)) return false;
    return true;
}

// The input, the self-patching file and the whole, correct output, made once for all the runs.
struct killing_ground {
    temporary_folder shared;
    std::string input = shared / "game.sfc";
    std::string reference = shared / "reference.sfc";
    bytes patch = many_records();
    bytes head = bytes(1 << 20);

    killing_ground()
    {
        // Bytes of its own at both ends, data between: the copy keeps a hole of the input a hole,
        // and the runs are interrupted between its requests, which data takes.
        for (size_t i = 0; i < head.size(); ++i) head[i] = uint8_t(i * 31 + (i >> 9));
        int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("open");
        bytes filler(size_t{8} << 20, 0x5A);
        for (off_t at = 0; at < INPUT_SIZE; at += off_t(filler.size()))
            if (pwrite(fd, filler.data(), filler.size(), at) != ssize_t(filler.size()))
                throw std::runtime_error("write");
        pwrite(fd, head.data(), head.size(), 0);
        pwrite(fd, head.data(), head.size(), INPUT_SIZE - off_t(head.size()));
        close(fd);
    }
};

killing_ground& ground()
{
    static killing_ground made;
    return made;
}

enum expected_state { OLD, NEW, EITHER };

struct kill_point {
    std::string label;
    syscall_point point;
    expected_state expected;   // OLD: the name as it was before the run
    bool leaves_part = false;  // killed between the link and the rename of a replacement
};

class KilledRun : public ::testing::TestWithParam<bool> {
protected:
    bool replacing() const { return GetParam(); }

    void SetUp() override
    {
        make_self_patching_file(stub_flavours().front(), folder.path(), ground().patch, "Killed");
        reset();
    }

    // The folder as a run finds it: the stub, and the old output when replacing.
    void reset()
    {
        for (const std::string& name : folder_entries(folder.path()))
            if (name != "hack") unlink((folder / name).c_str());
        if (replacing()) {
            write_file(folder / "hack.sfc", old_output());
            chmod((folder / "hack.sfc").c_str(), 0444);
        }
    }

    // Answered y on a terminal when replacing; the closing wait takes the next key.
    traced_result run(const syscall_point* point)
    {
        traced_options options;
        options.cwd = folder.path();
        options.argv0 = "./hack";
        options.terminal = replacing();
        options.typed = "yk";
        return run_traced(folder / "hack", {ground().input}, options, point, SIGKILL);
    }

    // What the output's name holds: "nothing", "old" or "new"; anything else fails the test.
    std::string state_of_output()
    {
        const std::string output = folder / "hack.sfc";
        if (!file_present(output)) {
            EXPECT_FALSE(replacing()) << "the old output is gone";
            return "nothing";
        }
        struct stat output_stat;
        stat(output.c_str(), &output_stat);
        if (replacing() && read_file(output) == old_output()) {
            EXPECT_EQ(output_stat.st_mode & 0777, 0444u) << "the old output was changed";
            return "old";
        }
        EXPECT_TRUE(same_files(output, ground().reference)) << "a wrong file under the name";
        return "new";
    }

    temporary_folder folder;
};

// The whole output: the records' part as the model makes it, the rest as the input.
TEST_P(KilledRun, OutputNameHoldsNothingTheOldOutputOrTheWholeNewOne)
{
    // Where the test's folder makes no unnamed files, a run works through a named part file, which
    // a kill leaves by design (PartFileWhereUnnamedFilesAreRefused shows that case).
    const int unnamed = open(folder.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (unnamed < 0) GTEST_SKIP() << "the test's folder makes no unnamed (O_TMPFILE) files";
    close(unnamed);
    killing_ground& shared = ground();
    const traced_result whole = run(nullptr);
    ASSERT_EQ(whole.exit_code, 0) << whole.out;
    ASSERT_NE(whole.out.find("\rOK\r\n"), std::string::npos) << whole.out;
    if (!file_present(shared.reference)) {
        const bytes head = read_part(shared.input, 0, MODELLED);
        const bytes modelled = tarnfix_model::apply_model(shared.patch, head).output;
        ASSERT_EQ(read_part(folder / "hack.sfc", 0, MODELLED), modelled);
        constexpr size_t CHUNK = 8 << 20;
        for (off_t at = off_t(MODELLED); at < INPUT_SIZE; at += off_t(CHUNK))
            ASSERT_EQ(read_part(folder / "hack.sfc", at, CHUNK),
                      read_part(shared.input, at, CHUNK));
        ASSERT_EQ(folder_entries(folder.path()), (std::set<std::string>{"hack", "hack.sfc"}));
        ASSERT_EQ(rename((folder / "hack.sfc").c_str(), shared.reference.c_str()), 0);
    } else {
        EXPECT_EQ(folder_entries(folder.path()), (std::set<std::string>{"hack", "hack.sfc"}));
        EXPECT_TRUE(same_files(folder / "hack.sfc", shared.reference));
    }
    reset();

    // The run's own calls tell where its phases are: the copy's 8 MiB requests, the windows of the
    // records, the link that puts the output in place (a second one, under the part name, when an
    // old output is replaced, followed by the rename).
    const int requests = whole.calls.at(SYS_copy_file_range);
    const int windows = whole.calls.at(SYS_pwrite64);
    const int links = replacing() ? 2 : 1;
    ASSERT_EQ(whole.calls.at(SYS_linkat), links);
    ASSERT_GE(requests, 64);
    int total = 0;
    for (const auto& [number, count] : whole.calls) total += count;

    std::vector<kill_point> points = {
        {"copy: the first request", {SYS_copy_file_range, 1}, OLD},
        {"copy: the second request", {SYS_copy_file_range, 2}, OLD},
        {"copy: a quarter", {SYS_copy_file_range, requests / 4}, OLD},
        {"copy: half", {SYS_copy_file_range, requests / 2}, OLD},
        {"copy: three quarters", {SYS_copy_file_range, requests * 3 / 4}, OLD},
        {"copy: all copied", {SYS_copy_file_range, requests, true}, OLD},
        {"copy: the permission bits", {SYS_fchmod, 1}, OLD},
        {"records: the first window", {SYS_pwrite64, 1}, OLD},
        {"records: half the windows", {SYS_pwrite64, windows / 2}, OLD},
        {"records: all windows written", {SYS_pwrite64, windows, true}, OLD},
        {"move: the records done, the new file closing", {SYS_pwrite64, windows, true, 2}, OLD},
        {"move: the link", {SYS_linkat, links}, OLD},
        {"move: linked", {SYS_linkat, links, true}, replacing() ? OLD : NEW, replacing()},
        {replacing() ? "move: the rename" : "move: the call after the link",
         {SYS_linkat, links, true, 1},
         replacing() ? OLD : NEW,
         replacing()},
        {replacing() ? "move: renamed" : "move: two calls after the link",
         {SYS_linkat, links, true, 2},
         NEW},
        {"end: the exit", {SYS_exit_group, 1}, NEW},
    };
    for (int quarter = 1; quarter < 4; ++quarter)
        points.push_back(
            {"spread: call " + std::to_string(total * quarter / 4) + " of " + std::to_string(total),
             {ANY_CALL, total * quarter / 4},
             EITHER});

    const std::string before = replacing() ? "old" : "nothing";
    for (const kill_point& test : points) {
        SCOPED_TRACE(test.label);
        const traced_result killed = run(&test.point);
        ASSERT_TRUE(killed.reached);
        EXPECT_EQ(killed.signal, SIGKILL);
        const std::string state = state_of_output();
        if (test.expected != EITHER) {
            EXPECT_EQ(state, test.expected == OLD ? before : "new");
        }

        // Only a kill between the link under the part name and the rename leaves that name, and
        // it then holds the whole output.
        std::set<std::string> left = folder_entries(folder.path());
        left.erase("hack");
        left.erase("hack.sfc");
        std::string part = left.empty() ? "" : *left.begin();
        if (test.leaves_part) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(part.rfind("hack.sfc.tarnfix-part-", 0), 0u) << part;
            EXPECT_TRUE(same_files(folder / part, ground().reference));
        } else {
            EXPECT_TRUE(left.empty()) << part;
        }
        EXPECT_EQ(read_part(shared.input, 0, shared.head.size()), shared.head);
        EXPECT_EQ(
            read_part(shared.input, INPUT_SIZE - off_t(shared.head.size()), shared.head.size()),
            shared.head);
        std::cout << (replacing() ? "replacing" : "new output") << " | " << test.label << " | "
                  << state << (part.empty() ? "" : " + " + part) << "\n";
        reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, KilledRun, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return param_info.param ? "Replacing" : "New";
                         });

}  // namespace

namespace {

// The process of the Windows program started as "hack.exe" with argument under Wine, or 0.
pid_t find_windows_run(const std::string& argument)
{
    pid_t found = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = pid_t(atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string command;
        try {
            const bytes line = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
            command.assign(line.begin(), line.end());
        } catch (const std::exception&) {
            continue;
        }
        if (command.rfind("hack.exe", 0) == 0 && command.find(argument) != std::string::npos)
            found = pid;
    }
    if (proc) closedir(proc);
    return found;
}

std::vector<std::string> part_files(const std::string& folder)
{
    std::vector<std::string> parts;
    for (const std::string& name : folder_entries(folder))
        if (name.rfind("hack.sfc.tarnfix-part-", 0) == 0) parts.push_back(name);
    return parts;
}

}  // namespace

// Windows, under Wine: a run ended from outside while it copies, as when its console window is
// closed, leaves no output; its part file, marked for deletion from the start, goes with it.
TEST(KilledWindowsRun, LeavesNoOutputAndNoPartFile)
{
    std::string windows_bin;
    std::string wine;
    if (!windows_programs(&windows_bin, &wine)) GTEST_SKIP() << "no Windows programs or no Wine";
    const std::vector<stub_flavour> flavours = stub_flavours();
    const stub_flavour flavour = *std::find_if(flavours.begin(), flavours.end(),
                                               [](const stub_flavour& each) { return each.wine; });
    temporary_folder folder;
    make_self_patching_file(flavour, folder.path(), ips_builder().data(0, {1}).end(), "Killed");
    // A name of its own, to find this run among the machine's processes.
    const std::string input = "game-" + folder.path().substr(folder.path().rfind('-') + 1) + ".sfc";
    write_file(folder / input, bytes(16, 7));
    ASSERT_EQ(truncate((folder / input).c_str(), off_t{1} << 30), 0);

    run_result result;
    std::thread run([&] { result = run_stub(flavour, folder.path(), {input}); });
    // Once the copy has put bytes in the part file, the run is at work and the file is marked (the
    // mark comes right after the file is made, before any byte): it is killed then.
    auto copy_begun = [&] {
        for (const std::string& name : part_files(folder.path())) {
            struct stat part_stat;
            if (stat((folder / name).c_str(), &part_stat) == 0 && part_stat.st_size > 0)
                return true;
        }
        return false;
    };
    pid_t killed = 0;
    for (int polls = 0; polls < 600000 && !killed; ++polls) {
        if (copy_begun()) killed = find_windows_run(input);
        if (killed) kill(killed, SIGKILL);
        if (file_present(folder / "hack.sfc")) break;
        usleep(100);
    }
    run.join();

    // The system removes the marked file once the killed process's handles are closed.
    for (int waits = 0; waits < 3000 && !part_files(folder.path()).empty(); ++waits) usleep(10000);
    EXPECT_EQ(part_files(folder.path()), std::vector<std::string>{});
    if (killed) {
        EXPECT_FALSE(file_present(folder / "hack.sfc"));
    } else {
        // This machine finished first: then the output is whole.
        struct stat output_stat;
        ASSERT_EQ(stat((folder / "hack.sfc").c_str(), &output_stat), 0) << result.out;
        EXPECT_EQ(output_stat.st_size, off_t{1} << 30);
    }
    std::cout << "Wine: " << (killed ? "killed during the copy" : "finished first") << "\n";
}
