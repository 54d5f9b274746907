// Hostile input: a table of attacks on every text that reaches a file, on the names, ids and
// buffers the library is handed, on the lock files, and through the caller's environment. Each
// attack must be refused (or, for a name, come to nothing) and leave every file below the root
// exactly as it was: same files, same bytes, same modes, no temporary file, no program run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using varntest::ClearLogs;
using varntest::LogTexts;

constexpr int kAny = -0x10000; // the last error is not checked
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";

struct Attack {
    std::string name;
    std::function<int()> call;
    int result = -1;
    int error = ERR_BAD_PARAM;
    const char *log = nullptr; // a text the one log line must hold, when given
};

// Owns a platform list built from texts.
struct Names {
    VLIBSZLIST *list = VLIBCSzListAlloc(4);
    explicit Names(std::vector<std::string> items) {
        for (const auto &item : items)
            VLIBCSzListPush(&list, item.c_str());
    }
    ~Names() { VLIBCSzListFree(list); }
};

// The texts that would break a line of a file: CR, LF, a double quote (the settings file's
// delimiter) and other control characters.
const std::vector<std::pair<std::string, std::string>> kBreakers = {
    {"CR", "\r"},  {"LF", "\n"},    {"CRLF", "\r\n"}, {"quote", "\""},
    {"TAB", "\t"}, {"SOH", "\x01"}, {"ESC", "\x1b"},  {"DEL", "\x7f"}};

FTPCONF GoodFtp() {
    FTPCONF c;
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.szPort, "21");
    std::strcpy(c.szAnonymousRoot, "/share/ftp");
    c.nLowPort = 50000;
    c.nHighPort = 50100;
    return c;
}

TFTPCONF GoodTftp() {
    TFTPCONF c;
    std::memset(&c, 0, sizeof c);
    c.blEnabled = 1;
    std::strcpy(c.szRootPath, "/share/pxe");
    std::strcpy(c.szPXEBootLoader, "pxelinux.0");
    std::strcpy(c.szClientFrom, "10.0.0.1");
    std::strcpy(c.szClientTo, "10.0.0.9");
    c.nTimeout = 5;
    return c;
}

class HostileInputTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        for (int i = 1; i <= 6; ++i)
            users.push_back({"u" + std::to_string(i), 3000u + static_cast<unsigned>(i), 65534,
                             "/share/homes/u" + std::to_string(i)});
        users.push_back({"u7", 3007, 65534, "/share/homes/../../etc"});
        users.push_back({"u8", 3008, 65534, "share/homes/u8"});
        for (int i = 9; i <= 11; ++i)
            users.push_back({"u" + std::to_string(i), 3000u + static_cast<unsigned>(i), 65534,
                             "/share/homes/u" + std::to_string(i)});
        SetAccounts(users, varntest::DefaultGroups());
        // Someone who can write the share made a link in it to the root of the file system.
        std::filesystem::create_directories(Path("/share/public"));
        std::filesystem::create_directory_symlink("/", Path("/share/public/incoming"));
        WriteFile("/etc/varn/shares.conf", "[public]\npath=" + Path("/share/public") + "\n" +
                                               "[up]\npath=" + Path("/share/public/..") + "\n" +
                                               "[relative]\npath=share/public\n");
        // Rules that parse, among them some that resolution must refuse.
        WriteFile(kRules,
                  "user:501:/home\n"
                  "group:100:/public\n"
                  "user:3001:/home/../../etc\n"
                  "user:3002:/public/a/../../..\n"
                  "user:3003:/home/..\n"
                  "user:3004:/public/..\n"
                  "user:3005:/public/" +
                      std::string(5000, 'a') +
                      "\n"
                      "user:3007:/home\n"
                      "user:3008:/home/ftp\n"
                      "user:3009:/public/incoming\n"
                      "user:3010:/up/public\n"
                      "user:3011:/relative\n",
                  0640);
        WriteSettings("hostname=\"nas\"\nuserHomeEnable=\"yes\"\n");
        // Every file the library writes exists, and so do its lock files: a refused call must
        // leave no trace at all, not even a lock file it would create on a valid one.
        FTPCONF ftp = GoodFtp();
        TFTPCONF tftp = GoodTftp();
        Names nobody({"nosuchuser"});
        ASSERT_EQ(VARNFTPConfSet(&ftp), 0);
        ASSERT_EQ(VARNTFTPConfSet(&tftp), 0);
        ASSERT_EQ(VARNFTPAddChrootUser(nobody.list), 0);
        ASSERT_EQ(VARNFTPUseUTF8Set(1), 0);
        // Programs that a service name escaping /etc/init.d would run: they leave a mark.
        for (const char *script : {"/etc/x", "/etc/init.d/a/b", "/x"})
            WriteFile(script, "#!/bin/sh\ntouch \"" + Path("/run/ran") + "\"\n", 0755);
        before_ = Snapshot();
        ClearLogs();
    }

    // Every file below the root but the account files: content and mode. A lock file's content
    // is its queue's ticket counter, which every taker moves on: its mode alone counts.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(root())) {
            std::string rel = entry.path().string().substr(root().size());
            if (rel.rfind("/nss/", 0) == 0 || !entry.is_regular_file())
                continue;
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            const bool lock = entry.path().extension() == ".lock";
            files[rel] = std::to_string(st.st_mode & 07777) + ":" +
                         (lock ? std::string() : ReadFile(rel).value_or(""));
        }
        return files;
    }

    // What differs from the snapshot taken in SetUp, by path.
    std::string Changes() const {
        auto now = Snapshot();
        std::string changes;
        for (const auto &[path, content] : now)
            if (!before_.count(path))
                changes += " new " + path;
            else if (before_.at(path) != content)
                changes += " changed " + path;
        for (const auto &[path, content] : before_)
            if (!now.count(path))
                changes += " removed " + path;
        return changes;
    }

    // Runs the attacks; returns how many were refused with every file left as it was.
    int Run(const std::vector<Attack> &attacks) {
        int refused = 0;
        for (const auto &a : attacks) {
            SCOPED_TRACE(a.name);
            ClearLogs();
            VLIBCErrSetEx(0, "", 0);
            int result = a.call();
            bool ok = result == a.result;
            EXPECT_EQ(result, a.result);
            if (a.error != kAny) {
                ok = ok && VLIBCErrGet() == a.error;
                EXPECT_EQ(VLIBCErrGet(), a.error) << "from " << VLIBCErrorGetFile();
            }
            if (a.log) {
                auto logs = LogTexts();
                bool logged = logs.size() == 1 && logs[0].find(a.log) != std::string::npos;
                ok = ok && logged;
                EXPECT_TRUE(logged)
                    << "expected one line with \"" << a.log << "\", got " << logs.size();
            }
            std::string changes = Changes();
            ok = ok && changes.empty();
            EXPECT_EQ(changes, "");
            refused += ok ? 1 : 0;
        }
        return refused;
    }

    void Report(const char *what, int attacks, int refused) {
        std::printf("hostile input: %s: %d attacks, %d refused with every file as it was\n", what,
                    attacks, refused);
        RecordProperty("attacks", attacks);
        RecordProperty("refused", refused);
        EXPECT_EQ(refused, attacks);
    }

    std::map<std::string, std::string> before_;
};

// --- texts that reach a file ----------------------------------------------------------------

