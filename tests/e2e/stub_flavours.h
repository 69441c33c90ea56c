// The stubs the end-to-end suite runs: this platform's, the Windows one under Wine when the
// Windows build is there, and the Linux aarch64 one under qemu-aarch64 when that build is there.
// Each run starts a self-patching file from its own folder by a relative name, so transcripts are
// the same wherever the folder is.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnfix_test {

struct stub_flavour {
    std::string label;      // names the flavour in test names
    std::string bare_stub;  // the stub the builder starts from
    std::string file_name;  // the self-patching file made in the test's folder
    std::string invoked;    // argv[0] as the stub sees it
    std::string stem;       // what the outputs are named after
    std::string separator;  // of folders in the names the stub is given
    std::string bare_name;  // an argv[0] that names no file (on Windows, the name without .exe)
    bool wine;
    bool qemu;  // an aarch64 program, run under qemu-aarch64
};

std::vector<stub_flavour> stub_flavours();

// Test parameters print as their label.
inline void PrintTo(const stub_flavour& flavour, std::ostream* stream)
{
    *stream << flavour.label;
}

// The Windows programs' folder and the Wine to run them with, when the suite has them; set through
// TARNFIX_WINDOWS_BIN_DIR and TARNFIX_WINE.
bool windows_programs(std::string* folder, std::string* wine);

// The aarch64 programs' folder and the qemu-aarch64 to run them with, when the suite has them; set
// through TARNFIX_AARCH64_BIN_DIR and TARNFIX_QEMU_AARCH64.
bool aarch64_programs(std::string* folder, std::string* qemu);

// What follows qemu-aarch64 to run program with argv0 as its argv[0], its loader and C library
// taken from the root TARNFIX_QEMU_AARCH64_ROOT names (Debian's cross tree by default).
std::vector<std::string> qemu_arguments(const std::string& program, const std::string& argv0);

// The qemu-aarch64 that runs file with args and argv0 (file itself when empty), and in *words what
// follows it on its command line.
std::string under_qemu(const std::string& file, const std::vector<std::string>& args,
                       const std::string& argv0, std::vector<std::string>* words);

// The stubs of every platform the suite has, as platform names and files: this build's own, and
// those named in TARNFIX_STUBS, "PLATFORM=FILE" pairs separated by ';'.
std::vector<std::pair<std::string, std::string>> platform_stubs();

// Runs the Linux program file of flavour (natively, or under qemu) with args, without a terminal,
// argv[0] being options.argv0 when that is set.
run_result run_linux_program(const stub_flavour& flavour, const std::string& file,
                             const std::vector<std::string>& args, run_options options = {});

// Runs the self-patching file of flavour in folder with args, without a terminal, from options.cwd
// when that is set. Under Wine the stub is started by cmd, so that argv[0] is the name as typed,
// as from a player's shell; under qemu, argv[0] is passed on as the native run has it.
run_result run_stub(const stub_flavour& flavour, const std::string& folder,
                    const std::vector<std::string>& args, run_options options = {});

// Makes folder/flavour.file_name from patch with the builder; --force lets any bytes in.
void make_self_patching_file(const stub_flavour& flavour, const std::string& folder,
                             const bytes& patch, const std::string& comment, bool force = false);

}  // namespace tarnfix_test
