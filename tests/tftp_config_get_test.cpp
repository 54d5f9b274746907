// Reading the TFTP configuration from the settings file, the run key and the INI file.
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;

constexpr char kIni[] = "/etc/opentftp.ini";
constexpr char kModule[] = "tftp_config_get";

// The fault applies to calls that match the given text, such as a key name. With ret set, the
// faulted call answers that value, as the 7 in the service manager test shows.
FaultSpec Matching(const std::string &match, std::optional<long> ret = std::nullopt) {
    FaultSpec spec;
    spec.match = match;
    spec.ret = ret;
    return spec;
}

// An INI file as the setter writes it, with the lines under test in place of the defaults.
std::string Ini(const std::string &home, const std::string &clients, const std::string &options) {
    // Each argument brings its own line ends, so an empty clients string leaves its section
    // without any key. The options follow two fixed lines of the same section.
    return "[LISTEN-ON]\n\n[HOME]\n" + home + "\n[LOGGING]\nAll\n\n[ALLOWED-CLIENTS]\n" + clients +
           "\n[TFTP-OPTIONS]\nusername=root\nread=Y\n" + options + "\n";
}

// The timeout of 7 differs from the default of 3, so a result of 7 proves that the key was read.
const std::string kOptions = "overwrite=Y\nwrite=Y\nvarnlog=Y\ntimeout=7\n";

class TftpConfGetTest : public varntest::SysRootTest {
protected:
    // The base SetUp comes first because both calls below write under the root it creates. No INI
    // file is written here, so each test that needs one adds it, and DefaultsWithoutIniFile relies
    // on its absence.
    void SetUp() override {
        SysRootTest::SetUp();
        WriteSettings("pxebootloader=\"pxelinux.0\"\npxeenable=\"yes\"\ntftpxferlog=\"yes\"\n");
        SetServiceEnabled("tftp", true);
    }

    // A record filled with a pattern, so that every field the getter leaves shows.
    static TFTPCONF Dirty() {
        TFTPCONF conf;
        // An int that the getter leaves alone reads as 0x5A5A5A5A, and a string field has no
        // terminator, so neither can pass for a default.
        std::memset(&conf, 0x5A, sizeof conf);
        return conf;
    }
};

