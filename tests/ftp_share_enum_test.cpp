// Listing the shares open to FTP: every share not denied to the account "ftp".
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

// Fault specs name only the members they set; GCC 12 would warn about the others.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::kInjectedError;
using varntest::LogTexts;

// A caller's list; the pointer is what the function is given the address of.
struct CallerList {
    VLIBSZLIST *list = VLIBCSzListAlloc(16);
    explicit CallerList(const std::vector<std::string> &items = {}) {
        for (const auto &item : items)
            VLIBCSzListPush(&list, item.c_str());
    }
    ~CallerList() { VLIBCSzListFree(list); }
    CallerList(const CallerList &) = delete;
    CallerList &operator=(const CallerList &) = delete;
};

std::vector<std::string> Items(const VLIBSZLIST *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nCount; ++i)
        items.emplace_back(list->ppszItem[i]);
    return items;
}

// Shares with every kind of privilege for "ftp": read, denied (alone and among others),
// unnamed, write, and denied to someone else only.
const char kShares[] = "[public]\npath=/share/public\nread=ftp,clerk\n\n"
                       "[pxe]\npath=/share/pxe\ndeny=ftp\n\n"
                       "[docs]\npath=/share/docs\n\n"
                       "[upload]\npath=/share/upload\nwrite=ftp\n\n"
                       "[secret]\npath=/share/secret\ndeny=clerk,ftp\nread=ftp\n\n"
                       "[team]\npath=/share/team\ndeny=clerk\n";

class FtpShareEnumTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteFile("/etc/varn/shares.conf", kShares);
    }
};

const std::string kLogPrefix = R"(ftp_share_enum:(\d+) VARNFTPShareEnum\((\d+)\) )";

// Both numbers of a message are the same line; `err` is the last error in decimal.
void ExpectMessage(const std::string &text, const std::string &what, int err = kInjectedError) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(kLogPrefix + what + R"( failed!! err=\[)" + std::to_string(err) + R"(\])")))
        << text;
    EXPECT_EQ(m[1], m[2]);
}

TEST_F(FtpShareEnumTest, ListsSharesNotDeniedToFtp) {
    CallerList caller;
    ASSERT_EQ(VARNFTPShareEnum(&caller.list, 0), 0);
    EXPECT_EQ(Items(caller.list), (std::vector<std::string>{"public", "docs", "upload", "team"}));
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(FtpShareEnumTest, AppendsAfterTheCallersItems) {
    CallerList caller({"first", "docs"});
    ASSERT_EQ(VARNFTPShareEnum(&caller.list, 7), 0);
    EXPECT_EQ(Items(caller.list),
              (std::vector<std::string>{"first", "docs", "public", "docs", "upload", "team"}));
}

// A share whose registry entry has no folder, or one that is not an absolute path, is a share
// all the same: it is listed (confining a login into it is refused by the path resolution).
TEST_F(FtpShareEnumTest, SharesWithoutAnAbsoluteFolderAreListed) {
    WriteFile("/etc/varn/shares.conf",
              std::string("[no-folder]\nread=ftp\n\n[empty]\npath=\n[relative]\npath=share/rel\n"
                          "[dotdot]\npath=/share/../etc\n[denied]\npath=\ndeny=ftp\n") +
                  kShares);
    CallerList caller;
    ASSERT_EQ(VARNFTPShareEnum(&caller.list, 0), 0);
    EXPECT_EQ(Items(caller.list),
              (std::vector<std::string>{"no-folder", "empty", "relative", "dotdot", "public",
                                        "docs", "upload", "team"}));
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(FtpShareEnumTest, NoShares) {
    const char *const registries[] = {nullptr, "", "; no shares yet\n"};
    for (const char *registry : registries) {
        SCOPED_TRACE(registry ? registry : "(no file)");
        if (registry)
            WriteFile("/etc/varn/shares.conf", registry);
        else
            std::remove(Path("/etc/varn/shares.conf").c_str());
        CallerList caller({"kept"});
        ASSERT_EQ(VARNFTPShareEnum(&caller.list, 0), 0);
        EXPECT_EQ(Items(caller.list), std::vector<std::string>{"kept"});
    }
    EXPECT_TRUE(LogTexts().empty());
}

// Every way the listing fails or leaves a share out: result, what the caller's list holds,
// and the message.
TEST_F(FtpShareEnumTest, Failures) {
    const struct {
        const char *name;
        const char *symbol;
        FaultSpec fault;
        int result;
        std::vector<std::string> listed; // after the caller's "kept"
        const char *logged;              // the failing call named by the message, if any
    } cases[] = {
        {"name list not allocated", "VLIBCSzListAlloc", {.match = "512"}, -1, {}, "alloc"},
        {"enumeration fails", "VARNShareEnum", {}, -1, {}, "VARNShareEnum"},
        {"one lookup fails",
         "VARNShareGet",
         {.match = "docs"},
         0,
         {"public", "upload", "team"},
         "VARNShareGet"},
        {"lookup of a denied share fails",
         "VARNShareGet",
         {.match = "pxe"},
         0,
         {"public", "docs", "upload", "team"},
         "VARNShareGet"},
        {"privilege lookup fails",
         "VARNShareUserPrivGet",
         {.times = -1},
         0,
         {"public", "pxe", "docs", "upload", "secret", "team"},
         nullptr},
        {"privilege answers denied for every share",
         "VARNShareUserPrivGet",
         {.times = -1, .ret = 4},
         0,
         {},
         nullptr},
        // The registry's own enumeration appends "upload" first; the second one is ours, after
        // "public" and "docs", which must be taken back.
        {"appending fails",
         "VLIBCSzListPush",
         {.skip = 1, .match = "upload"},
         -1,
         {},
         "VLIBCSzListPush"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CallerList caller({"kept"});
        varntest::DisarmFaults();
        varntest::ClearLogs();
        ArmFault(c.symbol, c.fault);
        VLIBCErrSetEx(0, "", 0);

        EXPECT_EQ(VARNFTPShareEnum(&caller.list, 0), c.result);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.listed.begin(), c.listed.end());
        EXPECT_EQ(Items(caller.list), expected);
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrGet(), kInjectedError) << "the platform's error is left";
        }

        auto logs = LogTexts();
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        if (std::string(c.logged) == "alloc")
            EXPECT_TRUE(std::regex_match(
                logs[0], std::regex(R"(VARNFTPShareEnum\(\d+\) VLIBCSzListAlloc failed!! )"
                                    R"(err=\[32512\])")))
                << logs[0];
        else
            ExpectMessage(logs[0], c.logged);
    }
}

TEST_F(FtpShareEnumTest, NullList) {
    VLIBSZLIST *null_list = nullptr;
    const struct {
        VLIBSZLIST **pp;
        const char *condition;
    } cases[] = {
        {nullptr, R"(\(\(void \*\)0\) != ppShareList)"},
        {&null_list, R"(NULL != \*ppShareList)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        varntest::ClearLogs();
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNFTPShareEnum(c.pp, 0), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_share_enum");
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex(std::string(R"(ftp_share_enum:\d+ Invaild Argument \()") +
                                c.condition + R"(\)=\[0\]\n)")))
            << logs[0];
    }
    EXPECT_EQ(varntest::CallCount("VARNShareEnum"), 0);
}

} // namespace
