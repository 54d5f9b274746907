// Shares of libvarnsdk: the registry /etc/varn/shares.conf below the test root.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnsdk.h"

namespace {

using Names = std::vector<std::string>;

// The fault cases further down pass the tail of this path, shares.conf, as their match text, so a
// renamed registry has to be renamed there as well.
constexpr char kRegistry[] = "/etc/varn/shares.conf";

// Comments, blanks around names and values, CRLF line ends, and two names that differ only
// in case.
constexpr char kShares[] = "; shares of the appliance\n"
                           "[public]\n"
                           "path = /share/public\n"
                           "deny = guest\n"
                           "read = ftp , backup\n"
                           "write=clerk\n"
                           "\n"
                           "# staff only\n"
                           "[ staff ]\r\n"
                           "path=/share/staff\r\n"
                           "write = clerk,ftp\r\n"
                           "deny = backup, ftp\r\n"
                           "[Public]\n"
                           "path=/share/Public\n"
                           "read=,,FTP,\n"
                           "[open]\n"
                           "path=/share/open\n";

// Every test starts with a list that already holds one item, "kept". A call that replaced or
// cleared the caller's list instead of appending to it would lose that item and fail in
// Appended().
class SdkShareTest : public varntest::SysRootTest {
protected:
    // The base set-up runs first. A failed ASSERT here keeps the test body from running, so the
    // tests can use list_ without checking it again.
    void SetUp() override {
        SysRootTest::SetUp();
        list_.reset(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list_);
        ASSERT_EQ(VLIBCSzListPush(list_.addr(), "kept"), 0);
    }

    // Returns what was added behind "kept". The range starts at index 1, so the list must hold at
    // least one item. The checks are EXPECT because an ASSERT cannot return from a function that
    // has a result.
    Names Appended() const {
        EXPECT_GE(list_->nCount, 1);
        EXPECT_STREQ(list_->ppszItem[0], "kept");
        return Names(list_->ppszItem + 1, list_->ppszItem + list_->nCount);
    }

    varn::List list_;
};

// "public" and "Public" count as two shares. The second call adds the same four names again, which
// gives eight: enumeration neither clears the list nor drops duplicates.
TEST_F(SdkShareTest, EnumerationListsEveryShareInFileOrder) {
    WriteFile(kRegistry, kShares);
    EXPECT_EQ(VARNShareEnum(list_.addr(), 0), 4);
    EXPECT_EQ(VARNShareEnum(list_.addr(), 0x7fff), 4); // flags select nothing
    EXPECT_EQ(Appended(),
              (Names{"public", "staff", "Public", "open", "public", "staff", "Public", "open"}));
}

// A registry that does not exist is an empty one: enumeration succeeds with 0 and a lookup reports
// an unknown share. A registry that exists but cannot be opened is an error instead, see
// RegistryFailures().
TEST_F(SdkShareTest, AMissingRegistryHasNoShares) {
    EXPECT_EQ(VARNShareEnum(list_.addr(), 0), 0);
    EXPECT_EQ(Appended(), Names{});
    varn::Share share;
    EXPECT_EQ(VARNShareGet("public", share.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_NO_SUCH_SHARE);
    // A failed lookup into an empty pointer must not leave a record behind.
    EXPECT_EQ(share.get(), nullptr);
}

// One record pointer serves a loop of lookups; an unknown share leaves the record whole.
TEST_F(SdkShareTest, LookupsFillOneRecordInTurn) {
    WriteFile(kRegistry, kShares);
    struct Case {
        const char *name;
        const char *path;
    };
    const Case cases[] = {{"public", "/share/public"},
                          {"staff", "/share/staff"},
                          {"Public", "/share/Public"},
                          {"open", "/share/open"}};
    // The pointer starts null, so the first lookup provides the record. Later lookups receive that
    // record and must refill it in place, which the comparison with `first` checks.
    VARNSHARE *share = nullptr;
    ASSERT_EQ(VARNShareGet("open", &share), 0);
    VARNSHARE *first = share;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VARNShareGet(c.name, &share), 0);
        EXPECT_EQ(share, first);
        EXPECT_STREQ(share->szName, c.name);
        EXPECT_STREQ(share->szPath, c.path);
        // Near misses of real names: other case, a prefix, a leading blank, nothing. Blanks are
        // trimmed from names in the registry, as in "[ staff ]", but not from the name asked for.
        for (const char *unknown : {"PUBLIC", "publi", " public", ""}) {
            SCOPED_TRACE(unknown);
            // Clearing the last error first proves that the code seen below was set by this lookup
            // and not left by the one before.
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VARNShareGet(unknown, &share), -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_NO_SUCH_SHARE);
            EXPECT_STREQ(VLIBCErrorGetFile(), "varnsdk_share");
            EXPECT_STREQ(share->szName, c.name);
            EXPECT_STREQ(share->szPath, c.path);
        }
    }
    // One free is enough for all the lookups, since they shared one record. Freeing null is
    // allowed.
    VARNShareFree(share);
    VARNShareFree(nullptr);
}

