// The FTP server's tests: a laboratory that runs the real server (vsftpd, through the control
// script /etc/init.d/ftpd) for accounts of the test's own, with the session module of the build
// tree deciding every login; a plain FTP control connection; curl; and the library's answer
// for a name, which every login is compared with.
//
// The server authenticates real accounts, so the test process enters a private mount
// namespace with a copy of /etc bound over /etc (support/private_etc.h) whose passwd, group
// and shadow are the test's: the server, the scripts and curl it starts see the test's
// accounts, the library sees the same files through nss_wrapper, and nothing of the machine's
// accounts changes. /etc/pam.d/varn-ftpd of the copy runs the tests' build of the session
// module on the test's root. /dev/log of the namespace is a socket the test reads, so that
// what the module logs can be checked. The mounts vanish with the process. Every wait is
// bounded; servers are stopped by their own pid.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "confinement/report_text.h"
#include "ftpd_client.h"
#include "support/loopback.h"
#include "support/private_etc.h"
#include "support/sysroot.h"
#include "support/system_log.h"

namespace ftpdtest {

// The session module (pam_varnftp) runs inside vsftpd, which has no sanitizer runtime to load a
// sanitizer build of it; without the module no login is served at all, so the tests that log
// in run in the normal build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSessionModuleLoadable = false;
#else
constexpr bool kSessionModuleLoadable = true;
#endif
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kScript[] = "/etc/init.d/ftpd";
constexpr char kPrivateEtc[] = "/private-etc";     // below the root: the copy bound over /etc
constexpr char kPamService[] = "/pam.d/varn-ftpd"; // below the private /etc

struct Account {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string home; // below the root
};

struct Group {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// The library's answer for a name, as VARNFTPChrootPathGet gives it.
struct LibraryAnswer {
    enum Kind { Confined, Unconfined, Error } kind = Error;
    std::string path; // Confined
    bool in_home = false;
    std::string error; // Error: the code, "0x0D00"
};

// What one login showed: the directories PWD answered, in order (curl's own at the login, the
// test's, then the test's again after CWD ..), and the names in the directory it listed.
struct LoginView {
    Outcome outcome;
    std::vector<std::string> pwd;
    std::vector<std::string> listing;

    bool refused() const { return outcome.output.find("< 530 ") != std::string::npos; }
};

// The name of a directory's marker file: "in-" and its path below `base`, '/' as '-'.
inline std::string MarkerName(const std::string &relative) {
    std::string name = "in-" + relative;
    for (char &c : name)
        if (c == '/')
            c = '-';
    return name;
}

// The marker the test put into a directory given as a real path; a text naming its absence
// otherwise.
inline std::string MarkerIn(const std::string &directory) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(directory, ec))
        if (entry.path().filename().string().rfind("in-", 0) == 0)
            return entry.path().filename().string();
    return "(no marker in " + directory + ")";
}

// The listing holds exactly one marker, `marker`.
inline bool HasMarker(const std::vector<std::string> &listing, const std::string &marker) {
    int markers = 0;
    bool found = false;
    for (const std::string &name : listing) {
        markers += name.rfind("in-", 0) == 0;
        found |= name == marker;
    }
    return found && markers == 1;
}

// The tests' build of the session module.
inline std::string TestModule() {
    return varntest::BuildDir() + "/servers/vsftpd/pam_varnftp_test.so";
}

// The PAM service file of the FTP server as installed, its session line running the tests'
// build of the module on `root`; empty when the installed file has no such line.
inline std::string TestPamService(const std::string &root) {
    std::ifstream source(varntest::SourceDir() + "/servers/pam.d/varn-ftpd");
    std::string text(std::istreambuf_iterator<char>(source), {});
    const std::string line = "session required pam_varnftp.so";
    size_t at = text.find(line);
    if (at == std::string::npos)
        return {};
    return text.replace(at, line.size(), "session required " + TestModule() + " root=" + root);
}

