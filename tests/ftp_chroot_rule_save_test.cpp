// Saving the chroot rule file: atomic, durable replacement, modes, refused lines, the failure
// of every step, and the editors' lock; the save that only goes ahead while the rules are as
// the caller read them.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "support/waits.h"
#include "varnftp.h"

namespace {

using varntest::FaultSpec;
using varntest::LogTexts;

// The path as the library knows it. Path() maps it to the real location under the test's root,
// which direct system calls, fault matches and trace patterns need.
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
// The temporary file is created here, beside the rule file, so the rename stays within one file
// system. The directory itself is synced after the rename.
constexpr char kDir[] = "/usr/varn/etc";

// The lists handed to the save come from MakeList. ExpectNoTemporaryFile looks at the directory
// afterwards, since a leftover beside the rule file shows neither in the rule file's content nor
// in the return code.
class ChrootRuleSaveTest : public varntest::SysRootTest {
protected:
    // Items go in unchecked, so a test can also pass empty strings or strings with line breaks.
    // Failures are only recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The caller must keep the returned list alive while it uses get().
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
        // The names are compared whole, so a leftover such as ftpchrootrule.conf.a1B2c3 is
        // reported. Any other file a test puts in this directory would be reported too.
        for (const auto &name : DirEntries(kDir))
            EXPECT_TRUE(name == "ftpchrootrule.conf" || name == "ftpchrootrule.conf.lock")
                << "left behind: " << name;
    }
};

struct SaveCase {
    const char *what;
    std::optional<std::string> before; // existing content; nullopt: no file
    // Used only when before holds a value.
    mode_t before_mode;
    mode_t umask;
    std::vector<std::string> items;
    std::string after;
    // An existing file passes on its mode, whatever the umask. A first save gets 0666 without the
    // umask's bits: 022 gives 0644 and 027 gives 0640.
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
        // The umask belongs to the whole process. It is changed only after the old file is written
        // and put back before the checks, so a failing check cannot leave it set for later tests.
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
        // The trace starts after the old file and the list are prepared, so it holds the calls of
        // the save and not those of the setup.
        varntest::StartSyscallTrace(Path(kDir));
        ASSERT_EQ(VARNFTPChrootRuleSave(list.get()), 0);
        std::vector<std::string> trace = varntest::StopSyscallTrace();

        // Names the temporary file TEMP, the rule file RULES and the directory DIR.
        const std::regex temp(std::regex_replace(Path(kRules), std::regex("[.]"), "[.]") +
                              "[.][A-Za-z0-9]{6}");
        std::vector<std::string> steps;
        for (auto line : trace) {
            // The longer names must be replaced first, because each shorter one is a prefix of
            // them. With RULES replaced first, the lock file would become "RULES.lock" and no
            // longer match the LOCK pattern. The temporary pattern needs six characters after the
            // dot, so ".lock" with its four does not fit it.
            line = std::regex_replace(line, temp, "TEMP");
            line = std::regex_replace(line, std::regex(Path(kRules) + "[.]XXXXXX"), "TEMP");
            line = std::regex_replace(line, std::regex(Path(kRules) + "[.]lock"), "LOCK");
            line = std::regex_replace(line, std::regex(Path(kRules)), "RULES");
            line = std::regex_replace(line, std::regex(Path(kDir)), "DIR");
            // Steps on the lock file are left out: they guard the replacement but are no part of
            // its order.
            if (line.find("LOCK") == std::string::npos)
                steps.push_back(line);
        }
        // The whole sequence is compared, so an extra or missing step fails as well as a swapped
        // one. fchmod has to come before the rename: mkostemp creates the file as 0600, and a
        // later change would show the rule file for a moment with the wrong mode. The directory is
        // synced last, because only then does it hold the new name.
        EXPECT_EQ(steps, (std::vector<std::string>{"stat RULES", "mkostemp TEMP", "write TEMP",
                                                   "fsync TEMP", "fchmod TEMP", "close TEMP",
                                                   "rename TEMP RULES", "open DIR", "fsync DIR",
                                                   "close DIR"}));
    }
}

