// sftp_login_bench: what confinement at the login costs the SSH daemon. At each size (100,
// 10,000 and 50,000 accounts, with as many rules: tests/sftp_population.h), against the
// system's sshd in the tests' laboratory (tests/sftp_ssh_lab.h), three ways:
//
//   module   the session module deciding every login, the fragment varnsshdutils writes;
//   none     the same daemon without it (no module in its PAM service, no ChrootDirectory);
//   own      the daemon's own confinement of the same rules, as an installation without the
//            module would write it: a Match User block with its ChrootDirectory for every
//            account a rule confines (the directories of the accounts measured belong to root,
//            as the daemon requires of a ChrootDirectory).
//
// Measured, for four accounts: the one the rule file's first rule decides for, the one decided
// by the rule nearest its end, and the first and last accounts no rule confines
// (own_confinement.h):
// - the latency of an SFTP login (the client's whole run: connect, authenticate, open the
//   session, "pwd", close), login by login: each round starts each daemon in turn, in an order
//   that rotates, and logs every account in once, so that the load of the machine falls on the
//   three alike;
// - the memory the daemon's processes hold for one connection (their resident sets, their
//   proportional shares and what they hold alone), for the first account, and the most
//   resident set any one of them has had (the peak of the process that ran the login);
// - the time of one reload (varnsshdutils --hup sftpd, with the daemon running: the checks,
//   the fragment, the signal and the wait for the daemon to listen again).
// Each account's "pwd" is checked first: the own daemon's answers that differ from the rules
// are reported. Markdown on stdout. Needs root; each size runs in a process of its own. Built
// on the tests' harness (a GoogleTest program of one test, which prints the tables):
//
//   VARN_BENCH_SIZES=100,10000,50000 VARN_BENCH_LOGINS=20 VARN_BENCH_RELOADS=5 sftp_login_bench
//
// (those are the defaults).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "own_confinement.h"
#include "sftp_population.h"
#include "sftp_ssh_lab.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sftptest::SshLab;

struct Options {
    std::vector<unsigned> sizes = {100, 10000, 50000};
    int logins = 20;
    int reloads = 5;
};

enum Daemon { kModule, kNone, kOwn };
constexpr Daemon kDaemons[] = {kModule, kNone, kOwn};
constexpr const char *kDaemonNames[] = {"module", "none", "own"};

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Latency {
    double median = 0, p90 = 0;
};

Latency Summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty())
        return {};
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

bool Fail(const std::string &what) {
    std::fprintf(stderr, "sftp_login_bench: %s\n", what.c_str());
    return false;
}

// One measured account.
struct Measured {
    const char *role;
    unsigned index;
    std::string name;
    std::optional<varnbench::DecidingRule> rule;
};

// The rule that decides for account i: its uid, and its groups (the primary "users" and its
// team).
std::optional<varnbench::DecidingRule> Deciding(const varnbench::RuleFileIndex &rules,
                                                unsigned count, unsigned i) {
    const unsigned groups = std::max(1u, count / 10);
    return rules.Deciding(sftptest::kFirstUid + i, {100, sftptest::kFirstGid + (i / 10) % groups});
}

// The directory a rule's target confines account i to.
std::string DirectoryOf(unsigned i, const std::string &target) {
    if (target == "/home")
        return sftptest::HomeOf(i);
    return std::string(sftptest::kLab) + "/share" + target; // the share pub's folder
}

// What "pwd" answers where the account lands: the root of a confinement, or its home.
bool Lands(const sftptest::Outcome &session, bool confined, unsigned i) {
    const std::string expected =
        "Remote working directory: " + (confined ? std::string("/") : sftptest::HomeOf(i)) + "\n";
    return session.status == 0 && session.output.find(expected) != std::string::npos;
}