TEST_F(HostileInputTest, TextsThatWouldBreakAFileAreRefused) {
    std::vector<Attack> attacks;
    for (const auto &[label, bad] : kBreakers) {
        std::string text = bad; // copied into each lambda
        // The FTP record's two texts.
        attacks.push_back({"FTP port with " + label,
                           [text] {
                               FTPCONF c = GoodFtp();
                               std::snprintf(c.szPort, sizeof c.szPort, "21%s1", text.c_str());
                               return VARNFTPConfSet(&c);
                           },
                           -1, ERR_BAD_PARAM, "Invaild Argument"});
        attacks.push_back({"FTP anonymous root with " + label,
                           [text] {
                               FTPCONF c = GoodFtp();
                               std::snprintf(c.szAnonymousRoot, sizeof c.szAnonymousRoot,
                                             "/share/ftp%sftpport=\"2\"", text.c_str());
                               return VARNFTPConfSet(&c);
                           },
                           -1, ERR_BAD_PARAM, "Invaild Argument"});
        // The platform's key writers, given the value directly.
        attacks.push_back({"settings value with " + label, [text] {
                               return VLIBCFileSetKeyValue("/etc/varninfo.conf", "ftpport",
                                                           ("21" + text + "x=1").c_str(),
                                                           "%s=\"%s\"\n");
                           }});
        attacks.push_back({"system settings value with " + label, [text] {
                               return VLIBCINFOSetKeyValue("ftp_use_utf8", ("no" + text).c_str());
                           }});
        attacks.push_back({"settings key with " + label, [text] {
                               return VLIBCFileSetKeyValue("/etc/varninfo.conf",
                                                           ("ftp" + text + "port").c_str(), "21",
                                                           "%s=\"%s\"\n");
                           }});
        // The TFTP record's four texts. A quote is a plain character in the INI file; it is
        // refused only where it would end a settings value (the boot loader).
        if (label != "quote") {
            for (int field = 0; field < 4; ++field) {
                static const char *const kFields[] = {"root path", "boot loader", "client from",
                                                      "client to"};
                attacks.push_back({std::string("TFTP ") + kFields[field] + " with " + label,
                                   [text, field] {
                                       TFTPCONF c = GoodTftp();
                                       char *f[] = {c.szRootPath, c.szPXEBootLoader, c.szClientFrom,
                                                    c.szClientTo};
                                       std::strcpy(f[field] + 3, text.c_str());
                                       return VARNTFTPConfSet(&c);
                                   },
                                   -1, ERR_BAD_PARAM, "Invaild Argument"});
            }
        }
    }
    attacks.push_back({"TFTP boot loader with quote",
                       [] {
                           TFTPCONF c = GoodTftp();
                           std::strcpy(c.szPXEBootLoader, "pxe\"lo.0");
                           return VARNTFTPConfSet(&c);
                       },
                       -1, ERR_BAD_PARAM, "Invaild Argument"});
    // Keys and line formats that are not a key="value" line.
    for (const char *key : {"", "a=b", "a b", "a\"b", "[HOME]", "a/b"})
        attacks.push_back({std::string("settings key ") + key, [key] {
                               return VLIBCFileSetKeyValue("/etc/varninfo.conf", key, "1",
                                                           "%s=\"%s\"\n");
                           }});
    for (const char *format :
         {"%s=%s\n%s", "%s=\"%d\"\n", "%s\n=\"%s\"\n", "%s=\"%s\"\r\n", "%n%s%s"})
        attacks.push_back({std::string("settings line format ") + format, [format] {
                               return VLIBCFileSetKeyValue("/etc/varninfo.conf", "ftpport", "21",
                                                           format);
                           }});
    // Rule targets and lines: a line break would make one rule several.
    for (const char *target : {"/home\nuser:0:/", "/home\r", "/home\r\nuser:0:/"}) {
        attacks.push_back({"rule target with a line break",
                           [target] {
                               char rule[2048];
                               return VARNFTPChrootRuleFormat(rule, sizeof rule, 1, 501, target);
                           },
                           -1, ERR_BAD_PARAM, "Invaild Argument"});
        attacks.push_back({"rule line with a line break",
                           [target] {
                               Names rules({"user:501:/home", std::string("user:502:") + target});
                               return VARNFTPChrootRuleSave(rules.list);
                           },
                           -1, ERR_BAD_PARAM});
    }
    int refused = Run(attacks);
    Report("texts", static_cast<int>(attacks.size()), refused);
}

// --- unterminated and overlong record fields ------------------------------------------------

