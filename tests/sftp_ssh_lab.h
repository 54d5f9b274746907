// A laboratory for the SSH daemon with real accounts and the session module, for the tests that
// need root.
//
// The test process enters a private mount namespace of its own, in which:
// - a copy of /etc is bound over /etc (support/private_etc.h), whose passwd, group and shadow
//   are the test's (the same files nss_wrapper gives the library), and whose pam.d/sshd runs the
//   tests' build of the session module (pam_varnsftp_test, installed as pam_varnsftp.so with
//   root=kServerRoot);
// - an empty tmpfs owned by root covers /mnt, where the homes and shares live, and the test's
//   system root is bound at kServerRoot (/mnt/sys): the daemon accepts a chroot only along
//   root-owned paths that nobody else may write, which /tmp is not. VARN_SYSROOT points there
//   for the test and everything it runs, so that the library, varnsshdutils and the module read
//   the same files by the same paths;
// - fresh tmpfs cover /run (the daemon's privilege separation directory) and /dev, which holds
//   the host's devices bound one by one and, as /dev/log, a datagram socket of the lab's: what
//   the daemon's processes send to the system log is read by the test (SystemLog()).
// The machine's accounts and files are never touched; the mounts vanish with the process.
//
// The daemon is the system's sshd on a free loopback port, with a host key and a client key
// made for the test, key authentication only, stopped by its own pid. A daemon that the
// platform's reload must find through its pid file runs under the name sshd (and holds the
// machine-wide turn at that name, sftp_test_process.h); the others run the same program bound
// under a name of their own, so that tests run side by side. Every wait is bounded.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/proc_stat.h"
#include "common/unique_fd.h"
#include "sftp_test_process.h"
#include "support/file_text.h"
#include "support/loopback.h"
#include "support/private_etc.h"
#include "support/process_memory.h"
#include "support/system_log.h"
#include "support/waits.h"

namespace sftptest {

namespace fs = std::filesystem;

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kLab[] = "/mnt/varn";       // homes, shares and keys, in the private tmpfs
constexpr char kServerRoot[] = "/mnt/sys"; // the test's system root, as the servers see it
constexpr char kLabDaemonName[] = "sshd-varnlab";
constexpr char kFragment[] = "/etc/ssh/sshd_config.d/varn-sftp.conf";
constexpr char kMainConfig[] = "/etc/ssh/sshd_config";
constexpr char kPamFile[] = "/etc/pam.d/sshd";
constexpr char kPidFile[] = "/run/sshd.pid";
constexpr char kCommand[] = "/usr/varn/bin/varnsshdutils";
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kModule[] = "/lib/security/pam_varnsftp.so"; // below the system root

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
    if (!fs::exists(kSshd) || !fs::exists("/usr/bin/sftp"))
        return "openssh-server and openssh-client are needed (scripts/install-deps)";
    return {};
}

// The sanitizer runtime this process runs with (an instrumented build), or empty. The daemon
// loads the tests' build of the session module, which an instrumented build instruments too:
// the daemon then needs the runtime preloaded.
inline std::string SanitizerRuntime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        size_t path = line.find('/');
        if (path == std::string::npos)
            continue;
        std::string file = line.substr(path);
        std::string name = file.substr(file.rfind('/') + 1);
        if (name.rfind("libasan.so", 0) == 0 || name.rfind("libclang_rt.asan", 0) == 0)
            return file;
    }
    return {};
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
    varn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

inline void WriteText(const std::string &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    // In place (not replaced): the account files are shared with the private /etc.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(path.c_str(), mode);
}

using varntest::ReadText;

class SshLab {
public:
    // `root` is the test's VARN_SYSROOT. Call Enter() once, before any account lookup.
    explicit SshLab(std::string root) : root_(std::move(root)) {}

