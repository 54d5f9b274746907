// Listing the users confined to their home directory: classification by name, the filters,
// the settings switches, merging into a caller's list, and each failing step.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::kInjectedError;
using varntest::LogTexts;
using Items = std::vector<std::string>;

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

// Home rules for a local, two domain, a directory-service and a mixed account, among rules
// that confine nobody to a home: a sub-path of the home, a share, a group, a uid without an
// account, a kind other than "user", and a line that is no rule.
constexpr char kRuleFile[] = "user:501:/home\n"
                             "user:502:/home/ftp\n"
                             "user:504:/public\n"
                             "group:100:/home\n"
                             "USER:503:/home\n"
                             "user:999:/home\n"
                             "user:10001:/home\n"
                             "user:10002:/home\n"
                             "user:20001:/home\n"
                             "user:10003:/home\n"
                             "user:501:/home\n"
                             "garbage\n";

// Which of the switch pairs hold "yes".
enum Switches { kNone = 0, kDomain = 1, kLdap = 2, kBoth = 3 };

// Switches a type off through just one key of its pair: for the domain enableduserhome is no while
// domainjoined stays yes, for the directory service ldapbinded is no while enableluserhome stays
// yes. A single key set to yes is thus shown not to be enough. The upper-case YES in the domain
// pair makes the tests depend on a comparison without regard to case.
std::string SettingsFor(int switches) {
    std::string s = "userHomeEnable=\"yes\"\n";
    s += (switches & kDomain) ? "domainjoined=\"yes\"\nenableduserhome=\"YES\"\n"
                              : "domainjoined=\"yes\"\nenableduserhome=\"no\"\n";
    s += (switches & kLdap) ? "ldapbinded=\"yes\"\nenableluserhome=\"yes\"\n"
                            : "ldapbinded=\"no\"\nenableluserhome=\"yes\"\n";
    return s;
}

class ChrootUserEnumTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        // Has both a backslash and an '@', so it shows which mark decides: the name is expected
        // among the domain accounts, not the directory-service ones.
        users.push_back({"CORP\\ann@corp.example", 10003, 30000, "/share/homes/ann"});
        SetAccounts(users, varntest::DefaultGroups());
        list_.reset(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list_);
    }

    Items ListItems() const { return Items(list_->ppszItem, list_->ppszItem + list_->nCount); }

    // Empties the list, then pushes the items in order; duplicates are kept. A failing ASSERT ends
    // this helper only, and the test itself goes on.
    void Fill(const Items &items) {
        VLIBCSzListRemoveAll(list_.get());
        for (const auto &item : items)
            ASSERT_EQ(VLIBCSzListPush(list_.addr(), item.c_str()), 0);
    }

    varn::List list_;
};

struct EnumCase {
    const char *what;
    int flags;
    // Null and the empty string both mean no filter, here and for the domain.
    const char *substr;
    const char *domain;
    int switches;
    // Doubles as the expected return value, because the list is empty before each call and the
    // result is the number of items it then holds.
    Items added;
};

