// End to end, the FTP server where a snapshot of the accounts would fail: more accounts than
// any list holds (10,000 and 50,000, with a realistic rule file), each login confined where
// the library says and at a cost that does not grow with the accounts; and a directory swapped
// for a link while logins run, none of which may get out of it. Each test is a ctest test of
// its own, so the large ones run beside the rest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <thread>
#include <vector>

#include "ftpd_population.h"
#include "ftpd_test_support.h"
#include "support/private_pids.h"

namespace {

using ftpdtest::HasMarker;
using ftpdtest::LibraryAnswer;
using ftpdtest::LoginView;
using ftpdtest::Outcome;
using ftpdtest::Population;

// The control script's status and stop look at the processes that exist.
VARN_TEST_PRIVATE_PIDS(FtpdScaleTest);

class FtpdScaleTest : public ftpdtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The population's homes and shares, in this namespace only.
        ASSERT_EQ(::mount("varn-ftp-lab", "/mnt", "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        WriteSettings("userHomeEnable=\"yes\"\nftpUserChroot=\"yes\"\nftpport=\"" +
                      std::to_string(port_) + "\"\n");
    }

    // A directory (a real path) owned by uid:gid, holding its marker.
    static void MakeRealDirectory(const std::string &path, unsigned long uid, unsigned long gid) {
        std::filesystem::create_directories(path);
        std::string marker = path + "/" + ftpdtest::MarkerName(path.substr(1));
        std::ofstream(marker) << "marker\n";
        ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
        ::chmod(path.c_str(), 0755);
    }

