// Real logins over SFTP and SSH against a real SSH daemon whose every session the session
// module pam_varnsftp decides at the login (the tests' build, in the laboratory's PAM service):
// each account of a table is confined where VARNFTPChrootPathGet says at that moment, refused
// where the library cannot confine it (with the reason in the system log), and served a normal
// session where no rule applies. A confined login runs no program and reaches nothing; a share
// the daemon would not take as a root is served inside a root of its own. Files that cannot be
// read, lookups that fail, the switches, edits made without a reload, other spellings of names,
// and reloads of a running daemon, each with real logins.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/lock_file.h"
#include "sftp_lab_test.h"
#include "sftp_login_checks.h"
#include "sshd/checked_config.h"
#include "sshd/sftp_reload.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using sftptest::AskLibrary;
using sftptest::LabGroup;
using sftptest::LabUser;
using sftptest::Outcome;
using sftptest::SshLab;
using varntest::LogTexts;

constexpr char kShares[] = "[public]\npath=/mnt/varn/share/public\n"
                           "[drop]\npath=/mnt/varn/share/drop\n"
                           "[team]\npath=/mnt/varn/share/team\n"
                           "[tools]\npath=/mnt/varn/share/tools\n";

// The accounts: a home rule (a home its user owns: served inside a root of its own; one owned
// by root: the root itself), a share rule with a sub-path (holding a blank and a '%', which
// nothing may split or expand), a group rule, a user rule behind the group rule that covers
// him and one ahead of it, no rule, an invalid rule, a missing directory, a writable share and
// a group-writable one, a share holding programs, a second name for a confined uid, domain and
// directory-service names (a user rule ahead of the group rule of the group, the group rule,
// an invalid rule), and one who joins the confined group later.
const std::vector<LabUser> kUsers = {
    {"homer", 501, 100, "/mnt/varn/home/homer"},
    {"sharon", 502, 100, "/mnt/varn/home/sharon"},
    {"gina", 503, 200, "/mnt/varn/home/gina"},
    {"behind", 504, 100, "/mnt/varn/home/behind"},
    {"ahead", 505, 100, "/mnt/varn/home/ahead"},
    {"free", 506, 100, "/mnt/varn/home/free"},
    {"broken", 507, 100, "/mnt/varn/home/broken"},
    {"lost", 508, 100, "/mnt/varn/home/lost"},
    {"newbie", 509, 100, "/mnt/varn/home/newbie"},
    {"writer", 510, 100, "/mnt/varn/home/writer"},
    {"teamer", 511, 100, "/mnt/varn/home/teamer"},
    {"tooler", 512, 100, "/mnt/varn/home/tooler"},
    {"rooted", 513, 100, "/mnt/varn/home/rooted"},
    {"homer2", 501, 100, "/mnt/varn/home/homer2"},
    {"OFFICE\\clerk", 10001, 30000, "/mnt/varn/home/OFFICE-clerk"},
    {"OFFICE\\boss", 10002, 30000, "/mnt/varn/home/OFFICE-boss"},
    {"clerk@corp.example", 20001, 40000, "/mnt/varn/home/clerk-corp"},
    {"dana@corp.example", 20002, 40000, "/mnt/varn/home/dana-corp"},
    {"broke@corp.example", 20003, 100, "/mnt/varn/home/broke-corp"},
};

std::vector<LabGroup> Groups(bool newbie_in_staff) {
    std::vector<std::string> staff = {"gina", "behind", "ahead"};
    if (newbie_in_staff)
        staff.push_back("newbie");
    return {{"users", 100, {}},
            {"staff", 200, staff},
            {"OFFICE\\staff", 30000, {}},
            {"admins@corp.example", 40000, {}}};
}

constexpr char kRuleSet[] = "user:505:/home/ftp\n"        // ahead: ahead of his group's rule
                            "group:200:/public\n"         // staff
                            "user:504:/home\n"            // behind: his group's rule decides
                            "user:501:/home\n"            // homer (and homer2)
                            "user:502:/public/in box%h\n" // sharon
                            "user:507:/\n"                // broken: invalid
                            "user:508:/public/nosuch\n"   // lost: no such directory
                            "user:510:/drop\n"            // writer: a share anyone may write
                            "user:511:/team\n"            // teamer: a group-writable share
                            "user:512:/tools\n"           // tooler: a share holding a shell
                            "user:513:/home\n"            // rooted: a home owned by root
                            "user:10001:/home\n"          // OFFICE\clerk
                            "user:20001:/public/x\n"      // clerk@corp.example: ahead of 40000
                            "group:40000:/home/in\n"      // admins@corp.example
                            "user:20003:/\n";             // broke@corp.example: invalid

constexpr char kSettings[] =
    "ftpUserChroot=\"yes\"\nuserHomeEnable=\"yes\"\ndomainjoined=\"yes\"\n"
    "enableduserhome=\"yes\"\nldapbinded=\"yes\"\nenableluserhome=\"yes\"\n";

std::string ShimPath(const char *name) {
    return std::string(VARN_TEST_BUILD_DIR) + "/tests/libvarntest_" + name + ".so";
}

class SftpLoginTest : public sftptest::SftpLabTest {
protected:
    void SetUp() override {
        SetUpLab(kUsers, Groups(false));
        if (!LabReady())
            return;
        for (const LabUser &user : kUsers)
            if (user.name != "rooted")
                ::chown(user.home.c_str(), user.uid, user.gid); // as homes are
        for (const char *dir : {"/mnt/varn/share/public", "/mnt/varn/share/public/in box%h",
                                "/mnt/varn/share/public/x", "/mnt/varn/home/ahead/ftp",
                                "/mnt/varn/home/dana-corp/in", "/mnt/varn/share/tools"})
            SshLab::MakeDirectory(dir);
        SshLab::MakeDirectory("/mnt/varn/share/drop", 0, 0777);
        SshLab::MakeDirectory("/mnt/varn/share/team", 0, 0775);
        ::chown("/mnt/varn/share/team", 0, 100);
        WriteFile("/etc/varn/shares.conf", kShares);
        WriteSettings(Settings());
        SetServiceEnabled("sftp", true);
        WriteFile(sftptest::kRules, kRuleSet);
    }

    std::string Settings(int port = 0) const {
        return std::string(kSettings) + "sftpPort=\"" + std::to_string(port ? port : lab_->port()) +
               "\"\n";
    }

    std::string Fragment() const { return ReadFile(sftptest::kFragment).value_or(""); }

