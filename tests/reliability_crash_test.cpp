// Crash safety: a writer killed with SIGKILL at a random moment never leaves a file we own
// empty, cut or mixed.
//
// Each test runs a child that replaces one file over and over, alternating between two
// versions (the rule file through the editing functions, the settings file through
// VARNFTPConfSet and the command's ftp set, the TFTP configuration through VARNTFTPConfSet and
// the command's tftp set), kills it hundreds of times at random moments and checks after every
// kill that the file is one complete version: a record of several keys is all old or all new,
// never a mix. A kill that leaves a new temporary file behind landed inside a replacement
// (between the creation of the temporary file and the rename); a run where too few kills land
// there has not tested much and fails. The temporary files stay where the kills left them: the
// next writer of the file removes them under its lock, so that a few at most are ever seen at
// once, and none after the write that follows the loop. The random delays come from a fixed
// seed, so a failing run can be repeated.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 300;
// A command replaces the record once, after starting the program, reading and locking: most of
// its run is the file at rest (under a sanitizer, the program's start takes most of it), so its
// loops kill more often and need only one kill in all of them to land inside the replacement.
constexpr int kCommandKills = 400;
constexpr unsigned kSeed = 20240808;

struct KillFigures {
    int kills = 0;
    int inside = 0;        // kills that left a new temporary file: inside a replacement
    int complete = 0;      // checks that found one complete version
    size_t most_left = 0;  // temporary files seen beside the file at once, at most
    std::string first_bad; // what the first failing check found
};

class ReliabilityCrashTest : public varntest::SysRootTest {
protected:
    // Temporary files of a replacement beside `system_path`: "<name>.XXXXXX".
    std::set<std::string> Temporaries(const std::string &system_path) const {
        std::string dir = system_path.substr(0, system_path.rfind('/'));
        std::string name = system_path.substr(system_path.rfind('/') + 1);
        std::set<std::string> found;
        for (const auto &entry : DirEntries(dir))
            if (entry.size() == name.size() + 7 &&
                entry.compare(0, name.size() + 1, name + ".") == 0 &&
                entry.substr(name.size() + 1) != "lock")
                found.insert(entry);
        return found;
    }

    // After the loop the next write has removed what the kills left.
    // No kill left the settings-file lock or a key writer's lock behind: each is free for the
    // next writer now.
    void ExpectNoLockLeft() {
        for (const char *lock :
             {"/run/varn/varninfo.lock", "/etc/varninfo.conf.lock", "/etc/varn/services.conf.lock"})
            EXPECT_TRUE(varntest::LockIsFree(Path(lock))) << lock << " is still held";
    }

    void ExpectNoLeftovers(const char *what, const std::string &system_path, const KillFigures &f) {
        size_t left = Temporaries(system_path).size();
        std::printf("crash-safety: %s: at most %zu temporary files beside it at once, %zu "
                    "after the next write\n",
                    what, f.most_left, left);
        RecordProperty("most_left", static_cast<int>(f.most_left));
        EXPECT_EQ(left, 0u) << "the next writer left the interrupted writers' files";
    }

    // Kills a child running `iteration(0)`, `iteration(1)`, ... at random moments, `kills_`
    // times; after each kill `check` must find one complete version of the file. `reset` puts
    // the first version back before each child starts, so that every child's writes run from a
    // known state.
    KillFigures KillLoop(const std::string &system_path, const std::function<void()> &reset,
                         const std::function<int(int)> &iteration,
                         const std::function<bool(const std::string &)> &check) {
        // One iteration's duration, measured here: the kill moments spread over it.
        reset();
        auto start = Clock::now();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(iteration(i), 0) << "iteration " << i << " failed before any kill";
        auto cycle =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start) / 6;
        auto window = std::max<long>(static_cast<long>(cycle.count() * 3 / 2), 200);

