// The FTP server's tests: a fixture that runs the real server (vsftpd, through the control
// script /etc/init.d/ftpd) for accounts of the test's own, a plain FTP control connection,
// and running curl.
//
// The server authenticates real accounts, so the test process enters a private mount
// namespace with a copy of /etc bound over /etc (support/private_etc.h) whose passwd, group
// and shadow are the test's: the server, the scripts and curl it starts see the test's
// accounts, the library sees the same files through nss_wrapper, and nothing of the machine's
// accounts changes. The mounts vanish with the process. Every wait is bounded; servers are
// stopped by their own pid.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"
#include "support/private_etc.h"
#include "support/sysroot.h"

extern char **environ;

namespace ftpdtest {

constexpr char kPassword[] = "Secret-42";

// The login check (the PAM module pam_varnftp) runs inside vsftpd, which has no sanitizer
// runtime to load a sanitizer build of it: there the server runs without it, and the tests of
// the check itself run in the normal build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLoginCheckLoadable = false;
#else
constexpr bool kLoginCheckLoadable = true;
#endif
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kScript[] = "/etc/init.d/ftpd";
constexpr char kPrivateEtc[] = "/private-etc"; // below the root: the copy bound over /etc

struct Outcome {
    int status = -1; // exit status; 128 + signal when killed; -1 when it could not run
    std::string output;
};

// Runs a program with stdin from /dev/null and returns its exit status and its stdout and
// stderr together.
inline Outcome RunProgram(const std::vector<std::string> &args) {
    Outcome outcome;
    char path[] = "/tmp/varn-ftpd-out-XXXXXX";
    int out = ::mkstemp(path);
    if (out < 0)
        return outcome;
    ::unlink(path);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::lseek(out, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out, buffer, sizeof buffer)) > 0)
            outcome.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out);
    return outcome;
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

struct Account {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string home; // below the root
};

