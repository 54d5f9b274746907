// More accounts than any list holds: 10,000 and 50,000 accounts with realistic rules (60% home
// rules, 20% share rules, a group rule for every tenth group, the user rules first), against a
// real SSH daemon with the session module. Logins of each kind of account are decided as
// VARNFTPChrootPathGet says, and the memory that the daemon's processes hold for one connection
// stays what it is at 100 accounts. The account files are generated once per test process, in
// memory, and written into the laboratory's /etc.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sftp_lab_test.h"
#include "sftp_login_checks.h"
#include "sftp_population.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;
using sftptest::Generate;
using sftptest::HomeOf;
using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::Population;
using sftptest::SshLab;
using sftptest::UserName;

// Accounts of each kind, by index: home rules (one also in a group with a rule), share rules,
// confined by the group's rule only, and no rule at all.
const std::vector<unsigned> kSample = {0, 100, 6, 7, 108, 109, 18, 19};

class SftpScaleTest : public sftptest::SftpLabTest {
protected:
    void SetUp() override {
        SetUpLab({}, {});
        if (!LabReady())
            return;
        sftptest::MakePopulationDirectories(kSample);
        WriteFile("/etc/varn/shares.conf", sftptest::kPopulationShares);
        WriteSettings("ftpUserChroot=\"yes\"\nsftpPort=\"" + std::to_string(lab_->port()) + "\"\n");
        SetServiceEnabled("sftp", true);
        Use(Generate(100));
        StartServing();
    }

    void Use(const Population &p) {
        lab_->WriteAccountFiles(p.passwd, p.group, p.shadow);
        WriteFile(sftptest::kRules, p.rules);
    }

    SshLab::Memory HeldSession(const std::string &user) {
        SshLab::Memory memory;
        std::string problem;
        EXPECT_TRUE(lab_->HeldSessionMemory(user, memory, problem)) << problem;
        return memory;
    }

    void LoginsAreDecidedAndMemoryIsFlat(unsigned count) {
        // At 100 accounts: a confined and an unconfined session.
        SshLab::Memory small_confined = HeldSession(UserName(0));
        SshLab::Memory small_free = HeldSession(UserName(18));

        Use(Generate(count));
        for (unsigned i : kSample) {
            SCOPED_TRACE(UserName(i));
            EXPECT_TRUE(sftptest::AsTheLibrarySays(*lab_, UserName(i), HomeOf(i)));
        }
        // The kinds are those meant.
        EXPECT_EQ(sftptest::AskLibrary(UserName(100)).directory, HomeOf(100));
        EXPECT_EQ(sftptest::AskLibrary(UserName(7)).directory, "/mnt/varn/share/pub/d7");
        EXPECT_EQ(sftptest::AskLibrary(UserName(108)).directory, "/mnt/varn/share/pub");
        EXPECT_EQ(sftptest::AskLibrary(UserName(19)).directory, "");

        SshLab::Memory big_confined = HeldSession(UserName(0));
        SshLab::Memory big_free = HeldSession(UserName(18));
        for (const auto &[what, small, big] :
             std::vector<std::tuple<std::string, SshLab::Memory, SshLab::Memory>>{
                 {"confined", small_confined, big_confined},
                 {"unconfined", small_free, big_free}}) {
            SCOPED_TRACE(what);
            EXPECT_EQ(big.processes, small.processes);
            EXPECT_GE(small.processes, 3u) << "the monitor, the session and its SFTP server";
            // Flat: within a fifth of the memory at 100 accounts; what the processes hold alone
            // (a megabyte or so) may differ by the heap's shape, not by the accounts. With the
            // sanitizer's runtime in the daemon, freed memory stays in its quarantine, which the
            // session's processes then share from their parent: only what they hold alone
            // counts there.
            if (sftptest::SanitizerRuntime().empty()) {
                EXPECT_LE(big.rss, small.rss * 6 / 5)
                    << small.rss << " KiB at 100 accounts, " << big.rss << " KiB at " << count;
            }
            EXPECT_LE(big.uss, small.uss + std::max(small.uss / 5, 1024L))
                << small.uss << " KiB at 100 accounts, " << big.uss << " KiB at " << count;
            std::printf("%s: %zu processes, RSS %ld -> %ld KiB, private %ld -> %ld KiB, PSS %ld -> "
                        "%ld KiB at %u accounts\n",
                        what.c_str(), big.processes, small.rss, big.rss, small.uss, big.uss,
                        small.pss, big.pss, count);
        }
    }
};

TEST_F(SftpScaleTest, TenThousandAccounts) {
    LoginsAreDecidedAndMemoryIsFlat(10000);
}

TEST_F(SftpScaleTest, FiftyThousandAccounts) {
    LoginsAreDecidedAndMemoryIsFlat(50000);
}

} // namespace
