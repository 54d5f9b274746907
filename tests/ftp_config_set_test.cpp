// Writing the FTP settings: the configuration record under the settings-file lock, the single
// switches and the timeout.
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

// Fault specs name only the members they set; GCC 12 would warn about the others.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using varntest::ArmFault;
using varntest::CallCount;
using varntest::FaultSpec;
using varntest::kInjectedError;
using varntest::kInjectedFile;
using varntest::LogTexts;

// Runs the FTP settings writers against a settings file in a test root and compares the resulting
// text, return codes, last error, log lines and call counts with expected values. The record tests
// start from Sample(), change the fields under test, pass the record to VARNFTPConfSet and compare
// the file with kSampleLines or a leading part of it. The switch and timeout tests call setters
// that write one key each and take no lock. Failures are produced by armed faults, by bad record
// contents or by a second process holding the lock. Faults, call counts and logs last across loop
// passes within a test, so loops that depend on them reset them before the call under test.
class FtpConfigSetTest : public varntest::SysRootTest {};

// A record with a distinct value in every field.
FTPCONF Sample() {
    // The whole record is cleared first because tests compare records with memcmp, which also sees
    // the bytes behind the string terminators and any padding. Left uninitialised, those bytes
    // could make equal records differ.
    FTPCONF conf;
    std::memset(&conf, 0, sizeof conf);
    std::strcpy(conf.szPort, "2121");
    std::strcpy(conf.szAnonymousRoot, "/share/Público");
    conf.blTransExtIP = 1;
    conf.blFlowControl = 0;
    conf.nMaxUploadRate = 512;
    // A negative rate shows that the sign is stored as given: the file gets "-3", with no clamping
    // to zero.
    conf.nMaxDownloadRate = -3;
    conf.blAnonymousLogin = 1;
    conf.blAnonymousChroot = 0;
    // Both bounds lie above 1024, so the port range rule keeps them and they reach the file
    // unchanged.
    conf.nLowPort = 30000;
    conf.nHighPort = 30100;
    // The service mode has no line in kSampleLines. A non-zero value here would therefore show up
    // as an extra line or a services file if the writer ever stored it.
    conf.nServiceMode = 3;
    conf.blSupportUTF8 = 1;
    conf.nMaxConnPerIP = 8;
    conf.blXferLog = 0;
    conf.blEnableFXP = 1;
    // User chroot stays off so that the sample can be written without "userHomeEnable" in the
    // settings. A test that turns it on must first store that key as "yes".
    conf.blUserChroot = 0;
    return conf;
}

// The settings lines VARNFTPConfSet writes for Sample(), in its order.
const char kSampleLines[] = "ftpport=\"2121\"\n"
                            "ftp_trans_ext_ip=\"yes\"\n"
                            "ftpflowcontrol=\"no\"\n"
                            "ftpmaxuploadrate=\"512\"\n"
                            "ftpmaxdownloadrate=\"-3\"\n"
                            "ftpanonymouslogin=\"yes\"\n"
                            "ftpanonymouschroot=\"no\"\n"
                            "ftpanonymousroot=\"/share/Público\"\n"
                            "ftplowport=\"30000\"\n"
                            "ftphighport=\"30100\"\n"
                            "ftpsupportutf8=\"yes\"\n"
                            "ftpmaxconnperip=\"8\"\n"
                            "ftpxferlog=\"no\"\n"
                            "ftp_enable_fxp=\"yes\"\n"
                            "ftpUserChroot=\"no\"\n";

