// End to end: the FTP server (vsftpd, started by /etc/init.d/ftpd from the library's settings)
// confines every login exactly where VARNFTPChrootPathGet says at the moment of the login,
// over plain FTP and FTPS, honours the settings, and follows changes made through varnftp; a
// configuration the server would reject leaves the old one serving. Clients are curl and a
// plain control connection.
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
#include "support/file_text.h"
#include "support/private_pids.h"
#include "varnftp.h"

namespace {

using ftpdtest::Control;
using ftpdtest::HasMarker;
using ftpdtest::LibraryAnswer;
using ftpdtest::LoginView;
using ftpdtest::MarkerName;
using ftpdtest::Outcome;
using varntest::OwnCommandName;

constexpr unsigned kUsers = 1000;
constexpr unsigned kTeam = 1100;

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
        if (IsSkipped() || HasFatalFailure())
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
                {"gone", 608, kUsers, "/home/gone"},
                {"unshared", 609, kUsers, "/home/unshared"},
                {"OFFICE\\clerk", 10001, kUsers, "/home/office-clerk"},
                {"clerk@corp.example", 20001, kUsers, "/home/ldap-clerk"},
            },
            {{"users", kUsers, {}}, {"team", kTeam, {}}});
        if (HasFatalFailure())
            return;
        for (const char *name : {"homer", "subby", "grouped", "behind", "ahead", "free", "broken",
                                 "gone", "unshared", "office-clerk", "ldap-clerk"})
            MakeDirectory(std::string("/home/") + name);
        for (const char *dir : {"/share/docs", "/share/docs/reports", "/share/docs/ldap",
                                "/share/team", "/share/anon", "/srv/ftp"})
            MakeDirectory(dir);
        WriteFile("/etc/varn/shares.conf", "[docs]\npath=" + Path("/share/docs") +
                                               "\n[team]\npath=" + Path("/share/team") + "\n");
        WriteFile(ftpdtest::kRules, "user:605:/home\n"          // ahead of the group rule
                                    "user:601:/home\n"          // homer: home
                                    "user:602:/docs/reports\n"  // subby: a share's sub-path
                                    "group:1100:/team\n"        // grouped, behind
                                    "user:604:/docs\n"          // behind the group rule
                                    "user:607:/docs/../team\n"  // broken: invalid
                                    "user:608:/docs/nosuch\n"   // gone: a missing sub-path
                                    "user:609:/nosuch\n"        // unshared: no such share
                                    "user:10001:/home\n"        // OFFICE\clerk
                                    "user:20001:/docs/ldap\n"); // clerk@corp.example
        WriteSettings("userHomeEnable=\"yes\"\n"
                      "ftpUserChroot=\"yes\"\n"
                      "ftpport=\"" +
                      std::to_string(port_) +
                      "\"\n"
                      "ftpanonymouslogin=\"yes\"\n"
                      "ftpanonymousroot=\"" +
                      Path("/share/anon") + "\"\n");
    }

    // Changes fields of the FTP record, as a management program would.
    void Change(const std::function<void(FTPCONF &)> &edit) {
        FTPCONF conf;
        ASSERT_EQ(VARNFTPConfGet(&conf), 0);
        edit(conf);
        ASSERT_EQ(VARNFTPConfSet(&conf), 0);
    }

    void ExpectConfinedTo(const std::string &user, const std::string &system_dir,
                          bool tls = false) {
        LoginView view = Look(user, tls);
        EXPECT_EQ(view.pwd, (std::vector<std::string>{"/", "/", "/"})) << view.outcome.output;
        EXPECT_TRUE(HasMarker(view.listing, MarkerName(system_dir.substr(1))))
            << user << ": expected the listing of " << system_dir << ", got "
            << ::testing::PrintToString(view.listing);
    }

    void ExpectUnconfined(const std::string &user, const std::string &system_home) {
        LoginView view = Look(user);
        EXPECT_EQ(view.pwd,
                  (std::vector<std::string>{Path(system_home), Path(system_home),
                                            Path(system_home.substr(0, system_home.rfind('/')))}))
            << view.outcome.output;
    }
};

