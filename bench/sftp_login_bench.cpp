// sftp_login_bench: what confinement at the login costs the SSH daemon. At each size (100,
// 10,000 and 50,000 accounts, with as many rules: tests/sftp_population.h), against the
// system's sshd in the tests' laboratory (tests/sftp_ssh_lab.h):
// - the latency of an SFTP login (the client's whole run: connect, authenticate, open the
//   session, "pwd", close), for an account the rules confine and one they do not, with the
//   session module and with the same daemon without it (no module in its PAM service, no
//   ChrootDirectory);
// - the memory the daemon's processes hold for one connection (their resident sets, their
//   proportional shares and what they hold alone), in the same four cases;
// - the time of one reload (varnsshdutils --hup sftpd, with the daemon running: the checks,
//   the fragment, the signal and the wait for the daemon to listen again).
// Markdown on stdout. Needs root; each size runs in a process of its own. Built on the tests'
// harness (a GoogleTest program of one test, which prints the table):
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
#include <string>
#include <unistd.h>
#include <vector>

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

// The accounts measured: one with a home rule, one with no rule (population indices).
constexpr unsigned kConfined = 0, kUnconfined = 18;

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

// Logins of `user`, each timed from the client's start to its end.
bool TimeLogins(SshLab &lab, const std::string &user, int count, Latency &latency) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        sftptest::Outcome session = lab.Sftp(user, {"pwd"});
        samples.push_back(Milliseconds(Clock::now() - start));
        if (session.status != 0)
            return Fail(user + " could not log in: " + session.output);
    }
    latency = Summarize(samples);
    return true;
}

struct Case {
    const char *daemon;  // "module" or "none"
    const char *account; // "confined" or "not confined"
    Latency login;
    SshLab::Memory memory;
};

// One size: the laboratory, the population, both daemons; the rows on stdout.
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
    sftptest::MakePopulationDirectories({kConfined, kUnconfined});
    sftptest::WriteText(lab.Path("/etc/varn/shares.conf"), sftptest::kPopulationShares);
    sftptest::WriteText(lab.Path("/etc/varninfo.conf"),
                        "ftpUserChroot=\"yes\"\nsftpPort=\"" + std::to_string(lab.port()) + "\"\n");
    sftptest::WriteText(lab.Path("/etc/varn/services.conf"), "sftp=\"1\"\n");
    sftptest::Population population = sftptest::Generate(size);
    lab.WriteAccountFiles(population.passwd, population.group, population.shadow);
    sftptest::WriteText(lab.Path(sftptest::kRules), population.rules);

    std::vector<Case> cases;
    std::vector<double> reloads;
    for (const char *daemon : {"module", "none"}) {
        const bool module = std::strcmp(daemon, "module") == 0;
        if (module) {
            sftptest::Outcome first = lab.Reload();
            if (first.status != 0)
                return Fail("reload: " + first.output);
        } else {
            // The same daemon with no confinement: no module, no ChrootDirectory.
            lab.WritePamService("session required pam_permit.so\n");
            sftptest::WriteText(lab.Path(sftptest::kFragment),
                                "Port " + std::to_string(lab.port()) + "\n");
        }
        if (auto started = lab.StartDaemon({}, true); !started)
            return Fail(started.message());
        for (int i = 0; module && i < options.reloads; ++i) {
            auto start = Clock::now();
            sftptest::Outcome reload = lab.Reload();
            reloads.push_back(Milliseconds(Clock::now() - start));
            if (reload.status != 0)
                return Fail("reload: " + reload.output);
        }
        for (const auto &[account, index] :
             {std::pair<const char *, unsigned>{"confined", kConfined},
              std::pair<const char *, unsigned>{"not confined", kUnconfined}}) {
            Case c{daemon, account, {}, {}};
            if (!TimeLogins(lab, sftptest::UserName(index), options.logins, c.login))
                return false;
            if (std::string problem;
                !lab.HeldSessionMemory(sftptest::UserName(index), c.memory, problem))
                return Fail(problem);
            cases.push_back(c);
        }
        lab.StopDaemon();
    }

    Latency reload = Summarize(reloads);
    for (const Case &c : cases)
        std::printf("| %u | %s | %s | %.1f | %.1f | %ld | %ld | %ld | %zu | %s |\n", size, c.daemon,
                    c.account, c.login.median, c.login.p90, c.memory.rss, c.memory.pss,
                    c.memory.uss, c.memory.processes,
                    std::strcmp(c.daemon, "module") == 0 && std::strcmp(c.account, "confined") == 0
                        ? (std::to_string(static_cast<int>(reload.median + 0.5)) + " / " +
                           std::to_string(static_cast<int>(reload.p90 + 0.5)))
                              .c_str()
                        : "");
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
            if (end == p || n == 0 || n > 60000)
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
    ASSERT_TRUE(ReadOptions(options)) << "VARN_BENCH_SIZES (up to 60,000 accounts each), "
                                         "VARN_BENCH_LOGINS and VARN_BENCH_RELOADS";
    if (std::string why = sftptest::LabUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::printf("SFTP login latency (ms, median and 90th percentile of %d logins) and memory per "
                "connection (KiB, the connection's processes), with the session module and "
                "without it; reload time (ms, median / 90th percentile of %d, daemon running)\n\n",
                options.logins, options.reloads);
    std::printf("| accounts | daemon | account | login median | login p90 | RSS | PSS | private "
                "| processes | reload |\n|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (unsigned size : options.sizes)
        EXPECT_EQ(varntest::RunInChild([&] { return MeasureSize(size, options) ? 0 : 1; }), 0)
            << "the run at " << size << " accounts failed";
}
