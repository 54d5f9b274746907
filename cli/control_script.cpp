/*
 * Runs a program with its output captured through pipes, and turns the exit code of a service's
 * status script into a state, its words and its JSON. RunCaptured opens the pipes, spawns, closes
 * its own write ends, drains the read ends and only then waits for the child. QueryService builds
 * on it and drops the captured text, keeping the exit code alone.
 */
#include "control_script.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "common/unique_fd.h"

extern char **environ;

namespace varncli {

namespace {

// Reads both pipes until the program has closed them.
void Drain(varn::UniqueFd &out_fd, std::string &out, varn::UniqueFd &err_fd, std::string *err) {
    // Both pipes are polled together: reading one to its end first could block for good once the
    // program had filled the other.
    while (out_fd || err_fd) {
        pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            varn::UniqueFd &fd = i == 0 ? out_fd : err_fd;
            // A hangup sets revents even though only POLLIN was requested; the read below then
            // finds the end of file.
            if (!fd || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? out : *err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fd = varn::UniqueFd();
        }
    }
}

} // namespace

// Output is appended, so `out` and `err` keep what they held. `status` is set only when the result
// is true.
bool RunCaptured(const std::string &program, const std::vector<std::string> &args, std::string &out,
                 int &status, std::string *err) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the program; the copies dup2 makes on 1 and 2
    // stay open there.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return false;
    varn::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read, err_write;
    if (err) {
        if (::pipe2(err_pipe, O_CLOEXEC) != 0)
            return false;
        err_read = varn::UniqueFd(err_pipe[0]);
        err_write = varn::UniqueFd(err_pipe[1]);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    if (err)
        ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // The pointers borrow from `program` and `args`, which outlive the spawn.
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // Close the write ends before draining: while this process held one, its pipe would never
    // reach end of file.
    out_write = varn::UniqueFd();
    err_write = varn::UniqueFd();
    if (rc != 0)
        return false;
    // Drain before waiting, since a program blocked on a full pipe would never exit.
    Drain(out_read, out, err_read, err);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137.
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return true;
}

ServiceState QueryService(const std::string &name) {
    std::string out;
    int status = 0;
    // No `err` is passed, so the script's own error messages still reach the user.
    if (!RunCaptured(OnDisk("/etc/init.d/" + name), {"status"}, out, status))
        return ServiceState::Unknown;
    switch (status) {
    case 0:
        return ServiceState::Running;
    case 1:
    case 2: // dead, its lock file remaining
        return ServiceState::Dead;
    case 3:
        return ServiceState::Stopped;
    // Other codes land here too, such as 137 from a killed script.
    default:
        return ServiceState::Unknown;
    }
}

const char *StateName(ServiceState state) {
    switch (state) {
    case ServiceState::Running:
        return "running";
    case ServiceState::Dead:
        return "dead";
    case ServiceState::Stopped:
        return "stopped";
    case ServiceState::Unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

const char *StateText(ServiceState state) {
    switch (state) {
    case ServiceState::Running:
        return "running";
    case ServiceState::Dead:
        return "stopped (a stale pid file remains)";
    case ServiceState::Stopped:
        return "stopped";
    case ServiceState::Unknown:
        return "state unknown (see above)";
    }
    return "state unknown";
}

nlohmann::json StateJson(ServiceState state) {
    // An unknown state gives null, not false, so a reader can tell it from a service that is down;
    // Dead gives false with "dead".
    return {{"running", state == ServiceState::Unknown
                            ? nlohmann::json()
                            : nlohmann::json(state == ServiceState::Running)},
            {"state", StateName(state)}};
}

} // namespace varncli