    // The private mount namespace, the accounts, the keys, the PAM service and the daemon's
    // main configuration.
    ::testing::AssertionResult Enter(const std::vector<LabUser> &users,
                                     const std::vector<LabGroup> &groups) {
        // The daemon's sessions outlive the daemon for a moment; they become our children, so
        // that StopDaemon can see them go.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (auto entered = etc_.Enter(root_ + "/private-etc"); !entered)
            return entered;
        if (auto mounted = MountFileSystems(); !mounted)
            return mounted;
        users_ = users;
        WriteAccounts(groups);
        for (const char *file : {"passwd", "group", "shadow"})
            if (auto shared = etc_.Share(file, Path("/nss/") + file); !shared)
                return shared;
        if (auto keys = MakeKeys(); !keys)
            return keys;
        for (const LabUser &user : users_)
            MakeDirectory(user.home);
        if (auto pam = InstallModule(); !pam)
            return pam;
        WriteMainConfig("");
        InstallCommand();
        port_ = varntest::FreeLoopbackPort();
        return port_ > 0 ? ::testing::AssertionSuccess()
                         : ::testing::AssertionFailure() << "no free port";
    }

    // The daemon's main configuration: the fragment first (as Debian's does), then `extra`.
    // `root_login` is the value of PermitRootLogin (root has the accounts' key).
    void WriteMainConfig(const std::string &extra,
                         const std::string &listen = "ListenAddress 127.0.0.1\n",
                         const std::string &pam = "UsePAM yes\n",
                         const std::string &sftp = "Subsystem sftp internal-sftp\n",
                         const std::string &root_login = "no") {
        WriteText(Path(kMainConfig), "Include " + ServerPath("/etc/ssh/sshd_config.d") +
                                         "/*.conf\n" + LabSettings(listen) + pam +
                                         "PasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\n"
                                         "PermitRootLogin " +
                                         root_login +
                                         "\n"
                                         "LoginGraceTime 30\n"
                                         "MaxStartups 100:30:200\n" +
                                         sftp + extra);
    }

    // What the laboratory's daemon needs in any main configuration: its host key, a listen
    // address on the loopback (`listen`), its pid file and the accounts' authorized key.
    static std::string LabSettings(const std::string &listen = "ListenAddress 127.0.0.1\n") {
        return "HostKey " + ServerPath("/sshd-lab/host_key") + "\n" + listen + "PidFile " +
               ServerPath(kPidFile) + "\n" + "AuthorizedKeysFile " + kLab + "/keys/authorized\n";
    }

    // The PAM service of the daemon: nothing to authenticate (keys only) and the session
    // module, unless `session` says otherwise. Both the daemon and the reload's check read it.
    void WritePamService(const std::optional<std::string> &session = std::nullopt) {
        WriteText(Path(kPamFile), "auth required pam_permit.so\n"
                                  "account required pam_permit.so\n" +
                                      session.value_or("session required " + ServerPath(kModule) +
                                                       " root=" + kServerRoot + "\n"));
    }