        std::mt19937 random(kSeed);
        std::uniform_int_distribution<long> delay(0, window);
        KillFigures figures;
        std::set<std::string> left = Temporaries(system_path);
        for (int k = 0; k < kills_; ++k) {
            reset();
            int ready[2];
            EXPECT_EQ(::pipe(ready), 0);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::alarm(60);
                ::close(ready[0]);
                char byte = 1;
                if (::write(ready[1], &byte, 1) != 1)
                    ::_exit(2);
                for (int i = 0;; ++i)
                    if (iteration(i) != 0)
                        ::_exit(3);
            }
            ::close(ready[1]);
            char byte = 0;
            EXPECT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (after_kill_)
                after_kill_();
            // A child that stopped on its own failed an iteration: that is a failure too.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "writer stopped by itself, status " << status << " at kill " << k;
            ++figures.kills;
            auto content = ReadFile(system_path);
            if (content && check(*content))
                ++figures.complete;
            else if (figures.first_bad.empty())
                figures.first_bad = "kill " + std::to_string(k) + " left " + system_path +
                                    " as:\n" + content.value_or("<missing>");
            std::set<std::string> now = Temporaries(system_path);
            if (std::any_of(now.begin(), now.end(), [&](const auto &n) { return !left.count(n); }))
                ++figures.inside;
            figures.most_left = std::max(figures.most_left, now.size());
            left = std::move(now);
        }
        return figures;
    }

    // `one_in`: at least one kill in that many must land inside a replacement of the file.
    void Report(const char *what, const KillFigures &f, int one_in = 50) {
        std::printf("crash-safety: %s: %d kills, %d inside a replacement, %d complete, %d not\n",
                    what, f.kills, f.inside, f.complete, f.kills - f.complete);
        RecordProperty("kills", f.kills);
        RecordProperty("inside_replacement", f.inside);
        RecordProperty("complete", f.complete);
        EXPECT_EQ(f.complete, f.kills) << f.first_bad;
        // Enough kills must hit a replacement of this file in flight, or the loop tested little
        // more than a file at rest.
        EXPECT_GE(f.inside * one_in, f.kills) << "too few kills landed inside a replacement";
    }

    // The command run by an iteration, killed with the child that runs it (PR_SET_PDEATHSIG)
    // and waited for after each kill (this process is its subreaper), so that no write of it
    // runs on after the check.
    int RunCommand(const std::vector<std::string> &args) {
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            std::vector<std::string> all = {varntest::BuildDir() + "/cli/varnftp", "--root",
                                            root()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &arg : all)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (command_pid_)
            *command_pid_ = pid;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (command_pid_)
            *command_pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Sets up RunCommand for kill loops: the command's pid shared with the loop, which kills
    // and waits for a command the killed child left.
    void ReapCommandsAfterKills() {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        void *shared = ::mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        command_pid_ = static_cast<pid_t *>(shared);
        *command_pid_ = 0;
        after_kill_ = [this] {
            pid_t left = *command_pid_;
            if (left > 0) {
                ::kill(left, SIGKILL);
                ::waitpid(left, nullptr, 0);
                *command_pid_ = 0;
            }
        };
    }

    int kills_ = kKills;
    std::function<void()> after_kill_;
    pid_t *command_pid_ = nullptr;
};

// The loop itself: a writer that rewrites the file in place, as a plain truncating open
// would, is caught leaving it empty or cut.
TEST_F(ReliabilityCrashTest, KillLoopCatchesAWriterThatRewritesInPlace) {
    const std::string a(4096, 'a'), b(4096, 'b');
    const std::string path = Path("/etc/inplace.conf");
    auto reset = [&] { WriteFile("/etc/inplace.conf", a); };
    auto iteration = [&](int i) {
        FILE *f = std::fopen(path.c_str(), "w");
        if (!f)
            return -1;
        const std::string &text = i % 2 == 0 ? b : a;
        std::fwrite(text.data(), 1, 2048, f);
        std::fflush(f);
        ::fsync(fileno(f));
        std::fwrite(text.data() + 2048, 1, 2048, f);
        return std::fclose(f) == 0 ? 0 : -1;
    };
    auto figures = KillLoop("/etc/inplace.conf", reset, iteration,
                            [&](const std::string &c) { return c == a || c == b; });
    EXPECT_LT(figures.complete, figures.kills) << "the loop saw no torn file of a torn writer";
}

// --- the rule file, through the editing functions -------------------------------------------

TEST_F(ReliabilityCrashTest, RuleFileIsAlwaysOneCompleteVersion) {
    const std::string base = "group:100:/public\nuser:502:/home\n";
    const std::string with_clerk = "user:501:/home\n" + base;
    auto reset = [&] { WriteFile("/usr/varn/etc/ftpchrootrule.conf", base, 0640); };

    VLIBSZLIST *names = VLIBCSzListAlloc(4);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(VLIBCSzListPush(&names, "clerk"), 0);
    // Even iterations add clerk's home rule in front, odd ones delete clerk's rules again.
    auto iteration = [&](int i) {
        return i % 2 == 0 ? VARNFTPAddChrootUser(names) : VARNFTPChrootRuleDelete(1, names);
    };
    auto figures = KillLoop("/usr/varn/etc/ftpchrootrule.conf", reset, iteration,
                            [&](const std::string &c) { return c == base || c == with_clerk; });
    Report("rule file", figures);
    EXPECT_EQ(FileMode("/usr/varn/etc/ftpchrootrule.conf"), 0640u);
    // No kill left the editors' lock behind.
    EXPECT_EQ(VARNFTPAddChrootUser(names), 0);
    VLIBCSzListFree(names);
    ExpectNoLeftovers("rule file", "/usr/varn/etc/ftpchrootrule.conf", figures);
}