// How the INI values are parsed: range splitting, exact "Y", the timeout's read results.
TEST_F(TftpConfGetTest, IniParsing) {
    // The fields from root to timeout are the values expected in the record after reading ini.
    struct Case {
        const char *what;
        std::string ini;
        const char *root, *from, *to;
        int allow_all, allow_write, xferlog, timeout;
    };
    // Clients are all allowed only when the range is missing or empty. A lone "-" is already a
    // range, with two empty sides and allow_all 0. A present timeout key is read as a leading
    // number, so "12abc" gives 12 and "abc" or an empty value gives 0, while a missing key gives
    // 3. Each range side is cut to 15 characters, so the 18 of "1234567890abcdefgh" become
    // "1234567890abcde".
    const Case cases[] = {
        {"full record",
         Ini("varn_tftproot=/share/pxe\n", "varn_allowclientrange=192.168.1.10-192.168.1.20\n",
             kOptions),
         "/share/pxe", "192.168.1.10", "192.168.1.20", 0, 1, 1, 7},
        {"no range line", Ini("varn_tftproot=/x\n", "", kOptions), "/x", "", "", 1, 1, 1, 7},
        {"empty range value", Ini("varn_tftproot=/x\n", "varn_allowclientrange=\n", kOptions), "/x",
         "", "", 1, 1, 1, 7},
        {"range of two empty sides",
         Ini("varn_tftproot=/x\n", "varn_allowclientrange=-\n", kOptions), "/x", "", "", 0, 1, 1,
         7},
        {"range without a last address",
         Ini("varn_tftproot=/x\n", "varn_allowclientrange=10.0.0.1-\n", kOptions), "/x", "10.0.0.1",
         "", 0, 1, 1, 7},
        {"range split at the first dash",
         Ini("varn_tftproot=/x\n", "varn_allowclientrange=10.0.0.1-10.0.0.9-x\n", kOptions), "/x",
         "10.0.0.1", "10.0.0.9-x", 0, 1, 1, 7},
        {"range without a dash",
         Ini("varn_tftproot=/x\n", "varn_allowclientrange=10.0.0.1\n", kOptions), "/x", "10.0.0.1",
         "", 0, 1, 1, 7},
        {"range sides keep their first 15 characters",
         Ini("varn_tftproot=/x\n", "varn_allowclientrange=1234567890abcdefgh-ABCDEFGHIJKLMNOPQ\n",
             kOptions),
         "/x", "1234567890abcde", "ABCDEFGHIJKLMNO", 0, 1, 1, 7},
        {"lower-case y", Ini("varn_tftproot=/x\n", "", "write=y\nvarnlog=y\ntimeout=7\n"), "/x", "",
         "", 1, 0, 0, 7},
        {"Y followed by letters",
         Ini("varn_tftproot=/x\n", "", "write=Yes\nvarnlog=YY\ntimeout=7\n"), "/x", "", "", 1, 0, 0,
         7},
        {"N", Ini("varn_tftproot=/x\n", "", "write=N\nvarnlog=N\ntimeout=7\n"), "/x", "", "", 1, 0,
         0, 7},
        {"negative timeout", Ini("varn_tftproot=/x\n", "", "write=Y\nvarnlog=N\ntimeout=-1\n"),
         "/x", "", "", 1, 1, 0, -1},
        {"timeout's leading number", Ini("", "", "write=Y\nvarnlog=N\ntimeout=12abc\n"), "", "", "",
         1, 1, 0, 12},
        {"timeout without digits", Ini("", "", "write=Y\nvarnlog=N\ntimeout=abc\n"), "", "", "", 1,
         1, 0, 0},
        {"empty timeout", Ini("", "", "write=Y\nvarnlog=N\ntimeout=\n"), "", "", "", 1, 1, 0, 0},
        {"no timeout key", Ini("", "", "write=Y\nvarnlog=N\n"), "", "", "", 1, 1, 0, 3},
        {"no root or log key", Ini("", "", "write=Y\ntimeout=1\n"), "", "", "", 1, 1, 0, 1},
        {"CR LF line endings",
         std::regex_replace(Ini("varn_tftproot=/share/pxe\n",
                                "varn_allowclientrange=10.0.0.1-10.0.0.9\n", kOptions),
                            std::regex("\n"), "\r\n"),
         "/share/pxe", "10.0.0.1", "10.0.0.9", 0, 1, 1, 7},
        {"keys of other sections do not count",
         "[HOME]\nwrite=N\n[TFTP-OPTIONS]\nvarn_tftproot=/wrong\nwrite=Y\n", "", "", "", 1, 1, 0,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file within one process, so the loop also requires the
        // getter to read the file anew on each call.
        WriteFile(kIni, c.ini);
        TFTPCONF conf = Dirty();
        ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
        EXPECT_STREQ(conf.szRootPath, c.root);
        EXPECT_STREQ(conf.szClientFrom, c.from);
        EXPECT_STREQ(conf.szClientTo, c.to);
        EXPECT_EQ(conf.blAllowAllClients, c.allow_all);
        EXPECT_EQ(conf.blAllowWrite, c.allow_write);
        EXPECT_EQ(conf.blXferLog, c.xferlog);
        EXPECT_EQ(conf.nTimeout, c.timeout);
        // These three come from the settings file and the run key, which stay the same throughout,
        // so no INI content may disturb them.
        EXPECT_STREQ(conf.szPXEBootLoader, "pxelinux.0");
        EXPECT_EQ(conf.blPXEEnabled, 1);
        EXPECT_EQ(conf.blEnabled, 1);
    }
    // Checked once after the loop, so odd values such as "timeout=abc" must not have logged
    // anything in any case.
    EXPECT_TRUE(LogTexts().empty());
}

// The settings keys of a settings file with CR LF line endings read as their values.
TEST_F(TftpConfGetTest, CrLfSettingsLinesReadAsTheirValues) {
    // One value is quoted and one is bare, because the carriage return stands after a closing
    // quote in the first and directly after the value in the second.
    WriteSettings("pxebootloader=\"pxelinux.0\"\r\npxeenable=yes\r\n");
    WriteFile(kIni, Ini("", "", kOptions));
    TFTPCONF conf = Dirty();
    ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
    EXPECT_STREQ(conf.szPXEBootLoader, "pxelinux.0");
    EXPECT_EQ(conf.blPXEEnabled, 1);
}

// "pxeenable" counts only as exactly "yes".
TEST_F(TftpConfGetTest, PxeEnabledIsExactlyYes) {
    struct Case {
        const char *line;
        int pxe;
    };
    // Letter case, a trailing space inside the quotes and an extra letter each turn the value into
    // 0. The last case has no key at all, which gives 0 without an error.
    const Case cases[] = {
        {"pxeenable=\"yes\"\n", 1},  {"pxeenable=yes\n", 1},
        {"pxeenable=\"YES\"\n", 0},  {"pxeenable=\"Yes\"\n", 0},
        {"pxeenable=\"yes \"\n", 0}, {"pxeenable=\"yess\"\n", 0},
        {"pxeenable=\"no\"\n", 0},   {"", 0},
    };
    WriteFile(kIni, Ini("", "", kOptions));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // This replaces the whole settings file, so the boot loader key is gone as well, and the
        // getter must still return 0.
        WriteSettings(c.line);
        TFTPCONF conf = Dirty();
        ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
        EXPECT_EQ(conf.blPXEEnabled, c.pxe);
    }
}