// One size: the laboratory, the population, the three daemons; the rows of the tables.
bool MeasureSize(unsigned size, const Options &options) {
    char pattern[] = "/tmp/varn-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return Fail("no temporary root");
    const std::string root = pattern;
    for (const char *dir :
         {"/etc/varn", "/etc/ssh/sshd_config.d", "/usr/varn/etc", "/usr/varn/bin", "/run", "/nss"})
        fs::create_directories(root + dir);
    SshLab lab(root);
    if (auto entered = lab.Enter({}, {}); !entered)
        return Fail(entered.message());
    sftptest::Population population = sftptest::Generate(size);
    const varnbench::RuleFileIndex rules(population.rules);
    auto deciding = [&](long i) { return Deciding(rules, size, static_cast<unsigned>(i)); };
    const varnbench::MeasuredAccounts chosen = varnbench::ChooseMeasured(size, deciding);
    std::vector<Measured> measured;
    for (auto [role, index] :
         {std::pair<const char *, long>{"confined, first rule", chosen.confined_front},
          {"confined, last rule", chosen.confined_end},
          {"not confined, first", chosen.unconfined_front},
          {"not confined, last", chosen.unconfined_end}}) {
        if (index < 0)
            return Fail(std::string("the population has no account to measure as ") + role);
        const auto i = static_cast<unsigned>(index);
        measured.push_back({role, i, sftptest::UserName(i), deciding(index)});
    }
    std::vector<unsigned> indices;
    for (const Measured &m : measured)
        indices.push_back(m.index);
    sftptest::MakePopulationDirectories(indices);
    // The daemon's own confinement wants directories of root's.
    for (const Measured &m : measured)
        if (m.rule)
            SshLab::MakeDirectory(DirectoryOf(m.index, m.rule->target));
    sftptest::WriteText(lab.Path("/etc/varn/shares.conf"), sftptest::kPopulationShares);
    sftptest::WriteText(lab.Path("/etc/varninfo.conf"),
                        "ftpUserChroot=\"yes\"\nsftpPort=\"" + std::to_string(lab.port()) + "\"\n");
    sftptest::WriteText(lab.Path("/etc/varn/services.conf"), "sftp=\"1\"\n");
    lab.WriteAccountFiles(population.passwd, population.group, population.shadow);
    sftptest::WriteText(lab.Path(sftptest::kRules), population.rules);

    // The fragments of the daemons without the module: none, and a Match block per account a
    // rule confines.
    std::string fragment[3];
    fragment[kNone] = "Port " + std::to_string(lab.port()) + "\n";
    fragment[kOwn] = fragment[kNone];
    for (unsigned i = 0; i < size; ++i)
        if (auto rule = Deciding(rules, size, i))
            fragment[kOwn] += "Match User " + sftptest::UserName(i) + "\n\tChrootDirectory " +
                              DirectoryOf(i, rule->target) + "\n";
    // The module admits a confined login only on the configuration a reload checked: its
    // daemon's files are written by a reload, as installed.
    auto start = [&](Daemon daemon) {
        if (daemon == kModule) {
            lab.WritePamService();
            if (sftptest::Outcome reload = lab.Reload(); reload.status != 0)
                return ::testing::AssertionResult(::testing::AssertionFailure()
                                                  << "reload: " << reload.output);
        } else {
            lab.WritePamService("session required pam_permit.so\n");
            sftptest::WriteText(lab.Path(sftptest::kFragment), fragment[daemon]);
        }
        return lab.StartDaemon({}, true);
    };

    // Where each daemon puts each account: the module and none as the rules say (or the run is
    // wrong); the own daemon may not, which the table says.
    std::map<std::pair<Daemon, unsigned>, bool> wrong;
    std::map<std::pair<Daemon, unsigned>, std::vector<double>> samples;
    for (int round = 0; round < options.logins; ++round) {
        for (size_t k = 0; k < std::size(kDaemons); ++k) {
            const Daemon daemon = kDaemons[(k + static_cast<size_t>(round)) % std::size(kDaemons)];
            if (auto started = start(daemon); !started)
                return Fail(started.message());
            for (const Measured &m : measured) {
                auto begin = Clock::now();
                sftptest::Outcome session = lab.Sftp(m.name, {"pwd"});
                const double ms = Milliseconds(Clock::now() - begin);
                const bool confined = daemon != kNone && m.rule.has_value();
                if (!Lands(session, confined, m.index)) {
                    if (daemon != kOwn || session.status != 0)
                        return Fail(std::string("the ") + kDaemonNames[daemon] +
                                    " daemon: " + m.name + ": " + session.output);
                    wrong[{daemon, m.index}] = true;
                }
                samples[{daemon, m.index}].push_back(ms);
            }
            lab.StopDaemon();
        }
    }
    SshLab::Memory memory[3];
    std::vector<double> reloads;
    for (Daemon daemon : kDaemons) {
        if (auto started = start(daemon); !started)
            return Fail(started.message());
        if (std::string problem;
            !lab.HeldSessionMemory(measured.front().name, memory[daemon], problem))
            return Fail(problem);
        for (int i = 0; daemon == kModule && i < options.reloads; ++i) {
            auto begin = Clock::now();
            sftptest::Outcome reload = lab.Reload();
            reloads.push_back(Milliseconds(Clock::now() - begin));
            if (reload.status != 0)
                return Fail("reload: " + reload.output);
        }
        lab.StopDaemon();
    }

    for (const Measured &m : measured) {
        Latency of[3];
        for (Daemon daemon : kDaemons)
            of[daemon] = Summarize(samples[{daemon, m.index}]);
        std::printf("| %u / %zu | %s: %s (%s) | %.1f (%.1f) | %.1f (%.1f) | %.1f (%.1f)%s | %.2f | "
                    "%.2f |\n",
                    size, rules.lines(), m.role, m.name.c_str(),
                    m.rule ? ("line " + std::to_string(m.rule->line + 1)).c_str() : "none",
                    of[kModule].median, of[kModule].p90, of[kNone].median, of[kNone].p90,
                    of[kOwn].median, of[kOwn].p90,
                    wrong.count({kOwn, m.index})
                        ? (m.rule ? " (wrongly not confined)" : " (wrongly confined)")
                        : "",
                    of[kModule].median / of[kNone].median, of[kOwn].median / of[kNone].median);
    }
    Latency reload = Summarize(reloads);
    std::printf("| %u | memory | %ld / %ld / %ld | %ld / %ld / %ld | %ld / %ld / %ld | %.2f | %.2f "
                "|\n| %u | peak of a process | %ld | %ld | %ld | %.2f | %.2f |\n| %u | reload | "
                "%.0f / %.0f | | | | |\n",
                size, memory[kModule].rss, memory[kModule].pss, memory[kModule].uss,
                memory[kNone].rss, memory[kNone].pss, memory[kNone].uss, memory[kOwn].rss,
                memory[kOwn].pss, memory[kOwn].uss,
                static_cast<double>(memory[kModule].rss) / static_cast<double>(memory[kNone].rss),
                static_cast<double>(memory[kOwn].rss) / static_cast<double>(memory[kNone].rss),
                size, memory[kModule].peak, memory[kNone].peak, memory[kOwn].peak,
                static_cast<double>(memory[kModule].peak) / static_cast<double>(memory[kNone].peak),
                static_cast<double>(memory[kOwn].peak) / static_cast<double>(memory[kNone].peak),
                size, reload.median, reload.p90);
    std::fflush(stdout);
    lab.StopDaemon();
    fs::remove_all(root);
    return true;
}

