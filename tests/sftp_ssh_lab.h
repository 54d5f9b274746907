// A laboratory for the SSH daemon with real accounts, for the tests that need root.
//
// The test process enters a private mount namespace of its own with a copy of /etc bound over
// /etc (support/private_etc.h), whose passwd, group and shadow are the test's (the same files
// nss_wrapper gives the library), and an empty tmpfs owned by root covers /mnt, where the homes and
// shares live (the daemon accepts a chroot only along root-owned paths that nobody else may write,
// which /tmp is not). The machine's accounts and files are never touched; the mounts vanish with
// the process.
//
// The daemon is the system's /usr/sbin/sshd on a free loopback port, with a host key and a
// client key made for the test and key authentication only; it is stopped by its own pid.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "sftp_test_process.h"
#include "support/loopback.h"
#include "support/private_etc.h"

namespace sftptest {

namespace fs = std::filesystem;

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kLab[] = "/mnt/varn"; // homes, shares and keys, in the private tmpfs
constexpr char kFragment[] = "/etc/ssh/sshd_config.d/varn-sftp.conf";
constexpr char kMainConfig[] = "/etc/ssh/sshd_config";
constexpr char kPidFile[] = "/run/sshd.pid";
constexpr char kCommand[] = "/usr/varn/bin/varnsshdutils";
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

struct LabUser {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string home;
};

struct LabGroup {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// Why the laboratory cannot run here, or empty when it can.
inline std::string LabUnavailable() {
    if (::geteuid() != 0)
        return "needs root: the SSH daemon runs in a private mount namespace with the test's "
               "accounts in a private /etc";
    return {};
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

inline void WriteText(const std::string &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    // In place (not replaced): the account files are shared with the private /etc.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

class SshLab {
public:
    // `root` is the test's VARN_SYSROOT. Call Enter() once, before any account lookup.
    explicit SshLab(std::string root) : root_(std::move(root)) {}

    // The private mount namespace, the accounts, the keys and the daemon's main configuration.
    ::testing::AssertionResult Enter(const std::vector<LabUser> &users,
                                     const std::vector<LabGroup> &groups) {
        // The daemon's sessions outlive the daemon for a moment; they become our children, so
        // that StopDaemon can see them go.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (auto entered = etc_.Enter(Path("/private-etc")); !entered)
            return entered;
        if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0)
            return ::testing::AssertionFailure() << "tmpfs on /mnt: " << std::strerror(errno);
        users_ = users;
        WriteAccounts(groups);
        for (const char *file : {"passwd", "group", "shadow"})
            if (auto shared = etc_.Share(file, Path("/nss/") + file); !shared)
                return shared;
        fs::create_directories("/run/sshd"); // the daemon's privilege separation directory
        std::string keys = Path("/sshd-lab");
        fs::create_directories(keys);
        for (const char *key : {"host_key", "client_key"}) {
            auto made = Run(
                {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/" + key},
                {"LD_PRELOAD"});
            if (made.status != 0)
                return ::testing::AssertionFailure() << "ssh-keygen: " << made.output;
        }
        std::string public_key;
        {
            std::ifstream in(keys + "/client_key.pub");
            std::getline(in, public_key);
        }
        for (const LabUser &user : users_) {
            WriteText(std::string(kLab) + "/keys/" + std::to_string(user.uid), public_key + "\n");
            MakeDirectory(user.home);
        }
        WriteMainConfig("");
        InstallCommand();
        port_ = varntest::FreeLoopbackPort();
        return port_ > 0 ? ::testing::AssertionSuccess()
                         : ::testing::AssertionFailure() << "no free port";
    }

    // The platform runs the command with a fixed environment: the accounts reach it through
    // the files bound over /etc, and a wrapper hands it the sanitizers' settings of an
    // instrumented build.
    void InstallCommand() {
        std::string program = Path(kCommand) + ".bin";
        fs::copy_file(std::string(VARN_TEST_BUILD_DIR) + "/servers/sshd/varnsshdutils", program,
                      fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        std::string script = "#!/bin/sh\n";
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                script += std::string("export ") + name + "='" + value + "'\n";
        WriteText(Path(kCommand), script + "exec '" + program + "' \"$@\"\n", 0755);
    }

    // The daemon's main configuration: the fragment first (as Debian's does), then `extra`.
    void WriteMainConfig(const std::string &extra,
                         const std::string &listen = "ListenAddress 127.0.0.1\n") {
        WriteText(Path(kMainConfig), "Include " + Path("/etc/ssh/sshd_config.d") + "/*.conf\n" +
                                         "HostKey " + Path("/sshd-lab/host_key") + "\n" + listen +
                                         "PidFile " + Path(kPidFile) + "\n" +
                                         "AuthorizedKeysFile " + kLab + "/keys/%U\n" +
                                         "UsePAM no\n"
                                         "PasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\n"
                                         "PermitRootLogin no\n"
                                         "LoginGraceTime 20\n"
                                         "Subsystem sftp internal-sftp\n" +
                                         extra);
    }

    // Writes the account files in place (the daemon sees a change at once).
    void WriteAccounts(const std::vector<LabGroup> &groups) {
        std::ostringstream passwd, group, shadow;
        passwd << "root:x:0:0:root:/root:/bin/sh\n"
               << "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
               << "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
        group << "root:x:0:\nnogroup:x:65534:\n";
        shadow << "root:*:19000:0:99999:7:::\n";
        for (const LabUser &user : users_) {
            passwd << user.name << ":x:" << user.uid << ":" << user.gid << "::" << user.home
                   << ":/bin/sh\n";
            shadow << user.name << ":*:19000:0:99999:7:::\n";
        }
        for (const LabGroup &g : groups) {
            group << g.name << ":x:" << g.gid << ":";
            for (size_t i = 0; i < g.members.size(); ++i)
                group << (i ? "," : "") << g.members[i];
            group << "\n";
        }
        WriteText(Path("/nss/passwd"), passwd.str());
        WriteText(Path("/nss/group"), group.str());
        WriteText(Path("/nss/shadow"), shadow.str(), 0640);
    }

    // A directory the daemon accepts as a chroot, holding a file that names it.
    static void MakeDirectory(const std::string &dir) {
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        WriteText(dir + "/" + Marker(dir), "");
    }
    static std::string Marker(const std::string &dir) {
        std::string name = "in" + dir;
        for (char &c : name)
            if (c == '/' || c == ' ' || c == '%')
                c = '_';
        return name;
    }

    std::string Path(const std::string &system_path) const { return root_ + system_path; }
    int port() const { return port_; }

    // The daemon, started on the fragment's port; the turn at the name sshd is held until
    // StopDaemon.
    ::testing::AssertionResult StartDaemon(const std::vector<std::string> &env = {}) {
        sshd_name_.emplace();
        std::string log = Path("/sshd-lab/sshd.log");
        pid_t pid = ::fork();
        if (pid == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::unsetenv("LD_PRELOAD");
            for (const auto &entry : env)
                ::putenv(const_cast<char *>(entry.c_str()));
            std::string config = Path(kMainConfig);
            ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        daemon_ = pid;
        for (int i = 0; i < 500; ++i) {
            if (Accepts(port_))
                return ::testing::AssertionSuccess();
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                daemon_ = -1;
                return ::testing::AssertionFailure() << "sshd exited: " << Log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionFailure() << "sshd did not listen within 5 s: " << Log();
    }

    pid_t daemon() const { return daemon_; }

    // Whether the daemon still runs (it is our child: reaped here if it ended).
    bool DaemonRuns() {
        if (daemon_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return false;
        }
        return true;
    }

    // Stops the daemon, and then its sessions, each by its own pid (other tests on this host
    // look for processes named sshd).
    void StopDaemon() {
        if (daemon_ > 0) {
            StopChild(daemon_);
            daemon_ = -1;
        }
        for (int round = 0; round < 100; ++round) {
            std::vector<pid_t> sessions = ChildrenNamed("sshd");
            if (sessions.empty())
                break;
            for (pid_t session : sessions)
                StopChild(session);
        }
        sshd_name_.reset();
    }

    ~SshLab() { StopDaemon(); }

    std::string Log() const {
        std::ifstream in(Path("/sshd-lab/sshd.log"));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Runs the platform's command as VLIBSFTPHup would, with the test's accounts (it runs the
    // daemon's configuration test).
    Outcome Reload() const {
        SshdNameLock sshd_name;
        return Run({Path(kCommand), "--hup", "sftpd"});
    }

    // An SFTP session of `user` on `port` (the lab's by default) running `commands`.
    Outcome Sftp(const std::string &user, const std::vector<std::string> &commands,
                 int port = 0) const {
        std::string batch = Path("/sshd-lab/batch");
        std::string text;
        for (const auto &command : commands)
            text += command + "\n";
        WriteText(batch, text);
        std::vector<std::string> args = {"/usr/bin/sftp", "-b", batch, "-P",
                                         std::to_string(port ? port : port_)};
        AddClientOptions(args, user);
        args.push_back("127.0.0.1");
        return Run(args, {"LD_PRELOAD"}, {}, std::chrono::seconds(30));
    }

    // scp as `user` with `args` (options, then the source and the target; a remote one as
    // 127.0.0.1:PATH).
    Outcome Scp(const std::string &user, const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"/usr/bin/scp", "-P", std::to_string(port_)};
        AddClientOptions(argv, user);
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, {"LD_PRELOAD"}, {}, std::chrono::seconds(30));
    }

    // An SSH connection of `user` with `options`, running `command`.
    Outcome Ssh(const std::string &user, const std::vector<std::string> &options,
                const std::string &command) const {
        std::vector<std::string> args = {"/usr/bin/ssh", "-p", std::to_string(port_)};
        AddClientOptions(args, user);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("127.0.0.1");
        args.push_back(command);
        return Run(args, {"LD_PRELOAD"}, {}, std::chrono::seconds(30));
    }

private:
    static void StopChild(pid_t pid) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // This process's children with the process name `name`.
    static std::vector<pid_t> ChildrenNamed(const std::string &name) {
        std::vector<pid_t> found;
        for (const auto &entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": comm may hold blanks, so it is read up to the last ')'.
            size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long parent = 0;
            rest >> state >> parent;
            if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name)
                found.push_back(static_cast<pid_t>(std::stol(pid)));
        }
        return found;
    }

    void AddClientOptions(std::vector<std::string> &args, const std::string &user) const {
        for (const char *option :
             {"-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o",
              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
              "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10"})
            args.push_back(option);
        args.push_back("-i");
        args.push_back(Path("/sshd-lab/client_key"));
        args.push_back("-o");
        args.push_back("User=" + user);
    }

    std::string root_;
    std::optional<SshdNameLock> sshd_name_; // while the daemon or its sessions may run
    varntest::PrivateEtc etc_;
    std::vector<LabUser> users_;
    int port_ = 0;
    pid_t daemon_ = -1;
};

// What an SFTP session printed: the working directories and the names listed, in order.
struct SftpView {
    std::vector<std::string> directories;
    std::vector<std::string> listed;
};

inline SftpView ReadSftpOutput(const std::string &output) {
    SftpView view;
    std::istringstream in(output);
    const std::string prefix = "Remote working directory: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            view.directories.push_back(line.substr(prefix.size()));
            continue;
        }
        if (line.rfind("sftp>", 0) == 0 || line.empty())
            continue;
        std::istringstream names(line);
        for (std::string name; names >> name;)
            view.listed.push_back(name);
    }
    return view;
}

} // namespace sftptest
