#include "sshd/sshd_check.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "confinement/report_text.h"

namespace varn::sshd {
namespace {

using Clock = std::chrono::steady_clock;

// What the child reports through its error pipe when it cannot get as far as the program.
struct ChildFailure {
    int step;
    int error;
};

constexpr const char *kSteps[] = {"setting up its output",
                                  "unsharing the mount namespace",
                                  "making the mounts private",
                                  "binding the candidate over the fragment",
                                  "making its privilege separation directory",
                                  "starting"};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];

// The daemon's program refuses to run (even to check a configuration) without the privilege
// separation directory its build names. The service manager makes it when the daemon starts and
// removes it when it stops, so it is missing whenever the daemon is stopped and after a boot:
// the check brings an empty one of its own in its private namespace, on an empty tmpfs over
// the directory when it exists, else over its parent (the candidate is bound before, so it
// stays visible through its own mount).
constexpr char kPrivsepDir[] = "/run/sshd";
constexpr char kPrivsepParent[] = "/run";

// One write of a few bytes to a pipe, which is never split: the forked child calls nothing that
// is not async-signal-safe.
[[noreturn]] void ChildFail(int report_fd, int step) {
    // errno is taken before the write, which could overwrite it.
    ChildFailure failure{step, errno};
    ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// An empty privilege separation directory, owned by root and writable by it alone, in the
// child's namespace. Async-signal-safe.
bool MountPrivsepDir() {
    constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    struct stat st;
    if (::lstat(kPrivsepDir, &st) == 0 && S_ISDIR(st.st_mode))
        return ::mount("none", kPrivsepDir, "tmpfs", kFlags, "mode=0755,size=64k") == 0;
    if (::mount("none", kPrivsepParent, "tmpfs", kFlags, "mode=0755,size=64k") != 0)
        return false;
    return ::mkdir(kPrivsepDir, 0755) == 0;
}

// Runs in the forked child: only async-signal-safe calls. (The file system types of the
// propagation change and of the bind are ignored; "none" rather than null keeps memory
// checkers quiet.)
[[noreturn]] void RunChild(int output_fd, int input_fd, int report_fd, const char *candidate,
                           const char *fragment, char *const argv[], char *const envp[]) {
    if (::dup2(input_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0)
        ChildFail(report_fd, 0);
    if (::unshare(CLONE_NEWNS) != 0)
        ChildFail(report_fd, 1);
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        ChildFail(report_fd, 2);
    if (::mount(candidate, fragment, "none", MS_BIND, nullptr) != 0)
        ChildFail(report_fd, 3);
    if (!MountPrivsepDir())
        ChildFail(report_fd, 4);
    ::execve(argv[0], argv, envp);
    ChildFail(report_fd, 5);
}

// Reads `fd` to its end, or until `deadline`; false when the deadline came first.
bool ReadUntilEnd(int fd, Clock::time_point deadline, std::string &out) {
    char buffer[4096];
    for (;;) {
        // Worked out anew on each pass, so interrupted polls and a slow trickle of output do not
        // extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A program killed by SIGKILL (9) gives 137; one that exits with 255 gives 255.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

bool RunOverCandidate(const SshdProgram &sshd, const std::string &candidate,
                      const std::vector<std::string> &args, SshdRun &run, std::string &error) {
    run = SshdRun{};
    std::vector<std::string> words = {sshd.program, "-f", sshd.main_config};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string path_variable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string locale_variable = "LC_ALL=C";
    char *envp[] = {path_variable.data(), locale_variable.data(), nullptr};

    int output[2];
    int report[2];
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input || ::pipe2(output, O_CLOEXEC) != 0) {
        error = "cannot run " + sshd.program + ": " + confinement::SystemErrorText(errno);
        return false;
    }
    UniqueFd output_read(output[0]);
    UniqueFd output_write(output[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = "cannot run " + sshd.program + ": " + confinement::SystemErrorText(errno);
        return false;
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) {
        error = "cannot run " + sshd.program + ": " + confinement::SystemErrorText(errno);
        return false;
    }
    if (pid == 0)
        RunChild(output_write.get(), input.get(), report_write.get(), candidate.c_str(),
                 sshd.fragment.c_str(), argv.data(), envp);
    output_write = UniqueFd();
    report_write = UniqueFd();

    bool ended = ReadUntilEnd(output_read.get(), Clock::now() + sshd.bound, run.output);
    if (!ended)
        ::kill(pid, SIGKILL);
    run.status = WaitStatus(pid);

    ChildFailure failure{};
    ssize_t got = ::read(report_read.get(), &failure, sizeof failure);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int step = failure.step >= 0 && failure.step < kStepCount ? failure.step : kStepCount - 1;
        error = "cannot run " + sshd.program + " over the new settings (" + kSteps[step] +
                "): " + confinement::SystemErrorText(failure.error);
        return false;
    }
    if (!ended) {
        error = sshd.program + " did not finish within " +
                std::to_string(sshd.bound.count() / 1000) + " s and was stopped";
        return false;
    }
    return true;
}

std::vector<std::string> SettingValues(const std::string &output, const std::string &keyword) {
    std::vector<std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // The space must follow the keyword directly: "port" takes "22" from "port 22" but skips a
        // line that begins with "portable". The size test keeps the index in range.
        if (line.size() > keyword.size() && line.compare(0, keyword.size(), keyword) == 0 &&
            line[keyword.size()] == ' ')
            values.push_back(line.substr(keyword.size() + 1));
    }
    return values;
}

} // namespace varn::sshd
