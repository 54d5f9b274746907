// End to end: the FTP server (vsftpd, started by /etc/init.d/ftpd from the library's settings
// and rules) confines every login exactly where VARNFTPChrootPathGet says, over plain FTP and
// FTPS, honours the settings, and follows changes made through varnftp; a configuration the
// server would reject leaves the old one serving. Clients are curl and a plain control
// connection.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ftpd_test_support.h"
#include "support/private_pids.h"
#include "varnftp.h"

namespace {

using ftpdtest::Account;
using ftpdtest::Control;
using ftpdtest::Group;
using ftpdtest::Outcome;

constexpr unsigned kUsers = 1000;
constexpr unsigned kTeam = 1100;

// What one login showed: the directories PWD answered, in order (curl's own at the login, the
// test's, then the test's again after CWD ..), and the names in the directory it listed.
struct LoginView {
    Outcome outcome;
    std::vector<std::string> pwd;
    std::vector<std::string> listing;
};

// The control script's status and stop look at the processes that exist; the namespace also
// ends any server or session a failed test left running.
VARN_TEST_PRIVATE_PIDS(FtpdServerTest);

class FtpdServerTest : public ftpdtest::ServerTest {
protected:
    // How long the data of a download took to arrive, as curl measured it (from its first
    // byte to its end): the login and the commands before it, which a busy machine slows
    // down, are left out. Nothing when the download failed.
    std::optional<std::chrono::milliseconds> TransferTime(const std::string &url) {
        Outcome got = Curl({"-o", "/dev/null", "-w", "%{time_starttransfer} %{time_total}", url});
        double first = 0, total = 0;
        if (got.status != 0 || std::sscanf(got.output.c_str(), "%lf %lf", &first, &total) != 2) {
            ADD_FAILURE() << url << ": " << got.output;
            return std::nullopt;
        }
        return std::chrono::milliseconds(static_cast<long>((total - first) * 1000));
    }

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped())
            return;
        SetUpAccounts(
            {
                {"ftp", 600, 65534, "/srv/ftp"},
                {"homer", 601, kUsers, "/home/homer"},
                {"subby", 602, kUsers, "/home/subby"},
                {"grouped", 603, kTeam, "/home/grouped"},
                {"behind", 604, kTeam, "/home/behind"},
                {"ahead", 605, kTeam, "/home/ahead"},
                {"free", 606, kUsers, "/home/free"},
                {"broken", 607, kUsers, "/home/broken"},
                {"OFFICE\\clerk", 10001, kUsers, "/home/office-clerk"},
            },
            {{"users", kUsers, {}}, {"team", kTeam, {}}});
        if (HasFatalFailure())
            return;
        for (const char *name : {"homer", "subby", "grouped", "behind", "ahead", "free", "broken"})
            MakeDirectory(std::string("/home/") + name, std::string("in-") + name);
        MakeDirectory("/home/office-clerk", "in-office-clerk");
        MakeDirectory("/share/docs", "in-docs");
        MakeDirectory("/share/docs/reports", "in-docs-reports");
        MakeDirectory("/share/team", "in-team");
        MakeDirectory("/share/anon", "in-anon");
        MakeDirectory("/srv/ftp", "in-ftp-home");
        WriteFile("/etc/varn/shares.conf", "[docs]\npath=" + Path("/share/docs") +
                                               "\n[team]\npath=" + Path("/share/team") + "\n");
        WriteFile(ftpdtest::kRules, "user:605:/home\n"         // ahead of the group rule
                                    "user:601:/home\n"         // homer: home
                                    "user:602:/docs/reports\n" // subby: a share's sub-path
                                    "group:1100:/team\n"       // grouped, behind
                                    "user:604:/docs\n"         // behind the group rule
                                    "user:607:/nosuch\n"       // broken: no such share
                                    "user:10001:/home\n");     // OFFICE\clerk
        WriteSettings("userHomeEnable=\"yes\"\n"
                      "ftpUserChroot=\"yes\"\n"
                      "ftpport=\"" +
                      std::to_string(port_) +
                      "\"\n"
                      "ftpanonymouslogin=\"yes\"\n"
                      "ftpanonymousroot=\"" +
                      Path("/share/anon") + "\"\n");
    }

    void Start() {
        Outcome started = Script("start");
        ASSERT_EQ(started.status, 0) << started.output;
    }

    LoginView Look(const std::string &user, bool tls) {
        LoginView view;
        std::string listing = Path("/listing");
        std::remove(listing.c_str());
        view.outcome = Curl({"-v", "-Q", "PWD", "-Q", "CWD ..", "-Q", "PWD", "--list-only", "-o",
                             listing, Url(user)},
                            tls);
        static const std::regex pwd_reply(R"re(^< 257 "(.*)" is the current directory\r?$)re");
        std::istringstream lines(view.outcome.output);
        std::string line;
        std::smatch match;
        while (std::getline(lines, line))
            if (std::regex_match(line, match, pwd_reply))
                view.pwd.push_back(match[1]);
        std::istringstream names(ReadFile("/listing").value_or(""));
        while (std::getline(names, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            view.listing.push_back(line);
        }
        std::sort(view.listing.begin(), view.listing.end());
        return view;
    }

    // The marker file the test put into a directory given as a real path.
    std::string MarkerIn(const std::string &directory) {
        for (const auto &entry : std::filesystem::directory_iterator(directory))
            if (entry.path().filename().string().rfind("in-", 0) == 0)
                return entry.path().filename().string();
        return "(no marker in " + directory + ")";
    }

    // Changes fields of the FTP record, as a management program would.
    void Change(const std::function<void(FTPCONF &)> &edit) {
        FTPCONF conf;
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        edit(conf);
        ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    }

    void Reload() {
        Outcome reloaded = Script("reload");
        ASSERT_EQ(reloaded.status, 0) << reloaded.output;
    }

    static bool HasMarker(const std::vector<std::string> &listing, const std::string &marker) {
        int markers = 0;
        bool found = false;
        for (const std::string &name : listing) {
            markers += name.rfind("in-", 0) == 0;
            found |= name == marker;
        }
        return found && markers == 1;
    }
};