// An unrelated line already in the file must survive, with the fifteen keys appended behind it.
// The exact comparison fixes their order too, which the Failures test relies on when it counts the
// keys written before an error.
TEST_F(FtpConfigSetTest, WritesEveryKeyInOrder) {
    WriteSettings("hostname=\"box\"\n");
    FTPCONF conf = Sample();
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    EXPECT_EQ(Settings(), std::string("hostname=\"box\"\n") + kSampleLines);
    EXPECT_FALSE(Exists("/etc/varn/services.conf")) << "the service mode is never written";
    // One lock and one unlock cover the whole sequence of writes, so another process that respects
    // the lock cannot get in between two keys of the same record.
    EXPECT_EQ(CallCount("VLIBCFileLock"), 1);
    EXPECT_EQ(CallCount("VLIBCFileUnlock"), 1);
    EXPECT_TRUE(LogTexts().empty());

    // What was written reads back field by field; the service mode comes from the services.
    FTPCONF back;
    // The record is passed in uninitialised, so the comparison below can only be relied on if the
    // reader fills every byte of it.
    ASSERT_EQ(VARNFTPConfGet(&back), 0);
    FTPCONF expected = Sample();
    // Sample() asks for mode 3, but that value was never stored. With no services file in the test
    // root the reader reports 0.
    expected.nServiceMode = 0;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
}

// Reading a record and writing it back unchanged leaves every key in normal form and every
// other line of the file as it was.
TEST_F(FtpConfigSetTest, ReadThenWriteNormalisesEveryKey) {
    // Each line exercises one reading rule: an empty port, an unquoted and a single-quoted value,
    // mixed case, a number with trailing letters, leading blanks and a value without digits.
    // "userHomeEnable" must be "yes" here, because "ftpUserChroot" reads as set and the write
    // would otherwise be refused.
    WriteSettings("# appliance settings\n"
                  "hostname=\"box\"\n"
                  "ftpport=\"\"\n"
                  "ftp_trans_ext_ip=YES\n"
                  "ftpflowcontrol='true'\n"
                  "ftpmaxuploadrate=\"512kb\"\n"
                  "ftpmaxdownloadrate=\"  -40\"\n"
                  "ftpanonymouslogin=\"Yes\"\n"
                  "ftpanonymousroot=\"/share/public\"\n"
                  "ftplowport=\"1024\"\n"
                  "ftphighport=\"65535\"\n"
                  "ftpsupportutf8=\"yEs\"\n"
                  "ftpmaxconnperip=\"abc\"\n"
                  "userHomeEnable=\"yes\"\n"
                  "ftpUserChroot=\"YES\"\n"
                  "ftp_use_utf8=\"YES\"\n");
    FTPCONF conf;
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    // Keys already present are replaced where they stand, and the three missing ones are appended
    // as "no" in writing order. 'true' becomes "no" because only a form of "yes" counts as set.
    // The low port 1024 is not above the limit, so both bounds become 0 although 65535 alone would
    // pass. "ftp_use_utf8" keeps its capitals since it is not part of the record.
    EXPECT_EQ(Settings(), "# appliance settings\n"
                          "hostname=\"box\"\n"
                          "ftpport=\"21\"\n"
                          "ftp_trans_ext_ip=\"yes\"\n"
                          "ftpflowcontrol=\"no\"\n"
                          "ftpmaxuploadrate=\"512\"\n"
                          "ftpmaxdownloadrate=\"-40\"\n"
                          "ftpanonymouslogin=\"yes\"\n"
                          "ftpanonymousroot=\"/share/public\"\n"
                          "ftplowport=\"0\"\n"
                          "ftphighport=\"0\"\n"
                          "ftpsupportutf8=\"yes\"\n"
                          "ftpmaxconnperip=\"0\"\n"
                          "userHomeEnable=\"yes\"\n"
                          "ftpUserChroot=\"yes\"\n"
                          "ftp_use_utf8=\"YES\"\n"
                          "ftpanonymouschroot=\"no\"\n"
                          "ftpxferlog=\"no\"\n"
                          "ftp_enable_fxp=\"no\"\n");
}

