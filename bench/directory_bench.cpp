// directory_bench: the account operations against a real directory (slapd with nslcd or sssd,
// the directory lab of tests/support/directory_lab.h) beside the same accounts in local files
// (nss_wrapper), at 5,000 and 20,000 accounts.
//
//   directory_bench [--sizes=5000,20000] [--samples=5] [--no-profile]
//                   [--backends=files,nslcd,nslcd-ignorecase[,sssd,sssd-shipped]]
//                   [--operations=login,"login no rule","chroot who",...]
//
// Needs root (the lab runs in private namespaces) and the lab's packages; a backend that
// cannot run here is left out with the reason. What runs, for each size and backend, in a
// session of its own (a private pid namespace, so that nothing it starts outlives it):
// - the population of directory_population.h, loaded into slapd (or written for nss_wrapper),
//   and its system root (settings, shares, rules);
// - every operation and floor (kOperations) in the session's process, a long-lived caller:
//   one untimed call, then `samples` timed ones, the median counting;
// - each of them again as the first call of `samples` fresh processes (`--once`), which time
//   only that call: the NSS module's loading and first connection are in it, as in a login's
//   process, and so is nss_wrapper's reading of its files;
// - `varnftp chroot who` for every account, as the whole command (`samples` runs, the median);
// - unless --no-profile, one more fresh run of each operation and of the command with
//   libvarnbench_nss.so preloaded (nss_meter.cpp): the account lookups each makes and the
//   time spent in them.
// The tables go to stdout as Markdown, the progress to stderr.
//
// For a profiler: `--session=files --size=N --samples=1 --keep` leaves a root with local
// files in place and prints its environment, in which `--once=OPERATION --backend=files
// --size=N --homes=DIR --repeat=COUNT` makes COUNT calls in one process.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/proc_stat.h"
#include "confinement/login_decision.h"
#include "directory_population.h"
#include "options.h"
#include "platform/internal/guards.h"
#include "report.h"
#include "support/directory_lab.h"
#include "support/file_text.h"
#include "support/private_pids.h"
#include "support/run_program.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace {

namespace fs = std::filesystem;
using varnbench::Population;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Backends.

// "files" (nss_wrapper), or a client of the lab: "nslcd", "nslcd-ignorecase", "sssd" (with the
// lab's short cache lifetimes) and "sssd-shipped" (with sssd's own).
struct Backend {
    std::string name;
    std::optional<varntest::NssClient> client; // none for local files
    varntest::SssdSettings sssd;
};

// sssd's heartbeats, long enough for its first listing of 20,000 accounts (some 5 to 9
// minutes here; see SssdSettings).
constexpr int kSssdHeartbeatSeconds = 600;

constexpr char kShippedSssd[] = "sssd-shipped";

std::optional<Backend> BackendNamed(const std::string &name) {
    if (name == "files")
        return Backend{name, std::nullopt, {}};
    if (name == kShippedSssd)
        return Backend{
            name, varntest::NssClient::Sssd, {varntest::SssdCache::Shipped, kSssdHeartbeatSeconds}};
    if (auto client = varntest::NssClientNamed(name))
        return Backend{name, client, {varntest::SssdCache::Short, kSssdHeartbeatSeconds}};
    return std::nullopt;
}

const char *Title(const std::string &backend) {
    if (backend == "files")
        return "local files";
    if (backend == "nslcd-ignorecase")
        return "nslcd, ignorecase";
    if (backend == "sssd")
        return "sssd, lab caches";
    return backend == kShippedSssd ? "sssd, shipped caches" : "nslcd";
}

// An account's name as the backend answers it.
std::string Spelled(const Backend &backend, const std::string &stored) {
    return backend.client ? varntest::SpelledBy(*backend.client, stored) : stored;
}

// ---------------------------------------------------------------------------------------
// The operations and their floors: one call each, an error text when it failed or answered
// wrong.

struct Subject {
    const Population &population;
    std::string login_name; // the measured account, as typed at the login
    std::string login_home;
};

constexpr int kAllTypes = VARN_ACCOUNT_LOCAL | VARN_ACCOUNT_LDAP;
constexpr size_t kNssBuffer = 1 << 16;

std::string Counted(const char *what, long got, long expected) {
    if (got == expected)
        return {};
    return std::string(what) + " answered " + std::to_string(got) + ", not " +
           std::to_string(expected) + " (last error " + std::to_string(VLIBCErrGet()) + ")";
}

long HomeRules(const Subject &s) {
    return static_cast<long>(s.population.home_rule_uids.size());
}

