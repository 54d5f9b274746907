// Reading the chroot rule file: the valid rules in file order, and the failures of each step.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "common/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;
using Items = std::vector<std::string>;

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

class ChrootRuleEnumTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        list_.reset(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list_);
        ASSERT_EQ(VLIBCSzListPush(list_.addr(), "left over"), 0);
    }

    Items ListItems() const { return Items(list_->ppszItem, list_->ppszItem + list_->nCount); }

    varn::List list_;
};

struct EnumCase {
    const char *what;
    std::optional<std::string> file; // nullopt: no rule file
    Items rules;
};

TEST_F(ChrootRuleEnumTest, ListsTheValidRulesInFileOrder) {
    const std::string long_target = "/home/" + std::string(5000, 'x');
    const EnumCase cases[] = {
        {"no rule file", std::nullopt, {}},
        {"empty file", "", {}},
        {"invalid lines are skipped",
         "user:501:/home\ngarbage\ngroup:100:/pub\n",
         {"user:501:/home", "group:100:/pub"}},
        {"last line without a newline",
         "user:501:/home\ngroup:100:/pub",
         {"user:501:/home", "group:100:/pub"}},
        {"blank lines, short lines and bad ids",
         "\nuser:501\n\nuser:12ab:/x\ngroup:100:/public/in:box\n",
         {"group:100:/public/in:box"}},
        {"order and duplicates are kept",
         "user:502:/home\nuser:501:/home\nuser:502:/home\n",
         {"user:502:/home", "user:501:/home", "user:502:/home"}},
        {"a target longer than the parse buffer keeps its line whole",
         "user:501:" + long_target + "\n",
         {"user:501:" + long_target}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(Path(kRules).c_str());
        if (c.file)
            WriteFile(kRules, *c.file);
        if (list_->nCount == 0) {
            ASSERT_EQ(VLIBCSzListPush(list_.addr(), "left over"), 0);
        }
        EXPECT_EQ(VARNFTPChrootRuleEnum(list_.addr()), static_cast<int>(c.rules.size()));
        EXPECT_EQ(ListItems(), c.rules);
        EXPECT_EQ(ReadFile(kRules), c.file) << "reading changes nothing";
    }
    EXPECT_TRUE(LogTexts().empty()) << "skipped lines are not logged";
    EXPECT_FALSE(Exists(std::string(kRules) + ".lock")) << "readers take no lock";
}

// The library's readers of the rule file parse each line in place; they must read every
// line as VARNFTPChrootRuleParse does: the same lines valid, the same kind and id (seen
// through deletion by id, which compares the kind and the id written with "%lu"), and, for a
// line skipped, the same error code left behind.
TEST_F(ChrootRuleEnumTest, ReadsEveryLineAsTheParseDoes) {
    const char *const lines[] = {
        "user:501:/home",
        "group:100:/public/in:box",
        "USER:501:/x", // any kind but "user" is a group
        "users:501:/x",
        "use:501:/x",
        ":501:/x",      // even an empty one
        "user:+501:/x", // the standard conversion takes a sign
        "user:-1:/x",   // and wraps a negative number
        "user: 501:/x", // and leading blanks
        "user:\t501:/x",
        "user:0501:/x",                    // leading zeros
        "user::/x",                        // an empty id is 0
        "user:99999999999999999999999:/x", // saturates
        "user:501:",                       // an empty target
        "user:501::",                      // a target of ':'
        "user:501",                        // two fields
        "user",
        "",
        ":",
        "user:501 :/x", // something after the digits
        "user:5x:/x",
        "user:0x10:/x", // base 10 only
        "user: :/x",
        "user:+:/x",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        int for_user = -1;
        unsigned long id = 0;
        char target[4096];
        VLIBCErrSetEx(0, "", 0);
        const bool valid = VARNFTPChrootRuleParse(line, &for_user, &id, target, sizeof target) == 0;
        const int parse_error = VLIBCErrGet();

        const std::string file = std::string(line) + "\n";
        WriteFile(kRules, file);
        VLIBCErrSetEx(0, "", 0);
        ASSERT_EQ(VARNFTPChrootRuleEnum(list_.addr()), valid ? 1 : 0);
        if (!valid) {
            EXPECT_EQ(VLIBCErrGet(), parse_error);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_parse");
            continue;
        }
        EXPECT_EQ(ListItems(), Items{line});

        varn::List ids(VLIBCSzListAlloc(16));
        ASSERT_EQ(VLIBCSzListPush(ids.addr(), std::to_string(id).c_str()), 0);
        ASSERT_EQ(VARNFTPChrootRuleDeleteById(for_user ? 0 : 1, ids.get()), 0);
        EXPECT_EQ(ReadFile(kRules), file) << "the other kind keeps the rule";
        ASSERT_EQ(VARNFTPChrootRuleDeleteById(for_user, ids.get()), 0);
        EXPECT_EQ(ReadFile(kRules), "") << "its kind and id delete it";
    }
}

TEST_F(ChrootRuleEnumTest, RefusesMissingLists) {
    VLIBSZLIST *none = nullptr;
    EXPECT_EQ(VARNFTPChrootRuleEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_enum");
    EXPECT_EQ(VARNFTPChrootRuleEnum(&none), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_enum");
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        logs[0], std::regex("ftp_chroot_rule_enum:[0-9]+ Invaild Argument "
                            "\\(\\(\\(void \\*\\)0\\) != ppChrootRuleList\\)=\\[0\\]\n")))
        << logs[0];
    EXPECT_TRUE(
        std::regex_match(logs[1], std::regex("ftp_chroot_rule_enum:[0-9]+ Invaild Argument "
                                             "\\(NULL != \\*ppChrootRuleList\\)=\\[0\\]\n")))
        << logs[1];
}

struct EnumFault {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    bool syscall;
    int error;        // the platform's last error afterwards
    const char *file; // and its file
    const char *log;  // regex of the one line logged
};

// Each failing step: -1, the platform's last error kept and shown in the step's line. No
// partial result is passed off as the rule set.
TEST_F(ChrootRuleEnumTest, FailingSteps) {
    const EnumFault faults[] = {
        {"emptying the caller's list",
         "VLIBCSzListRemoveAll",
         {},
         false,
         varntest::kInjectedError,
         "injected",
         "Failed to VLIBCSzListRemoveAll\\(\\)\\[0x7F00 injected:4242\\]"},
        {"line list",
         "VLIBCSzListAlloc",
         {},
         false,
         varntest::kInjectedError,
         "injected",
         "Failed to malloc list\\[0x7F00 injected:4242\\]"},
        {"reading the lines",
         "VLIBCFileReadLines",
         {},
         false,
         varntest::kInjectedError,
         "injected",
         "Failed to VLIBCFileReadLines\\(\\)\\[0x7F00 injected:4242\\]"},
        {"read system call",
         "read",
         {.match = "ftpchrootrule.conf"},
         true,
         ERR_READ,
         "varncore_files",
         "Failed to VLIBCFileReadLines\\(\\)\\[0x0A00 varncore_files:[0-9]+\\]"},
        {"a rule not reaching the caller's list",
         "VLIBCSzListPush",
         {.match = "group:100:/pub"},
         false,
         varntest::kInjectedError,
         "injected",
         "Failed to VLIBCSzListPush\\(\\)\\[0x7F00 injected:4242\\]"},
    };
    WriteFile(kRules, "user:501:/home\ngroup:100:/pub\n");
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        if (list_->nCount == 0) {
            ASSERT_EQ(VLIBCSzListPush(list_.addr(), "left over"), 0);
        }
        if (f.syscall)
            ArmSyscallFault(f.symbol, f.fault);
        else
            ArmFault(f.symbol, f.fault);
        EXPECT_EQ(VARNFTPChrootRuleEnum(list_.addr()), -1);
        EXPECT_EQ(VLIBCErrGet(), f.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), f.file);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex(std::string("ftp_chroot_rule_enum:[0-9]+ ") + f.log)))
            << logs[0];
    }
    varntest::DisarmFaults();
    EXPECT_EQ(ReadFile(kRules), "user:501:/home\ngroup:100:/pub\n");
}

} // namespace