// --- the settings file, through VARNFTPConfSet ----------------------------------------------

FTPCONF Record(bool second) {
    FTPCONF c;
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.szPort, second ? "2121" : "21");
    std::strcpy(c.szAnonymousRoot, second ? "/share/Public/anonymous" : "/share/ftp");
    int b = second ? 1 : 0;
    c.blTransExtIP = b;
    c.blFlowControl = b;
    c.nMaxUploadRate = second ? 512 : 0;
    c.nMaxDownloadRate = second ? 1024 : 0;
    c.blAnonymousLogin = b;
    c.blAnonymousChroot = b;
    c.nLowPort = second ? 50000 : 40000;
    c.nHighPort = second ? 50100 : 40100;
    c.blSupportUTF8 = b;
    c.nMaxConnPerIP = second ? 8 : 3;
    c.blXferLog = b;
    c.blEnableFXP = b;
    c.blUserChroot = b;
    return c;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t nl = text.find('\n', offset);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(offset)); // an unterminated last line
            break;
        }
        lines.push_back(text.substr(offset, nl + 1 - offset));
        offset = nl + 1;
    }
    return lines;
}

TEST_F(ReliabilityCrashTest, SettingsFileIsAlwaysOneCompleteRecord) {
    WriteSettings("hostname=\"nas\"\nuserHomeEnable=\"yes\"\n");
    FTPCONF first = Record(false), second = Record(true);
    ASSERT_EQ(VARNFTPConfSet(&second), 0);
    const std::string b = Settings() + "zz_last=\"kept\"\n"; // a line after the keys stays too
    ASSERT_EQ(VARNFTPConfSet(&first), 0);
    ASSERT_EQ(Lines(Settings()).size(), 17u) << "two other lines and the record's fifteen keys";
    const std::string a = Settings() + "zz_last=\"kept\"\n";
    auto reset = [&] { WriteSettings(a); };

    auto iteration = [&](int i) {
        FTPCONF c = i % 2 == 0 ? second : first;
        return VARNFTPConfSet(&c);
    };
    auto figures = KillLoop("/etc/varninfo.conf", reset, iteration,
                            [&](const std::string &c) { return c == a || c == b; });
    Report("FTP record (VARNFTPConfSet)", figures);
    ExpectNoLockLeft();
    EXPECT_EQ(VARNFTPConfSet(&first), 0);
    ExpectNoLeftovers("settings file", "/etc/varninfo.conf", figures);
}

// The command's ftp set, killed at random moments: the record it writes is whole, the old one
// or the new one.
TEST_F(ReliabilityCrashTest, FtpSetLeavesOneCompleteRecord) {
    ReapCommandsAfterKills();
    kills_ = kCommandKills;
    const std::vector<std::string> set_a = {"ftp",
                                            "set",
                                            "port=2121",
                                            "low-port=40000",
                                            "high-port=40100",
                                            "xfer-log=on",
                                            "max-conn-per-ip=3"};
    const std::vector<std::string> set_b = {"ftp",
                                            "set",
                                            "port=2222",
                                            "low-port=50000",
                                            "high-port=50100",
                                            "xfer-log=off",
                                            "max-conn-per-ip=8"};
    const std::string start = "hostname=\"nas\"\n";
    WriteSettings(start);
    ASSERT_EQ(RunCommand(set_b), 0);
    const std::string b = Settings();
    WriteSettings(start);
    ASSERT_EQ(RunCommand(set_a), 0);
    const std::string a = Settings();
    ASSERT_NE(a, b);
    auto reset = [&] { WriteSettings(a); };
    auto iteration = [&](int i) { return RunCommand(i % 2 == 0 ? set_b : set_a); };
    auto figures = KillLoop("/etc/varninfo.conf", reset, iteration,
                            [&](const std::string &c) { return c == a || c == b; });
    Report("FTP record (varnftp ftp set)", figures, kCommandKills);
    ExpectNoLockLeft();
    EXPECT_EQ(RunCommand(set_a), 0);
    ExpectNoLeftovers("settings file (ftp set)", "/etc/varninfo.conf", figures);
}

// --- the TFTP INI file, through VARNTFTPConfSet ---------------------------------------------

TFTPCONF TftpRecord(bool second) {
    TFTPCONF c;
    std::memset(&c, 0, sizeof c);
    c.blEnabled = second;
    c.blPXEEnabled = second;
    c.blAllowWrite = second;
    c.blAllowAllClients = !second;
    std::strcpy(c.szRootPath, second ? "/share/Public/pxe-boot/images" : "/share/pxe");
    std::strcpy(c.szPXEBootLoader, second ? "efi/grubx64.efi" : "pxelinux.0");
    std::strcpy(c.szClientFrom, "192.168.10.100");
    std::strcpy(c.szClientTo, "192.168.10.199");
    c.blXferLog = second;
    c.nTimeout = second ? 30 : 5;
    return c;
}

