#include "control_script.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"

extern char **environ;

namespace varncli {

bool RunCaptured(const std::string &program, const std::vector<std::string> &args, std::string &out,
                 int &status) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return true;
}

ServiceState QueryService(const std::string &name) {
    std::string out;
    int status = 0;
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
    return {{"running", state == ServiceState::Unknown
                            ? nlohmann::json()
                            : nlohmann::json(state == ServiceState::Running)},
            {"state", StateName(state)}};
}

} // namespace varncli
