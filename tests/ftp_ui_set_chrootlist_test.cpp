// Setting the chroot rule set from a comma-separated text of user names.
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;

// The fixture's file helpers take this path as it stands; direct system calls need Path(kRules).
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kDir[] = "/usr/varn/etc";
constexpr char kModule[] = "ftp_ui_set_chrootlist";

class ChrootSetListTest : public varntest::SysRootTest {
protected:
    // The lock file may stay after a call. Any other name in the directory, such as a temporary
    // file not renamed or removed, is reported.
    void ExpectNoTemporaryFile() {
        for (const auto &name : DirEntries(kDir))
            EXPECT_TRUE(name == "ftpchrootrule.conf" || name == "ftpchrootrule.conf.lock")
                << "left behind: " << name;
    }
};

// In `before`, nullopt means no rule file and "" an existing empty one. The difference shows in
// the mode afterwards: an existing file keeps its 0600, a new one gets 0644.
struct SetCase {
    const char *text;
    std::optional<std::string> before;
    std::string after;
};

// Rules follow the first mention of each name, and unknown names are skipped without an error.
// "clerk,nosuchuser,backup" gives 501 then 502, and the old group rule goes too. If no name is
// found, as with " clerk", the call still succeeds and leaves an empty file.
TEST_F(ChrootSetListTest, ReplacesEveryRuleByHomeRules) {
    const SetCase cases[] = {
        {"clerk,nosuchuser,backup", "group:100:/public\nuser:503:/public\n",
         "user:501:/home\nuser:502:/home\n"},
        {"backup,clerk", std::nullopt, "user:502:/home\nuser:501:/home\n"},
        {"clerk,backup,clerk", "", "user:501:/home\nuser:502:/home\n"}, // the names are a set
        {"nosuchuser", "user:501:/home\n", ""},
        {"", "user:501:/home\n", ""},
        {",clerk,", "", "user:501:/home\n"},
        {" clerk", "user:502:/home\n", ""}, // names are looked up exactly as split
        {"OFFICE\\clerk,clerk@corp.example", "", "user:10001:/home\nuser:20001:/home\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ::unlink(Path(kRules).c_str());
        // The file of the previous row was unlinked above, so a row with nullopt really starts
        // without one.
        if (c.before)
            WriteFile(kRules, *c.before, 0600);
        EXPECT_EQ(VARNUISetFTPChrootList(c.text), 0);
        EXPECT_EQ(ReadFile(kRules), c.after);
        EXPECT_EQ(FileMode(kRules), c.before ? 0600u : 0644u);
        ExpectNoTemporaryFile();
    }
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(ChrootSetListTest, RefusesANullText) {
    WriteFile(kRules, "user:501:/home\n");
    EXPECT_EQ(VARNUISetFTPChrootList(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 1u);
    // The whole message must match, its final newline included. The failed condition is logged as
    // text, with the null constant spelled ((void *)0).
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("ftp_ui_set_chrootlist:[0-9]+ Invaild "
                                                     "Argument \\(\\(\\(void \\*\\)0\\) != "
                                                     "pszUserNames\\)=\\[0\\]\n")))
        << logs[0];
    EXPECT_EQ(varntest::CallCount("VLIBCStrSep"), 0) << "refused before the split";
    EXPECT_EQ(ReadFile(kRules), "user:501:/home\n");
}

// `syscall` selects ArmSyscallFault over ArmFault. A .match limits the fault to one argument: with
// "backup" the lookup of clerk succeeds first, so the failure comes with one rule already
// collected.
struct SetFault {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    bool syscall;
};

// Every failure: -1 with ERR_SUBCALL from this module, nothing logged, the rule file as it was
// and no temporary file.
TEST_F(ChrootSetListTest, FailingSteps) {
    const SetFault faults[] = {
        {"name list", "VLIBCSzListAlloc", {}, false},
        {"rule list", "VLIBCSzListAlloc", {.skip = 1}, false},
        {"split", "VLIBCStrSep", {}, false},
        // Any lookup failure but a missing account would drop a user the caller meant to
        // confine, while every other rule is gone.
        {"looking a user up", "VARNUserGet", {.match = "backup"}, false},
        {"adding a rule to the list", "VLIBCSzListPush", {.match = "user:502:/home"}, false},
        {"the lock", "flock", {}, true},
        {"temporary file", "mkostemp", {}, true},
        {"write", "write", {}, true},
        {"fsync", "fsync", {}, true},
        {"mode change", "fchmod", {}, true},
        {"close", "close", {.match = "ftpchrootrule.conf."}, true},
        {"rename", "rename", {}, true},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        // Written before the fault is armed, as the write itself could otherwise meet it. Mode
        // 0640 is neither the 0644 of a new file nor a value used by the other tests, so a
        // replaced file would show.
        WriteFile(kRules, "group:100:/public\n", 0640);
        if (f.syscall)
            ArmSyscallFault(f.symbol, f.fault);
        else
            ArmFault(f.symbol, f.fault);
        // Clears the ERR_SUBCALL of the previous row, which would otherwise satisfy the check
        // below.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNUISetFTPChrootList("clerk,backup"), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_SUBCALL);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        EXPECT_TRUE(LogTexts().empty());
        // Disarmed before the file is read back, so that a fault not yet used up cannot disturb
        // the checks.
        varntest::DisarmFaults();
        EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
        EXPECT_EQ(FileMode(kRules), 0640u);
        ExpectNoTemporaryFile();
    }
}

} // namespace