std::string UserEnum(const Subject &s) {
    varn::List users(VLIBCSzListAlloc(1024));
    return Counted("VARNUserEnum", VARNUserEnum(users.addr(), kAllTypes), s.population.size);
}

std::string ChrootUserEnum(const Subject &s) {
    varn::List users(VLIBCSzListAlloc(1024));
    return Counted("VARNFTPChrootUserEnum",
                   VARNFTPChrootUserEnum(users.addr(), kAllTypes, nullptr, nullptr), HomeRules(s));
}

std::string NonChrootUserEnum(const Subject &s) {
    varn::List users(VLIBCSzListAlloc(1024));
    return Counted("VARNFTPNonChrootUserEnum",
                   VARNFTPNonChrootUserEnum(users.addr(), kAllTypes, nullptr, nullptr),
                   s.population.size - HomeRules(s));
}

std::string PathGet(const Subject &s) {
    char path[4096] = "";
    int home = -1;
    int result = VARNFTPChrootPathGet(s.login_name.c_str(), path, sizeof path, &home);
    if (result == 0 && home == 1 && s.login_home == path)
        return {};
    return "VARNFTPChrootPathGet answered " + std::to_string(result) + " '" + path + "' home " +
           std::to_string(home) + " (last error " + std::to_string(VLIBCErrGet()) + ")";
}

// What a server's session module runs at a login.
std::string Login(const Subject &s) {
    using namespace varn::confinement;
    LoginDecider decider;
    LoginDecision decision = decider.Decide(s.login_name.c_str(), LoginService::Ftp);
    if (decision.kind == LoginKind::Confined && decision.directory == s.login_home &&
        decision.pinned.get() >= 0)
        return {};
    return "the login was not confined to " + s.login_home + ": " + decision.reason;
}

// A login that no rule decides: an account without a user rule (i % 10 == 8) in a team without
// a group rule, so that every group rule is confirmed by its group's own lookup.
std::string LoginNoRule(const Subject &s) {
    using namespace varn::confinement;
    long i = s.population.size / 2 + 8;
    while ((i / 10) % 10 == 0)
        i += 10;
    LoginDecider decider;
    LoginDecision decision = decider.Decide(
        s.population.accounts[static_cast<size_t>(i)].name.c_str(), LoginService::Ftp);
    if (decision.kind == LoginKind::Unconfined)
        return {};
    return "the login of an account no rule decides was not unconfined: " + decision.reason;
}

// Floor: one walk over the accounts, counting the regular ones as the platform does.
std::string Walk(const Subject &s) {
    std::vector<char> buffer(kNssBuffer);
    long regular = 0;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        if (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            break;
        regular += entry.pw_uid >= 500 && entry.pw_uid <= 65533;
    }
    ::endpwent();
    return Counted("the walk", regular, s.population.size);
}

// Floor: the account of each home rule, by uid.
std::string UidLookups(const Subject &s) {
    std::vector<char> buffer(kNssBuffer);
    long found_count = 0;
    for (unsigned long uid : s.population.home_rule_uids) {
        passwd entry{};
        passwd *found = nullptr;
        found_count += ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(),
                                    &found) == 0 &&
                       found;
    }
    return Counted("the uid lookups", found_count, HomeRules(s));
}

// Floor: each group that a group rule names, by gid.
std::string RuleGroups(const Subject &s) {
    std::vector<char> buffer(kNssBuffer);
    long found_count = 0;
    for (unsigned long gid : s.population.rule_gids) {
        group entry{};
        group *found = nullptr;
        found_count += ::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(),
                                    &found) == 0 &&
                       found;
    }
    return Counted("the group lookups", found_count,
                   static_cast<long>(s.population.rule_gids.size()));
}

// Floor: one account by the name typed and its groups by the stored name.
std::string Account(const Subject &s) {
    std::vector<char> buffer(kNssBuffer);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwnam_r(s.login_name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return "no account " + s.login_name;
    gid_t gids[64];
    int count = 64;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, gids, &count) < 0 || count < 2)
        return "the groups of " + s.login_name + ": " + std::to_string(count);
    return {};
}

struct Operation {
    const char *name;
    bool floor;
    std::string (*call)(const Subject &);
};

constexpr Operation kOperations[] = {
    {"VARNUserEnum", false, UserEnum},
    {"VARNFTPChrootUserEnum", false, ChrootUserEnum},
    {"VARNFTPNonChrootUserEnum", false, NonChrootUserEnum},
    {"VARNFTPChrootPathGet", false, PathGet},
    {"login", false, Login},
    {"login no rule", false, LoginNoRule},
    {"walk", true, Walk},
    {"uid lookups", true, UidLookups},
    {"rule groups", true, RuleGroups},
    {"account", true, Account},
};
constexpr char kWho[] = "chroot who";