    // Writes the account files in place (the daemon sees a change at once).
    void WriteAccounts(const std::vector<LabGroup> &groups, const std::vector<LabUser> &more = {}) {
        std::ostringstream passwd, group, shadow;
        passwd << "root:x:0:0:root:/root:/bin/sh\n"
               << "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n"
               << "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
        group << "root:x:0:\nnogroup:x:65534:\n";
        shadow << "root:*:19000:0:99999:7:::\n";
        for (const std::vector<LabUser> *list :
             std::initializer_list<const std::vector<LabUser> *>{&users_, &more})
            for (const LabUser &user : *list) {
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
        WriteAccountFiles(passwd.str(), group.str(), shadow.str());
    }

    void WriteAccountFiles(const std::string &passwd, const std::string &group,
                           const std::string &shadow) {
        WriteText(Path("/nss/passwd"), passwd);
        WriteText(Path("/nss/group"), group);
        WriteText(Path("/nss/shadow"), shadow, 0640);
    }

    // A directory holding a file that names it, owned by `uid` with `mode` (as root, 0755, the
    // daemon accepts it as a root).
    static void MakeDirectory(const std::string &dir, uid_t uid = 0, mode_t mode = 0755) {
        fs::create_directories(dir);
        WriteText(dir + "/" + Marker(dir), "");
        ::chown(dir.c_str(), uid, uid == 0 ? 0 : 100);
        ::chmod(dir.c_str(), mode);
    }
    static std::string Marker(const std::string &dir) {
        std::string name = "in" + dir;
        for (char &c : name)
            if (c == '/' || c == ' ' || c == '%')
                c = '_';
        return name;
    }

    // The file of `system_path` below the test's root, by the path the test created it at.
    std::string Path(const std::string &system_path) const { return root_ + system_path; }
    // The same file as the servers name it (below kServerRoot).
    static std::string ServerPath(const std::string &system_path) {
        return kServerRoot + system_path;
    }
    int port() const { return port_; }
    varntest::SystemLog &SystemLog() { return log_; }

    // The daemon; `env` holds NAME=VALUE entries it gets (a preloaded shim, say). Unless
    // `as_sshd`, it runs as a copy of the program under a name of its own.
    ::testing::AssertionResult StartDaemon(const std::vector<std::string> &env = {},
                                           bool as_sshd = false) {
        std::string program = kSshd;
        name_ = "sshd";
        if (as_sshd) {
            sshd_name_.emplace();
        } else {
            // The system's program itself, bound under a name of its own: the session module
            // admits a confined login only where the connection runs the program that the
            // reload checked the configuration with.
            name_ = kLabDaemonName;
            program = Path("/sshd-lab/") + name_;
            if (!program_bound_) {
                WriteText(program, "", 0755);
                if (::mount(kSshd, program.c_str(), "none", MS_BIND, nullptr) != 0)
                    return ::testing::AssertionFailure()
                           << "binding " << kSshd << ": " << std::strerror(errno);
                program_bound_ = true;
            }
        }
        std::string log = Path("/sshd-lab/sshd.log");
        const std::string runtime = SanitizerRuntime();
        varntest::ProgramEnvironment environment{{"LD_PRELOAD"}, env};
        if (!runtime.empty()) {
            // The runtime first; the daemon's own leaks are not ours.
            std::string preload = runtime;
            for (const auto &entry : env)
                if (entry.rfind("LD_PRELOAD=", 0) == 0)
                    preload = runtime + ":" + entry.substr(11);
            const char *options = std::getenv("ASAN_OPTIONS");
            environment.with.push_back("LD_PRELOAD=" + preload);
            environment.with.push_back(
                "ASAN_OPTIONS=" + (options ? std::string(options) + ":" : "") + "detect_leaks=0");
        }
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_t pid = varntest::SpawnProgram({program, "-D", "-e", "-f", ServerPath(kMainConfig)},
                                           out, environment);
        if (out >= 0)
            ::close(out);
        if (pid <= 0)
            return ::testing::AssertionFailure() << "sshd could not be started";
        daemon_ = pid;
        for (int i = 0; i < 1000; ++i) {
            if (Accepts(port_))
                return ::testing::AssertionSuccess();
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                daemon_ = -1;
                return ::testing::AssertionFailure() << "sshd exited: " << Log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ::testing::AssertionFailure() << "sshd did not listen within 10 s: " << Log();
    }

    pid_t daemon() const { return daemon_; }

    // Makes the daemon read its configuration again, as a plain reload of its service does
    // (SIGHUP, not through the platform), and waits for it to listen again.
    ::testing::AssertionResult Hup() {
        auto listening = [&] {
            std::string log = Log();
            size_t count = 0;
            for (size_t at = log.find("Server listening on"); at != std::string::npos;
                 at = log.find("Server listening on", at + 1))
                ++count;
            return count;
        };
        const size_t before = listening();
        if (daemon_ <= 0 || ::kill(daemon_, SIGHUP) != 0)
            return ::testing::AssertionFailure() << "no daemon to signal";
        if (!varntest::WaitUntil([&] { return listening() > before && Accepts(port_); }))
            return ::testing::AssertionFailure() << "sshd did not listen again: " << Log();
        return ::testing::AssertionSuccess();
    }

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
        for (int round = 0; round < 100 && !name_.empty(); ++round) {
            std::vector<pid_t> sessions = ChildrenNamed(name_);
            if (sessions.empty())
                break;
            for (pid_t session : sessions)
                StopChild(session);
        }
        sshd_name_.reset();
    }

    ~SshLab() {
        StopDaemon();
        if (program_bound_)
            ::umount2(Path(std::string("/sshd-lab/") + kLabDaemonName).c_str(), MNT_DETACH);
    }

    std::string Log() const { return ReadText(Path("/sshd-lab/sshd.log")); }

    // The processes that serve the daemon's connections (its descendants), by pid.
    std::vector<pid_t> ConnectionProcesses() const {
        std::map<pid_t, pid_t> parents;
        for (const auto &entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            if (auto parent = ParentOf(entry.path()))
                parents[static_cast<pid_t>(std::stol(pid))] = *parent;
        }
        std::vector<pid_t> found;
        std::set<pid_t> served = {daemon_};
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto &[pid, parent] : parents)
                if (served.count(parent) && !served.count(pid)) {
                    served.insert(pid);
                    found.push_back(pid);
                    grew = true;
                }
        }
        return found;
    }

    // The memory the processes that serve the daemon's connections hold now, in KiB: the sum of
    // their resident sets (which counts what they share once in each), of their proportional
    // shares (which splits it among the processes that share it) and of what each holds alone.
    struct Memory {
        long rss = 0;
        long pss = 0;
        long uss = 0;
        long peak = 0; // the most resident set of any one of the processes
        size_t processes = 0;
    };
    Memory ConnectionMemory() const {
        Memory memory;
        for (pid_t pid : ConnectionProcesses()) {
            if (auto held = varntest::ReadProcessMemory(pid)) {
                memory.rss += held->rss;
                memory.pss += held->pss;
                memory.uss += held->uss;
                memory.peak = std::max(memory.peak, held->peak);
                ++memory.processes;
            }
        }
        return memory;
    }

    // The memory of the processes that serve one connection, while `user` holds an SFTP
    // session open (once the others have ended, and the session has listed its directory).
    // False, with `problem`, when there is no such moment.
    bool HeldSessionMemory(const std::string &user, Memory &memory, std::string &problem) {
        if (!varntest::WaitUntil([&] { return ConnectionProcesses().empty(); })) {
            problem = "earlier connections are still served";
            return false;
        }
        const std::string batch = Path("/sshd-lab/hold"), log = Path("/sshd-lab/hold.log");
        WriteText(batch, "ls -1a\n!sleep 20\n");
        Background client(SftpArgs(user, batch), log, {"LD_PRELOAD"});
        // The listing is done once the client runs its local command.
        bool held = varntest::WaitUntil([&] {
            for (const auto &entry : fs::directory_iterator("/proc")) {
                std::ifstream comm(entry.path() / "comm");
                std::string name;
                if (std::getline(comm, name) && name == "sleep" &&
                    DescendsFrom(entry.path(), client.pid()))
                    return true;
            }
            return false;
        });
        if (!held) {
            problem = user + " held no session: " + ReadText(log) + Log();
            return false;
        }
        memory = ConnectionMemory();
        return true;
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
        std::string batch = Path("/sshd-lab/batch." + std::to_string(::gettid()));
        std::string text;
        for (const auto &command : commands)
            text += command + "\n";
        WriteText(batch, text);
        return Run(SftpArgs(user, batch, port), {"LD_PRELOAD"}, {}, std::chrono::seconds(30));
    }

    // The command line of an SFTP session of `user` running the batch file `batch`.
    std::vector<std::string> SftpArgs(const std::string &user, const std::string &batch,
                                      int port = 0) const {
        std::vector<std::string> args = {"/usr/bin/sftp", "-b", batch, "-P",
                                         std::to_string(port ? port : port_)};
        AddClientOptions(args, user);
        args.push_back("127.0.0.1");
        return args;
    }

    // An SSH connection of `user` with `options`, running `command` (none when empty).
    Outcome Ssh(const std::string &user, const std::vector<std::string> &options,
                const std::string &command) const {
        return Run(SshArgs(user, options, command), {"LD_PRELOAD"}, {}, std::chrono::seconds(30));
    }

    // The command line of that connection.
    std::vector<std::string> SshArgs(const std::string &user,
                                     const std::vector<std::string> &options,
                                     const std::string &command) const {
        std::vector<std::string> args = {"/usr/bin/ssh", "-p", std::to_string(port_)};
        AddClientOptions(args, user);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("127.0.0.1");
        if (!command.empty())
            args.push_back(command);
        return args;
    }

