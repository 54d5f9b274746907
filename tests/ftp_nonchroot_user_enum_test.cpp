// Listing the accounts not confined to their home directory: the effective types, the
// platform enumerations, the removal of guest and of the chrooted names, and each failing step.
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

// Home rules for clerk, OFFICE\clerk and clerk@corp.example; ftp is confined to a share only,
// which does not make it chrooted here.
constexpr char kRuleFile[] = "user:501:/home\n"
                             "user:10001:/home\n"
                             "user:20001:/home\n"
                             "user:504:/public\n";

// These bits tell SettingsFor which services to switch on, and kBoth is kDomain | kLdap. They are
// not the account-type flags given to the call: there 2 asks for domain accounts and 8 for
// directory-service ones, so kLdap and flag 2 share a number but not a meaning.
enum Switches { kNone = 0, kDomain = 1, kLdap = 2, kBoth = 3 };

// Each service is switched off by one key while its other key stays "yes": the domain by
// domainjoined, the directory service by enableluserhome. A row with a service off thus shows that
// one missing half is enough to rule its accounts out.
std::string SettingsFor(int switches) {
    std::string s;
    s += (switches & kDomain) ? "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n"
                              : "domainjoined=\"no\"\nenableduserhome=\"yes\"\n";
    s += (switches & kLdap) ? "ldapbinded=\"yes\"\nenableluserhome=\"yes\"\n"
                            : "ldapbinded=\"yes\"\nenableluserhome=\"no\"\n";
    return s;
}

// Tests fill list_ with what the caller already holds, pick the settings with SettingsFor and
// compare the whole list after the call. Accounts and rules stay the same for all tests, so a row
// differs only in its switches, arguments, held names and armed fault.
class NonChrootUserEnumTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        users.push_back({"ann@corp.example", 20002, 40000, "/share/homes/ann"});
        SetAccounts(users, varntest::DefaultGroups());
        WriteFile(kRules, kRuleFile);
        list_.reset(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list_);
    }

    // Copies the entries into strings, so comparisons go by text and order and also see empty and
    // repeated entries.
    Items ListItems() const { return Items(list_->ppszItem, list_->ppszItem + list_->nCount); }

    // Empties the list first, which lets the rows of a table share one list. ASSERT_EQ returns
    // from this helper only, so a failed push does not end the calling test.
    void Fill(const Items &items) {
        VLIBCSzListRemoveAll(list_.get());
        for (const auto &item : items)
            ASSERT_EQ(VLIBCSzListPush(list_.addr(), item.c_str()), 0);
    }

    varn::List list_;
};

// `after` also gives the expected return value: the call returns the size of the whole list, held
// names included. {"clerk"} growing to {"clerk", "backup", "ftp"} means 3.
struct EnumCase {
    const char *what;
    int flags;
    // Matched without regard to case, so "ACK" finds backup. It narrows the enumeration only;
    // "erk" finds clerk, which is then removed as chrooted, and the list ends up empty.
    const char *substr;
    const char *domain;
    int switches;
    // Held names are not exempt from the removals, which search the list from its front.
    Items held; // the caller's list before
    Items after;
};

