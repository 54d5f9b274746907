/*
 * Starts vsftpd briefly on a temporary trial file, connects to it over loopback as an FTP client
 * and turns what happens into pass or fail. TrialRun picks a port, writes the rendered file and
 * calls TryPort, repeating with a new port when the chosen one was taken in between. TryPort polls
 * two things in turn, whether the process has exited and whether it accepts a connection, then
 * reads the greeting and, if needed, tries AUTH TLS. The TrialProcess it holds stops the server in
 * its destructor, so each return from TryPort also ends the trial.
 */
#include "vsftpd/trial_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/unique_fd.h"
#include "confinement/report_text.h"
#include "vsftpd/paths.h"

namespace varn::vsftpd {
namespace {

using Clock = std::chrono::steady_clock;
using varn::confinement::Printable;
using varn::confinement::SystemErrorText;

constexpr char kTrialFile[] = "trial.conf";
// Limits only the wait for a first connection. Each reply read afterwards has its own
// kReplyBoundMs, so a slow trial can last longer than these five seconds.
constexpr auto kStartBound = std::chrono::seconds(5);
constexpr int kReplyBoundMs = 3000;
constexpr int kPortAttempts = 3;

// A TCP port on loopback that nothing listens on right now; 0 when none was found.
int FreePort() {
    // The port is held only while this socket is open, that is until the return. Another process
    // can take it before vsftpd binds it, which is why TrialRun makes several attempts.
    varn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 here, so bind lets the kernel choose the port and getsockname tells
    // which one it chose.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// What the trial server wrote: it reports a refused configuration on its standard input.
std::string Drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // Blocks until data or end of file, and end of file comes only once no process holds the
        // write end. The parent's own copy is gone when Start returns.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return out;
    }
}

std::string FirstLine(const std::string &text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    return line.empty() ? "(no message)" : Printable(line);
}

// Kills every vsftpd process started on `config_path`: vsftpd runs each session in a session
// of its own, outside the server's process group.
void KillSessions(const std::string &config_path) {
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return;
    while (struct dirent *entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        // Only the all-digit entries of /proc are processes; this also makes the std::stol below
        // work on digits alone.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string comm, cmdline;
        if (varn::ReadWholeFile("/proc/" + name + "/comm", comm) != varn::ReadResult::Ok ||
            comm != "vsftpd\n" ||
            varn::ReadWholeFile("/proc/" + name + "/cmdline", cmdline) != varn::ReadResult::Ok)
            continue;
        // The arguments in cmdline are separated by NUL bytes, so the path is matched between two
        // of them as a whole argument. A process run on a file whose path merely contains this one
        // is left alone.
        if (cmdline.find(std::string("\0", 1) + config_path + std::string("\0", 1)) !=
            std::string::npos)
            ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
    ::closedir(proc);
}

// The trial server, stopped with every session it started when the object goes.
class TrialProcess {
public:
    ~TrialProcess() { Stop(); }

    bool Start(const std::string &config_path, std::string &error) {
        config_path_ = config_path;
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            error = "cannot start vsftpd: " + SystemErrorText(errno);
            return false;
        }
        output_ = varn::UniqueFd(pipe_fds[0]);
        // Local on purpose: it closes when Start returns. If the parent kept a write end, Drain
        // would never see the end of the output.
        varn::UniqueFd write_end(pipe_fds[1]);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
        // Descriptor 0 is included because vsftpd writes its start-up errors there. The copies
        // made by dup2 lose the close-on-exec flag that pipe2 set on the originals.
        for (int fd : {0, 1, 2})
            ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), fd);
        // Ignored and blocked signals survive an exec. Default actions and an empty mask keep the
        // caller's signal setup from making the server deaf to the SIGTERM in Stop. Process group
        // 0 gives the child a group numbered like its pid, which Stop relies on for kill(-pid_).
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attr, &all);
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setpgroup(&attr, 0);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
        char *argv[] = {const_cast<char *>(kDaemon), const_cast<char *>(config_path.c_str()),
                        nullptr};
        char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        int rc = ::posix_spawn(&pid_, kDaemon, &actions, &attr, argv, envp);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            // pid_ has no defined value after a failed spawn; -1 makes the destructor's Stop do
            // nothing.
            pid_ = -1;
            error = std::string("cannot start ") + kDaemon + ": " + SystemErrorText(rc);
            return false;
        }
        return true;
    }

    // True once the process has exited, with what it wrote.
    bool Exited(std::string &output) {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        // Tells Stop that the pid has been collected already, so it neither polls for the exit nor
        // waits a second time.
        reaped_ = true;
        output = Drain(output_.get());
        return true;
    }

    // Asks the process group to end, gives the server two seconds, then kills what remains.
    // Setting pid_ to -1 at the end turns a repeated call into a no-op.
    void Stop() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        auto until = Clock::now() + std::chrono::seconds(2);
        while (!reaped_ && Clock::now() < until) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                reaped_ = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(-pid_, SIGKILL); // the server itself, if it ignored TERM
        if (!reaped_)
            ::waitpid(pid_, nullptr, 0);
        // Comes after the listening server is gone, so that no new session can start while /proc
        // is being scanned.
        KillSessions(config_path_);
        pid_ = -1;
    }