// Without an INI file the server's defaults apply, and logging stays off whatever the
// settings file says.
TEST_F(TftpConfGetTest, DefaultsWithoutIniFile) {
    // The settings written by SetUp hold tftpxferlog="yes", yet blXferLog is expected to be 0
    // below.
    TFTPCONF conf = Dirty();
    ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blEnabled, 1);
    EXPECT_EQ(conf.blPXEEnabled, 1);
    EXPECT_STREQ(conf.szPXEBootLoader, "pxelinux.0");
    EXPECT_STREQ(conf.szRootPath, "");
    EXPECT_STREQ(conf.szClientFrom, "");
    EXPECT_STREQ(conf.szClientTo, "");
    EXPECT_EQ(conf.blAllowAllClients, 1);
    // Writing is off without an INI file, although all clients are allowed.
    EXPECT_EQ(conf.blAllowWrite, 0);
    EXPECT_EQ(conf.blXferLog, 0);
    EXPECT_EQ(conf.nTimeout, 3);
    // The getter must not even try to read a section when the file is missing. SetUp resets the
    // call counts, so the 0 covers this test alone.
    EXPECT_EQ(varntest::CallCount("VLIBCFileGetSectionValue"), 0);
    EXPECT_TRUE(LogTexts().empty());
}

// A settings file without keys is no failure: the call returns 0 with an empty boot loader and PXE
// off. The run key holds "2" here, which reads as not enabled.
TEST_F(TftpConfGetTest, EmptySettingsAndDisabledService) {
    WriteSettings("");
    SetServiceEnabled("tftp", false);
    TFTPCONF conf = Dirty();
    ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blEnabled, 0);
    EXPECT_EQ(conf.blPXEEnabled, 0);
    EXPECT_STREQ(conf.szPXEBootLoader, "");
}

// The service manager's enabled answer is stored unchanged.
TEST_F(TftpConfGetTest, EnabledIsTheServiceManagersAnswer) {
    // A value other than 0 and 1 tells a plain copy from a conversion to a truth value, which
    // would give 1.
    ArmFault("VLIBServiceIsEnabled", Matching("tftp", 7));
    TFTPCONF conf = Dirty();
    ASSERT_EQ(VARNTFTPConfGet(&conf), 0);
    EXPECT_EQ(conf.blEnabled, 7);
}