// The strongest list that names the account decides. In "staff", ftp is in both write and deny and
// gets DENY; clerk is only in write and gets WRITE.
TEST_F(SdkShareTest, PrivilegesDenyOverWriteOverRead) {
    WriteFile(kRegistry, kShares);
    struct Case {
        const char *share;
        const char *account;
        int priv;
    };
    // Accounts are compared with whole, trimmed list entries and with regard to case. "ftp ,
    // backup" therefore grants READ to ftp and backup, but nothing to "FTP" or to the text "ftp
    // ,". The empty entries of "read=,,FTP," are skipped, and an empty account matches nothing.
    const Case cases[] = {
        {"public", "guest", VARN_SHARE_PRIV_DENY}, {"public", "clerk", VARN_SHARE_PRIV_WRITE},
        {"public", "ftp", VARN_SHARE_PRIV_READ},   {"public", "backup", VARN_SHARE_PRIV_READ},
        {"public", "FTP", VARN_SHARE_PRIV_NONE},   {"public", "nobody", VARN_SHARE_PRIV_NONE},
        {"public", "", VARN_SHARE_PRIV_NONE},      {"public", "ftp ,", VARN_SHARE_PRIV_NONE},
        {"staff", "ftp", VARN_SHARE_PRIV_DENY},    {"staff", "backup", VARN_SHARE_PRIV_DENY},
        {"staff", "clerk", VARN_SHARE_PRIV_WRITE}, {"Public", "FTP", VARN_SHARE_PRIV_READ},
        {"Public", "ftp", VARN_SHARE_PRIV_NONE},   {"open", "ftp", VARN_SHARE_PRIV_NONE},
    };
    varn::Share share;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.share) + " " + c.account);
        // The same record is refilled for each row, so a failed lookup must stop the test: the
        // privilege would otherwise be asked of the previous row's share.
        ASSERT_EQ(VARNShareGet(c.share, share.addr()), 0);
        EXPECT_EQ(VARNShareUserPrivGet(c.account, share.get()), c.priv);
    }
}

