// The durable replacement shared by every writer (common/durable_file.h): links are followed
// below the root and their final target replaced, the old file's owner, group and mode kept,
// and the temporary files of interrupted writers removed under the writers' lock, never
// another file's. Then the same through each writer of the platform and the library.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/durable_file.h"
#include "platform/internal/system_file.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using varn::ReplaceFile;
using varn::ReplaceStep;
using varn::WriterLock;

// Tests name files by their path in the simulated system, and Path() maps that name below root().
// The helpers look at links themselves and do not follow them, because what these tests must tell
// apart is a link that was kept from a link that was replaced by a regular file.
class DurableFileTest : public varntest::SysRootTest {
protected:
    // Only the link's own place is mapped below the root; its target is stored as given. An
    // absolute target such as "/persist/x.conf" would therefore lead the kernel out of the test
    // root, and reaches the test's file only through code that resolves links below the root
    // itself. A failed assertion here leaves this helper, not the calling test.
    void Link(const std::string &target, std::string_view system_path) {
        fs::create_directories(fs::path(Path(system_path)).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), Path(system_path).c_str()), 0) << system_path;
    }
    // readlink does not terminate its result, so the string is built from the returned length. A
    // path that is no link yields a marker text, which makes a link overwritten by a file show up
    // as a plain mismatch.
    std::string LinkText(std::string_view system_path) const {
        char buf[4096];
        ssize_t n = ::readlink(Path(system_path).c_str(), buf, sizeof buf);
        return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
    }
    // Uses lstat, so a link reports its own type, owner and mode. The structure starts zeroed, so
    // its fields are not indeterminate when the call fails.
    struct stat Status(std::string_view system_path) const {
        struct stat st {};
        ::lstat(Path(system_path).c_str(), &st);
        return st;
    }
    // Files below the root named like a temporary file of a replacement.
    std::vector<std::string> Temporaries() const {
        // The whole name must match: ".conf" or ".ini", a dot and exactly six letters or digits.
        // "x.conf.AbC123" counts as a temporary file, "x.conf.lock" with its four letters does
        // not.
        static const std::regex temporary(R"(.*\.(conf|ini)\.[A-Za-z0-9]{6})");
        std::vector<std::string> found;
        // The walk covers the whole root, so a temporary file left beside the link is found as
        // well as one beside its target. By default it does not enter linked directories, so no
        // file is listed twice.
        for (const auto &entry : fs::recursive_directory_iterator(root()))
            if (std::regex_match(entry.path().filename().string(), temporary))
                found.push_back(entry.path().string().substr(root().size()));
        // The root's prefix has been cut off, so a failed comparison prints system paths.
        return found;
    }
    // Giving files to another user needs this privilege; without it the tests skip, or leave out
    // their owner checks.
    bool Root() const { return ::geteuid() == 0; }
};

// --- links ---------------------------------------------------------------------------------

TEST_F(DurableFileTest, ReplacesTheFinalTargetOfALinkAndKeepsTheLink) {
    struct Layout {
        const char *what;
        std::function<void()> make; // makes /etc/x.conf lead to the file named by `target`
        const char *target;
    };
    const Layout layouts[] = {
        {"an absolute link, taken below the root", [&] { Link("/persist/x.conf", "/etc/x.conf"); },
         "/persist/x.conf"},
        {"a relative link", [&] { Link("../persist/x.conf", "/etc/x.conf"); }, "/persist/x.conf"},
        {"a chain of two links",
         [&] {
             // The first hop is relative to /etc, the directory of the link that holds it, and the
             // second is absolute: x.conf leads to /etc/y.conf, which leads to /persist/x.conf.
             Link("y.conf", "/etc/x.conf");
             Link("/persist/x.conf", "/etc/y.conf");
         },
         "/persist/x.conf"},
        {"a link through a linked directory",
         [&] {
             // Resolved step by step, /store leads to /persist, "deep" enters /persist/deep, ".."
             // returns to /persist, and x.conf is found there. The directory "deep" is created so
             // that each component before the ".." exists.
             Link("/persist", "/store");
             Link("/store/deep/../x.conf", "/etc/x.conf");
             fs::create_directories(Path("/persist/deep"));
         },
         "/persist/x.conf"},
        {"'..' above the root stays at the root",
         [&] { Link("../../../../../../../../persist/x.conf", "/etc/x.conf"); }, "/persist/x.conf"},
    };
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout.what);
        // Every layout starts from nothing, since symlink fails on a name that already exists.
        // Removing /store removes only the link, as remove_all does not follow it, and removing a
        // missing name is no error.
        fs::remove_all(Path("/persist"));
        fs::remove_all(Path("/store"));
        fs::remove(Path("/etc/x.conf"));
        fs::remove(Path("/etc/y.conf"));
        fs::create_directories(Path("/persist"));
        WriteFile(layout.target, "old\n", 0640);
        layout.make();
        // Recorded before the replacement, so the same check serves relative and absolute links.
        std::string link = LinkText("/etc/x.conf");

        auto result = ReplaceFile(Path("/etc/x.conf"), "new\n", WriterLock::Held, root());
        ASSERT_TRUE(result) << static_cast<int>(result.failed) << " "
                            << std::strerror(result.error);
        EXPECT_EQ(LinkText("/etc/x.conf"), link) << "the link stays as it was";
        EXPECT_EQ(ReadFile(layout.target), "new\n");
        EXPECT_EQ(FileMode(layout.target), 0640u);
        EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    }
}

