// A program run under ptrace and stopped at a chosen system call, so that a test can end it at an
// exact moment of its work however fast or slow this machine is.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnfix_test {

// A moment of a run: the entry into a system call (before it acts) or the return from it (after it
// acted), counted over the calls of one kind (any kind for ANY_CALL); or the entry into the call
// that comes so many calls later.
constexpr long ANY_CALL = -1;
struct syscall_point {
    long number = ANY_CALL;
    int occurrence = 1;  // 1 for the first such call
    bool after = false;  // at the return rather than the entry
    int later = 0;       // then the entry into the call this many calls on
};

struct traced_options {
    std::string cwd;        // folder to run in
    std::string argv0;      // argv[0]; the program's path when empty
    bool terminal = false;  // on a new pseudo-terminal that is its controlling one, else none
    std::string typed;      // keys typed on that terminal before the program starts
    int timeout_seconds = 120;
    std::vector<std::string> environment;  // NAME=VALUE entries added to the program's
};

struct traced_result {
    bool reached = false;       // the point came and the signal was sent there
    int exit_code = -1;         // exit status, or -1 when a signal ended it
    int signal = 0;             // the signal that ended it
    std::map<long, int> calls;  // entries per system call number, up to the end or the point
    std::string out;            // what it wrote: standard output, or the terminal's screen
};

// Runs program with args traced; at point (when given and reached) sends it signal_number, then
// lets it run to its end. A program stopped at a system call's entry and sent SIGKILL dies before
// that call acts.
traced_result run_traced(const std::string& program, const std::vector<std::string>& args,
                         const traced_options& options, const syscall_point* point = nullptr,
                         int signal_number = 0);

}  // namespace tarnfix_test