// Any non-zero value counts as true, negative ones included, so a test for 1 or for greater than
// zero in the writer would fail here.
TEST_F(FtpConfigSetTest, BooleanWrites) {
    const struct {
        int value;
        const char *stored;
    } cases[] = {{0, "no"}, {1, "yes"}, {2, "yes"}, {-1, "yes"}, {INT_MIN, "yes"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The non-zero cases also switch user chroot on, which needs this key. The line also
        // ensures that each FTP key follows a line feed, which the search below expects.
        WriteSettings("userHomeEnable=\"yes\"\n");
        FTPCONF conf = Sample();
        conf.blTransExtIP = conf.blFlowControl = conf.blAnonymousLogin = conf.blAnonymousChroot =
            conf.blSupportUTF8 = conf.blXferLog = conf.blEnableFXP = conf.blUserChroot = c.value;
        ASSERT_EQ(VARNFTPConfSet(&conf), 0);
        std::string settings = Settings();
        // Searching for the line feeds on both sides matches a complete line, so neither a longer
        // key with the same ending nor a longer value can pass by accident.
        for (const char *key :
             {"ftp_trans_ext_ip", "ftpflowcontrol", "ftpanonymouslogin", "ftpanonymouschroot",
              "ftpsupportutf8", "ftpxferlog", "ftp_enable_fxp", "ftpUserChroot"})
            EXPECT_NE(settings.find("\n" + std::string(key) + "=\"" + c.stored + "\"\n"),
                      std::string::npos)
                << key << " in\n"
                << settings;
    }
}

// The bounds are stored as a pair: both are kept or both become 0. For example 1025 with 1024
// gives "0" and "0", while 40000 with 30000 is kept because their order is not checked.
TEST_F(FtpConfigSetTest, PortRangeRule) {
    const struct {
        int low, high;
        const char *stored_low, *stored_high;
    } cases[] = {
        // Both bounds above 1024, in either order and without an upper limit, are kept.
        {1025, 1025, "1025", "1025"},
        {40000, 30000, "40000", "30000"},
        {1025, 99999, "1025", "99999"},
        // Either bound at or below 1024, negative ones included, clears the range.
        {1024, 65535, "0", "0"},
        {65535, 1024, "0", "0"},
        {1025, 1024, "0", "0"},
        {-5, 2000, "0", "0"},
        {2000, INT_MIN, "0", "0"},
        {0, 0, "0", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.low << " " << c.high);
        // The settings file is not rewritten between cases. Each pass replaces the two lines left
        // by the previous one, so the search can only find the current values.
        FTPCONF conf = Sample();
        conf.nLowPort = c.low;
        conf.nHighPort = c.high;
        ASSERT_EQ(VARNFTPConfSet(&conf), 0);
        std::string settings = Settings();
        // One search string spans both lines, so it also proves that the two keys stand next to
        // each other, low before high.
        EXPECT_NE(settings.find(std::string("ftplowport=\"") + c.stored_low + "\"\nftphighport=\"" +
                                c.stored_high + "\"\n"),
                  std::string::npos)
            << settings;
        // Clearing the range affects only what is stored. The empty port differs: its default is
        // also put into the caller's record.
        EXPECT_EQ(conf.nLowPort, c.low) << "the caller's record keeps its bounds";
        EXPECT_EQ(conf.nHighPort, c.high);
    }
}

TEST_F(FtpConfigSetTest, EmptyPortBecomesDefault) {
    FTPCONF conf = Sample();
    conf.szPort[0] = '\0';
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    // The default is visible to the caller as well as in the file, so the record passed in must be
    // writable.
    EXPECT_STREQ(conf.szPort, "21");
    EXPECT_NE(Settings().find("ftpport=\"21\"\n"), std::string::npos);
}

// User chroot needs user homes; the key is consulted only when user chroot is asked for.
TEST_F(FtpConfigSetTest, UserChrootPrecondition) {
    const struct {
        const char *home; // "userHomeEnable"; nullptr: missing
        int user_chroot;
        int result;
        // A count of 0 proves that the key is not looked up when user chroot is off, so a missing
        // or "no" key cannot block such a write.
        int checks; // calls of the key check
    } cases[] = {
        {"yes", 1, 0, 1}, {"YES", 1, 0, 1}, {"no", 0, 0, 0}, {nullptr, 0, 0, 0}, {"yes", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.home ? c.home : "(missing)") << c.user_chroot);
        // A missing key is represented by an empty settings file, which also removes the keys
        // written by the previous case.
        WriteSettings(c.home ? std::string("userHomeEnable=\"") + c.home + "\"\n" : "");
        // Counts add up over the loop, so without this reset the second case would see two checks
        // instead of one.
        varntest::ResetCallCounts();
        FTPCONF conf = Sample();
        conf.blUserChroot = c.user_chroot;
        EXPECT_EQ(VARNFTPConfSet(&conf), c.result);
        EXPECT_EQ(CallCount("VLIBCFileCheckKeyValue"), c.checks);
        EXPECT_NE(Settings().find(std::string("ftpUserChroot=\"") + (c.user_chroot ? "yes" : "no") +
                                  "\"\n"),
                  std::string::npos);
    }
}

