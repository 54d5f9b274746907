// Adding users to the chroot set: new home rules in front, the failure of each step, and
// concurrent editors that must not lose each other's rules.
#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;
using Names = std::vector<std::string>;

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kDir[] = "/usr/varn/etc";

// The checks are EXPECT because gtest's ASSERT macros return without a value and do not compile in
// a function that returns one.
varn::List MakeList(const Names &items) {
    varn::List list(VLIBCSzListAlloc(1024));
    EXPECT_TRUE(list);
    for (const auto &item : items)
        EXPECT_EQ(VLIBCSzListPush(list.addr(), item.c_str()), 0);
    return list;
}

class ChrootUserAddTest : public varntest::SysRootTest {
protected:
    // Checks against the permitted names, so a leftover is caught whatever pattern its name
    // follows. The lock file may stay after a call.
    void ExpectNoTemporaryFile() {
        for (const auto &name : DirEntries(kDir))
            EXPECT_TRUE(name == "ftpchrootrule.conf" || name == "ftpchrootrule.conf.lock")
                << "left behind: " << name;
    }
};

struct AddCase {
    const char *what;
    // nullopt means no rule file, unlike an empty string, which is an existing file without rules.
    // The two expect different modes afterwards: 0644 for a new file, 0640 kept for an old one.
    std::optional<std::string> before;
    Names names;
    std::string after;
};

