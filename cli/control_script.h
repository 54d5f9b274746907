// The services' control scripts (/etc/init.d/NAME below the root), run by the command itself
// where the library's answer is too coarse: the script's report, and its status exit code.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace varncli {

// Runs a program with its standard output captured into `out`, and its errors into `err` when
// given (else they pass through). False when it cannot be run; otherwise `status` is its exit
// status (128 + the signal).
bool RunCaptured(const std::string &program, const std::vector<std::string> &args, std::string &out,
                 int &status, std::string *err = nullptr);

// What a control script's "status" answers, by the LSB's exit codes.
enum class ServiceState {
    Running = 0,
    Dead = 1,    // not running, though its pid file remains
    Stopped = 3, // not running
    Unknown = 4, // the script cannot tell, or cannot be run
};

ServiceState QueryService(const std::string &name);

// The exit status of a status command: the LSB's code.
inline int ExitStatusOf(ServiceState state) {
    return static_cast<int>(state);
}

// "running", "dead", "stopped", "unknown": the JSON field "state".
const char *StateName(ServiceState state);

// The state in words, for people: "stopped (a stale pid file remains)".
const char *StateText(ServiceState state);

// The JSON fields of a status: "running" (null when unknown) and "state".
nlohmann::json StateJson(ServiceState state);

} // namespace varncli