// The steps are enumerate, remove guest, remove the chrooted names; each name removed takes out
// its first match in any case. Held {"CLERK", "x"} with flags 1 grows by clerk, backup, guest and
// ftp. Guest goes, then the chrooted clerk takes out CLERK at the front, which leaves x, clerk,
// backup, ftp.
TEST_F(NonChrootUserEnumTest, ListsTheAccountsLessGuestAndTheChrooted) {
    const EnumCase cases[] = {
        {"local accounts", 1, nullptr, nullptr, kBoth, {}, {"backup", "ftp"}},
        {"domain accounts", 2, nullptr, nullptr, kBoth, {}, {"OFFICE\\boss"}},
        {"local and domain", 3, nullptr, nullptr, kBoth, {}, {"backup", "ftp", "OFFICE\\boss"}},
        {"directory-service accounts", 8, nullptr, nullptr, kBoth, {}, {"ann@corp.example"}},
        {"10: the domain type takes precedence", 10, nullptr, nullptr, kBoth, {}, {"OFFICE\\boss"}},
        {"10: directory service when the domain is off",
         10,
         nullptr,
         nullptr,
         kLdap,
         {},
         {"ann@corp.example"}},
        {"11 with both on", 11, nullptr, nullptr, kBoth, {}, {"backup", "ftp", "OFFICE\\boss"}},
        {"11 with the domain off",
         11,
         nullptr,
         nullptr,
         kLdap,
         {},
         {"backup", "ftp", "ann@corp.example"}},
        {"flags 0", 0, nullptr, nullptr, kBoth, {"x"}, {"x"}},
        {"domain off and 8 not asked: only guest goes",
         2,
         nullptr,
         nullptr,
         kLdap,
         {"Guest", "x", "clerk"},
         {"x", "clerk"}},
        {"substring on local names", 1, "ACK", nullptr, kBoth, {}, {"backup"}},
        {"substring matching a chrooted name", 1, "erk", nullptr, kBoth, {}, {}},
        {"substring on domain user parts", 2, "O", nullptr, kBoth, {}, {"OFFICE\\boss"}},
        {"domain filter", 2, nullptr, "OFFICE", kBoth, {}, {"OFFICE\\boss"}},
        {"domain filter of another domain", 2, nullptr, "LAB", kBoth, {}, {}},
        {"guest in any case: GUEST", 0, nullptr, nullptr, kBoth, {"a", "GUEST", "b"}, {"a", "b"}},
        {"guest in any case: gUeSt", 0, nullptr, nullptr, kBoth, {"gUeSt"}, {}},
        {"only the first guest goes", 0, nullptr, nullptr, kBoth, {"guest", "Guest"}, {"Guest"}},
        {"guest among the enumerated",
         1,
         nullptr,
         nullptr,
         kBoth,
         {"GUEST"},
         {"backup", "guest", "ftp"}},
        {"a chrooted name removes its first match, any case",
         1,
         nullptr,
         nullptr,
         kBoth,
         {"CLERK", "x"},
         {"x", "clerk", "backup", "ftp"}},
        {"a name held twice keeps one entry",
         1,
         nullptr,
         nullptr,
         kBoth,
         {"clerk"},
         {"clerk", "backup", "ftp"}},
        {"names held before stay",
         3,
         nullptr,
         nullptr,
         kBoth,
         {"zed", "OFFICE\\boss"},
         {"zed", "OFFICE\\boss", "backup", "ftp", "OFFICE\\boss"}},
        {"an empty entry is kept",
         1,
         nullptr,
         nullptr,
         kBoth,
         {"", "clerk"},
         {"", "clerk", "backup", "ftp"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(SettingsFor(c.switches));
        Fill(c.held);
        EXPECT_EQ(VARNFTPNonChrootUserEnum(list_.addr(), c.flags, c.substr, c.domain),
                  static_cast<int>(c.after.size()));
        EXPECT_EQ(ListItems(), c.after);
    }
    // The log is not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(NonChrootUserEnumTest, RunsNoEnumerationWhenNoTypeIsOn) {
    WriteSettings(SettingsFor(kNone));
    Fill({"guest", "a"});
    // With both services off, 2 | 8 leaves no effective type, yet the removal of guest still runs:
    // two held entries become one, hence the result 1.
    EXPECT_EQ(VARNFTPNonChrootUserEnum(list_.addr(), 2 | 8, nullptr, nullptr), 1);
    EXPECT_EQ(ListItems(), Items{"a"});
    // An unchanged list could also come from an enumeration that found nothing; the call counts
    // show that none was started.
    for (const char *symbol : {"VARNUserEnum", "VARNUserEnumBySubstr", "VARNWinsDomainUserEnum",
                               "VARNWinsDomainUserEnumBySubstr"})
        EXPECT_EQ(varntest::CallCount(symbol), 0) << symbol;
}

// Every single-character text and the empty text are held, so no marker can stand in for the
// removed entries; they are removed one by one and the result is the same.
TEST_F(NonChrootUserEnumTest, RemovesChrootedNamesAmongEveryShortText) {
    WriteSettings(SettingsFor(kBoth));
    Items held = {""};
    // Starts at 1 because a zero byte would end the C string and give a second empty text. With ""
    // and the last name the list holds 257 entries.
    for (int c = 1; c < 256; ++c)
        held.push_back(std::string(1, static_cast<char>(c)));
    held.push_back("Clerk");
    Fill(held);
    // Drops the held "Clerk", the first match for the chrooted clerk, while the enumerated "clerk"
    // behind it stays: 256 held entries and 3 enumerated ones make 259.
    Items expected(held.begin(), held.end() - 1);
    expected.insert(expected.end(), {"clerk", "backup", "ftp"});
    EXPECT_EQ(VARNFTPNonChrootUserEnum(list_.addr(), 1, nullptr, nullptr),
              static_cast<int>(expected.size()));
    EXPECT_EQ(ListItems(), expected);
}

// `after` records how far the call got. Earlier steps are not undone: local names already appended
// stay when the domain enumeration fails, and guest stays removed when a later step fails.
struct FailureCase {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    int flags;
    const char *substr;
    std::string log; // regex of the line this module logs
    Items after;
    // Differs for the failing uid lookup, where the chroot listing leaves ERR_SUBCALL in place of
    // the injected error.
    int error = kInjectedError; // the last error afterwards
};

TEST_F(NonChrootUserEnumTest, EachFailingStep) {
    WriteSettings(SettingsFor(kBoth));
    // The messages of the platform calls name the function, those of the steps the module.
    auto call_log = [](const char *call) {
        return std::string(R"(VARNFTPNonChrootUserEnum\(\d+\) )") + call +
               R"( failed!! err=\[32512\])";
    };
    // Expected both when removing guest fails and when VLIBCSzListSub fails for the chrooted
    // names; only `after` tells the two apart.
    const std::string remove_log = call_log("VLIBCSzListRemove");
    // The order for flags 3: held entries, local accounts, then domain accounts. Flags 11 gives
    // the same list here, as the domain is on and 8 drops out.
    const Items enumerated = {"held", "clerk",         "backup",      "guest",
                              "ftp",  "OFFICE\\clerk", "OFFICE\\boss"};
    const Items less_guest = {"held", "clerk", "backup", "ftp", "OFFICE\\clerk", "OFFICE\\boss"};
    // clang-format off
    const FailureCase cases[] = {
        {"chroot list not allocated", "VLIBCSzListAlloc", {}, 3, nullptr,
         R"(ftp_nonchroot_user_enum:\d+ Failed to VLIBCSzListAlloc\(\))", {"held"}},
        {"local enumeration", "VARNUserEnum", {}, 3, nullptr, call_log("VARNUserEnum"),
         {"held"}},
        {"local enumeration by substring", "VARNUserEnumBySubstr", {}, 3, "o",
         call_log("VARNUserEnumBySubstr"), {"held"}},
        {"domain enumeration keeps the local names", "VARNWinsDomainUserEnum", {}, 3, nullptr,
         call_log("VARNWinsDomainUserEnum"), {"held", "clerk", "backup", "guest", "ftp"}},
        {"domain enumeration by substring", "VARNWinsDomainUserEnumBySubstr", {}, 2, "o",
         call_log("VARNWinsDomainUserEnumBySubstr"), {"held"}},
        {"removal of guest", "VLIBCSzListRemove", {}, 3, nullptr, remove_log, enumerated},
        {"chroot listing", "VLIBCSzListAlloc", {.skip = 1}, 3, nullptr,
         R"(ftp_nonchroot_user_enum:\d+ Failed to VARNFTPChrootUserEnum\(\))", less_guest},
        {"a uid lookup of the chroot listing", "VARNUserGetByUID", {.match = "20001"}, 11,
         nullptr, R"(ftp_nonchroot_user_enum:\d+ Failed to VARNFTPChrootUserEnum\(\))",
         less_guest, ERR_SUBCALL},
        {"removal of the chrooted names leaves every entry intact", "VLIBCSzListSub", {}, 3,
         nullptr, remove_log, less_guest},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fill({"held"});
        varntest::DisarmFaults();
        varntest::ClearLogs();
        // Armed after Fill, so the fault meets only calls made by the function under test. With
        // .skip = 1 its own VLIBCSzListAlloc succeeds and the next one, inside the chroot listing,
        // fails.
        ArmFault(c.symbol, c.fault);
        EXPECT_EQ(VARNFTPNonChrootUserEnum(list_.addr(), c.flags, c.substr, nullptr), -1);
        varntest::DisarmFaults();
        EXPECT_EQ(VLIBCErrGet(), c.error) << "the platform's last error is kept";
        EXPECT_EQ(ListItems(), c.after);
        // The functions called may log lines of their own. This module's lines carry either its
        // file name (nonchroot) or its function name (NonChroot), and exactly one is expected.
        std::vector<std::string> ours;
        for (const auto &line : LogTexts())
            if (line.find("nonchroot") != std::string::npos ||
                line.find("NonChroot") != std::string::npos)
                ours.push_back(line);
        ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(LogTexts());
        EXPECT_TRUE(std::regex_match(ours[0], std::regex(c.log))) << ours[0];
    }
}

// The removal of chrooted names when every entry is a single character or empty goes entry by
// entry; a failure there is reported the same way.
TEST_F(NonChrootUserEnumTest, FailingEntryByEntryRemoval) {
    WriteSettings(SettingsFor(kBoth));
    Items held = {""};
    for (int c = 1; c < 256; ++c)
        held.push_back(std::string(1, static_cast<char>(c)));
    held.push_back("clerk");
    Fill(held);
    ArmFault("VLIBCSzListRemove", {.skip = 1}); // the guest removal goes through
    EXPECT_EQ(VARNFTPNonChrootUserEnum(list_.addr(), 1, nullptr, nullptr), -1);
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_TRUE(std::regex_match(
        LogTexts()[0],
        std::regex(R"(VARNFTPNonChrootUserEnum\(\d+\) VLIBCSzListRemove failed!! err=\[32512\])")));
    // Guest was already removed when the second removal failed, but no chrooted name was: the held
    // "clerk" and the enumerated one are both still there.
    Items expected = held;
    expected.insert(expected.end(), {"clerk", "backup", "ftp"});
    EXPECT_EQ(ListItems(), expected);
}

// Both forms of a missing list, a null address and the address of a null pointer, return -1
// without logging or touching the last error. The value set beforehand proves the latter;
// VARNFTPShareEnum, by contrast, sets ERR_BAD_PARAM and logs.
TEST_F(NonChrootUserEnumTest, RefusesMissingListsQuietly) {
    VLIBCErrSetEx(0x1234, "before", 7);
    VLIBSZLIST *none = nullptr;
    EXPECT_EQ(VARNFTPNonChrootUserEnum(nullptr, 11, nullptr, nullptr), -1);
    EXPECT_EQ(VARNFTPNonChrootUserEnum(&none, 11, nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x1234);
    EXPECT_TRUE(LogTexts().empty());
}

} // namespace
