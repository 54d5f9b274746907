// The FTP server's clients for its tests and its benchmark: running a program (curl, the
// control scripts, the generator) and a plain FTP control connection. No GoogleTest here.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"

namespace ftpdtest {

// The password of every account of the laboratories.
constexpr char kPassword[] = "Secret-42";

using Outcome = varntest::ProgramOutcome;

// How a program started by the tests gets its environment.
enum class Preload {
    Inherited, // the test's, nss_wrapper included: it sees the accounts as the library here does
    Dropped,   // without LD_PRELOAD: it sees the accounts as the server does, through the
               // system's account directory (the private /etc and its ld.so.preload)
};

// Runs a program (a path, or a name in PATH) to its end, at most a minute.
inline Outcome RunProgram(const std::vector<std::string> &args,
                          Preload preload = Preload::Inherited) {
    varntest::ProgramEnvironment environment;
    if (preload == Preload::Dropped)
        environment.without = {"LD_PRELOAD"};
    return varntest::RunProgram(args, environment);
}

// A socket listening on address:port for another program, as a client of the test holds it;
// -1 when it cannot be had. SO_REUSEADDR: the test's earlier connections may linger there in
// TIME_WAIT.
inline int ListenOn(const char *address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// A plain FTP control connection to 127.0.0.1, for what curl does not show: greetings,
// refusals before a login, PASV replies, PORT.
class Control {
public:
    explicit Control(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            greeting_ = Reply();
    }
    ~Control() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    const std::string &greeting() const { return greeting_; }
    // Every line of the last reply.
    const std::string &text() const { return text_; }

    // The last line of the next reply ("NNN text"); empty on a timeout or a closed connection.
    std::string Reply(int timeout_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        text_.clear();
        for (;;) {
            size_t end;
            while ((end = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                text_ += line + "\n";
                if (line.size() >= 4 && line[3] == ' ')
                    return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            pollfd pfd{fd_, POLLIN, 0};
            if (fd_ < 0 || left <= 0 || ::poll(&pfd, 1, left) <= 0)
                return {};
            char chunk[2048];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string Command(const std::string &line) {
        std::string text = line + "\r\n";
        if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
            return {};
        return Reply();
    }

    // USER and PASS; the reply to the last command sent.
    std::string Login(const std::string &user, const std::string &password = kPassword) {
        std::string reply = Command("USER " + user);
        if (reply.rfind("331", 0) != 0)
            return reply;
        return Command("PASS " + password);
    }

private:
    int fd_ = -1;
    std::string greeting_;
    std::string text_;
    std::string buffer_;
};

} // namespace ftpdtest