const Operation *OperationNamed(const std::string &name) {
    for (const Operation &op : kOperations)
        if (name == op.name)
            return &op;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Child processes.

struct Options {
    std::vector<long> sizes{5000, 20000};
    // sssd only when asked: in the lab its first full listing of 5,000 accounts and more was not
    // answered within the limits after its back end had enumerated them.
    std::vector<std::string> backends{"files", "nslcd", "nslcd-ignorecase"};
    int samples = 5;
    bool profile = true;
    // Sessions and fresh processes only.
    std::string session;  // the backend of a session
    bool measure = false; // the long-lived caller over nss_wrapper
    std::string once;     // the operation of a fresh process
    std::string backend;  // the backend of a fresh process
    int repeat = 1;       // the calls a fresh process makes (more than one for a profiler)
    bool keep = false;    // a files session leaves its root, accounts and homes in place
    long size = 0;
    std::string homes;
    std::string results;
    // Only these operations ("chroot who" for the command); empty: every one.
    std::vector<std::string> operations;

    // `args` of a child, with the operations passed on.
    std::vector<std::string> PassOperations(std::vector<std::string> args) const {
        if (!operations.empty()) {
            std::string list;
            for (const std::string &op : operations)
                list += (list.empty() ? "" : ",") + op;
            args.push_back("--operations=" + list);
        }
        return args;
    }

    bool Measures(const char *name) const {
        return operations.empty() ||
               std::find(operations.begin(), operations.end(), name) != operations.end();
    }
};

// The limit of any one child: the largest command at 20,000 accounts takes seconds.
constexpr auto kChildLimit = std::chrono::minutes(15);

struct Ran {
    bool ok = false; // started, and exited 0 within the limit
    double seconds = 0;
};

// Runs a program with our environment and `env_changes` (NAME=VALUE, or NAME= to remove), its
// stdout to `out` (a file; /dev/null when empty), stderr ours, and waits for it at most
// kChildLimit (then kills it). The time is the program's whole life.
Ran Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env_changes,
          const std::string &out = {}) {
    varntest::ProgramEnvironment environment;
    for (const std::string &change : env_changes) {
        if (!change.empty() && change.back() == '=')
            environment.without.push_back(change.substr(0, change.size() - 1));
        else
            environment.with.push_back(change);
    }
    const varntest::ExecVectors vectors(args, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Ran ran;
    pid_t pid = -1;
    const auto start = Clock::now();
    int spawned =
        ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::cerr << "directory_bench: cannot run " << args[0] << ": " << std::strerror(spawned)
                  << "\n";
        return ran;
    }
    bool killed = false;
    const int status = varntest::WaitProgram(
        pid, std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit), killed);
    ran.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (killed)
        std::cerr << "directory_bench: " << args[0] << " killed after "
                  << std::chrono::duration_cast<std::chrono::minutes>(kChildLimit).count()
                  << " min\n";
    ran.ok = status == 0 && !killed;
    return ran;
}

// ---------------------------------------------------------------------------------------
// The measurements of one session.

using varntest::ReadText;

struct Samples {
    std::vector<double> seconds;
    std::string error;
};

// The results file of a session: one line per figure (see ReadResults).
class Results {
public:
    explicit Results(const std::string &path) : out_(path, std::ios::app) {}
    void Time(const std::string &op, const char *mode, const Samples &samples) {
        if (!samples.error.empty()) {
            std::cerr << "directory_bench: " << op << " (" << mode << "): " << samples.error
                      << "\n";
            out_ << "error\t" << op << "\t" << mode << "\t" << samples.error << "\n";
        }
        if (!samples.seconds.empty())
            out_ << "time\t" << op << "\t" << mode << "\t" << varnbench::Median(samples.seconds)
                 << "\n";
        out_.flush();
    }
    void Note(const std::string &key, double seconds) {
        out_ << "note\t" << key << "\t" << seconds << "\n";
        out_.flush();
    }
    void Profile(const std::string &op, double seconds, const std::string &meter) {
        out_ << "total\t" << op << "\t" << seconds << "\n";
        std::istringstream lines(meter);
        for (std::string line; std::getline(lines, line);)
            out_ << "profile\t" << op << "\t" << line << "\n";
        out_.flush();
    }

private:
    std::ofstream out_;
};

struct Session {
    const Options &options;
    Backend backend;
    Population population;
    std::string root;
    std::string scratch;              // a directory for the children's output
    std::vector<std::string> preload; // the libraries every child runs with

