// The SFTP configuration record: the port, the parts that the flags select, the record's
// states after success and failure, the chrooted-user question, and each failing step.
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

// The library's copy of the anonymous root can be made to fail: the test executable's strndup
// is the one the library binds to.
static std::atomic<bool> g_fail_strndup{false};

extern "C" char *strndup(const char *text, size_t size) {
    using Real = char *(*)(const char *, size_t);
    // RTLD_NEXT skips the executable's own definition and finds the next strndup in the search
    // order, normally the C library's. A plain call to strndup here would come back to this
    // function and never end. The static keeps the pointer, so the lookup runs once.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "strndup"));
    // The flag is process-wide: while it is set, each strndup call that binds here returns null,
    // whoever makes it. Tests therefore set it only around the one call they examine. errno is
    // left alone on this path.
    if (g_fail_strndup.load())
        return nullptr;
    return real(text, size);
}

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;
using Items = std::vector<std::string>;

constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

// The port is 2222 rather than the fallback 22, so a port that was read can be told from a
// default. The mixed "yes", "YES" and "no" values show in one read that upper case counts as on.
constexpr char kSettings[] = "ftpUserChroot=\"yes\"\n"
                             "ftpanonymouslogin=\"YES\"\n"
                             "ftpanonymouschroot=\"no\"\n"
                             "ftpxferlog=\"yes\"\n"
                             "ftpanonymousroot=\"/share/public\"\n"
                             "sftpPort=\"2222\"\n"
                             "domainjoined=\"yes\"\n"
                             "enableduserhome=\"yes\"\n";

// Compares the record as raw bytes, so one pointer or number that was not cleared makes it false.
// That suits records that were zeroed at the start and then released.
bool IsZero(const SFTPCONFIG &c) {
    SFTPCONFIG zero{};
    return std::memcmp(&c, &zero, sizeof c) == 0;
}

// Copies the names into strings, so the result stays usable after the record is freed. The
// "<null>" marker keeps a missing list apart from an empty one, which gives no items.
Items ChrootUsers(const SFTPCONFIG &c) {
    if (c.pslChrootUser == nullptr)
        return {"<null>"};
    return Items(c.pslChrootUser->ppszItem, c.pslChrootUser->ppszItem + c.pslChrootUser->nCount);
}

class SftpConfigTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        WriteSettings(kSettings);
        // Two of the three rules end up in the list: user 501 as "clerk" and user 10001 as
        // "OFFICE\clerk". User 502 has a rule for /public, not /home, and must stay out.
        WriteFile(kRules, "user:501:/home\nuser:10001:/home\nuser:502:/public\n");
        SetServiceEnabled("sftp", true);
    }

    // Lines of this module, and all lines.
    static std::vector<std::string> Ours() {
        // The library functions called on the way may log lines of their own. Keeping only lines
        // that start with this prefix lets a test count exactly what the get itself reported.
        std::vector<std::string> ours;
        for (const auto &line : LogTexts())
            if (line.rfind("sftp_config_get:", 0) == 0)
                ours.push_back(line);
        return ours;
    }
};

// A port from 1 to 65535 is taken as it is; a missing, empty, non-numeric or out-of-range value
// gives 22. Leading digits are enough, so "200x" gives 200, and a leading space is skipped. No bad
// value makes the get fail: the result is 0 in every row.
TEST_F(SftpConfigTest, PortFromTheSettings) {
    struct PortCase {
        const char *line; // the "sftpPort" line; null: no such key
        int port;
    } cases[] = {
        {"sftpPort=\"222\"", 222},       {nullptr, 22},
        {"sftpPort=\"\"", 22},           {"sftpPort=\"0\"", 22},
        {"sftpPort=\"1\"", 1},           {"sftpPort=\"65535\"", 65535},
        {"sftpPort=\"65536\"", 22},      {"sftpPort=\"-22\"", 22},
        {"sftpPort=\"ssh\"", 22},        {"sftpPort=\"200x\"", 200},
        {"sftpPort=\" 2022\"", 2022},    {"sftpPort=\"99999999999999999999\"", 22},
        {"sftpPort=\"4294969518\"", 22}, // 2222 if it were cut to 32 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line ? c.line : "no key");
        // A null line leaves only an empty line after the first key, so the file has no sftpPort
        // key at all.
        WriteSettings(std::string("ftpUserChroot=\"no\"\n") + (c.line ? c.line : "") + "\n");
        SFTPCONFIG config{};
        ASSERT_EQ(VARNSFTPConfigGet(1, &config), 0);
        EXPECT_EQ(config.nPort, c.port);
        VARNSFTPConfigFree(&config);
    }
}