// A name given twice is one share whose first value of each key wins; a broken header ends
// its section; lines outside any section or without '=' are ignored.
TEST_F(SdkShareTest, RegistryParsingRules) {
    // The first path stands before any section and belongs to no share. "[media" has no closing
    // bracket, so it ends docs and its deny=clerk goes nowhere. "[]" adds no share. The second
    // "[docs]" continues the first one and gives it deny=ftp.
    WriteFile(kRegistry, "path=/nowhere\n"
                         "[docs]\n"
                         "path=/share/docs\n"
                         "path=/share/other\n"
                         "just some words\n"
                         "[media\n"
                         "deny=clerk\n"
                         "[]\n"
                         "[docs]\n"
                         "deny=ftp\n"
                         "[ftp-deny]\n"
                         "path=/share/x\n"
                         "deny=clerk\n"
                         "deny=ftp\n"
                         "[no-folder]\n"
                         "[relative]\n"
                         "path=share/rel\n"
                         "[last]\n"
                         "path=/share/last"); // no newline at the end
    // Five shares come from eight lines that begin with a bracket: the two docs headers count
    // once, at the place of the first, and "[media" and "[]" do not count.
    EXPECT_EQ(VARNShareEnum(list_.addr(), 0), 5);
    EXPECT_EQ(Appended(), (Names{"docs", "ftp-deny", "no-folder", "relative", "last"}));

    varn::Share share;
    ASSERT_EQ(VARNShareGet("docs", share.addr()), 0);
    EXPECT_STREQ(share->szPath, "/share/docs");
    EXPECT_EQ(VARNShareUserPrivGet("ftp", share.get()), VARN_SHARE_PRIV_DENY);
    // Would be DENY if the deny=clerk below the broken header were still credited to docs.
    EXPECT_EQ(VARNShareUserPrivGet("clerk", share.get()), VARN_SHARE_PRIV_NONE);
    ASSERT_EQ(VARNShareGet("ftp-deny", share.addr()), 0);
    // Only the first deny line of the section counts, and it names clerk, so the later deny=ftp
    // has no effect.
    EXPECT_EQ(VARNShareUserPrivGet("ftp", share.get()), VARN_SHARE_PRIV_NONE);
    ASSERT_EQ(VARNShareGet("last", share.addr()), 0);
    EXPECT_STREQ(share->szPath, "/share/last");

    // The record holds the folder as the registry does, even one that cannot confine: the
    // resolution of a chroot path refuses it, and a listing of shares still shows the share.
    for (auto [name, path] : {std::pair{"no-folder", ""}, std::pair{"relative", "share/rel"}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(VARNShareGet(name, share.addr()), 0);
        EXPECT_STREQ(share->szName, name);
        EXPECT_STREQ(share->szPath, path);
    }
}

// A name or path that does not fit is refused with ERR_RANGE rather than cut short, since a
// shortened one could denote another share or folder. A name of exactly VARN_NAME_MAX characters
// is already too long.
TEST_F(SdkShareTest, FieldsTooLongForTheRecordFail) {
    const std::string long_name(VARN_NAME_MAX, 's');
    const std::string long_path = "/share/" + std::string(VARN_PATH_MAX, 'p');
    // Each section has one oversized field and one that fits, so each lookup fails for a single
    // reason.
    WriteFile(kRegistry, "[" + long_name + "]\npath=/share/s\n[deep]\npath=" + long_path + "\n");
    varn::Share share;
    EXPECT_EQ(VARNShareGet(long_name.c_str(), share.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    EXPECT_EQ(VARNShareGet("deep", share.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    EXPECT_EQ(share.get(), nullptr);
}

// One row for Run(). `call` receives both the list and the record address, so that one signature
// serves all three share functions; a row ignores what it does not need.
struct FailureCase {
    const char *what;
    std::function<void()> arm; // or empty
    std::function<int(VLIBSZLIST **, VARNSHARE **)> call;
    int error;
    // Checked twice: as the file of the last error and, when a log line is expected, as the start
    // of that line.
    const char *file;
    const char *log; // expected end of the one log line, or nullptr for none
};

// `skip` is the number of matching calls let through before the fault strikes; with 2, the third
// call fails.
varntest::FaultSpec Fail(int err, const std::string &match = "", int skip = 0) {
    varntest::FaultSpec spec;
    spec.err = err;
    spec.match = match;
    spec.skip = skip;
    return spec;
}

class SdkShareFailureTest : public SdkShareTest {
protected:
    // Each case: -1, the last error, the log line, and the caller's list and record (which
    // holds the share "staff") as they were.
    void Run(const std::vector<FailureCase> &cases) {
        WriteFile(kRegistry, kShares);
        varn::Share share;
        // Fetched before any fault is armed. All rows share this record and the list, so damage
        // done by one row also shows in the rows after it.
        ASSERT_EQ(VARNShareGet("staff", share.addr()), 0);
        for (const FailureCase &c : cases) {
            SCOPED_TRACE(c.what);
            varntest::ClearLogs();
            // Log and last error are emptied for each row; otherwise the traces of the previous
            // row could satisfy the checks.
            VLIBCErrSetEx(0, "", 0);
            // Calling an empty std::function throws, so rows without a fault have to be skipped
            // here.
            if (c.arm)
                c.arm();
            EXPECT_EQ(c.call(list_.addr(), share.addr()), -1);
            // The fault and the changed root are undone before anything is checked, so that
            // neither reaches the checks or the next row. The root is restored for every row,
            // although only one kind of row changes it.
            varntest::DisarmFaults();
            ::setenv("VARN_SYSROOT", root().c_str(), 1);
            EXPECT_EQ(VLIBCErrGet(), c.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), c.file);
            auto logs = varntest::LogTexts();
            if (c.log) {
                // Must be an ASSERT, because the next lines read logs[0].
                ASSERT_EQ(logs.size(), 1u);
                // With a start position of 0, rfind can only match at the beginning, so this tests
                // for a prefix. The text between the prefix and the expected end is not compared.
                EXPECT_EQ(logs[0].rfind(std::string(c.file) + ":", 0), 0u) << logs[0];
                EXPECT_TRUE(logs[0].ends_with(c.log)) << logs[0];
            } else {
                // The message is evaluated only when the check fails, and then there is a first
                // line to show.
                EXPECT_TRUE(logs.empty()) << logs.front();
            }
            // Nothing may have been added, not even by an enumeration that failed halfway.
            EXPECT_EQ(Appended(), Names{});
            ASSERT_NE(share.get(), nullptr);
            EXPECT_STREQ(share->szName, "staff");
            EXPECT_STREQ(share->szPath, "/share/staff");
        }
    }

    // The registry failures that every share operation meets, for `call`.
    std::vector<FailureCase>
    RegistryFailures(const char *module,
                     const std::function<int(VLIBSZLIST **, VARNSHARE **)> &call) {
        // The numbers in the log texts are the Linux values of the injected errors, EACCES 13 and
        // EIO 5. The root of 5000 characters exceeds the Linux path limit of 4096, so no registry
        // path can be built from it; that failure is reported as ERR_SUBCALL without a log line.
        return {
            {"registry cannot be opened",
             [this] { ArmSyscallFault("open", Fail(EACCES, "shares.conf")); }, call, ERR_OPEN,
             module, " failed err=[13]\n"},
            {"registry cannot be read",
             [this] { ArmSyscallFault("read", Fail(EIO, "shares.conf")); }, call, ERR_READ, module,
             " failed err=[5]\n"},
            {"root path too long for any path",
             [] { ::setenv("VARN_SYSROOT", std::string(5000, 'r').c_str(), 1); }, call, ERR_SUBCALL,
             module, nullptr},
        };
    }
};

TEST_F(SdkShareFailureTest, EnumFailures) {
    auto cases =
        RegistryFailures("varnsdk_share", [](auto l, auto) { return VARNShareEnum(l, 0); });
    cases.push_back({"null list address",
                     {},
                     [](auto, auto) { return VARNShareEnum(nullptr, 0); },
                     ERR_BAD_PARAM,
                     "varnsdk_share",
                     " Invaild Argument (NULL != ppsl)=[0]\n"});
    // A valid address that holds a null list is a separate error with its own log text. A local
    // pointer is used so that the fixture's list stays available for the checks.
    cases.push_back({"null list",
                     {},
                     [](auto, auto) {
                         VLIBSZLIST *none = nullptr;
                         return VARNShareEnum(&none, 0);
                     },
                     ERR_BAD_PARAM,
                     "varnsdk_share",
                     " Invaild Argument (NULL != *ppsl)=[0]\n"});
    // "public" and "staff" are appended and the push of "Public" fails. Both names must be taken
    // out again, and the error of the failed push must reach the caller unchanged, without a log
    // line of its own.
    cases.push_back({"an append fails after two names",
                     [] { varntest::ArmFault("VLIBCSzListPush", Fail(0, "", 2)); },
                     [](auto l, auto) { return VARNShareEnum(l, 0); }, varntest::kInjectedError,
                     varntest::kInjectedFile, nullptr});
    Run(cases);
}

// The rows ask for "public" while the record holds "staff", so a lookup that wrote into the record
// before failing would be noticed.
TEST_F(SdkShareFailureTest, GetFailures) {
    auto cases =
        RegistryFailures("varnsdk_share", [](auto, auto s) { return VARNShareGet("public", s); });
    // An unknown share is an ordinary answer: it sets the last error but logs nothing, unlike the
    // bad arguments below.
    cases.push_back({"no such share",
                     {},
                     [](auto, auto s) { return VARNShareGet("nope", s); },
                     ERR_NO_SUCH_SHARE,
                     "varnsdk_share",
                     nullptr});
    cases.push_back({"null name",
                     {},
                     [](auto, auto s) { return VARNShareGet(nullptr, s); },
                     ERR_BAD_PARAM,
                     "varnsdk_share",
                     " Invaild Argument (NULL != pszName)=[0]\n"});
    cases.push_back({"null record address",
                     {},
                     [](auto, auto) { return VARNShareGet("public", nullptr); },
                     ERR_BAD_PARAM,
                     "varnsdk_share",
                     " Invaild Argument (NULL != ppShare)=[0]\n"});
    Run(cases);
}

// The registry failures apply here too because the privilege is read from the registry at each
// call; the record only supplies the share's name. The errors carry a module name different from
// that of the lookups.
TEST_F(SdkShareFailureTest, PrivilegeFailures) {
    auto cases = RegistryFailures("varnsdk_share_priv",
                                  [](auto, auto s) { return VARNShareUserPrivGet("ftp", *s); });
    cases.push_back({"the share went away",
                     {},
                     [](auto, auto s) {
                         // Works on a copy, since Run() checks afterwards that the caller's record
                         // still says "staff". The new name is in no section, as if the share had
                         // been removed after the lookup.
                         VARNSHARE gone = **s;
                         std::snprintf(gone.szName, sizeof gone.szName, "%s", "gone");
                         return VARNShareUserPrivGet("ftp", &gone);
                     },
                     ERR_NO_SUCH_SHARE,
                     "varnsdk_share_priv",
                     nullptr});
    cases.push_back({"null account",
                     {},
                     [](auto, auto s) { return VARNShareUserPrivGet(nullptr, *s); },
                     ERR_BAD_PARAM,
                     "varnsdk_share_priv",
                     " Invaild Argument (NULL != pszAccount)=[0]\n"});
    cases.push_back({"null record",
                     {},
                     [](auto, auto) { return VARNShareUserPrivGet("ftp", nullptr); },
                     ERR_BAD_PARAM,
                     "varnsdk_share_priv",
                     " Invaild Argument (NULL != pShare)=[0]\n"});
    cases.push_back({"unterminated share name",
                     {},
                     [](auto, auto s) {
                         VARNSHARE bad = **s;
                         // Fills the whole array and leaves no terminating zero. The call has to
                         // find this out within the array's bounds and refuse the record before it
                         // uses the name as a string.
                         std::memset(bad.szName, 'x', sizeof bad.szName);
                         return VARNShareUserPrivGet("ftp", &bad);
                     },
                     ERR_BAD_PARAM,
                     "varnsdk_share_priv",
                     " Invaild Argument (pShare->szName terminated)=[0]\n"});
    Run(cases);
}

} // namespace