// The options from the environment (a GoogleTest program takes no arguments of its own).
bool ReadOptions(Options &options) {
    if (const char *sizes = std::getenv("VARN_BENCH_SIZES")) {
        options.sizes.clear();
        for (const char *p = sizes; *p;) {
            char *end = nullptr;
            unsigned long n = std::strtoul(p, &end, 10);
            if (end == p || n == 0 || n > 200000)
                return false;
            options.sizes.push_back(static_cast<unsigned>(n));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const char *logins = std::getenv("VARN_BENCH_LOGINS"))
        options.logins = std::atoi(logins);
    if (const char *reloads = std::getenv("VARN_BENCH_RELOADS"))
        options.reloads = std::atoi(reloads);
    return !options.sizes.empty() && options.logins > 0 && options.reloads > 0;
}

} // namespace

TEST(SftpLoginBench, Table) {
    Options options;
    ASSERT_TRUE(ReadOptions(options)) << "VARN_BENCH_SIZES (up to 200,000 accounts each), "
                                         "VARN_BENCH_LOGINS and VARN_BENCH_RELOADS";
    if (std::string why = sftptest::LabUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::printf("SFTP login latency (ms, median and 90th percentile of %d logins per daemon and "
                "account, the daemons in turns), memory per connection of the first account "
                "(KiB: RSS / PSS / private, the connection's processes), and the module's "
                "reload time (ms, median / 90th percentile of %d, daemon running)\n\n",
                options.logins, options.reloads);
    std::printf("| accounts / rules | account (its rule) | module | none | own | module / none | "
                "own / none |\n|---:|---|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    for (unsigned size : options.sizes)
        EXPECT_EQ(varntest::RunInChild([&] { return MeasureSize(size, options) ? 0 : 1; }), 0)
            << "the run at " << size << " accounts failed";
}