// Every way VARNFTPConfSet fails: result, last error, log, the lock released, and which keys
// reached the file.
TEST_F(FtpConfigSetTest, Failures) {
    const std::string before = "hostname=\"box\"\nuserHomeEnable=\"no\"\n";
    struct Case {
        const char *name;
        void (*arm)();
        void (*edit)(FTPCONF &);
        int error;              // the last error afterwards
        const char *error_file; // its file
        const char *logged;     // the condition text of the "Invaild Argument" line, if any
        int locks;              // calls of VLIBCFileLock
        int unlocks;            // calls of VLIBCFileUnlock
        // Keys of kSampleLines that reached the file, from the first: none, whichever write
        // fails (the record is written whole or not at all).
        int written;
    };
    const Case cases[] = {
        {"lock fails", [] { ArmFault("VLIBCFileLock"); }, [](FTPCONF &) {}, kInjectedError,
         kInjectedFile, nullptr, 1, 0, 0},
        // The default port goes into the record only once the lock is held.
        {"lock fails with an empty port", [] { ArmFault("VLIBCFileLock"); },
         [](FTPCONF &c) { c.szPort[0] = '\0'; }, kInjectedError, kInjectedFile, nullptr, 1, 0, 0},
        {"first write fails", [] { ArmFault("VLIBCFileSetKeyValue", {.match = "ftpport"}); },
         [](FTPCONF &) {}, kInjectedError, kInjectedFile, nullptr, 1, 1, 0},
        {"write fails mid-sequence",
         [] { ArmFault("VLIBCFileSetKeyValue", {.match = "ftpmaxuploadrate"}); }, [](FTPCONF &) {},
         kInjectedError, kInjectedFile, nullptr, 1, 1, 0},
        {"range write fails", [] { ArmFault("VLIBCFileSetKeyValue", {.match = "ftphighport"}); },
         [](FTPCONF &) {}, kInjectedError, kInjectedFile, nullptr, 1, 1, 0},
        {"last write fails", [] { ArmFault("VLIBCFileSetKeyValue", {.match = "ftpUserChroot"}); },
         [](FTPCONF &) {}, kInjectedError, kInjectedFile, nullptr, 1, 1, 0},
        {"user chroot without user homes", [] {}, [](FTPCONF &c) { c.blUserChroot = 1; },
         ERR_SUBCALL, "ftp_config_set", nullptr, 0, 0, 0},
        {"quote in port", [] {}, [](FTPCONF &c) { std::strcpy(c.szPort, "21\"x"); }, ERR_BAD_PARAM,
         "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szPort)", 0, 0, 0},
        {"line feed in port", [] {}, [](FTPCONF &c) { std::strcpy(c.szPort, "21\nx=1"); },
         ERR_BAD_PARAM, "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szPort)", 0, 0, 0},
        {"line feed in root", [] {},
         [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/share\nuserHomeEnable=\"yes"); },
         ERR_BAD_PARAM, "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)", 0, 0,
         0},
        {"carriage return in root", [] {},
         [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/share\r"); }, ERR_BAD_PARAM,
         "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)", 0, 0, 0},
        {"quote in root", [] {},
         [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/share\" x=\"y"); }, ERR_BAD_PARAM,
         "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)", 0, 0, 0},
        {"tab in root", [] {}, [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/a\tb"); },
         ERR_BAD_PARAM, "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)", 0, 0,
         0},
        {"delete in root", [] {}, [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/a\x7f"); },
         ERR_BAD_PARAM, "ftp_config_set", "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)", 0, 0,
         0},
        {"unterminated port", [] {},
         [](FTPCONF &c) { std::memset(c.szPort, '2', sizeof c.szPort); }, ERR_BAD_PARAM,
         "ftp_config_set", "NULL != memchr(pFtpConf->szPort, 0, 8)", 0, 0, 0},
        {"unterminated root", [] {},
         [](FTPCONF &c) { std::memset(c.szAnonymousRoot, 'r', sizeof c.szAnonymousRoot); },
         ERR_BAD_PARAM, "ftp_config_set", "NULL != memchr(pFtpConf->szAnonymousRoot, 0, 492)", 0, 0,
         0},
    };
    std::vector<std::string> lines;
    for (const char *p = kSampleLines; *p;) {
        const char *end = std::strchr(p, '\n') + 1;
        lines.emplace_back(p, end);
        p = end;
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(before);
        varntest::DisarmFaults();
        varntest::ResetCallCounts();
        varntest::ClearLogs();
        c.arm();
        FTPCONF conf = Sample();
        c.edit(conf);
        FTPCONF given = conf;
        VLIBCErrSetEx(0, "", 0);

        EXPECT_EQ(VARNFTPConfSet(&conf), -1);
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.error_file);
        EXPECT_EQ(CallCount("VLIBCFileLock"), c.locks);
        EXPECT_EQ(CallCount("VLIBCFileUnlock"), c.unlocks)
            << "the lock is released on every path on which it was taken";
        EXPECT_EQ(std::memcmp(&conf, &given, sizeof conf), 0) << "the record is left as given";

        std::string expected = before;
        for (int i = 0; i < c.written; ++i)
            expected += lines[static_cast<size_t>(i)];
        EXPECT_EQ(Settings(), expected);

        auto logs = LogTexts();
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        std::string condition = std::regex_replace(c.logged, std::regex(R"([()*.\\])"), R"(\$&)");
        EXPECT_TRUE(std::regex_match(
            logs[0],
            std::regex(R"(ftp_config_set:\d+ Invaild Argument \()" + condition + R"(\)=\[0\]\n)")))
            << logs[0];
    }
}

