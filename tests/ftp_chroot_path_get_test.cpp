// Resolving a user's chroot directory: the first applicable rule, home and share targets,
// invalid rules, buffers that cannot hold the path, and the failure of each step.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;

// Drives VARNFTPChrootPathGet with rule files, accounts and shares written below a test root, and
// checks each of its outputs: result, path buffer, home flag, last error and log. Tables hold the
// cases, and each round clears the log and refills the outputs with sentinels, so that a value
// left alone can be told from one written. The first fixture is enough for choosing rules, sizes
// and arguments; the derived one adds real directories and links for the checks made on the file
// system. Injected faults then stop the call at one step after another.
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kModule[] = "ftp_chroot_path_get";
// The share with an empty path can be found but has no folder. It separates ERR_NOT_FOUND from the
// ERR_NO_SUCH_SHARE given for a name that is not listed at all.
constexpr char kShares[] = "[public]\npath=/share/public\n"
                           "[staff]\npath=/share/staff\n"
                           "[empty]\npath=\n";

// A last error no step of a successful lookup sets: "unchanged" means still this one.
constexpr int kSentinelError = 0x1234;

class ChrootPathGetTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        // The lookup of this account succeeds and only its home is empty, so a home rule fails
        // later than it does for an unknown user.
        users.push_back({"nohome", 600, 100, ""});
        SetAccounts(users, varntest::DefaultGroups());
        WriteFile("/etc/varn/shares.conf", kShares);
    }
};

struct PathCase {
    const char *what;
    const char *user;
    // With nullopt the rule file is removed, which is another case than a file without an
    // applicable rule; both answer 0 and an empty path.
    std::optional<std::string> rules;
    int result;
    // A rule that fails leaves an empty string here, whereas a failure before the rules are read
    // leaves the sentinel, as for the unknown user.
    const char *path; // the buffer afterwards
    int is_home;      // -7: untouched
    int error;        // after a failure; kSentinelError: unchanged
    const char *error_file;
    const char *log; // regex of the one line logged, or nullptr for none
};