// The account table: every kind of rule, and the library's answer for each name, which every
// login matches.
TEST_F(FtpdServerTest, EveryLoginIsConfinedWhereTheLibrarySays) {
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        const char *user;
        LibraryAnswer::Kind library;
        const char *directory; // Confined: where the library confines him (a system path)
        bool refused;          // the login is refused
    } rows[] = {
        {"a home rule", "homer", LibraryAnswer::Confined, "/home/homer", false},
        {"a share rule with a sub-path", "subby", LibraryAnswer::Confined, "/share/docs/reports",
         false},
        {"a group rule to a share", "grouped", LibraryAnswer::Confined, "/share/team", false},
        {"a user rule behind a group rule covering him", "behind", LibraryAnswer::Confined,
         "/share/team", false},
        {"a user rule ahead of a group rule covering him", "ahead", LibraryAnswer::Confined,
         "/home/ahead", false},
        {"no rule", "free", LibraryAnswer::Unconfined, nullptr, false},
        {"an invalid rule (a sub-path with ..)", "broken", LibraryAnswer::Error, nullptr, true},
        {"a rule whose share does not exist", "unshared", LibraryAnswer::Error, nullptr, true},
        {"a rule whose sub-path does not exist", "gone", LibraryAnswer::Confined,
         "/share/docs/nosuch", true},
        {"a domain-style name", "OFFICE\\clerk", LibraryAnswer::Confined, "/home/office-clerk",
         false},
        {"a directory-service name", "clerk@corp.example", LibraryAnswer::Confined,
         "/share/docs/ldap", false},
    };
    for (bool tls : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (tls ? " over FTPS" : " over FTP"));
            LibraryAnswer answer = Library(row.user);
            ASSERT_EQ(answer.kind, row.library) << answer.path << answer.error;
            if (row.directory) {
                EXPECT_EQ(answer.path, Path(row.directory));
            }
            if (!row.refused) {
                EXPECT_TRUE(LoginAsLibrarySays(row.user, tls));
                continue;
            }
            LoginView view = Look(row.user, tls);
            EXPECT_TRUE(view.refused()) << view.outcome.output;
            EXPECT_TRUE(view.pwd.empty());
            EXPECT_TRUE(RefusalLogged(row.user, "the rule"));
        }
        SCOPED_TRACE(tls ? "anonymous over FTPS" : "anonymous over FTP");
        ExpectConfinedTo("", "/share/anon", tls);
    }
    ExpectUnconfined("free", "/home/free");
    EXPECT_TRUE(RefusalLogged("broken", "the rule is invalid ('user:"));
    EXPECT_TRUE(RefusalLogged("unshared", "the rule's share does not exist ('user:609:/nosuch')"));
    EXPECT_TRUE(RefusalLogged("gone", "the rule's directory " + Path("/share/docs/nosuch") +
                                          " does not exist ('user:608:/docs/nosuch')"));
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

// What the TLS handshake of a real client showed: the suite agreed on, and the subject of the
// certificate the server presented; both empty when no handshake was made.
struct Handshake {
    std::string suite;
    std::string subject;
    std::string output;
};

// The listener builds its TLS context (certificate, key, cipher list) once, when it starts:
// a FIPS switch or a replaced certificate restarts it, and the command says so; a client sees
// the new cipher policy and the new certificate, and a session in progress goes on.
TEST_F(FtpdServerTest, ATlsChangeRestartsTheListener) {
    Start();
    if (HasFatalFailure())
        return;
    auto handshake = [&](const std::string &cipher) {
        Outcome outcome = ftpdtest::RunProgram({"openssl", "s_client", "-brief", "-starttls", "ftp",
                                                "-tls1_2", "-cipher", cipher, "-connect",
                                                "127.0.0.1:" + std::to_string(port_)});
        Handshake seen;
        seen.output = outcome.output;
        std::smatch match;
        if (std::regex_search(outcome.output, match, std::regex(R"(Ciphersuite: (\S+))")))
            seen.suite = match[1];
        if (std::regex_search(outcome.output, match, std::regex(R"(Peer certificate: (.*))")))
            seen.subject = match[1];
        return seen;
    };
    const std::string cbc = "ECDHE-RSA-AES128-SHA", gcm = "ECDHE-RSA-AES128-GCM-SHA256";
    Handshake before = handshake(cbc);
    EXPECT_EQ(before.suite, cbc) << before.output;
    Control session(port_);
    ASSERT_EQ(session.Login("homer"), "230 Login successful.");
    auto pid = ServerPid();

    Outcome fips = Varnftp({"ftp", "fips", "on"});
    EXPECT_EQ(fips.status, 0) << fips.output;
    EXPECT_NE(fips.output.find("varnftp: ftp fips: the FTP server was restarted with the new TLS "
                               "certificate or settings"),
              std::string::npos)
        << fips.output;
    EXPECT_NE(ServerPid(), pid);
    EXPECT_EQ(handshake(cbc).suite, "") << "a suite FIPS mode does not allow";
    EXPECT_EQ(handshake(gcm).suite, gcm);
    EXPECT_EQ(session.Command("PWD"), "257 \"/\" is the current directory");

    // A certificate replaced behind the server's back: the next reload restarts it on it.
    pid = ServerPid();
    Outcome made = ftpdtest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-days", "30", "-subj", "/CN=renewed.example", "-keyout",
                                         Path("/etc/varn/ssl/ftpd.key"), "-out",
                                         Path("/etc/varn/ssl/ftpd.crt")});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(handshake(gcm).subject, "CN = renewed.example") << "not before the reload";
    Reload();
    EXPECT_NE(ServerPid(), pid);
    Handshake renewed = handshake(gcm);
    EXPECT_EQ(renewed.subject, "CN = renewed.example") << renewed.output;

    // Nothing of the TLS context changed: a plain reload, the same server.
    pid = ServerPid();
    Outcome same = Varnftp({"ftp", "set", "max-conn-per-ip=9"});
    EXPECT_NE(same.output.find("the FTP server was reloaded"), std::string::npos) << same.output;
    EXPECT_EQ(ServerPid(), pid);
}