TEST_F(FtpdServerTest, EveryLoginIsConfinedWhereTheLibrarySays) {
    Start();
    struct Row {
        const char *what;
        const char *user; // empty: anonymous
        enum { Confined, Unconfined, Refused, Anonymous } expect;
    } rows[] = {
        {"a home rule", "homer", Row::Confined},
        {"a share rule with a sub-path", "subby", Row::Confined},
        {"a group rule to a share", "grouped", Row::Confined},
        {"a user rule behind a group rule covering him", "behind", Row::Confined},
        {"a user rule ahead of a group rule covering him", "ahead", Row::Confined},
        {"no rule", "free", Row::Unconfined},
        {"an invalid rule", "broken", Row::Refused},
        {"a domain-style name", "OFFICE\\clerk", Row::Confined},
        {"anonymous", "", Row::Anonymous},
    };
    for (bool tls : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (tls ? " over FTPS" : " over FTP"));
            char path[4096] = "";
            int in_home = -1;
            int resolved = row.expect == Row::Anonymous
                               ? 0
                               : VARNFTPChrootPathGet(row.user, path, sizeof path, &in_home);
            LoginView view = Look(row.user, tls);
            switch (row.expect) {
            case Row::Confined:
            case Row::Anonymous: {
                std::string root = row.expect == Row::Anonymous ? Path("/share/anon") : path;
                ASSERT_EQ(resolved, 0);
                ASSERT_FALSE(root.empty());
                EXPECT_EQ(view.outcome.status, 0) << view.outcome.output;
                EXPECT_EQ(view.pwd, (std::vector<std::string>{"/", "/", "/"}))
                    << view.outcome.output;
                EXPECT_TRUE(HasMarker(view.listing, MarkerIn(root)))
                    << "expected the listing of " << root << ", got "
                    << ::testing::PrintToString(view.listing);
                break;
            }
            case Row::Unconfined: {
                ASSERT_EQ(resolved, 0);
                EXPECT_STREQ(path, "");
                std::string home = Path(std::string("/home/") + row.user);
                EXPECT_EQ(view.outcome.status, 0) << view.outcome.output;
                EXPECT_EQ(view.pwd, (std::vector<std::string>{home, home, Path("/home")}))
                    << view.outcome.output;
                // After CWD .. the listing is the homes' directory, the others' homes included.
                for (const char *name : {"free", "homer"})
                    EXPECT_NE(std::find(view.listing.begin(), view.listing.end(), name),
                              view.listing.end())
                        << ::testing::PrintToString(view.listing);
                break;
            }
            case Row::Refused:
                EXPECT_EQ(resolved, -1) << "the library finds the rule invalid";
                EXPECT_NE(view.outcome.status, 0);
                EXPECT_NE(view.outcome.output.find("< 530 "), std::string::npos)
                    << view.outcome.output;
                EXPECT_TRUE(view.pwd.empty());
                break;
            }
        }
    }
}

// The port of a PASV reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)."), its address
// as "h1.h2.h3.h4"; -1 when it is none.
int PassivePort(const std::string &reply, std::string *address = nullptr) {
    std::smatch match;
    static const std::regex pasv(R"re(^227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\))re");
    if (!std::regex_search(reply, match, pasv))
        return -1;
    if (address)
        *address =
            match[1].str() + "." + match[2].str() + "." + match[3].str() + "." + match[4].str();
    return std::stoi(match[5]) * 256 + std::stoi(match[6]);
}

// Downloads a file over a passive data connection of a logged-in control connection, in its
// current TYPE; nothing when the transfer fails.
std::optional<std::string> Retrieve(Control &control, const std::string &file) {
    int port = PassivePort(control.Command("PASV"));
    if (port < 0)
        return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        control.Command("RETR " + file).rfind("150", 0) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buffer[4096];
    pollfd pfd{fd, POLLIN, 0};
    ssize_t n = 0;
    while (::poll(&pfd, 1, 5000) > 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n != 0 || control.Reply().rfind("226", 0) != 0)
        return std::nullopt;
    return data;
}