private:
    std::string config_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    varn::UniqueFd output_;
};

// Reads one reply (its last line: "NNN text"); false on a timeout or a closed connection.
bool ReadReply(int fd, std::string &reply) {
    std::string buffer;
    // One deadline for the whole reply: a server that sends a byte now and then does not extend
    // it.
    auto until = Clock::now() + std::chrono::milliseconds(kReplyBoundMs);
    for (;;) {
        size_t start = 0;
        for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = buffer.substr(start, end - start);
            // Continuation lines have a hyphen in fourth place. From "220-Hello\r\n220 Ready\r\n"
            // the first line is passed over and the reply becomes "220 Ready\r"; the carriage
            // return stays, and FirstLine cuts it off for messages.
            if (line.size() >= 4 && line[3] == ' ') {
                reply = line;
                return true;
            }
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, left) <= 0)
            return false;
        char chunk[1024];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool Send(int fd, const char *command) {
    std::string line = std::string(command) + "\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end this program.
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// PortTaken says nothing about the configuration, so it alone leads to another attempt; the other
// two are final.
enum class Outcome { Served, Refused, PortTaken };

// Starts the trial server on `port` and talks to it.
Outcome TryPort(const std::string &config_path, int port, bool tls, std::string &error) {
    TrialProcess trial;
    if (!trial.Start(config_path, error))
        return Outcome::Refused;
    auto until = Clock::now() + kStartBound;
    while (Clock::now() < until) {
        std::string output;
        // Looked at before each connect, so a refused configuration is reported at once with
        // vsftpd's own message instead of after the full start bound.
        if (trial.Exited(output)) {
            if (output.find("could not bind") != std::string::npos)
                return Outcome::PortTaken;
            error = "vsftpd refused the configuration: " + FirstLine(output);
            return Outcome::Refused;
        }
        // A new socket for each try, because a socket whose connect failed cannot portably be used
        // to connect again.
        varn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            std::string reply;
            if (!ReadReply(fd.get(), reply)) {
                error = "vsftpd started on the new configuration but did not greet";
                return Outcome::Refused;
            }
            if (reply.rfind("220", 0) != 0) {
                error = "vsftpd refused the configuration: " + FirstLine(reply);
                return Outcome::Refused;
            }
            if (tls && (!Send(fd.get(), "AUTH TLS") || !ReadReply(fd.get(), reply) ||
                        reply.rfind("234", 0) != 0)) {
                error = "vsftpd does not offer TLS on the new configuration: " + FirstLine(reply);
                return Outcome::Refused;
            }
            // A courtesy only: the result is already decided, and the destructor of `trial` stops
            // the server whether or not QUIT arrives.
            Send(fd.get(), "QUIT");
            return Outcome::Served;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "vsftpd did not start listening on the new configuration in time";
    return Outcome::Refused;
}

} // namespace

bool TrialRun(Generation &generation, const ServerConfig &config, std::string &error) {
    // Both counts as TLS here, since AUTH TLS must work in it even though plain logins are allowed
    // too.
    bool tls = config.mode != ServiceMode::Plain;
    std::string config_path = generation.dir() + "/" + kTrialFile;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        int port = FreePort();
        if (port == 0) {
            error = "cannot find a free loopback port for a trial run: " + SystemErrorText(errno);
            return false;
        }
        // A taken port goes straight to the next attempt with its file still in place, so that
        // file is removed before one naming the new port is written.
        if (attempt > 0 && !generation.RemoveFile(kTrialFile, error))
            return false;
        if (!generation.WriteFile(kTrialFile, RenderMain(config, generation.dir(), port), error))
            return false;
        Outcome outcome = TryPort(config_path, port, tls, error);
        if (outcome == Outcome::PortTaken)
            continue;
        std::string removal_error;
        // A failed removal turns a pass into a failure. After a refusal, the reason from TryPort
        // stays in `error`, as it is the more useful one.
        if (!generation.RemoveFile(kTrialFile, removal_error) && outcome == Outcome::Served) {
            error = removal_error;
            return false;
        }
        return outcome == Outcome::Served;
    }
    error = "every loopback port tried for a trial run was taken";
    return false;
}

} // namespace varn::vsftpd
