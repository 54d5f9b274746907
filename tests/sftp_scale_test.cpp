// More accounts than any list holds: 10,000 and 50,000 accounts with realistic rules (60% home
// rules, 20% share rules, a group rule for every tenth group, the user rules first), against a
// real SSH daemon with the session module. Logins of each kind of account are decided as
// VARNFTPChrootPathGet says, and the memory that the daemon's processes hold for one connection
// stays what it is at 100 accounts. The account files are generated once per test process, in
// memory, and written into the laboratory's /etc.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sftp_login_checks.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;
using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::SshLab;

constexpr unsigned kFirstUid = 10000;
constexpr unsigned kFirstGid = 70000;
constexpr unsigned kShareDirs = 50;

std::string UserName(unsigned i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05u", i);
    return name;
}
std::string HomeOf(unsigned i) {
    return std::string(sftptest::kLab) + "/home/" + UserName(i);
}

// The accounts and rules of a population of `count`: user i is in group (i / 10) % groups, so
// that each group has ten members; i % 10 < 6 has a home rule, 6 and 7 a share rule, 8 and 9
// none of their own (confined by their group's rule where it has one, every tenth group).
struct Population {
    std::string passwd, group, shadow, rules;
};

Population Generate(unsigned count) {
    Population p;
    const unsigned groups = std::max(1u, count / 10);
    p.passwd = "root:x:0:0:root:/root:/bin/sh\nsshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n";
    p.group = "root:x:0:\nusers:x:100:\n";
    p.shadow = "root:*:19000:0:99999:7:::\n";
    std::vector<std::string> members(groups);
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = UserName(i), uid = std::to_string(kFirstUid + i);
        p.passwd += name + ":x:" + uid + ":100::" + HomeOf(i) + ":/bin/sh\n";
        p.shadow += name + ":*:19000:0:99999:7:::\n";
        std::string &list = members[(i / 10) % groups];
        list += (list.empty() ? "" : ",") + name;
        if (i % 10 < 6)
            p.rules += "user:" + uid + ":/home\n";
        else if (i % 10 < 8)
            p.rules += "user:" + uid + ":/pub/d" + std::to_string(i % kShareDirs) + "\n";
    }
    for (unsigned j = 0; j < groups; ++j) {
        const std::string gid = std::to_string(kFirstGid + j);
        p.group += "g" + std::to_string(j) + ":x:" + gid + ":" + members[j] + "\n";
        if (j % 10 == 0)
            p.rules += "group:" + gid + ":/pub\n";
    }
    return p;
}

// Accounts of each kind, by index: home rules (one also in a group with a rule), share rules,
// confined by the group's rule only, and no rule at all.
const std::vector<unsigned> kSample = {0, 100, 6, 7, 108, 109, 18, 19};

class SftpScaleTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (std::string why = sftptest::LabUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        lab_.emplace(root());
        ASSERT_TRUE(lab_->Enter({}, {}));
        for (unsigned i : kSample) {
            SshLab::MakeDirectory(HomeOf(i));
            ::chown(HomeOf(i).c_str(), kFirstUid + i, 100);
        }
        SshLab::MakeDirectory("/mnt/varn/share/pub");
        for (unsigned d = 0; d < kShareDirs; ++d)
            SshLab::MakeDirectory("/mnt/varn/share/pub/d" + std::to_string(d));
        WriteFile("/etc/varn/shares.conf", "[pub]\npath=/mnt/varn/share/pub\n");
        WriteSettings("ftpUserChroot=\"yes\"\nsftpPort=\"" + std::to_string(lab_->port()) + "\"\n");
        SetServiceEnabled("sftp", true);
        Use(Generate(100));
        Outcome first = lab_->Reload();
        ASSERT_EQ(first.status, 0) << first.output;
        ASSERT_TRUE(lab_->StartDaemon());
    }

    void TearDown() override {
        lab_.reset();
        SysRootTest::TearDown();
    }

    void Use(const Population &p) {
        lab_->WriteAccountFiles(p.passwd, p.group, p.shadow);
        WriteFile(sftptest::kRules, p.rules);
    }

    // The memory of the daemon's processes while `user` holds an SFTP session open.
    SshLab::Memory HeldSession(const std::string &user) {
        // Only this connection's processes: the others have ended.
        EXPECT_TRUE(varntest::WaitUntil([&] { return lab_->ConnectionProcesses().empty(); }))
            << "earlier connections still served";
        const std::string batch = Path("/sshd-lab/hold");
        sftptest::WriteText(batch, "ls -1a\n!sleep 20\n");
        sftptest::Background client(lab_->SftpArgs(user, batch), Path("/sshd-lab/hold.log"),
                                    {"LD_PRELOAD"});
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
        EXPECT_TRUE(held) << user << ": " << sftptest::ReadText(Path("/sshd-lab/hold.log"))
                          << lab_->Log();
        return lab_->ConnectionMemory();
    }

    static bool DescendsFrom(const fs::path &process, pid_t ancestor) {
        for (fs::path at = process;;) {
            std::ifstream in(at / "stat");
            std::string stat;
            std::getline(in, stat);
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                return false;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == ancestor)
                return true;
            if (parent <= 1)
                return false;
            at = "/proc/" + std::to_string(parent);
        }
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
            // (a megabyte or so) may differ by the heap's shape, not by the accounts.
            EXPECT_LE(big.rss, small.rss * 6 / 5)
                << small.rss << " KiB at 100 accounts, " << big.rss << " KiB at " << count;
            EXPECT_LE(big.uss, small.uss + std::max(small.uss / 5, 1024L))
                << small.uss << " KiB at 100 accounts, " << big.uss << " KiB at " << count;
            std::printf("%s: %zu processes, RSS %ld -> %ld KiB, private %ld -> %ld KiB, PSS %ld -> "
                        "%ld KiB at %u accounts\n",
                        what.c_str(), big.processes, small.rss, big.rss, small.uss, big.uss,
                        small.pss, big.pss, count);
        }
    }

    std::optional<SshLab> lab_;
};

TEST_F(SftpScaleTest, TenThousandAccounts) {
    LoginsAreDecidedAndMemoryIsFlat(10000);
}

TEST_F(SftpScaleTest, FiftyThousandAccounts) {
    LoginsAreDecidedAndMemoryIsFlat(50000);
}

} // namespace
