// ftpd_login_bench: what deciding each login costs the FTP server. For N accounts with as
// realistic a rule file as the tests use (60% home rules, 20% share rules, a group rule for
// every tenth group: tests/ftpd_population.h), the real vsftpd runs three ways at once on
// loopback, each on a port of its own:
//
//   module   as installed: the static configuration varnftpdconf writes, the session module
//            (the build tree's pam_varnftp_test.so) deciding every login;
//   none     the same server and PAM stack without the module: the PAM service without its
//            session line, the configuration without the chroot lines;
//   own      the server's own confinement of the same rules, as an installation without the
//            module would write it: the none server with chroot_local_user, a chroot list of
//            every account no rule confines, and a user_config_dir file with its local_root
//            for every account confined elsewhere than its home.
//
// Measured, for four accounts: the one the rule file's first rule decides for, the one decided
// by the rule nearest its end, and the first and last accounts no rule confines
// (own_confinement.h): the time of a login (connect to "230 Login successful.", the median of
// many, the three servers taken in turns, in a rotating order, login by login); the memory of a
// logged-in connection (the sum of the RSS and of the PSS of every process the server runs for
// it, per connection, over a set held open at once, and the most resident set any one of them
// has had, the peak of the process that ran the login); the time of a reload (/etc/init.d/ftpd
// reload: the generator with its trial run, and SIGHUP). Each login's PWD is checked first: a
// server that does not confine an account as the rules say is reported (vsftpd reads at most
// 100,000 bytes of its chroot list). The tables go to stdout as Markdown, progress to stderr.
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
#include <optional>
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
#include "own_confinement.h"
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
    double peak_kb = 0; // the most resident set any one process has had
};

// Which of the three servers.
enum Server { kModule, kNone, kOwn };
constexpr Server kServers[] = {kModule, kNone, kOwn};
constexpr const char *kServerNames[] = {"module", "none", "own"};

// The rule that decides for account i of the population, as the rule file says.
std::optional<varnbench::DecidingRule> Deciding(const Population &p,
                                                const varnbench::RuleFileIndex &rules, long i) {
    return rules.Deciding(Population::Uid(i), {Population::Gid(Population::PrimaryGroup(i)),
                                               Population::Gid(p.OtherGroup(i))});
}

// The directory a rule's target confines account i to.
std::string DirectoryOf(long i, const std::string &target) {
    if (target == "/home")
        return Population::Home(i);
    return std::string(ftpdtest::kPopulationDir) + "/share" + target;
}