    static std::string HomeOf(const std::string &name) {
        for (const LabUser &user : kUsers)
            if (user.name == name)
                return user.home;
        return {};
    }
    ::testing::AssertionResult AsTheLibrarySays(const std::string &name) {
        return sftptest::AsTheLibrarySays(*lab_, name, HomeOf(name));
    }
    ::testing::AssertionResult ConfinedTo(const std::string &name, const std::string &directory) {
        return sftptest::ConfinedTo(*lab_, name, directory, HomeOf(name));
    }
    ::testing::AssertionResult NormalSession(const std::string &name) {
        return sftptest::NormalSession(*lab_, name, HomeOf(name));
    }
    ::testing::AssertionResult Refused(const std::string &name, const std::string &reason) {
        return sftptest::Refused(*lab_, name, reason);
    }
};

TEST_F(SftpLoginTest, EveryAccountIsConfinedWhereTheLibrarySays) {
    StartServing();
    for (const LabUser &user : kUsers) {
        SCOPED_TRACE(user.name);
        EXPECT_TRUE(AsTheLibrarySays(user.name));
    }
    // The table's own expectations, so that the loop above cannot pass vacuously: the library
    // answers as the rules say, and the shapes of the roots are those meant.
    struct Expected {
        const char *name;
        const char *directory; // "" not confined, "-" refused
    } expected[] = {
        {"homer", "/mnt/varn/home/homer"},
        {"homer2", "/mnt/varn/home/homer2"}, // the uid's rule, with his own home
        {"rooted", "/mnt/varn/home/rooted"},
        {"sharon", "/mnt/varn/share/public/in box%h"},
        {"gina", "/mnt/varn/share/public"},
        {"behind", "/mnt/varn/share/public"},
        {"ahead", "/mnt/varn/home/ahead/ftp"},
        {"free", ""},
        {"broken", "-"},
        {"lost", "/mnt/varn/share/public/nosuch"},
        {"writer", "/mnt/varn/share/drop"},
        {"teamer", "/mnt/varn/share/team"},
        {"OFFICE\\clerk", "/mnt/varn/home/OFFICE-clerk"},
        {"OFFICE\\boss", ""},
        {"clerk@corp.example", "/mnt/varn/share/public/x"},
        {"dana@corp.example", "/mnt/varn/home/dana-corp/in"},
        {"broke@corp.example", "-"},
    };
    for (const Expected &e : expected) {
        sftptest::LibraryAnswer answer = AskLibrary(e.name);
        EXPECT_EQ(answer.refused ? "-" : answer.directory, e.directory) << e.name;
    }
    EXPECT_FALSE(sftptest::AcceptedAsRoot("/mnt/varn/home/homer"));
    EXPECT_TRUE(sftptest::AcceptedAsRoot("/mnt/varn/home/rooted"));
    EXPECT_TRUE(Refused("lost", "the rule's directory /mnt/varn/share/public/nosuch does not "
                                "exist ('user:508:/public/nosuch')"));
    EXPECT_TRUE(Refused("broken", "the rule is invalid ('user:507:/')"));

    // newbie joins the confined group after the daemon started: confined at his next login,
    // where the group's rule puts him; and back to a normal session once he has left it.
    lab_->WriteAccounts(Groups(true));
    EXPECT_TRUE(ConfinedTo("newbie", "/mnt/varn/share/public"));
    lab_->WriteAccounts(Groups(false));
    EXPECT_TRUE(NormalSession("newbie"));
}