TEST_F(ChrootUserAddTest, PutsHomeRulesInFrontInTheGivenOrder) {
    // Clerk is uid 501 and backup 502, so in the first case both lines come before group:100.
    // Nothing is deduplicated, neither among the names nor against the file, while an invalid line
    // such as user:5 goes even when no name is given.
    const AddCase cases[] = {
        {"two users ahead of a group rule",
         "group:100:/public\n",
         {"clerk", "backup"},
         "user:501:/home\nuser:502:/home\ngroup:100:/public\n"},
        {"a home rule overrides a share rule",
         "user:501:/public\n",
         {"clerk"},
         "user:501:/home\nuser:501:/public\n"},
        {"the same name twice gives two lines",
         "",
         {"clerk", "clerk"},
         "user:501:/home\nuser:501:/home\n"},
        {"an existing home rule gets a second line",
         "user:501:/home\n",
         {"clerk"},
         "user:501:/home\nuser:501:/home\n"},
        {"unknown names are skipped; invalid lines go",
         "garbage\nuser:502:/x\n",
         {"nosuchuser", "", "guest"},
         "user:503:/home\nuser:502:/x\n"},
        {"no name resolves, no file: an empty file", std::nullopt, {"nosuchuser"}, ""},
        {"an empty list rewrites the valid rules", "user:502:/x\nuser:5\n", {}, "user:502:/x\n"},
        {"domain and directory-service users",
         "group:100:/public\n",
         {"OFFICE\\clerk", "clerk@corp.example"},
         "user:10001:/home\nuser:20001:/home\ngroup:100:/public\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kRules).c_str());
        if (c.before)
            WriteFile(kRules, *c.before, 0640);
        auto names = MakeList(c.names);
        EXPECT_EQ(VARNFTPAddChrootUser(names.get()), 0);
        EXPECT_EQ(ReadFile(kRules), c.after);
        // The text goes to a temporary file that is renamed over the old one, so the old mode has
        // to be carried over explicitly.
        EXPECT_EQ(FileMode(kRules), c.before ? 0640u : 0644u);
        EXPECT_EQ(names->nCount, static_cast<int>(c.names.size())) << "the list is not changed";
        ExpectNoTemporaryFile();
    }
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(ChrootUserAddTest, RefusesANullList) {
    WriteFile(kRules, "group:100:/public\n");
    EXPECT_EQ(VARNFTPAddChrootUser(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_user_add");
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("ftp_chroot_user_add:[0-9]+ Invaild Argument "
                                                     "\\(\\(\\(void \\*\\)0\\) != "
                                                     "pAddUserList\\)=\\[0\\]\n")))
        << logs[0];
    EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
}

struct AddFault {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    bool syscall;
    int error;
    const char *log; // regex of the one line logged, or nullptr for none
};

// Every failure leaves the rule file as it was, with no temporary file, and sets the last
// error with this module.
TEST_F(ChrootUserAddTest, FailingSteps) {
    // Faults matched on backup or on user:502:/home strike at the second name, when clerk has
    // already been handled; the half-built result must not reach the file.
    const AddFault faults[] = {
        {"rule list", "VLIBCSzListAlloc", {}, false, ERR_NOMEM, nullptr},
        {"reading the rules",
         "VLIBCFileReadLines",
         {},
         false,
         ERR_SUBCALL,
         "ftp_chroot_rule_enum:[0-9]+ Failed to VLIBCFileReadLines\\(\\)\\[0x7F00 "
         "injected:4242\\]"},
        // A lookup that fails for another reason than a missing account must not leave the
        // user unconfined while the call reports success.
        {"looking a user up", "VARNUserGet", {.match = "backup"}, false, ERR_SUBCALL, nullptr},
        {"adding a rule to the list",
         "VLIBCSzListPush",
         {.match = "user:502:/home"},
         false,
         ERR_SUBCALL,
         nullptr},
        {"the lock", "flock", {}, true, ERR_LOCK, nullptr},
        {"temporary file", "mkostemp", {}, true, ERR_SUBCALL, nullptr},
        {"write", "write", {}, true, ERR_SUBCALL, nullptr},
        {"fsync", "fsync", {}, true, ERR_SUBCALL, nullptr},
        {"mode change", "fchmod", {}, true, ERR_SUBCALL, nullptr},
        {"close", "close", {.match = "ftpchrootrule.conf."}, true, ERR_SUBCALL, nullptr},
        {"rename", "rename", {}, true, ERR_SUBCALL, nullptr},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        WriteFile(kRules, "group:100:/public\n", 0600);
        // Built before the fault is armed: MakeList itself calls VLIBCSzListAlloc and
        // VLIBCSzListPush and would otherwise use up the fault meant for the call under test.
        auto names = MakeList({"clerk", "backup"});
        if (f.syscall)
            ArmSyscallFault(f.symbol, f.fault);
        else
            ArmFault(f.symbol, f.fault);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNFTPAddChrootUser(names.get()), -1);
        EXPECT_EQ(VLIBCErrGet(), f.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_user_add");
        auto logs = LogTexts();
        if (f.log) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(logs[0], std::regex(f.log))) << logs[0];
        } else {
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        // Disarmed before the rule file is read back, so that a fault still armed cannot strike
        // the test's own file access.
        varntest::DisarmFaults();
        EXPECT_EQ(ReadFile(kRules), "group:100:/public\n");
        EXPECT_EQ(FileMode(kRules), 0600u);
        ExpectNoTemporaryFile();
    }
}

// Concurrent editors: 8 processes each add their own users, one call per user, all at once.
// With the read-edit-write cycle serialized nothing is lost; a reader meanwhile only ever sees
// whole rule files.
TEST_F(ChrootUserAddTest, ConcurrentEditorsLoseNoRule) {
    constexpr int kEditors = 8;
    constexpr int kUsersEach = 25;
    auto users = varntest::DefaultUsers();
    // User u of editor e gets uid 1000 + e * 25 + u, for example 1079 for editor3user4. The 200
    // ids run from 1000 to 1199 without gap or overlap, which the expected set at the end relies
    // on.
    for (int e = 0; e < kEditors; ++e)
        for (int u = 0; u < kUsersEach; ++u)
            users.push_back({"editor" + std::to_string(e) + "user" + std::to_string(u),
                             static_cast<unsigned>(1000 + e * kUsersEach + u), 100,
                             "/share/homes/x"});
    SetAccounts(users, varntest::DefaultGroups());
    WriteFile(kRules, "group:100:/public\n");

    std::vector<pid_t> children;
    // A start gate: children block reading the empty pipe until every copy of the write end is
    // closed, then read returns 0 in all of them. That is why each child closes go[1] first; a
    // copy kept open would hold the gate shut.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int e = 0; e < kEditors; ++e) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit. Returning would run the rest of the test a second
        // time, and exit would flush stdio buffers inherited from the parent. The parent sees only
        // the exit status, 2 for a broken gate and 1 for a failed call; gtest failures recorded
        // here stay in the child.
        if (pid == 0) {
            ::close(go[1]);
            char start;
            if (::read(go[0], &start, 1) != 0) // returns 0 when the parent lets everyone go
                ::_exit(2);
            for (int u = 0; u < kUsersEach; ++u) {
                auto names = MakeList({"editor" + std::to_string(e) + "user" + std::to_string(u)});
                if (VARNFTPAddChrootUser(names.get()) != 0)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // The reader: every file it sees is a whole set of valid, newline-terminated rules.
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(go[1]);
        char start;
        if (::read(go[0], &start, 1) != 0)
            ::_exit(2);
        // New rules go in front, so the group line is last at every moment; the star also admits
        // the state before the first edit. regex_match covers the whole text, so a cut line fails,
        // as does a user rule with another path.
        const std::regex rule("(user:[0-9]+:/home\n)*group:100:/public\n");
        for (int i = 0; i < 2000; ++i) {
            auto content = ReadFile(kRules);
            if (!content || !std::regex_match(*content, rule))
                ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(go[1]);

    // Reached with both pipe ends closed in the parent. With go[1] still open the children would
    // stay blocked and waitpid would not return.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an editor failed";
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw a partial file";

    std::set<std::string> expected;
    for (int id = 1000; id < 1000 + kEditors * kUsersEach; ++id)
        expected.insert("user:" + std::to_string(id) + ":/home");
    std::istringstream in(ReadFile(kRules).value_or(""));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "group:100:/public");
    lines.pop_back();
    // The editors' turns come in no fixed order, so the lines are compared as a set; that alone
    // would hide a rule written twice, hence the count of 200 as well.
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

} // namespace
