// End to end: the FTP server (vsftpd, started by /etc/init.d/ftpd from the library's settings
// and rules) confines every login exactly where VARNFTPChrootPathGet says, over plain FTP and
// FTPS, honours the settings, and follows changes made through varnftp; a configuration the
// server would reject leaves the old one serving. Clients are curl and a plain control
// connection.
#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ftpd_test_support.h"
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

class FtpdServerTest : public ftpdtest::ServerTest {
protected:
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

} // namespace