    // The seconds one login of `user` takes, as curl measures it: connection, login, PWD and
    // the listing.
    double LoginSeconds(const std::string &user) {
        Outcome got =
            Curl({"-o", "/dev/null", "-w", "%{time_total}", "-Q", "PWD", "--list-only", Url(user)});
        double seconds = -1;
        if (got.status != 0 || std::sscanf(got.output.c_str(), "%lf", &seconds) != 1)
            ADD_FAILURE() << user << ": " << got.output;
        return seconds;
    }

    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    // The population of `size` accounts in place of the fixture's, and the server started on
    // it; then logins of every kind of account, near the ends of the files where a scan costs
    // most, each as the library says.
    void LogInAtScale(long size) {
        Population population = ftpdtest::MakePopulation(
            size, varntest::BuildDir() + "/tests/ftpd-population", Crypted());
        ASSERT_FALSE(population.dir.empty()) << "cannot generate the population";
        for (const char *file : {"passwd", "group", "shadow"})
            std::filesystem::copy_file(population.dir + "/" + file,
                                       Path(std::string("/nss/") + file),
                                       std::filesystem::copy_options::overwrite_existing);
        ShareAccountFiles();
        std::filesystem::copy_file(population.dir + "/rules", Path(ftpdtest::kRules),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(population.dir + "/shares.conf", Path("/etc/varn/shares.conf"),
                                   std::filesystem::copy_options::overwrite_existing);
        Start();
        if (HasFatalFailure())
            return;

        const long last_ruled_group = (population.groups() - 1) / 10 * 10;
        std::vector<long> accounts;
        for (long member : {2, 5, 7, 9})
            accounts.push_back(last_ruled_group * 10 + member);
        for (long back : {1, 2, 4, 10})
            accounts.push_back(size - back);
        int confined_home = 0, confined_share = 0, unconfined = 0;
        std::string confined_user, unconfined_user;
        for (long i : accounts) {
            const std::string name = Population::Name(i);
            SCOPED_TRACE(name);
            MakeRealDirectory(Population::Home(i), Population::Uid(i),
                              Population::Gid(Population::PrimaryGroup(i)));
            LibraryAnswer answer = Library(name);
            ASSERT_NE(answer.kind, LibraryAnswer::Error) << answer.error;
            if (answer.kind == LibraryAnswer::Confined && !answer.in_home)
                MakeRealDirectory(answer.path, 0, 0);
            EXPECT_TRUE(LoginAsLibrarySays(name));
            confined_home += answer.kind == LibraryAnswer::Confined && answer.in_home;
            confined_share += answer.kind == LibraryAnswer::Confined && !answer.in_home;
            unconfined += answer.kind == LibraryAnswer::Unconfined;
            if (answer.kind == LibraryAnswer::Confined && !answer.in_home)
                confined_user = name;
            if (answer.kind == LibraryAnswer::Unconfined)
                unconfined_user = name;
        }
        // The accounts chosen are of every kind.
        EXPECT_GT(confined_home, 0);
        EXPECT_GT(confined_share, 1);
        EXPECT_GT(unconfined, 0);
        if (confined_user.empty() || unconfined_user.empty())
            return;

        // A confined login costs what an unconfined one of the same server does: the module's
        // decision adds one account lookup and one read of the rules, whatever the accounts.
        // Interleaved, so that the machine's load falls on both alike.
        std::vector<double> confined, free;
        for (int round = 0; round < 7; ++round) {
            confined.push_back(LoginSeconds(confined_user));
            free.push_back(LoginSeconds(unconfined_user));
        }
        const double confined_median = Median(confined), free_median = Median(free);
        std::printf("%ld accounts: a confined login %.1f ms, an unconfined one %.1f ms "
                    "(medians of 7)\n",
                    size, confined_median * 1000, free_median * 1000);
        EXPECT_LT(confined_median, 2 * free_median + 0.05);
        EXPECT_LT(confined_median, 2.0) << "a login at " << size << " accounts";
    }
};

TEST_F(FtpdScaleTest, TenThousandAccounts) {
    LogInAtScale(10000);
}

TEST_F(FtpdScaleTest, FiftyThousandAccounts) {
    LogInAtScale(50000);
}

// Another account with write access to a share exchanges the sub-path a rule confines to with
// a link to the tree above, in a loop, while logins of the confined account run: each login is
// confined to the sub-path's own directory (its listing shows that directory's marker and no
// other), or refused when the walk met the link; none gets out.
TEST_F(FtpdScaleTest, ASwapDuringTheLoginNeverLetsItOut) {
    constexpr unsigned kSwapper = 702;
    SetUpAccounts({{"racer", 701, 1000, "/home/racer"}, {"swapper", kSwapper, 1000, "/home/sw"}},
                  {{"users", 1000, {}}});
    if (HasFatalFailure())
        return;
    MakeDirectory("/home/racer");
    MakeDirectory("/share");
    MakeDirectory("/share/docs");
    MakeDirectory("/share/docs/race");
    ASSERT_EQ(::symlink("..", Path("/share/docs/swap").c_str()), 0);
    ASSERT_EQ(::chown(Path("/share/docs").c_str(), kSwapper, 1000), 0);
    WriteFile("/etc/varn/shares.conf", "[docs]\npath=" + Path("/share/docs") + "\n");
    WriteFile(ftpdtest::kRules, "user:701:/docs/race\n");
    Start();
    if (HasFatalFailure())
        return;
    LibraryAnswer answer = Library("racer");
    ASSERT_EQ(answer.kind, LibraryAnswer::Confined);
    ASSERT_EQ(answer.path, Path("/share/docs/race"));
    const std::string own = ftpdtest::MarkerName("share/docs/race");

    // The swapper, a process of its own running as the other account; its count of exchanges
    // in a shared page.
    auto *swaps = static_cast<std::atomic<long> *>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                          PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(swaps, MAP_FAILED);
    new (swaps) std::atomic<long>(0);
    const std::string race = Path("/share/docs/race"), link = Path("/share/docs/swap");
    pid_t swapper = ::fork();
    if (swapper == 0) {
        if (::setgid(1000) != 0 || ::setuid(kSwapper) != 0)
            ::_exit(1);
        for (;;)
            if (::renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                swaps->fetch_add(1);
    }
    ASSERT_GT(swapper, 0);

    constexpr int kLogins = 300, kClients = 6;
    std::vector<LoginView> views(kLogins);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = c; i < kLogins; i += kClients)
                views[static_cast<size_t>(i)] =
                    Look("racer", false, "/listing-" + std::to_string(c));
        });
    for (std::thread &client : clients)
        client.join();
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);

    int confined = 0, refused = 0;
    for (int i = 0; i < kLogins; ++i) {
        const LoginView &view = views[static_cast<size_t>(i)];
        if (view.refused() && view.pwd.empty()) {
            ++refused;
            continue;
        }
        if (view.outcome.status == 0 && view.pwd == std::vector<std::string>{"/", "/", "/"} &&
            HasMarker(view.listing, own)) {
            ++confined;
            continue;
        }
        ADD_FAILURE() << "login " << i << " was neither confined to the sub-path nor refused: "
                      << "PWD " << ::testing::PrintToString(view.pwd) << ", listing "
                      << ::testing::PrintToString(view.listing) << "\n"
                      << view.outcome.output;
    }
    std::printf("%d logins: %d confined to the sub-path, %d refused; %ld exchanges\n", kLogins,
                confined, refused, swaps->load());
    EXPECT_EQ(confined + refused, kLogins);
    // The race ran: the walk met the directory and the link, many times each.
    EXPECT_GT(confined, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(swaps->load(), kLogins);
    EXPECT_TRUE(RefusalLogged("racer", "is a symbolic link"));
    ::munmap(swaps, sizeof(std::atomic<long>));
}

} // namespace