// A pair installed through the command is what the next FTPS client sees, without a hand
// restart; a pair the server could not serve is refused and the one in place keeps serving;
// the check warns of a certificate about to end.
TEST_F(FtpdServerTest, ACertificateInstalledThroughTheCommandIsServed) {
    Start();
    if (HasFatalFailure())
        return;
    auto subject = [&] {
        Outcome outcome = ftpdtest::RunProgram({"openssl", "s_client", "-brief", "-starttls", "ftp",
                                                "-connect", "127.0.0.1:" + std::to_string(port_)});
        std::smatch match;
        return std::regex_search(outcome.output, match, std::regex(R"(Peer certificate: (.*))"))
                   ? match[1].str()
                   : "(no handshake) " + outcome.output;
    };
    std::string key = Path("/given.key"), certificate = Path("/given.pem");
    Outcome made = ftpdtest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-days", "365", "-subj", "/CN=given.example", "-keyout",
                                         key, "-out", certificate});
    ASSERT_EQ(made.status, 0) << made.output;
    auto pid = ServerPid();
    Outcome installed =
        Varnftp({"certificate", "install", certificate, key, "--name", "given.example"});
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_NE(installed.output.find("the FTP server was restarted with the new TLS certificate"),
              std::string::npos)
        << installed.output;
    EXPECT_NE(ServerPid(), pid);
    EXPECT_EQ(subject(), "CN = given.example");
    EXPECT_EQ(Curl({"--list-only", Url("homer")}, true).status, 0);

    // Another key: refused, the pair in place serves on, the server is not touched.
    pid = ServerPid();
    Outcome other = ftpdtest::RunProgram(
        {"openssl", "genpkey", "-algorithm", "RSA", "-out", Path("/other.key")});
    ASSERT_EQ(other.status, 0) << other.output;
    Outcome refused = Varnftp({"certificate", "install", certificate, Path("/other.key")});
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(ServerPid(), pid);
    EXPECT_EQ(subject(), "CN = given.example");

    Outcome generated =
        Varnftp({"certificate", "generate", "--name", "soon.example", "--days", "10"});
    EXPECT_EQ(generated.status, 0) << generated.output;
    EXPECT_EQ(subject(), "CN = soon.example");
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_TRUE(std::regex_search(
        checked.output,
        std::regex(
            R"(varnftpdconf: warning: the TLS certificate \S+/etc/varn/ssl/ftpd\.crt: it expires on \S+, in (9|10) days)")))
        << checked.output;
}