TEST_F(ChrootUserEnumTest, ClassifiesFiltersAndMergesByTypeAndSwitches) {
    WriteFile(kRules, kRuleFile);
    // In the order of the rule file: uids 10001, 10002 and 10003, the last of them after the
    // directory-service account 20001.
    const Items domain_users = {"OFFICE\\clerk", "OFFICE\\boss", "CORP\\ann@corp.example"};
    // The flag bits are 1 for local, 2 for domain and 8 for directory-service accounts; 10 is 2 +
    // 8 and 11 adds local. With both 2 and 8 set only one of the two types is listed, the domain
    // if its switches are on. Clerk appears once although uid 501 has two home rules, and uid 999
    // is passed over for want of an account.
    const EnumCase cases[] = {
        {"local home rules only", 1, nullptr, nullptr, kBoth, {"clerk"}},
        {"flags 0 add nothing", 0, nullptr, nullptr, kBoth, {}},
        {"domain accounts, a name with '@' after the backslash included", 2, nullptr, nullptr,
         kBoth, domain_users},
        {"domain accounts need both keys", 2, nullptr, nullptr, kLdap, {}},
        {"directory-service accounts", 8, nullptr, nullptr, kBoth, {"clerk@corp.example"}},
        {"directory-service accounts need both keys", 8, nullptr, nullptr, kDomain, {}},
        {"10: the domain type takes precedence", 10, nullptr, nullptr, kBoth, domain_users},
        {"10: directory service when the domain is off",
         10,
         nullptr,
         nullptr,
         kLdap,
         {"clerk@corp.example"}},
        {"10: nothing when both are off", 10, nullptr, nullptr, kNone, {}},
        {"11: local first, then domain",
         11,
         nullptr,
         nullptr,
         kBoth,
         {"clerk", "OFFICE\\clerk", "OFFICE\\boss", "CORP\\ann@corp.example"}},
        {"11: local, then directory service",
         11,
         nullptr,
         nullptr,
         kLdap,
         {"clerk", "clerk@corp.example"}},
        {"other bits are ignored", 1 | 4 | 16, nullptr, nullptr, kBoth, {"clerk"}},
        {"empty domain filter", 2, "", "", kBoth, domain_users},
        {"domain filter is exact", 2, nullptr, "OFFICE", kBoth, {"OFFICE\\clerk", "OFFICE\\boss"}},
        {"domain filter is case-sensitive", 2, nullptr, "office", kBoth, {}},
        {"domain of the mixed name", 2, nullptr, "CORP", kBoth, {"CORP\\ann@corp.example"}},
        {"substring of the user part, any case", 2, "CLE", nullptr, kBoth, {"OFFICE\\clerk"}},
        {"substring never searches the domain part", 2, "OFF", nullptr, kBoth, {}},
        {"both domain filters", 2, "o", "OFFICE", kBoth, {"OFFICE\\boss"}},
        {"substring on a local name", 1, "ERK", nullptr, kBoth, {"clerk"}},
        {"substring that no local name holds", 1, "boss", nullptr, kBoth, {}},
        {"domain filter never applies to local names", 1, nullptr, "OFFICE", kBoth, {"clerk"}},
        {"nor to directory-service names", 8, nullptr, "OFFICE", kBoth, {"clerk@corp.example"}},
        {"substring on the whole directory-service name",
         8,
         "CORP.EX",
         nullptr,
         kBoth,
         {"clerk@corp.example"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(SettingsFor(c.switches));
        Fill({});
        EXPECT_EQ(VARNFTPChrootUserEnum(list_.addr(), c.flags, c.substr, c.domain),
                  static_cast<int>(c.added.size()));
        EXPECT_EQ(ListItems(), c.added);
        EXPECT_EQ(list_->nOption, 0);
    }
    EXPECT_TRUE(LogTexts().empty()) << "skipped rules are not reported";
}

TEST_F(ChrootUserEnumTest, KeepsWhatTheCallersListHeld) {
    WriteFile(kRules, kRuleFile);
    WriteSettings(SettingsFor(kBoth));
    // The return value is the size of the whole list, held items included: {clerk, backup} with
    // flags 1 gives 2 though nothing is added, and {Clerk} gives 2 because clerk counts as a
    // different name.
    struct HeldCase {
        Items held;
        int flags;
        Items after;
    } cases[] = {
        {{"zed"}, 1, {"zed", "clerk"}},
        {{"clerk", "backup"}, 1, {"clerk", "backup"}}, // the union adds no second clerk
        {{"Clerk"}, 1, {"Clerk", "clerk"}},            // the union compares exactly
        {{"zed", "zed"}, 0, {"zed", "zed"}},
        {{"zed"}, 3, {"zed", "clerk", "OFFICE\\clerk", "OFFICE\\boss", "CORP\\ann@corp.example"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held));
        Fill(c.held);
        // Set after Fill, so the items are pushed onto a plain list; the case that holds zed twice
        // needs both to arrive.
        list_->nOption = VLIBSZLIST_OPT_UNIQUE; // a set before the call is a list after it
        EXPECT_EQ(VARNFTPChrootUserEnum(list_.addr(), c.flags, nullptr, nullptr),
                  static_cast<int>(c.after.size()));
        EXPECT_EQ(ListItems(), c.after);
        EXPECT_EQ(list_->nOption, 0);
    }
}

TEST_F(ChrootUserEnumTest, WithoutRuleFileTheListStaysAsItWas) {
    WriteSettings(SettingsFor(kBoth));
    Fill({"a", "b"});
    // A missing rule file counts as having no rules: the result is the 2 items held, not -1. A
    // file that cannot be read is an error instead, as EachFailingStep shows.
    EXPECT_EQ(VARNFTPChrootUserEnum(list_.addr(), 11, nullptr, nullptr), 2);
    EXPECT_EQ(ListItems(), (Items{"a", "b"}));
}

TEST_F(ChrootUserEnumTest, SwitchesAreReadOnlyForTheRequestedTypes) {
    WriteFile(kRules, kRuleFile);
    WriteSettings(SettingsFor(kBoth));
    struct ReadCase {
        int flags;
        int switches;
        // A switch pair is read key by key. With flags 10 and kBoth the two domain keys settle the
        // matter, giving 2; with kLdap the domain pair fails on its second key and the two
        // directory keys follow, giving 4.
        int checks; // key checks made
    } cases[] = {
        {1, kBoth, 0},  {0, kBoth, 0},  {2, kBoth, 2},
        {8, kBoth, 2},  {10, kBoth, 2}, // the domain pair decides, the directory pair is not read
        {10, kLdap, 4},                 // enableduserhome fails the domain pair after two reads
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        WriteSettings(SettingsFor(c.switches));
        Fill({});
        varntest::ResetCallCounts();
        ASSERT_GE(VARNFTPChrootUserEnum(list_.addr(), c.flags, nullptr, nullptr), 0);
        EXPECT_EQ(varntest::CallCount("VLIBCFileCheckKeyValue"), c.checks);
    }
}

struct FailureCase {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    int flags;
    const char *log;  // regex of the one line logged; null: nothing logged by this module
    // Two patterns occur: the platform's own error is left in place, with the file name injected,
    // or the module sets ERR_SUBCALL under its own name.
    int error;        // last error afterwards
    const char *file; // its file
    Items after;      // the caller's list afterwards
};

TEST_F(ChrootUserEnumTest, EachFailingStep) {
    WriteFile(kRules, kRuleFile);
    WriteSettings(SettingsFor(kBoth));
    const char *alloc_log = R"(ftp_chroot_user_enum \(\d+\) Failed to malloc for list\.)";
    // The number 32512 is 0x7F00, the error the injected fault leaves behind, printed in decimal.
    const char *push_log = R"(ftp_chroot_user_enum\(\d+\) VLIBCSzListPush failed!! err=\[32512\])";
    const char *or_log = R"(ftp_chroot_user_enum\(\d+\) VLIBCSzListOr failed!! err=\[32512\])";
    const char *lookup_log =
        R"(ftp_chroot_user_enum\(\d+\) VARNUserGetByUID failed!! uid=\[10002\] err=\[32512\])";
    // A skip count lets that many allocations pass first, so the rows depend on the order in which
    // the module allocates: split list, local, domain, directory service, then rule list. A new
    // allocation in between shifts the counts after it.
    const char *alloc = "VLIBCSzListAlloc";
    const int injected = kInjectedError;
    const char *ours = "ftp_chroot_user_enum";
    // clang-format off
    const FailureCase cases[] = {
        {"split list", alloc, {.skip = 0}, 11, alloc_log, injected, "injected", {"held"}},
        {"local list", alloc, {.skip = 1}, 11, alloc_log, injected, "injected", {"held"}},
        {"domain list", alloc, {.skip = 2}, 11, alloc_log, injected, "injected", {"held"}},
        {"directory-service list", alloc, {.skip = 3}, 11, alloc_log, injected, "injected",
         {"held"}},
        {"rule list", alloc, {.skip = 4}, 11, nullptr, ERR_SUBCALL, ours, {"held"}},
        {"rule file unreadable", "VLIBCFileReadLines", {}, 11, nullptr, ERR_SUBCALL, ours,
         {"held"}},
        {"a uid lookup failing otherwise than for want of an account", "VARNUserGetByUID",
         {.match = "10002"}, 11, lookup_log, ERR_SUBCALL, ours, {"held"}},
        {"push of a collected name", "VLIBCSzListPush", {.match = "OFFICE\\boss"}, 11, push_log,
         injected, "injected", {"held"}},
        {"merge of the local names", "VLIBCSzListOr", {}, 11, or_log, injected, "injected",
         {"held"}},
        {"merge of the domain names keeps the local ones", "VLIBCSzListOr", {.skip = 1}, 11,
         or_log, injected, "injected", {"held", "clerk"}},
        {"merge of the directory-service names", "VLIBCSzListOr", {}, 8, or_log, injected,
         "injected", {"held"}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled before the fault is armed, because Fill pushes through the same VLIBCSzListPush.
        Fill({"held"});
        varntest::DisarmFaults();
        varntest::ClearLogs();
        ArmFault(c.symbol, c.fault);
        EXPECT_EQ(VARNFTPChrootUserEnum(list_.addr(), c.flags, nullptr, nullptr), -1);
        varntest::DisarmFaults();
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.file);
        // Names merged before the failure stay. When the second VLIBCSzListOr fails, the local
        // merge is already done and the list holds held and clerk; a failure during collection or
        // at the first merge leaves it untouched.
        EXPECT_EQ(ListItems(), c.after);
        EXPECT_EQ(list_->nOption, 0) << "the caller's list is never left a set";
        // Hides the outer ours, which is the module's name. Lines of other modules are left out,
        // since the rule reader may log its own message, as it does when the rule file cannot be
        // read.
        std::vector<std::string> ours;
        for (const auto &line : LogTexts())
            if (line.find("ftp_chroot_user_enum") != std::string::npos)
                ours.push_back(line);
        if (c.log == nullptr) {
            EXPECT_TRUE(ours.empty()) << ::testing::PrintToString(ours);
        } else {
            ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(LogTexts());
            EXPECT_TRUE(std::regex_match(ours[0], std::regex(c.log))) << ours[0];
        }
    }
}

TEST_F(ChrootUserEnumTest, RefusesMissingListsQuietly) {
    // Plants a recognisable last error, so that a call which sets none can be told from one that
    // clears it.
    VLIBCErrSetEx(0x1234, "before", 7);
    VLIBSZLIST *none = nullptr;
    EXPECT_EQ(VARNFTPChrootUserEnum(nullptr, 11, nullptr, nullptr), -1);
    EXPECT_EQ(VARNFTPChrootUserEnum(&none, 11, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x1234) << "no last error is set";
    EXPECT_TRUE(LogTexts().empty());
}

// One uid lookup per home rule, whatever the flags; the rest are never looked up.
TEST_F(ChrootUserEnumTest, LooksUpOnlyHomeRules) {
    WriteFile(kRules, kRuleFile);
    WriteSettings(SettingsFor(kNone));
    // Flags 0 ask for no type, yet the uid of each home rule is still resolved. Uid 501 stands in
    // two rules and is looked up twice, so results are not remembered between rules.
    ASSERT_EQ(VARNFTPChrootUserEnum(list_.addr(), 0, nullptr, nullptr), 0);
    // 501, 999, 10001, 10002, 20001, 10003 and 501 again
    EXPECT_EQ(varntest::CallCount("VARNUserGetByUID"), 7);
}

} // namespace
