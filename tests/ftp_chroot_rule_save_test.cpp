// Saving the chroot rule file: atomic, durable replacement, modes, refused lines, the failure
// of every step, and the editors' lock.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::FaultSpec;
using varntest::LogTexts;

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kDir[] = "/usr/varn/etc";

class ChrootRuleSaveTest : public varntest::SysRootTest {
protected:
    varn::List MakeList(const std::vector<std::string> &items) {
        varn::List list(VLIBCSzListAlloc(1024));
        EXPECT_TRUE(list);
        for (const auto &item : items)
            EXPECT_EQ(VLIBCSzListPush(list.addr(), item.c_str()), 0);
        return list;
    }

    // Whatever the outcome, the directory holds the rule file (when there is one) and the
    // lock file, and never a temporary file.
    void ExpectNoTemporaryFile() {
        for (const auto &name : DirEntries(kDir))
            EXPECT_TRUE(name == "ftpchrootrule.conf" || name == "ftpchrootrule.conf.lock")
                << "left behind: " << name;
    }
};

struct SaveCase {
    const char *what;
    std::optional<std::string> before; // existing content; nullopt: no file
    mode_t before_mode;
    mode_t umask;
    std::vector<std::string> items;
    std::string after;
    mode_t after_mode;
};

TEST_F(ChrootRuleSaveTest, WritesTheListAsTheWholeFile) {
    const SaveCase cases[] = {
        {"three rules over an owner-only file",
         "user:9:/x\n",
         0600,
         022,
         {"user:501:/home", "user:502:/home", "group:100:/public"},
         "user:501:/home\nuser:502:/home\ngroup:100:/public\n",
         0600},
        {"first save: default creation mode",
         std::nullopt,
         0,
         022,
         {"user:501:/home", "group:100:/public/in:box"},
         "user:501:/home\ngroup:100:/public/in:box\n",
         0644},
        {"first save under another umask",
         std::nullopt,
         0,
         027,
         {"user:501:/home"},
         "user:501:/home\n",
         0640},
        {"empty list over a file: empty file, old mode",
         "user:501:/home\n",
         0640,
         022,
         {},
         "",
         0640},
        {"empty list, no file: an empty file", std::nullopt, 0, 022, {}, "", 0644},
        {"special bits are kept",
         "user:501:/home\n",
         02660,
         022,
         {"group:100:/public"},
         "group:100:/public\n",
         02660},
        {"items are written as they are",
         "",
         0644,
         022,
         {"not a rule", ""},
         "not a rule\n\n",
         0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kRules).c_str());
        if (c.before)
            WriteFile(kRules, *c.before, c.before_mode);
        mode_t old_umask = ::umask(c.umask);
        auto list = MakeList(c.items);
        int result = VARNFTPChrootRuleSave(list.get());
        ::umask(old_umask);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadFile(kRules), c.after);
        EXPECT_EQ(FileMode(kRules), c.after_mode);
        EXPECT_EQ(list->nCount, static_cast<int>(c.items.size())) << "the list is not changed";
        ExpectNoTemporaryFile();
    }
    EXPECT_TRUE(LogTexts().empty());
}

// The content reaches the disk before it replaces the file, and the rename itself is synced:
// for the first save as for a replacement.
TEST_F(ChrootRuleSaveTest, ReplacementIsSyncedBeforeAndAfterTheRename) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file" : "first save");
        ::unlink(Path(kRules).c_str());
        if (existing)
            WriteFile(kRules, "user:9:/x\n", 0600);
        auto list = MakeList({"user:501:/home"});
        varntest::StartSyscallTrace(Path(kDir));
        ASSERT_EQ(VARNFTPChrootRuleSave(list.get()), 0);
        std::vector<std::string> trace = varntest::StopSyscallTrace();

        // Names the temporary file TEMP, the rule file RULES and the directory DIR.
        const std::regex temp(std::regex_replace(Path(kRules), std::regex("[.]"), "[.]") +
                              "[.][A-Za-z0-9]{6}");
        std::vector<std::string> steps;
        for (auto line : trace) {
            line = std::regex_replace(line, temp, "TEMP");
            line = std::regex_replace(line, std::regex(Path(kRules) + "[.]XXXXXX"), "TEMP");
            line = std::regex_replace(line, std::regex(Path(kRules) + "[.]lock"), "LOCK");
            line = std::regex_replace(line, std::regex(Path(kRules)), "RULES");
            line = std::regex_replace(line, std::regex(Path(kDir)), "DIR");
            if (line.find("LOCK") == std::string::npos)
                steps.push_back(line);
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"stat RULES", "mkostemp TEMP", "write TEMP",
                                                   "fsync TEMP", "fchmod TEMP", "close TEMP",
                                                   "rename TEMP RULES", "open DIR", "fsync DIR",
                                                   "close DIR"}));
    }
}