// The greeting and the limit on clients in total, set through the command: the next
// connection sees them, beside the limit per address.
TEST_F(FtpdServerTest, TheGreetingAndTheLimitOnClientsTakeEffect) {
    Start();
    if (HasFatalFailure())
        return;
    Outcome banner = Varnftp({"ftp", "banner", "Welcome to the appliance - ask IT for access"});
    EXPECT_EQ(banner.status, 0) << banner.output;
    EXPECT_NE(banner.output.find("the FTP server was reloaded"), std::string::npos)
        << banner.output;
    EXPECT_EQ(Control(port_).greeting(), "220 Welcome to the appliance - ask IT for access");
    EXPECT_EQ(Varnftp({"ftp", "banner", "two\nlines"}).status, 2);
    ASSERT_EQ(Varnftp({"ftp", "banner", ""}).status, 0);
    EXPECT_EQ(Control(port_).greeting(), "220 FTP server ready.");

    ASSERT_EQ(Varnftp({"ftp", "max-clients", "2"}).status, 0);
    {
        Control first(port_), second(port_), third(port_);
        EXPECT_EQ(first.greeting(), "220 FTP server ready.");
        EXPECT_EQ(second.greeting(), "220 FTP server ready.");
        EXPECT_EQ(third.greeting(), "421 There are too many connected users, please try later.");
    }
    ASSERT_EQ(Varnftp({"ftp", "max-clients", "0"}).status, 0);
    Control first(port_), second(port_), third(port_);
    EXPECT_EQ(third.greeting(), "220 FTP server ready.") << "no limit";

    // Written by hand out of range: the server does not start on it, the check names it.
    WriteSettings("ftpmaxclients=\"many\"\n" + ReadFile("/etc/varninfo.conf").value_or(""));
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.output.find("the limit on clients \"many\" of ftpmaxclients is not a number"),
              std::string::npos)
        << checked.output;
}

// The client lists: a local login from an address the lists do not admit is refused at the
// login, with the reason in the system log; anonymous logins, which vsftpd serves without the
// session module, are not served while a list is set. A list written by hand that cannot be
// read refuses every login, and the check names it.
TEST_F(FtpdServerTest, TheClientListsRefuseLoginsFromAddressesTheyDoNotAdmit) {
    Start();
    if (HasFatalFailure())
        return;
    auto homer = [&] { return Control(port_).Login("homer"); };
    auto anonymous = [&] { return Control(port_).Login("anonymous", "guest@example.com"); };
    ASSERT_EQ(homer(), "230 Login successful.");
    ASSERT_EQ(anonymous(), "230 Login successful.");

    Outcome denied = Varnftp({"ftp", "deny", "127.0.0.0/8"});
    EXPECT_EQ(denied.status, 0) << denied.output;
    EXPECT_NE(denied.output.find("anonymous logins are not served while an FTP client list is set"),
              std::string::npos)
        << denied.output;
    EXPECT_EQ(homer(), "530 Login incorrect.");
    EXPECT_TRUE(RefusalLogged("homer", "the client address 127.0.0.1 is in the FTP client deny "
                                       "list (ftpdenyclients)"));
    EXPECT_NE(anonymous(), "230 Login successful.");
    EXPECT_NE(Curl({"--list-only", Url("homer")}, true).status, 0) << "over FTPS as well";

    ASSERT_EQ(Varnftp({"ftp", "deny", "none"}).status, 0);
    ASSERT_EQ(Varnftp({"ftp", "allow", "10.0.0.0/8,2001:db8::/32"}).status, 0);
    EXPECT_EQ(homer(), "530 Login incorrect.");
    EXPECT_TRUE(RefusalLogged("homer", "the client address 127.0.0.1 is not in the FTP client "
                                       "allow list (ftpallowclients)"));
    ASSERT_EQ(Varnftp({"ftp", "allow", "10.0.0.0/8,127.0.0.1"}).status, 0);
    EXPECT_EQ(homer(), "230 Login successful.");
    EXPECT_TRUE(LoginAsLibrarySays("homer", true));

    Outcome opened = Varnftp({"ftp", "allow", "none"});
    EXPECT_NE(opened.output.find("anonymous logins are served again"), std::string::npos)
        << opened.output;
    EXPECT_EQ(anonymous(), "230 Login successful.");

    WriteSettings("ftpdenyclients=\"10.0.0.300\"\n" + ReadFile("/etc/varninfo.conf").value_or(""));
    EXPECT_EQ(homer(), "530 Login incorrect.") << "a list that cannot be read admits nobody";
    EXPECT_TRUE(RefusalLogged("homer", "the FTP client list ftpdenyclients"));
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.output.find("'10.0.0.300' is no IPv4 or IPv6 address or network"),
              std::string::npos)
        << checked.output;
}