// A null record is refused before the lock is touched. The logged condition shows NULL in its
// expanded form here, while the conditions in the Failures table keep the word NULL.
TEST_F(FtpConfigSetTest, NullRecord) {
    EXPECT_EQ(VARNFTPConfSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_config_set");
    EXPECT_EQ(CallCount("VLIBCFileLock"), 0);
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        logs[0],
        std::regex(
            R"(ftp_config_set:\d+ Invaild Argument \(\(\(void \*\)0\) != pFtpConf\)=\[0\]\n)")))
        << logs[0];
}

// Bytes above ASCII are no control characters: a UTF-8 root with blanks is stored as given.
TEST_F(FtpConfigSetTest, NonAsciiRootIsKept) {
    // Where char is signed, UTF-8 bytes from 0x80 upwards are negative, so a plain "less than
    // 0x20" comparison would take them for control characters and reject this path.
    FTPCONF conf = Sample();
    std::strcpy(conf.szAnonymousRoot, "/share/データ/ftp root");
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    EXPECT_NE(Settings().find("ftpanonymousroot=\"/share/データ/ftp root\"\n"), std::string::npos);
}

// Another process holding the settings-file lock keeps the record writer out: it gives up
// after its wait and writes nothing.
TEST_F(FtpConfigSetTest, WaitsForTheSettingsLock) {
    WriteSettings("hostname=\"box\"\n");
    // The pipe tells the parent when the child holds the lock. Without it the parent could write
    // first and the test would pass or fail by chance.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The child leaves through _exit on every path, so it neither continues with the remaining
    // tests nor runs the exit handlers inherited from the parent.
    if (holder == 0) {
        ::close(ready[0]);
        if (VLIBCFileLock(0x806, 5) != 0)
            ::_exit(1);
        // The byte is sent only once the lock is held. If locking fails, the child exits and
        // closes its end instead.
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::pause(); // holds the lock until it is killed
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has reported. The parent has closed its own writing end, so a child
    // that exits early gives a result of 0 and a failed assertion instead of an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto start = std::chrono::steady_clock::now();
    FTPCONF conf = Sample();
    EXPECT_EQ(VARNFTPConfSet(&conf), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, because a loaded machine may take longer. It shows that the
    // writer really waited instead of giving up at the first refusal.
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_EQ(Settings(), "hostname=\"box\"\n");
    EXPECT_EQ(CallCount("VLIBCFileSetKeyValue"), 0);

    ::kill(holder, SIGTERM);
    ::waitpid(holder, nullptr, 0);
    // The same record goes through once the holder has been killed and reaped, which shows that
    // the earlier failure came from the lock and that the failed attempt left nothing behind to
    // block a retry.
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
}

// ---- The single switches ----

struct SwitchSetter {
    const char *key;
    int (*set)(int);
};

// Both switch tests loop over this table, so a new setter of this kind is covered for success and
// failure by adding one row.
const SwitchSetter kSwitchSetters[] = {
    {"ftp_use_utf8", VARNFTPUseUTF8Set},
    {"ftp_enable_umask", VARNFTPUmaskEnabledSet},
    {"ftp_enable_ascii_mode", VARNFTPASCIIEnabledSet},
    {"ftp_enable_fips", VARNFTPFIPSEnabledSet},
};

// The conditional write: it writes only while the stored record reads as the caller's (its
// texts, numbers and the truth of its switches; nServiceMode does not count), and otherwise
// fails with ERR_CONFLICT, writing nothing.
TEST_F(FtpConfigSetTest, IfUnchangedWritesOnlyWhileTheStoredRecordIsTheOneRead) {
    WriteSettings("hostname=\"box\"\nuserHomeEnable=\"yes\"\n");
    FTPCONF first = Sample();
    ASSERT_EQ(VARNFTPConfSet(&first), 0);
    FTPCONF read;
    ASSERT_EQ(VARNFTPConfGet(&read), 0);

    // Another writer changes one field in between: the change is refused, nothing written.
    FTPCONF other = read;
    other.nMaxConnPerIP = 99;
    ASSERT_EQ(VARNFTPConfSet(&other), 0);
    const std::string theirs = Settings();
    FTPCONF mine = read;
    std::strcpy(mine.szPort, "2200");
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VARNFTPConfSetIfUnchanged(&read, &mine), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_CONFLICT);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_config_set");
    EXPECT_EQ(Settings(), theirs);

    // Read again and retried, it is written. A switch given as 2 and another service mode
    // still match what is stored.
    ASSERT_EQ(VARNFTPConfGet(&read), 0);
    read.blSupportUTF8 = 2;
    read.nServiceMode = 0;
    mine = read;
    std::strcpy(mine.szPort, "2200");
    EXPECT_EQ(VARNFTPConfSetIfUnchanged(&read, &mine), 0);
    FTPCONF now;
    ASSERT_EQ(VARNFTPConfGet(&now), 0);
    EXPECT_STREQ(now.szPort, "2200");
    EXPECT_EQ(now.nMaxConnPerIP, 99) << "the other writer's edit stays";

    // Each stored field counts.
    struct Change {
        const char *what;
        void (*apply)(FTPCONF &);
    };
    const Change changes[] = {
        {"port", [](FTPCONF &c) { std::strcpy(c.szPort, "21"); }},
        {"anonymous root", [](FTPCONF &c) { std::strcpy(c.szAnonymousRoot, "/other"); }},
        {"a switch", [](FTPCONF &c) { c.blEnableFXP = !c.blEnableFXP; }},
        {"a limit", [](FTPCONF &c) { c.nMaxDownloadRate += 1; }},
        {"the passive range", [](FTPCONF &c) { c.nHighPort += 1; }},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.what);
        FTPCONF expected = now;
        change.apply(expected);
        FTPCONF record = now;
        const std::string before = Settings();
        EXPECT_EQ(VARNFTPConfSetIfUnchanged(&expected, &record), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_CONFLICT);
        EXPECT_EQ(Settings(), before);
    }
}

