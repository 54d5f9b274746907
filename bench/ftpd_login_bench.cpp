// ftpd_login_bench: what deciding each login costs the FTP server. For N accounts with as
// realistic a rule file as the tests use (60% home rules, 20% share rules, a group rule for
// every tenth group: tests/ftpd_population.h), the real vsftpd is run twice on loopback:
//
//   module   as installed: the static configuration varnftpdconf writes, the session module
//            (the build tree's pam_varnftp_test.so) deciding every login;
//   none     the same server and PAM stack without the module: the PAM service without its
//            session line, the configuration without the chroot lines.
//
// and measured: the time of a login (connect to "230 Login successful.", the median of many)
// of a confined and of an unconfined account; the memory of a logged-in connection (the sum
// of the RSS and of the PSS of every process the server runs for it, per connection, over a
// set held open at once); the time of a reload (/etc/init.d/ftpd reload: the generator with
// its trial run, and SIGHUP). The table goes to stdout as Markdown, progress to stderr.
//
//   ftpd_login_bench [--sizes=100,10000,50000] [--logins=60] [--connections=20]
//
// Needs root and vsftpd: everything runs in a pid and mount namespace of its own (nothing
// outlives the program), with a copy of /etc bound over /etc holding the accounts, and the
// homes on a tmpfs; the machine's own files are never touched. Meant for a Release build
// (scripts/bench --ftpd-logins).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/proc_stat.h"
#include "ftpd_client.h"
#include "ftpd_population.h"
#include "options.h"
#include "support/file_text.h"
#include "support/loopback.h"
#include "support/private_pids.h"
#include "support/process_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ftpdtest::Control;
using ftpdtest::Population;

// A login, as the server answers it.
bool LoggedIn(Control &control, const std::string &user) {
    return control.Login(user).rfind("230", 0) == 0;
}

constexpr char kVsftpd[] = "/usr/sbin/vsftpd";

struct Options {
    std::vector<long> sizes = {100, 10000, 50000};
    int logins = 60;
    int connections = 20;
};

// A failure ends the run; the laboratory is cleaned up on the way out (Bench catches it).
struct Failure {
    std::string what;
};

[[noreturn]] void Die(const std::string &what) {
    throw Failure{what};
}

void Write(const std::string &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0)
        Die("cannot write " + path);
}