// The TFTP configuration lies in three files, each replaced whole: the INI file under the lock,
// then, at its release, the settings file (the three keys at once) and the service file. After
// every kill each is one complete version; where a kill fell between the replacements, the
// files are of different versions, which is counted.
struct TftpFiles {
    std::string ini, settings, services;
    bool operator==(const TftpFiles &) const = default;
};

TEST_F(ReliabilityCrashTest, TftpConfigurationFilesAreAlwaysOneCompleteVersionEach) {
    const char *ini = "/etc/opentftp.ini";
    WriteSettings("hostname=\"nas\"\n");
    auto files = [&] {
        return TftpFiles{ReadFile(ini).value_or(""), Settings(),
                         ReadFile("/etc/varn/services.conf").value_or("")};
    };
    TFTPCONF first = TftpRecord(false), second = TftpRecord(true);
    ASSERT_EQ(VARNTFTPConfSet(&second), 0);
    const TftpFiles b = files();
    ASSERT_EQ(VARNTFTPConfSet(&first), 0);
    const TftpFiles a = files();
    ASSERT_NE(a.ini, b.ini);
    ASSERT_NE(a.settings, b.settings);
    ASSERT_NE(a.services, b.services);

    auto reset = [&] {
        WriteFile(ini, a.ini);
        WriteSettings(a.settings);
        WriteFile("/etc/varn/services.conf", a.services);
    };
    auto iteration = [&](int i) { return VARNTFTPConfSet(i % 2 == 0 ? &second : &first); };
    int apart = 0;
    auto figures = KillLoop(ini, reset, iteration, [&](const std::string &) {
        TftpFiles now = files();
        bool whole = (now.ini == a.ini || now.ini == b.ini) &&
                     (now.settings == a.settings || now.settings == b.settings) &&
                     (now.services == a.services || now.services == b.services);
        if (whole && now != a && now != b)
            ++apart;
        return whole;
    });
    Report("TFTP configuration (VARNTFTPConfSet)", figures);
    std::printf("crash-safety: TFTP configuration: %d kills fell between the replacements of its "
                "files (each file whole)\n",
                apart);
    RecordProperty("files_apart", apart);
    ExpectNoLockLeft();
    EXPECT_EQ(VARNTFTPConfSet(&first), 0);
    ExpectNoLeftovers("TFTP INI file", ini, figures);
}

// The command's tftp set, killed at random moments: the settings keys it writes are whole, the
// old ones or the new ones.
TEST_F(ReliabilityCrashTest, TftpSetLeavesEachFileOneCompleteVersion) {
    ReapCommandsAfterKills();
    kills_ = kCommandKills;
    ::mkdir(Path("/share").c_str(), 0755);
    ::mkdir(Path("/share/pxe").c_str(), 0755);
    const std::vector<std::string> set_a = {"tftp",
                                            "set",
                                            "timeout=5",
                                            "pxe-enabled=on",
                                            "xfer-log=on",
                                            "pxe-boot-loader=pxelinux.0",
                                            "root=" + Path("/share/pxe")};
    const std::vector<std::string> set_b = {"tftp",
                                            "set",
                                            "timeout=9",
                                            "pxe-enabled=off",
                                            "xfer-log=off",
                                            "pxe-boot-loader=efi/grubx64.efi",
                                            "root=" + Path("/share/pxe")};
    WriteSettings("hostname=\"nas\"\n");
    ASSERT_EQ(RunCommand(set_b), 0);
    const std::string b_settings = Settings(), b_ini = ReadFile("/etc/opentftp.ini").value_or("");
    ASSERT_EQ(RunCommand(set_a), 0);
    const std::string a_settings = Settings(), a_ini = ReadFile("/etc/opentftp.ini").value_or("");
    ASSERT_NE(a_settings, b_settings);
    auto reset = [&] {
        WriteSettings(a_settings);
        WriteFile("/etc/opentftp.ini", a_ini);
    };
    auto iteration = [&](int i) { return RunCommand(i % 2 == 0 ? set_b : set_a); };
    auto figures = KillLoop("/etc/varninfo.conf", reset, iteration, [&](const std::string &c) {
        std::string ini_now = ReadFile("/etc/opentftp.ini").value_or("");
        return (c == a_settings || c == b_settings) && (ini_now == a_ini || ini_now == b_ini);
    });
    Report("TFTP settings (varnftp tftp set)", figures, kCommandKills);
    ExpectNoLockLeft();
    EXPECT_EQ(RunCommand(set_a), 0);
    ExpectNoLeftovers("settings file (tftp set)", "/etc/varninfo.conf", figures);
}

} // namespace