// Writers that read, change and write back through the conditional write lose no edit: each
// retries on ERR_CONFLICT until its edit lands.
TEST_F(FtpConfigSetTest, IfUnchangedLosesNoEditOfConcurrentWriters) {
    WriteSettings("hostname=\"box\"\n");
    FTPCONF start = Sample();
    start.nMaxConnPerIP = 0;
    ASSERT_EQ(VARNFTPConfSet(&start), 0);
    constexpr int kWriters = 4, kEdits = 15;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            int conflicts = 0;
            for (int e = 0; e < kEdits; ++e) {
                for (;;) {
                    FTPCONF read;
                    if (VARNFTPConfGet(&read) < 0)
                        ::_exit(2);
                    FTPCONF edited = read;
                    ++edited.nMaxConnPerIP;
                    if (VARNFTPConfSetIfUnchanged(&read, &edited) == 0)
                        break;
                    if (VLIBCErrGet() != ERR_CONFLICT)
                        ::_exit(3);
                    ++conflicts;
                }
            }
            ::_exit(conflicts > 0 ? 10 : 0); // 10: it met a conflict and retried
        }
        writers.push_back(pid);
    }
    int retried = 0;
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10) << WEXITSTATUS(status);
        retried += WEXITSTATUS(status) == 10;
    }
    FTPCONF end;
    ASSERT_EQ(VARNFTPConfGet(&end), 0);
    std::printf("conditional FTP record writes: %d writers x %d edits, %d writers retried, %d "
                "edits in the record\n",
                kWriters, kEdits, retried, end.nMaxConnPerIP);
    EXPECT_EQ(end.nMaxConnPerIP, kWriters * kEdits) << "an edit was lost";
}