// The fixture: a fresh root with the control scripts and the generator, the test's accounts
// in a private /etc, the session module, the captured system log, and the settings of a
// server on a free loopback port. Needs root.
class ServerTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the FTP server authenticates real accounts and changes its root: "
                            "these tests need root";
        if (!kSessionModuleLoadable)
            GTEST_SKIP() << "a sanitizer build of the session module cannot run inside vsftpd, "
                            "which serves no login without it";
        ASSERT_EQ(::access("/usr/sbin/vsftpd", X_OK), 0) << "vsftpd is not installed";
        ASSERT_TRUE(etc_.Enter(Path(kPrivateEtc)));
        ASSERT_TRUE(log_.Start());
        // Logins change into their directories below the root as their own users.
        ::chmod(root().c_str(), 0755);
        for (const char *script : {"ftpd", "ftpd-ssl"})
            Install(varntest::SourceDir() + "/servers/init.d/" + script,
                    std::string("/etc/init.d/") + script);
        Install(varntest::BuildDir() + "/servers/vsftpd/varnftpdconf",
                "/usr/varn/bin/varnftpdconf");
        Install(varntest::BuildDir() + "/servers/ports/varnportholder",
                "/usr/varn/bin/varnportholder");
        InstallSessionModule();
        port_ = varntest::FreeLoopbackPort();
        ASSERT_GT(port_, 0);
        WriteFile("/etc/varn/ftpd.conf", "address=\"127.0.0.1\"\n");
        SetServices(true, true);
    }

    // The command, on this root.
    Outcome Varnftp(std::vector<std::string> args) {
        args.insert(args.begin(), {varntest::BuildDir() + "/cli/varnftp", "--root", root()});
        return RunProgram(args);
    }

    void TearDown() override {
        if (::geteuid() == 0 && Exists(kScript)) {
            Script("stop");
            if (auto pid = ServerPid(); pid && ::kill(*pid, 0) == 0) {
                ::kill(-*pid, SIGKILL);
                ::kill(*pid, SIGKILL);
                ADD_FAILURE() << "the server was still running after stop";
            }
        }
        SysRootTest::TearDown();
    }

    // The PAM service of the FTP server, running the tests' build of the session module on
    // this root, in the private /etc.
    void InstallSessionModule() {
        std::string service = TestPamService(root());
        ASSERT_FALSE(service.empty()) << "no session module in the PAM service file";
        WriteFile(std::string(kPrivateEtc) + kPamService, service);
    }

    // Preloads the shims `libraries` (file names in the tests' build directory) into every
    // program started from now on in the laboratory, the server included (it runs with a
    // clean environment, so LD_PRELOAD cannot reach it).
    void PreloadIntoServer(const std::vector<std::string> &libraries) {
        std::string text;
        for (const std::string &library : libraries)
            text += varntest::BuildDir() + "/tests/" + library + "\n";
        WriteFile(std::string(kPrivateEtc) + "/ld.so.preload", text);
    }

    void Install(const std::string &from, const std::string &system_path) {
        std::filesystem::create_directories(std::filesystem::path(Path(system_path)).parent_path());
        std::filesystem::copy_file(from, Path(system_path),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(Path(system_path).c_str(), 0755);
    }

    // The password hash every account of the laboratory gets.
    static std::string Crypted() {
        Outcome hash = RunProgram({"openssl", "passwd", "-6", "-salt", "varnftpdtest", kPassword});
        EXPECT_EQ(hash.status, 0) << hash.output;
        return hash.output.substr(0, hash.output.find('\n'));
    }

    // The account files the laboratory shares between nss_wrapper (the library in this
    // process) and the private /etc (the server, through PAM): written below the root, and
    // the same files as /etc/passwd, group and shadow of the copy.
    void ShareAccountFiles() {
        for (const char *file : {"passwd", "group", "shadow"})
            ASSERT_TRUE(etc_.Share(file, Path(std::string("/nss/") + file)));
    }

    // Writes the accounts for both nss_wrapper (the library) and the private /etc (the server,
    // through PAM), one file each: every account has the test's password and a login shell of
    // /etc/shells. The system accounts vsftpd needs (root, nobody) are added. Call before the
    // first account lookup of this process.
    void SetUpAccounts(const std::vector<Account> &accounts, const std::vector<Group> &groups) {
        std::string crypted = Crypted();
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
        std::string shadow = "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n";
        for (const Account &a : accounts) {
            passwd += PasswdLine(a);
            shadow += ShadowLine(a.name, crypted);
        }
        std::string group = "root:x:0:\nnogroup:x:65534:\n";
        for (const Group &g : groups)
            group += GroupLine(g);
        WriteFile("/nss/passwd", passwd);
        WriteFile("/nss/group", group);
        WriteFile("/nss/shadow", shadow, 0600);
        ShareAccountFiles();
        for (const Account &a : accounts) {
            std::filesystem::create_directories(Path(a.home));
            ASSERT_EQ(::chown(Path(a.home).c_str(), a.uid, a.gid), 0);
        }
    }

    std::string PasswdLine(const Account &a) const {
        return a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) +
               "::" + Path(a.home) + ":/bin/sh\n";
    }
    static std::string ShadowLine(const std::string &name, const std::string &crypted) {
        return name + ":" + crypted + ":19000:0:99999:7:::\n";
    }
    static std::string GroupLine(const Group &g) {
        std::string line = g.name + ":x:" + std::to_string(g.gid) + ":";
        for (size_t i = 0; i < g.members.size(); ++i)
            line += (i ? "," : "") + g.members[i];
        return line + "\n";
    }

    // Appends to an account file in place: the server sees the change at once.
    void Append(const std::string &file, const std::string &lines) {
        std::ofstream out(Path("/nss/" + file), std::ios::app | std::ios::binary);
        out << lines;
        ASSERT_TRUE(out.good()) << file;
    }

    // A directory below the root with one marker file, so that a listing tells it apart; the
    // marker is named after the directory (MarkerName).
    void MakeDirectory(const std::string &system_path, mode_t mode = 0755) {
        std::string marker = MarkerName(system_path.substr(1));
        WriteFile(system_path + "/" + marker, marker + "\n", 0644);
        ::chmod(Path(system_path).c_str(), mode);
    }

    void SetServices(bool plain, bool tls) {
        WriteFile("/etc/varn/services.conf", std::string("ftpd=\"") + (plain ? "1" : "2") +
                                                 "\"\nftpd-ssl=\"" + (tls ? "1" : "2") + "\"\n");
    }

    Outcome Script(const std::string &action, const std::string &script = kScript) {
        return RunProgram({Path(script), action});
    }

    void Start() {
        Outcome started = Script("start");
        ASSERT_EQ(started.status, 0) << started.output;
    }

    void Reload() {
        Outcome reloaded = Script("reload");
        ASSERT_EQ(reloaded.status, 0) << reloaded.output;
    }

    std::optional<pid_t> ServerPid() const {
        auto text = ReadFile("/run/ftpd.pid");
        if (!text || text->empty())
            return std::nullopt;
        return static_cast<pid_t>(std::atol(text->c_str()));
    }

    std::string Url(const std::string &user, const std::string &path = "/") const {
        std::string encoded;
        for (char c : user) {
            if (c == '\\')
                encoded += "%5C";
            else if (c == '@')
                encoded += "%40";
            else
                encoded += c;
        }
        std::string credentials = user.empty() ? "" : encoded + ":" + kPassword + "@";
        return "ftp://" + credentials + "127.0.0.1:" + std::to_string(port_) + path;
    }

    // curl with a bounded time; FTPS (explicit TLS, required) when `tls`.
    Outcome Curl(std::vector<std::string> args, bool tls = false) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15"};
        if (tls) {
            argv.push_back("--ssl-reqd");
            argv.push_back("-k");
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }

    // Logs in as `user` (empty: anonymously) and looks around: PWD, CWD .., PWD, and the
    // listing of where that leaves the login. `listing_file` names the file the listing goes to
    // (logins running at once need one each).
    LoginView Look(const std::string &user, bool tls = false,
                   const std::string &listing_file = "/listing") {
        LoginView view;
        std::string listing = Path(listing_file);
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
        std::istringstream names(ReadFile(listing_file).value_or(""));
        while (std::getline(names, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            view.listing.push_back(line);
        }
        std::sort(view.listing.begin(), view.listing.end());
        return view;
    }

    // What the library answers for `name` now, asked by a process of its own that looks the
    // name up as the server does (the system's account directory of the laboratory).
    LibraryAnswer Library(const std::string &name) {
        LibraryAnswer answer;
        Outcome asked = RunProgram({varntest::BuildDir() + "/tests/varntest_chroot_path", name},
                                   Preload::Dropped);
        std::string text = asked.output.substr(0, asked.output.find('\n'));
        if (asked.status != 0) {
            answer.error = "the helper failed: " + asked.output;
        } else if (text == "unconfined") {
            answer.kind = LibraryAnswer::Unconfined;
        } else if (text.rfind("confined ", 0) == 0) {
            answer.kind = LibraryAnswer::Confined;
            answer.path = text.substr(9);
            if (answer.path.size() > 5 && answer.path.ends_with(" home")) {
                answer.path.resize(answer.path.size() - 5);
                answer.in_home = true;
            }
        } else {
            answer.error = text.rfind("error ", 0) == 0 ? text.substr(6) : text;
        }
        return answer;
    }

    // A login of `user` is what the library answers for the name now: confined (PWD "/"
    // before and after CWD .., listing that directory and no other), unconfined (PWD its
    // home; CWD .. leaves it), or refused when the library fails.
    ::testing::AssertionResult LoginAsLibrarySays(const std::string &user, bool tls = false) {
        LibraryAnswer answer = Library(user);
        LoginView view = Look(user, tls);
        auto failure = [&]() {
            std::string logged;
            for (const std::string &line : log_.Lines())
                logged += "  " + line + "\n";
            return ::testing::AssertionFailure()
                   << user << (tls ? " over FTPS" : " over FTP") << ": the library says "
                   << (answer.kind == LibraryAnswer::Confined     ? "confined to " + answer.path
                       : answer.kind == LibraryAnswer::Unconfined ? std::string("unconfined")
                                                                  : "error " + answer.error)
                   << "; the login showed PWD " << ::testing::PrintToString(view.pwd)
                   << ", listing " << ::testing::PrintToString(view.listing) << "\n"
                   << view.outcome.output << "system log:\n"
                   << logged;
        };
        switch (answer.kind) {
        case LibraryAnswer::Confined:
            if (view.outcome.status != 0 || view.pwd != std::vector<std::string>{"/", "/", "/"} ||
                !HasMarker(view.listing, MarkerIn(answer.path)))
                return failure();
            return ::testing::AssertionSuccess();
        case LibraryAnswer::Unconfined:
            if (view.outcome.status != 0 || view.pwd.size() != 3 || view.pwd[0] == "/" ||
                view.pwd[0] != view.pwd[1] || view.pwd[2] == view.pwd[1])
                return failure();
            return ::testing::AssertionSuccess();
        case LibraryAnswer::Error:
            if (!view.refused() || !view.pwd.empty())
                return failure();
            return ::testing::AssertionSuccess();
        }
        return failure();
    }

    // The module's line for a refused login of `user`, naming `reason` (a part of it).
    ::testing::AssertionResult RefusalLogged(const std::string &user, const std::string &reason) {
        const std::string printable = varn::confinement::Printable(user);
        if (log_.Await({"FTP login of \"" + printable + "\" refused: ", reason}))
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure()
                       << "no refusal of " << user << " naming \"" << reason << "\" in:";
        for (const std::string &line : log_.Lines())
            failure << "\n  " << line;
        return failure;
    }

    int port_ = -1;
    varntest::PrivateEtc etc_;
    varntest::SystemLog log_;
};

} // namespace ftpdtest
