#include "support/private_pids.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace varntest {
namespace {

// Names the namespace a process runs in, for InPrivatePids: set by the init of the namespace
// for the test process (and inherited by what it starts).
constexpr char kMarker[] = "VARN_TEST_PID_NAMESPACE";

std::set<std::string> &Suites() {
    static std::set<std::string> suites;
    return suites;
}

std::string &Problem() {
    static std::string problem;
    return problem;
}

// The namespace of this process, "pid:[inode]"; empty when /proc cannot tell.
std::string PidNamespace() {
    char link[64];
    ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

int ExitCode(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 127;
    return ExitCode(status);
}

// Tells the process that asked for the namespace why it cannot be made, and ends.
[[noreturn]] void Refuse(int report, const std::string &what) {
    std::string text = what + ": " + std::strerror(errno);
    (void)!::write(report, text.data(), text.size());
    ::_exit(127);
}

bool WriteProcFile(const char *path, const std::string &text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Without root, a user namespace that maps the caller's own ids lets it make the others.
void EnterUserNamespace(int report) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0)
        Refuse(report, "a user namespace (needed without root)");
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        Refuse(report, "the user namespace's id maps");
}

// Processes of the namespace besides its init, which are about to be killed with it.
int OthersLeft() {
    int count = 0;
    if (DIR *proc = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(proc)) {
            long pid = std::strtol(entry->d_name, nullptr, 10);
            count += pid > 1;
        }
        ::closedir(proc);
    }
    return count;
}

// The namespace's first process: its own mount namespace and /proc, then the test process,
// whose status it ends with; orphans are reaped meanwhile.
[[noreturn]] void RunInit(const std::function<int()> &body, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // ends the namespace with the process that asked
    if (::unshare(CLONE_NEWNS) != 0)
        Refuse(report, "a mount namespace");
    // Private first: a /proc mounted on a shared / would reach the host's mount table.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        Refuse(report, "private mounts");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        Refuse(report, "a /proc of the namespace");
    if (::setenv(kMarker, PidNamespace().c_str(), 1) != 0)
        Refuse(report, kMarker);
    std::fflush(nullptr);
    pid_t test = ::fork();
    if (test < 0)
        Refuse(report, "the test process");
    if (test == 0) {
        ::close(report);
        std::exit(body());
    }
    ::close(report); // the namespace stands
    int code = 127;
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == test) {
            code = ExitCode(status);
            if (WIFSIGNALED(status))
                std::fprintf(stderr,
                             "private pid namespace: the test process was killed by "
                             "signal %d\n",
                             WTERMSIG(status));
            break;
        }
        if (ended < 0 && errno != EINTR)
            break;
    }
    if (int left = OthersLeft())
        std::fprintf(stderr,
                     "private pid namespace: %d process(es) still ran when the test ended; "
                     "killed\n",
                     left);
    ::_exit(code);
}

// The NUL-separated strings of a /proc file (a command line, an environment).
std::vector<std::string> ProcStrings(const char *path) {
    std::vector<std::string> strings;
    std::ifstream in(path, std::ios::binary);
    for (std::string item; std::getline(in, item, '\0');)
        strings.push_back(item);
    return strings;
}

} // namespace

int ExecSelf() {
    std::vector<std::string> args = ProcStrings("/proc/self/cmdline");
    std::vector<std::string> env;
    const std::string marker = std::string(kMarker) + "=";
    for (auto &entry : ProcStrings("/proc/self/environ"))
        if (entry.rfind(marker, 0) != 0) // one of an enclosing namespace
            env.push_back(entry);
    const char *value = std::getenv(kMarker);
    env.push_back(marker + (value ? value : ""));
    std::vector<char *> argv, envp;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    std::fprintf(stderr, "private pid namespace: cannot run %s again: %s\n",
                 args.empty() ? "the test" : args[0].c_str(), std::strerror(errno));
    return 127;
}

bool RegisterPrivatePidsSuite(const char *suite) {
    return Suites().insert(suite).second;
}

bool NeedsPrivatePids(const std::string &suite) {
    return Suites().count(suite) != 0;
}

bool AnySuiteNeedsPrivatePids() {
    return !Suites().empty();
}

bool InPrivatePids() {
    const char *marker = std::getenv(kMarker);
    return marker && *marker && PidNamespace() == marker;
}

const std::string &PrivatePidsProblem() {
    return Problem();
}

void SetPrivatePidsProblem(const std::string &problem) {
    Problem() = problem;
}

int RunInPrivatePids(const std::function<int()> &body, std::string &problem) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        problem = std::string("a pipe: ") + std::strerror(errno);
        return -1;
    }
    std::fflush(nullptr);
    // A process of its own makes the namespaces, so that this one stays as it was whatever
    // fails; it ends with its init's status.
    pid_t launcher = ::fork();
    if (launcher < 0) {
        problem = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (launcher == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::geteuid() != 0)
            EnterUserNamespace(report[1]);
        if (::unshare(CLONE_NEWPID) != 0)
            Refuse(report[1], "a pid namespace");
        pid_t init = ::fork();
        if (init < 0)
            Refuse(report[1], "the namespace's init");
        if (init == 0)
            RunInit(body, report[1]);
        ::close(report[1]);
        ::_exit(WaitFor(init));
    }
    ::close(report[1]);
    std::string refused;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(report[0], chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        refused.append(chunk, static_cast<size_t>(n));
    }
    ::close(report[0]);
    int code = WaitFor(launcher);
    if (!refused.empty()) {
        problem = "cannot make " + refused;
        return -1;
    }
    return code;
}

} // namespace varntest