TEST_F(ChrootPathGetTest, TheFirstApplicableRuleDecides) {
    // The prefix "/home/" has 6 characters, so 6 + 4089 makes a target of 4095, the longest one
    // accepted here. One more character makes 4096, and the rule is then reported as invalid
    // rather than used in a cut form.
    const std::string sub_4089(4089, 'x');
    const std::string fits = "user:501:/home/" + sub_4089 + "\n";      // target of 4095
    const std::string too_long = "user:501:/home/" + sub_4089 + "y\n"; // target of 4096
    const std::string fits_path = "/share/homes/clerk/" + sub_4089;
    const std::string invalid = "ftp_chroot_path_get:[0-9]+ invalid ftp chroot rule: '";
    // In the row on ids beyond 32 bits, 4294967797 is 4294967296 + 501. An id cut to 32 bits would
    // become clerk's uid and apply the rule to the wrong user, so the expected answer is that no
    // rule applies. In the failing rows a valid home rule sometimes follows the bad one: falling
    // through to it would return 0 and show up at once.
    const PathCase cases[] = {
        {"no rule file", "clerk", std::nullopt, 0, "", -7, 0, nullptr, nullptr},
        {"no applicable rule", "guest", "user:502:/home\ngroup:100:/public\n", 0, "", -7, 0,
         nullptr, nullptr},
        {"a group rule ahead of a user rule decides", "clerk",
         "group:100:/public\nuser:501:/home\n", 0, "/share/public", 0, 0, nullptr, nullptr},
        {"home", "clerk", "user:501:/home\n", 0, "/share/homes/clerk", 1, 0, nullptr, nullptr},
        {"home with a sub-path", "clerk", "user:501:/home/ftp\n", 0, "/share/homes/clerk/ftp", 1, 0,
         nullptr, nullptr},
        {"home with an empty sub-path", "clerk", "user:501:/home/\n", 0, "/share/homes/clerk", 1, 0,
         nullptr, nullptr},
        {"share with a deep sub-path", "backup", "group:100:/public/incoming/a\n", 0,
         "/share/public/incoming/a", 0, 0, nullptr, nullptr},
        {"other users' and groups' rules are passed over", "backup",
         "user:501:/public\ngroup:200:/staff\nuser:502:/home\n", 0, "/share/homes/backup", 1, 0,
         nullptr, nullptr},
        {"the primary group counts", "guest", "group:65534:/public\n", 0, "/share/public", 0, 0,
         nullptr, nullptr},
        {"lines that do not parse are skipped", "clerk", "garbage\nuser:12ab:/x\nuser:501:/home", 0,
         "/share/homes/clerk", 1, 0, nullptr, nullptr},
        {"an id beyond 32 bits is not the uid it wraps to", "clerk", "user:4294967797:/public\n", 0,
         "", -7, 0, nullptr, nullptr},
        {"domain user through a domain group", "OFFICE\\clerk", "group:30000:/public/office\n", 0,
         "/share/public/office", 0, 0, nullptr, nullptr},
        {"directory-service user", "clerk@corp.example", "user:20001:/home\n", 0,
         "/share/homes/LDAP=corp.example/clerk", 1, 0, nullptr, nullptr},
        {"'..' inside a name is no segment", "clerk", "user:501:/home/..x/.\n", 0,
         "/share/homes/clerk/..x/.", 1, 0, nullptr, nullptr},
        {"a target that just fits", "clerk", fits, 0, fits_path.c_str(), 1, 0, nullptr, nullptr},

        // The deciding rule fails: no later rule is consulted.
        {"a target of one character", "clerk", "user:501:/\nuser:501:/home\n", -1, "", -7,
         kSentinelError, "sentinel", "invalid ftp chroot rule: 'user:501:/'"},
        {"an empty target", "clerk", "user:501:\n", -1, "", -7, kSentinelError, "sentinel",
         "invalid ftp chroot rule: 'user:501:'"},
        {"'..' in a home sub-path", "clerk", "user:501:/home/../backup\n", -1, "", -7,
         kSentinelError, "sentinel", "invalid ftp chroot rule: 'user:501:/home/\\.\\./backup'"},
        {"'..' at the end of a share sub-path", "clerk", "group:100:/public/in/..\n", -1, "", -7,
         kSentinelError, "sentinel", "invalid ftp chroot rule: 'group:100:/public/in/\\.\\.'"},
        {"a target too long to read whole", "clerk", too_long, -1, "", -7, kSentinelError,
         "sentinel", "invalid ftp chroot rule: 'user:501:/home/x+y'"},
        {"a share that does not exist", "clerk", "group:100:/nosuch/a\nuser:501:/home\n", -1, "",
         -7, ERR_NO_SUCH_SHARE, "varnsdk_share",
         "The chroot share \\[nosuch\\] for \\[clerk\\] does not exist\\."},
        {"a share without a folder", "clerk", "group:100:/empty\n", -1, "", -7, ERR_NOT_FOUND,
         kModule, "The chroot share \\[empty\\] for \\[clerk\\] has no directory\\."},
        {"a user without a home directory", "nohome", "user:600:/home/ftp\n", -1, "", -7,
         ERR_NOT_FOUND, kModule,
         "The chroot share \\[home\\] for \\[nohome\\] has no directory\\."},
        {"no such user", "nosuchuser", "user:501:/home\n", -1, "sentinel", -7, ERR_NOT_FOUND,
         "varnsdk_user", "Failed to VARNUserGet\\(\\)\\.\\[0x0400 varnsdk_user:[0-9]+\\]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        ::unlink(Path(kRules).c_str());
        if (c.rules)
            WriteFile(kRules, *c.rules);
        // The longest path expected is 19 + 4089 = 4108 characters, so the buffer's size never
        // decides a case in this table.
        char path[8192] = "sentinel";
        int is_home = -7;
        // An invalid rule has to keep this error, while a missing share, folder or user has to
        // replace it. Setting it in each round also keeps one case's error out of the next.
        VLIBCErrSetEx(kSentinelError, "sentinel", 7);
        EXPECT_EQ(VARNFTPChrootPathGet(c.user, path, sizeof path, &is_home), c.result);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(is_home, c.is_home);
        // The last error is compared only after a failure, so the 0 and nullptr in the successful
        // rows are fillers and not expectations.
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrGet(), c.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), c.error_file);
        }
        auto logs = LogTexts();
        if (c.log) {
            // This has to be an assertion and not an expectation, since the next check reads
            // logs[0]. It also ends the whole test, so the cases after a failing one are not run.
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(logs[0], std::regex(std::string("ftp_chroot_path_get:"
                                                                         "[0-9]+ ") +
                                                             c.log)))
                << logs[0];
        } else {
            // The message is built only when the check fails, which means the list has an entry,
            // so front() is not reached on an empty one.
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        EXPECT_EQ(ReadFile(kRules), c.rules) << "resolution changes nothing";
    }
}

