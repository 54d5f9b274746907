// Writing the TFTP configuration: settings keys, run key and the INI file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::CallCount;
using varntest::FaultSpec;
using varntest::LogTexts;

// A system path: the fixture's file helpers look it up below the test's root, and Path(kIni) gives
// the real name that a system-call trace shows.
constexpr char kIni[] = "/etc/opentftp.ini";
// The file name that the setter's own errors carry. Comparing it with VLIBCErrorGetFile() tells
// such an error from an injected one, which carries kInjectedFile.
constexpr char kModule[] = "tftp_config_set";

// Narrows a fault to the calls that match, so that one of several calls to the same function can
// fail: three rows of FailureTable arm VLIBCFileSetKeyValue, each for a different key.
FaultSpec Matching(const std::string &match, int err = EIO) {
    FaultSpec spec;
    spec.match = match;
    spec.err = err;
    return spec;
}

// A complete record that the setter accepts; tests then change single fields. The fixed values are
// part of the expected results: timeout 5 and blXferLog 1 are the "timeout=5" and "varnlog=Y" of
// IniFileBytes.
TFTPCONF MakeConf(int allow_all, int allow_write) {
    TFTPCONF conf;
    std::memset(&conf, 0, sizeof conf);
    conf.blEnabled = 1;
    conf.blPXEEnabled = 0;
    conf.blAllowWrite = allow_write;
    conf.blAllowAllClients = allow_all;
    std::strcpy(conf.szRootPath, "/share/pxe");
    std::strcpy(conf.szPXEBootLoader, "pxelinux.0");
    std::strcpy(conf.szClientFrom, "192.168.1.10");
    std::strcpy(conf.szClientTo, "192.168.1.20");
    conf.blXferLog = 1;
    conf.nTimeout = 5;
    return conf;
}

class TftpConfSetTest : public varntest::SysRootTest {
protected:
    // Reads a key through the library instead of parsing the file. The result of the call is
    // ignored and the buffer starts zeroed, since FailureTable expects a key that was not written
    // to read as empty.
    std::string Setting(const char *key) {
        char value[4096] = {};
        VLIBCFileGetKeyValue("/etc/varninfo.conf", key, value, sizeof value, 0);
        return value;
    }

    // Whether another process could take the settings-file lock now.
    bool LockFree() {
        std::string lock = Path("/run/varn/varninfo.lock");
        // The probe runs in a child, so a lock it gets goes away when the child exits and the test
        // itself never holds it. Exit status 0 means free; any other status, a death by signal
        // included, counts as held.
        return varntest::RunInChild([&] {
                   int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
                   // Opened without O_CREAT, so that asking about the lock does not create its
                   // file.
                   if (fd < 0)
                       return errno == ENOENT ? 0 : 1; // never taken
                   // LOCK_NB makes a held lock fail at once; a blocking flock would hang the test
                   // when the setter has kept the lock.
                   return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
               }) == 0;
    }

    // Files left in /etc besides the ones the test expects.
    std::vector<std::string> Leftovers() {
        // The prefix ends in a dot, so it matches temporary names such as opentftp.ini.XXXX but
        // not opentftp.ini itself.
        std::vector<std::string> names;
        for (auto &name : DirEntries("/etc"))
            if (name.rfind("opentftp.ini.", 0) == 0)
                names.push_back(name);
        return names;
    }
};