TEST_F(FtpConfigSetTest, IfUnchangedRefusesNullRecords) {
    FTPCONF conf = Sample();
    EXPECT_EQ(VARNFTPConfSetIfUnchanged(nullptr, &conf), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(VARNFTPConfSetIfUnchanged(&conf, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    std::memset(conf.szPort, '2', sizeof conf.szPort);
    FTPCONF record = Sample();
    EXPECT_EQ(VARNFTPConfSetIfUnchanged(&conf, &record), -1) << "an unterminated expected port";
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(LogTexts().size(), 3u) << "each with its \"Invaild Argument\" line";
    EXPECT_EQ(Settings(), "");
}

TEST_F(FtpConfigSetTest, SwitchSetters) {
    const struct {
        int value;
        const char *stored;
    } cases[] = {{7, "yes"}, {0, "no"}, {1, "yes"}, {-1, "yes"}};
    for (const auto &s : kSwitchSetters) {
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << s.key << " " << c.value);
            // Every pass starts without the key, so the setter must append it, and no result of
            // the previous value can be mistaken for the new one.
            WriteSettings("hostname=\"box\"\n");
            EXPECT_EQ(s.set(c.value), 0);
            EXPECT_EQ(Settings(),
                      std::string("hostname=\"box\"\n") + s.key + "=\"" + c.stored + "\"\n");
        }
    }
    // The count is not reset in the loops, so this covers all sixteen setter calls at once.
    EXPECT_EQ(CallCount("VLIBCFileLock"), 0) << "the single setters take no lock";
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(FtpConfigSetTest, SwitchSetterFailures) {
    for (const auto &s : kSwitchSetters) {
        SCOPED_TRACE(s.key);
        // The stored "no" is the opposite of the value about to be set, so a write that got
        // through despite the reported error would change the file.
        WriteSettings(std::string(s.key) + "=\"no\"\n");
        varntest::DisarmFaults();
        // The single setters write through VLIBCINFOSetKeyValue, not through the
        // VLIBCFileSetKeyValue used for the record, so a fault armed on the latter would not be
        // the one tested here.
        ArmFault("VLIBCINFOSetKeyValue", {.match = s.key});
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(s.set(1), -1);
        EXPECT_EQ(VLIBCErrGet(), kInjectedError);
        EXPECT_EQ(Settings(), std::string(s.key) + "=\"no\"\n");
    }
    // A real write failure of the platform, not only an injected one.
    varntest::DisarmFaults();
    WriteSettings("ftp_enable_umask=\"no\"\n");
    // The new content takes effect through a rename onto the settings file. When that step fails,
    // the old file must remain complete and the setter must pass the failure on.
    ArmSyscallFault("rename", {.times = -1, .match = "varninfo.conf"});
    EXPECT_EQ(VARNFTPUmaskEnabledSet(1), -1);
    EXPECT_EQ(Settings(), "ftp_enable_umask=\"no\"\n");
    EXPECT_TRUE(LogTexts().empty());
}

// The two UTF-8 keys are separate settings: neither writer touches the other's key.
TEST_F(FtpConfigSetTest, Utf8KeysKeptApart) {
    // The stored value and the one being set are opposites in both halves of this test, so a
    // writer that used the wrong key would change the untouched line visibly.
    WriteSettings("ftpsupportutf8=\"no\"\n");
    ASSERT_EQ(VARNFTPUseUTF8Set(1), 0);
    EXPECT_EQ(Settings(), "ftpsupportutf8=\"no\"\nftp_use_utf8=\"yes\"\n");

    FTPCONF conf = Sample();
    conf.blSupportUTF8 = 1;
    WriteSettings("ftp_use_utf8=\"no\"\n");
    ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    EXPECT_EQ(Settings(), std::string("ftp_use_utf8=\"no\"\n") + kSampleLines);
}

// ---- The timeout ----

TEST_F(FtpConfigSetTest, TimeoutWriting) {
    // The accepted range is 1 to 7200 with both ends included. 0 and 7201 are the nearest refused
    // values, and a refused value is neither clamped nor stored.
    const struct {
        int value;
        int result;
        const char *stored; // the key's value afterwards
    } cases[] = {
        {1, 0, "1"},       {7200, 0, "7200"}, {600, 0, "600"},      {0, -1, "300"},
        {7201, -1, "300"}, {-20, -1, "300"},  {INT_MIN, -1, "300"}, {INT_MAX, -1, "300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // No case writes 300, so finding it afterwards proves that the old value was left alone.
        WriteSettings("ftptimeout=\"300\"\n");
        varntest::ClearLogs();
        EXPECT_EQ(VARNFTPTimeOutSet(c.value), c.result);
        EXPECT_EQ(Settings(), std::string("ftptimeout=\"") + c.stored + "\"\n");
        auto logs = LogTexts();
        if (c.result == 0) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        // The message names the refused value and, unlike the rejected-argument lines, has no line
        // feed at its end; the full match would fail on one.
        EXPECT_TRUE(
            std::regex_match(logs[0], std::regex(R"(ftp_config_set:\d+ FTP timeout setting )" +
                                                 std::to_string(c.value) + " is out of range")))
            << logs[0];
    }
    // 900 lies inside the range, so the call gets past the check and fails at the write itself.
    // Such a failure is returned without a log line, whereas an out-of-range value is logged.
    ArmFault("VLIBCINFOSetKeyValue", {.match = "ftptimeout"});
    varntest::ClearLogs();
    EXPECT_EQ(VARNFTPTimeOutSet(900), -1);
    EXPECT_EQ(Settings(), "ftptimeout=\"300\"\n");
    EXPECT_TRUE(LogTexts().empty());
    EXPECT_EQ(CallCount("VLIBCFileLock"), 0);
}

} // namespace