TEST_F(TftpConfGetTest, NullRecord) {
    EXPECT_EQ(VARNTFTPConfGet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
    // Exactly one line is expected, and regex_match has to cover all of it, including the newline.
    // Only the source line number is left open.
    ASSERT_EQ(LogTexts().size(), 1u);
    EXPECT_TRUE(std::regex_match(LogTexts()[0],
                                 std::regex("tftp_config_get:[0-9]+ Invaild Argument "
                                            "\\(\\(\\(void \\*\\)0\\) != pTftpConf\\)=\\[0\\]\n")))
        << LogTexts()[0];
}

// Each failing read: result, log line, the fields filled so far, the last error left as the
// platform set it.
TEST_F(TftpConfGetTest, FailureTable) {
    // The order matters, because the checks below compare with >=. kSettings means that the boot
    // loader and the enabled flag are set, kRootAndRange adds the PXE flag, the root and the
    // range, and kAll adds the write flag.
    enum Filled { kNothing, kSettings, kRootAndRange, kAll };
    struct Case {
        const char *what;
        const char *symbol;
        FaultSpec fault;
        int result;
        const char *log; // regex of the one log line; null: nothing logged
        Filled filled;
        const char *root; // expected root when filled
        int xferlog, timeout;
    };
    // A failed read of the boot loader, the PXE key or the write key ends the call with -1, and
    // the write key does so without a log line. The other reads fall back and return 0: an empty
    // root, no range, logging off, or a timeout of 3. An answer of 1 for the timeout is treated
    // like a failed read.
    const Case cases[] = {
        {"boot loader", "VLIBCFileGetKeyValue", Matching("pxebootloader"), -1,
         "Failed to get pxebootloader of varninfo\\.conf\\. ", kNothing, "", 0, 0},
        {"pxe", "VLIBCFileGetKeyValue", Matching("pxeenable"), -1,
         "Failed to get pxeenable of varninfo\\.conf\\. ", kSettings, "", 0, 0},
        {"write", "VLIBCFileGetSectionValue", Matching("write"), -1, nullptr, kRootAndRange,
         "/share/pxe", 0, 0},
        {"root", "VLIBCFileGetSectionValue", Matching("varn_tftproot"), 0, nullptr, kAll, "", 1, 7},
        {"range", "VLIBCFileGetSectionValue", Matching("varn_allowclientrange"), 0, nullptr, kAll,
         "/share/pxe", 1, 7},
        {"log", "VLIBCFileGetSectionValue", Matching("varnlog"), 0, nullptr, kAll, "/share/pxe", 0,
         7},
        {"timeout fails", "VLIBCFileGetSectionValue", Matching("timeout"), 0, nullptr, kAll,
         "/share/pxe", 1, 3},
        {"timeout answers 1", "VLIBCFileGetSectionValue", Matching("timeout", 1), 0, nullptr, kAll,
         "/share/pxe", 1, 3},
    };
    // The file is complete and valid, so whatever differs from its values in a case comes from the
    // injected fault.
    WriteFile(kIni, Ini("varn_tftproot=/share/pxe\n", "varn_allowclientrange=10.0.0.1-10.0.0.9\n",
                        kOptions));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        // The fault of the previous case is still armed at this point and would add to the new
        // one, so it is removed first.
        varntest::DisarmFaults();
        ArmFault(c.symbol, c.fault);
        TFTPCONF conf = Dirty();
        EXPECT_EQ(VARNTFTPConfGet(&conf), c.result);
        // This holds for the cases that return 0 too, so the getter must not clear the error after
        // it falls back to a default.
        EXPECT_EQ(VLIBCErrGet(), varntest::kInjectedError) << "the platform's last error stays";
        EXPECT_STREQ(VLIBCErrorGetFile(), varntest::kInjectedFile);
        auto logs = LogTexts();
        // The logged text ends with a space and has no newline, and the pattern must match it to
        // the end.
        if (c.log) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                logs[0], std::regex(std::string("tftp_config_get:[0-9]+ ") + c.log)))
                << logs[0];
        } else {
            EXPECT_TRUE(logs.empty());
        }

        // Dirty filled the record with a pattern, so an empty string here shows that the getter
        // clears the record before its first read, even when that read fails.
        EXPECT_STREQ(conf.szPXEBootLoader, c.filled >= kSettings ? "pxelinux.0" : "");
        EXPECT_EQ(conf.blEnabled, c.filled >= kSettings ? 1 : 0);
        // Adding 0 turns the bool into an int, the type the other expected values have.
        EXPECT_EQ(conf.blPXEEnabled, 0 + (c.filled >= kRootAndRange));
        EXPECT_STREQ(conf.szRootPath, c.filled >= kRootAndRange ? c.root : "");
        // The range case is recognised by its label, so changing the text "range" in the table
        // also changes what is expected here.
        bool range = c.filled >= kRootAndRange && std::strcmp(c.what, "range") != 0;
        EXPECT_STREQ(conf.szClientFrom, range ? "10.0.0.1" : "");
        EXPECT_STREQ(conf.szClientTo, range ? "10.0.0.9" : "");
        // A failed range read ends like a missing range line, with both sides empty and the flag
        // at 1. In the cases that stop earlier the flag keeps the 0 of the cleared record.
        EXPECT_EQ(conf.blAllowAllClients, c.filled >= kRootAndRange && !range ? 1 : 0);
        EXPECT_EQ(conf.blAllowWrite, c.filled == kAll ? 1 : 0);
        EXPECT_EQ(conf.blXferLog, c.xferlog);
        // The cases that return -1 expect 0 and not 3, so the default timeout is filled in only
        // when the getter reaches that key.
        EXPECT_EQ(conf.nTimeout, c.timeout);
    }
}

} // namespace
