#include "vsftpd/openssl_tool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "confinement/report_text.h"

namespace varn::vsftpd {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(60);

// Reads both pipes until the program has closed them or the time is up; false on a timeout.
bool Drain(varn::UniqueFd &out_fd, std::string &out, varn::UniqueFd &err_fd, std::string &err,
           Clock::time_point until) {
    while (out_fd || err_fd) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
        int polled = ::poll(fds, 2, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            varn::UniqueFd &fd = i == 0 ? out_fd : err_fd;
            if (!fd || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fd = varn::UniqueFd();
        }
    }
    return true;
}

} // namespace

ToolResult RunOpenssl(const std::vector<std::string> &args) {
    ToolResult result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.fail = "cannot run openssl: " + varn::confinement::SystemErrorText(errno);
        return result;
    }
    varn::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.fail = "cannot run openssl: " + varn::confinement::SystemErrorText(errno);
        return result;
    }
    varn::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    std::vector<char *> argv = {const_cast<char *>(kOpenssl)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                    const_cast<char *>("LC_ALL=C"), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kOpenssl, &actions, nullptr, argv.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    out_write = varn::UniqueFd();
    err_write = varn::UniqueFd();
    if (rc != 0) {
        result.fail =
            std::string("cannot run ") + kOpenssl + ": " + varn::confinement::SystemErrorText(rc);
        return result;
    }
    bool ended = Drain(out_read, result.out, err_read, result.err, Clock::now() + kBound);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        result.fail = std::string(kOpenssl) + " did not end within a minute";
        return result;
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else
        result.fail =
            std::string(kOpenssl) + " was ended by signal " + std::to_string(WTERMSIG(status));
    return result;
}

} // namespace varn::vsftpd