using varntest::ReadText;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The processes below `ancestor` (children, theirs, ...).
std::vector<pid_t> Descendants(pid_t ancestor) {
    std::map<pid_t, pid_t> parent;
    if (DIR *proc = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0)
                continue;
            if (auto stat = varn::ReadProcStat("/proc/" + std::to_string(pid) + "/stat"))
                parent[pid] = stat->parent;
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    for (const auto &[pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0)
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

struct Memory {
    double rss_kb = 0;
    double pss_kb = 0;
    double processes = 0;
};

struct Measured {
    double confined_ms = 0, unconfined_ms = 0; // medians of a login
    Memory memory;                             // per logged-in connection (confined account)
};

// Which of the two servers.
enum Server { kModule, kNone };

// The laboratory: a root, a copy of /etc over /etc, the population's homes on a tmpfs, and
// the two servers, which run at once on ports of their own, so that the machine's load falls
// on both alike.
class Lab {
public:
    explicit Lab(const std::string &crypted) : crypted_(crypted) {
        char pattern[] = "/tmp/varn-ftpd-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            Die("mkdtemp");
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
        ::setenv("VARN_SYSROOT", root_.c_str(), 1);
        for (const char *dir : {"/etc/varn", "/usr/varn/etc", "/usr/varn/bin", "/run"})
            fs::create_directories(Path(dir));
        ftpdtest::Outcome copied =
            ftpdtest::RunProgram({"cp", "-a", "/etc", root_ + "/private-etc"});
        if (copied.status != 0)
            Die("cannot copy /etc: " + copied.output);
        if (::mount((root_ + "/private-etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            Die("cannot bind the copy of /etc");
        if (::mount("varn-ftp-lab", "/mnt", "tmpfs", 0, "mode=0755") != 0)
            Die("cannot mount a tmpfs on /mnt");
        for (const char *script : {"ftpd", "ftpd-ssl"})
            Install(std::string(VARN_BENCH_SOURCE_DIR) + "/servers/init.d/" + script,
                    "/etc/init.d/" + std::string(script));
        Install(std::string(VARN_BENCH_BUILD_DIR) + "/servers/vsftpd/varnftpdconf",
                "/usr/varn/bin/varnftpdconf");
        std::string service =
            ReadText(std::string(VARN_BENCH_SOURCE_DIR) + "/servers/pam.d/varn-ftpd");
        const std::string line = "session required pam_varnftp.so";
        size_t at = service.find(line);
        if (at == std::string::npos)
            Die("the PAM service file has no session line");
        Write("/etc/pam.d/varn-ftpd-none", std::string(service).erase(at, line.size()));
        Write("/etc/pam.d/varn-ftpd",
              service.replace(at, line.size(),
                              "session required " + std::string(VARN_BENCH_BUILD_DIR) +
                                  "/servers/vsftpd/pam_varnftp_test.so root=" + root_));
        port_[kModule] = varntest::FreeLoopbackPort();
        port_[kNone] = varntest::FreeLoopbackPort();
        Write(Path("/etc/varn/ftpd.conf"), "address=\"127.0.0.1\"\n");
        Write(Path("/etc/varn/services.conf"), "ftpd=\"1\"\nftpd-ssl=\"2\"\n");
        Write(Path("/etc/varninfo.conf"), "userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\n"
                                          "ftpport=\"" +
                                              std::to_string(port_[kModule]) + "\"\n");
    }

    // At the end: the mounts go with the namespace.
    ~Lab() {
        Stop();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string Path(const std::string &system_path) const { return root_ + system_path; }

    // The population in place: the accounts in /etc, the rules and shares below the root, the
    // homes of the accounts `measured` on the tmpfs. The server is started afterwards.
    void Populate(const Population &p, const std::vector<long> &measured) {
        for (const char *file : {"passwd", "group", "shadow"})
            fs::copy_file(p.dir + "/" + file, std::string("/etc/") + file,
                          fs::copy_options::overwrite_existing);
        fs::copy_file(p.dir + "/rules", Path("/usr/varn/etc/ftpchrootrule.conf"),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(p.dir + "/shares.conf", Path("/etc/varn/shares.conf"),
                      fs::copy_options::overwrite_existing);
        for (long i : measured) {
            std::string home = Population::Home(i);
            fs::create_directories(home);
            if (::chown(home.c_str(), static_cast<uid_t>(Population::Uid(i)),
                        static_cast<gid_t>(Population::Gid(Population::PrimaryGroup(i)))) != 0)
                Die("cannot chown " + home);
        }
    }

    // Both servers: the one with the module as installed, started by its control script; the
    // same one without the module: the installed configuration without its chroot lines, on a
    // PAM service without the session line.
    void Start() {
        ftpdtest::Outcome started = ftpdtest::RunProgram({Path("/etc/init.d/ftpd"), "start"});
        if (started.status != 0)
            Die("the server did not start: " + started.output);
        listener_[kModule] = static_cast<pid_t>(std::atol(ReadText(Path("/run/ftpd.pid")).c_str()));
        std::istringstream in(ReadText(Path("/etc/varn/vsftpd/current/vsftpd.conf")));
        std::string config;
        for (std::string line; std::getline(in, line);) {
            std::string key = line.substr(0, line.find('='));
            if (key == "chroot_local_user" || key == "chroot_list_enable" ||
                key == "chroot_list_file" || key == "local_root" || key == "passwd_chroot_enable")
                continue;
            if (key == "pam_service_name")
                line = "pam_service_name=varn-ftpd-none";
            if (key == "listen_port")
                line = "listen_port=" + std::to_string(port_[kNone]);
            config += line + "\n";
        }
        std::string path = Path("/bench-none.conf");
        Write(path, config);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            char *argv[] = {const_cast<char *>(kVsftpd), path.data(), nullptr};
            char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
            ::execve(kVsftpd, argv, envp);
            ::_exit(127);
        }
        listener_[kNone] = pid;
        for (int i = 0; i < 500 && Control(port_[kNone]).greeting().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Control(port_[kNone]).greeting().empty())
            Die("vsftpd without the module did not listen");
    }

    void Stop() {
        if (listener_[kModule] > 0)
            ftpdtest::RunProgram({Path("/etc/init.d/ftpd"), "stop"});
        if (listener_[kNone] > 0) {
            for (pid_t pid : Descendants(listener_[kNone]))
                ::kill(pid, SIGKILL);
            ::kill(listener_[kNone], SIGKILL);
            ::waitpid(listener_[kNone], nullptr, 0);
        }
        listener_[kModule] = listener_[kNone] = -1;
    }

    // The milliseconds of one login (connection to 230), or -1 when it failed.
    double LoginMs(Server server, const std::string &user) const {
        auto start = Clock::now();
        Control control(port_[server]);
        if (!LoggedIn(control, user))
            return -1;
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        control.Command("QUIT");
        return ms;
    }

    // What PWD answers after a login of `user`.
    std::string Pwd(Server server, const std::string &user) const {
        Control control(port_[server]);
        return LoggedIn(control, user) ? control.Command("PWD") : "(login failed)";
    }

    // The medians of `logins` logins of each user on each server, taken in turns.
    std::map<std::pair<Server, std::string>, double>
    MedianLoginMs(const std::vector<std::pair<Server, std::string>> &kinds, int logins) const {
        std::map<std::pair<Server, std::string>, std::vector<double>> times;
        for (int i = 0; i < logins; ++i)
            for (const auto &[server, user] : kinds) {
                double ms = LoginMs(server, user);
                if (ms < 0)
                    Die("a login of " + user + " failed");
                times[{server, user}].push_back(ms);
            }
        std::map<std::pair<Server, std::string>, double> medians;
        for (const auto &[kind, values] : times)
            medians[kind] = Median(values);
        return medians;
    }

    // The memory of `count` logged-in connections of `user`, held at once, per connection.
    Memory ConnectionMemory(Server server, const std::string &user, int count) const {
        std::vector<std::unique_ptr<Control>> held;
        for (int i = 0; i < count; ++i) {
            held.push_back(std::make_unique<Control>(port_[server]));
            if (!LoggedIn(*held.back(), user))
                Die("a held login of " + user + " failed");
        }
        // The session processes are forked after the reply: let them settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Memory memory;
        for (pid_t pid : Descendants(listener_[server])) {
            if (auto held = varntest::ReadProcessMemory(pid)) {
                memory.rss_kb += held->rss;
                memory.pss_kb += held->pss;
            }
            memory.processes += 1;
        }
        memory.rss_kb /= count;
        memory.pss_kb /= count;
        memory.processes /= count;
        return memory;
    }

    // The milliseconds of a reload of the running server (median of `runs`).
    double ReloadMs(int runs) const {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            ftpdtest::Outcome reloaded = ftpdtest::RunProgram({Path("/etc/init.d/ftpd"), "reload"});
            if (reloaded.status != 0)
                Die("the reload failed: " + reloaded.output);
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return Median(times);
    }

private:
    void Install(const std::string &from, const std::string &system_path) {
        fs::create_directories(fs::path(Path(system_path)).parent_path());
        fs::copy_file(from, Path(system_path), fs::copy_options::overwrite_existing);
        ::chmod(Path(system_path).c_str(), 0755);
    }

    std::string crypted_;
    std::string root_;
    int port_[2] = {-1, -1};
    pid_t listener_[2] = {-1, -1};
};

Options Parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (auto v = varnbench::OptionValue(arg, "--sizes")) {
            options.sizes = varnbench::SizeList(*v);
        } else if (auto v = varnbench::OptionValue(arg, "--logins")) {
            options.logins = std::atoi(v->c_str());
        } else if (auto v = varnbench::OptionValue(arg, "--connections")) {
            options.connections = std::atoi(v->c_str());
        } else {
            Die("usage: ftpd_login_bench [--sizes=N,...] [--logins=COUNT] [--connections=COUNT]");
        }
    }
    for (long size : options.sizes)
        if (size < 20)
            Die("a size is at least 20 accounts");
    if (options.logins < 1 || options.connections < 1)
        Die("--logins and --connections are at least 1");
    return options;
}

int Bench(const Options &options) {
    ftpdtest::Outcome hash = ftpdtest::RunProgram(
        {"openssl", "passwd", "-6", "-salt", "varnftpdbench", ftpdtest::kPassword});
    if (hash.status != 0)
        Die("openssl passwd: " + hash.output);
    const std::string crypted = hash.output.substr(0, hash.output.find('\n'));
    Lab lab(crypted);
    std::printf("| accounts | rules | login, module: confined | login, module: unconfined | "
                "login, none | per connection, module: RSS / PSS | per connection, none: RSS / "
                "PSS | reload |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (long size : options.sizes) {
        std::fprintf(stderr, "ftpd_login_bench: %ld accounts...\n", size);
        Population population = ftpdtest::MakePopulation(
            size, std::string(VARN_BENCH_BUILD_DIR) + "/bench/ftpd-population", crypted);
        if (population.dir.empty())
            Die("cannot generate the population");
        // A home rule ahead of its group's, and an account no rule confines, both near the
        // ends of the files.
        long confined = (size - 1) / 10 * 10 - 7, unconfined = size - 1;
        const std::string confined_name = Population::Name(confined);
        const std::string unconfined_name = Population::Name(unconfined);
        long rules = 0;
        {
            std::ifstream in(population.dir + "/rules");
            for (std::string line; std::getline(in, line);)
                ++rules;
        }
        lab.Populate(population, {confined, unconfined});
        lab.Start();
        const std::string confined_pwd = lab.Pwd(kModule, confined_name);
        const std::string unconfined_pwd = lab.Pwd(kModule, unconfined_name);
        if (confined_pwd != "257 \"/\" is the current directory" ||
            unconfined_pwd.rfind("257 \"/mnt/", 0) != 0)
            Die("the accounts measured are not confined as expected: PWD of " + confined_name +
                ": " + confined_pwd + "; of " + unconfined_name + ": " + unconfined_pwd);
        auto medians = lab.MedianLoginMs(
            {{kModule, confined_name}, {kModule, unconfined_name}, {kNone, confined_name}},
            options.logins);
        Measured module, none;
        module.confined_ms = medians[{kModule, confined_name}];
        module.unconfined_ms = medians[{kModule, unconfined_name}];
        none.confined_ms = medians[{kNone, confined_name}];
        module.memory = lab.ConnectionMemory(kModule, confined_name, options.connections);
        none.memory = lab.ConnectionMemory(kNone, confined_name, options.connections);
        double reload_ms = lab.ReloadMs(5);
        lab.Stop();

        std::printf("| %ld | %ld | %.1f ms (%.2f×) | %.1f ms | %.1f ms | %.0f / %.0f kB "
                    "(%.2f× / %.2f×) | %.0f / %.0f kB | %.0f ms |\n",
                    size, rules, module.confined_ms, module.confined_ms / none.confined_ms,
                    module.unconfined_ms, none.confined_ms, module.memory.rss_kb,
                    module.memory.pss_kb, module.memory.rss_kb / none.memory.rss_kb,
                    module.memory.pss_kb / none.memory.pss_kb, none.memory.rss_kb,
                    none.memory.pss_kb, reload_ms);
        std::fflush(stdout);
    }
    return 0;
}

int Reported(const Failure &failure) {
    std::fprintf(stderr, "ftpd_login_bench: %s\n", failure.what.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    try {
        Options options = Parse(argc, argv);
        if (::geteuid() != 0)
            Die("needs root: vsftpd authenticates real accounts in a private mount namespace");
        if (::access(kVsftpd, X_OK) != 0)
            Die(std::string(kVsftpd) + " is not installed");
        std::string problem;
        int status = varntest::RunInPrivatePids(
            [&] {
                try {
                    return Bench(options);
                } catch (const Failure &failure) {
                    return Reported(failure);
                }
            },
            problem);
        if (status < 0)
            Die("no private pid namespace: " + problem);
        return status;
    } catch (const Failure &failure) {
        return Reported(failure);
    }
}