// The anonymous upload folder: off by default; set, anonymous logins upload into it and
// nowhere else (the anonymous root stays read-only), and what they upload is for the account
// alone: another anonymous login cannot download it. A folder the account cannot write is
// refused; another directory it may write is warned of.
TEST_F(FtpdServerTest, AnonymousLoginsUploadIntoTheUploadFolderAlone) {
    Start();
    if (HasFatalFailure())
        return;
    std::string upload = Path("/upload.txt");
    std::ofstream(upload) << "dropped\n";
    MakeDirectory("/share/anon/incoming");
    EXPECT_NE(Curl({"-T", upload, Url("", "/incoming/off.txt")}).status, 0) << "off by default";
    EXPECT_FALSE(Exists("/share/anon/incoming/off.txt"));

    Outcome refused = Varnftp({"ftp", "anonymous-upload", "incoming"});
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("is not writable by the account ftp"), std::string::npos)
        << refused.output;
    EXPECT_EQ(Varnftp({"ftp", "anonymous-upload", "../incoming"}).status, 2);
    ASSERT_EQ(::chown(Path("/share/anon/incoming").c_str(), 600, 65534), 0);
    Outcome set = Varnftp({"ftp", "anonymous-upload", "incoming"});
    EXPECT_EQ(set.status, 0) << set.output;
    EXPECT_NE(set.output.find("the FTP server was reloaded"), std::string::npos) << set.output;

    EXPECT_EQ(Curl({"-T", upload, Url("", "/incoming/drop.txt")}).status, 0);
    EXPECT_EQ(ReadFile("/share/anon/incoming/drop.txt"), "dropped\n");
    EXPECT_EQ(FileMode("/share/anon/incoming/drop.txt"), 0600u);
    EXPECT_NE(Curl({"-o", "/dev/null", Url("", "/incoming/drop.txt")}).status, 0)
        << "another anonymous login cannot download it";
    EXPECT_NE(Curl({"-T", upload, Url("", "/top.txt")}).status, 0) << "the root stays read-only";
    EXPECT_FALSE(Exists("/share/anon/top.txt"));
    Control control(port_);
    ASSERT_EQ(control.Login("anonymous", "guest@example.com"), "230 Login successful.");
    EXPECT_EQ(control.Command("MKD /incoming/sub").substr(0, 3), "550");
    EXPECT_EQ(control.Command("DELE /incoming/drop.txt").substr(0, 3), "550");

    MakeDirectory("/share/anon/open", 0777);
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_NE(checked.output.find(Path("/share/anon/open") +
                                  " is writable by the account ftp: anonymous logins may upload "
                                  "there too"),
              std::string::npos)
        << checked.output;
    ASSERT_EQ(Varnftp({"ftp", "anonymous-upload", "none"}).status, 0);
    EXPECT_NE(Curl({"-T", upload, Url("", "/incoming/again.txt")}).status, 0);
}