// The laboratory: a root, a copy of /etc over /etc, the population's homes on a tmpfs, and
// the three servers, which run at once on ports of their own, so that the machine's load falls
// on all alike.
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
        for (Server server : kServers)
            port_[server] = varntest::FreeLoopbackPort();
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
    // directories of the accounts `measured` on the tmpfs, and the own server's chroot list
    // and per-user roots. The servers are started afterwards.
    void Populate(const Population &p, const varnbench::RuleFileIndex &rules,
                  const std::vector<long> &measured) {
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
            if (auto rule = Deciding(p, rules, i))
                fs::create_directories(DirectoryOf(i, rule->target));
        }
        std::error_code ignored;
        fs::remove_all(Path("/own"), ignored);
        fs::create_directories(Path("/own/users"));
        std::ofstream unconfined(Path("/own/unconfined"));
        for (long i = 0; i < p.size; ++i) {
            auto rule = Deciding(p, rules, i);
            if (!rule)
                unconfined << Population::Name(i) << "\n";
            else if (rule->target != "/home")
                std::ofstream(Path("/own/users/") + Population::Name(i))
                    << "local_root=" << DirectoryOf(i, rule->target) << "\n";
        }
        unconfined.close();
        if (!unconfined)
            Die("cannot write the own server's chroot list");
    }

    // The three servers: the one with the module as installed, started by its control script;
    // the same one without the module: the installed configuration without its chroot lines,
    // on a PAM service without the session line; and that one with the server's own
    // confinement of the rules.
    void Start() {
        ftpdtest::Outcome started = ftpdtest::RunProgram({Path("/etc/init.d/ftpd"), "start"});
        if (started.status != 0)
            Die("the server did not start: " + started.output);
        listener_[kModule] = static_cast<pid_t>(std::atol(ReadText(Path("/run/ftpd.pid")).c_str()));
        std::istringstream in(ReadText(Path("/etc/varn/vsftpd/current/vsftpd.conf")));
        std::string none;
        for (std::string line; std::getline(in, line);) {
            std::string key = line.substr(0, line.find('='));
            if (key == "chroot_local_user" || key == "chroot_list_enable" ||
                key == "chroot_list_file" || key == "local_root" || key == "passwd_chroot_enable" ||
                key == "listen_port")
                continue;
            if (key == "pam_service_name")
                line = "pam_service_name=varn-ftpd-none";
            none += line + "\n";
        }
        const std::string own = none +
                                "chroot_local_user=YES\nchroot_list_enable=YES\n"
                                "chroot_list_file=" +
                                Path("/own/unconfined") +
                                "\nuser_config_dir=" + Path("/own/users") + "\n";
        for (Server server : {kNone, kOwn}) {
            std::string path = Path(std::string("/bench-") + kServerNames[server] + ".conf");
            Write(path, (server == kNone ? none : own) +
                            "listen_port=" + std::to_string(port_[server]) + "\n");
            listener_[server] = RunServer(path);
            for (int i = 0; i < 500 && Control(port_[server]).greeting().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (Control(port_[server]).greeting().empty())
                Die(std::string("vsftpd (") + kServerNames[server] + ") did not listen");
        }
    }

    void Stop() {
        if (listener_[kModule] > 0)
            ftpdtest::RunProgram({Path("/etc/init.d/ftpd"), "stop"});
        for (Server server : {kNone, kOwn}) {
            if (listener_[server] <= 0)
                continue;
            for (pid_t pid : Descendants(listener_[server]))
                ::kill(pid, SIGKILL);
            ::kill(listener_[server], SIGKILL);
            ::waitpid(listener_[server], nullptr, 0);
        }
        for (Server server : kServers)
            listener_[server] = -1;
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

    // The medians of `logins` logins of each user on each server: login by login, the
    // servers in turns, in an order that rotates, so that the load of the machine falls on
    // every server alike.
    std::map<std::pair<Server, std::string>, double>
    MedianLoginMs(const std::vector<std::string> &users, int logins) const {
        std::map<std::pair<Server, std::string>, std::vector<double>> times;
        for (int i = 0; i < logins; ++i)
            for (size_t k = 0; k < std::size(kServers); ++k) {
                const Server server = kServers[(k + static_cast<size_t>(i)) % std::size(kServers)];
                for (const std::string &user : users) {
                    double ms = LoginMs(server, user);
                    if (ms < 0)
                        Die("a login of " + user + " failed");
                    times[{server, user}].push_back(ms);
                }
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
                memory.peak_kb = std::max(memory.peak_kb, static_cast<double>(held->peak));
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

    // Starts vsftpd with the configuration `path`, in a session of its own.
    static pid_t RunServer(const std::string &path) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            char *argv[] = {const_cast<char *>(kVsftpd), const_cast<char *>(path.c_str()), nullptr};
            char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
            ::execve(kVsftpd, argv, envp);
            ::_exit(127);
        }
        return pid;
    }

    std::string crypted_;
    std::string root_;
    int port_[3] = {-1, -1, -1};
    pid_t listener_[3] = {-1, -1, -1};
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

// One measured account.
struct Measured {
    const char *role;
    long index;
    std::string name;
    bool confined;
    size_t rule_line; // the deciding rule's line, 1-based; 0 for none
};

int Bench(const Options &options) {
    ftpdtest::Outcome hash = ftpdtest::RunProgram(
        {"openssl", "passwd", "-6", "-salt", "varnftpdbench", ftpdtest::kPassword});
    if (hash.status != 0)
        Die("openssl passwd: " + hash.output);
    const std::string crypted = hash.output.substr(0, hash.output.find('\n'));
    Lab lab(crypted);
    std::string logins_table =
        "| accounts / rules | account (its rule) | module | none | own | module / none | own / "
        "none |\n|---:|---|---:|---:|---:|---:|---:|\n";
    std::string memory_table =
        "| accounts | per connection: module RSS / PSS | none | own | module / none (RSS / PSS) | "
        "own / none | peak RSS of a process: module / none / own | reload |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<std::string> notes;
    for (long size : options.sizes) {
        std::fprintf(stderr, "ftpd_login_bench: %ld accounts...\n", size);
        Population population = ftpdtest::MakePopulation(
            size, std::string(VARN_BENCH_BUILD_DIR) + "/bench/ftpd-population", crypted);
        if (population.dir.empty())
            Die("cannot generate the population");
        const varnbench::RuleFileIndex rules(ReadText(population.dir + "/rules"));
        auto deciding = [&](long i) { return Deciding(population, rules, i); };
        const varnbench::MeasuredAccounts chosen = varnbench::ChooseMeasured(size, deciding);
        std::vector<Measured> measured;
        for (auto [role, index] :
             {std::pair<const char *, long>{"confined, first rule", chosen.confined_front},
              {"confined, last rule", chosen.confined_end},
              {"not confined, first", chosen.unconfined_front},
              {"not confined, last", chosen.unconfined_end}}) {
            if (index < 0)
                Die(std::string("the population has no account to measure as ") + role);
            auto rule = deciding(index);
            measured.push_back({role, index, Population::Name(index), rule.has_value(),
                                rule ? rule->line + 1 : 0});
        }
        std::vector<long> indices;
        std::vector<std::string> names;
        for (const Measured &m : measured) {
            indices.push_back(m.index);
            names.push_back(m.name);
        }
        lab.Populate(population, rules, indices);
        lab.Start();
        // Where each server puts each account: the module and none as the rules say (or the
        // run is wrong); the own server may not, which the table says.
        std::map<std::pair<Server, std::string>, std::string> wrong;
        for (Server server : kServers)
            for (const Measured &m : measured) {
                const std::string pwd = lab.Pwd(server, m.name);
                const bool at_root = pwd == "257 \"/\" is the current directory";
                const bool confined = server != kNone && m.confined;
                if (at_root == confined && (at_root || pwd.rfind("257 \"/mnt/", 0) == 0))
                    continue;
                if (server != kOwn)
                    Die(std::string("the ") + kServerNames[server] + " server does not put " +
                        m.name + " where expected: " + pwd);
                wrong[{server, m.name}] = confined ? "not confined" : "confined";
            }
        auto medians = lab.MedianLoginMs(names, options.logins);
        std::map<Server, Memory> memory;
        for (Server server : kServers)
            memory[server] =
                lab.ConnectionMemory(server, measured.front().name, options.connections);
        double reload_ms = lab.ReloadMs(5);
        lab.Stop();

        for (const Measured &m : measured) {
            const double module = medians[{kModule, m.name}], none = medians[{kNone, m.name}],
                         own = medians[{kOwn, m.name}];
            char own_ms[32];
            std::snprintf(own_ms, sizeof own_ms, "%.1f ms", own);
            std::string own_text = own_ms;
            if (auto it = wrong.find({kOwn, m.name}); it != wrong.end()) {
                own_text += " (wrongly " + it->second + ")";
                notes.push_back("at " + std::to_string(size) + " accounts the own server left " +
                                m.name + " (" + m.role + ") " + it->second);
            }
            char row[512];
            std::snprintf(row, sizeof row,
                          "| %ld / %zu | %s: %s (%s) | %.1f ms | %.1f ms | %s | "
                          "%.2f | %.2f |\n",
                          size, rules.lines(), m.role, m.name.c_str(),
                          m.rule_line ? ("line " + std::to_string(m.rule_line)).c_str() : "none",
                          module, none, own_text.c_str(), module / none, own / none);
            logins_table += row;
        }
        char row[512];
        std::snprintf(row, sizeof row,
                      "| %ld | %.0f / %.0f kB | %.0f / %.0f kB | %.0f / %.0f kB | %.2f / %.2f | "
                      "%.2f / %.2f | %.0f / %.0f / %.0f kB | %.0f ms |\n",
                      size, memory[kModule].rss_kb, memory[kModule].pss_kb, memory[kNone].rss_kb,
                      memory[kNone].pss_kb, memory[kOwn].rss_kb, memory[kOwn].pss_kb,
                      memory[kModule].rss_kb / memory[kNone].rss_kb,
                      memory[kModule].pss_kb / memory[kNone].pss_kb,
                      memory[kOwn].rss_kb / memory[kNone].rss_kb,
                      memory[kOwn].pss_kb / memory[kNone].pss_kb, memory[kModule].peak_kb,
                      memory[kNone].peak_kb, memory[kOwn].peak_kb, reload_ms);
        memory_table += row;
        std::fprintf(stderr, "%s%s", logins_table.c_str(), memory_table.c_str());
    }
    std::printf("FTP login (median of %d per server and account, the servers in turns):\n\n%s\n"
                "Memory per logged-in connection (the first account, %d connections held), "
                "and a reload of the module's server:\n\n%s",
                options.logins, logins_table.c_str(), options.connections, memory_table.c_str());
    for (const std::string &note : notes)
        std::printf("\n- %s", note.c_str());
    std::printf("\n");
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
