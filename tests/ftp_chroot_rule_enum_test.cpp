// Reading the chroot rule file: the valid rules in file order, and the failures of each step.
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;
using Items = std::vector<std::string>;
using namespace std::string_literals;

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
        {"CR LF line endings",
         "user:501:/home\r\ngroup:100:/pub\r\n\r\nuser:502:/home/ftp",
         {"user:501:/home", "group:100:/pub", "user:502:/home/ftp"}},
        {"a line holding a NUL byte is no rule",
         "user:501:/home/sub\0x\ngroup:100:/pub\n"s,
         {"group:100:/pub"}},
        {"nor is a last line holding one",
         "group:100:/pub\nuser:501:/home/sub\0x\n"s,
         {"group:100:/pub"}},
        {"nor one without its line ending",
         "group:100:/pub\nuser:501:/home/sub\0x"s,
         {"group:100:/pub"}},
        {"a CR elsewhere stays in its line",
         "user:501:/ho\rme\r\nuser:502:/home\r\r\nuser:503:/home\r",
         {"user:501:/ho\rme", "user:502:/home\r", "user:503:/home\r"}},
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

struct CrLfEdit {
    const char *what;
    std::function<int()> edit;
    std::string file; // the rule file afterwards
};

// A rule file edited on another system ends its lines in CR LF. Every reader takes the CR as
// part of the line ending, so the same rules decide everywhere, and every editor writes the
// rules back with LF.
TEST_F(ChrootRuleEnumTest, CrLfLineEndingsReadAlikeEverywhereAndEditsWriteLf) {
    const std::string crlf = "user:501:/home\r\nuser:502:/home/ftp\r\ngroup:65534:/public/in\r\n";
    const std::string lf = "user:501:/home\nuser:502:/home/ftp\ngroup:65534:/public/in\n";
    WriteFile("/etc/varn/shares.conf", "[public]\npath=/share/public\n");
    WriteFile(kRules, crlf);

    EXPECT_EQ(VARNFTPChrootRuleEnum(list_.addr()), 3);
    EXPECT_EQ(ListItems(),
              (Items{"user:501:/home", "user:502:/home/ftp", "group:65534:/public/in"}));

    struct Resolution {
        const char *user;
        const char *path;
        int is_home;
    };
    for (const Resolution &r : {Resolution{"clerk", "/share/homes/clerk", 1},
                                Resolution{"backup", "/share/homes/backup/ftp", 1},
                                Resolution{"guest", "/share/public/in", 0}}) {
        SCOPED_TRACE(r.user);
        char path[256] = "";
        int is_home = -7;
        EXPECT_EQ(VARNFTPChrootPathGet(r.user, path, sizeof path, &is_home), 0);
        EXPECT_STREQ(path, r.path);
        EXPECT_EQ(is_home, r.is_home);
    }

    varn::List chrooted(VLIBCSzListAlloc(16));
    EXPECT_EQ(VARNFTPChrootUserEnum(chrooted.addr(), 1, nullptr, nullptr), 1);
    EXPECT_EQ(Items(chrooted->ppszItem, chrooted->ppszItem + chrooted->nCount), Items{"clerk"});
    varn::List others(VLIBCSzListAlloc(16));
    EXPECT_EQ(VARNFTPNonChrootUserEnum(others.addr(), 1, nullptr, nullptr), 2);
    EXPECT_EQ(Items(others->ppszItem, others->ppszItem + others->nCount), (Items{"backup", "ftp"}));
    SFTPCONFIG sftp{};
    ASSERT_EQ(VARNSFTPConfigGet(2, &sftp), 0);
    EXPECT_EQ(VARNSftpIsUserChroot("clerk", &sftp), 1) << "the SFTP list agrees with FTP";
    EXPECT_EQ(VARNSftpIsUserChroot("backup", &sftp), 0);
    VARNSFTPConfigFree(&sftp);
    EXPECT_EQ(ReadFile(kRules), crlf) << "readers change nothing";

    auto names = [](Items items) {
        auto list = std::make_shared<varn::List>(VLIBCSzListAlloc(16));
        for (const auto &item : items)
            VLIBCSzListPush(list->addr(), item.c_str());
        return list;
    };
    const CrLfEdit edits[] = {
        {"adding a user", [&] { return VARNFTPAddChrootUser(names({"guest"})->get()); },
         "user:503:/home\n" + lf},
        {"deleting by id", [&] { return VARNFTPChrootRuleDeleteById(1, names({"502"})->get()); },
         "user:501:/home\ngroup:65534:/public/in\n"},
        {"deleting by name", [&] { return VARNFTPChrootRuleDelete(1, names({"clerk"})->get()); },
         "user:502:/home/ftp\ngroup:65534:/public/in\n"},
        {"deleting non-local rules", [] { return VARNFTPChrootDomainRuleDeleteAll(); }, lf},
        {"saving the rules read",
         [&] {
             varn::List rules(VLIBCSzListAlloc(16));
             return VARNFTPChrootRuleEnum(rules.addr()) < 0 ? -1
                                                            : VARNFTPChrootRuleSave(rules.get());
         },
         lf},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        WriteFile(kRules, crlf);
        EXPECT_EQ(e.edit(), 0) << std::hex << VLIBCErrGet();
        EXPECT_EQ(ReadFile(kRules), e.file);
    }

    // A rule line holding a NUL byte is read by no one as the text before it (which confines
    // elsewhere): the next edit drops it, as it drops every line that is not a rule.
    WriteFile(kRules, "user:502:/home/ftp\0/x\n"s + lf);
    EXPECT_EQ(VARNFTPAddChrootUser(names({"guest"})->get()), 0);
    EXPECT_EQ(ReadFile(kRules), "user:503:/home\n" + lf);

    // A CR inside a line is no line ending: such a rule cannot be written back, and the
    // editor fails with the file as it was.
    const std::string inner = "user:501:/ho\rme\r\n" + crlf;
    WriteFile(kRules, inner);
    EXPECT_EQ(VARNFTPAddChrootUser(names({"guest"})->get()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_SUBCALL);
    EXPECT_EQ(ReadFile(kRules), inner);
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