// The live sessions: each local login the session module lets in is listed with its account,
// client address, directory and start, for as long as it lasts; one is ended by its id, which
// ends the connection. A record its process no longer backs is never listed.
TEST_F(FtpdServerTest, TheLiveSessionsAreListedAndOneIsEnded) {
    Start();
    if (HasFatalFailure())
        return;
    Outcome empty = Varnftp({"sessions", "list"});
    EXPECT_EQ(empty.output, "No FTP or SFTP session.\n") << empty.output;
    Control homer(port_), free(port_);
    ASSERT_EQ(homer.Login("homer"), "230 Login successful.");
    ASSERT_EQ(free.Login("free"), "230 Login successful.");
    // A record left by a session that is gone (its pid is no live process of that start).
    WriteFile("/run/varn/sessions/ftp-999999",
              "service=ftp\npid=999999\nstart=1\nsince=1\naccount=ghost\nclient=\ndirectory=\n",
              0600);

    Outcome table = Varnftp({"sessions", "list"});
    ASSERT_EQ(table.status, 0) << table.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(table.output, match,
                                  std::regex("(ftp-\\d+) +ftp +homer +127\\.0\\.0\\.1 +" +
                                             Path("/home/homer") +
                                             " +\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << table.output;
    const std::string homer_id = match[1];
    EXPECT_TRUE(std::regex_search(
        table.output, std::regex(R"(ftp-\d+ +ftp +free +127\.0\.0\.1 +\(not confined\))")))
        << table.output;
    EXPECT_EQ(table.output.find("ghost"), std::string::npos) << table.output;
    EXPECT_FALSE(Exists("/run/varn/sessions/ftp-999999")) << "the stale record is removed";
    Outcome json = Varnftp({"--json", "sessions", "list"});
    EXPECT_NE(json.output.find("\"account\": \"homer\",\n      \"client\": \"127.0.0.1\",\n      "
                               "\"directory\": \"" +
                               Path("/home/homer") + "\""),
              std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("\"directory\": null"), std::string::npos) << json.output;

    EXPECT_EQ(Varnftp({"sessions", "end", "ftp-1"}).status, 2);
    Outcome ended = Varnftp({"sessions", "end", homer_id});
    EXPECT_EQ(ended.status, 0) << ended.output;
    EXPECT_EQ(ended.output, "ended " + homer_id + " (ftp homer from 127.0.0.1)\n");
    EXPECT_EQ(homer.Command("PWD"), "") << "the connection is closed";
    EXPECT_EQ(free.Command("PWD"), "257 \"" + Path("/home/free") + "\" is the current directory");
    Outcome left = Varnftp({"sessions", "list"});
    EXPECT_EQ(left.output.find("homer"), std::string::npos) << left.output;
    EXPECT_NE(left.output.find("free"), std::string::npos) << left.output;

    // A record that cannot be written refuses no login; the log says so, and the list fails.
    std::filesystem::remove_all(Path("/run/varn/sessions"));
    WriteFile("/run/varn/sessions", "not a directory\n");
    EXPECT_EQ(Control(port_).Login("homer"), "230 Login successful.");
    EXPECT_TRUE(log_.Await({"FTP session of \"homer\" not recorded: "}));
    Outcome unreadable = Varnftp({"sessions", "list"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.output.find("cannot list the sessions: cannot read " +
                                     Path("/run/varn/sessions")),
              std::string::npos)
        << unreadable.output;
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
                                  ": another program listens there (" + std::to_string(wanted) +
                                  "/tcp, held by " + OwnCommandName() + " (pid " +
                                  std::to_string(::getpid()) + "))"),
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
                                "address or port; sessions in progress go on as they were\n"),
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

// The external address in passive replies: vsftpd sends it only from an IPv4 socket, so while
// it is on the server listens on every IPv4 address instead of every address (IPv6 is not
// served, and the command says so), whether the switch is turned on through the command or
// through the library; on an IPv6 listening address it is refused. A network of the test's
// own, with IPv6 on loopback, so that the server may listen on all of it.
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
    auto ipv6_served = [&] {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port_));
        bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (fd >= 0)
            ::close(fd);
        return connected;
    };
    auto passive_address = [&] {
        Control control(port_);
        EXPECT_EQ(control.Login("homer"), "230 Login successful.");
        std::string address;
        EXPECT_GT(PassivePort(control.Command("PASV"), &address), 0);
        return address;
    };
    const std::string not_served = "IPv6 is not served while the external IP switch is on: the "
                                   "server listens on every IPv4 address";
    EXPECT_TRUE(ipv6_served());
    Outcome external = Varnftp({"ftp", "external", "192.0.2.7"});
    EXPECT_EQ(external.status, 0) << external.output;
    EXPECT_NE(external.output.find("passive replies carry it only while trans-ext-ip is on"),
              std::string::npos)
        << external.output;

    auto pid = ServerPid();
    Outcome on = Varnftp({"ftp", "set", "trans-ext-ip=on"});
    EXPECT_EQ(on.status, 0) << on.output;
    EXPECT_NE(on.output.find("varnftp: ftp set: " + not_served), std::string::npos) << on.output;
    EXPECT_NE(on.output.find("the FTP server was restarted on the new address or port"),
              std::string::npos)
        << on.output;
    EXPECT_NE(ServerPid(), pid);
    EXPECT_EQ(passive_address(), "192.0.2.7");
    EXPECT_FALSE(ipv6_served());
    EXPECT_EQ(Varnftp({"ftp", "listen"}).output,
              "all (every IPv4 address: IPv6 is not served while trans-ext-ip is on)\n");
    Outcome checked = Varnftp({"ftp", "check"});
    EXPECT_NE(checked.output.find("note: " + not_served), std::string::npos) << checked.output;
    Outcome v6 = Varnftp({"ftp", "listen", "::1"});
    EXPECT_EQ(v6.status, 2) << v6.output;
    EXPECT_NE(v6.output.find("the server listens on the IPv6 address ::1, where vsftpd answers "
                             "PASV with 0,0,0,0"),
              std::string::npos)
        << v6.output;

    // Through the library, as a management program turns it: off serves IPv6 again, and on
    // again serves IPv4 at the next start, with the external address.
    Change([](FTPCONF &c) { c.blTransExtIP = 0; });
    Reload();
    EXPECT_TRUE(ipv6_served());
    Change([](FTPCONF &c) { c.blTransExtIP = 1; });
    ASSERT_EQ(Script("stop").status, 0);
    Outcome started = Script("start");
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(passive_address(), "192.0.2.7");
    EXPECT_FALSE(ipv6_served());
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
    EXPECT_NE(listed.output.find(ftpdtest::MarkerIn(Path("/home/homer"))), std::string::npos)
        << listed.output;

    EXPECT_EQ(Varnftp({"ftp", "tls-reuse", "on"}).status, 0);
    EXPECT_NE(list().status, 0);
    EXPECT_EQ(Curl({"--list-only", Url("homer")}, true).status, 0) << "a client that reuses it";
}

