// End to end: the library configures and controls a real TFTP server (tftpd-hpa, through the
// control script /etc/init.d/tftp), and a real client (curl) talks to it over loopback.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/proc_stat.h"
#include "support/loopback.h"
#include "support/private_pids.h"
#include "support/run_program.h"
#include "support/sysroot.h"
#include "varnftp.h"

extern char **environ;

namespace {

constexpr char kBootFile[] = "PXE boot image\n";

// Runs a program with its output discarded; returns its exit status (128 + signal when
// killed, -1 when it could not run).
int RunProgram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using varntest::SourceDir;

// The account the server runs transfers as, from the system's own account file (the tests'
// lookups answer from nss_wrapper's files, which do not hold it).
std::optional<std::pair<uid_t, gid_t>> TransferAccount() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        if (line.rfind("tftp:", 0) != 0)
            continue;
        unsigned uid = 0, gid = 0;
        if (std::sscanf(line.c_str(), "tftp:%*[^:]:%u:%u:", &uid, &gid) == 2)
            return std::pair{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    }
    return std::nullopt;
}

// A live (not zombie) process.
bool ProcessAlive(pid_t pid) {
    std::optional<varn::ProcStat> stat =
        varn::ReadProcStat("/proc/" + std::to_string(pid) + "/stat");
    return stat && stat->state != 'Z';
}

// The liveness query and the control script's status look at the processes that exist; the
// namespace also ends any server a failed test left running.
VARN_TEST_PRIVATE_PIDS(TftpServerTest);

class TftpServerTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        ASSERT_EQ(::geteuid(), 0u) << "the TFTP server runs as root (it changes its root)";
        ASSERT_EQ(::access("/usr/sbin/in.tftpd", X_OK), 0) << "tftpd-hpa is not installed";
        std::ifstream script(SourceDir() + "/servers/init.d/tftp");
        ASSERT_TRUE(script) << "no control script in the source tree";
        WriteFile("/etc/init.d/tftp", std::string(std::istreambuf_iterator<char>(script), {}),
                  0755);
        port_ = varntest::FreeLoopbackPort(SOCK_DGRAM);
        ASSERT_GT(port_, 0);
        WriteFile("/etc/varn/tftp.conf", "address=\"127.0.0.1:" + std::to_string(port_) + "\"\n");
        WriteFile("/share/pxe/pxelinux.0", kBootFile, 0644);
        ::chmod(Path("/share/pxe").c_str(), 0755);
    }

    // Whatever happened in the test, no server outlives it.
    void TearDown() override {
        RunProgram({Path("/etc/init.d/tftp"), "stop"});
        if (auto pid = ServerPid(); pid && ProcessAlive(*pid)) {
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            ADD_FAILURE() << "the server was still running after stop";
        }
        SysRootTest::TearDown();
    }

    std::optional<pid_t> ServerPid() const {
        auto text = ReadFile("/run/tftpd.pid");
        if (!text || text->empty())
            return std::nullopt;
        return static_cast<pid_t>(std::atol(text->c_str()));
    }

    TFTPCONF Conf(int allow_write, int allow_all = 1, const char *from = "", const char *to = "") {
        TFTPCONF conf;
        std::memset(&conf, 0, sizeof conf);
        conf.blEnabled = 1;
        conf.blPXEEnabled = 1;
        conf.blAllowWrite = allow_write;
        conf.blAllowAllClients = allow_all;
        std::snprintf(conf.szRootPath, sizeof conf.szRootPath, "%s", Path("/share/pxe").c_str());
        std::strcpy(conf.szPXEBootLoader, "pxelinux.0");
        std::strcpy(conf.szClientFrom, from);
        std::strcpy(conf.szClientTo, to);
        conf.nTimeout = 3;
        return conf;
    }

    std::string Url(const std::string &file) const {
        return "tftp://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }

    // Downloads a file; the content, or nothing when the transfer failed. Without a server
    // curl waits for its whole time limit.
    std::optional<std::string> Download(const std::string &file, int max_time = 10) {
        std::string out = Path("/download");
        std::remove(out.c_str());
        if (RunProgram(
                {"curl", "-s", "--max-time", std::to_string(max_time), "-o", out, Url(file)}) != 0)
            return std::nullopt;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int Upload(const std::string &file, const std::string &content) {
        std::string local = Path("/upload");
        std::ofstream(local, std::ios::binary) << content;
        return RunProgram({"curl", "-s", "--max-time", "10", "-T", local, Url(file)});
    }

    int port_ = -1;
};

TEST_F(TftpServerTest, ServeDownloadAndUploadThenStop) {
    TFTPCONF conf = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    EXPECT_EQ(VARNTFTPIsAlive(), 0);

    ASSERT_EQ(VARNTFTPService(0), 0);
    EXPECT_NE(VARNTFTPIsAlive(), 0);
    auto pid = ServerPid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(ProcessAlive(*pid));

    EXPECT_EQ(Download("pxelinux.0"), kBootFile);
    EXPECT_EQ(Download("missing.bin"), std::nullopt);

    // Writing off: an upload is refused and creates nothing.
    EXPECT_NE(Upload("new.img", "uploaded\n"), 0);
    EXPECT_FALSE(Exists("/share/pxe/new.img"));

    // Writing on takes effect with a restart; uploads run as the account tftp, so they go
    // where it may write, and the files they create are its own.
    auto account = TransferAccount();
    ASSERT_TRUE(account) << "no account tftp in /etc/passwd";
    ASSERT_EQ(::chown(Path("/share/pxe").c_str(), account->first, account->second), 0);
    conf = Conf(1);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(2), 0);
    EXPECT_NE(VARNTFTPIsAlive(), 0);
    EXPECT_FALSE(ProcessAlive(*pid)) << "restart replaced the server";
    pid = ServerPid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(Upload("new.img", "uploaded\n"), 0);
    EXPECT_EQ(ReadFile("/share/pxe/new.img"), "uploaded\n");
    struct stat st {};
    ASSERT_EQ(::stat(Path("/share/pxe/new.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account->first) << "an upload never creates a root-owned file";
    EXPECT_EQ(Download("pxelinux.0"), kBootFile);

    ASSERT_EQ(VARNTFTPService(1), 0);
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
    EXPECT_FALSE(ProcessAlive(*pid));
    EXPECT_FALSE(Exists("/run/tftpd.pid"));
    EXPECT_EQ(Download("pxelinux.0", 2), std::nullopt) << "nothing answers after the stop";
}

TEST_F(TftpServerTest, ClientRangeIsEnforced) {
    TFTPCONF conf = Conf(0, 0, "127.0.0.2", "127.0.0.9");
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(0), 0);
    EXPECT_EQ(Download("pxelinux.0"), std::nullopt) << "127.0.0.1 lies outside the range";

    conf = Conf(0, 0, "127.0.0.0", "127.0.0.1");
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(2), 0);
    EXPECT_EQ(Download("pxelinux.0"), kBootFile);
    ASSERT_EQ(VARNTFTPService(1), 0);
}

// A start of a running server and a stop of a stopped one succeed without a second server.
TEST_F(TftpServerTest, StartAndStopAreIdempotent) {
    TFTPCONF conf = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    EXPECT_EQ(VARNTFTPService(1), 0);
    ASSERT_EQ(VARNTFTPService(0), 0);
    auto pid = ServerPid();
    ASSERT_EQ(VARNTFTPService(0), 0);
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(Download("pxelinux.0"), kBootFile);
    ASSERT_EQ(VARNTFTPService(1), 0);
    EXPECT_EQ(VARNTFTPService(1), 0);
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
}

// A configuration the server cannot honour fails the start; nothing is left running.
TEST_F(TftpServerTest, StartFailsOnConfigurationItCannotHonour) {
    struct Case {
        const char *what;
        TFTPCONF conf;
    };
    std::vector<Case> cases;
    cases.push_back({"missing root", Conf(0)});
    std::strcpy(cases.back().conf.szRootPath, "/nonexistent/pxe");
    cases.push_back({"relative root", Conf(0)});
    std::strcpy(cases.back().conf.szRootPath, "share/pxe");
    cases.push_back({"the root of the file system", Conf(0)});
    std::strcpy(cases.back().conf.szRootPath, "/");
    ASSERT_EQ(::symlink("/", Path("/to-root").c_str()), 0);
    cases.push_back({"a link to the root of the file system", Conf(0)});
    std::snprintf(cases.back().conf.szRootPath, sizeof cases.back().conf.szRootPath, "%s",
                  Path("/to-root").c_str());
    cases.push_back({"a file", Conf(0)});
    std::snprintf(cases.back().conf.szRootPath, sizeof cases.back().conf.szRootPath, "%s",
                  Path("/share/pxe/pxelinux.0").c_str());
    cases.push_back({"range without a last address", Conf(0, 0, "127.0.0.1", "")});
    cases.push_back({"range in reverse", Conf(0, 0, "127.0.0.9", "127.0.0.1")});
    cases.push_back({"range of host names", Conf(0, 0, "localhost", "localhost")});
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        ASSERT_EQ(VARNTFTPConfSet(&c.conf), 0);
        EXPECT_EQ(VARNTFTPService(0), -1);
        EXPECT_EQ(VARNTFTPIsAlive(), 0);
        EXPECT_FALSE(ServerPid());
        bool logged = false;
        for (auto &text : varntest::LogTexts())
            logged |= text.find("VARNTFTPService fail start") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

// The service's run key decides: a disabled service is never started, by the library's
// callers or by the command, which says so; a running server of a service disabled behind its
// back is left as it is until stopped.
TEST_F(TftpServerTest, ADisabledServiceIsNeverStarted) {
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return varntest::RunProgram(args);
    };
    TFTPCONF conf = Conf(0);
    conf.blEnabled = 0;
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    EXPECT_EQ(VARNTFTPService(0), -1);
    EXPECT_EQ(VARNTFTPService(2), -1);
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
    EXPECT_EQ(Download("pxelinux.0", 2), std::nullopt);
    for (const char *action : {"start", "restart"}) {
        SCOPED_TRACE(action);
        varntest::ProgramOutcome refused = varnftp({"tftp", action});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find(std::string("cannot ") + action +
                                      " the TFTP server: the service tftp is disabled"),
                  std::string::npos)
            << refused.output;
        EXPECT_EQ(VARNTFTPIsAlive(), 0);
    }
    varntest::ProgramOutcome script = varntest::RunProgram({Path("/etc/init.d/tftp"), "start"});
    EXPECT_EQ(script.status, 1);
    EXPECT_NE(script.output.find("the service tftp is disabled"), std::string::npos)
        << script.output;

    // Enabled, started, then disabled through the library: a restart leaves it serving and
    // says how to stop it.
    conf.blEnabled = 1;
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(0), 0);
    auto pid = ServerPid();
    conf.blEnabled = 0;
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    varntest::ProgramOutcome restart = varnftp({"tftp", "restart"});
    EXPECT_EQ(restart.status, 1);
    EXPECT_NE(restart.output.find("the server that runs is left as it is"), std::string::npos)
        << restart.output;
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(Download("pxelinux.0"), kBootFile);
    EXPECT_EQ(varnftp({"tftp", "stop"}).status, 0);
}