    Subject subject() const {
        const auto &account = population.accounts[static_cast<size_t>(population.login)];
        return {population, Spelled(backend, account.name), account.home};
    }

    std::vector<std::string> ChildEnv(bool metered, const std::string &meter_file) const {
        std::vector<std::string> env;
        std::string libraries;
        if (metered)
            libraries = VARN_BENCH_NSS_METER;
        for (const std::string &library : preload)
            libraries += (libraries.empty() ? "" : ":") + library;
        env.push_back("LD_PRELOAD=" + libraries);
        env.push_back("VARNBENCH_NSS_METER=" + meter_file);
        return env;
    }

    // A fresh process timing one call of `op`; its time, or nothing.
    std::optional<double> Once(const Operation &op, bool metered, const std::string &meter) {
        const std::string out = scratch + "/once.out";
        Ran ran = Spawn({"/proc/self/exe", std::string("--once=") + op.name,
                         "--backend=" + backend.name, "--size=" + std::to_string(population.size),
                         "--homes=" + fs::path(subject().login_home).parent_path().string()},
                        ChildEnv(metered, meter), out);
        if (!ran.ok)
            return std::nullopt;
        return std::strtod(ReadText(out).c_str(), nullptr);
    }

    std::vector<std::string> WhoCommand() const {
        return {VARN_BENCH_CLI, "--root", root, "chroot", "who"};
    }

    // The command answers for every account: one row each below the header.
    std::string CheckWho() {
        const std::string out = scratch + "/who.out";
        if (!Spawn(WhoCommand(), ChildEnv(false, ""), out).ok)
            return "varnftp chroot who failed";
        std::istringstream lines(ReadText(out));
        long rows = -1, confined = 0;
        for (std::string line; std::getline(lines, line);) {
            ++rows;
            confined += line.find("(home)") != std::string::npos;
        }
        if (rows != population.size ||
            confined != static_cast<long>(population.home_rule_uids.size()))
            return "varnftp chroot who listed " + std::to_string(rows) + " accounts, " +
                   std::to_string(confined) + " confined to their homes";
        return {};
    }

    void Run(Results &results) {
        const Subject s = subject();
        for (const Operation &op : kOperations) {
            if (!options.Measures(op.name))
                continue;
            std::cerr << "   " << backend.name << ", N = " << population.size << ": " << op.name
                      << "\n";
            Samples lived;
            lived.error = op.call(s); // untimed: the caller's first call
            for (int i = 0; lived.error.empty() && i < options.samples; ++i) {
                const auto start = Clock::now();
                lived.error = op.call(s);
                lived.seconds.push_back(
                    std::chrono::duration<double>(Clock::now() - start).count());
            }
            results.Time(op.name, "lived", lived);
            Samples fresh;
            for (int i = 0; lived.error.empty() && i < options.samples; ++i) {
                if (auto seconds = Once(op, false, ""))
                    fresh.seconds.push_back(*seconds);
                else
                    fresh.error = "a fresh process failed";
            }
            results.Time(op.name, "fresh", fresh);
        }
        if (options.Measures(kWho)) {
            std::cerr << "   " << backend.name << ", N = " << population.size << ": " << kWho
                      << "\n";
            Samples who;
            who.error = CheckWho();
            for (int i = 0; who.error.empty() && i < options.samples; ++i) {
                Ran ran = Spawn(WhoCommand(), ChildEnv(false, ""));
                if (!ran.ok)
                    who.error = "varnftp chroot who failed";
                who.seconds.push_back(ran.seconds);
            }
            results.Time(kWho, "fresh", who);
        }
        if (options.profile)
            Profile(results);
    }

    void Profile(Results &results) {
        const std::string meter = scratch + "/meter.tsv";
        for (const Operation &op : kOperations) {
            if (op.floor)
                continue;
            fs::remove(meter);
            if (auto seconds = Once(op, true, meter))
                results.Profile(op.name, *seconds, ReadText(meter));
        }
        fs::remove(meter);
        Ran ran = Spawn(WhoCommand(), ChildEnv(true, meter));
        if (ran.ok)
            results.Profile(kWho, ran.seconds, ReadText(meter));
    }
};

// A fresh process: the first call of one operation, timed; the seconds on stdout.
int RunOnce(const Options &options) {
    const Operation *op = OperationNamed(options.once);
    auto backend = BackendNamed(options.backend);
    if (!op || !backend) {
        std::cerr << "directory_bench: no operation " << options.once << " or backend "
                  << options.backend << "\n";
        return 2;
    }
    Population population = varnbench::MakePopulation(options.size, options.homes);
    const auto &account = population.accounts[static_cast<size_t>(population.login)];
    const Subject s{population, Spelled(*backend, account.name), account.home};
    const auto start = Clock::now();
    std::string error;
    for (int i = 0; error.empty() && i < options.repeat; ++i)
        error = op->call(s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!error.empty()) {
        std::cerr << "directory_bench: " << op->name << ": " << error << "\n";
        return 1;
    }
    std::printf("%.9f\n", seconds);
    return 0;
}

