// Reading the FTP settings: the configuration record, the single switches and the timeout.
#include <climits>
#include <cstring>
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
using varntest::kInjectedFile;
using varntest::LogTexts;

class FtpConfigGetTest : public varntest::SysRootTest {
protected:
    // A record full of a byte pattern, so that zeroing and filling both show.
    static FTPCONF Dirty() {
        FTPCONF conf;
        // Covers padding bytes as well; the comparison with memcmp in FailingReadAtEachPosition
        // needs the reader to have zeroed the whole record, padding included.
        std::memset(&conf, 0xAB, sizeof conf);
        return conf;
    }
};

// The record's keys in the order in which the reader visits them, with the field each fills.
struct KeyField {
    const char *key;
    // Each value converts to something other than zero, so a field that was read differs from one
    // left zeroed.
    const char *value; // stored in the settings file for the read-order tests
    bool checked;      // read with the key check, which never fails the read
    size_t offset;
    size_t size;
};

#define FIELD(member) offsetof(FTPCONF, member), sizeof(FTPCONF::member)
// The order is part of the test: FailingReadAtEachPosition expects each field before the failing
// key to be filled. Index 9 has to stay ftphighport, since the service mode is filled right after
// it; a key added further up shifts that number.
const KeyField kReadOrder[] = {
    {"ftpport", "2121", false, FIELD(szPort)},
    {"ftp_trans_ext_ip", "yes", false, FIELD(blTransExtIP)},
    {"ftpflowcontrol", "yes", false, FIELD(blFlowControl)},
    {"ftpmaxuploadrate", "512", false, FIELD(nMaxUploadRate)},
    {"ftpmaxdownloadrate", "1024", false, FIELD(nMaxDownloadRate)},
    {"ftpanonymouslogin", "yes", false, FIELD(blAnonymousLogin)},
    {"ftpanonymouschroot", "yes", false, FIELD(blAnonymousChroot)},
    {"ftpanonymousroot", "/share/public", false, FIELD(szAnonymousRoot)},
    {"ftplowport", "30000", false, FIELD(nLowPort)},
    {"ftphighport", "30100", false, FIELD(nHighPort)},
    {"ftpsupportutf8", "yes", true, FIELD(blSupportUTF8)},
    {"ftpmaxconnperip", "8", false, FIELD(nMaxConnPerIP)},
    {"ftpxferlog", "yes", false, FIELD(blXferLog)},
    {"ftp_enable_fxp", "yes", true, FIELD(blEnableFXP)},
    {"ftpUserChroot", "yes", false, FIELD(blUserChroot)},
};
#undef FIELD

std::string AllKeys() {
    std::string text = "hostname=\"box\"\n";
    for (const auto &k : kReadOrder)
        text += std::string(k.key) + "=\"" + k.value + "\"\n";
    return text;
}

const char *const kBooleanKeys[] = {"ftp_trans_ext_ip",   "ftpflowcontrol", "ftpanonymouslogin",
                                    "ftpanonymouschroot", "ftpsupportutf8", "ftpxferlog",
                                    "ftp_enable_fxp",     "ftpUserChroot"};

// Same order as kBooleanKeys, so the position of a wrong value in a failure message names its key.
// Both need the same 8 entries.
std::vector<int> Booleans(const FTPCONF &c) {
    return {c.blTransExtIP,  c.blFlowControl, c.blAnonymousLogin, c.blAnonymousChroot,
            c.blSupportUTF8, c.blXferLog,     c.blEnableFXP,      c.blUserChroot};
}

const char *const kNumberKeys[] = {"ftpmaxuploadrate", "ftpmaxdownloadrate", "ftplowport",
                                   "ftphighport", "ftpmaxconnperip"};

std::vector<int> Numbers(const FTPCONF &c) {
    return {c.nMaxUploadRate, c.nMaxDownloadRate, c.nLowPort, c.nHighPort, c.nMaxConnPerIP};
}