// The INI file's exact bytes for both client modes and both write modes.
TEST_F(TftpConfSetTest, IniFileBytes) {
    struct Case {
        int allow_all;
        int allow_write;
        const char *ini;
    };
    // allow_all decides whether a varn_allowclientrange line appears under [ALLOWED-CLIENTS],
    // whose heading stays either way; allow_write switches overwrite and write together.
    const Case cases[] = {
        {1, 0,
         "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=/share/pxe\n\n[LOGGING]\nAll\n\n"
         "[ALLOWED-CLIENTS]\n\n"
         "[TFTP-OPTIONS]\nusername=root\nread=Y\noverwrite=N\nwrite=N\nvarnlog=Y\ntimeout=5\n\n"},
        {1, 1,
         "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=/share/pxe\n\n[LOGGING]\nAll\n\n"
         "[ALLOWED-CLIENTS]\n\n"
         "[TFTP-OPTIONS]\nusername=root\nread=Y\noverwrite=Y\nwrite=Y\nvarnlog=Y\ntimeout=5\n\n"},
        {0, 0,
         "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=/share/pxe\n\n[LOGGING]\nAll\n\n"
         "[ALLOWED-CLIENTS]\nvarn_allowclientrange=192.168.1.10-192.168.1.20\n\n"
         "[TFTP-OPTIONS]\nusername=root\nread=Y\noverwrite=N\nwrite=N\nvarnlog=Y\ntimeout=5\n\n"},
        {0, 7, // any non-zero value is true
         "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=/share/pxe\n\n[LOGGING]\nAll\n\n"
         "[ALLOWED-CLIENTS]\nvarn_allowclientrange=192.168.1.10-192.168.1.20\n\n"
         "[TFTP-OPTIONS]\nusername=root\nread=Y\noverwrite=Y\nwrite=Y\nvarnlog=Y\ntimeout=5\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("allow_all " + std::to_string(c.allow_all) + " write " +
                     std::to_string(c.allow_write));
        TFTPCONF conf = MakeConf(c.allow_all, c.allow_write);
        ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
        // A missing file compares as "<missing>", so the failure message shows it instead of the
        // test throwing on an empty optional.
        EXPECT_EQ(ReadFile(kIni).value_or("<missing>"), c.ini);
    }
    EXPECT_TRUE(LogTexts().empty());
}

// Empty texts, a negative timeout and no logging, as they stand.
TEST_F(TftpConfSetTest, IniFileWritesValuesAsTheyStand) {
    // With allow_all 0 the range line is written even though both addresses are emptied below,
    // which leaves just the dash between them.
    TFTPCONF conf = MakeConf(0, 0);
    conf.szRootPath[0] = '\0';
    conf.szClientFrom[0] = '\0';
    conf.szClientTo[0] = '\0';
    // Turns only varnlog to N; the "All" under [LOGGING] does not depend on this field.
    conf.blXferLog = 0;
    conf.nTimeout = -1;
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kIni).value_or("<missing>"),
              "[LISTEN-ON]\n\n[HOME]\nvarn_tftproot=\n\n[LOGGING]\nAll\n\n"
              "[ALLOWED-CLIENTS]\nvarn_allowclientrange=-\n\n"
              "[TFTP-OPTIONS]\nusername=root\nread=Y\noverwrite=N\nwrite=N\nvarnlog=N\n"
              "timeout=-1\n\n");
}

// Covers what the setter stores outside the INI file: three keys in the settings file and the run
// key of the tftp service.
TEST_F(TftpConfSetTest, SettingsAndRunKey) {
    struct Case {
        int enabled, pxe, xferlog;
        const char *pxe_text, *xferlog_text;
        int run_key_enabled;
    };
    // The last row shows that any non-zero value counts as true: -3 must read back as run key 1,
    // and 9 as "yes".
    const Case cases[] = {
        {1, 1, 1, "yes", "yes", 1},
        {0, 0, 0, "no", "no", 0},
        {-3, 9, 0, "yes", "no", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + "/" + std::to_string(c.pxe));
        TFTPCONF conf = MakeConf(1, 0);
        conf.blEnabled = c.enabled;
        conf.blPXEEnabled = c.pxe;
        conf.blXferLog = c.xferlog;
        ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
        EXPECT_EQ(Setting("pxebootloader"), "pxelinux.0");
        EXPECT_EQ(Setting("pxeenable"), c.pxe_text);
        EXPECT_EQ(Setting("tftpxferlog"), c.xferlog_text);
        EXPECT_EQ(VLIBServiceIsEnabled("tftp"), c.run_key_enabled);
    }
    // The settings file keeps one line per key, in the key="value" form.
    std::string settings = Settings();
    EXPECT_NE(settings.find("pxebootloader=\"pxelinux.0\"\n"), std::string::npos) << settings;
    // Three calls have each stored three keys, so three lines prove that a key is replaced in
    // place; appending would have left nine. The run key is not among them, as it lives in the
    // services file.
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 3) << settings;
}