// One server for the whole table; each row changes settings, reloads, and looks at what the
// server does.
TEST_F(FtpdServerTest, EverySettingTakesEffect) {
    Start();
    if (HasFatalFailure())
        return;
    std::string uploaded = Path("/upload.txt");
    std::ofstream(uploaded) << "uploaded\n";
    WriteFile("/home/homer/lines.txt", "one\ntwo\n", 0644);

    {
        SCOPED_TRACE("port: a new port restarts the server on it");
        int old_port = port_;
        port_ = varntest::FreeLoopbackPort();
        Change([&](FTPCONF &c) { std::snprintf(c.szPort, sizeof c.szPort, "%d", port_); });
        Reload();
        EXPECT_EQ(Control(port_).greeting(), "220 FTP server ready.");
        EXPECT_EQ(Control(old_port).greeting(), "") << "nothing listens on the old port";
    }
    {
        SCOPED_TRACE("passive range: PASV and EPSV answer a port inside it");
        int low = 40000 + varntest::FreeLoopbackPort() % 20000, high = low + 40;
        Change([&](FTPCONF &c) {
            c.nLowPort = low;
            c.nHighPort = high;
        });
        Reload();
        Control control(port_);
        ASSERT_EQ(control.Login("homer"), "230 Login successful.");
        for (int i = 0; i < 3; ++i) {
            int passive = PassivePort(control.Command("PASV"));
            EXPECT_GE(passive, low);
            EXPECT_LE(passive, high);
            std::string epsv = control.Command("EPSV");
            std::smatch match;
            ASSERT_TRUE(std::regex_search(epsv, match, std::regex(R"(\|\|\|(\d+)\|)"))) << epsv;
            EXPECT_GE(std::stoi(match[1]), low);
            EXPECT_LE(std::stoi(match[1]), high);
        }
    }
    {
        SCOPED_TRACE("connections per client address: one more is refused");
        Change([](FTPCONF &c) { c.nMaxConnPerIP = 2; });
        Reload();
        Control first(port_), second(port_), third(port_);
        EXPECT_EQ(first.greeting(), "220 FTP server ready.");
        EXPECT_EQ(second.greeting(), "220 FTP server ready.");
        EXPECT_EQ(third.greeting(),
                  "421 There are too many connections from your internet address.");
    }
    {
        SCOPED_TRACE("anonymous login off, then on");
        Change([](FTPCONF &c) {
            c.nMaxConnPerIP = 0;
            c.blAnonymousLogin = 0;
        });
        Reload();
        EXPECT_NE(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");
        EXPECT_NE(Curl({"--list-only", Url("")}).status, 0);
        Change([](FTPCONF &c) { c.blAnonymousLogin = 1; });
        Reload();
        EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");
    }
    {
        SCOPED_TRACE("FXP off refuses a PORT to another address, on accepts it");
        Control off(port_);
        ASSERT_EQ(off.Login("homer"), "230 Login successful.");
        EXPECT_EQ(off.Command("PORT 127,0,0,2,200,10"), "500 Illegal PORT command.");
        EXPECT_EQ(off.Command("PORT 127,0,0,1,200,10"), "200 PORT command successful. Consider "
                                                        "using PASV.");
        Change([](FTPCONF &c) { c.blEnableFXP = 1; });
        Reload();
        Control on(port_);
        ASSERT_EQ(on.Login("homer"), "230 Login successful.");
        EXPECT_EQ(on.Command("PORT 127,0,0,2,200,10"), "200 PORT command successful. Consider "
                                                       "using PASV.");
    }
    {
        SCOPED_TRACE("umask switch: uploads are for the owner only when off, 0644 when on");
        ASSERT_EQ(Curl({"-T", uploaded, Url("homer", "/private.txt")}).status, 0);
        EXPECT_EQ(FileMode("/home/homer/private.txt"), 0600u);
        ASSERT_EQ(VARNFTPUmaskEnabledSet(1), 0);
        Reload();
        ASSERT_EQ(Curl({"-T", uploaded, Url("homer", "/shared.txt")}).status, 0);
        EXPECT_EQ(FileMode("/home/homer/shared.txt"), 0644u);
    }
    {
        SCOPED_TRACE("ASCII mode: off transfers unchanged, on converts line ends");
        auto ascii_download = [&] {
            Control control(port_);
            EXPECT_EQ(control.Login("homer"), "230 Login successful.");
            EXPECT_EQ(control.Command("TYPE A"), "200 Switching to ASCII mode.");
            return Retrieve(control, "lines.txt");
        };
        EXPECT_EQ(ascii_download(), "one\ntwo\n");
        ASSERT_EQ(VARNFTPASCIIEnabledSet(1), 0);
        Reload();
        EXPECT_EQ(ascii_download(), "one\r\ntwo\r\n");
        Control binary(port_);
        ASSERT_EQ(binary.Login("homer"), "230 Login successful.");
        EXPECT_EQ(binary.Command("TYPE I"), "200 Switching to Binary mode.");
        EXPECT_EQ(Retrieve(binary, "lines.txt"), "one\ntwo\n");
    }
    {
        SCOPED_TRACE("transfer log: one line per transfer while on");
        ASSERT_EQ(Curl({"-o", "/dev/null", Url("homer", "/lines.txt")}).status, 0);
        EXPECT_FALSE(Exists("/var/log/xferlog"));
        Change([](FTPCONF &c) { c.blXferLog = 1; });
        Reload();
        ASSERT_EQ(Curl({"-o", "/dev/null", Url("homer", "/lines.txt")}).status, 0);
        ASSERT_EQ(Curl({"-T", uploaded, Url("homer", "/logged.txt")}).status, 0);
        std::string log = ReadFile("/var/log/xferlog").value_or("");
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(/lines\.txt b _ o r homer ftp 0 \* c)")))
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(/logged\.txt b _ i r homer ftp 0 \* c)")))
            << log;
    }
    {
        SCOPED_TRACE("UTF-8 support: announced in FEAT while on");
        Control before(port_);
        before.Command("FEAT");
        EXPECT_EQ(before.text().find(" UTF8\n"), std::string::npos) << before.text();
        Change([](FTPCONF &c) { c.blSupportUTF8 = 1; });
        Reload();
        Control after(port_);
        after.Command("FEAT");
        EXPECT_NE(after.text().find(" UTF8\n"), std::string::npos) << after.text();
    }
    {
        SCOPED_TRACE("external IP: passive replies carry the external address");
        WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\nexternal_address=\"192.0.2.7\"\n");
        Change([](FTPCONF &c) { c.blTransExtIP = 1; });
        Reload();
        Control control(port_);
        ASSERT_EQ(control.Login("homer"), "230 Login successful.");
        std::string address;
        EXPECT_GT(PassivePort(control.Command("PASV"), &address), 0);
        EXPECT_EQ(address, "192.0.2.7");
    }
    {
        SCOPED_TRACE("rate limits, while flow control is on: the smaller one for both directions");
        // vsftpd's limit is coarse (measured: 256000 bytes at 60000 bytes per second take 2.2
        // to 3.2 seconds); unlimited, they take milliseconds.
        WriteFile("/home/homer/big.bin", std::string(256000, 'x'), 0644);
        Change([](FTPCONF &c) {
            c.blTransExtIP = 0;
            c.blFlowControl = 1;
            c.nMaxUploadRate = 60000;
            c.nMaxDownloadRate = 1000000;
        });
        Reload();
        auto limited = TransferTime(Url("homer", "/big.bin"));
        ASSERT_TRUE(limited);
        EXPECT_GE(*limited, std::chrono::milliseconds(1000));
        Change([](FTPCONF &c) { c.blFlowControl = 0; });
        Reload();
        auto unlimited = TransferTime(Url("homer", "/big.bin"));
        ASSERT_TRUE(unlimited);
        EXPECT_LT(*unlimited, std::chrono::milliseconds(1000));
    }
    {
        SCOPED_TRACE("idle timeout: an idle session is closed after it");
        ASSERT_EQ(VARNFTPTimeOutSet(1), 0);
        Reload();
        Control control(port_);
        ASSERT_EQ(control.Login("homer"), "230 Login successful.");
        EXPECT_EQ(control.Reply(5000), "421 Timeout.");
        ASSERT_EQ(VARNFTPTimeOutSet(300), 0);
    }
    {
        SCOPED_TRACE("ftpd-ssl alone: TLS is required, for anonymous logins too");
        SetServices(false, true);
        Reload();
        EXPECT_EQ(Control(port_).Login("homer"), "530 Non-anonymous sessions must use encryption.");
        EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"),
                  "530 Anonymous sessions must use encryption.");
        EXPECT_EQ(Curl({"--list-only", Url("homer")}, true).status, 0);
        EXPECT_EQ(Script("status", "/etc/init.d/ftpd").status, 3) << "plain FTP is not served";
        EXPECT_EQ(Script("status", "/etc/init.d/ftpd-ssl").status, 0);
    }
    {
        SCOPED_TRACE("ftpd alone: TLS is refused");
        SetServices(true, false);
        Reload();
        Control control(port_);
        EXPECT_NE(control.Command("AUTH TLS").rfind("234", 0), 0u);
        EXPECT_EQ(control.Login("homer"), "230 Login successful.");
        EXPECT_NE(Curl({"--list-only", Url("homer")}, true).status, 0);
        EXPECT_EQ(Script("status", "/etc/init.d/ftpd-ssl").status, 3);
    }
    {
        SCOPED_TRACE("user chroot off: nobody is confined");
        Change([](FTPCONF &c) { c.blUserChroot = 0; });
        Reload();
        Control control(port_);
        ASSERT_EQ(control.Login("homer"), "230 Login successful.");
        EXPECT_EQ(control.Command("PWD"),
                  "257 \"" + Path("/home/homer") + "\" is the current directory");
    }
    {
        SCOPED_TRACE("neither service: reload stops the server");
        SetServices(false, false);
        Reload();
        EXPECT_EQ(Control(port_).greeting(), "");
        EXPECT_FALSE(Exists("/run/ftpd.pid"));
        EXPECT_EQ(Script("start").status, 1);
    }
}