// The long-lived caller over nss_wrapper (files sessions): the root and the account files are
// in place, nss_wrapper preloaded.
int RunMeasure(const Options &options) {
    const char *root = std::getenv("VARN_SYSROOT");
    if (!root) {
        std::cerr << "directory_bench: --measure needs VARN_SYSROOT\n";
        return 2;
    }
    Session session{options,
                    *BackendNamed("files"),
                    varnbench::MakePopulation(options.size, options.homes),
                    root,
                    fs::path(options.homes).parent_path().string(),
                    {VARN_BENCH_NSS_WRAPPER}};
    Results results(options.results);
    session.Run(results);
    return 0;
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int FilesSession(const Options &options) {
    char pattern[] = "/tmp/varn-dirbench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("directory_bench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string root = dir + "/root";
    Population population = varnbench::MakePopulation(options.size, dir + "/homes");
    std::string error = varnbench::WriteRoot(population, root);
    if (error.empty())
        error = varnbench::WriteAccountFiles(population, dir + "/nss");
    bool ok = error.empty();
    if (!ok)
        std::cerr << "directory_bench: " << error << "\n";
    else
        ok = Spawn(options.PassOperations(
                       {"/proc/self/exe", "--measure", "--size=" + std::to_string(options.size),
                        "--homes=" + dir + "/homes", "--results=" + options.results,
                        "--samples=" + std::to_string(options.samples),
                        options.profile ? "--profile" : "--no-profile"}),
                   {"VARN_SYSROOT=" + root, "NSS_WRAPPER_PASSWD=" + dir + "/nss/passwd",
                    "NSS_WRAPPER_GROUP=" + dir + "/nss/group",
                    std::string("LD_PRELOAD=") + VARN_BENCH_NSS_WRAPPER})
                 .ok;
    if (options.keep) {
        std::cerr << "directory_bench: kept " << dir << ": VARN_SYSROOT=" << root
                  << " NSS_WRAPPER_PASSWD=" << dir << "/nss/passwd NSS_WRAPPER_GROUP=" << dir
                  << "/nss/group LD_PRELOAD=" << VARN_BENCH_NSS_WRAPPER << " with --homes=" << dir
                  << "/homes\n";
    } else {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return ok ? 0 : 1;
}

// sssd's back end (its child sssd_be) and the CPU ticks it has used; -1 when there is none.
std::pair<pid_t, long> SssdBackEnd(pid_t sssd) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::optional<varn::ProcStat> stat = varn::ReadProcStat(entry.path() / "stat");
        if (stat && stat->command == "sssd_be" && stat->parent == sssd)
            return {static_cast<pid_t>(std::stol(name)), static_cast<long>(stat->cpu_ticks)};
    }
    return {-1, -1};
}

// sssd's back end enumerates the directory when it starts. A listing asked for meanwhile is,
// at 20,000 accounts, never answered (the NSS responder still waited 20 minutes after the
// back end had finished), so the first listing waits until the back end has been idle for
// 10 s: its enumeration is done. Idle is at most 5 ticks (50 ms) in each second: the lab's
// short cache lifetimes keep its timers at 2 to 3. The seconds until then, or nothing after
// `limit`.
std::optional<double> AwaitQuietBackEnd(pid_t sssd, std::chrono::seconds limit) {
    constexpr auto kQuiet = std::chrono::seconds(10);
    const auto start = Clock::now();
    auto quiet_since = start;
    auto last = SssdBackEnd(sssd);
    while (Clock::now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto now = SssdBackEnd(sssd);
        if (now.first != last.first || now.second < 0 || now.second - last.second > 5)
            quiet_since = Clock::now();
        else if (Clock::now() - quiet_since >= kQuiet)
            return std::chrono::duration<double>(quiet_since - start).count();
        last = now;
    }
    return std::nullopt;
}