TEST_F(HostileInputTest, UnterminatedAndOverlongFieldsAreRefused) {
    std::vector<Attack> attacks = {
        {"FTP port of 8 bytes without a terminator",
         [] {
             FTPCONF c = GoodFtp();
             std::memset(c.szPort, '2', sizeof c.szPort);
             return VARNFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"FTP anonymous root of 492 bytes without a terminator",
         [] {
             FTPCONF c = GoodFtp();
             std::memset(c.szAnonymousRoot, 'a', sizeof c.szAnonymousRoot);
             return VARNFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"TFTP root path of 4096 bytes without a terminator",
         [] {
             TFTPCONF c = GoodTftp();
             std::memset(c.szRootPath, 'a', sizeof c.szRootPath);
             return VARNTFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"TFTP boot loader of 4096 bytes without a terminator",
         [] {
             TFTPCONF c = GoodTftp();
             std::memset(c.szPXEBootLoader, 'a', sizeof c.szPXEBootLoader);
             return VARNTFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"TFTP client from of 16 bytes without a terminator",
         [] {
             TFTPCONF c = GoodTftp();
             std::memset(c.szClientFrom, '1', sizeof c.szClientFrom);
             return VARNTFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"TFTP client to of 16 bytes without a terminator",
         [] {
             TFTPCONF c = GoodTftp();
             std::memset(c.szClientTo, '1', sizeof c.szClientTo);
             return VARNTFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"TFTP root path too long for the INI file",
         [] {
             TFTPCONF c = GoodTftp();
             std::memset(c.szRootPath, 'a', sizeof c.szRootPath - 1);
             c.szRootPath[sizeof c.szRootPath - 1] = '\0';
             return VARNTFTPConfSet(&c);
         },
         -1, ERR_BAD_PARAM, "Invaild Argument"},
        {"FTP timeout below the range", [] { return VARNFTPTimeOutSet(0); }, -1, kAny,
         "out of range"},
        {"FTP timeout far below the range", [] { return VARNFTPTimeOutSet(-2147483647 - 1); }, -1,
         kAny, "out of range"},
        {"FTP timeout above the range", [] { return VARNFTPTimeOutSet(7201); }, -1, kAny,
         "out of range"},
    };
    int refused = Run(attacks);
    Report("fields", static_cast<int>(attacks.size()), refused);
}

// --- rule targets that would widen a confinement --------------------------------------------

// Resolving the users whose rules (or homes, or shares) would widen a confinement: each is
// refused as invalid and answers no directory and no flag.
std::vector<Attack> EscapeAttacks() {
    auto resolve = [](const char *user) {
        return [user] {
            char path[4096] = "untouched";
            int home = -7;
            int result = VARNFTPChrootPathGet(user, path, sizeof path, &home);
            // A refused rule answers no directory and no flag.
            if (result != 0 && (path[0] != '\0' || home != -7))
                return 99;
            return result;
        };
    };
    const char *invalid = "invalid ftp chroot rule";
    return {
        {"'..' out of the home", resolve("u1"), -1, kAny, invalid},
        {"'..' out of a share", resolve("u2"), -1, kAny, invalid},
        {"the home's parent", resolve("u3"), -1, kAny, invalid},
        {"a share's parent", resolve("u4"), -1, kAny, invalid},
        {"a target too long to read whole", resolve("u5"), -1, kAny, invalid},
        {"a home with '..'", resolve("u7"), -1, kAny, invalid},
        {"a relative home", resolve("u8"), -1, kAny, invalid},
        {"a sub-path through a link to /", resolve("u9"), -1, kAny, invalid},
        {"a share whose folder has '..'", resolve("u10"), -1, kAny, invalid},
        {"a share whose folder is relative", resolve("u11"), -1, kAny, invalid},
    };
}

TEST_F(HostileInputTest, RuleTargetsThatEscapeOrAreCutAreRefused) {
    std::vector<Attack> attacks = EscapeAttacks();
    attacks.push_back({"a rule line too long for its buffer", [] {
                           std::string target = "/public/" + std::string(3000, 'b');
                           char rule[2048] = "untouched";
                           int result =
                               VARNFTPChrootRuleFormat(rule, sizeof rule, 1, 501, target.c_str());
                           return result == 0 || rule[0] != '\0' ? 99 : result; // no cut line
                       }});
    int refused = Run(attacks);
    Report("rule targets", static_cast<int>(attacks.size()), refused);
}

// The same rules in a file with CR LF line endings: the CR is no part of a target, so it hides
// no ".." segment and no link from the resolution.
TEST_F(HostileInputTest, RuleTargetsThatEscapeAreRefusedInACrLfFile) {
    std::string rules = ReadFile(kRules).value_or("");
    std::string crlf;
    for (char c : rules)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteFile(kRules, crlf, 0640);
    before_ = Snapshot();
    std::vector<Attack> attacks = EscapeAttacks();
    int refused = Run(attacks);
    Report("rule targets in a CR LF file", static_cast<int>(attacks.size()), refused);
}

// --- names and ids --------------------------------------------------------------------------

TEST_F(HostileInputTest, NamesWithLineBreaksNeverReachTheRuleFile) {
    std::vector<Attack> attacks;
    for (const char *name :
         {"clerk\nuser:0:/", "clerk\r", "clerk\"", "clerk:0:/", "../clerk", "clerk\t", ""}) {
        // A name no account has is skipped: the call succeeds and the file keeps its rules.
        attacks.push_back({"add user named " + std::string(name),
                           [name] {
                               Names names({name});
                               return VARNFTPAddChrootUser(names.list);
                           },
                           0, kAny});
        attacks.push_back({"delete rules of user named " + std::string(name),
                           [name] {
                               Names names({name});
                               return VARNFTPChrootRuleDelete(1, names.list);
                           },
                           0, kAny, "Failed to VARNUserGet()"});
        attacks.push_back({"delete rules of group named " + std::string(name),
                           [name] {
                               Names names({name});
                               return VARNFTPChrootRuleDelete(0, names.list);
                           },
                           0, kAny, "Failed to VARNGroupGet()"});
    }
    // Ids compare as the text "%lu" writes: anything else matches no rule.
    for (const char *id :
         {" 501", "+501", "0501", "501 ", "-0", "501\n", "18446744073709551617", "4294967797"})
        attacks.push_back({"delete by id " + std::string(id),
                           [id] {
                               Names ids({id});
                               return VARNFTPChrootRuleDeleteById(1, ids.list);
                           },
                           0, kAny});
    // A rule for an id beyond 32 bits would be a line that the parser refuses.
    for (unsigned long id : {4294967296UL, 4294967296UL + 501, ~0UL})
        attacks.push_back(
            {"format a rule for id " + std::to_string(id),
             [id] {
                 char rule[2048] = "untouched";
                 int result = VARNFTPChrootRuleFormat(rule, sizeof rule, 1, id, "/home");
                 return result == 0 || std::strcmp(rule, "untouched") != 0 ? 99 : result;
             },
             -1, ERR_BAD_PARAM, "Invaild Argument (0xFFFFFFFF >= ulId)"});
    int refused = Run(attacks);
    Report("names and ids", static_cast<int>(attacks.size()), refused);

    // Setting the rule set from a text replaces it by design; a hostile name still adds no
    // line of its own, and the valid names around it keep theirs.
    EXPECT_EQ(VARNUISetFTPChrootList("backup,clerk\nuser:0:/,guest\r"), 0);
    EXPECT_EQ(ReadFile(kRules), "user:502:/home\n");
}

TEST_F(HostileInputTest, RuleIdsWithSignsBlanksOrOverflowApplyToNoOne) {
    // Ids that strtoul would read as 501 or wrap onto it.
    const std::vector<std::string> ids = {
        " 501",       "+501", "\t501", "-18446744073709551115", "18446744073709551617",
        "4294967797", "0x1f5"};
    int refused = 0;
    for (const auto &id : ids) {
        SCOPED_TRACE(id);
        std::string line = "user:" + id + ":/public";
        int kind = -7;
        unsigned long parsed = 0;
        char target[64];
        bool parse_refused =
            VARNFTPChrootRuleParse(line.c_str(), &kind, &parsed, target, sizeof target) == -1;
        EXPECT_TRUE(parse_refused) << "parsed as " << parsed;
        // In the rule file it confines nobody: clerk (501) resolves to no directory.
        WriteFile(kRules, line + "\n");
        char path[4096] = "untouched";
        int home = -7;
        EXPECT_EQ(VARNFTPChrootPathGet("clerk", path, sizeof path, &home), 0);
        bool confined = path[0] != '\0' || home != -7;
        EXPECT_FALSE(confined) << "confined to " << path;
        refused += parse_refused && !confined ? 1 : 0;
    }
    Report("rule ids", static_cast<int>(ids.size()), refused);
}

TEST_F(HostileInputTest, ServiceNamesThatLeaveTheScriptDirectoryAreRefused) {
    std::vector<Attack> attacks;
    for (const char *name : {"../x", "../../x", "a/b", "/x", "..", ".", "", "tftp\n", "tftp\"",
                             "tftp=\"1\"", "tft p"}) {
        std::string n = name;
        attacks.push_back({"start " + n, [n] { return VLIBServiceStart(n.c_str(), 0); }});
        attacks.push_back({"stop " + n, [n] { return VLIBServiceStop(n.c_str(), 0); }});
        attacks.push_back({"restart " + n, [n] { return VLIBServiceRestart(n.c_str()); }});
        attacks.push_back(
            {"run key of " + n, [n] { return VLIBServicecfgRunKeySet(n.c_str(), 1); }});
        attacks.push_back({"status of " + n, [n] { return VLIBServiceIsRunning(n.c_str()); }, 0});
        attacks.push_back(
            {"enabled state of " + n, [n] { return VLIBServiceIsEnabled(n.c_str()); }, 0});
    }
    int refused = Run(attacks);
    EXPECT_FALSE(Exists("/run/ran")) << "a program outside /etc/init.d was run";
    Report("service names", static_cast<int>(attacks.size()), refused);
}

// --- lock files, other threads and the caller's environment --------------------------------

// A local user who could write a lock file's directory would plant a link there (so that a
// root writer creates or locks a file of their choice) or a lock file of their own (and hold
// it): every lock file the platform and the library open refuses both, and nothing is written.
TEST_F(HostileInputTest, PlantedLockFilesAreRefusedAndNothingIsCreatedThroughThem) {
    auto replace = [&](const char *lock, const std::function<bool(const std::string &)> &plant) {
        std::string path = Path(lock);
        ::unlink(path.c_str());
        ASSERT_TRUE(plant(path)) << lock;
    };
    auto link_to = [&](const char *target) {
        return [this, target](const std::string &path) {
            return ::symlink(Path(target).c_str(), path.c_str()) == 0;
        };
    };
    // The settings lock: a link to a file that does not exist yet.
    replace("/run/varn/varninfo.lock", link_to("/etc/planted"));
    // The key writers' sidecar of the settings file: another user's file (a link without root).
    replace("/etc/varninfo.conf.lock", [&](const std::string &path) {
        if (::geteuid() != 0)
            return ::symlink(Path("/etc/planted").c_str(), path.c_str()) == 0;
        WriteFile("/etc/varninfo.conf.lock", "", 0600);
        return ::chown(path.c_str(), 501, 100) == 0;
    });
    // The services file's sidecar: a named pipe.
    replace("/etc/varn/services.conf.lock",
            [](const std::string &path) { return ::mkfifo(path.c_str(), 0600) == 0; });
    // The rule editors' lock: a link to a file that exists.
    replace("/usr/varn/etc/ftpchrootrule.conf.lock", link_to("/etc/varn/shares.conf"));
    before_ = Snapshot();

    FTPCONF ftp = GoodFtp();
    TFTPCONF tftp = GoodTftp();
    std::vector<Attack> attacks = {
        {"settings lock taken directly", [] { return VLIBCFileLock(VLIBC_LOCK_SETTINGS, 1); }, -1,
         ERR_OPEN},
        {"FTP record under the settings lock", [&] { return VARNFTPConfSet(&ftp); }, -1, ERR_OPEN},
        {"TFTP configuration under the settings lock", [&] { return VARNTFTPConfSet(&tftp); }, -1,
         ERR_OPEN},
        {"settings key", [] { return VLIBCINFOSetKeyValue("ftpport", "2121"); }, -1, ERR_OPEN},
        {"FTP switch", [] { return VARNFTPUseUTF8Set(0); }, -1, kAny},
        {"service run key", [] { return VLIBServicecfgRunKeySet("tftp", 2); }, -1, ERR_OPEN},
        {"rule save",
         [] {
             Names rules({"user:501:/home"});
             return VARNFTPChrootRuleSave(rules.list);
         },
         -1, ERR_OPEN},
        {"rule edit",
         [] {
             Names names({"backup"});
             return VARNFTPAddChrootUser(names.list);
         },
         -1, kAny},
        {"rule deletion",
         [] {
             Names names({"clerk"});
             return VARNFTPChrootRuleDelete(1, names.list);
         },
         -1, kAny},
    };
    int refused = Run(attacks);
    EXPECT_FALSE(Exists("/etc/planted")) << "a lock was created through a planted link";
    Report("planted lock files", static_cast<int>(attacks.size()), refused);
}

// The settings lock held by another thread of the process keeps this one out as another
// process would, and nothing of the caller's environment reaches a program the platform runs:
// not a variable of theirs, not their PATH, and not the VARN_SYSROOT of a set-id program's
// caller. The program run leaves a mark when it sees any of them.
TEST_F(HostileInputTest, OtherThreadsLocksAndTheCallersEnvironmentAreKeptOut) {
    const std::string mark = Path("/run/ran");
    WriteFile("/usr/varn/bin/check-env",
              "#!/bin/sh\n[ -z \"$ATTACK\" ] && [ \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin ] && "
              "[ \"$VARN_SYSROOT\" = '" +
                  root() + "' ] || : > '" + mark + "'\n",
              0755);
    // The root the platform honours is the only one its children get: none for a set-id one.
    WriteFile("/usr/varn/bin/check-env-setid",
              "#!/bin/sh\n[ -z \"${VARN_SYSROOT+set}\" ] && [ -z \"$ATTACK\" ] || : > '" + mark +
                  "'\n",
              0755);
    const std::string helper = Path("/setid/exec");
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        fs::create_directories(Path("/setid"));
        fs::copy_file(varntest::BuildDir() + "/tests/varntest_setid_exec", helper);
        ASSERT_EQ(::chown(helper.c_str(), 0, 65534), 0);
        ASSERT_EQ(::chmod(helper.c_str(), 02755), 0);
    }
    before_ = Snapshot();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto with_environment = [&](std::function<int()> call) {
        return [&, call] {
            ::setenv("ATTACK", "1", 1);
            ::setenv("PATH", (Path("/evil") + ":" + path).c_str(), 1);
            int result = call();
            ::unsetenv("ATTACK");
            ::setenv("PATH", path.c_str(), 1);
            return result;
        };
    };

    std::vector<Attack> attacks = {
        {"settings lock held by another thread",
         [] {
             std::atomic<int> state{0}; // 1: held, 2: let go
             std::thread holder([&] {
                 if (VLIBCFileLock(VLIBC_LOCK_SETTINGS, 5) != 0) {
                     state = -1;
                     return;
                 }
                 state = 1;
                 while (state == 1)
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS);
             });
             while (state == 0)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             int result = state == 1 ? VLIBCFileLock(VLIBC_LOCK_SETTINGS, 1) : 99;
             state = 2;
             holder.join();
             return result;
         },
         -1, ERR_LOCK},
        {"the caller's variables and PATH reaching a program", with_environment([] {
             return VLIBCExec("/usr/varn/bin/check-env", nullptr, nullptr, nullptr, nullptr);
         }),
         0, kAny},
    };
    if (root_user)
        attacks.push_back(
            {"a set-id program's caller's VARN_SYSROOT reaching a program", with_environment([&] {
                 return varntest::RunInChild([&] {
                     ::setenv("VARN_SYSROOT", Path("/attacker").c_str(), 1);
                     std::string checker = Path("/usr/varn/bin/check-env-setid");
                     char *argv[] = {const_cast<char *>(helper.c_str()), checker.data(), nullptr};
                     ::execv(helper.c_str(), argv);
                     return 127;
                 });
             }),
             0, kAny});
    else
        std::printf(
            "skipped: a set-id caller's VARN_SYSROOT (making a set-id program needs root)\n");
    int refused = Run(attacks);
    EXPECT_FALSE(Exists("/run/ran")) << "a program the platform ran saw the caller's environment";
    Report("other threads and the caller's environment", static_cast<int>(attacks.size()), refused);
}

// --- every buffer size around the text it must hold -----------------------------------------

// Heap buffers of exactly the given size: AddressSanitizer and valgrind see any write past one.
struct Buffer {
    std::vector<char> bytes;
    explicit Buffer(int size) : bytes(static_cast<size_t>(std::max(size, 1)), '\x7f') {}
    char *data() { return bytes.data(); }
    bool Terminated() const { return std::find(bytes.begin(), bytes.end(), '\0') != bytes.end(); }
};

TEST_F(HostileInputTest, EveryBufferSizeAroundItsTextIsHandled) {
    int sizes = 0;
    // Formatting a rule: a line that does not fit fails whole; one byte more and it fits.
    const std::string line = "user:501:/public/in";
    for (int cb = 1; cb <= static_cast<int>(line.size()) + 2; ++cb, ++sizes) {
        SCOPED_TRACE("format cb " + std::to_string(cb));
        Buffer rule(cb);
        int result = VARNFTPChrootRuleFormat(rule.data(), cb, 1, 501, "/public/in");
        if (cb > static_cast<int>(line.size())) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(rule.data()), line);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(rule.data()[0], '\0') << "a cut line was left";
        }
    }
    // Resolving a path: never a cut one.
    const std::string home = "/share/homes/clerk";
    for (int cb = 1; cb <= static_cast<int>(home.size()) + 2; ++cb, ++sizes) {
        SCOPED_TRACE("path cb " + std::to_string(cb));
        Buffer path(cb);
        int flag = -7;
        int result = VARNFTPChrootPathGet("clerk", path.data(), cb, &flag);
        if (cb > static_cast<int>(home.size())) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(path.data()), home);
            EXPECT_EQ(flag, 1);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(flag, -7);
        }
    }
    // Parsing: a cut target is allowed, but always terminated within the buffer.
    for (int cb = 1; cb <= 12; ++cb, ++sizes) {
        SCOPED_TRACE("parse cb " + std::to_string(cb));
        Buffer target(cb);
        int kind = 0;
        unsigned long id = 0;
        ASSERT_EQ(VARNFTPChrootRuleParse("group:100:/public/in", &kind, &id, target.data(), cb), 0);
        EXPECT_TRUE(target.Terminated());
        EXPECT_EQ(std::string(target.data()), std::string("/public/in").substr(0, cb - 1));
        Buffer name(cb);
        Buffer target2(cb);
        ASSERT_EQ(VARNFTPChrootRuleParseToName("user:501:/home", &kind, name.data(), cb,
                                               target2.data(), cb),
                  0);
        EXPECT_EQ(std::string(name.data()), std::string("clerk").substr(0, cb - 1));
    }
    // Reading a settings value: terminated within the buffer, its length the one copied.
    const std::string value = "/share/ftp";
    for (int cb = 1; cb <= static_cast<int>(value.size()) + 2; ++cb, ++sizes) {
        SCOPED_TRACE("settings cb " + std::to_string(cb));
        Buffer out(cb);
        int n = VLIBCFileGetKeyValue("/etc/varninfo.conf", "ftpanonymousroot", out.data(), cb, 0);
        EXPECT_EQ(n, std::min<int>(cb - 1, static_cast<int>(value.size())));
        EXPECT_EQ(std::string(out.data()), value.substr(0, static_cast<size_t>(cb - 1)));
        Buffer ini(cb);
        EXPECT_EQ(
            VLIBCFileGetSectionValue("/etc/opentftp.ini", "HOME", "varn_tftproot", ini.data(), cb),
            0);
        EXPECT_EQ(std::string(ini.data()), std::string("/share/pxe").substr(0, cb - 1));
    }
    // Sizes that are no size at all.
    for (int cb : {0, -1, -4096}) {
        ++sizes;
        char buf[8] = "keep";
        int kind = 0;
        unsigned long id = 0;
        EXPECT_EQ(VARNFTPChrootRuleFormat(buf, cb, 1, 501, "/home"), -1);
        EXPECT_EQ(VARNFTPChrootRuleParse("user:501:/home", &kind, &id, buf, cb), -1);
        EXPECT_EQ(VLIBCFileGetKeyValue("/etc/varninfo.conf", "ftpport", buf, cb, 0), -1);
        EXPECT_EQ(VLIBCFileGetSectionValue("/etc/opentftp.ini", "HOME", "varn_tftproot", buf, cb),
                  -1);
    }
    EXPECT_EQ(Changes(), "");
    std::printf("hostile input: buffers: %d sizes around their texts, none overrun or cut "
                "where a cut is refused\n",
                sizes);
}

} // namespace