// A change of the listening port binds the new one before the running server stops: a port
// that another program holds leaves the server serving where it did, and a free one is taken
// over by a new server while the sessions in progress go on.
TEST_F(FtpdServerTest, AListeningChangeNeverLeavesNothingServing) {
    Start();
    if (HasFatalFailure())
        return;
    auto pid = ServerPid();
    std::string record = ReadFile("/run/varn/ftpd.listen").value_or("");
    Control session(port_);
    ASSERT_EQ(session.Login("homer"), "230 Login successful.");

    int wanted = varntest::FreeLoopbackPort();
    int holder = ftpdtest::ListenOn("127.0.0.1", wanted);
    ASSERT_GE(holder, 0);
    std::string setting = "port=" + std::to_string(wanted);
    Outcome refused = Varnftp({"ftp", "set", setting});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("cannot listen on 127.0.0.1 port " + std::to_string(wanted) +
                                  ": another program listens there"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("the change is saved, but the running FTP server could not "
                                  "take it and serves as before"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(Script("status").status, 0);
    EXPECT_EQ(Control(port_).greeting(), "220 FTP server ready.");
    EXPECT_EQ(ReadFile("/run/varn/ftpd.listen"), record) << "the record tells what listens";
    EXPECT_FALSE(Exists("/run/varn/ftpd.listen.new"));
    ::close(holder);

    // Once the port is free the next reload moves there; the session in progress goes on.
    Outcome moved = Varnftp({"ftp", "set", setting});
    EXPECT_EQ(moved.status, 0) << moved.output;
    EXPECT_NE(moved.output.find("varnftp: ftp set: the FTP server was restarted on the new "
                                "address or port\n"),
              std::string::npos)
        << moved.output;
    EXPECT_NE(ServerPid(), pid);
    EXPECT_EQ(Control(wanted).greeting(), "220 FTP server ready.");
    EXPECT_EQ(Control(port_).greeting(), "") << "nothing listens on the old port";
    EXPECT_EQ(session.Command("PWD"), "257 \"/\" is the current directory");
    EXPECT_EQ(Script("status").status, 0);
    EXPECT_NE(ReadFile("/run/varn/ftpd.listen"), record);
    EXPECT_FALSE(Exists("/run/varn/ftpd.listen.new"));
    port_ = wanted;
}

// A new address on the port the running server holds: it must give the port up first, and
// the new server takes it at once. Every address of a network of the test's own, so that the
// server may listen on all of them.
TEST_F(FtpdServerTest, ANewAddressOnTheSamePortIsTakenOverInPlace) {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    Outcome up = ftpdtest::RunProgram({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(up.status, 0) << up.output;
    Start();
    if (HasFatalFailure())
        return;
    for (const char *side_file : {"", "address=\"127.0.0.1\"\n"}) {
        SCOPED_TRACE(side_file);
        auto pid = ServerPid();
        WriteFile("/etc/varn/ftpd.conf", side_file);
        Outcome reload = Script("reload");
        EXPECT_EQ(reload.status, 0) << reload.output;
        EXPECT_NE(ServerPid(), pid);
        EXPECT_EQ(Control(port_).greeting(), "220 FTP server ready.");
        EXPECT_EQ(Script("status").status, 0);
        std::string record = ReadFile("/run/varn/ftpd.listen").value_or("");
        EXPECT_EQ(record.find("listen_address=127.0.0.1\n") != std::string::npos,
                  *side_file != '\0')
            << record;
        EXPECT_FALSE(Exists("/run/varn/ftpd.listen.new"));
    }
}

// The external address in passive replies: vsftpd sends it only from an IPv4 socket, so it is
// refused while the server listens on every address with one socket for IPv4 and IPv6 (where
// vsftpd answers 0,0,0,0), and sent once the server listens on every IPv4 address. A network
// of the test's own, with IPv6 on loopback, so that the server may listen on all of it.
TEST_F(FtpdServerTest, TheExternalAddressGoesOutOnlyWhereTheServerCanSendIt) {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    Outcome up = ftpdtest::RunProgram({"ip", "link", "set", "lo", "up"});
    ASSERT_EQ(up.status, 0) << up.output;
    std::string ipv6;
    std::getline(std::ifstream("/proc/net/if_inet6"), ipv6);
    if (ipv6.empty())
        GTEST_SKIP() << "no IPv6 here: every address is served by an IPv4 socket";
    WriteFile("/etc/varn/ftpd.conf", "");
    Start();
    if (HasFatalFailure())
        return;
    Outcome external = Varnftp({"ftp", "external", "192.0.2.7"});
    EXPECT_EQ(external.status, 0) << external.output;
    EXPECT_NE(external.output.find("passive replies carry it only while trans-ext-ip is on"),
              std::string::npos)
        << external.output;
    const std::string why = "the server listens on every address, IPv4 and IPv6 on one socket, "
                            "where vsftpd answers PASV with 0,0,0,0";
    Outcome refused = Varnftp({"ftp", "set", "trans-ext-ip=on"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find(why), std::string::npos) << refused.output;

    // Turned on behind the command's back: the check names it, and a reload leaves the
    // server as it was.
    auto pid = ServerPid();
    Change([](FTPCONF &c) { c.blTransExtIP = 1; });
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.output.find(why), std::string::npos) << checked.output;
    EXPECT_EQ(Script("reload").status, 1);
    EXPECT_EQ(ServerPid(), pid);

    Outcome listen = Varnftp({"ftp", "listen", "0.0.0.0"});
    EXPECT_EQ(listen.status, 0) << listen.output;
    EXPECT_NE(listen.output.find("listen: all (every IPv4 and IPv6 address) -> 0.0.0.0\n"),
              std::string::npos)
        << listen.output;
    EXPECT_NE(ServerPid(), pid);
    Control control(port_);
    ASSERT_EQ(control.Login("homer"), "230 Login successful.");
    std::string address;
    EXPECT_GT(PassivePort(control.Command("PASV"), &address), 0);
    EXPECT_EQ(address, "192.0.2.7");
}

// FTPS data connections must resume the control connection's TLS session unless the side
// file says otherwise: a client that does not (curl --no-sessionid) fails every transfer while
// it is required, and transfers once it is not.
TEST_F(FtpdServerTest, TlsSessionReuseIsASwitch) {
    Start();
    if (HasFatalFailure())
        return;
    auto list = [&] { return Curl({"-v", "--no-sessionid", "--list-only", Url("homer")}, true); };
    Outcome required = list();
    EXPECT_NE(required.status, 0);
    EXPECT_NE(required.output.find("522 SSL connection failed: session reuse required"),
              std::string::npos)
        << required.output;
    EXPECT_EQ(Varnftp({"ftp", "tls-reuse"}).output, "on\n");

    Outcome off = Varnftp({"ftp", "tls-reuse", "off"});
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_NE(off.output.find("tls-reuse: on -> off\n"), std::string::npos) << off.output;
    EXPECT_NE(off.output.find("the FTP server was reloaded"), std::string::npos) << off.output;
    Outcome listed = list();
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("in-homer"), std::string::npos) << listed.output;

    EXPECT_EQ(Varnftp({"ftp", "tls-reuse", "on"}).status, 0);
    EXPECT_NE(list().status, 0);
    EXPECT_EQ(Curl({"--list-only", Url("homer")}, true).status, 0) << "a client that reuses it";
}

// vsftpd refuses to enter an anonymous root that the account ftp may write: the command
// refuses to set one, and the check warns of one made so behind its back, which then fails
// every anonymous login (while users' roots may not be writable, with the user chroot off).
TEST_F(FtpdServerTest, AnAnonymousRootTheAccountMayWriteIsRefused) {
    Change([](FTPCONF &c) { c.blUserChroot = 0; });
    Start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");
    MakeDirectory("/share/drop", "in-drop", 0777);
    Outcome refused = Varnftp({"ftp", "set", "anonymous-root=" + Path("/share/drop")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.output.find("the anonymous root " + Path("/share/drop") +
                                  " is writable by the account ftp (everyone may write it)"),
              std::string::npos)
        << refused.output;

    ::chmod(Path("/share/anon").c_str(), 0777);
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("varnftpdconf: warning: the anonymous root " +
                                  Path("/share/anon") +
                                  " is writable by the account ftp (everyone may write it), which "
                                  "vsftpd refuses as the root of an anonymous login: anonymous "
                                  "logins will fail"),
              std::string::npos)
        << checked.output;
    Outcome json = Varnftp({"--json", "ftp", "check"});
    EXPECT_NE(json.output.find("\"warnings\": [\n    \"the anonymous root"), std::string::npos)
        << json.output;
    Reload();
    EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"),
              "500 OOPS: vsftpd: refusing to run with writable root inside chroot()");
}

// A mistyped sub-path: the rule is saved with a warning, both checks name it, and the login
// it decides for fails as the warning said.
TEST_F(FtpdServerTest, AMistypedSubPathIsReportedBeforeTheLoginFails) {
    Start();
    if (HasFatalFailure())
        return;
    const std::string missing = Path("/share/docs/reprots");
    Outcome confined = Varnftp({"chroot", "confine", "user", "free", "/docs/reprots"});
    EXPECT_EQ(confined.status, 0) << confined.output;
    EXPECT_NE(confined.output.find("varnftp: chroot confine: warning: its directory '" + missing +
                                   "' does not exist: every FTP login the rule decides for "
                                   "will fail"),
              std::string::npos)
        << confined.output;
    Outcome rules = Varnftp({"chroot", "check"});
    EXPECT_EQ(rules.status, 1);
    EXPECT_NE(rules.output.find("'user:606:/docs/reprots': missing-directory: its directory '" +
                                missing + "' does not exist"),
              std::string::npos)
        << rules.output;
    Outcome server = Varnftp({"ftp", "check"});
    EXPECT_NE(server.output.find("warning: the directory " + missing +
                                 " of free does not exist: its logins will fail"),
              std::string::npos)
        << server.output;
    LoginView view = Look("free", false);
    EXPECT_NE(view.outcome.status, 0);
    EXPECT_NE(view.outcome.output.find("500 OOPS: cannot change directory"), std::string::npos)
        << view.outcome.output;
}

// The varnftp commands drive the real server: a rule changed through varnftp confines the
// next login differently, and the command says that the server was reloaded.
TEST_F(FtpdServerTest, ChangesThroughVarnftpReachTheNextLogin) {
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return ftpdtest::RunProgram(args);
    };
    auto reloaded = [](const Outcome &outcome, const std::string &command) {
        return outcome.output.find("varnftp: " + command + ": the FTP server was reloaded\n") !=
               std::string::npos;
    };
    EXPECT_EQ(varnftp({"ftp", "service"}).output,
              "both (plain FTP and FTP over TLS (ftpd, ftpd-ssl))\n");
    Outcome started = varnftp({"ftp", "start"});
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(started.output, "ftp started\n");
    EXPECT_EQ(varnftp({"ftp", "status"}).output,
              "ftp running, enabled: plain FTP and FTP over TLS (ftpd, ftpd-ssl)\n");

    EXPECT_EQ(Look("free", false).pwd.front(), Path("/home/free")) << "no rule: not confined";
    Outcome added = varnftp({"chroot", "add", "free"});
    EXPECT_EQ(added.status, 0);
    EXPECT_TRUE(reloaded(added, "chroot add")) << added.output;
    LoginView view = Look("free", false);
    EXPECT_EQ(view.pwd, (std::vector<std::string>{"/", "/", "/"}));
    EXPECT_TRUE(HasMarker(view.listing, "in-free"));

    Outcome deleted = varnftp({"chroot", "delete", "user", "free"});
    EXPECT_TRUE(reloaded(deleted, "chroot delete")) << deleted.output;
    EXPECT_EQ(Look("free", false).pwd.front(), Path("/home/free"));

    Outcome settings = varnftp({"ftp", "set", "anonymous-login=no"});
    EXPECT_TRUE(reloaded(settings, "ftp set")) << settings.output;
    EXPECT_NE(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");

    Outcome tls_only = varnftp({"ftp", "service", "tls"});
    EXPECT_EQ(tls_only.status, 0);
    EXPECT_TRUE(reloaded(tls_only, "ftp service")) << tls_only.output;
    EXPECT_NE(tls_only.output.find("service: both (plain FTP and FTP over TLS (ftpd, ftpd-ssl)) "
                                   "-> tls (FTP over TLS only (ftpd-ssl))\n"),
              std::string::npos)
        << tls_only.output;
    EXPECT_EQ(Control(port_).Login("homer"), "530 Non-anonymous sessions must use encryption.");

    Outcome stopped = varnftp({"ftp", "stop"});
    EXPECT_EQ(stopped.output, "ftp stopped\n");
    EXPECT_EQ(varnftp({"ftp", "status"}).output,
              "ftp stopped, enabled: FTP over TLS only (ftpd-ssl)\n");
    Outcome quiet = varnftp({"chroot", "add", "free"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output.find("reloaded"), std::string::npos)
        << "no server runs: " << quiet.output;
    EXPECT_EQ(Control(port_).greeting(), "");

    Outcome none = varnftp({"ftp", "service", "none"});
    EXPECT_EQ(none.status, 0);
    Outcome refused = varnftp({"ftp", "start"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("neither ftpd nor ftpd-ssl is enabled"), std::string::npos)
        << refused.output;
    EXPECT_EQ(varnftp({"ftp", "service", "sometimes"}).status, 2);
}

// A configuration the server rejects is not installed: the old one keeps serving, and the
// server is left running; the login check refuses the accounts whose confinement the old one
// no longer gets right.
TEST_F(FtpdServerTest, AConfigurationTheServerRejectsLeavesTheOldOneServing) {
    Start();
    if (HasFatalFailure())
        return;
    auto pid = ServerPid();
    ASSERT_TRUE(pid);
    std::string rules = ReadFile(ftpdtest::kRules).value_or("");
    WriteFile(ftpdtest::kRules, "user:601:/docs\n" + rules); // homer, from his home to a share
    WriteFile("/etc/varn/ssl/ftpd.crt", "not a certificate\n");
    Outcome reload = Script("reload");
    EXPECT_EQ(reload.status, 1);
    EXPECT_NE(reload.output.find("vsftpd refused the configuration: 500 OOPS: SSL: cannot load "
                                 "RSA certificate"),
              std::string::npos)
        << reload.output;
    EXPECT_NE(reload.output.find("the server was not reloaded and serves as before"),
              std::string::npos);
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(Script("status").status, 0);
    LoginView grouped = Look("grouped", false);
    EXPECT_EQ(grouped.pwd, (std::vector<std::string>{"/", "/", "/"}));
    EXPECT_TRUE(HasMarker(grouped.listing, "in-team")) << "the old configuration serves";
    if (ftpdtest::kLoginCheckLoadable)
        EXPECT_NE(Look("homer", false).outcome.status, 0)
            << "the old configuration would confine him to his home, the rules to the share";
    else
        EXPECT_TRUE(HasMarker(Look("homer", false).listing, "in-homer"));

    // Through varnftp: the change is saved, the command says the server serves as before.
    Outcome changed = ftpdtest::RunProgram(
        {varntest::BuildDir() + "/cli/varnftp", "--root", root(), "chroot", "add", "free"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.output.find("the change is saved, but the running FTP server could not "
                                  "take it and serves as before"),
              std::string::npos)
        << changed.output;
    EXPECT_EQ(Look("free", false).pwd.empty(), ftpdtest::kLoginCheckLoadable)
        << "not confined by the old configuration";

    // Without a certificate a new one is made, and the waiting changes arrive.
    std::filesystem::remove(Path("/etc/varn/ssl/ftpd.crt"));
    std::filesystem::remove(Path("/etc/varn/ssl/ftpd.key"));
    reload = Script("reload");
    ASSERT_EQ(reload.status, 0) << reload.output;
    EXPECT_EQ(FileMode("/etc/varn/ssl/ftpd.key"), 0600u);
    EXPECT_TRUE(HasMarker(Look("homer", true).listing, "in-docs"));
    EXPECT_EQ(Look("free", true).pwd, (std::vector<std::string>{"/", "/", "/"}));
}

// What changes between reloads without the server's configuration following: the login check
// refuses every login the configuration would confine otherwise than the library says now.
TEST_F(FtpdServerTest, TheLoginCheckCoversWhatChangedSinceTheReload) {
    if (!ftpdtest::kLoginCheckLoadable)
        GTEST_SKIP() << "a sanitizer build of the login check cannot run inside vsftpd";
    Start();
    if (HasFatalFailure())
        return;
    // free joins the team, whose group rule confines him to its share.
    std::string group = ReadFile("/nss/group").value_or("");
    size_t team = group.find("team:x:1100:");
    ASSERT_NE(team, std::string::npos);
    group.insert(team + std::strlen("team:x:1100:"), "free");
    WriteFile("/nss/group", group);
    // Names the directory answers that were not there at the reload, as a directory that
    // ignores case answers HOMER for homer: same accounts, other spellings.
    std::string passwd = ReadFile("/nss/passwd").value_or("");
    std::string shadow = ReadFile("/nss/shadow").value_or("");
    for (const char *alias : {"HOMER:x:601:1000::", "SUBBY:x:602:1000::"}) {
        std::string name = std::string(alias).substr(0, 5);
        std::string home = Path("/home/" + std::string(name == "HOMER" ? "homer" : "subby"));
        passwd += alias + home + ":/bin/sh\n";
        shadow += name + shadow.substr(shadow.find(":", shadow.find("homer:")),
                                       shadow.find("\n", shadow.find("homer:")) -
                                           shadow.find(":", shadow.find("homer:")) + 1);
    }
    WriteFile("/nss/passwd", passwd);
    WriteFile("/nss/shadow", shadow, 0600);

    struct Row {
        const char *what;
        const char *user;
        const char *marker; // the login's listing; null: refused
    } before_reload[] = {
        {"joined a confined group: not confined by the configuration", "free", nullptr},
        {"another spelling of a home rule's account: his home either way", "HOMER", "in-homer"},
        {"another spelling of a share rule's account: his home, not the share", "SUBBY", nullptr},
        {"an account whose confinement did not change", "grouped", "in-team"},
    };
    for (const Row &row : before_reload) {
        SCOPED_TRACE(row.what);
        LoginView view = Look(row.user, false);
        if (row.marker == nullptr) {
            EXPECT_NE(view.outcome.status, 0) << view.outcome.output;
            EXPECT_TRUE(view.pwd.empty());
        } else {
            EXPECT_EQ(view.pwd, (std::vector<std::string>{"/", "/", "/"})) << view.outcome.output;
            EXPECT_TRUE(HasMarker(view.listing, row.marker));
        }
    }
    Reload();
    EXPECT_TRUE(HasMarker(Look("free", false).listing, "in-team"));
    EXPECT_TRUE(HasMarker(Look("SUBBY", false).listing, "in-docs-reports"));
}

// The control scripts: one server for both services, status codes, a stop that leaves no
// session behind and no foreign process touched, a start that fails when the port is taken.
TEST_F(FtpdServerTest, ScriptsControlOneServer) {
    EXPECT_EQ(Script("status").status, 3);
    EXPECT_EQ(Script("frobnicate").status, 2);
    EXPECT_EQ(Script("frobnicate", "/etc/init.d/ftpd-ssl").status, 2);
    EXPECT_EQ(Script("force-reload").status, 0) << "a stopped server stays stopped";
    Outcome checked = Script("check");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("account: broken: refused, the rule's share does not exist "
                                  "('user:607:/nosuch')"),
              std::string::npos)
        << checked.output;
    EXPECT_FALSE(Exists("/etc/varn/vsftpd/current")) << "check installs nothing";
    // The command shows names as they are: the generator's quoting is for its own messages.
    Outcome shown = Varnftp({"ftp", "check"});
    EXPECT_NE(shown.output.find("account: OFFICE\\clerk: confined to " +
                                Path("/home/office-clerk") + "\n"),
              std::string::npos)
        << shown.output;
    EXPECT_EQ(shown.output.find("\\x5c"), std::string::npos) << shown.output;
    Outcome json = Varnftp({"--json", "ftp", "check"});
    EXPECT_NE(json.output.find("\"OFFICE\\\\clerk: confined to "), std::string::npos)
        << json.output;

    ASSERT_EQ(Script("start", "/etc/init.d/ftpd-ssl").status, 0);
    auto pid = ServerPid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(Script("start").status, 0) << "a start of a running server";
    EXPECT_EQ(ServerPid(), pid) << "no second server";
    EXPECT_EQ(Script("status").status, 0);
    EXPECT_EQ(Script("status", "/etc/init.d/ftpd-ssl").status, 0);
    EXPECT_EQ(Varnftp({"ftp", "status"}).status, 0);
    // Running, but which services are enabled cannot be told: the status is unknown, which the
    // platform reads as "not running".
    std::string generator = Path("/usr/varn/bin/varnftpdconf");
    ::chmod(generator.c_str(), 0644);
    EXPECT_EQ(Script("status").status, 4);
    EXPECT_EQ(VLIBServiceIsRunning("ftpd"), 0);
    Outcome unknown = Varnftp({"--json", "ftp", "status"});
    EXPECT_EQ(unknown.status, 4) << unknown.output;
    EXPECT_NE(unknown.output.find("\"state\": \"unknown\""), std::string::npos) << unknown.output;
    ::chmod(generator.c_str(), 0755);

    // A session in progress belongs to the server's process group: stop ends it too.
    Control session(port_);
    ASSERT_EQ(session.Login("homer"), "230 Login successful.");
    EXPECT_EQ(Script("stop", "/etc/init.d/ftpd-ssl").status, 0);
    EXPECT_EQ(session.Command("PWD"), "") << "the session outlived the stop";
    EXPECT_EQ(Script("status").status, 3);
    EXPECT_EQ(Varnftp({"ftp", "status"}).status, 3);
    EXPECT_EQ(Script("stop").status, 0) << "a stop of a stopped server";
    EXPECT_EQ(Script("reload").status, 0) << "a reload of a stopped server";
    EXPECT_FALSE(Exists("/run/ftpd.pid"));

    // A pid file naming some other process: not running, and stop leaves that process alone.
    pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    WriteFile("/run/ftpd.pid", std::to_string(other) + "\n");
    EXPECT_EQ(Script("status").status, 1);
    EXPECT_EQ(Varnftp({"ftp", "status"}).status, 1);
    EXPECT_EQ(Script("stop").status, 0);
    EXPECT_EQ(::kill(other, 0), 0) << "stop killed a process that is not the server";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    // The port is taken: the start fails with vsftpd's reason and leaves nothing running.
    int taken = ftpdtest::ListenOn("127.0.0.1", port_);
    ASSERT_GE(taken, 0);
    Outcome failed = Script("start");
    ::close(taken);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("vsftpd did not start: 500 OOPS: could not bind listening"),
              std::string::npos)
        << failed.output;
    EXPECT_FALSE(Exists("/run/ftpd.pid"));
    EXPECT_EQ(Script("status").status, 3);
}

} // namespace
