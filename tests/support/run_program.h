// Running another program from a test or a benchmark: its output collected, every wait bounded,
// the environment it gets decided before it starts. Header-only and without GoogleTest, so the
// benchmarks use it too.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace varntest {

struct ProgramOutcome {
    int status = -1;    // exit status, 128 + signal, or -1 when it could not start
    std::string output; // stdout and stderr together
};

// What a program gets of the caller's environment: all of it but the variables `without`, and
// the NAME=VALUE entries `with` in addition (or instead; of two for one name, the later).
struct ProgramEnvironment {
    std::vector<std::string> without;
    std::vector<std::string> with;
};

namespace detail {

inline std::string_view VariableName(const char *entry) {
    const char *equals = std::strchr(entry, '=');
    return equals ? std::string_view(entry, static_cast<size_t>(equals - entry))
                  : std::string_view(entry);
}

} // namespace detail

// The argument and environment vectors of a program to start, built in the caller before it
// starts (a forked copy of a threaded test must not allocate). They point into `args` and
// `environment`, which must outlive them.
class ExecVectors {
public:
    ExecVectors(const std::vector<std::string> &args, const ProgramEnvironment &environment) {
        for (const auto &arg : args)
            argv_.push_back(const_cast<char *>(arg.c_str()));
        argv_.push_back(nullptr);
        using detail::VariableName;
        auto replaced = [&](std::string_view name) {
            for (const auto &drop : environment.without)
                if (name == drop)
                    return true;
            for (const auto &entry : environment.with)
                if (name == VariableName(entry.c_str()))
                    return true;
            return false;
        };
        for (char **entry = environ; *entry; ++entry)
            if (!replaced(VariableName(*entry)))
                envp_.push_back(*entry);
        for (size_t i = 0; i < environment.with.size(); ++i) {
            std::string_view name = VariableName(environment.with[i].c_str());
            bool overridden = false;
            for (size_t later = i + 1; later < environment.with.size(); ++later)
                overridden |= VariableName(environment.with[later].c_str()) == name;
            if (!overridden)
                envp_.push_back(const_cast<char *>(environment.with[i].c_str()));
        }
        envp_.push_back(nullptr);
    }
    char *const *argv() const { return argv_.data(); }
    char *const *envp() const { return envp_.data(); }

private:
    std::vector<char *> argv_;
    std::vector<char *> envp_;
};

namespace detail {

inline int DecodeStatus(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace detail

// Starts args[0] (a path, or a name looked up in PATH) with stdin from /dev/null and stdout and
// stderr to `out`; with `own_group` in a process group of its own, named by its pid. Returns its
// pid, or -1 when it could not start.
inline pid_t SpawnProgram(const std::vector<std::string> &args, int out,
                          const ProgramEnvironment &environment = {}, bool own_group = false) {
    if (args.empty() || out < 0)
        return -1;
    ExecVectors vectors(args, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    int rc =
        posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, vectors.argv(), vectors.envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `timeout`; kills it when the time is up. Returns its decoded status,
// -1 when it cannot be waited for; `killed` says whether the time ran out. A process handle
// tells the end at once; where there is none (valgrind knows no pidfd_open) it polls.
inline int WaitProgram(pid_t pid, std::chrono::milliseconds timeout, bool &killed) {
    killed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        pollfd ended = {handle, POLLIN, 0};
        int polled;
        while ((polled = left().count() > 0 ? ::poll(&ended, 1, static_cast<int>(left().count()))
                                            : 0) < 0 &&
               errno == EINTR) {
        }
        ::close(handle);
        if (polled == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    auto pause = std::chrono::microseconds(100);
    int status = 0;
    for (;;) {
        pid_t waited = ::waitpid(pid, &status, killed || handle >= 0 ? 0 : WNOHANG);
        if (waited == pid)
            return detail::DecodeStatus(status);
        if (waited < 0 && errno != EINTR)
            return -1;
        if (waited == 0 && left().count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        } else if (waited == 0) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
        }
    }
}

// Runs the program to its end, or for at most `timeout` (then kills it), and returns its status
// and output. The output goes to an unlinked file rather than a pipe: a daemon the program
// leaves running (a control script's server) must not hold the wait open.
inline ProgramOutcome RunProgram(const std::vector<std::string> &args,
                                 const ProgramEnvironment &environment = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    ProgramOutcome outcome;
    const char *tmp = std::getenv("TMPDIR");
    int out = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out < 0)
        return outcome;
    pid_t pid = SpawnProgram(args, out, environment);
    if (pid > 0) {
        bool killed = false;
        outcome.status = WaitProgram(pid, timeout, killed);
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(out, buffer, sizeof buffer,
                            static_cast<off_t>(outcome.output.size()))) > 0)
            outcome.output.append(buffer, static_cast<size_t>(n));
        if (killed)
            outcome.output += "\n[killed after " + std::to_string(timeout.count()) + " ms]";
    }
    ::close(out);
    return outcome;
}

} // namespace varntest