TEST_F(DurableFileTest, ALinkToAMissingFileCreatesIt) {
    fs::create_directories(Path("/persist"));
    // Only the directory /persist exists, so the link dangles. The new file must appear at the
    // link's target and not in place of the link.
    Link("/persist/x.conf", "/etc/x.conf");
    ASSERT_TRUE(ReplaceFile(Path("/etc/x.conf"), "first\n", WriterLock::Held, root()));
    EXPECT_EQ(LinkText("/etc/x.conf"), "/persist/x.conf");
    EXPECT_EQ(ReadFile("/persist/x.conf"), "first\n");
}

// A loop, or a chain longer than the kernel would follow, is refused with the file untouched.
TEST_F(DurableFileTest, RefusesALoopOrTooLongAChain) {
    // The two links name each other, so resolution can never reach a file.
    Link("b.conf", "/etc/a.conf");
    Link("a.conf", "/etc/b.conf");
    auto loop = ReplaceFile(Path("/etc/a.conf"), "new\n", WriterLock::Held, root());
    EXPECT_EQ(loop.failed, ReplaceStep::Stat);
    EXPECT_EQ(loop.error, ELOOP);
    EXPECT_EQ(varn::ReplaceErrorCode(loop.failed), ERR_STAT);
    EXPECT_EQ(LinkText("/etc/a.conf"), "b.conf");
    EXPECT_EQ(LinkText("/etc/b.conf"), "a.conf");

    // A chain: /etc/l0 -> l1 -> ... -> lN -> /etc/end.conf.
    auto chain = [&](int links) {
        // Each call rebuilds the directory, so end.conf holds "old" again and the second result
        // cannot be confused with the first. With two links, l0 leads to l1 and l1 to end.conf.
        fs::remove_all(Path("/chain"));
        fs::create_directories(Path("/chain"));
        WriteFile("/chain/end.conf", "old\n");
        for (int i = 0; i < links; ++i)
            Link(i + 1 < links ? "l" + std::to_string(i + 1) : "end.conf",
                 "/chain/l" + std::to_string(i));
        return ReplaceFile(Path("/chain/l0"), "new\n", WriterLock::Held, root());
    };
    // Linux follows at most 40 links in one resolution, so 40 must still work and 41 must give
    // ELOOP; the pair pins the limit from both sides.
    EXPECT_TRUE(chain(40));
    EXPECT_EQ(ReadFile("/chain/end.conf"), "new\n");
    auto too_long = chain(41);
    EXPECT_EQ(too_long.failed, ReplaceStep::Stat);
    EXPECT_EQ(too_long.error, ELOOP);
    EXPECT_EQ(ReadFile("/chain/end.conf"), "old\n");
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// --- owner, group and mode -----------------------------------------------------------------

TEST_F(DurableFileTest, KeepsTheOldFilesOwnerGroupAndMode) {
    if (!Root())
        GTEST_SKIP() << "giving a file another owner needs root";
    WriteFile("/etc/x.conf", "old\n");
    // The owner is set before the mode because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    ASSERT_EQ(::chown(Path("/etc/x.conf").c_str(), 501, 100), 0);
    ASSERT_EQ(::chmod(Path("/etc/x.conf").c_str(), 02640), 0); // set-gid survives the chown
    ASSERT_TRUE(ReplaceFile(Path("/etc/x.conf"), "new\n", WriterLock::Held, root()));
    struct stat st = Status("/etc/x.conf");
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 100u);
    // The mask drops the file type but keeps the set-ID and sticky bits; a mask of 0777 would not
    // notice a lost 02000.
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(ReadFile("/etc/x.conf"), "new\n");
}