TEST_F(FtpConfigGetTest, ReadsEveryKeyIntoItsField) {
    WriteSettings(AllKeys());
    SetServiceEnabled("ftpd", true);
    FTPCONF conf = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_STREQ(conf.szPort, "2121");
    EXPECT_STREQ(conf.szAnonymousRoot, "/share/public");
    EXPECT_EQ(Booleans(conf), std::vector<int>(8, 1));
    EXPECT_EQ(Numbers(conf), (std::vector<int>{512, 1024, 30000, 30100, 8}));
    EXPECT_EQ(conf.nServiceMode, 1);
    EXPECT_TRUE(LogTexts().empty());
}

// A settings file edited on another system ends its lines in CR LF: the CR belongs to the line
// ending and to no value. A key written into such a file gets an LF line; the lines of the
// other keys stay as they were.
TEST_F(FtpConfigGetTest, CrLfLineEndingsReadAsTheirValues) {
    std::string crlf = std::regex_replace(AllKeys(), std::regex("\n"), "\r\n");
    // Covers a value without quotes, where nothing but the reader separates the CR from the
    // digits.
    crlf += "ftptimeout=600\r\n"; // unquoted
    WriteSettings(crlf);
    FTPCONF conf = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_STREQ(conf.szPort, "2121");
    EXPECT_STREQ(conf.szAnonymousRoot, "/share/public");
    EXPECT_EQ(Booleans(conf), std::vector<int>(8, 1));
    EXPECT_EQ(Numbers(conf), (std::vector<int>{512, 1024, 30000, 30100, 8}));
    EXPECT_EQ(VARNFTPTimeOutGet(), 600);

    ASSERT_EQ(VARNFTPUseUTF8Set(1), 0);
    // A new key is appended as a quoted LF line, while the lines before it keep their CR LF.
    EXPECT_EQ(Settings(), crlf + "ftp_use_utf8=\"yes\"\n");
    ASSERT_EQ(VARNFTPTimeOutSet(900), 0);
    // An existing key is rewritten in its place, not moved to the end: the unquoted CR LF line
    // becomes a quoted one ending in LF, still ahead of ftp_use_utf8.
    EXPECT_EQ(Settings(),
              std::regex_replace(crlf, std::regex("ftptimeout=600\r\n"), "ftptimeout=\"900\"\n") +
                  "ftp_use_utf8=\"yes\"\n");
    EXPECT_EQ(VARNFTPTimeOutGet(), 900);
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(FtpConfigGetTest, BooleanConversion) {
    // Only yes counts, in any mix of cases and with nothing before or after it: a leading blank or
    // an extra letter gives 0. A missing key gives 0 as well and does not fail the read.
    const struct {
        const char *stored; // nullptr: the keys are missing
        int expected;
    } cases[] = {
        {"yes", 1}, {"YES", 1}, {"yEs", 1},  {"true", 0}, {"1", 0},
        {"no", 0},  {"", 0},    {" yes", 0}, {"yess", 0}, {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        std::string text;
        if (c.stored)
            for (const char *key : kBooleanKeys)
                text += std::string(key) + "=\"" + c.stored + "\"\n";
        WriteSettings(text);
        FTPCONF conf = Dirty();
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        EXPECT_EQ(Booleans(conf), std::vector<int>(8, c.expected));
    }
}

TEST_F(FtpConfigGetTest, IntegerConversion) {
    // Reads an optional sign and leading decimal digits after blanks; the rest is ignored, so
    // 512kb is 512 and 0x10 stops at the x with 0. Values out of range are clamped. Cutting
    // 99999999999 down to 32 bits would give 1215752191 instead, and atoi promises nothing for
    // such input.
    const struct {
        const char *stored;
        int expected;
    } cases[] = {
        {"512", 512},
        {"512kb", 512},
        {"  42", 42},
        {"-7", -7},
        {"+9", 9},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        std::string text;
        for (const char *key : kNumberKeys)
            text += std::string(key) + "=\"" + c.stored + "\"\n";
        WriteSettings(text);
        FTPCONF conf = Dirty();
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        EXPECT_EQ(Numbers(conf), std::vector<int>(5, c.expected));
    }
}

TEST_F(FtpConfigGetTest, PortAndAnonymousRoot) {
    // A missing or empty port becomes 21, a missing root an empty string. The port 123456789 is
    // cut to 7 characters, which with the terminator fill the field. Double quotes, single quotes
    // and no quotes are all accepted, and a quoted value may hold a blank.
    const struct {
        const char *settings;
        const char *port;
        const char *root;
    } cases[] = {
        {"", "21", ""},
        {"ftpport=\"\"\n", "21", ""},
        {"ftpport=\"990\"\nftpanonymousroot=\"/share/Público\"\n", "990", "/share/Público"},
        {"ftpport=\"123456789\"\n", "1234567", ""}, // cut to the field, terminated
        {"ftpport=2200\nftpanonymousroot='/share/ftp root'\n", "2200", "/share/ftp root"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        FTPCONF conf = Dirty();
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        EXPECT_STREQ(conf.szPort, c.port);
        EXPECT_STREQ(conf.szAnonymousRoot, c.root);
    }
    // A root that fills the field exactly: 491 characters and the terminator.
    std::string long_root = "/" + std::string(600, 'r');
    // The stored text has 601 characters, so the last 110 are cut off; a longer text is shortened
    // and does not fail the read.
    WriteSettings("ftpanonymousroot=\"" + long_root + "\"\n");
    FTPCONF conf = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_EQ(std::string(conf.szAnonymousRoot), long_root.substr(0, 491));
}

TEST_F(FtpConfigGetTest, ServiceModeFromTheTwoServices) {
    // The mode is the sum of 1 for ftpd and 2 for ftpd-ssl, so both together give 3.
    const struct {
        bool ftpd, ssl;
        int mode;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ftpd << c.ssl);
        SetServiceEnabled("ftpd", c.ftpd);
        SetServiceEnabled("ftpd-ssl", c.ssl);
        FTPCONF conf = Dirty();
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        EXPECT_EQ(conf.nServiceMode, c.mode);
    }
    ASSERT_TRUE(ServiceCalls().empty()) << "the services are queried, never run";
}

// A failing read ends the call: the fields read before the failing key keep their values, the
// rest of the record is zero (nServiceMode is filled right after "ftphighport").
TEST_F(FtpConfigGetTest, FailingReadAtEachPosition) {
    WriteSettings(AllKeys());
    SetServiceEnabled("ftpd", true);
    SetServiceEnabled("ftpd-ssl", true);
    FTPCONF full = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&full), 0);
    ASSERT_EQ(full.nServiceMode, 3);

    const size_t count = std::size(kReadOrder);
    for (size_t failing = 0; failing < count; ++failing) {
        const KeyField &key = kReadOrder[failing];
        // A failed key check does not end the call, so there is no shortened record to expect;
        // KeyCheckNeverFailsTheRead covers these keys.
        if (key.checked)
            continue;
        SCOPED_TRACE(key.key);
        FTPCONF expected;
        // Set with memset and not by an initialiser, so that padding is zero too and the memcmp
        // below compares equal.
        std::memset(&expected, 0, sizeof expected);
        auto copy = [&](size_t offset, size_t size) {
            std::memcpy(reinterpret_cast<char *>(&expected) + offset,
                        reinterpret_cast<const char *>(&full) + offset, size);
        };
        // With ftpmaxuploadrate failing at index 3, for example, szPort, blTransExtIP and
        // blFlowControl are copied from the full record and the rest stays zero.
        for (size_t i = 0; i < failing; ++i)
            copy(kReadOrder[i].offset, kReadOrder[i].size);
        // nServiceMode has no key in the table. When ftphighport itself fails, at index 9, the
        // mode is still zero; from index 10 on it is filled.
        if (failing > 9) // after "ftphighport"
            expected.nServiceMode = full.nServiceMode;

        varntest::DisarmFaults();
        ArmFault("VLIBCFileGetKeyValue", {.match = key.key});
        VLIBCErrSetEx(0, "", 0);
        FTPCONF conf = Dirty();
        EXPECT_EQ(VARNFTPConfGet(&conf), -1);
        EXPECT_EQ(std::memcmp(&conf, &expected, sizeof conf), 0);
        EXPECT_EQ(VLIBCErrGet(), kInjectedError) << "the platform's error is left for the caller";
        EXPECT_STREQ(VLIBCErrorGetFile(), kInjectedFile);
    }
    EXPECT_TRUE(LogTexts().empty()) << "a failed read is not logged";
}