// vsftpd refuses to enter an anonymous root that the account ftp may write: the command
// refuses to set one, and the check warns of one made so behind its back, which then fails
// every anonymous login.
TEST_F(FtpdServerTest, AnAnonymousRootTheAccountMayWriteIsRefused) {
    Start();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");
    MakeDirectory("/share/drop", 0777);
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
                                   "' does not exist: every FTP and SFTP login the rule "
                                   "decides for is refused"),
              std::string::npos)
        << confined.output;
    Outcome rules = Varnftp({"chroot", "check"});
    EXPECT_EQ(rules.status, 1);
    EXPECT_NE(rules.output.find("'user:606:/docs/reprots': missing-directory: its directory '" +
                                missing + "' does not exist"),
              std::string::npos)
        << rules.output;
    Outcome server = Varnftp({"ftp", "check"});
    EXPECT_NE(server.output.find("warning: the rule 'user:606:/docs/reprots': its directory '" +
                                 missing + "' does not exist"),
              std::string::npos)
        << server.output;
    LoginView view = Look("free", false);
    EXPECT_TRUE(view.refused()) << view.outcome.output;
    EXPECT_TRUE(RefusalLogged("free", "the rule's directory " + missing + " does not exist"));
}

// The varnftp commands drive the real server: a rule changed through varnftp confines the
// next login differently without a reload, and the command says so; a settings change reloads
// the server, and the command says that.
TEST_F(FtpdServerTest, ChangesThroughVarnftpReachTheNextLogin) {
    auto varnftp = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return ftpdtest::RunProgram(args);
    };
    auto reloaded = [](const Outcome &outcome, const std::string &command) {
        return outcome.output.find("varnftp: " + command + ": the FTP server was reloaded\n") !=
               std::string::npos;
    };
    auto no_reload_needed = [](const Outcome &outcome, const std::string &command) {
        return outcome.output.find("varnftp: " + command +
                                   ": the running servers confine every login by the rules "
                                   "as they are at the login: the next login follows the "
                                   "change, no server needs a reload\n") != std::string::npos &&
               outcome.output.find("reloaded") == std::string::npos;
    };
    EXPECT_EQ(varnftp({"ftp", "service"}).output,
              "both (plain FTP and FTP over TLS (ftpd, ftpd-ssl))\n");
    Outcome started = varnftp({"ftp", "start"});
    ASSERT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(started.output, "ftp started\n");
    EXPECT_EQ(varnftp({"ftp", "status"}).output,
              "ftp running, enabled: plain FTP and FTP over TLS (ftpd, ftpd-ssl)\n");
    auto pid = ServerPid();

    ExpectUnconfined("free", "/home/free");
    Outcome added = varnftp({"chroot", "add", "free"});
    EXPECT_EQ(added.status, 0);
    EXPECT_TRUE(no_reload_needed(added, "chroot add")) << added.output;
    ExpectConfinedTo("free", "/home/free");
    EXPECT_TRUE(LoginAsLibrarySays("free"));

    Outcome deleted = varnftp({"chroot", "delete", "user", "free"});
    EXPECT_TRUE(no_reload_needed(deleted, "chroot delete")) << deleted.output;
    ExpectUnconfined("free", "/home/free");
    EXPECT_EQ(ServerPid(), pid);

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
// server is left running. The rules are no part of it: a rule changed meanwhile confines the
// next login all the same.
TEST_F(FtpdServerTest, AConfigurationTheServerRejectsLeavesTheOldOneServing) {
    Start();
    if (HasFatalFailure())
        return;
    auto pid = ServerPid();
    ASSERT_TRUE(pid);
    std::string rules = ReadFile(ftpdtest::kRules).value_or("");
    WriteFile(ftpdtest::kRules, "user:601:/docs\n" + rules); // homer, from his home to a share
    Change([](FTPCONF &c) { c.blAnonymousLogin = 0; });      // waits for a reload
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
    EXPECT_EQ(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.")
        << "the old configuration serves";
    ExpectConfinedTo("grouped", "/share/team");
    ExpectConfinedTo("homer", "/share/docs");

    // Through varnftp: a settings change is saved, the command says the server serves as
    // before; a rule change needs no reload and takes effect.
    Outcome changed = ftpdtest::RunProgram({varntest::BuildDir() + "/cli/varnftp", "--root", root(),
                                            "ftp", "set", "max-conn-per-ip=5"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_NE(changed.output.find("the change is saved, but the running FTP server could not "
                                  "take it and serves as before"),
              std::string::npos)
        << changed.output;
    Outcome added = ftpdtest::RunProgram(
        {varntest::BuildDir() + "/cli/varnftp", "--root", root(), "chroot", "add", "free"});
    EXPECT_EQ(added.status, 0) << added.output;
    ExpectConfinedTo("free", "/home/free");

    // Without a certificate a new one is made, and the waiting settings arrive.
    std::filesystem::remove(Path("/etc/varn/ssl/ftpd.crt"));
    std::filesystem::remove(Path("/etc/varn/ssl/ftpd.key"));
    reload = Script("reload");
    ASSERT_EQ(reload.status, 0) << reload.output;
    EXPECT_EQ(FileMode("/etc/varn/ssl/ftpd.key"), 0600u);
    EXPECT_NE(Control(port_).Login("anonymous", "guest@example.com"), "230 Login successful.");
    ExpectConfinedTo("homer", "/share/docs", true);
    ExpectConfinedTo("free", "/home/free", true);
}

// The control scripts: one server for both services, status codes, a stop that leaves no
// session behind and no foreign process touched, a start that fails when the port is taken or
// the generator refuses.
TEST_F(FtpdServerTest, ScriptsControlOneServer) {
    EXPECT_EQ(Script("status").status, 3);
    EXPECT_EQ(Script("frobnicate").status, 2);
    EXPECT_EQ(Script("frobnicate", "/etc/init.d/ftpd-ssl").status, 2);
    EXPECT_EQ(Script("force-reload").status, 0) << "a stopped server stays stopped";
    Outcome checked = Script("check");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("chroot_local_user=YES\n"), std::string::npos) << checked.output;
    EXPECT_EQ(checked.output.find("homer"), std::string::npos) << "no account in it";
    EXPECT_FALSE(Exists("/etc/varn/vsftpd/current")) << "check installs nothing";
    // The command shows what the generator says as it is: its quoting is for its own
    // messages, never a \x5c for a backslash.
    WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\nrequire_tls_reuse=\"a\\b\"\n");
    Outcome shown = Varnftp({"ftp", "check"});
    EXPECT_NE(shown.output.find("\"a\\b\""), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("\\x5c"), std::string::npos) << shown.output;
    WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\n");

    // The generator refuses (here: the PAM service does not run the session module): the start
    // fails with its reason and runs no server.
    std::string service =
        ReadFile(std::string(ftpdtest::kPrivateEtc) + ftpdtest::kPamService).value_or("");
    WriteFile(std::string(ftpdtest::kPrivateEtc) + ftpdtest::kPamService, "@include vsftpd\n");
    Outcome refused = Script("start");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("the FTP session module is not installed"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("the server is not started"), std::string::npos)
        << refused.output;
    EXPECT_EQ(Script("status").status, 3);
    EXPECT_FALSE(Exists("/run/ftpd.pid"));
    WriteFile(std::string(ftpdtest::kPrivateEtc) + ftpdtest::kPamService, service);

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

    // The port is taken: the start fails naming the port and the program that holds it (this
    // test), and leaves nothing running.
    int taken = ftpdtest::ListenOn("127.0.0.1", port_);
    ASSERT_GE(taken, 0);
    Outcome failed = Script("start");
    ::close(taken);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("ftpd: vsftpd cannot listen on port " + std::to_string(port_) +
                                 "/tcp, held by " + OwnCommandName() + " (pid " +
                                 std::to_string(::getpid()) + ")\n"),
              std::string::npos)
        << failed.output;
    EXPECT_FALSE(Exists("/run/ftpd.pid"));
    EXPECT_EQ(Script("status").status, 3);
}

} // namespace
