// Failure rows that the module suites leave open: the last steps of the TFTP INI file's
// replacement, and a settings key write failing in the kernel rather than in the platform.
//
// Each case arms the fault and checks the result, the last error, the log line and the files
// left behind, like the modules' own failure tables.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::CallCount;
using varntest::FaultSpec;
using varntest::LogTexts;

constexpr char kIni[] = "/etc/opentftp.ini";

FaultSpec On(const std::string &match, int skip = 0) {
    FaultSpec spec;
    spec.match = match;
    spec.skip = skip;
    return spec;
}

TFTPCONF Tftp() {
    TFTPCONF c;
    std::memset(&c, 0, sizeof c);
    c.blEnabled = 1;
    c.blAllowAllClients = 1;
    std::strcpy(c.szRootPath, "/share/pxe");
    std::strcpy(c.szPXEBootLoader, "pxelinux.0");
    c.nTimeout = 5;
    return c;
}

class ReliabilityFaultsTest : public varntest::SysRootTest {
protected:
    // Another process could take the settings-file lock now.
    bool LockFree() {
        std::string lock = Path("/run/varn/varninfo.lock");
        return varntest::RunInChild([&] {
                   int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
                   if (fd < 0)
                       return errno == ENOENT ? 0 : 1; // never taken
                   return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
               }) == 0;
    }
    bool TemporaryLeft(const std::string &dir) {
        for (const auto &name : DirEntries(dir))
            if (std::regex_match(name, std::regex(R"(.*\.(conf|ini)\.[A-Za-z0-9]{6})")))
                return true;
        return false;
    }
};

// The INI file's replacement: closing the temporary file, and syncing the directory after the
// rename. Either is a failed write (-1, the "write ... fail" line) with the lock released; a
// failed close leaves the old file (ERR_WRITE), a failed directory sync the new one, which is
// in place but not yet durable (ERR_NOT_DURABLE).
TEST_F(ReliabilityFaultsTest, TftpIniReplacementFailsAtCloseOrDirectorySync) {
    struct Case {
        const char *what;
        const char *syscall;
        FaultSpec fault;
        bool replaced;
    };
    const Case cases[] = {
        {"close of the temporary file", "close", On("/etc/opentftp.ini."), false},
        {"opening the directory", "open", On("/etc"), true},
        {"fsync of the directory", "fsync", On("/etc"), true},
    };
    const std::string old_ini = "[HOME]\nvarn_tftproot=/old\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TFTPCONF conf = Tftp();
        FaultSpec spec = c.fault;
        spec.match = Path(spec.match);
        if (c.replaced) {
            // The directory's own open and fsync come after the INI file's rename; the key
            // writes before it use /etc too. A traced run tells how many calls to let through.
            WriteFile(kIni, old_ini, 0640);
            WriteSettings("hostname=\"box\"\n");
            varntest::StartSyscallTrace(spec.match);
            ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
            auto trace = varntest::StopSyscallTrace();
            int before = 0;
            bool renamed = false;
            for (const auto &line : trace) {
                renamed |= line.rfind("rename ", 0) == 0 &&
                           line.find("opentftp.ini.") != std::string::npos;
                if (line.rfind(std::string(c.syscall) + " ", 0) != 0)
                    continue;
                if (renamed && line == std::string(c.syscall) + " " + spec.match)
                    break;
                ++before;
            }
            ASSERT_TRUE(renamed);
            spec.skip = before;
        }
        WriteFile(kIni, old_ini, 0640);
        WriteSettings("hostname=\"box\"\n");
        varntest::ClearLogs();
        varntest::ResetCallCounts();
        VLIBCErrSetEx(0, "", 0);
        ArmSyscallFault(c.syscall, spec);
        EXPECT_EQ(VARNTFTPConfSet(&conf), -1);
        varntest::DisarmFaults();
        EXPECT_EQ(VLIBCErrGet(), c.replaced ? ERR_NOT_DURABLE : ERR_WRITE);
        EXPECT_STREQ(VLIBCErrorGetFile(), "tftp_config_set");
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex(R"(tftp_config_set:\d+ write /etc/opentftp\.ini fail)")))
            << logs[0];
        if (c.replaced) {
            EXPECT_NE(ReadFile(kIni), old_ini);
            EXPECT_EQ(ReadFile(kIni)->rfind("[LISTEN-ON]\n", 0), 0u);
        } else {
            EXPECT_EQ(ReadFile(kIni), old_ini);
            EXPECT_EQ(FileMode(kIni), 0640u);
        }
        EXPECT_FALSE(TemporaryLeft("/etc"));
        EXPECT_EQ(CallCount("VLIBCFileUnlock"), 1);
        EXPECT_TRUE(LockFree());
    }
}

// The FTP record's replacement of the settings file failing in the kernel (its rename, made
// once at the release of the lock): -1 with the platform's ERR_RENAME, every key as it was, no
// temporary file, the lock released. The module suite fails the platform call itself, not the
// system call.
TEST_F(ReliabilityFaultsTest, FtpRecordReplacementFailingInTheKernel) {
    const std::string before =
        "hostname=\"box\"\nftpport=\"21\"\nftpflowcontrol=\"no\"\nftpxferlog=\"no\"\n";
    WriteSettings(before);
    FTPCONF conf;
    std::memset(&conf, 0, sizeof conf);
    std::strcpy(conf.szPort, "2121");
    conf.blFlowControl = 1;
    conf.blXferLog = 1;
    ArmSyscallFault("rename", On(Path("/etc/varninfo.conf")));
    VLIBCErrSetEx(0, "", 0);
    varntest::ResetCallCounts();
    varntest::StartSyscallTrace(Path("/etc/varninfo.conf"));
    EXPECT_EQ(VARNFTPConfSet(&conf), -1);
    auto trace = varntest::StopSyscallTrace();
    varntest::DisarmFaults();
    EXPECT_EQ(VLIBCErrGet(), ERR_RENAME);
    EXPECT_TRUE(LogTexts().empty());
    EXPECT_EQ(Settings(), before) << "no key of the record is written";
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string &line) { return line.rfind("rename ", 0) == 0; }),
              1)
        << "the record is one replacement";
    EXPECT_FALSE(TemporaryLeft("/etc"));
    EXPECT_EQ(CallCount("VLIBCFileUnlock"), 1);
    EXPECT_TRUE(LockFree());
}

} // namespace