TEST_F(TftpConfSetTest, WrittenRecordReadsBack) {
    struct Case {
        int allow_all, allow_write, xferlog, timeout;
        const char *root, *from, *to;
    };
    // The rows cover a space in the root, empty texts, a negative and a zero timeout, and the
    // largest int. Flags are only 0 or 1 here because the test compares them directly after
    // reading back.
    const Case cases[] = {
        {0, 1, 1, 30, "/share/pxe boot", "10.0.0.1", "10.0.0.254"},
        {1, 0, 0, -1, "", "", ""},
        {0, 0, 0, 0, "/x", "", ""}, // an empty range stays a range: varn_allowclientrange=-
        {0, 1, 0, 2147483647, "/x", "255.255.255.255", "255.255.255.255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        TFTPCONF conf = MakeConf(c.allow_all, c.allow_write);
        conf.blXferLog = c.xferlog;
        conf.nTimeout = c.timeout;
        std::strcpy(conf.szRootPath, c.root);
        std::strcpy(conf.szClientFrom, c.from);
        std::strcpy(conf.szClientTo, c.to);
        ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
        TFTPCONF back;
        // Filled with a non-zero pattern, so a field that the getter leaves alone shows up as
        // garbage instead of passing for 0 or an empty text.
        std::memset(&back, 0x5A, sizeof back);
        ASSERT_EQ(VARNTFTPConfGet(&back), 0);
        EXPECT_STREQ(back.szRootPath, c.root);
        // No range is stored while every client is allowed, so both addresses must then come back
        // empty.
        EXPECT_STREQ(back.szClientFrom, c.allow_all ? "" : c.from);
        EXPECT_STREQ(back.szClientTo, c.allow_all ? "" : c.to);
        EXPECT_EQ(back.blAllowAllClients, c.allow_all);
        EXPECT_EQ(back.blAllowWrite, c.allow_write);
        EXPECT_EQ(back.blXferLog, c.xferlog);
        EXPECT_EQ(back.nTimeout, c.timeout);
        EXPECT_STREQ(back.szPXEBootLoader, "pxelinux.0");
        EXPECT_EQ(back.blEnabled, 1);
    }
}

// The INI file is replaced, not rewritten in place: a temporary file is synced and renamed
// over it while the settings-file lock is held, and its mode is kept.
TEST_F(TftpConfSetTest, IniFileReplacedAtomicallyUnderTheLock) {
    // Mode 0640 differs from the helper's default of 0644, so the check at the end can tell a kept
    // mode from a newly chosen one.
    WriteFile(kIni, "old\n", 0640);
    TFTPCONF conf = MakeConf(1, 0);
    // Started after the old file is in place; the test's own write of the INI file would otherwise
    // trip the check that it is never written directly.
    varntest::StartSyscallTrace(root());
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    std::vector<std::string> trace = varntest::StopSyscallTrace();

    // Gives the index of the first matching trace entry, or of the last one when asked, and -1
    // when there is none. Comparing indices compares the order of the calls.
    auto find = [&](const std::regex &re, bool last = false) {
        long found = -1;
        for (size_t i = 0; i < trace.size(); ++i)
            if (std::regex_search(trace[i], re)) {
                found = static_cast<long>(i);
                if (!last)
                    break;
            }
        return found;
    };
    std::string ini = Path(kIni);
    long rename = find(std::regex("^rename .*/opentftp\\.ini\\.\\S+ " + ini + "$"));
    long sync = find(std::regex("^fsync .*/opentftp\\.ini\\."));
    long lock_first = find(std::regex("varninfo\\.lock"));
    long lock_last = find(std::regex("varninfo\\.lock"), true);
    ASSERT_GE(rename, 0) << "no rename onto the INI file";
    // A missing fsync gives -1, which would pass the order check on the next line, so its presence
    // needs this check of its own. The lock needs none: without any lock entry lock_last is -1 and
    // fails against the rename.
    EXPECT_GE(sync, 0);
    EXPECT_LT(sync, rename) << "the content is synced before it is put in place";
    EXPECT_LT(lock_first, rename) << "the lock is taken before the replacement";
    EXPECT_GT(lock_last, rename) << "the lock is released after the replacement";
    for (auto &entry : trace)
        EXPECT_FALSE(std::regex_search(entry, std::regex("^write " + ini + "$")))
            << "the INI file itself is never written in place";

    EXPECT_EQ(FileMode(kIni), 0640u);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(LockFree());
    // One lock and one unlock for the whole call: the keys and the INI file are written under the
    // same hold of the lock, with no gap for another writer.
    EXPECT_EQ(CallCount("VLIBCFileLock"), 1);
    EXPECT_EQ(CallCount("VLIBCFileUnlock"), 1);
}

TEST_F(TftpConfSetTest, NewIniFileGetsDefaultMode) {
    // With this umask a new file's usual 0666 becomes 0666 & ~027 = 0640. The temporary file
    // starts as 0600 from mkostemp, so the setter has to apply the mode itself.
    mode_t old = ::umask(027);
    TFTPCONF conf = MakeConf(1, 0);
    // The result is kept and checked only after the umask is restored, because a failing ASSERT
    // returns at once and would leave the changed umask in the process.
    int result = VARNTFTPConfSet(&conf);
    ::umask(old);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(FileMode(kIni), 0640u);
}

// Records that would break or cut a file are refused before the lock, and nothing is written.
TEST_F(TftpConfSetTest, RefusedRecords) {
    struct Case {
        const char *what;
        void (*change)(TFTPCONF &);
        // A piece of the failed condition's text that the log line must contain; it shows that the
        // record was refused for this row's reason and not for another.
        const char *condition;
    };
    const Case cases[] = {
        {"LF in root", [](TFTPCONF &c) { std::strcpy(c.szRootPath, "/x\n[HOME]"); }, "control"},
        {"CR in boot loader", [](TFTPCONF &c) { std::strcpy(c.szPXEBootLoader, "a\rb"); },
         "control"},
        {"TAB in first address", [](TFTPCONF &c) { std::strcpy(c.szClientFrom, "10.0.0.1\t"); },
         "control"},
        {"DEL in last address", [](TFTPCONF &c) { std::strcpy(c.szClientTo, "10.0.0.\x7f"); },
         "control"},
        {"unterminated first address",
         [](TFTPCONF &c) { std::memset(c.szClientFrom, '1', sizeof c.szClientFrom); },
         "terminated"},
        {"unterminated root",
         [](TFTPCONF &c) { std::memset(c.szRootPath, 'r', sizeof c.szRootPath); }, "terminated"},
        {"quote in boot loader", [](TFTPCONF &c) { std::strcpy(c.szPXEBootLoader, "a\"b"); }, "\""},
        {"content over the work buffer",
         [](TFTPCONF &c) {
             // Fills the root as far as it goes but keeps the terminator, so this record passes
             // the check for termination and is refused for its total size instead.
             std::memset(c.szRootPath, 'r', sizeof c.szRootPath - 1);
             c.szRootPath[sizeof c.szRootPath - 1] = '\0';
         },
         "4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        // Logs and counts are reset for each row, so the single log line and the zero lock calls
        // below belong to this row alone.
        varntest::ResetCallCounts();
        // Uses range mode, in which the two addresses are part of the INI content.
        TFTPCONF conf = MakeConf(0, 1);
        c.change(conf);
        EXPECT_EQ(VARNTFTPConfSet(&conf), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex("tftp_config_set:[0-9]+ Invaild Argument \\(.+\\)=\\[0\\]\n")))
            << logs[0];
        EXPECT_NE(logs[0].find(c.condition), std::string::npos) << logs[0];
        EXPECT_EQ(CallCount("VLIBCFileLock"), 0);
        // No row may write anything, so the files stay absent throughout the loop; a row that did
        // write would make the later rows fail here too.
        EXPECT_FALSE(Exists(kIni));
        EXPECT_EQ(Settings(), "");
        EXPECT_FALSE(Exists("/etc/varn/services.conf"));
    }
}

// A null pointer is refused like a bad record: same error code, one log line and no lock taken.
TEST_F(TftpConfSetTest, NullRecord) {
    EXPECT_EQ(VARNTFTPConfSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
    ASSERT_EQ(LogTexts().size(), 1u);
    // The log line holds the condition's text after macro expansion, so NULL appears as ((void
    // *)0). The regex must match the whole line, its newline included.
    EXPECT_TRUE(std::regex_match(
        LogTexts()[0],
        std::regex("tftp_config_set:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != "
                   "pTftpConf\\)=\\[0\\]\n")))
        << LogTexts()[0];
    EXPECT_EQ(CallCount("VLIBCFileLock"), 0);
}

// The longest root that still fits the work buffer is written whole; one more character is
// refused rather than cut.
TEST_F(TftpConfSetTest, RootAtTheWorkBufferLimit) {
    TFTPCONF conf = MakeConf(0, 1);
    std::strcpy(conf.szClientFrom, "255.255.255.255");
    std::strcpy(conf.szClientTo, "255.255.255.255");
    // The lowest int, written as a subtraction because 2147483648 does not fit an int. Together
    // with the two 15-character addresses it makes everything but the root as long as it gets.
    conf.nTimeout = -2147483647 - 1;
    conf.szRootPath[0] = '\0';
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    // Measures the content with an empty root instead of hard-coding its length. Here it is 211
    // bytes, so the longest root is 4095 - 211 = 3884 characters.
    size_t fixed = ReadFile(kIni)->size();
    size_t longest = 4095 - fixed; // the content and its terminator fill the 4096 bytes
    // The root and its terminator must fit the record's field, or the strcpy below would run past
    // it.
    ASSERT_LT(longest, sizeof conf.szRootPath);

    std::string root(longest, 'r');
    root[0] = '/';
    std::strcpy(conf.szRootPath, root.c_str());
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kIni)->size(), 4095u);
    EXPECT_NE(ReadFile(kIni)->find("varn_tftproot=" + root + "\n"), std::string::npos);
    // The timeout is the last entry of the file, so finding it whole shows that nothing was cut
    // off the end.
    EXPECT_TRUE(ReadFile(kIni)->ends_with("\ntimeout=-2147483648\n\n"));

    std::string before = *ReadFile(kIni);
    std::strcat(conf.szRootPath, "x");
    EXPECT_EQ(VARNTFTPConfSet(&conf), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(ReadFile(kIni), before);
}

// Each failing step: result, last error, log line, and what was written before it.
// The conditional write: only while the stored configuration reads as the caller's, else
// ERR_CONFLICT with nothing written (the INI file and the keys as they were).
TEST_F(TftpConfSetTest, IfUnchangedWritesOnlyWhileTheStoredConfigurationIsTheOneRead) {
    // An unrelated key, so that the comparison of the settings file also covers content that this
    // setter does not own.
    WriteSettings("hostname=\"box\"\n");
    TFTPCONF first = MakeConf(0, 1);
    ASSERT_EQ(VARNTFTPConfSet(&first), 0);
    TFTPCONF read;
    ASSERT_EQ(VARNTFTPConfGet(&read), 0);

    // Plays a second writer: it changes the timeout from 5 to 9 after `read` was taken, which
    // makes `read` stale.
    TFTPCONF other = read;
    other.nTimeout = 9;
    ASSERT_EQ(VARNTFTPConfSet(&other), 0);
    const std::string ini = ReadFile(kIni).value_or("");
    const std::string settings = Settings();
    TFTPCONF mine = read;
    std::strcpy(mine.szRootPath, "/share/mine");
    // Clears the last error, so that ERR_CONFLICT can only come from the call that follows.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VARNTFTPConfSetIfUnchanged(&read, &mine), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_CONFLICT);
    EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
    EXPECT_EQ(ReadFile(kIni), ini);
    EXPECT_EQ(Settings(), settings);

    // The way out of a conflict: read again, redo the edit on the fresh record and retry. The root
    // changes and the other writer's timeout of 9 survives.
    ASSERT_EQ(VARNTFTPConfGet(&read), 0);
    mine = read;
    std::strcpy(mine.szRootPath, "/share/mine");
    EXPECT_EQ(VARNTFTPConfSetIfUnchanged(&read, &mine), 0);
    TFTPCONF now;
    ASSERT_EQ(VARNTFTPConfGet(&now), 0);
    EXPECT_STREQ(now.szRootPath, "/share/mine");
    EXPECT_EQ(now.nTimeout, 9) << "the other writer's edit stays";

    // While every client is allowed no range is stored, so none is compared.
    TFTPCONF open = now;
    open.blAllowAllClients = 1;
    ASSERT_EQ(VARNTFTPConfSet(&open), 0);
    ASSERT_EQ(VARNTFTPConfGet(&read), 0);
    // Gives the expected record a first address that the stored configuration does not have; the
    // write must still succeed, as the range does not count in this mode.
    std::strcpy(read.szClientFrom, "10.0.0.1");
    mine = read;
    mine.nTimeout = 4;
    EXPECT_EQ(VARNTFTPConfSetIfUnchanged(&read, &mine), 0);

    EXPECT_EQ(VARNTFTPConfSetIfUnchanged(nullptr, &mine), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(VARNTFTPConfSetIfUnchanged(&read, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

TEST_F(TftpConfSetTest, FailureTable) {
    // Bit flags, so that a row can name any combination of the four stored values; `all` below is
    // 1 + 2 + 4 + 8 = 15.
    enum Written { kNone = 0, kLoader = 1, kRunKey = 2, kXferLog = 4, kPxe = 8 };
    struct Case {
        const char *what;
        const char *symbol; // the platform function or system call made to fail
        FaultSpec fault;
        const char *log; // regex of the one log line; null: nothing logged
        int error;       // last error code afterwards
        const char *error_file;
        // What is written: nothing when a key write fails (the keys are written together at the
        // release); the keys and the run key when the INI file fails after them.
        int written;
        // Expected unlock calls: 0 when taking the lock itself fails, and 1 for every later
        // failure, which must still release it.
        int unlocks;
    };
    const int all = kLoader | kRunKey | kXferLog | kPxe;
    // Platform functions made to fail leave their injected error as the last one. Failed system
    // calls are turned into the setter's own codes: ERR_OPEN for creating the temporary file,
    // ERR_WRITE for write, fsync and fchmod, ERR_RENAME for the rename.
    const Case cases[] = {
        {"lock",
         "VLIBCFileLock",
         {},
         nullptr,
         varntest::kInjectedError,
         varntest::kInjectedFile,
         kNone,
         0},
        {"boot loader", "VLIBCFileSetKeyValue", Matching("pxebootloader"),
         "Failed to set pxebootloader of varninfo\\.conf\\. ", varntest::kInjectedError,
         varntest::kInjectedFile, kNone, 1},
        {"run key",
         "VLIBServicecfgRunKeySet",
         {},
         "Failed to set enable in service config\\.",
         varntest::kInjectedError,
         varntest::kInjectedFile,
         kNone,
         1},
        {"transfer log", "VLIBCFileSetKeyValue", Matching("tftpxferlog"),
         "Failed to set ftpxferlog of varninfo\\.conf\\. ", varntest::kInjectedError,
         varntest::kInjectedFile, kNone, 1},
        {"pxe", "VLIBCFileSetKeyValue", Matching("pxeenable"),
         "Failed to set pxeenable of varninfo\\.conf\\. ", varntest::kInjectedError,
         varntest::kInjectedFile, kNone, 1},
        {"ini create", "mkostemp", Matching("opentftp.ini", EACCES),
         "open /etc/opentftp\\.ini fail", ERR_OPEN, kModule, all, 1},
        {"ini write", "write", Matching("opentftp.ini", ENOSPC), "write /etc/opentftp\\.ini fail",
         ERR_WRITE, kModule, all, 1},
        {"ini sync", "fsync", Matching("opentftp.ini"), "write /etc/opentftp\\.ini fail", ERR_WRITE,
         kModule, all, 1},
        {"ini mode", "fchmod", Matching("opentftp.ini"), "write /etc/opentftp\\.ini fail",
         ERR_WRITE, kModule, all, 1},
        {"ini rename", "rename", Matching("opentftp.ini"), "write /etc/opentftp\\.ini fail",
         ERR_RENAME, kModule, all, 1},
    };
    const std::string old_ini = "[HOME]\nvarn_tftproot=/old\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state per row: the old settings, the old run key and the old INI file.
        WriteSettings("hostname=\"box\"\n");
        // Disabled beforehand, while the record asks for enabled, so a run key of 1 afterwards can
        // only come from the call under test.
        SetServiceEnabled("tftp", false);
        WriteFile(kIni, old_ini, 0644);
        varntest::ClearLogs();
        varntest::ResetCallCounts();
        VLIBCErrSetEx(0, "", 0);
        // Armed only after the setup, whose own writes, the old INI file among them, could
        // otherwise run into the fault.
        ArmFault(c.symbol, c.fault);

        TFTPCONF conf = MakeConf(1, 1);
        // Switched on so that a stored pxeenable reads "yes", which differs from the empty text of
        // a key that was not written.
        conf.blPXEEnabled = 1;
        EXPECT_EQ(VARNTFTPConfSet(&conf), -1);
        // Disarmed before the checks, which go through the same library and file calls.
        varntest::DisarmFaults();

        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.error_file);
        auto logs = LogTexts();
        if (c.log) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                logs[0], std::regex(std::string("tftp_config_set:[0-9]+ ") + c.log)))
                << logs[0];
        } else {
            EXPECT_TRUE(logs.empty());
        }
        EXPECT_EQ(Setting("pxebootloader"), c.written & kLoader ? "pxelinux.0" : "");
        EXPECT_EQ(VLIBServiceIsEnabled("tftp"), c.written & kRunKey ? 1 : 0);
        EXPECT_EQ(Setting("tftpxferlog"), c.written & kXferLog ? "yes" : "");
        EXPECT_EQ(Setting("pxeenable"), c.written & kPxe ? "yes" : "");
        EXPECT_EQ(Setting("hostname"), "box");
        EXPECT_EQ(ReadFile(kIni), old_ini) << "the INI file is as it was";
        // A failure after the temporary file was created must also remove it, not just leave the
        // old INI file in place.
        EXPECT_TRUE(Leftovers().empty());
        EXPECT_EQ(CallCount("VLIBCFileUnlock"), c.unlocks);
        EXPECT_TRUE(LockFree());
    }
}

} // namespace
