// The swap race over SFTP: while processes of other accounts exchange a rule's sub-path with a
// symbolic link to a directory above the share, in a loop (renameat2 RENAME_EXCHANGE), real
// SFTP logins of the confined accounts either land in the sub-path's own directory or are
// refused; none sees where the link leads. Three cases: a sub-path the daemon takes as the
// root itself, one it serves inside a root of its own (both in a directory another account may
// write), and a sub-path of the user's own home that she swaps herself.
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "sftp_lab_test.h"
#include "sftp_login_checks.h"
#include "support/sysroot.h"

namespace {

using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::SshLab;

constexpr int kLogins = 300;
constexpr char kBox[] = "/mnt/varn/share/race/box"; // writable by "mallory"
constexpr char kSecret[] = "/mnt/varn/secret";

const std::vector<LabUser> kUsers = {
    {"mallory", 600, 100, "/mnt/varn/home/mallory"},
    {"racer", 601, 100, "/mnt/varn/home/racer"},     // box/sub, owned by root
    {"wrapped", 602, 100, "/mnt/varn/home/wrapped"}, // box/sub2, owned by mallory
    {"self", 603, 100, "/mnt/varn/home/self"},       // her own home's sub
};

// A process of `uid` exchanging each directory of `pairs` with its link, in a loop, until the
// object goes (it is killed by its pid).
class Swapper {
public:
    Swapper(uid_t uid, const std::string &dir,
            const std::vector<std::pair<std::string, std::string>> &pairs) {
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::setgid(100) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        // Thousands of exchanges in the time a login takes, and yet room for the logins.
        const struct timespec pause = {0, 20000};
        for (;;)
            for (const auto &[a, b] : pairs) {
                ::syscall(SYS_renameat2, fd, a.c_str(), fd, b.c_str(), RENAME_EXCHANGE);
                ::nanosleep(&pause, nullptr);
            }
    }
    ~Swapper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Whether it is still swapping.
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

class SftpRaceTest : public sftptest::SftpLabTest {
protected:
    void SetUp() override {
        SetUpLab(kUsers, {{"users", 100, {}}});
        if (!LabReady())
            return;
        SshLab::MakeDirectory(kSecret);
        SshLab::MakeDirectory("/mnt/varn/share/race");
        SshLab::MakeDirectory(kBox, 600);
        SshLab::MakeDirectory(std::string(kBox) + "/sub");
        SshLab::MakeDirectory(std::string(kBox) + "/sub2", 600);
        ::chown("/mnt/varn/home/self", 603, 100);
        SshLab::MakeDirectory("/mnt/varn/home/self/sub", 603);
        for (const auto &[link, owner] :
             std::vector<std::pair<std::string, uid_t>>{{std::string(kBox) + "/link", 600},
                                                        {std::string(kBox) + "/link2", 600},
                                                        {"/mnt/varn/home/self/link", 603}}) {
            ASSERT_EQ(::symlink(kSecret, link.c_str()), 0);
            ::lchown(link.c_str(), owner, 100);
        }
        WriteFile("/etc/varn/shares.conf", "[race]\npath=/mnt/varn/share/race\n");
        WriteSettings("ftpUserChroot=\"yes\"\nsftpPort=\"" + std::to_string(lab_->port()) + "\"\n");
        SetServiceEnabled("sftp", true);
        WriteFile(sftptest::kRules,
                  "user:601:/race/box/sub\nuser:602:/race/box/sub2\nuser:603:/home/sub\n");
        StartServing();
    }
};

TEST_F(SftpRaceTest, NoLoginEscapesWhileTheSubPathIsSwappedForALink) {
    // Before the race: each is confined to the sub-path's own directory.
    EXPECT_TRUE(
        sftptest::ConfinedTo(*lab_, "racer", std::string(kBox) + "/sub", "/mnt/varn/home/racer"));
    EXPECT_TRUE(sftptest::ConfinedTo(*lab_, "wrapped", std::string(kBox) + "/sub2",
                                     "/mnt/varn/home/wrapped"));
    EXPECT_TRUE(
        sftptest::ConfinedTo(*lab_, "self", "/mnt/varn/home/self/sub", "/mnt/varn/home/self"));

    struct Racer {
        const char *user;
        std::string marker; // of the directory it must land in
        int confined = 0, refused = 0, escaped = 0;
        std::vector<std::string> escapes;
    };
    const std::string secret = SshLab::Marker(kSecret);
    auto login = [&](Racer &r) {
        Outcome session = lab_->Sftp(r.user, {"pwd", "ls -1a", "cd /", "ls -1a"});
        sftptest::SftpTranscript seen = sftptest::ReadTranscript(session.output);
        std::set<std::string> at_start = seen.Listed(0), at_root = seen.Listed(1);
        if (session.status != 0 && at_start.empty()) {
            ++r.refused;
        } else if (session.status == 0 && at_start.count(r.marker) && !at_start.count(secret) &&
                   !at_root.count(secret)) {
            ++r.confined;
        } else {
            ++r.escaped;
            r.escapes.push_back(std::string(r.user) + ": " + session.output);
        }
    };
    // Each racer logs in from two clients at once, a third of the logins in all.
    std::vector<Racer> racers;
    for (int client = 0; client < 2; ++client) {
        racers.push_back({"racer", SshLab::Marker(std::string(kBox) + "/sub")});
        racers.push_back({"wrapped", SshLab::Marker(std::string(kBox) + "/sub2")});
        racers.push_back({"self", SshLab::Marker("/mnt/varn/home/self/sub")});
    }
    {
        Swapper mallory(600, kBox, {{"sub", "link"}, {"sub2", "link2"}});
        Swapper self(603, "/mnt/varn/home/self", {{"sub", "link"}});
        std::vector<std::thread> clients;
        for (Racer &r : racers)
            clients.emplace_back([&] {
                for (size_t i = 0; i < kLogins / racers.size(); ++i)
                    login(r);
            });
        for (std::thread &client : clients)
            client.join();
        EXPECT_TRUE(mallory.Running() && self.Running()) << "the swapping went on to the end";
    }
    int logins = 0;
    for (const Racer &r : racers) {
        SCOPED_TRACE(r.user);
        std::printf("%s: %d confined, %d refused, %d escaped\n", r.user, r.confined, r.refused,
                    r.escaped);
        EXPECT_EQ(r.escaped, 0) << ::testing::PrintToString(r.escapes);
        EXPECT_GT(r.confined, 0) << "the race never let a login through";
        logins += r.confined + r.refused + r.escaped;
    }
    EXPECT_EQ(logins, kLogins);
    // A refusal says why.
    for (const std::string &line : lab_->SystemLog().Lines()) {
        if (line.find(" refused: ") == std::string::npos)
            continue;
        EXPECT_TRUE(line.find("is a symbolic link") != std::string::npos ||
                    line.find("was moved or replaced") != std::string::npos ||
                    line.find("does not exist") != std::string::npos)
            << line;
    }
}

} // namespace