TEST_F(FtpConfigGetTest, KeyCheckNeverFailsTheRead) {
    WriteSettings(AllKeys());
    // The -1 keeps the fault in force for both checked keys rather than the first alone.
    ArmFault("VLIBCFileCheckKeyValue", {.times = -1});
    FTPCONF conf = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    // The settings say yes; a failed check reads as off. The keys after it are still read, as
    // blUserChroot shows.
    EXPECT_EQ(conf.blSupportUTF8, 0);
    EXPECT_EQ(conf.blEnableFXP, 0);
    EXPECT_EQ(conf.blUserChroot, 1);
    // Whatever non-zero the check answers is stored as 1.
    varntest::DisarmFaults();
    ArmFault("VLIBCFileCheckKeyValue", {.times = -1, .ret = 7});
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blSupportUTF8, 1);
    EXPECT_EQ(conf.blEnableFXP, 1);
}

TEST_F(FtpConfigGetTest, UnreadableSettingsFileFails) {
    WriteSettings(AllKeys());
    ArmSyscallFault("open", {.times = -1, .match = "varninfo.conf"});
    FTPCONF conf = Dirty();
    EXPECT_EQ(VARNFTPConfGet(&conf), -1);
    // The default port 21 is not filled in: it applies to a missing key, not to a file that cannot
    // be opened.
    EXPECT_EQ(conf.szPort[0], '\0');
    EXPECT_EQ(conf.nServiceMode, 0);
}

