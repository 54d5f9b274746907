// Asking the SSH daemon's own program about a fragment before the daemon reads it.
//
// The program runs against the daemon's main configuration, which includes the fragment, with
// the candidate file bound over the fragment's path in a private mount namespace of its own:
// it reads exactly what the daemon will read once the candidate replaces the fragment, while
// the daemon (and anything else) still sees the old one. This needs root, as a reload does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace varn::sshd {

struct SshdProgram {
    std::string program;     // the daemon's program, run with a minimal environment
    std::string main_config; // its main configuration (-f)
    std::string fragment;    // the fragment that the main configuration includes; must exist
    std::chrono::milliseconds bound{30000}; // a run taking longer is stopped and fails
};

struct SshdRun {
    int status = -1;    // exit status, or 128 + signal
    std::string output; // standard output and error together
};

// Runs the program with `args` (after "-f main_config") over `candidate`. False, with `error`
// in words, when it could not be run or did not end within the bound; `run` tells how a
// completed run ended.
bool RunOverCandidate(const SshdProgram &sshd, const std::string &candidate,
                      const std::vector<std::string> &args, SshdRun &run, std::string &error);

// The values of `keyword` in `sshd -T` output ("keyword value" lines), in order.
std::vector<std::string> SettingValues(const std::string &output, const std::string &keyword);

} // namespace varn::sshd