// A file system below the root: shares and homes, some of them links, with links below them.
class ChrootPathLinkTest : public ChrootPathGetTest {
protected:
    void SetUp() override {
        ChrootPathGetTest::SetUp();
        const std::string r = root();
        for (const char *dir : {"/srv/public/real/sub", "/srv/homes/real/ftp"})
            fs::create_directories(r + dir);
        WriteFile("/srv/public/file", "");
        fs::create_directory_symlink("/", r + "/srv/public/incoming");
        fs::create_directory_symlink(r + "/srv/public/real", r + "/srv/public/real/deep");
        fs::create_symlink(r + "/nowhere", r + "/srv/public/dangling");
        fs::create_directory_symlink(r + "/srv/public", r + "/srv/linked");
        fs::create_directory_symlink(r + "/srv/homes/real", r + "/srv/homes/link");
        // Ways that an account other than root chose: a folder anyone may write holding a
        // share's folder, a link that a user made, and ways to "/".
        fs::create_directories(r + "/srv/open/share");
        fs::permissions(r + "/srv/open", fs::perms::all);
        fs::create_directory_symlink(r + "/srv/public", r + "/srv/foreign");
        EXPECT_EQ(::lchown((r + "/srv/foreign").c_str(), 501, 100), 0);
        fs::create_directory_symlink("/", r + "/srv/toroot");
        auto users = varntest::DefaultUsers();
        users.push_back({"linkhome", 601, 100, r + "/srv/homes/link"});
        users.push_back({"dotdothome", 602, 100, r + "/srv/homes/../homes/real"});
        users.push_back({"relhome", 603, 100, "srv/homes/real"});
        users.push_back({"roothome", 604, 100, "/"});
        users.push_back({"toroothome", 605, 100, r + "/srv/toroot"});
        SetAccounts(users, varntest::DefaultGroups());
        WriteFile("/etc/varn/shares.conf",
                  "[public]\npath=" + r + "/srv/public\n" + "[linked]\npath=" + r +
                      "/srv/linked\n" + "[relative]\npath=srv/public\n" + "[dotdot]\npath=" + r +
                      "/srv/public/..\n" + "[dotdot2]\npath=" + r + "/srv/../srv/public\n" +
                      "[open]\npath=" + r + "/srv/open/share\n[foreign]\npath=" + r +
                      "/srv/foreign\n[machine]\npath=/\n");
    }
};

struct LinkCase {
    const char *user;
    std::string rule;
    std::string path; // empty: the rule is invalid
    int is_home = 0;
};