int LabSession(const Options &options, const Backend &backend) {
    varntest::DirectoryLab lab(*backend.client, backend.sssd);
    Results results(options.results);
    auto step = [&](const char *what, const ::testing::AssertionResult &done) {
        // The lab names every account a listing lacks: the first few say enough.
        if (!done)
            std::cerr << "directory_bench: " << backend.name << ": " << what << ": "
                      << std::string(done.message()).substr(0, 300) << "\n";
        return static_cast<bool>(done);
    };
    if (!step("entering the lab", lab.Enter()))
        return 1;
    Population population = varnbench::MakePopulation(options.size, "/srv/lab/homes");
    auto start = Clock::now();
    if (!step("loading the directory", lab.Load(population.accounts, population.groups)))
        return 1;
    results.Note("load", Since(start));
    start = Clock::now();
    if (!step("starting slapd", lab.StartDirectory()) ||
        !step("starting the client", lab.StartClient()))
        return 1;
    if (backend.client == varntest::NssClient::Sssd) {
        auto enumerated = AwaitQuietBackEnd(lab.client_pid(), std::chrono::minutes(20));
        if (!enumerated) {
            std::cerr << "directory_bench: " << backend.name
                      << ": sssd's back end did not go idle within 20 minutes\n";
            return 1;
        }
        results.Note("back end enumerated", *enumerated);
    }
    std::vector<std::string> names;
    for (const auto &account : population.accounts)
        names.push_back(account.name);
    if (!step("the first full listing", lab.AwaitListing(names, std::chrono::seconds(1200))))
        return 1;
    results.Note("first listing", Since(start));

    const std::string root = lab.dir() + "/root";
    if (std::string error = varnbench::WriteRoot(population, root); !error.empty()) {
        std::cerr << "directory_bench: " << error << "\n";
        return 1;
    }
    ::setenv("VARN_SYSROOT", root.c_str(), 1);
    ::unsetenv("LD_PRELOAD");
    Session session{options, backend, std::move(population), root, lab.dir(), {}};
    session.Run(results);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The driver: a session per size and backend, then the tables.

bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (auto v = varnbench::OptionValue(arg, "--sizes")) {
            options.sizes = varnbench::SizeList(*v);
        } else if (auto v = varnbench::OptionValue(arg, "--backends")) {
            options.backends = varnbench::CommaList(*v);
        } else if (auto v = varnbench::OptionValue(arg, "--samples")) {
            options.samples = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
        } else if (arg == "--no-profile") {
            options.profile = false;
        } else if (arg == "--profile") {
            options.profile = true;
        } else if (auto v = varnbench::OptionValue(arg, "--session")) {
            options.session = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--backend")) {
            options.backend = *v;
        } else if (arg == "--measure") {
            options.measure = true;
        } else if (auto v = varnbench::OptionValue(arg, "--once")) {
            options.once = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--size")) {
            options.size = std::strtol(v->c_str(), nullptr, 10);
        } else if (auto v = varnbench::OptionValue(arg, "--repeat")) {
            options.repeat = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
        } else if (auto v = varnbench::OptionValue(arg, "--operations")) {
            options.operations = varnbench::CommaList(*v);
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (auto v = varnbench::OptionValue(arg, "--homes")) {
            options.homes = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--results")) {
            options.results = *v;
        } else {
            std::cerr << "directory_bench: unknown argument " << arg << "\n";
            return false;
        }
    }
    for (long size : options.sizes)
        if (size < 100 || size % 100 != 0) {
            std::cerr << "directory_bench: sizes are multiples of 100\n";
            return false;
        }
    for (const std::string &name : options.backends)
        if (!BackendNamed(name)) {
            std::cerr << "directory_bench: no backend " << name
                      << " (files, nslcd, nslcd-ignorecase, sssd, sssd-shipped)\n";
            return false;
        }
    if (options.samples < 1) {
        std::cerr << "directory_bench: --samples is 1 or more\n";
        return false;
    }
    return true;
}

// Everything measured: by backend, then size, then the session's lines.
struct Figures {
    std::map<std::string, std::map<long, std::map<std::string, double>>> time; // "op\tmode"
    std::map<std::string, std::map<long, std::map<std::string, double>>> note;
    // By backend, size and operation: function, calls and seconds; and the total.
    std::map<std::string,
             std::map<long, std::map<std::string, std::map<std::string, std::pair<long, double>>>>>
        profile;
    std::map<std::string, std::map<long, std::map<std::string, double>>> total;
    std::map<std::string, std::string> skipped; // backend: why
};

void ReadResults(const std::string &path, const std::string &backend, long size, Figures &figures) {
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() == 4 && f[0] == "time")
            figures.time[backend][size][f[1] + "\t" + f[2]] = std::strtod(f[3].c_str(), nullptr);
        else if (f.size() == 3 && f[0] == "note")
            figures.note[backend][size][f[1]] = std::strtod(f[2].c_str(), nullptr);
        else if (f.size() == 3 && f[0] == "total")
            figures.total[backend][size][f[1]] = std::strtod(f[2].c_str(), nullptr);
        else if (f.size() == 5 && f[0] == "profile")
            figures.profile[backend][size][f[1]][f[2]] = {std::strtol(f[3].c_str(), nullptr, 10),
                                                          std::strtod(f[4].c_str(), nullptr)};
    }
}