TEST_F(FtpConfigGetTest, NullRecord) {
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VARNFTPConfGet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_config_get");
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        logs[0],
        std::regex(
            R"(ftp_config_get:\d+ Invaild Argument \(\(\(void \*\)0\) != pFtpConf\)=\[0\]\n)")))
        << logs[0];
}

// ---- The single switches ----

struct SwitchGetter {
    const char *key;
    int (*get)();
};

// These share the key check and return its answer as it is. VARNFTPFIPSEnabledGet stands apart
// because it reads through VLIBCFileGetKeyValue, whose failure it reports as -1.
const SwitchGetter kCheckedSwitches[] = {
    {"ftp_use_utf8", VARNFTPUseUTF8Get},
    {"ftp_enable_umask", VARNFTPUmaskEnabledGet},
    {"ftp_enable_ascii_mode", VARNFTPASCIIEnabledGet},
};

TEST_F(FtpConfigGetTest, SwitchGetters) {
    const struct {
        const char *stored; // nullptr: missing
        int checked;        // the three switches read with the key check
        int fips;
    } cases[] = {
        {"yes", 1, 1}, {"YeS", 1, 1}, {"no", 0, 0}, {"", 0, 0}, {"on", 0, 0}, {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        // Stays yes throughout, so a getter for ftp_use_utf8 that looked at the wrong key would
        // fail the missing case.
        std::string text = "ftpsupportutf8=\"yes\"\n";
        if (c.stored)
            for (const char *key :
                 {"ftp_use_utf8", "ftp_enable_umask", "ftp_enable_ascii_mode", "ftp_enable_fips"})
                text += std::string(key) + "=\"" + c.stored + "\"\n";
        WriteSettings(text);
        // Only zero or non-zero is compared, since the key check's number is passed on unchanged;
        // the FIPS switch has to be exactly 0 or 1.
        for (const auto &s : kCheckedSwitches)
            EXPECT_EQ(s.get() != 0, c.checked != 0) << s.key;
        EXPECT_EQ(VARNFTPFIPSEnabledGet(), c.fips);
    }
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(FtpConfigGetTest, SwitchGetterFailures) {
    WriteSettings("ftp_enable_fips=\"yes\"\nftp_use_utf8=\"yes\"\n");
    // The key check's answer is handed on unchanged, whatever it is.
    for (const auto &s : kCheckedSwitches) {
        SCOPED_TRACE(s.key);
        varntest::DisarmFaults();
        ArmFault("VLIBCFileCheckKeyValue", {.ret = -1, .match = s.key});
        // Not mapped to 0 or 1, unlike the fields of the record, where a check answering 7 is
        // stored as 1.
        EXPECT_EQ(s.get(), -1);
    }
    varntest::DisarmFaults();
    ArmFault("VLIBCFileGetKeyValue", {.match = "ftp_enable_fips"});
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VARNFTPFIPSEnabledGet(), -1);
    EXPECT_EQ(VLIBCErrGet(), kInjectedError);
    EXPECT_TRUE(LogTexts().empty());
}

// The two UTF-8 keys are separate settings: neither reader looks at the other's key.
TEST_F(FtpConfigGetTest, Utf8KeysKeptApart) {
    WriteSettings("ftpsupportutf8=\"yes\"\n");
    FTPCONF conf = Dirty();
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blSupportUTF8, 1);
    EXPECT_EQ(VARNFTPUseUTF8Get(), 0);

    WriteSettings("ftp_use_utf8=\"yes\"\n");
    // conf still holds the 1 of the first half, so the 0 below shows that the field was written
    // anew.
    ASSERT_EQ(VARNFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blSupportUTF8, 0);
    EXPECT_NE(VARNFTPUseUTF8Get(), 0);
}