// The base may be a link root made; below it, an existing component that is a link, a base
// that is relative or holds "..", a way to the base that an account other than root could
// have chosen, and a confinement to "/" make the rule invalid: the "invalid ftp chroot rule"
// line, -1, and the last error as it was. A sub-path that does not exist yet is answered.
TEST_F(ChrootPathLinkTest, LinksBelowTheBaseAndBasesThatCannotConfineAreInvalid) {
    const std::string r = root();
    const LinkCase cases[] = {
        {"clerk", "user:501:/public/real/sub", r + "/srv/public/real/sub"},
        {"clerk", "user:501:/public/./real//sub/", r + "/srv/public/./real//sub/"},
        {"clerk", "user:501:/public/new/dir", r + "/srv/public/new/dir"}, // not there yet
        {"clerk", "user:501:/public/file/x", r + "/srv/public/file/x"},   // below a file
        {"clerk", "user:501:/linked", r + "/srv/linked"},                 // the base is a link
        {"clerk", "user:501:/linked/real/sub", r + "/srv/linked/real/sub"},
        {"linkhome", "user:601:/home/ftp", r + "/srv/homes/link/ftp", 1},
        {"linkhome", "user:601:/home", r + "/srv/homes/link", 1},
        {"clerk", "user:501:/public/incoming", ""}, // a link to /
        {"clerk", "user:501:/public/incoming/etc", ""},
        {"clerk", "user:501:/public/real/deep", ""}, // a link deeper down
        {"clerk", "user:501:/public/./real//deep/sub", ""},
        {"clerk", "user:501:/public/dangling", ""}, // a link to nothing is a link
        {"backup", "group:100:/linked/incoming", ""},
        {"clerk", "user:501:/relative", ""}, // a relative folder
        {"clerk", "user:501:/relative/real", ""},
        {"clerk", "user:501:/dotdot", ""}, // ".." in the folder
        {"clerk", "user:501:/dotdot2/real", ""},
        {"dotdothome", "user:602:/home", ""},  // ".." in the home
        {"relhome", "user:603:/home/ftp", ""}, // a relative home
        // A way to the base that is not root's alone, or a confinement to "/".
        {"clerk", "user:501:/open", ""},     // in a folder anyone may write
        {"clerk", "user:501:/open/sub", ""}, // also with a sub-path that is not there yet
        {"clerk", "user:501:/foreign", ""},  // a link a user made
        {"clerk", "user:501:/machine", ""},
        {"roothome", "user:604:/home", ""},
        {"toroothome", "user:605:/home", ""},
        {"roothome", "user:604:/home/srv", "//srv", 1}, // below "/": not the whole machine
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // Rules after the deciding one are never consulted.
        WriteFile(kRules, c.rule + "\nuser:501:/home\nuser:601:/home\ngroup:100:/home\n");
        varntest::ClearLogs();
        char path[8192] = "sentinel";
        int is_home = -7;
        VLIBCErrSetEx(kSentinelError, "sentinel", 7);
        int result = VARNFTPChrootPathGet(c.user, path, sizeof path, &is_home);
        auto logs = LogTexts();
        if (!c.path.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(is_home, c.is_home);
            EXPECT_TRUE(logs.empty()) << logs.front();
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(path, "");
        EXPECT_EQ(is_home, -7);
        EXPECT_EQ(VLIBCErrGet(), kSentinelError) << "an invalid rule leaves the last error";
        EXPECT_STREQ(VLIBCErrorGetFile(), "sentinel");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(std::regex_replace(logs[0], std::regex(":[0-9]+ "), ":N "),
                  "ftp_chroot_path_get:N invalid ftp chroot rule: '" + c.rule + "'");
    }
}

// A component of the way (a folder on the way to the base, the base, the sub-path) that
// cannot be examined fails the resolution with ERR_STAT and names the path; one that the file
// system reports missing is answered like a sub-path not made yet.
TEST_F(ChrootPathLinkTest, ExaminingTheWayFails) {
    const std::string r = root();
    struct Case {
        const char *what;
        const char *symbol;
        FaultSpec fault;
        int result;
    };
    const Case cases[] = {
        {"opening the base", "openat", {.err = EIO, .match = "/srv/public"}, -1},
        {"opening a component", "openat", {.err = EACCES, .match = "/srv/public/real"}, -1},
        {"examining a component", "fstat", {.err = EIO, .match = "/srv/public/real/sub"}, -1},
        {"a component gone", "openat", {.err = ENOENT, .match = "/srv/public/real/sub"}, 0},
        {"the base gone", "openat", {.err = ENOENT, .match = "/srv/public"}, 0},
        {"a folder on the way gone", "openat", {.err = ENOENT, .match = "/srv"}, 0},
        {"examining a folder on the way", "fstat", {.err = EIO, .match = "/srv"}, -1},
    };
    WriteFile(kRules, "group:100:/public/real/sub\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        ArmSyscallFault(c.symbol, c.fault);
        char path[8192] = "sentinel";
        int is_home = -7;
        VLIBCErrSetEx(kSentinelError, "sentinel", 7);
        EXPECT_EQ(VARNFTPChrootPathGet("backup", path, sizeof path, &is_home), c.result);
        varntest::DisarmFaults();
        auto logs = LogTexts();
        if (c.result == 0) {
            EXPECT_EQ(path, r + "/srv/public/real/sub");
            EXPECT_EQ(is_home, 0);
            EXPECT_TRUE(logs.empty()) << logs.front();
            continue;
        }
        EXPECT_STREQ(path, "");
        EXPECT_EQ(is_home, -7);
        EXPECT_EQ(VLIBCErrGet(), ERR_STAT);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(std::regex_replace(logs[0], std::regex(":[0-9]+ "), ":N "),
                  "ftp_chroot_path_get:N Failed to examine the chroot path [" + r +
                      "/srv/public/real/sub] for [backup]. errno=[" + std::to_string(c.fault.err) +
                      "]");
    }
}

struct SizeCase {
    const char *user;
    const char *rule;
    int size;
    int result;
    const char *path; // the buffer afterwards
};

// A path is answered whole or not at all: a cut path could name a wider directory, and an
// empty one reads as "not confined".
TEST_F(ChrootPathGetTest, APathThatDoesNotFitFails) {
    // The size has to include the terminating null. "/share/homes/clerk" has 18 characters, so 19
    // fits and 18 fails; "/share/public" has 13 and would need 14. With size 0 not even an empty
    // string can be written, which is why the sentinel stays in both rows of that size.
    const SizeCase cases[] = {
        {"clerk", "user:501:/home\n", 19, 0, "/share/homes/clerk"}, // exactly fits
        {"clerk", "user:501:/home\n", 18, -1, ""},
        {"clerk", "user:501:/home\n", 1, -1, ""},
        {"clerk", "user:501:/home\n", 0, -1, "sentinel"}, // no room: untouched
        {"clerk", "user:501:/home/ftp\n", 23, 0, "/share/homes/clerk/ftp"},
        {"clerk", "user:501:/home/ftp\n", 22, -1, ""},
        {"clerk", "group:100:/public\n", 13, -1, ""},
        {"guest", "user:501:/home\n", 0, 0, "sentinel"}, // no rule: size 0 still answers
        {"guest", "user:501:/home\n", 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " size " + std::to_string(c.size));
        varntest::ClearLogs();
        WriteFile(kRules, c.rule);
        // The array is larger than any size passed in, so a call that ignored its size argument
        // would leave the whole path here, and the comparison would show it.
        char path[64] = "sentinel";
        int is_home = -7;
        // Starting without an error makes sure that the ERR_BAD_PARAM checked below was set by
        // this call.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNFTPChrootPathGet(c.user, path, c.size, &is_home), c.result);
        EXPECT_STREQ(path, c.path);
        auto logs = LogTexts();
        if (c.result == 0) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        EXPECT_EQ(is_home, -7) << "no flag for a path not answered";
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        ASSERT_EQ(logs.size(), 1u);
        // The line quotes the failed condition with its value 0 and ends in a newline. The pattern
        // needs that newline too, because regex_match has to cover the whole text.
        EXPECT_TRUE(std::regex_match(logs[0], std::regex("ftp_chroot_path_get:[0-9]+ Invaild "
                                                         "Argument \\(strlen\\(szChrootPath\\) "
                                                         "< cbChrootPath\\)=\\[0\\]\n")))
            << logs[0];
    }
}

TEST_F(ChrootPathGetTest, ArgumentChecks) {
    char path[64];
    int is_home = 0;
    struct Case {
        const char *condition;
        const char *user;
        char *buffer;
        int size;
        int *flag;
    };
    // Each row repairs the argument that the row before failed on and leaves the later ones bad.
    // As exactly one line is logged, the table also fixes the order of the checks: name, buffer,
    // size, flag. A new check placed between them would change which condition is reported.
    const Case cases[] = {
        {"((void *)0) != pszUserName", nullptr, nullptr, -1, nullptr},
        {"((void *)0) != szChrootPath", "clerk", nullptr, -1, nullptr},
        {"0 <= cbChrootPath", "clerk", path, -1, nullptr},
        {"NULL != pblIsHomeShare", "clerk", path, 64, nullptr},
    };
    // The rule would give clerk a valid answer, so only the arguments can make these calls fail.
    WriteFile(kRules, "user:501:/home\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        varntest::ClearLogs();
        // The rows point at this one buffer, which therefore outlives the rounds and has to be
        // refilled in each.
        std::strcpy(path, "sentinel");
        EXPECT_EQ(VARNFTPChrootPathGet(c.user, c.buffer, c.size, c.flag), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        EXPECT_STREQ(path, "sentinel");
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        // Compared as plain text, because the conditions hold parentheses and asterisks that a
        // regex would interpret.
        EXPECT_EQ(std::regex_replace(logs[0], std::regex(":[0-9]+ "), ":N "),
                  std::string("ftp_chroot_path_get:N Invaild Argument (") + c.condition +
                      ")=[0]\n");
    }
    (void)is_home;
}

struct PathFault {
    const char *what;
    const char *symbol;
    FaultSpec fault;
    const char *path; // the buffer afterwards
    // There is one pattern for each line, in the order logged. A failed read gives two, first from
    // the rule enumeration and then from its caller, both with the same error.
    std::vector<std::string> logs;
};

// Each failing step logs its line with the platform's last error, which stays; the buffer is
// untouched until the rules have been read.
TEST_F(ChrootPathGetTest, FailingSteps) {
    const PathFault faults[] = {
        {"user lookup",
         "VARNUserGet",
         {},
         "sentinel",
         {"ftp_chroot_path_get:[0-9]+ Failed to VARNUserGet\\(\\)\\.\\[0x7F00 injected:4242\\]"}},
        {"group membership",
         "VLIBGroupInfoListGet",
         {},
         "sentinel",
         {"ftp_chroot_path_get:[0-9]+ Failed to VLIBGroupInfoListGet\\(\\)\\.\\[0x7F00 "
          "injected:4242\\]"}},
        {"the uid's stored name",
         "VARNUserGetByUID",
         {},
         "sentinel",
         {"ftp_chroot_path_get:[0-9]+ Failed to VARNUserGetByUID\\(\\)\\.\\[0x7F00 "
          "injected:4242\\]"}},
        {"rule list",
         "VLIBCSzListAlloc",
         {.match = "1024"},
         "sentinel",
         {"ftp_chroot_path_get:[0-9]+ Failed to malloc list\\[0x7F00 injected:4242\\]"}},
        {"reading the rules",
         "VLIBCFileReadLines",
         {},
         "sentinel",
         {"ftp_chroot_rule_enum:[0-9]+ Failed to VLIBCFileReadLines\\(\\)\\[0x7F00 "
          "injected:4242\\]",
          "ftp_chroot_path_get:[0-9]+ Failed to VARNFTPChrootRuleEnum\\(\\)\\.\\[0x7F00 "
          "injected:4242\\]"}},
        {"share lookup",
         "VARNShareGet",
         {},
         "",
         {"ftp_chroot_path_get:[0-9]+ Failed to VARNShareGet\\(\\)\\. \\[public\\]\\[0x7F00 "
          "injected:4242\\]"}},
    };
    WriteFile(kRules, "group:100:/public/in\nuser:501:/home\n");
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        ArmFault(f.symbol, f.fault);
        char path[64] = "sentinel";
        int is_home = -7;
        EXPECT_EQ(VARNFTPChrootPathGet("clerk", path, sizeof path, &is_home), -1);
        EXPECT_EQ(VLIBCErrGet(), varntest::kInjectedError);
        EXPECT_STREQ(VLIBCErrorGetFile(), varntest::kInjectedFile);
        EXPECT_STREQ(path, f.path);
        EXPECT_EQ(is_home, -7);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), f.logs.size());
        for (size_t i = 0; i < logs.size(); ++i)
            EXPECT_TRUE(std::regex_match(logs[i], std::regex(f.logs[i]))) << logs[i];
    }
}