// A listener on the lab's side of the network, which a forwarding would have to reach.
class Listener {
public:
    Listener() {
        fd_ = varn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd_.get(), 16) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }
    // Whether a connection arrives within `wait` (taken and closed).
    bool Reached(std::chrono::milliseconds wait) {
        struct pollfd ready = {fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
            return false;
        varn::UniqueFd taken(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(taken);
    }

private:
    varn::UniqueFd fd_;
    int port_ = -1;
};

// What `user` reaches with a command and each kind of forwarding: a local one (-L) and one to
// the daemon's stdio (-W) towards the listener, and a remote one (-R) from a port of the lab's
// side back to it.
struct Reach {
    bool command = false, local = false, remote = false, stdio = false;
};

Reach Probe(SshLab &lab, const std::string &user, const std::string &log) {
    Reach reach;
    Listener target;
    const std::string to = "127.0.0.1:" + std::to_string(target.port());
    Outcome shell = lab.Ssh(user, {"-T"}, "echo SHELL-OK");
    reach.command = shell.output.find("SHELL-OK") != std::string::npos;
    {
        int local = varntest::FreeLoopbackPort();
        sftptest::Background client(lab.SshArgs(user,
                                                {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                                 std::to_string(local) + ":" + to},
                                                ""),
                                    log, {"LD_PRELOAD"});
        varntest::WaitUntil([&] { return sftptest::Accepts(local) || !client.Running(); },
                            std::chrono::seconds(10));
        reach.local = target.Reached(std::chrono::milliseconds(1000));
    }
    {
        // The forward is set up, or refused, once the client says so (-v).
        int remote = varntest::FreeLoopbackPort();
        sftptest::Background client(lab.SshArgs(user,
                                                {"-v", "-N", "-o", "ExitOnForwardFailure=yes", "-R",
                                                 std::to_string(remote) + ":" + to},
                                                ""),
                                    log, {"LD_PRELOAD"});
        varntest::WaitUntil(
            [&] {
                std::string said = sftptest::ReadText(log);
                return said.find("remote forward success") != std::string::npos ||
                       said.find("remote port forwarding failed") != std::string::npos ||
                       !client.Running();
            },
            std::chrono::seconds(10));
        sftptest::Accepts(remote);
        reach.remote = target.Reached(std::chrono::milliseconds(1000));
    }
    {
        sftptest::Background client(lab.SshArgs(user, {"-W", to}, ""), log, {"LD_PRELOAD"});
        reach.stdio = target.Reached(std::chrono::milliseconds(1500));
    }
    return reach;
}

// A confined session runs no program, even from a directory that holds a shell and the
// libraries it needs, and no forwarding of it reaches anything; SFTP works. The same probes
// reach everything from a normal session.
TEST_F(SftpLoginTest, AConfinedLoginRunsNothingAndReachesNothing) {
    const std::string tools = "/mnt/varn/share/tools";
    for (const char *file :
         {"/bin/sh", "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"}) {
        fs::create_directories(tools + fs::path(file).parent_path().string());
        fs::copy_file(fs::canonical(file), tools + file);
    }
    StartServing();
    const std::string log = Path("/sshd-lab/client.log");
    for (const char *user : {"tooler", "homer"}) {
        SCOPED_TRACE(user);
        Reach reach = Probe(*lab_, user, log);
        EXPECT_FALSE(reach.command);
        EXPECT_FALSE(reach.local);
        EXPECT_FALSE(reach.remote);
        EXPECT_FALSE(reach.stdio);
    }
    EXPECT_TRUE(ConfinedTo("tooler", tools));
    Reach normal = Probe(*lab_, "free", log);
    EXPECT_TRUE(normal.command && normal.local && normal.remote && normal.stdio)
        << normal.command << normal.local << normal.remote << normal.stdio;
}

// A share the daemon would not take as a root (writable by anyone, or by its group) is served
// inside a root of its own: the session starts in the share, may write into it, and cannot
// write into the root or leave it.
TEST_F(SftpLoginTest, AWritableShareIsServedInsideARootOfItsOwn) {
    StartServing();
    const std::string upload = Path("/sshd-lab/upload.txt");
    sftptest::WriteText(upload, "uploaded\n");
    for (const auto &[user, share] :
         std::vector<std::pair<std::string, std::string>>{{"writer", "drop"}, {"teamer", "team"}}) {
        SCOPED_TRACE(user);
        const std::string directory = "/mnt/varn/share/" + share;
        EXPECT_TRUE(ConfinedTo(user, directory));
        Outcome session =
            lab_->Sftp(user, {"pwd", "put " + upload + " new.txt", "-put " + upload + " /new.txt",
                              "-mkdir /made", "cd /", "ls -1a"});
        EXPECT_EQ(session.status, 0) << session.output;
        sftptest::SftpTranscript seen = sftptest::ReadTranscript(session.output);
        EXPECT_EQ(seen.Pwd(0), "/" + share);
        EXPECT_EQ(sftptest::ReadText(directory + "/new.txt"), "uploaded\n") << session.output;
        EXPECT_EQ(seen.Listed(0), (std::set<std::string>{share, "mnt"}))
            << "nothing written into the root: " << session.output;
    }
}

// Uploads over SFTP get the modes FTP uploads get under the same switch (ftp_enable_umask): on,
// files 0644 and directories 0755; off, 0600 and 0700: for the owner only. Confined and
// unconfined logins alike; a client that asks for more gets no more.
TEST_F(SftpLoginTest, UploadsGetTheModesOfTheFtpUmaskSwitch) {
    StartServing();
    const std::string upload = Path("/sshd-lab/open.txt");
    sftptest::WriteText(upload, "uploaded\n");
    ::chmod(upload.c_str(), 0666);
    for (bool on : {true, false}) {
        ASSERT_EQ(VARNFTPUmaskEnabledSet(on ? 1 : 0), 0);
        for (const char *user : {"homer", "free"}) {
            SCOPED_TRACE(std::string(user) + (on ? ": umask on" : ": umask off"));
            const std::string name = std::string("upload-") + (on ? "on" : "off");
            const std::string home = HomeOf(user);
            const std::string where = std::string(user) == "homer" ? "" : home + "/";
            Outcome session = lab_->Sftp(
                user, {"put " + upload + " " + where + name + ".txt", "mkdir " + where + name});
            ASSERT_EQ(session.status, 0) << session.output;
            struct stat file {
            }, dir{};
            ASSERT_EQ(::stat((home + "/" + name + ".txt").c_str(), &file), 0);
            ASSERT_EQ(::stat((home + "/" + name).c_str(), &dir), 0);
            EXPECT_EQ(file.st_mode & 0777, on ? 0644u : 0600u);
            EXPECT_EQ(dir.st_mode & 0777, on ? 0755u : 0700u);
        }
    }
}

// The live sessions: an SFTP login the session module lets in is listed with its account,
// client address and directory for as long as it lasts, and ended by its id, which ends the
// client's connection.
TEST_F(SftpLoginTest, ALiveSftpSessionIsListedAndEnded) {
    StartServing();
    const std::string command = std::string(VARN_TEST_BUILD_DIR) + "/cli/varnftp";
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {command, "--root", sftptest::kServerRoot});
        return sftptest::Run(args);
    };
    // The session waits on a FIFO nobody writes, so that it lasts.
    const std::string fifo = HomeOf("homer") + "/waiting";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ::chown(fifo.c_str(), 501, 100);
    const std::string batch = Path("/sshd-lab/waiting-batch");
    sftptest::WriteText(batch, "get waiting " + Path("/sshd-lab/waited") + "\n");
    sftptest::Background client(lab_->SftpArgs("homer", batch), Path("/sshd-lab/waiting.log"),
                                {"LD_PRELOAD"});
    std::smatch match;
    Outcome listed;
    // Bounded by time, not by tries: under the sanitizers a login and each listing are slow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        listed = varnftp({"sessions", "list"});
        if (std::regex_search(listed.output, match, std::regex(R"((ssh-\d+) +ssh +homer +)")))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(match.empty()) << listed.output;
    const std::string id = match[1];
    EXPECT_TRUE(std::regex_search(listed.output, std::regex(id + " +ssh +homer +127\\.0\\.0\\.1 +" +
                                                            HomeOf("homer") + " +\\d{4}-")))
        << listed.output;
    EXPECT_TRUE(client.Running());

    Outcome ended = varnftp({"sessions", "end", id});
    EXPECT_EQ(ended.status, 0) << ended.output;
    bool stopped = false;
    const auto end_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < end_deadline) {
        stopped = !client.Running();
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(stopped) << "the client's connection was not ended";
    EXPECT_NE(client.status(), 0);
    EXPECT_EQ(varnftp({"sessions", "list"}).output.find(id), std::string::npos);
    EXPECT_TRUE(lab_->DaemonRuns()) << "the daemon itself goes on";
}