// A line break in an item would inject rules: the whole list is refused, nothing written.
TEST_F(ChrootRuleSaveTest, RefusesLinesThatWouldInjectRules) {
    // The break stands in the middle or at the end of an item, as LF or as CR. Written out, the
    // first item would become two rules, one for 501 and one for 502. The second list starts with
    // a good item, which must not be saved on its own.
    const std::vector<std::vector<std::string>> lists = {
        {"user:501:/home\nuser:502:/public"},
        {"user:502:/home", "user:501:/home\r"},
        {"user:501:/ho\rme"},
        {"user:501:/home\n"},
    };
    for (bool existing : {false, true}) {
        for (const auto &items : lists) {
            // The last item of each list is the one with the line break, so it names the case.
            SCOPED_TRACE(items.back() + (existing ? " over a file" : " without a file"));
            ::unlink(Path(kRules).c_str());
            if (existing)
                WriteFile(kRules, "group:100:/public\n", 0640);
            auto list = MakeList(items);
            // The last error is cleared first, so the code and file checked below must come from
            // this call and not from an earlier round.
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VARNFTPChrootRuleSave(list.get()), -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
            if (existing) {
                EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
                EXPECT_EQ(FileMode(kRules), 0640u);
            } else {
                // A refused first save must not leave an empty file behind either.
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

// One system call made to fail during a save, with the error code the caller then sees. Each row
// runs twice, with and without an old rule file.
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
    // A match covers part of a path, so "ftpchrootrule.conf." with its final dot reaches the
    // temporary file but not the rule file. Where skip is 1, the first matching call goes through:
    // for open that is the lock file and for fsync the temporary file, so the fault lands on the
    // directory.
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
        // A lock file that cannot be opened is no lock taken too late.
        {"lock file", "open", {.match = "/usr/varn/etc/ftpchrootrule.conf.lock"}, ERR_OPEN, false},
        {"lock file on a read-only file system",
         "open",
         {.err = EROFS, .match = "/usr/varn/etc/ftpchrootrule.conf.lock"},
         ERR_OPEN,
         false},
        // After the rename the new file is in place, but not durably: still a failure, and
        // told apart from the others.
        {"opening the directory",
         "open",
         {.skip = 1, .match = "/usr/varn/etc"},
         ERR_NOT_DURABLE,
         true},
        {"fsync of the directory",
         "fsync",
         {.skip = 1, .match = "/usr/varn/etc"},
         ERR_NOT_DURABLE,
         true},
    };
    for (bool existing : {false, true}) {
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(f.what) + (existing ? " over a file" : " without a file"));
            varntest::DisarmFaults();
            ::unlink(Path(kRules).c_str());
            if (existing)
                WriteFile(kRules, "group:100:/public\n", 0640);
            auto list = MakeList({"user:501:/home", "user:502:/home"});
            // The table is constant and its paths are relative to the root, so the real path is
            // put into a copy. The fault is armed only after the old file and the list exist, or
            // it could hit the setup.
            FaultSpec spec = f.fault;
            spec.match = Path(spec.match);
            ArmSyscallFault(f.syscall, spec);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VARNFTPChrootRuleSave(list.get()), -1);
            EXPECT_EQ(VLIBCErrGet(), f.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
            varntest::DisarmFaults();
            // These faults come after the rename, so the new rules are in place whether or not
            // there was an old file. A caller that gets ERR_NOT_DURABLE must not take the old
            // rules to be still there.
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
    // The lock is on a separate file because a save replaces the rule file by renaming: a lock on
    // the rule file itself would stay with the old file, and the next editor would lock the new
    // one without waiting.
    int held =
        ::open(Path(std::string(kRules) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit. Returning from here would let it run the rest of the
    // test program as a second copy.
    if (child == 0) {
        ::close(held); // the lock belongs to the parent's open file, shared across fork
        auto list = MakeList({"user:501:/home"});
        ::_exit(VARNFTPChrootRuleSave(list.get()) == 0 ? 0 : 1);
    }
    // The unchanged file checked next proves something only once the child is blocked on the lock.
    // Before that, it could simply mean that the child has not started saving.
    EXPECT_TRUE(varntest::WaitForLockWaiters(Path(std::string(kRules) + ".lock")))
        << "the save never waited for the lock";
    EXPECT_EQ(ReadFile(kRules), "group:100:/public\n") << "saved while the lock was held";
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Its pid here would mean that it finished
    // while the lock was held.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "did not wait for the lock";

    ::close(held);
    // The child closed its own copy of the descriptor, so the parent's close was the last one and
    // released the lock. This wait can therefore block until the save is done.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(kRules), "user:501:/home\n");
}

// ---- VARNFTPChrootRuleSaveIfUnchanged ----

// The rules as VARNFTPChrootRuleEnum reads them now.
std::vector<std::string> ReadRules() {
    varn::List rules(VLIBCSzListAlloc(1024));
    // A missing file counts as no rules: the result is 0 and the vector is empty.
    EXPECT_GE(VARNFTPChrootRuleEnum(rules.addr()), 0);
    // The strings are copied, since the list they come from goes out of scope here.
    return std::vector<std::string>(rules->ppszItem, rules->ppszItem + rules->nCount);
}

// One save that must go through: expected is what the caller read before, and items is the full
// new content, not a change to be merged.
struct UnchangedCase {
    const char *what;
    std::optional<std::string> file; // nullopt: no file
    std::vector<std::string> expected;
    std::vector<std::string> items;
    std::string after;
};

// While the file holds exactly the expected rules, the save is the plain save: lines that are
// not rules never counted, and they go like at every edit.
TEST_F(ChrootRuleSaveTest, SaveIfUnchangedSavesWhileTheRulesAreAsRead) {
    // The comparison is between rules, not bytes. In the case with garbage, the file has four
    // lines but only user:501:/home is a rule, so a list of that one item matches. The other three
    // lines are gone after the save, because the file is written from the items alone.
    const UnchangedCase cases[] = {
        {"no file, nothing expected", std::nullopt, {}, {"user:501:/home"}, "user:501:/home\n"},
        {"an empty file", "", {}, {"user:501:/home"}, "user:501:/home\n"},
        {"the rules as read",
         "user:501:/home\ngroup:100:/public\n",
         {"user:501:/home", "group:100:/public"},
         {"group:100:/public", "user:501:/home", "user:502:/home"},
         "group:100:/public\nuser:501:/home\nuser:502:/home\n"},
        {"lines that are not rules do not count",
         "garbage\nuser:501:/home\n\nuser:5\n",
         {"user:501:/home"},
         {"user:501:/home", "group:100:/pub"},
         "user:501:/home\ngroup:100:/pub\n"},
        {"a last line without its newline", "user:501:/home", {"user:501:/home"}, {}, ""},
        {"nothing changed, nothing to change",
         "user:501:/home\n",
         {"user:501:/home"},
         {"user:501:/home"},
         "user:501:/home\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kRules).c_str());
        if (c.file)
            WriteFile(kRules, *c.file, 0640);
        auto expected = MakeList(c.expected);
        auto items = MakeList(c.items);
        VLIBCErrClear();
        EXPECT_EQ(VARNFTPChrootRuleSaveIfUnchanged(expected.get(), items.get()), 0);
        EXPECT_EQ(ReadFile(kRules), c.after);
        // Only a replaced file has a known mode. That of a first save depends on the umask, which
        // this test does not set.
        if (c.file) {
            EXPECT_EQ(FileMode(kRules), 0640u);
        }
        EXPECT_EQ(expected->nCount, static_cast<int>(c.expected.size())) << "lists not changed";
        EXPECT_EQ(items->nCount, static_cast<int>(c.items.size()));
        ExpectNoTemporaryFile();
    }
    EXPECT_TRUE(LogTexts().empty());
}

struct ConflictCase {
    const char *what;
    std::optional<std::string> read;  // the file when the caller read it
    std::optional<std::string> saved; // what another editor left before the caller saves
};

// Another editor saved between the caller's read and its save: nothing is written, the other
// edit stays, and ERR_CONFLICT tells the caller to read again.
TEST_F(ChrootRuleSaveTest, SaveIfUnchangedRefusesWhenAnotherEditorSavedInBetween) {
    // Order and duplicates count in the comparison: the same two rules swapped are a conflict, and
    // so is one rule that now stands there twice. A removed file reads as an empty list, which
    // differs from the one rule expected.
    const ConflictCase cases[] = {
        {"a rule added", "user:501:/home\n", "user:502:/home\nuser:501:/home\n"},
        {"a rule removed", "user:501:/home\ngroup:100:/pub\n", "group:100:/pub\n"},
        {"the same rules in another order", "user:501:/home\ngroup:100:/pub\n",
         "group:100:/pub\nuser:501:/home\n"},
        {"a target changed", "user:501:/home\n", "user:501:/home/ftp\n"},
        {"a duplicate added", "user:501:/home\n", "user:501:/home\nuser:501:/home\n"},
        {"every rule removed", "user:501:/home\n", ""},
        {"the file removed", "user:501:/home\n", std::nullopt},
        {"a first file created", std::nullopt, "user:501:/home\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kRules).c_str());
        if (c.read)
            WriteFile(kRules, *c.read, 0640);
        // The expected list is taken through the library's own reader before the file changes, as
        // an editor would take it.
        auto expected = MakeList(ReadRules());
        if (c.saved)
            WriteFile(kRules, *c.saved, 0640);
        else
            ::unlink(Path(kRules).c_str());
        auto items = MakeList({"user:9:/mine"});
        VLIBCErrClear();
        EXPECT_EQ(VARNFTPChrootRuleSaveIfUnchanged(expected.get(), items.get()), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_CONFLICT);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
        // Where the other editor removed the file, saved is nullopt, and the file must still be
        // absent.
        EXPECT_EQ(ReadFile(kRules), c.saved) << "the other editor's rules stay";
        ExpectNoTemporaryFile();

        // Read again, redo the edit: now it goes through.
        auto again = MakeList(ReadRules());
        // Only the expected list is new, the items are the same as before. Since a save replaces
        // the whole file, the other editor's rules disappear here. An editor that wants to keep
        // them must rebuild its items from the second read.
        EXPECT_EQ(VARNFTPChrootRuleSaveIfUnchanged(again.get(), items.get()), 0);
        EXPECT_EQ(ReadFile(kRules), "user:9:/mine\n");
    }
    EXPECT_TRUE(LogTexts().empty());
}

struct UnchangedFault {
    const char *what;
    // A null symbol marks the row for the failing list allocation, which is armed separately.
    const char *symbol;
    FaultSpec fault; // system calls: match is relative to the root
    bool syscall;
    int error;
};

// Every failure: -1 with its code, the rule file as it was, no temporary file; only the
// rejected arguments and the failed read are logged.
TEST_F(ChrootRuleSaveTest, SaveIfUnchangedFailures) {
    const UnchangedFault faults[] = {
        {"no list for the check", nullptr, {}, false, ERR_NOMEM},
        {"rules unreadable", "VLIBCFileReadLines", {}, false, ERR_SUBCALL},
        {"lock", "flock", {.match = "/usr/varn/etc/"}, true, ERR_LOCK},
        {"status of the old file",
         "stat",
         {.match = "/usr/varn/etc/ftpchrootrule.conf"},
         true,
         ERR_STAT},
        {"temporary file creation", "mkostemp", {.match = "/usr/varn/etc/"}, true, ERR_OPEN},
        {"write", "write", {.match = "/usr/varn/etc/ftpchrootrule.conf."}, true, ERR_WRITE},
        {"fsync", "fsync", {.match = "/usr/varn/etc/ftpchrootrule.conf."}, true, ERR_WRITE},
        {"mode change", "fchmod", {.match = "/usr/varn/etc/"}, true, ERR_WRITE},
        {"close", "close", {.match = "/usr/varn/etc/ftpchrootrule.conf."}, true, ERR_WRITE},
        {"rename", "rename", {.match = "/usr/varn/etc/"}, true, ERR_RENAME},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        WriteFile(kRules, "group:100:/public\n", 0640);
        auto expected = MakeList({"group:100:/public"});
        auto items = MakeList({"user:501:/home", "group:100:/public"});
        // Both lists were built above, before arming, so the failing allocation is the one the
        // save makes for its own check and not one in MakeList.
        if (f.symbol == nullptr) {
            varntest::ArmFault("VLIBCSzListAlloc");
        } else if (f.syscall) {
            FaultSpec spec = f.fault;
            spec.match = Path(spec.match);
            ArmSyscallFault(f.symbol, spec);
        } else {
            varntest::ArmFault(f.symbol, f.fault);
        }
        VLIBCErrClear();
        EXPECT_EQ(VARNFTPChrootRuleSaveIfUnchanged(expected.get(), items.get()), -1);
        EXPECT_EQ(VLIBCErrGet(), f.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
        varntest::DisarmFaults();
        EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
        EXPECT_EQ(FileMode(kRules), 0640u);
        ExpectNoTemporaryFile();
        auto logs = LogTexts();
        // A failed read is the one row that logs, and its line names the reading step. The caller
        // gets ERR_SUBCALL with the save's own file name, not the error injected below it.
        if (f.error == ERR_SUBCALL) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_NE(logs[0].find("Failed to VLIBCFileReadLines()"), std::string::npos);
        } else {
            EXPECT_TRUE(logs.empty());
        }
    }

    // Arguments, refused before the lock and the read.
    varntest::ClearLogs();
    WriteFile(kRules, "group:100:/public\n", 0640);
    auto expected = MakeList({"group:100:/public"});
    auto items = MakeList({"user:501:/home"});
    auto injected = MakeList({"user:501:/home\nuser:502:/home"});
    struct {
        VLIBSZLIST *expected;
        VLIBSZLIST *items;
        const char *logged; // condition text, or null for no log line
    } const calls[] = {
        {nullptr, items.get(), "((void *)0) != pslExpected"},
        {expected.get(), nullptr, "((void *)0) != pslRules"},
        {expected.get(), injected.get(), nullptr},
    };
    for (const auto &call : calls) {
        varntest::ClearLogs();
        // The counter is reset for each call, so the 0 checked below speaks for this call alone.
        varntest::ResetCallCounts();
        VLIBCErrClear();
        EXPECT_EQ(VARNFTPChrootRuleSaveIfUnchanged(call.expected, call.items), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_save");
        EXPECT_EQ(varntest::CallCount("VLIBCFileReadLines"), 0) << "refused before the read";
        auto logs = LogTexts();
        if (call.logged) {
            ASSERT_EQ(logs.size(), 1u);
            // For the first row the text sought is "Invaild Argument (((void *)0) !=
            // pslExpected)=[0]". The spelling is the one the library logs, so correcting it here
            // alone would break the check.
            EXPECT_NE(logs[0].find(std::string("Invaild Argument (") + call.logged + ")=[0]"),
                      std::string::npos)
                << logs[0];
        } else {
            EXPECT_TRUE(logs.empty());
        }
        EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
    }
    ExpectNoTemporaryFile();
}

// Editors that read, edit and save through it, retrying after a conflict, lose no rule
// however their cycles interleave.
TEST_F(ChrootRuleSaveTest, ConcurrentEditorsThroughSaveIfUnchangedLoseNoRule) {
    constexpr int kEditors = 6;
    constexpr int kRulesEach = 15;
    // A bound, so that endless conflicts end the test with a failure instead of hanging it. Each
    // conflict needs a save by another editor in between, and the other five make 5 * 15 = 75
    // saves in all, so 2000 is far more than an editor can need.
    constexpr int kAttempts = 2000;
    WriteFile(kRules, "", 0644);
    // The editors start together: each waits until the parent closes the gate's write end.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> editors;
    // An editor reports through its exit code: 2 for a failed allocation or read, 3 for a save
    // that failed other than by a conflict, 4 for running out of attempts and 5 for a failed start
    // gate.
    for (int e = 0; e < kEditors; ++e) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Nothing is ever written to the pipe. read returns 0 only when every copy of the
            // write end is closed, which is why each child closes its own first: keeping it would
            // make the child wait for itself.
            if (::read(gate[0], &byte, 1) != 0)
                ::_exit(5);
            for (int r = 0; r < kRulesEach; ++r) {
                // Each editor has its own range of ids, 1000 to 1014 for the first and 1500 to
                // 1514 for the last, so no two add the same rule. The ranges stay apart while
                // kRulesEach is at most 100.
                std::string rule = "user:" + std::to_string(1000 + e * 100 + r) + ":/home";
                bool saved = false;
                for (int attempt = 0; attempt < kAttempts && !saved; ++attempt) {
                    // Both lists are made anew for each attempt, so a retry starts from the rules
                    // as they are now and not from those that caused the conflict.
                    varn::List current(VLIBCSzListAlloc(1024));
                    varn::List edited(VLIBCSzListAlloc(1024));
                    if (!current || !edited || VARNFTPChrootRuleEnum(current.addr()) < 0)
                        ::_exit(2);
                    // The rules are copied instead of adding to current, because current must stay
                    // exactly as read: it is what the save compares with the file.
                    for (int i = 0; i < current->nCount; ++i)
                        VLIBCSzListPush(edited.addr(), current->ppszItem[i]);
                    VLIBCSzListPush(edited.addr(), rule.c_str());
                    if (VARNFTPChrootRuleSaveIfUnchanged(current.get(), edited.get()) == 0)
                        saved = true;
                    else if (VLIBCErrGet() != ERR_CONFLICT)
                        ::_exit(3);
                }
                if (!saved)
                    ::_exit(4);
            }
            ::_exit(0);
        }
        editors.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : editors) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::vector<std::string> rules = ReadRules();
    std::set<std::string> distinct(rules.begin(), rules.end());
    // 6 * 15 = 90 rules are due. The count alone would miss one rule lost and another doubled,
    // which also makes 90, so the distinct rules are counted as well.
    EXPECT_EQ(rules.size(), static_cast<size_t>(kEditors * kRulesEach)) << "rules lost or doubled";
    EXPECT_EQ(distinct.size(), rules.size());
    for (int e = 0; e < kEditors; ++e)
        for (int r = 0; r < kRulesEach; ++r)
            EXPECT_EQ(distinct.count("user:" + std::to_string(1000 + e * 100 + r) + ":/home"), 1u);
    ExpectNoTemporaryFile();
}

} // namespace