struct Group {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// The fixture: a fresh root with the control scripts and the generator, the test's accounts
// in a private /etc, and the settings of a server on a free loopback port. Needs root.
class ServerTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the FTP server authenticates real accounts and changes its root: "
                            "these tests need root";
        ASSERT_EQ(::access("/usr/sbin/vsftpd", X_OK), 0) << "vsftpd is not installed";
        ASSERT_TRUE(etc_.Enter(Path(kPrivateEtc)));
        // Logins change into their directories below the root as their own users.
        ::chmod(root().c_str(), 0755);
        for (const char *script : {"ftpd", "ftpd-ssl"})
            Install(varntest::SourceDir() + "/servers/init.d/" + script,
                    std::string("/etc/init.d/") + script);
        Install(varntest::BuildDir() + "/servers/vsftpd/varnftpdconf",
                "/usr/varn/bin/varnftpdconf");
        if (kLoginCheckLoadable)
            InstallLoginCheck();
        port_ = varntest::FreeLoopbackPort();
        ASSERT_GT(port_, 0);
        WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\n");
        SetServices(true, true);
    }

    void TearDown() override {
        if (::geteuid() == 0 && Exists(kScript)) {
            Script("stop");
            if (auto pid = ServerPid(); pid && ::kill(*pid, 0) == 0) {
                ::kill(-*pid, SIGKILL);
                ::kill(*pid, SIGKILL);
                ADD_FAILURE() << "the server was still running after stop";
            }
        }
        SysRootTest::TearDown();
    }

    // The PAM service of the login check, running the module of the build tree on this root,
    // in the private /etc.
    void InstallLoginCheck() {
        std::ifstream source(varntest::SourceDir() + "/servers/pam.d/varn-ftpd");
        std::string text(std::istreambuf_iterator<char>(source), {});
        const std::string installed = "pam_varnftp.so";
        size_t at = text.find("account required " + installed);
        if (at != std::string::npos)
            at += std::strlen("account required ");
        ASSERT_NE(at, std::string::npos) << "no login check in the PAM service file";
        text.replace(at, installed.size(),
                     varntest::BuildDir() + "/servers/vsftpd/pam_varnftp.so root=" + root());
        WriteFile(std::string(kPrivateEtc) + "/pam.d/varn-ftpd", text);
    }

    void Install(const std::string &from, const std::string &system_path) {
        std::filesystem::create_directories(std::filesystem::path(Path(system_path)).parent_path());
        std::filesystem::copy_file(from, Path(system_path),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(Path(system_path).c_str(), 0755);
    }

    // Writes the accounts for both nss_wrapper (the library) and the private /etc (the server,
    // through PAM), one file each: every account has the test's password and a login shell of
    // /etc/shells. The system accounts vsftpd needs (root, nobody) are added.
    void SetUpAccounts(const std::vector<Account> &accounts, const std::vector<Group> &groups) {
        Outcome hash = RunProgram({"openssl", "passwd", "-6", "-salt", "varnftpdtest", kPassword});
        ASSERT_EQ(hash.status, 0) << hash.output;
        std::string crypted = hash.output.substr(0, hash.output.find('\n'));
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
        std::string shadow = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n";
        for (const Account &a : accounts) {
            passwd += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) +
                      "::" + Path(a.home) + ":/bin/sh\n";
            shadow += a.name + ":" + crypted + ":19000:0:99999:7:::\n";
        }
        std::string group = "root:x:0:\nnogroup:x:65534:\n";
        for (const Group &g : groups) {
            group += g.name + ":x:" + std::to_string(g.gid) + ":";
            for (size_t i = 0; i < g.members.size(); ++i)
                group += (i ? "," : "") + g.members[i];
            group += "\n";
        }
        WriteFile("/nss/passwd", passwd);
        WriteFile("/nss/group", group);
        WriteFile("/nss/shadow", shadow, 0600);
        for (const char *file : {"passwd", "group", "shadow"})
            ASSERT_TRUE(etc_.Share(file, Path(std::string("/nss/") + file)));
        for (const Account &a : accounts) {
            std::filesystem::create_directories(Path(a.home));
            ASSERT_EQ(::chown(Path(a.home).c_str(), a.uid, a.gid), 0);
        }
    }

    // A directory below the root with one marker file, so that a listing tells it apart.
    void MakeDirectory(const std::string &system_path, const std::string &marker,
                       mode_t mode = 0755) {
        WriteFile(system_path + "/" + marker, marker + "\n", 0644);
        ::chmod(Path(system_path).c_str(), mode);
    }

    void SetServices(bool plain, bool tls) {
        WriteFile("/etc/varn/services.conf", std::string("ftpd=\"") + (plain ? "1" : "2") +
                                                 "\"\nftpd-ssl=\"" + (tls ? "1" : "2") + "\"\n");
    }

    Outcome Script(const std::string &action, const std::string &script = kScript) {
        return RunProgram({Path(script), action});
    }

    std::optional<pid_t> ServerPid() const {
        auto text = ReadFile("/run/ftpd.pid");
        if (!text || text->empty())
            return std::nullopt;
        return static_cast<pid_t>(std::atol(text->c_str()));
    }

    // The command, on this root.
    Outcome Varnftp(std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return RunProgram(args);
    }

    std::string Url(const std::string &user, const std::string &path = "/") const {
        std::string encoded;
        for (char c : user) {
            if (c == '\\')
                encoded += "%5C";
            else if (c == '@')
                encoded += "%40";
            else
                encoded += c;
        }
        std::string credentials = user.empty() ? "" : encoded + ":" + kPassword + "@";
        return "ftp://" + credentials + "127.0.0.1:" + std::to_string(port_) + path;
    }

    // curl with a bounded time; FTPS (explicit TLS, required) when `tls`.
    Outcome Curl(std::vector<std::string> args, bool tls = false) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15"};
        if (tls) {
            argv.push_back("--ssl-reqd");
            argv.push_back("-k");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }

    int port_ = -1;
    varntest::PrivateEtc etc_;
};

} // namespace ftpdtest