// What every login is decided on cannot be read, or the switches say so: confined and
// unconfined accounts alike are refused with the reason in the system log, or served as the
// switch says. No reload takes part: the daemon runs on.
TEST_F(SftpLoginTest, FilesThatCannotBeReadRefuseEveryLoginWithTheReason) {
    StartServing();
    const std::string settings = "/etc/varninfo.conf";
    const std::string rules = sftptest::kRules;
    struct FileCase {
        const char *what;
        std::function<void()> arrange;
        const char *homer; // the reason homer is refused, "" for a normal session, or "confined"
        const char *free;  // the same for free (no rule)
    } cases[] = {
        {"settings missing", [&] { ::unlink(Path(settings).c_str()); },
         "the settings file /etc/varninfo.conf is missing",
         "the settings file /etc/varninfo.conf is missing"},
        {"settings unreadable",
         [&] {
             ::unlink(Path(settings).c_str());
             fs::create_directories(Path(settings));
         },
         "the settings file /etc/varninfo.conf cannot be read",
         "the settings file /etc/varninfo.conf cannot be read"},
        {"the switch unset", [&] { WriteSettings("sftpPort=\"22\"\n"); },
         "does not say whether users are confined (ftpUserChroot is not set)",
         "does not say whether users are confined"},
        {"rule file missing", [&] { ::unlink(Path(rules).c_str()); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing",
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing"},
        {"rule file unreadable",
         [&] {
             ::unlink(Path(rules).c_str());
             fs::create_directories(Path(rules));
         },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read", "cannot be read"},
        {"rule file cut", [&] { WriteFile(rules, "user:501:/home\nuser:506:/ho"); },
         "is cut short (its last line has no line ending)", "is cut short"},
        {"rule file corrupt", [&] { WriteFile(rules, "user:501:/home\nuser:x:/home\n"); },
         "holds 1 line that is not a rule", "holds 1 line that is not a rule"},
        {"SFTP service disabled", [&] { SetServiceEnabled("sftp", false); },
         "the SFTP service is disabled", ""},
        {"user chroot off", [&] { WriteSettings("ftpUserChroot=\"no\"\nsftpPort=\"22\"\n"); }, "",
         ""},
        {"as it should be", [] {}, "confined", ""},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Path(settings));
        fs::remove_all(Path(rules));
        WriteSettings(Settings());
        WriteFile(rules, kRuleSet);
        SetServiceEnabled("sftp", true);
        c.arrange();
        for (const auto &[user, outcome] : std::vector<std::pair<std::string, std::string>>{
                 {"homer", c.homer}, {"free", c.free}}) {
            SCOPED_TRACE(user);
            if (outcome == "confined")
                EXPECT_TRUE(ConfinedTo(user, HomeOf(user)));
            else if (outcome.empty())
                EXPECT_TRUE(NormalSession(user));
            else
                EXPECT_TRUE(Refused(user, outcome));
        }
    }
    EXPECT_TRUE(lab_->DaemonRuns());
}

// uid 0 is never confined (a chroot cannot hold root): root logs in with its key, to a shell
// and over SFTP, through every fault of the rule and settings files, each of which refuses
// every other login.
TEST_F(SftpLoginTest, RootLogsInThroughEveryFaultOfTheFiles) {
    WriteFile(sftptest::kRules, std::string(kRuleSet) + "user:0:/home\n");
    lab_->WriteMainConfig("", "ListenAddress 127.0.0.1\n", "UsePAM yes\n",
                          "Subsystem sftp internal-sftp\n", "prohibit-password");
    StartServing();
    const std::string settings = "/etc/varninfo.conf";
    const std::string rules = sftptest::kRules;
    auto fifo = [this](const std::string &file) {
        fs::remove_all(Path(file));
        ASSERT_EQ(::mkfifo(Path(file).c_str(), 0644), 0);
    };
    struct FileCase {
        const char *what;
        std::function<void()> arrange;
        const char *homer; // why homer is refused; "" confined
    } cases[] = {
        {"as it should be", [] {}, ""},
        {"rule file missing", [&] { ::unlink(Path(rules).c_str()); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf is missing"},
        {"rule file unreadable",
         [&] {
             ::unlink(Path(rules).c_str());
             fs::create_directories(Path(rules));
         },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read"},
        {"rule file corrupt", [&] { WriteFile(rules, "user:0:/home\nuser:x:/home\n"); },
         "holds 1 line that is not a rule"},
        {"settings missing", [&] { ::unlink(Path(settings).c_str()); },
         "the settings file /etc/varninfo.conf is missing"},
        {"settings unreadable",
         [&] {
             ::unlink(Path(settings).c_str());
             fs::create_directories(Path(settings));
         },
         "the settings file /etc/varninfo.conf cannot be read"},
        {"the switch unset", [&] { WriteSettings("sftpPort=\"22\"\n"); },
         "does not say whether users are confined"},
        {"rule file a FIFO", [&] { fifo(rules); },
         "the rule file /usr/varn/etc/ftpchrootrule.conf cannot be read: it is a FIFO, not a "
         "regular file"},
        {"settings a FIFO", [&] { fifo(settings); },
         "the settings file /etc/varninfo.conf cannot be read: it is a FIFO, not a regular file"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Path(settings));
        fs::remove_all(Path(rules));
        WriteSettings(Settings());
        WriteFile(rules, std::string(kRuleSet) + "user:0:/home\n");
        c.arrange();
        lab_->SystemLog().Clear();
        EXPECT_TRUE(sftptest::NormalSession(*lab_, "root", "/root"));
        EXPECT_TRUE(lab_->SystemLog().Await(
            {"<86>", "SSH login of \"root\" not confined: its uid is 0, which no rule confines "
                     "(a chroot cannot hold root) (from 127.0.0.1)"}))
            << ::testing::PrintToString(lab_->SystemLog().Lines());
        // A refusal comes at once: nothing waits for a writer of a FIFO.
        const auto start = std::chrono::steady_clock::now();
        if (c.homer[0] == '\0')
            EXPECT_TRUE(ConfinedTo("homer", HomeOf("homer")));
        else
            EXPECT_TRUE(Refused("homer", c.homer));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// Every login's decision is in the system log with the client's address: where it is confined
// and by which rule line, or that it is not confined and why, at info level (authpriv.info,
// priority 86); a refusal and why as a notice (85). The SSH daemon's logins are named SSH
// logins: the session module cannot tell a shell from SFTP.
TEST_F(SftpLoginTest, EveryDecisionIsLoggedWithTheClientsAddress) {
    StartServing();
    const std::string from = " (from 127.0.0.1)";
    struct Row {
        const char *user;
        std::string line; // the message's end
        const char *priority;
    } rows[] = {
        {"homer",
         "SSH login of \"homer\" confined to /mnt/varn/home/homer by rule 4 'user:501:/home'" +
             from,
         "<86>"},
        {"gina",
         "SSH login of \"gina\" confined to /mnt/varn/share/public by rule 2 "
         "'group:200:/public'" +
             from,
         "<86>"},
        {"free", "SSH login of \"free\" not confined: no rule applies" + from, "<86>"},
        {"broken", "SSH login of \"broken\" refused: the rule is invalid ('user:507:/')" + from,
         "<85>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.user);
        lab_->SystemLog().Clear();
        EXPECT_TRUE(AsTheLibrarySays(row.user));
        auto line = lab_->SystemLog().Await({row.line});
        ASSERT_TRUE(line) << ::testing::PrintToString(lab_->SystemLog().Lines());
        EXPECT_EQ(line->rfind(row.priority, 0), 0u) << *line;
        EXPECT_TRUE(line->ends_with(row.line)) << *line;
    }
}

// A second passwd entry for a uid, under another name with other groups (useradd -o), is
// confined as the uid's stored name: gina2 (gina's uid, outside staff) by staff's rule, which
// confines gina; free2 (free's uid, no rule) is in staff, which free is not: the entries
// disagree, and it is refused.
TEST_F(SftpLoginTest, ASecondNameOfAUidIsConfinedAsItsStoredName) {
    StartServing();
    std::vector<LabGroup> groups = Groups(false);
    groups[1].members.push_back("free2");
    lab_->WriteAccounts(groups, {{"gina2", 503, 100, "/mnt/varn/home/gina"},
                                 {"free2", 506, 100, "/mnt/varn/home/free"}});
    EXPECT_EQ(AskLibrary("gina2").directory, "/mnt/varn/share/public");
    EXPECT_TRUE(
        sftptest::ConfinedTo(*lab_, "gina2", "/mnt/varn/share/public", "/mnt/varn/home/gina"));
    EXPECT_TRUE(AskLibrary("free2").refused);
    EXPECT_TRUE(Refused("free2", "the name is a second name of the uid 506 (stored as \"free\")"));
    EXPECT_TRUE(NormalSession("free"));
}

// The account directory cannot answer the module's lookups at the login: refused, whatever
// the rules say of the account; the daemon itself authenticated the login.
TEST_F(SftpLoginTest, LookupsThatFailAtTheLoginRefuseIt) {
    const std::string failing = Path("/sshd-lab/failing-lookups");
    sftptest::WriteText(failing, "");
    StartServing({"LD_PRELOAD=" + ShimPath("failing_lookups_by_name"),
                  "VARNTEST_FAILING_LOOKUPS=" + failing});
    struct LookupCase {
        const char *line; // of the shim's file
        const char *user;
        const char *reason;
    } cases[] = {
        {"user-error\thomer", "homer", "the account directory cannot answer: "},
        {"user-missing\thomer", "homer", "no account has that name"},
        {"groups-error\tgina", "gina", "the account directory cannot answer: "},
        {"user-error\tfree", "free", "the account directory cannot answer: "},
        {"user-missing\tfree", "free", "no account has that name"},
        {"groups-error\tfree", "free", "the account directory cannot answer: "},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.line);
        sftptest::WriteText(failing, std::string(c.line) + "\n");
        EXPECT_TRUE(Refused(c.user, c.reason));
        sftptest::WriteText(failing, "");
        EXPECT_TRUE(AsTheLibrarySays(c.user)) << "once the directory answers again";
    }
}

// Rule edits, made with the command or through the library, group changes and new names count
// from the next login on: no reload takes place, and none is needed.
TEST_F(SftpLoginTest, ChangesCountFromTheNextLoginWithoutAReload) {
    StartServing();
    std::string fragment = Fragment();
    const std::string command = std::string(VARN_TEST_BUILD_DIR) + "/cli/varnftp";
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {command, "--root", sftptest::kServerRoot});
        Outcome outcome = sftptest::Run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome;
    };
    EXPECT_TRUE(NormalSession("free"));

    // The command: free is confined to his home, then to a share, then not at all.
    varnftp({"chroot", "add", "free"});
    EXPECT_TRUE(ConfinedTo("free", "/mnt/varn/home/free"));
    varnftp({"chroot", "confine", "user", "free", "/public/x"});
    EXPECT_TRUE(ConfinedTo("free", "/mnt/varn/share/public/x"));
    Outcome who = varnftp({"chroot", "who", "free"});
    EXPECT_NE(who.output.find("/mnt/varn/share/public/x"), std::string::npos) << who.output;
    varnftp({"chroot", "delete", "user", "free"});
    EXPECT_TRUE(NormalSession("free"));

    // Through the library, as any other program of the appliance would write a rule.
    VLIBSZLIST *rules = VLIBCSzListAlloc(16);
    ASSERT_GE(VARNFTPChrootRuleEnum(&rules), 0) << ::testing::PrintToString(LogTexts());
    ASSERT_EQ(VLIBCSzListUnshift(&rules, "user:506:/home"), 0);
    EXPECT_EQ(VARNFTPChrootRuleSave(rules), 0);
    VLIBCSzListFree(rules);
    EXPECT_TRUE(ConfinedTo("free", "/mnt/varn/home/free"));

    // A group joined and left; an account renamed; a new name for a confined uid.
    lab_->WriteAccounts(Groups(true));
    EXPECT_TRUE(ConfinedTo("newbie", "/mnt/varn/share/public"));
    lab_->WriteAccounts(Groups(false));
    EXPECT_TRUE(NormalSession("newbie"));
    lab_->WriteAccounts(Groups(false), {{"homer3", 501, 100, "/mnt/varn/home/homer"},
                                        {"sharon-new", 502, 100, "/mnt/varn/home/sharon"}});
    EXPECT_TRUE(
        sftptest::ConfinedTo(*lab_, "homer3", "/mnt/varn/home/homer", "/mnt/varn/home/homer"));
    EXPECT_TRUE(sftptest::ConfinedTo(*lab_, "sharon-new", "/mnt/varn/share/public/in box%h",
                                     "/mnt/varn/home/sharon"));
    EXPECT_EQ(Fragment(), fragment) << "nothing was written for any of it";
}

// With an account directory that ignores case (a shim preloaded into the daemon), another
// spelling of a name is the same account, confined by that account's own rule: a domain
// name, a directory-service name with a user rule ahead of its group's rule, and one whose
// rule is invalid.
TEST_F(SftpLoginTest, OtherSpellingsAreConfinedByTheAccountsOwnRule) {
    StartServing({"LD_PRELOAD=" + ShimPath("nocase")});
    struct Spelling {
        const char *typed;
        const char *account;
    } spellings[] = {
        {"office\\CLERK", "OFFICE\\clerk"},
        {"CLERK@CORP.EXAMPLE", "clerk@corp.example"},
        {"Dana@Corp.Example", "dana@corp.example"},
        {"Broke@corp.example", "broke@corp.example"},
        {"HOMER", "homer"},
        {"Office\\Boss", "OFFICE\\boss"},
        {"FREE", "free"},
    };
    for (const Spelling &s : spellings) {
        SCOPED_TRACE(s.typed);
        sftptest::LibraryAnswer answer = AskLibrary(s.account);
        if (answer.refused)
            EXPECT_TRUE(Refused(s.typed, "is invalid"));
        else if (answer.directory.empty())
            EXPECT_TRUE(sftptest::NormalSession(*lab_, s.typed, HomeOf(s.account)));
        else
            EXPECT_TRUE(sftptest::ConfinedTo(*lab_, s.typed, answer.directory, HomeOf(s.account)));
    }
    // Not the group's directory: the account's own rule comes first.
    EXPECT_EQ(AskLibrary("clerk@corp.example").directory, "/mnt/varn/share/public/x");
}

// A reload of a running daemon writes the same fragment, checked and signalled, and the daemon
// listens again; a reload that fails leaves the daemon serving, as it was.
TEST_F(SftpLoginTest, AReloadThatFailsLeavesTheDaemonServing) {
    StartServing({}, true);
    pid_t daemon = lab_->daemon();
    const std::string good = Fragment();
    ASSERT_EQ(VLIBSFTPHup(), 0) << ::testing::PrintToString(LogTexts());
    EXPECT_TRUE(lab_->DaemonRuns());
    EXPECT_EQ(lab_->daemon(), daemon);
    // The record names the listener reloaded, with the sockets it listens on since.
    varn::sshd::CheckedConfig record;
    ASSERT_TRUE(varn::sshd::ParseCheckedConfig(
        ReadFile(varn::sshd::kCheckedConfigPath).value_or(""), record));
    ASSERT_TRUE(record.listener);
    EXPECT_EQ(record.listener->pid, daemon);
    EXPECT_FALSE(record.listener->sockets.empty());
    EXPECT_EQ(Fragment(), good);
    EXPECT_TRUE(AsTheLibrarySays("homer"));

    // A reload that fails before its check leaves the record of the last check; one that
    // fails from its check on removes it, and confined logins are refused until a reload
    // succeeds.
    auto expect_still_serving = [&](const char *what, bool checked) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Fragment(), good) << "the old fragment stays";
        EXPECT_TRUE(lab_->DaemonRuns()) << lab_->Log();
        if (checked) {
            EXPECT_TRUE(AsTheLibrarySays("homer"));
        } else {
            EXPECT_TRUE(Refused("homer", "varnsshdutils has not checked the SSH daemon's "
                                         "configuration yet, or its last check failed"));
            Outcome again = lab_->Reload();
            EXPECT_EQ(again.status, 0) << again.output;
            EXPECT_TRUE(AsTheLibrarySays("homer"));
        }
        EXPECT_TRUE(AsTheLibrarySays("free"));
        // Beside the records of the sessions the logins above opened, nothing of a reload.
        EXPECT_EQ(DirEntries("/run/varn"),
                  (std::vector<std::string>{"sessions", "sshd", "varnsshdutils.lock"}));
    };

    // The settings file missing or unreadable: the reload fails naming it.
    for (bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "unreadable");
        ::unlink(Path("/etc/varninfo.conf").c_str());
        if (!missing)
            fs::create_directories(Path("/etc/varninfo.conf"));
        Outcome reload = lab_->Reload();
        EXPECT_EQ(reload.status, 1);
        EXPECT_NE(reload.output.find(missing ? "the settings file /etc/varninfo.conf is missing"
                                             : "the settings file /etc/varninfo.conf cannot be "
                                               "read"),
                  std::string::npos)
            << reload.output;
        fs::remove_all(Path("/etc/varninfo.conf"));
        WriteSettings(Settings());
        expect_still_serving("settings", true);
    }

    {
        // Lookups that fail during a reload change nothing: it looks up no account.
        varntest::ArmFault("VARNUserGetByUID", {.times = -1});
        varntest::ArmFault("VARNUserGet", {.times = -1});
        varntest::ArmFault("VARNGroupGetByGID", {.times = -1});
        varn::sshd::ReloadSetup setup;
        std::string error;
        ASSERT_TRUE(varn::sshd::DefaultReloadSetup(setup, error)) << error;
        sftptest::SshdNameLock sshd_name;
        varn::sshd::ReloadOutcome outcome = varn::sshd::ReloadSftp(setup);
        varntest::DisarmFaults();
        EXPECT_TRUE(outcome.ok) << ::testing::PrintToString(outcome.messages);
        expect_still_serving("lookups failing", true);
    }

    {
        // A new port that something else holds: the daemon would exit on it.
        Listener holder;
        WriteSettings(Settings(holder.port()));
        varntest::ClearLogs();
        EXPECT_EQ(VLIBSFTPHup(), -1);
        EXPECT_EQ(LogTexts().size(), 1u) << ::testing::PrintToString(LogTexts());
        Outcome direct = lab_->Reload();
        EXPECT_EQ(direct.status, 1);
        EXPECT_NE(direct.output.find("sshd could not listen on 127.0.0.1:" +
                                     std::to_string(holder.port()) + ": Address already in use"),
                  std::string::npos)
            << direct.output;
        WriteSettings(Settings());
        expect_still_serving("a port that cannot be bound", false);
    }

    {
        // Two reloads while another holds the lock: both wait, then each succeeds.
        auto held = varn::LockFile::Acquire(Path("/run/varn/varnsshdutils.lock"), 1000);
        ASSERT_TRUE(held.has_value());
        std::vector<pid_t> reloads;
        sftptest::SshdNameLock sshd_name;
        for (int i = 0; i < 2; ++i) {
            std::string program = Path(sftptest::kCommand);
            char *argv[] = {program.data(), const_cast<char *>("--hup"),
                            const_cast<char *>("sftpd"), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
            reloads.push_back(pid);
        }
        EXPECT_TRUE(varntest::WaitForLockWaiters(Path("/run/varn/varnsshdutils.lock"), 2))
            << "the reloads never both waited for the lock";
        held.reset();
        for (pid_t pid : reloads) {
            int status = -1;
            EXPECT_TRUE(
                varntest::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        expect_still_serving("reloads that overlap", true);
    }
}

// The text of Debian's own main configuration, with its Include taken below the test's root:
// the file the package ships when it is here, else its lines that are not comments.
std::string DebiansMainConfig() {
    std::string text = sftptest::ReadText("/usr/share/openssh/sshd_config");
    if (text.empty())
        text = "Include /etc/ssh/sshd_config.d/*.conf\n"
               "KbdInteractiveAuthentication no\n"
               "UsePAM yes\n"
               "X11Forwarding yes\n"
               "PrintMotd no\n"
               "AcceptEnv LANG LC_*\n"
               "Subsystem\tsftp\t/usr/lib/openssh/sftp-server\n";
    const std::string include = "Include /etc/ssh/sshd_config.d/*.conf";
    size_t at = text.find(include);
    if (at != std::string::npos)
        text.replace(at, include.size(),
                     "Include " + SshLab::ServerPath("/etc/ssh/sshd_config.d") + "/*.conf");
    return text;
}

// The number of the line of `text` that starts with `start`, 0 when none does.
int LineStarting(const std::string &text, const std::string &start) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (line.rfind(start, 0) == 0)
            return number;
    return 0;
}

// The packages installed, no reload yet: no fragment, so the daemon would enter no root, and
// no record of a check. The confined account is refused; the others, root among them, are
// served as the daemon's own configuration says.
TEST_F(SftpLoginTest, BeforeTheFirstReloadAConfinedLoginIsRefused) {
    lab_->WriteMainConfig("Port " + std::to_string(lab_->port()) + "\n",
                          "ListenAddress 127.0.0.1\n", "UsePAM yes\n",
                          "Subsystem sftp internal-sftp\n", "prohibit-password");
    ASSERT_FALSE(Exists(sftptest::kFragment));
    ASSERT_TRUE(lab_->StartDaemon());
    EXPECT_TRUE(Refused("homer", "varnsshdutils has not checked the SSH daemon's configuration"));
    EXPECT_TRUE(Refused("gina", "varnsshdutils has not checked the SSH daemon's configuration"));
    EXPECT_TRUE(NormalSession("free"));
    EXPECT_TRUE(sftptest::NormalSession(*lab_, "root", "/root"));
}

// A confined login is admitted only while the daemon serving it runs on the configuration
// that varnsshdutils checked; an unconfined account and root are served whatever becomes of it.
// Each step below leaves the daemon serving; its confined login is refused wherever the daemon
// might not enter the root prepared for it (the administrator's "Match User homer" with
// "ChrootDirectory none" ahead of the Include would give homer a shell and the whole machine).
TEST_F(SftpLoginTest, AConfinedLoginNeedsTheConfigurationThatWasChecked) {
    lab_->WriteMainConfig("", "ListenAddress 127.0.0.1\n", "UsePAM yes\n",
                          "Subsystem sftp internal-sftp\n", "prohibit-password");
    StartServing({}, true);
    const std::string main = ReadFile(sftptest::kMainConfig).value_or("");
    const std::string admin_edit = "Match User homer\n\tChrootDirectory none\nMatch all\n";
    const std::string admin_file = "/etc/ssh/sshd_config.d/00-admin.conf";
    const std::string record = varn::sshd::kCheckedConfigPath;
    const std::string again = "has read its configuration again since varnsshdutils checked it";
    auto reload = [&] {
        Outcome outcome = lab_->Reload();
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    };
    // The record as a boot leaves it: made in another boot, at a tick that means nothing in
    // this one (a later one than any process of this boot has started at).
    auto from_earlier_boot = [&] {
        varn::sshd::CheckedConfig checked;
        ASSERT_TRUE(varn::sshd::ParseCheckedConfig(ReadFile(record).value_or(""), checked));
        checked.boot_id = "00000000-0000-4000-8000-000000000000";
        checked.tick = ~0ULL >> 1;
        WriteFile(record, varn::sshd::CheckedConfigText(checked), 0600);
    };
    struct Step {
        const char *what;
        std::function<void()> act;
        std::string homer; // the reason homer is refused, or "" for confined
    } steps[] = {
        {"as checked", [] {}, ""},
        {"no record (before the first reload)", [&] { ::unlink(Path(record).c_str()); },
         "varnsshdutils has not checked the SSH daemon's configuration yet"},
        {"a reload", reload, ""},
        {"an edit ahead of the Include",
         [&] {
             WriteFile(sftptest::kMainConfig, admin_edit + main);
             // What the edit would give homer once the daemon reads it.
             Outcome effective = sftptest::Run({sftptest::kSshd, "-T", "-f",
                                                SshLab::ServerPath(sftptest::kMainConfig), "-C",
                                                "user=homer,host=client,addr=192.0.2.1"},
                                               {"LD_PRELOAD"});
             EXPECT_NE(effective.output.find("\nchrootdirectory none\n"), std::string::npos)
                 << effective.output;
         },
         "the SSH daemon's configuration changed since varnsshdutils checked it (" +
             SshLab::ServerPath(sftptest::kMainConfig) + ")"},
        {"the daemon reloaded onto it", [&] { EXPECT_TRUE(lab_->Hup()); },
         "changed since varnsshdutils checked it"},
        {"the edit reverted after that reload", [&] { WriteFile(sftptest::kMainConfig, main); },
         again},
        {"a reload", reload, ""},
        {"an edit reverted before any reload",
         [&] {
             WriteFile(sftptest::kMainConfig, admin_edit + main);
             WriteFile(sftptest::kMainConfig, main);
         },
         ""},
        {"a restart after that",
         [&] {
             lab_->StopDaemon();
             EXPECT_TRUE(lab_->StartDaemon({}, true));
         },
         "started after varnsshdutils checked its configuration, but the configuration's files "
         "have been written since"},
        {"a reload", reload, ""},
        {"a restart onto the same files",
         [&] {
             lab_->StopDaemon();
             EXPECT_TRUE(lab_->StartDaemon({}, true));
         },
         ""},
        {"a reload by SIGHUP of the restarted daemon, onto the same files",
         [&] { EXPECT_TRUE(lab_->Hup()); }, ""},
        {"a reload", reload, ""},
        {"a reload by SIGHUP of the daemon the reload signalled, onto the same files",
         [&] { EXPECT_TRUE(lab_->Hup()); }, again},
        {"a reload", reload, ""},
        {"a file included ahead of the fragment",
         [&] { WriteFile(admin_file, "Match User homer\n\tChrootDirectory none\n"); },
         SshLab::ServerPath(admin_file) + " is read where"},
        {"a reload whose check fails, and the file gone again",
         [&] {
             Outcome failed = lab_->Reload();
             EXPECT_EQ(failed.status, 1);
             EXPECT_NE(failed.output.find("sets ChrootDirectory itself"), std::string::npos)
                 << failed.output;
             ::unlink(Path(admin_file).c_str());
         },
         "or its last check failed"},
        {"a reload", reload, ""},
        {"another program than the one checked",
         [&] {
             varn::sshd::CheckedConfig checked;
             ASSERT_TRUE(varn::sshd::ParseCheckedConfig(ReadFile(record).value_or(""), checked));
             ++checked.program_identity.inode;
             WriteFile(record, varn::sshd::CheckedConfigText(checked), 0600);
         },
         "the SSH daemon runs another program than the one varnsshdutils checked its "
         "configuration with (/usr/sbin/sshd was replaced, by an upgrade say): run varnftp sftp "
         "reload"},
        {"a reload, then a boot: the record is of an earlier boot",
         [&] {
             reload();
             from_earlier_boot();
             lab_->StopDaemon();
             EXPECT_TRUE(lab_->StartDaemon({}, true));
         },
         ""},
        {"a reload by SIGHUP after that boot, onto the same files",
         [&] { EXPECT_TRUE(lab_->Hup()); }, ""},
        {"an edit reverted after that boot, and a reload by SIGHUP",
         [&] {
             WriteFile(sftptest::kMainConfig, admin_edit + main);
             EXPECT_TRUE(lab_->Hup());
             WriteFile(sftptest::kMainConfig, main);
         },
         "varnsshdutils checked the SSH daemon's configuration before the system started, and "
         "the configuration's files have been written since"},
        {"a reload", reload, ""},
        {"an edit before the boot, reverted after it",
         [&] {
             WriteFile(sftptest::kMainConfig, admin_edit + main);
             from_earlier_boot();
             lab_->StopDaemon();
             EXPECT_TRUE(lab_->StartDaemon({}, true));
             WriteFile(sftptest::kMainConfig, main);
         },
         "the configuration's files have been written since"},
        {"a reload", reload, ""},
        {"a record that others may write",
         [&] {
             reload();
             ::chmod(Path(record).c_str(), 0644);
         },
         "is not a file that root alone may read and write"},
        {"a reload", reload, ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        if (step.homer.empty())
            EXPECT_TRUE(ConfinedTo("homer", HomeOf("homer")));
        else
            EXPECT_TRUE(Refused("homer", step.homer));
        EXPECT_TRUE(NormalSession("free"));
        EXPECT_TRUE(sftptest::NormalSession(*lab_, "root", "/root"));
    }
    EXPECT_TRUE(lab_->DaemonRuns());
}

// On Debian's own main configuration (its SFTP server a program, which cannot run in a
// confined root), enabling SFTP is refused with the edit to make, stores nothing, and leaves
// every login as it was; after that edit, the command alone enables it.
TEST_F(SftpLoginTest, DebiansOwnMainConfigurationIsRefusedWithTheEditToMake) {
    lab_->WriteMainConfig("", "ListenAddress 127.0.0.1\n", "UsePAM yes\n",
                          "Subsystem sftp internal-sftp\n", "prohibit-password");
    StartServing({}, true);
    // The administrator's starting point: SFTP off, Debian's file, the daemon reloaded.
    SetServiceEnabled("sftp", false);
    const std::string debian = DebiansMainConfig() + SshLab::LabSettings() +
                               "PasswordAuthentication no\nPermitRootLogin prohibit-password\n";
    WriteFile(sftptest::kMainConfig, debian);
    ASSERT_TRUE(lab_->Hup());
    const std::string services = ReadFile("/etc/varn/services.conf").value_or("");
    const std::string settings = Settings();
    auto every_login_as_before = [&] {
        EXPECT_TRUE(Refused("homer", "the SFTP service is disabled"));
        EXPECT_TRUE(NormalSession("free"));
        EXPECT_TRUE(sftptest::NormalSession(*lab_, "root", "/root"));
    };
    every_login_as_before();

    const std::string command = std::string(VARN_TEST_BUILD_DIR) + "/cli/varnftp";
    auto set = [&](const std::vector<std::string> &assignments) {
        std::vector<std::string> args = {command, "--root", sftptest::kServerRoot, "sftp", "set"};
        args.insert(args.end(), assignments.begin(), assignments.end());
        return sftptest::Run(args);
    };
    const int line = LineStarting(debian, "Subsystem");
    ASSERT_GT(line, 0);
    for (const auto &assignments :
         {std::vector<std::string>{"enabled=on"},
          std::vector<std::string>{"enabled=on", "port=" + std::to_string(lab_->port() + 1)}}) {
        SCOPED_TRACE(::testing::PrintToString(assignments));
        Outcome refused = set(assignments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("replace line " + std::to_string(line) + " of " +
                                      SshLab::ServerPath(sftptest::kMainConfig) +
                                      ", 'Subsystem sftp /usr/lib/openssh/sftp-server', with "
                                      "'Subsystem sftp internal-sftp'"),
                  std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("nothing was changed"), std::string::npos) << refused.output;
        EXPECT_EQ(ReadFile("/etc/varn/services.conf").value_or(""), services);
        EXPECT_EQ(Settings(), settings);
        every_login_as_before();
    }

    // The edit, made as the refusal says: the command alone enables SFTP.
    std::istringstream in(debian);
    std::string edited, text;
    for (int number = 1; std::getline(in, text); ++number)
        edited += (number == line ? std::string("Subsystem sftp internal-sftp") : text) + "\n";
    WriteFile(sftptest::kMainConfig, edited);
    Outcome enabled = set({"enabled=on"});
    EXPECT_EQ(enabled.status, 0) << enabled.output;
    EXPECT_TRUE(ConfinedTo("homer", HomeOf("homer")));
    EXPECT_TRUE(NormalSession("free"));
    EXPECT_TRUE(sftptest::NormalSession(*lab_, "root", "/root"));
}

// A share's folder inside another share's folder, which an account may write: over SFTP, with
// nothing but rename and symlink, she replaces it with a link to "/". The logins of the inner
// share's rule were refused already, naming the folder and her, and stay refused: never "/"
// and no shell. Once root has the folder back her link is named; once the share's folder is
// back, the login is confined to it.
class SftpWayTest : public sftptest::SftpLabTest {
protected:
    void SetUp() override {
        SetUpLab({{"mallory", 600, 100, "/mnt/varn/home/mallory"},
                  {"victim", 601, 100, "/mnt/varn/home/victim"}},
                 {{"users", 100, {}}});
        if (!LabReady())
            return;
        ::chown("/mnt/varn/home/mallory", 600, 100);
        ::chown("/mnt/varn/home/victim", 601, 100);
        SshLab::MakeDirectory(kOuter, 600);
        SshLab::MakeDirectory(kInner);
        WriteFile("/etc/varn/shares.conf",
                  std::string("[outer]\npath=") + kOuter + "\n[inner]\npath=" + kInner + "\n");
        WriteSettings(std::string(kSettings) + "sftpPort=\"" + std::to_string(lab_->port()) +
                      "\"\n");
        SetServiceEnabled("sftp", true);
        WriteFile(sftptest::kRules, "user:601:/inner\n");
        StartServing();
    }

    static constexpr char kOuter[] = "/mnt/varn/share/outer"; // mallory's
    static constexpr char kInner[] = "/mnt/varn/share/outer/inner";
};

TEST_F(SftpWayTest, AShareFolderThatAnotherAccountMayReplaceRefusesItsLogins) {
    const std::string inner = kInner;
    const std::string folder_words = std::string("the folder ") + kOuter +
                                     " on the way to the rule's directory may be written by its "
                                     "owner mallory (uid 600), who could replace " +
                                     inner;
    EXPECT_TRUE(sftptest::Refused(*lab_, "victim", folder_words));
    EXPECT_TRUE(AskLibrary("victim").refused);

    Outcome swap =
        lab_->Sftp("mallory", {"rename " + inner + " " + inner + ".old", "symlink / " + inner});
    ASSERT_EQ(swap.status, 0) << swap.output;
    ASSERT_EQ(fs::read_symlink(inner), fs::path("/"));
    EXPECT_TRUE(sftptest::Refused(*lab_, "victim", folder_words));

    ASSERT_EQ(::chown(kOuter, 0, 0), 0);
    EXPECT_TRUE(sftptest::Refused(*lab_, "victim",
                                  inner + " on the way to the rule's directory is a symbolic "
                                          "link owned by mallory (uid 600), not by root"));

    ASSERT_EQ(::unlink(kInner), 0);
    ASSERT_EQ(::rename((inner + ".old").c_str(), kInner), 0);
    EXPECT_EQ(AskLibrary("victim").directory, inner);
    EXPECT_TRUE(sftptest::ConfinedTo(*lab_, "victim", inner, "/mnt/varn/home/victim"));
}

} // namespace