private:
    ::testing::AssertionResult MountFileSystems() {
        if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return ::testing::AssertionFailure() << "tmpfs on /mnt, /run: " << std::strerror(errno);
        fs::create_directories(kServerRoot);
        fs::create_directories("/run/sshd"); // the daemon's privilege separation directory
        if (::mount(root_.c_str(), kServerRoot, "none", MS_BIND, nullptr) != 0)
            return ::testing::AssertionFailure()
                   << "binding " << root_ << ": " << std::strerror(errno);
        ::setenv("VARN_SYSROOT", kServerRoot, 1);
        return log_.Start();
    }

    ::testing::AssertionResult MakeKeys() {
        std::string keys = Path("/sshd-lab");
        fs::create_directories(keys);
        for (const char *key : {"host_key", "client_key"}) {
            auto made = Run(
                {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/" + key},
                {"LD_PRELOAD"});
            if (made.status != 0)
                return ::testing::AssertionFailure() << "ssh-keygen: " << made.output;
        }
        // One key for every account: the daemon reads this file as the user.
        WriteText(std::string(kLab) + "/keys/authorized", ReadText(keys + "/client_key.pub"));
        return ::testing::AssertionSuccess();
    }

    // The tests' build of the module under its installed name, and the PAM service running it.
    ::testing::AssertionResult InstallModule() {
        std::string module = Path(kModule);
        fs::create_directories(fs::path(module).parent_path());
        std::error_code failed;
        fs::copy_file(std::string(VARN_TEST_BUILD_DIR) + "/servers/sshd/pam_varnsftp_test.so",
                      module, fs::copy_options::overwrite_existing, failed);
        if (failed)
            return ::testing::AssertionFailure() << "the session module: " << failed.message();
        WritePamService();
        // The daemon's PAM service is named after its program: the lab's copy has its own.
        if (auto shared = etc_.Share("pam.d/sshd", Path(kPamFile)); !shared)
            return shared;
        return etc_.Share(std::string("pam.d/") + kLabDaemonName, Path(kPamFile));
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
        WriteText(Path(kCommand), script + "exec '" + ServerPath(kCommand) + ".bin' \"$@\"\n",
                  0755);
    }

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

    // The parent of the process whose /proc directory is `dir`, and its command name.
    static std::optional<pid_t> ParentOf(const fs::path &dir, std::string *comm = nullptr) {
        std::optional<varn::ProcStat> stat = varn::ReadProcStat(dir / "stat");
        if (!stat)
            return std::nullopt;
        if (comm)
            *comm = stat->command;
        return stat->parent;
    }

    // Whether the process whose /proc directory is `process` descends from `ancestor`.
    static bool DescendsFrom(const fs::path &process, pid_t ancestor) {
        for (auto parent = ParentOf(process); parent && *parent > 1;
             parent = ParentOf("/proc/" + std::to_string(*parent)))
            if (*parent == ancestor)
                return true;
        return false;
    }

    // This process's children with the process name `name`.
    static std::vector<pid_t> ChildrenNamed(const std::string &name) {
        std::vector<pid_t> found;
        for (const auto &entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string comm;
            auto parent = ParentOf(entry.path(), &comm);
            // The kernel keeps 15 characters of the name.
            if (parent && *parent == ::getpid() && comm == name.substr(0, 15))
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
    std::optional<SshdNameLock> sshd_name_; // while a daemon named sshd or its sessions may run
    varntest::PrivateEtc etc_;
    varntest::SystemLog log_;
    std::vector<LabUser> users_;
    std::string name_; // the daemon's process name
    int port_ = 0;
    pid_t daemon_ = -1;
    bool program_bound_ = false;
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
