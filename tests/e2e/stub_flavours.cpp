// Flavours of stub for the end-to-end suite.
#include "tests/e2e/stub_flavours.h"

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace tarnfix_test {

// Finds the optional Windows and aarch64 stubs and their runners from environment variables,
// builds the list of flavours the tests run with, and starts a stub the way its flavour needs.
// stub_flavours puts the native Linux flavour first, and adds Wine and aarch64 flavours only when
// the stub and its runner are both found. run_stub picks the working folder and argv[0]; native
// and qemu runs go on to run_linux_program, which wraps them through under_qemu, and Wine runs go
// through cmd.
bool windows_programs(std::string* folder, std::string* wine)
{
    const char* windows_bin = getenv("TARNFIX_WINDOWS_BIN_DIR");
    const char* wine_path = getenv("TARNFIX_WINE");
    // An unset or empty folder variable means there is no Windows flavour.
    if (!windows_bin || !*windows_bin) return false;
    *folder = windows_bin;
    *wine = wine_path && *wine_path ? wine_path : "/usr/bin/wine";
    // On failure *folder and *wine stay filled in, so callers must go by the return value.
    if (access((*folder + "/tarnfix-stub.exe").c_str(), R_OK) != 0 ||
        access(wine->c_str(), X_OK) != 0)
        return false;
    // The final 0 keeps any WINEDEBUG already set; otherwise Wine's debug output is silenced.
    setenv("WINEDEBUG", "-all", 0);
    return true;
}

bool aarch64_programs(std::string* folder, std::string* qemu)
{
    const char* aarch64_bin = getenv("TARNFIX_AARCH64_BIN_DIR");
    const char* qemu_path = getenv("TARNFIX_QEMU_AARCH64");
    if (!aarch64_bin || !*aarch64_bin) return false;
    *folder = aarch64_bin;
    *qemu = qemu_path && *qemu_path ? qemu_path : "/usr/bin/qemu-aarch64";
    // The same two checks as windows_programs, without touching the environment.
    return access((*folder + "/tarnfix-stub").c_str(), R_OK) == 0 &&
           access(qemu->c_str(), X_OK) == 0;
}

std::vector<std::string> qemu_arguments(const std::string& program, const std::string& argv0)
{
    const char* root = getenv("TARNFIX_QEMU_AARCH64_ROOT");
    // "-0" gives the argv[0] the program sees, and "-L" the root holding the aarch64 loader and
    // libraries; the program comes last so its own arguments can follow.
    return {"-L", root && *root ? root : "/usr/aarch64-linux-gnu", "-0", argv0, program};
}

std::string under_qemu(const std::string& file, const std::vector<std::string>& args,
                       const std::string& argv0, std::vector<std::string>* words)
{
    std::string aarch64_bin;
    std::string qemu;
    // Only the qemu path is used; the folder is discarded.
    aarch64_programs(&aarch64_bin, &qemu);
    *words = qemu_arguments(file, argv0.empty() ? file : argv0);
    words->insert(words->end(), args.begin(), args.end());
    return qemu;
}

std::vector<std::pair<std::string, std::string>> platform_stubs()
{
    std::vector<std::pair<std::string, std::string>> stubs = {{TARNFIX_PLATFORM, stub_path()}};
    const char* listed = getenv("TARNFIX_STUBS");
    std::string rest = listed ? listed : "";
    while (!rest.empty()) {
        // "a=x;b=y" yields "a=x" then "b=y"; a trailing ';' just ends the loop.
        const size_t end = rest.find(';');
        const std::string pair = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        const size_t equals = pair.find('=');
        // Throws on a missing '=' or an empty platform name, which includes the empty piece
        // between ";;". An empty file after '=' is accepted.
        if (equals == std::string::npos || equals == 0)
            throw std::runtime_error("TARNFIX_STUBS: " + pair + " is not PLATFORM=FILE");
        // This build's own entry is already first, so a listed duplicate of it is skipped.
        if (pair.substr(0, equals) != TARNFIX_PLATFORM)
            stubs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
    }
    return stubs;
}

std::vector<stub_flavour> stub_flavours()
{
    // Field order is label, bare_stub, file_name, invoked, stem, separator, bare_name, wine, qemu.
    std::vector<stub_flavour> flavours = {
        {"Linux", stub_path(), "hack", "./hack", "./hack", "/", "nosuch", false, false}};
    std::string folder;
    std::string runner;
    if (windows_programs(&folder, &runner))
        flavours.push_back({"Wine", folder + "/tarnfix-stub.exe", "hack.exe", "hack.exe", "hack",
                            "\\", "hack", true, false});
    if (aarch64_programs(&folder, &runner))
        flavours.push_back({"Aarch64", folder + "/tarnfix-stub", "hack", "./hack", "./hack", "/",
                            "nosuch", false, true});
    return flavours;
}

run_result run_linux_program(const stub_flavour& flavour, const std::string& file,
                             const std::vector<std::string>& args, run_options options)
{
    if (!flavour.qemu) return run_program(file, args, options);
    std::vector<std::string> words;
    const std::string qemu = under_qemu(file, args, options.argv0, &words);
    // argv[0] now reaches the stub through qemu's -0, so it is not also applied to qemu itself.
    options.argv0.clear();
    return run_program(qemu, words, options);
}

run_result run_stub(const stub_flavour& flavour, const std::string& folder,
                    const std::vector<std::string>& args, run_options options)
{
    // Defaulting to the stub's folder lets relative names such as "./hack" resolve.
    if (options.cwd.empty()) options.cwd = folder;
    if (!flavour.wine) {
        if (options.argv0.empty()) options.argv0 = flavour.invoked;
        return run_linux_program(flavour, folder + "/" + flavour.file_name, args, options);
    }
    std::string windows_bin;
    std::string wine;
    windows_programs(&windows_bin, &wine);
    // cmd starts the stub by the name as typed, so that name is a command word, not an argv[0]
    // override.
    std::vector<std::string> words = {"cmd", "/c",
                                      options.argv0.empty() ? flavour.invoked : options.argv0};
    words.insert(words.end(), args.begin(), args.end());
    options.argv0.clear();
    return run_program(wine, words, options);
}

void make_self_patching_file(const stub_flavour& flavour, const std::string& folder,
                             const bytes& patch, const std::string& comment, bool force)
{
    write_file(folder + "/patch.ips", patch);
    std::vector<std::string> args = {"make",
                                     "--stub",
                                     flavour.bare_stub,
                                     "--comment",
                                     comment,
                                     "-o",
                                     folder + "/" + flavour.file_name};
    if (force) args.push_back("--force");
    args.push_back(folder + "/patch.ips");
    run_result made = run_program(builder_path(), args);
    // The temporary patch is removed before the result is checked, so a failed build leaves no
    // patch file behind.
    unlink((folder + "/patch.ips").c_str());
    if (made.exit_code != 0) throw std::runtime_error("tarnfix make failed: " + made.err);
}

}  // namespace tarnfix_test