// Bit 1 selects the basic part and bit 2 the chrooted-user list. Other bits are ignored without an
// error: 4 alone fills nothing and still returns 0, and 1 | 4 | 8 behaves like 1.
TEST_F(SftpConfigTest, FlagsSelectTheParts) {
    char sentinel_root[] = "kept";
    struct FlagsCase {
        int flags;
        bool basic;
        bool list;
    } cases[] = {
        {0, false, false}, {1, true, false},  {2, false, true},
        {3, true, true},   {4, false, false}, {1 | 4 | 8, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // Fields of a part not asked for keep what they held.
        SFTPCONFIG config{};
        // These settings would give 1, 2222 and 1, so 7, -1 and 9 survive only if the get leaves
        // the fields alone. The pointers stay null, because the free at the end of the round must
        // not receive memory the record does not own.
        config.blEnabled = 7;
        config.nPort = -1;
        config.blXferLog = 9;
        ASSERT_EQ(VARNSFTPConfigGet(c.flags, &config), 0);
        if (c.basic) {
            EXPECT_EQ(config.blEnabled, 1);
            EXPECT_EQ(config.blUserChroot, 1);
            EXPECT_EQ(config.blAnonymousLogin, 1);
            EXPECT_EQ(config.blAnonymousChroot, 0);
            EXPECT_EQ(config.blXferLog, 1);
            EXPECT_EQ(config.nPort, 2222);
            ASSERT_NE(config.pszAnonymousRoot, nullptr);
            EXPECT_STREQ(config.pszAnonymousRoot, "/share/public");
        } else {
            EXPECT_EQ(config.blEnabled, 7);
            EXPECT_EQ(config.nPort, -1);
            EXPECT_EQ(config.blXferLog, 9);
            EXPECT_EQ(config.pszAnonymousRoot, nullptr);
        }
        if (c.list)
            EXPECT_EQ(ChrootUsers(config), (Items{"clerk", "OFFICE\\clerk"}));
        else
            EXPECT_EQ(config.pslChrootUser, nullptr);
        VARNSFTPConfigFree(&config);
        // The free clears plain numbers as well as pointers: with flags 0 the 7, -1 and 9 set
        // above must be gone too.
        EXPECT_TRUE(IsZero(config));
    }

    // An empty FTP anonymous root leaves the field as it was: null in a zeroed record, and
    // whatever the caller put there otherwise.
    WriteSettings("ftpanonymousroot=\"\"\n");
    SFTPCONFIG config{};
    ASSERT_EQ(VARNSFTPConfigGet(1, &config), 0);
    EXPECT_EQ(config.pszAnonymousRoot, nullptr);
    // The get must not write over this pointer, so the address itself is compared, not the text.
    // It is a stack array, which is why the field is set back to null afterwards and the record is
    // not freed while holding it.
    config.pszAnonymousRoot = sentinel_root;
    ASSERT_EQ(VARNSFTPConfigGet(1, &config), 0);
    EXPECT_EQ(config.pszAnonymousRoot, sentinel_root);
    config.pszAnonymousRoot = nullptr;
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(SftpConfigTest, DisabledServiceAndSwitchesOff) {
    SetServiceEnabled("sftp", false);
    // "true" and "1" do not count as on. The rule file from SetUp is unchanged, so the rule for
    // user 10001 is still there when the list is read.
    WriteSettings("ftpUserChroot=\"no\"\nftpanonymouslogin=\"true\"\nftpxferlog=\"1\"\n");
    SFTPCONFIG config{};
    ASSERT_EQ(VARNSFTPConfigGet(3, &config), 0);
    EXPECT_EQ(config.blEnabled, 0);
    EXPECT_EQ(config.blUserChroot, 0);
    EXPECT_EQ(config.blAnonymousLogin, 0);
    EXPECT_EQ(config.blXferLog, 0);
    EXPECT_EQ(config.nPort, 22);
    // Domain accounts are off now: only the local home rule counts.
    EXPECT_EQ(ChrootUsers(config), Items{"clerk"});
    VARNSFTPConfigFree(&config);
}

TEST_F(SftpConfigTest, RefusesAMissingRecord) {
    for (int flags : {0, 1, 2, 3}) {
        SCOPED_TRACE(flags);
        varntest::ClearLogs();
        // Even flags 0, which asks for nothing, is refused without a record. The count below
        // covers all log lines, not just this module's, so the refusal must be the only thing
        // logged.
        EXPECT_EQ(VARNSFTPConfigGet(flags, nullptr), -1);
        ASSERT_EQ(LogTexts().size(), 1u);
        EXPECT_TRUE(
            std::regex_match(LogTexts()[0], std::regex(R"(sftp_config_get:\d+ bad parameters)")));
    }
}

struct FailureCase {
    const char *what;
    const char *symbol; // null: the copy of the anonymous root fails
    FaultSpec fault;
    int flags;
    // Failing to read the FTP record or the port is fatal and gives -1. Failing to copy the
    // anonymous root or to build the list is not: the get returns 0 and leaves that pointer null,
    // so callers must check the pointers even after success.
    int result;
    const char *log; // regex of this module's one line; null: none
    bool basic;      // the basic part is filled afterwards
    bool root;       // with its copy of the anonymous root
};

TEST_F(SftpConfigTest, EachFailingStep) {
    // The bracketed text is the last error at the time of logging, here the one the armed fault
    // sets. The digits after the function name are left open, so moving code does not break the
    // match.
    const char *ftp_log =
        R"(sftp_config_get:\d+ Failed to get ftp config\. \[0x7F00 injected:4242\])";
    const char *port_log = R"(sftp_config_get:\d+ Failed to get sftpPort of varninfo\.conf\. )"
                           R"(\[0x7F00 injected:4242\])";
    const char *alloc_log =
        R"(sftp_config_get:\d+ Failed to malloc for list\. \[0x7F00 injected:4242\])";
    // Used with skip = 1: the first VLIBCSzListAlloc, for the record's list, succeeds and a later
    // one, during the enumeration, fails. The record must then end with a null list, not a partly
    // filled one.
    const char *enum_log =
        R"(sftp_config_get:\d+ Failed to get chroot user list\. \[0x7F00 injected:4242\])";
    // Here the fault is in reading the rule file, and the error in the line is one set by
    // ftp_chroot_user_enum, not the injected one.
    const char *rules_log = R"(sftp_config_get:\d+ Failed to get chroot user list\. )"
                            R"(\[0x2A00 ftp_chroot_user_enum:\d+\])";
    const char *get_key = "VLIBCFileGetKeyValue";
    // clang-format off
    const FailureCase cases[] = {
        {"FTP record unreadable", get_key, {.match = "ftpanonymousroot"}, 3, -1, ftp_log,
         false, false},
        {"FTP record unreadable, basic part only", get_key, {.match = "ftpport"}, 1, -1, ftp_log,
         false, false},
        {"port unreadable after the FTP record", get_key, {.match = "sftpPort"}, 3, -1, port_log,
         false, false},
        {"anonymous root not copied", nullptr, {}, 1, 0, nullptr, true, false},
        {"chrooted-user list not allocated", "VLIBCSzListAlloc", {}, 3, 0, alloc_log,
         true, true},
        {"chrooted-user enumeration fails", "VLIBCSzListAlloc", {.skip = 1}, 3, 0, enum_log,
         true, true},
        {"enumeration fails, list part only", "VLIBCFileReadLines", {}, 2, 0, rules_log,
         false, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        SFTPCONFIG config{};
        if (c.symbol)
            ArmFault(c.symbol, c.fault);
        else
            g_fail_strndup = true;
        EXPECT_EQ(VARNSFTPConfigGet(c.flags, &config), c.result);
        // Both kinds of fault are cleared before the first ASSERT, which would leave the test at
        // once and carry an active fault into the next one.
        g_fail_strndup = false;
        varntest::DisarmFaults();
        if (c.result < 0) {
            EXPECT_TRUE(IsZero(config)) << "a failed get hands back a released record";
        } else {
            // Null in each case that returns 0: the root-copy case did not ask for the list, and
            // in the others the list step failed.
            EXPECT_EQ(config.pslChrootUser, nullptr);
            if (c.root)
                EXPECT_STREQ(config.pszAnonymousRoot, "/share/public");
            else
                EXPECT_EQ(config.pszAnonymousRoot, nullptr);
            // A failed list does not undo the basic part, so 2222 is still there. With flags 2 the
            // field keeps the zero it started with.
            EXPECT_EQ(config.nPort, c.basic ? 2222 : 0);
            EXPECT_EQ(config.blUserChroot, c.basic ? 1 : 0);
        }
        auto ours = Ours();
        if (c.log == nullptr) {
            EXPECT_TRUE(ours.empty()) << ::testing::PrintToString(ours);
        } else {
            ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(LogTexts());
            EXPECT_TRUE(std::regex_match(ours[0], std::regex(c.log))) << ours[0];
        }
        // Runs after failed gets too, where the record is already zero.
        VARNSFTPConfigFree(&config);
    }
}

// A failed get releases what the record held from this very call: the anonymous root copy of
// the basic part never outlives a failure (leak checkers see the rest).
TEST_F(SftpConfigTest, FailedGetLeavesNoCopyBehind) {
    for (int round = 0; round < 3; ++round) {
        SFTPCONFIG config{};
        // The port is read after the FTP record, so the fault strikes when the anonymous root has
        // already been read.
        ArmFault("VLIBCFileGetKeyValue", {.match = "sftpPort"});
        EXPECT_EQ(VARNSFTPConfigGet(3, &config), -1);
        varntest::DisarmFaults();
        EXPECT_TRUE(IsZero(config));
    }
}

// The name must equal a whole list entry, ignoring case: "CLERK" matches, "cler" does not. A null
// or empty name, a null record and a record without a list all answer 0.
TEST_F(SftpConfigTest, IsUserChroot) {
    SFTPCONFIG with_list{};
    ASSERT_EQ(VARNSFTPConfigGet(3, &with_list), 0);
    // This record has blUserChroot set but no list, so its 0 below shows that the answer comes
    // from the list, not from the switch.
    SFTPCONFIG without_list{};
    ASSERT_EQ(VARNSFTPConfigGet(1, &without_list), 0);
    struct ChrootCase {
        const char *user;
        const SFTPCONFIG *config;
        int answer;
    } cases[] = {
        {"clerk", &with_list, 1},
        {"CLERK", &with_list, 1},
        {"office\\CLERK", &with_list, 1},
        {"OFFICE\\clerk", &with_list, 1},
        {"backup", &with_list, 0},
        {"cler", &with_list, 0},
        {"", &with_list, 0},
        {nullptr, &with_list, 0},
        {"clerk", nullptr, 0},
        {"clerk", &without_list, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        EXPECT_EQ(VARNSftpIsUserChroot(c.user, c.config), c.answer);
    }
    VARNSFTPConfigFree(&with_list);
    VARNSFTPConfigFree(&without_list);
}

TEST_F(SftpConfigTest, FreeIsHarmlessOnNullAndTwice) {
    VARNSFTPConfigFree(nullptr);
    SFTPCONFIG config{};
    ASSERT_EQ(VARNSFTPConfigGet(3, &config), 0);
    // Both pointers must be set first, or the two frees below would have nothing to release and
    // prove nothing.
    ASSERT_NE(config.pszAnonymousRoot, nullptr);
    ASSERT_NE(config.pslChrootUser, nullptr);
    VARNSFTPConfigFree(&config);
    EXPECT_TRUE(IsZero(config));
    // The first free left null pointers behind, which is what makes this second one harmless.
    VARNSFTPConfigFree(&config);
    EXPECT_TRUE(IsZero(config));
    // A released record can be filled again.
    ASSERT_EQ(VARNSFTPConfigGet(3, &config), 0);
    EXPECT_EQ(VARNSftpIsUserChroot("clerk", &config), 1);
    VARNSFTPConfigFree(&config);
}

} // namespace