// A line break in an item would inject rules: the whole list is refused, nothing written.
TEST_F(ChrootRuleSaveTest, RefusesLinesThatWouldInjectRules) {
    const std::vector<std::vector<std::string>> lists = {
        {"user:501:/home\nuser:502:/public"},
        {"user:502:/home", "user:501:/home\r"},
        {"user:501:/ho\rme"},
        {"user:501:/home\n"},
    };
    for (bool existing : {false, true}) {
        for (const auto &items : lists) {
            SCOPED_TRACE(items.back() + (existing ? " over a file" : " without a file"));
            ::unlink(Path(kRules).c_str());
            if (existing)
                WriteFile(kRules, "group:100:/public\n", 0640);
            auto list = MakeList(items);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VARNFTPChrootRuleSave(list.get()), -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
            if (existing) {
                EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
                EXPECT_EQ(FileMode(kRules), 0640u);
            } else {
                EXPECT_FALSE(Exists(kRules));
            }
            ExpectNoTemporaryFile();
        }
    }
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VARNFTPChrootRuleSave(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
    EXPECT_TRUE(LogTexts().empty()) << "no failure of the save is logged";
}

struct StepFault {
    const char *what;
    const char *syscall;
    FaultSpec fault; // match is relative to the root
    int error;
    bool replaced; // the new content is in place although the call failed
};

// Every step of the replacement can fail: -1 with that step's code, nothing logged, the old
// file (or no file) left as it was, and no temporary file.
TEST_F(ChrootRuleSaveTest, EveryFailingStepLeavesTheOldFile) {
    const StepFault faults[] = {
        {"status of the old file",
         "stat",
         {.match = "/usr/varn/etc/ftpchrootrule.conf"},
         ERR_STAT,
         false},
        {"temporary file creation", "mkostemp", {.match = "/usr/varn/etc/"}, ERR_OPEN, false},
        {"write", "write", {.match = "/usr/varn/etc/ftpchrootrule.conf."}, ERR_WRITE, false},
        {"fsync of the content",
         "fsync",
         {.match = "/usr/varn/etc/ftpchrootrule.conf."},
         ERR_WRITE,
         false},
        {"mode change", "fchmod", {.match = "/usr/varn/etc/"}, ERR_WRITE, false},
        {"close", "close", {.match = "/usr/varn/etc/ftpchrootrule.conf."}, ERR_WRITE, false},
        {"rename", "rename", {.match = "/usr/varn/etc/"}, ERR_RENAME, false},
        {"lock", "flock", {.match = "/usr/varn/etc/"}, ERR_LOCK, false},
        {"lock file", "open", {.match = "/usr/varn/etc/ftpchrootrule.conf.lock"}, ERR_LOCK, false},
        // After the rename the new file is in place, but not durably: still a failure.
        {"opening the directory", "open", {.skip = 1, .match = "/usr/varn/etc"}, ERR_WRITE, true},
        {"fsync of the directory", "fsync", {.skip = 1, .match = "/usr/varn/etc"}, ERR_WRITE, true},
    };
    for (bool existing : {false, true}) {
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(f.what) + (existing ? " over a file" : " without a file"));
            varntest::DisarmFaults();
            ::unlink(Path(kRules).c_str());
            if (existing)
                WriteFile(kRules, "group:100:/public\n", 0640);
            auto list = MakeList({"user:501:/home", "user:502:/home"});
            FaultSpec spec = f.fault;
            spec.match = Path(spec.match);
            ArmSyscallFault(f.syscall, spec);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VARNFTPChrootRuleSave(list.get()), -1);
            EXPECT_EQ(VLIBCErrGet(), f.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
            varntest::DisarmFaults();
            if (f.replaced) {
                EXPECT_EQ(ReadFile(kRules), "user:501:/home\nuser:502:/home\n");
            } else if (existing) {
                EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
                EXPECT_EQ(FileMode(kRules), 0640u);
            } else {
                EXPECT_FALSE(Exists(kRules));
            }
            ExpectNoTemporaryFile();
        }
    }
    EXPECT_TRUE(LogTexts().empty()) << "no failure of the save is logged";
}

// A save waits while another editor holds the rule file's lock, and then goes ahead.
TEST_F(ChrootRuleSaveTest, WaitsForTheEditorsLock) {
    WriteFile(kRules, "group:100:/public\n", 0644);
    int held =
        ::open(Path(std::string(kRules) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(held); // the lock belongs to the parent's open file, shared across fork
        auto list = MakeList({"user:501:/home"});
        ::_exit(VARNFTPChrootRuleSave(list.get()) == 0 ? 0 : 1);
    }
    ::usleep(300 * 1000);
    EXPECT_EQ(ReadFile(kRules), "group:100:/public\n") << "saved while the lock was held";
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "did not wait for the lock";

    ::close(held);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(kRules), "user:501:/home\n");
}

} // namespace