struct ListingCase {
    const char *what;
    const char *rules;
    int listed;      // the group listing cut to this many groups (-1: whole)
    const char *gid; // whose own lookup answers `err` (0: no such group), or nullptr
    int err;
    int result;
    const char *path; // the buffer afterwards
    int error;        // after a failure
    const char *log;  // regex of the one line logged, or nullptr for none
};

// A group listing cut short is not taken for the whole answer: a group rule ahead of the
// deciding rule that the listing leaves out is confirmed by the group's own lookup, and a
// group the directory cannot answer there fails the answer, with the lookup's own last error.
TEST_F(ChrootPathGetTest, AGroupListingCutShortIsConfirmedOrFails) {
    const char *const cannot_say =
        "The directory cannot say whether \\[clerk\\] is a member of group 200 of the chroot "
        "rule 'group:200:/public'\\.\\[0x%04X rules_group_members:[0-9]+\\]";
    auto with_code = [cannot_say](int code) {
        char text[512];
        std::snprintf(text, sizeof text, cannot_say, code);
        return std::string(text);
    };
    const std::string not_found = with_code(ERR_NOT_FOUND), failed = with_code(ERR_SUBCALL);
    const ListingCase cases[] = {
        {"the whole listing", "group:200:/public\nuser:501:/home\n", -1, nullptr, 0, 0,
         "/share/public", 0, nullptr},
        {"a cut listing, confirmed by the members", "group:200:/public\nuser:501:/home\n", 1,
         nullptr, 0, 0, "/share/public", 0, nullptr},
        {"a cut listing, the group not found", "group:200:/public\nuser:501:/home\n", 1, "200", 0,
         -1, "", ERR_NOT_FOUND, not_found.c_str()},
        {"a cut listing, the group lookup failing", "group:200:/public\nuser:501:/home\n", 1, "200",
         EIO, -1, "", ERR_SUBCALL, failed.c_str()},
        {"a listed group needs no lookup", "group:200:/public\nuser:501:/home\n", -1, "200", EIO, 0,
         "/share/public", 0, nullptr},
        {"a rule after the deciding rule is not asked", "user:501:/home\ngroup:200:/public\n", 1,
         "200", EIO, 0, "/share/homes/clerk", 0, nullptr},
    };
    WriteFile("/etc/varn/shares.conf", kShares);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        WriteFile(kRules, c.rules);
        if (c.listed >= 0)
            ArmFault("VLIBGroupInfoListGet", {.times = -1, .ret = c.listed});
        if (c.gid != nullptr)
            ArmFault("getgrgid_r", {.times = -1, .err = c.err, .match = c.gid});
        char path[256] = "sentinel";
        int is_home = -7;
        VLIBCErrSetEx(kSentinelError, "sentinel", 7);
        EXPECT_EQ(VARNFTPChrootPathGet("clerk", path, sizeof path, &is_home), c.result);
        EXPECT_STREQ(path, c.path);
        auto logs = LogTexts();
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrGet(), c.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), "rules_group_members");
            EXPECT_EQ(is_home, -7);
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                logs[0], std::regex(std::string("ftp_chroot_path_get:[0-9]+ ") + c.log)))
                << logs[0];
        } else {
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
    }
    varntest::DisarmFaults();
}