std::string Thousands(long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

struct Printer {
    const Options &options;
    const Figures &figures;
    std::vector<std::string> backends; // the ones measured

    double Time(const std::string &backend, long size, const std::string &op,
                const std::string &mode) const {
        auto b = figures.time.find(backend);
        if (b == figures.time.end() || !b->second.count(size))
            return 0;
        auto &ops = b->second.at(size);
        auto it = ops.find(op + "\t" + mode);
        return it == ops.end() ? 0 : it->second;
    }

    // The floor of an operation: the lookups it cannot do without.
    double Floor(const std::string &backend, long size, const std::string &op,
                 const std::string &mode) const {
        auto t = [&](const char *floor) { return Time(backend, size, floor, mode); };
        auto both = [](double a, double b) { return a > 0 && b > 0 ? a + b : 0; };
        if (op == "VARNUserEnum")
            return t("walk");
        if (op == "VARNFTPChrootUserEnum")
            return t("uid lookups");
        if (op == "VARNFTPNonChrootUserEnum")
            return both(t("walk"), t("uid lookups"));
        if (op == "VARNFTPChrootPathGet" || op == "login")
            return t("account");
        if (op == kWho)
            return both(Time(backend, size, "walk", "lived"),
                        Time(backend, size, "rule groups", "lived"));
        return 0;
    }

    void Header(const char *first) const {
        std::cout << "| " << first << " | N |";
        for (const std::string &backend : backends)
            std::cout << " " << Title(backend) << " |";
        std::cout << "\n|---|---:|";
        for (size_t i = 0; i < backends.size(); ++i)
            std::cout << "---:|";
        std::cout << "\n";
    }

    void Times(const char *mode, bool floors) const {
        Header(floors ? "floor" : "operation");
        for (const Operation &op : kOperations) {
            if (op.floor != floors)
                continue;
            for (long size : options.sizes) {
                std::cout << "| `" << op.name << "` | " << Thousands(size) << " |";
                for (const std::string &backend : backends)
                    std::cout << " " << varnbench::FormatTime(Time(backend, size, op.name, mode))
                              << " |";
                std::cout << "\n";
            }
        }
        if (!floors && std::string(mode) == "fresh")
            for (long size : options.sizes) {
                std::cout << "| `varnftp chroot who` | " << Thousands(size) << " |";
                for (const std::string &backend : backends)
                    std::cout << " " << varnbench::FormatTime(Time(backend, size, kWho, "fresh"))
                              << " |";
                std::cout << "\n";
            }
        std::cout << "\n";
    }

    // Each operation over its floor, and against the same operation on local files.
    void Ratios(const char *mode) const {
        Header("operation / its floor");
        std::vector<std::string> ops;
        for (const Operation &op : kOperations)
            if (!op.floor)
                ops.push_back(op.name);
        if (std::string(mode) == "fresh")
            ops.push_back(kWho);
        for (const std::string &op : ops)
            for (long size : options.sizes) {
                std::cout << "| `" << op << "` | " << Thousands(size) << " |";
                for (const std::string &backend : backends)
                    std::cout << " "
                              << varnbench::FormatRatio(Time(backend, size, op, mode) /
                                                            Floor(backend, size, op, mode),
                                                        "x")
                              << " |";
                std::cout << "\n";
            }
        std::cout << "\n";
    }

    void Profiles() const {
        const long size = options.sizes.back();
        std::cout << "| operation | backend | time | walks | by name | by uid | group by gid "
                     "| group lists | outside the lookups |\n"
                  << "|---|---|---:|---|---|---|---|---|---:|\n";
        auto cell = [](const std::map<std::string, std::pair<long, double>> &meter,
                       std::initializer_list<const char *> functions, const char *count_of,
                       double &spent) {
            long calls = 0;
            double seconds = 0;
            for (const char *function : functions)
                if (auto it = meter.find(function); it != meter.end()) {
                    seconds += it->second.second;
                    if (std::string(function) == count_of)
                        calls = it->second.first;
                }
            spent += seconds;
            if (calls == 0)
                return std::string("-");
            return Thousands(calls) + " (" + varnbench::FormatTime(seconds) + ")";
        };
        std::vector<std::string> ops;
        for (const Operation &op : kOperations)
            if (!op.floor)
                ops.push_back(op.name);
        ops.push_back(kWho);
        for (const std::string &op : ops)
            for (const std::string &backend : backends) {
                auto b = figures.profile.find(backend);
                if (b == figures.profile.end() || !b->second.count(size) ||
                    !b->second.at(size).count(op))
                    continue;
                const auto &meter = b->second.at(size).at(op);
                const double total = figures.total.at(backend).at(size).at(op);
                double spent = 0;
                std::cout << "| `" << (op == kWho ? "varnftp chroot who" : op) << "` | "
                          << Title(backend) << " | " << varnbench::FormatTime(total) << " | "
                          << cell(meter, {"setpwent", "getpwent_r", "endpwent"}, "setpwent", spent)
                          << " | " << cell(meter, {"getpwnam_r"}, "getpwnam_r", spent) << " | "
                          << cell(meter, {"getpwuid_r"}, "getpwuid_r", spent) << " | "
                          << cell(meter, {"getgrgid_r"}, "getgrgid_r", spent) << " | "
                          << cell(meter, {"getgrouplist"}, "getgrouplist", spent) << " | "
                          << varnbench::FormatTime(total - spent) << " |\n";
            }
        std::cout << "\n";
    }

    void Notes() const {
        for (const auto &[backend, why] : figures.skipped)
            std::cout << "- " << Title(backend) << ": not measured: " << why << "\n";
        for (const std::string &backend : backends)
            for (long size : options.sizes) {
                auto b = figures.note.find(backend);
                if (b == figures.note.end() || !b->second.count(size))
                    continue;
                const auto &notes = b->second.at(size);
                std::cout << "- " << Title(backend) << ", N = " << Thousands(size) << ":";
                for (const auto &[key, seconds] : notes)
                    std::cout << " " << key << " " << varnbench::FormatTime(seconds) << ";";
                std::cout << "\n";
            }
    }

    void Print() const {
        std::cout << "### In a long-lived caller\n\n";
        Times("lived", false);
        Times("lived", true);
        Ratios("lived");
        std::cout << "### As the first call of a fresh process\n\n";
        Times("fresh", false);
        Times("fresh", true);
        Ratios("fresh");
        if (options.profile) {
            std::cout << "### Where the time goes, N = " << Thousands(options.sizes.back())
                      << " (one fresh process each)\n\n";
            Profiles();
        }
        Notes();
    }
};

int RunDriver(const Options &options) {
    Figures figures;
    std::vector<std::string> measured;
    for (const std::string &name : options.backends) {
        const Backend backend = *BackendNamed(name);
        if (backend.client) {
            std::string why = varntest::DirectoryLab::Unavailable(*backend.client);
            if (!why.empty()) {
                std::cerr << "directory_bench: " << name << " left out: " << why << "\n";
                figures.skipped[name] = why;
                continue;
            }
        }
        measured.push_back(name);
    }
    char pattern[] = "/tmp/varn-dirbench-results-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("directory_bench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    int failures = 0;
    for (long size : options.sizes)
        for (const std::string &name : measured) {
            std::cerr << "== " << name << ", N = " << size << "\n";
            const std::string results = dir + "/" + name + "-" + std::to_string(size) + ".tsv";
            std::vector<std::string> args = {"/proc/self/exe",
                                             "--session=" + name,
                                             "--size=" + std::to_string(size),
                                             "--results=" + results,
                                             "--samples=" + std::to_string(options.samples),
                                             options.profile ? "--profile" : "--no-profile"};
            args = options.PassOperations(std::move(args));
            std::string problem;
            // Its own pid namespace: whatever the session starts ends with it.
            int status = varntest::RunInPrivatePids(
                [&] {
                    std::vector<char *> argv;
                    for (std::string &arg : args)
                        argv.push_back(arg.data());
                    argv.push_back(nullptr);
                    ::execv("/proc/self/exe", argv.data());
                    std::perror("directory_bench: exec");
                    return 127;
                },
                problem);
            if (status != 0) {
                std::cerr << "directory_bench: the " << name << " session at N = " << size
                          << " failed (" << (problem.empty() ? std::to_string(status) : problem)
                          << ")\n";
                ++failures;
            }
            ReadResults(results, name, size, figures);
        }
    std::error_code ec;
    fs::remove_all(dir, ec);
    Printer{options, figures, measured}.Print();
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    if (!options.once.empty())
        return RunOnce(options);
    if (options.measure)
        return RunMeasure(options);
    if (!options.session.empty()) {
        auto backend = BackendNamed(options.session);
        if (!backend)
            return 2;
        return backend->client ? LabSession(options, *backend) : FilesSession(options);
    }
    return RunDriver(options);
}
