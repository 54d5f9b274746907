// Processes for the SFTP tests: a stand-in daemon with a chosen process name, running a program
// to completion with its output, and one that runs in the background until the test is done.
//
// Process names are seen by every process of the host, whatever pid namespace a process runs
// in. The tests here that need no process named sshd to exist run in a pid namespace of their
// own (support/private_pids.h), but other checkouts of this project on the machine may run
// theirs in the host's: every test that starts a process named sshd (the daemon, a stand-in,
// or the daemon's configuration test that a reload runs) holds SshdNameLock, one lock file
// shared by every build on the machine, while that process may run, and only then.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"

namespace sftptest {

// Held while this test may run a process named "sshd" on the host. The objects of a process
// share one lock, taken by the first and released with the last, so that uses may nest (a
// reload while the daemon runs). The wait for another build's turn is bounded.
class SshdNameLock {
public:
    SshdNameLock() {
        Shared &shared = State();
        std::lock_guard<std::mutex> guard(shared.mutex);
        if (shared.holders++ > 0)
            return;
        shared.fd = ::open("/tmp/varnftp-test-sshd-name.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        auto until = std::chrono::steady_clock::now() + kWait;
        while (shared.fd >= 0 && ::flock(shared.fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "another test on this machine held the turn at the process name "
                                 "sshd for "
                              << kWait.count() << " s; going ahead without it";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SshdNameLock() {
        Shared &shared = State();
        std::lock_guard<std::mutex> guard(shared.mutex);
        if (--shared.holders == 0 && shared.fd >= 0) {
            ::close(shared.fd); // releases the lock
            shared.fd = -1;
        }
    }
    SshdNameLock(const SshdNameLock &) = delete;
    SshdNameLock &operator=(const SshdNameLock &) = delete;

private:
    static constexpr std::chrono::seconds kWait{100};
    struct Shared {
        std::mutex mutex;
        int holders = 0;
        int fd = -1;
    };
    static Shared &State() {
        static Shared shared;
        return shared;
    }
};

// A copy of sleep(1) named `name`, so that its /proc/<pid>/comm is that name; run as the user
// `uid` when given (which needs root, and `dir` reachable by that user). It is killed and
// reaped when the object goes, whatever the test did. One named sshd holds SshdNameLock.
class NamedProcess {
public:
    NamedProcess(const std::string &dir, const std::string &name,
                 std::optional<uid_t> uid = std::nullopt) {
        if (name == "sshd")
            sshd_name_.emplace();
        std::filesystem::create_directories(dir);
        path_ = dir + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
        char *argv[] = {const_cast<char *>(name.c_str()), const_cast<char *>("300"), nullptr};
        if (uid) {
            pid_ = ::fork();
            if (pid_ == 0) {
                if (::setgid(*uid) == 0 && ::setuid(*uid) == 0)
                    ::execv(path_.c_str(), argv);
                ::_exit(127);
            }
        } else if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~NamedProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NamedProcess(const NamedProcess &) = delete;
    NamedProcess &operator=(const NamedProcess &) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the process has ended within `timeout`; nullopt while it runs.
    std::optional<int> WaitEnd(std::chrono::milliseconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    // Whether the process has come far enough to carry its name in /proc.
    bool WaitNamed(const std::string &name) {
        for (int i = 0; i < 200; ++i) {
            std::string comm;
            if (FILE *f = std::fopen(("/proc/" + std::to_string(pid_) + "/comm").c_str(), "re")) {
                char line[64] = {};
                if (std::fgets(line, sizeof line, f))
                    comm = line;
                std::fclose(f);
            }
            if (comm == name + "\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::optional<SshdNameLock> sshd_name_; // released after the process is gone
    std::string path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

using Outcome = varntest::ProgramOutcome;

// Runs argv[0] (a path) with the arguments, waits at most `timeout` (then kills it), and
// collects its output. `without` names environment variables the program must not get;
// `with` holds NAME=VALUE entries it gets in addition (or instead).
inline Outcome Run(const std::vector<std::string> &args,
                   const std::vector<std::string> &without = {},
                   const std::vector<std::string> &with = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return varntest::RunProgram(args, {without, with}, timeout);
}

// A program running in the background (a client holding a connection, say), its output in
// `log`; it and what it started (a process group of its own) are killed when the object goes,
// whatever the test did, and it is reaped.
class Background {
public:
    Background(const std::vector<std::string> &args, const std::string &log,
               const std::vector<std::string> &without = {}) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = varntest::SpawnProgram(args, out, {without, {}}, /*own_group=*/true);
        if (out >= 0)
            ::close(out);
    }
    ~Background() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL); // the group the child made, named by its pid
        if (!ended_)
            ::waitpid(pid_, nullptr, 0);
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    pid_t pid() const { return pid_; }

    // Whether it still runs (reaped here when it has ended).
    bool Running() {
        if (pid_ <= 0 || ended_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        return !ended_;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

} // namespace sftptest