// ---- The timeout ----

TEST_F(FtpConfigGetTest, TimeoutReading) {
    // Valid values run from 1 to 7200; 0 and 7201 are the nearest ones refused, and everything
    // refused becomes 300. A missing or empty setting gives 300 without a message, so it has to be
    // told apart from abc, which converts to 0 and is reported.
    const struct {
        const char *stored; // nullptr: missing
        int expected;
        // The message carries the number after conversion, not the stored text: abc appears as 0
        // and 99999999999 as 2147483647.
        const char *logged; // the value the message names; nullptr: no message
    } cases[] = {
        {nullptr, 300, nullptr},
        {"", 300, nullptr},
        {"600", 600, nullptr},
        {"1", 1, nullptr},
        {"7200", 7200, nullptr},
        {" 90s", 90, nullptr},
        {"0", 300, "0"},
        {"7201", 300, "7201"},
        {"-20", 300, "-20"},
        {"abc", 300, "0"},
        {"99999999999", 300, "2147483647"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        WriteSettings(c.stored ? std::string("ftptimeout=\"") + c.stored + "\"\n" : "");
        varntest::ClearLogs();
        EXPECT_EQ(VARNFTPTimeOutGet(), c.expected);
        auto logs = LogTexts();
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0],
            std::regex(std::string(R"(ftp_config_get:\d+ FTP timeout setting )") + c.logged +
                       R"( is out of range, set it to default value to run ftpd\.)")))
            << logs[0];
    }
}

TEST_F(FtpConfigGetTest, TimeoutUnreadableIsDefault) {
    WriteSettings("ftptimeout=\"600\"\n");
    ArmFault("VLIBCFileGetKeyValue", {.match = "ftptimeout"});
    // A failed read gives the default and no message, so the result alone does not tell it from a
    // missing key.
    EXPECT_EQ(VARNFTPTimeOutGet(), 300);
    EXPECT_TRUE(LogTexts().empty());
}

} // namespace