// A fixed ownership (a private key's file) replaces the old file's owner, group and mode, for a
// new file and for one that was readable by everyone; the file is never in place with the old
// mode.
TEST_F(DurableFileTest, AFixedOwnershipReplacesTheOldFilesOwnerGroupAndMode) {
    if (!Root())
        GTEST_SKIP() << "giving a file another owner needs root";
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a file readable by everyone" : "a new file");
        std::remove(Path("/etc/key.pem").c_str());
        if (existing) {
            WriteFile("/etc/key.pem", "old\n", 0644);
            ASSERT_EQ(::chown(Path("/etc/key.pem").c_str(), 501, 100), 0);
        }
        ASSERT_TRUE(ReplaceFile(Path("/etc/key.pem"), "secret\n", WriterLock::Held, root(),
                                varn::FileOwnership{0, 0, 0600}));
        struct stat st = Status("/etc/key.pem");
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile("/etc/key.pem"), "secret\n");
    }
}

// A writer that may not give the new file the old one's owner fails, the old file untouched:
// an unprivileged writer replacing root's world-writable file in a world-writable directory.
TEST_F(DurableFileTest, FailsWhenTheOwnerCannotBeKept) {
    if (!Root())
        GTEST_SKIP() << "a file of another owner needs root to be made";
    // The child must still be able to pass through the root after it gives up its privileges. The
    // modes are set with chmod because the umask would cut those given at creation. With /open
    // writable by everyone, creating the temporary file is allowed, and keeping root as the owner
    // is what fails.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    fs::create_directories(Path("/open"));
    ASSERT_EQ(::chmod(Path("/open").c_str(), 0777), 0);
    WriteFile("/open/x.conf", "old\n", 0666);
    std::string path = Path("/open/x.conf");
    // Dropping privileges cannot be undone, so it happens in a child process. The exit status
    // tells the outcomes apart: 10 when the drop failed, 11 when another step or none failed, 12
    // when the errno or the library's error code is wrong, and 0 for the expected refusal.
    int status = varntest::RunInChild([&] {
        // The group goes first: once the user is changed, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 10;
        auto result = ReplaceFile(path, "new\n", WriterLock::Held, root());
        if (result.failed != ReplaceStep::Chown)
            return 11;
        return result.error == EPERM && varn::ReplaceErrorCode(result.failed) == ERR_WRITE ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile("/open/x.conf"), "old\n");
    EXPECT_EQ(Status("/open/x.conf").st_uid, 0u);
    // The listing also shows that the failed attempt removed its own temporary file.
    EXPECT_EQ(DirEntries("/open"), std::vector<std::string>{"x.conf"});
}

// --- leftovers of interrupted writers ------------------------------------------------------

TEST_F(DurableFileTest, RemovesLeftoversOfTheSameFileOnlyUnderTheWritersLock) {
    WriteFile("/etc/x.conf", "old\n");
    // Both have the full form of a temporary name of x.conf, a dot and six letters or digits.
    const std::vector<std::string> leftovers = {"x.conf.AbC123", "x.conf.zz9ZZ0"};
    // Names and files that are not a leftover of x.conf.
    std::vector<std::string> others = {"x.conf.lock",   "x.conf.AbC12",  "x.conf.AbC1234",
                                       "x.conf.AbC-12", "y.conf.AbC123", "xx.conf.AbC123",
                                       "x.confAAbC123", "x.conf.Dir123", "x.conf.Lnk123",
                                       "x.conf.Hard12", "x.conf.hard12"};
    auto plant = [&] {
        for (const auto &name : leftovers)
            WriteFile("/etc/" + name, "cut", 0600);
        // These differ from a leftover by name alone: a suffix of four, five or seven characters,
        // a hyphen in the suffix, another file's name in front, or a letter where the dot belongs.
        for (const auto &name : {"x.conf.lock", "x.conf.AbC12", "x.conf.AbC1234", "x.conf.AbC-12",
                                 "y.conf.AbC123", "xx.conf.AbC123", "x.confAAbC123"})
            WriteFile(std::string("/etc/") + name, "keep", 0600);
        // From here on the names fit the pattern exactly, so only the kind of file, its link count
        // or its owner can save them.
        fs::create_directories(Path("/etc/x.conf.Dir123"));
        if (!Exists("/etc/x.conf.Lnk123"))
            Link("/etc/x.conf.lock", "/etc/x.conf.Lnk123");
        WriteFile("/etc/x.conf.Hard12", "keep", 0600); // linked twice: someone keeps it
        if (!Exists("/etc/x.conf.hard12")) {
            ASSERT_EQ(
                ::link(Path("/etc/x.conf.Hard12").c_str(), Path("/etc/x.conf.hard12").c_str()), 0);
        }
        // This one belongs to user 501 while x.conf belongs to root, so it is not taken for a
        // leftover of x.conf's writers. It can be made only by root, and is expected only then.
        if (Root()) {
            WriteFile("/etc/x.conf.Other1", "keep", 0600);
            ASSERT_EQ(::chown(Path("/etc/x.conf.Other1").c_str(), 501, 100), 0);
        }
    };
    if (Root())
        others.push_back("x.conf.Other1");
    // Keeps the order of the names it is given, so the result equals the input exactly when all of
    // them exist.
    auto present = [&](const std::vector<std::string> &names) {
        std::vector<std::string> found;
        for (const auto &name : names)
            if (Exists("/etc/" + name))
                found.push_back(name);
        return found;
    };

    plant();
    // Both calls work on the same planted files. As the first removes none of the leftovers, their
    // removal by the second can be put down to the held lock.
    ASSERT_TRUE(ReplaceFile(Path("/etc/x.conf"), "one\n", WriterLock::NotHeld, root()));
    EXPECT_EQ(present(leftovers), leftovers) << "other writers may still be using them";

    ASSERT_TRUE(ReplaceFile(Path("/etc/x.conf"), "two\n", WriterLock::Held, root()));
    EXPECT_EQ(present(leftovers), std::vector<std::string>{});
    EXPECT_EQ(present(others), others);
    EXPECT_EQ(ReadFile("/etc/x.conf"), "two\n");
    EXPECT_EQ(ReadFile("/etc/x.conf.lock"), "keep");

    // Beside a link's target, where its writers' temporary files lie.
    fs::create_directories(Path("/persist"));
    WriteFile("/persist/t.conf", "old\n");
    WriteFile("/persist/t.conf.Qw3rty", "cut", 0600);
    // The same leftover name lies in both directories. Only the one beside the final target may
    // go, because the temporary file is created there and not beside the link.
    WriteFile("/etc/t.conf.Qw3rty", "keep", 0600);
    Link("/persist/t.conf", "/etc/t.conf");
    ASSERT_TRUE(ReplaceFile(Path("/etc/t.conf"), "new\n", WriterLock::Held, root()));
    EXPECT_FALSE(Exists("/persist/t.conf.Qw3rty"));
    EXPECT_TRUE(Exists("/etc/t.conf.Qw3rty"));
}

// --- every writer --------------------------------------------------------------------------

// Each writer of the platform and the library, on a file that is a link into a persistent
// store, owned by another user, with a leftover of an interrupted writer beside its target.
TEST_F(DurableFileTest, EveryWriterReplacesTheLinkTargetKeepsOwnerAndRemovesLeftovers) {
    struct Writer {
        const char *what;
        const char *file;
        std::function<int()> write;
        const char *written; // a text the new file holds
    };
    // The order matters for the last two writers, which share one file: the save puts user 501
    // into it and the edit then adds user 502. Rounds do not undo their links, so a later writer
    // that also touches an earlier file, as the TFTP one does with the run key, goes through the
    // link made for it.
    const Writer writers[] = {
        {"settings key", "/etc/varninfo.conf",
         [] { return VLIBCINFOSetKeyValue("ftpport", "2121"); }, "ftpport=\"2121\""},
        {"settings file of the caller's choice", "/etc/varn/other.conf",
         [] { return VLIBCFileSetKeyValue("/etc/varn/other.conf", "k", "v", "%s=\"%s\"\n"); },
         "k=\"v\""},
        {"service run key", "/etc/varn/services.conf",
         [] { return VLIBServicecfgRunKeySet("tftp", 1); }, "tftp=\"1\""},
        {"TFTP INI file", "/etc/opentftp.ini",
         [] {
             // The zeroed record leaves the client addresses as empty, terminated texts, which the
             // setter requires even when every client is allowed.
             TFTPCONF c{};
             c.blEnabled = 1;
             std::strcpy(c.szRootPath, "/share/pxe");
             std::strcpy(c.szPXEBootLoader, "pxelinux.0");
             c.blAllowAllClients = 1;
             c.nTimeout = 5;
             return VARNTFTPConfSet(&c);
         },
         "varn_tftproot=/share/pxe"},
        {"rule save", "/usr/varn/etc/ftpchrootrule.conf",
         [] {
             VLIBSZLIST *rules = VLIBCSzListAlloc(1);
             // The list is passed by address, so the pointer used afterwards is the one the push
             // left behind.
             VLIBCSzListPush(&rules, "user:501:/home");
             int result = VARNFTPChrootRuleSave(rules);
             VLIBCSzListFree(rules);
             return result;
         },
         "user:501:/home"},
        {"rule edit", "/usr/varn/etc/ftpchrootrule.conf",
         [] {
             VLIBSZLIST *names = VLIBCSzListAlloc(1);
             VLIBCSzListPush(&names, "backup");
             int result = VARNFTPAddChrootUser(names);
             VLIBCSzListFree(names);
             return result;
         },
         "user:502:/home"},
    };
    // Written before the loop, so the first round copies this setting into the store along with
    // the rest of the file.
    WriteSettings("userHomeEnable=\"yes\"\n");
    for (const auto &w : writers) {
        SCOPED_TRACE(w.what);
        const std::string file = w.file;
        const std::string name = file.substr(file.rfind('/') + 1);
        const std::string store = "/persist/" + name;
        // The file as a link into the store, the store's file another user's. The link is
        // relative, so that the readers, which the kernel leads through it, read the store too.
        std::string up;
        // Adds one "../" for each slash after the first, which is the depth of the link's
        // directory. For "/etc/varn/other.conf" that gives "../../", and the link text becomes
        // "../../persist/other.conf".
        for (size_t slash = file.find('/', 1); slash != std::string::npos;
             slash = file.find('/', slash + 1))
            up += "../";
        // Read before the file is removed, and through the link if an earlier round made one, so
        // the content carries over into the store. A file that does not exist yet starts as an
        // empty one.
        std::string old = ReadFile(file).value_or("");
        fs::remove(Path(file));
        fs::create_directories(Path("/persist"));
        WriteFile(store, old, 0640);
        if (Root()) {
            ASSERT_EQ(::chown(Path(store).c_str(), 501, 100), 0);
        }
        Link(up + store.substr(1), file);
        // Both names have the form of a temporary file and differ only in their directory: this
        // one must be gone after the write, the one beside the link must stay.
        WriteFile(store + ".Left01", "cut", 0600);
        WriteFile(file + ".Keep01", "keep", 0600); // beside the link: not where its writers write

        ASSERT_EQ(w.write(), 0) << "last error " << VLIBCErrGet() << " " << VLIBCErrorGetFile();
        EXPECT_EQ(LinkText(file), up + store.substr(1));
        EXPECT_NE(ReadFile(store).value_or("").find(w.written), std::string::npos)
            << ReadFile(store).value_or("<missing>");
        // As lstat does not follow links, the checks below show that the store itself is still a
        // regular file with the old mode and owner.
        struct stat st = Status(store);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (Root()) {
            EXPECT_EQ(st.st_uid, 501u);
            EXPECT_EQ(st.st_gid, 100u);
        }
        EXPECT_FALSE(Exists(store + ".Left01")) << "the interrupted writer's file stayed";
        EXPECT_TRUE(Exists(file + ".Keep01"));
        fs::remove(Path(file + ".Keep01"));
    }
}

} // namespace