// uid 0 is never confined: the empty path, whatever the rules say, read from no file (a rule
// file that cannot be read fails every other answer). A second name of a uid is answered as
// the uid's stored name (clerk, in staff), and fails when its own groups make another rule
// decide.
TEST_F(ChrootPathGetTest, RootAndSecondNamesOfAUid) {
    auto users = varntest::DefaultUsers();
    users.push_back({"root", 0, 0, "/root"});
    users.push_back({"clerk2", 501, 100, "/share/homes/clerk2"});
    users.push_back({"clerk3", 501, 620, "/share/homes/clerk3"});
    auto groups = varntest::DefaultGroups();
    groups.push_back({"outside", 620, {"clerk3"}});
    SetAccounts(users, groups);
    struct Case {
        const char *user;
        const char *rules; // nullptr: the rule file is a directory, which cannot be read
        int result;
        const char *path;
        const char *log; // regex of the one line logged, or nullptr for none
    };
    const Case cases[] = {
        {"root", "user:0:/home\ngroup:0:/public\n", 0, "", nullptr},
        {"root", nullptr, 0, "", nullptr},
        {"clerk", nullptr, -1, "sentinel", "Failed to VARNFTPChrootRuleEnum\\(\\)\\..*"},
        {"clerk2", "group:200:/public\n", 0, "/share/public", nullptr},
        {"clerk2", "user:501:/home\n", 0, "/share/homes/clerk2", nullptr},
        {"clerk3", "user:501:/home/ftp\ngroup:620:/public\n", 0, "/share/homes/clerk3/ftp",
         nullptr},
        {"clerk3", "group:620:/public\n", -1, "",
         "The names \\[clerk\\] and \\[clerk3\\] of uid 501 are decided by different chroot "
         "rules: 'none' and 'group:620:/public'\\."},
        {"clerk3", "group:200:/staff\ngroup:620:/public\n", -1, "",
         "The names \\[clerk\\] and \\[clerk3\\] of uid 501 are decided by different chroot "
         "rules: 'group:200:/staff' and 'group:620:/public'\\."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + (c.rules ? c.rules : "(unreadable)"));
        varntest::ClearLogs();
        fs::remove_all(Path(kRules));
        if (c.rules)
            WriteFile(kRules, c.rules);
        else
            fs::create_directories(Path(kRules));
        char path[256] = "sentinel";
        int is_home = -7;
        VLIBCErrSetEx(kSentinelError, "sentinel", 7);
        EXPECT_EQ(VARNFTPChrootPathGet(c.user, path, sizeof path, &is_home), c.result);
        EXPECT_STREQ(path, c.path);
        auto logs = LogTexts();
        if (!c.log) {
            EXPECT_TRUE(logs.empty()) << logs.front();
            continue;
        }
        ASSERT_FALSE(logs.empty());
        EXPECT_TRUE(std::regex_match(logs.back(), std::regex(std::string("ftp_chroot_path_get:"
                                                                         "[0-9]+ ") +
                                                             c.log)))
            << logs.back();
        if (c.rules) {
            EXPECT_EQ(is_home, -7);
            EXPECT_EQ(VLIBCErrGet(), kSentinelError) << "names that disagree leave the last error";
        }
    }
}

} // namespace