// The server reads its configuration only when it starts: a change through the command
// restarts a running server, so the next transfer follows it, and disabling the service stops
// it; a change nothing of the server reads leaves it alone.
TEST_F(TftpServerTest, ChangesThroughTheCommandReachTheRunningServer) {
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return varntest::RunProgram(args);
    };
    auto account = TransferAccount();
    ASSERT_TRUE(account) << "no account tftp in /etc/passwd";
    ASSERT_EQ(::chown(Path("/share/pxe").c_str(), account->first, account->second), 0);
    TFTPCONF conf = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    varntest::ProgramOutcome started = varnftp({"tftp", "start"});
    ASSERT_EQ(started.status, 0) << started.output;
    auto pid = ServerPid();
    EXPECT_NE(Upload("new.img", "uploaded\n"), 0);

    varntest::ProgramOutcome writable = varnftp({"tftp", "set", "allow-write=on"});
    EXPECT_EQ(writable.status, 0) << writable.output;
    EXPECT_NE(writable.output.find("varnftp: tftp set: the TFTP server was restarted: it reads "
                                   "its configuration only when it starts"),
              std::string::npos)
        << writable.output;
    EXPECT_NE(ServerPid(), pid);
    EXPECT_EQ(Upload("new.img", "uploaded\n"), 0);
    EXPECT_EQ(ReadFile("/share/pxe/new.img"), "uploaded\n");

    pid = ServerPid();
    varntest::ProgramOutcome pxe = varnftp({"--json", "tftp", "set", "pxe-enabled=off"});
    EXPECT_NE(pxe.output.find("\"server\": \"running\""), std::string::npos) << pxe.output;
    EXPECT_EQ(ServerPid(), pid) << "nothing the server reads changed";

    // A configuration the control script refuses (a listening address written by hand): the
    // change is saved, and the server serves on as before.
    std::string side = ReadFile("/etc/varn/tftp.conf").value_or("");
    WriteFile("/etc/varn/tftp.conf", "address=\"127.0.0.1;69\"\n");
    varntest::ProgramOutcome refused = varnftp({"tftp", "set", "timeout=7"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("the change is saved, but the TFTP server cannot run on it and "
                                  "serves as before"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(Download("pxelinux.0"), kBootFile);
    WriteFile("/etc/varn/tftp.conf", side);

    varntest::ProgramOutcome off = varnftp({"tftp", "set", "enabled=off"});
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_NE(off.output.find("the TFTP service is disabled: its server was stopped"),
              std::string::npos)
        << off.output;
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
    EXPECT_EQ(Download("pxelinux.0", 2), std::nullopt);
}

// Both stacks, in a network namespace of this test's own: a loopback with 127.0.0.1, ::1 and
// an IPv6 address besides ::1 (in.tftpd binds an IPv6 address only when the machine has one).
class TftpDualStackTest : public TftpServerTest {
protected:
    void SetUp() override {
        TftpServerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              std::vector<std::string>{"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"},
              std::vector<std::string>{"ip", "-6", "addr", "add", "fe80::2/64", "dev", "lo"}})
            ASSERT_EQ(RunProgram(command), 0) << command[1] << " " << command[2];
    }

    std::optional<std::string> DownloadFrom(const std::string &host, int port) {
        std::string out = Path("/download");
        std::remove(out.c_str());
        std::string url = "tftp://" + host + ":" + std::to_string(port) + "/pxelinux.0";
        if (RunProgram({"curl", "-s", "-g", "--max-time", "5", "-o", out, url}) != 0)
            return std::nullopt;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Without a listening address the server answers both stacks on port 69.
TEST_F(TftpDualStackTest, TheDefaultAddressServesBothStacks) {
    std::remove(Path("/etc/varn/tftp.conf").c_str());
    TFTPCONF conf = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(0), 0);
    EXPECT_EQ(DownloadFrom("127.0.0.1", 69), kBootFile);
    EXPECT_EQ(DownloadFrom("[::1]", 69), kBootFile);
    ASSERT_EQ(VARNTFTPService(1), 0);
}

// The port setting moves the default address to another port: a running server is restarted
// on it; a listening address of the side file names its own port, and the command refuses to
// set one beside it; a port written by hand that is no port fails the start.
TEST_F(TftpDualStackTest, ThePortSettingMovesTheDefaultAddress) {
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return varntest::RunProgram(args);
    };
    varntest::ProgramOutcome beside = varnftp({"tftp", "port", std::to_string(port_)});
    EXPECT_EQ(beside.status, 2);
    EXPECT_NE(beside.output.find("names its own port"), std::string::npos) << beside.output;
    std::remove(Path("/etc/varn/tftp.conf").c_str());
    EXPECT_EQ(varnftp({"tftp", "port"}).output, "69\n");
    ASSERT_EQ(varnftp({"tftp", "port", std::to_string(port_)}).status, 0);
    TFTPCONF conf = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    ASSERT_EQ(VARNTFTPService(0), 0);
    EXPECT_EQ(DownloadFrom("127.0.0.1", port_), kBootFile);
    EXPECT_EQ(DownloadFrom("[::1]", port_), kBootFile);

    int other = varntest::FreeLoopbackPort(SOCK_DGRAM);
    varntest::ProgramOutcome moved = varnftp({"tftp", "port", std::to_string(other)});
    EXPECT_EQ(moved.status, 0) << moved.output;
    EXPECT_NE(moved.output.find("port: " + std::to_string(port_) + " -> " + std::to_string(other)),
              std::string::npos)
        << moved.output;
    EXPECT_NE(moved.output.find("the TFTP server was restarted"), std::string::npos)
        << moved.output;
    EXPECT_EQ(DownloadFrom("127.0.0.1", other), kBootFile);
    EXPECT_EQ(DownloadFrom("127.0.0.1", port_), std::nullopt);
    EXPECT_EQ(varnftp({"tftp", "port", "0"}).status, 2);
    EXPECT_EQ(varnftp({"tftp", "port", "069"}).status, 2);

    ASSERT_EQ(VARNTFTPService(1), 0);
    WriteSettings("tftpport=\"http\"\n" + ReadFile("/etc/varninfo.conf").value_or(""));
    varntest::ProgramOutcome refused = varntest::RunProgram({Path("/etc/init.d/tftp"), "start"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("tftpport=\"http\""), std::string::npos) << refused.output;
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
}

// On a dual-stack address an IPv4 client arrives as ::ffff:a.b.c.d: the range compares it as
// the IPv4 address; an IPv6 client is outside any range of IPv4 addresses.
TEST_F(TftpDualStackTest, AClientRangeOnADualStackAddressComparesIPv4ClientsAsIPv4) {
    WriteFile("/etc/varn/tftp.conf", "address=[::]:" + std::to_string(port_) + "\n");
    const struct {
        const char *from;
        const char *to;
        bool ipv4_served;
    } cases[] = {{"127.0.0.0", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.9", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + "-" + c.to);
        TFTPCONF conf = Conf(0, 0, c.from, c.to);
        ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
        ASSERT_EQ(VARNTFTPService(2), 0);
        EXPECT_EQ(DownloadFrom("127.0.0.1", port_).has_value(), c.ipv4_served);
        EXPECT_EQ(DownloadFrom("[::1]", port_), std::nullopt);
    }
    TFTPCONF open = Conf(0);
    ASSERT_EQ(VARNTFTPConfSet(&open), 0);
    ASSERT_EQ(VARNTFTPService(2), 0);
    EXPECT_EQ(DownloadFrom("[::1]", port_), kBootFile) << "no range: IPv6 clients are served";
    ASSERT_EQ(VARNTFTPService(1), 0);
}

} // namespace
