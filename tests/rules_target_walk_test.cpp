// The rule core's walk from "/" to a rule's directory (rules/target.h): a link on the way to the
// base is followed only where root made it, in a folder only root may change; a folder on the
// way that another account may write refuses, the base and the sub-path below it may be
// writable; a directory that is "/" refuses; the directory held is the one the path names.
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "confinement/way_text.h"
#include "rules/target.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;
using varn::rules::Hazard;
using varn::rules::Resolution;
using varn::rules::ResolveTarget;
using varn::rules::Verdict;
using varn::rules::Walk;
using varntest::FaultSpec;

// Builds one tree of folders and links below the test root before each test. The tests differ in
// the base they ask for, and some then add folders, change a mode or arm a fault. Ownership and
// mode are the real inputs here, because the walk judges each step by who could change it.
class TargetWalkTest : public varntest::SysRootTest {
protected:
    // The base class must set up first, since every entry below is made through Path().
    void SetUp() override {
        SysRootTest::SetUp();
        // Root's folders and links, and links of every kind on the way.
        Dir("/vol/real/public/in");
        // The link text carries the test root as well: an absolute link resolves from the
        // machine's own "/", so a bare /vol/real/public would lead out of the tree.
        Link("/vol/abs", Path("/vol/real/public"));
        Link("/vol/rel", "real/public");
        // Read from /vol, this climbs to the test root, enters vol again, stays for ".", enters
        // real, passes the doubled slash, enters public and ends on a trailing slash. It must come
        // out at the same directory as /vol/abs.
        Link("/vol/up", "../vol/./real//public/");
        // Two links in a row: chain leads to abs, which leads to real/public. The fault test at
        // the end relies on this order to fail either the first or the second reading.
        Link("/vol/chain", "abs");
        Link("/vol/loop", "loop");
        Link("/vol/mine", Path("/vol/real/public"), 501);
        // Not wrapped in Path(), so it leads to the machine's real root and not to the test root.
        Link("/vol/toroot", "/");
        // Climbs more levels than the test root should lie deep. Going up from "/" stays at "/",
        // so the surplus steps do no harm.
        Link("/vol/uptoroot", "../../../../../../../../../../..");
        Link("/vol/dangling", Path("/vol/nowhere"));
        Link("/vol/viaopen", Path("/open/share"));
        // With public as the base, /home/down meets this link after the base. Root owns it, yet
        // the rule is invalid there, whereas the same kind of link before the base is followed.
        Link("/vol/real/public/down", Path("/vol")); // in the sub-path
        Dir("/vol/writable/in");
        Own("/vol/writable", 0, 0, 0777); // a base anyone may write
        // Folders that another account may write, holding a share's folder or a link.
        Dir("/open/share");
        // Dir gives its owner and mode only to the last folder, so the parent is opened in a step
        // of its own. Root stays its owner, which is why the cases expect group 0 and everyone as
        // the possible writers, but no owner.
        Own("/open", 0, 0, 0777);
        Link("/open/link", Path("/vol/real/public"));
        Dir("/owned/share");
        Own("/owned", 501, 100, 0755);
        Dir("/group/share");
        Own("/group", 0, 100, 0775);
        // Sticky folders: root's entries in root's folder, a user's entry, a user's folder.
        Dir("/sticky/rootdir");
        Dir("/sticky/userdir", 501, 100);
        // In a sticky folder an entry can be renamed or removed only by its owner, the folder's
        // owner or root. Although the mode is 01777, rootdir and rootlink are therefore fixed, and
        // only uid 501 could replace userdir.
        Own("/sticky", 0, 0, 01777);
        Link("/sticky/rootlink", Path("/vol/real/public"));
        Dir("/stickyowned/rootdir");
        // Here the sticky bit does not help: uid 501 owns the folder itself and may replace even
        // root's entry in it.
        Own("/stickyowned", 501, 100, 01777);
    }

    // Makes the directory and those above it (root's, 0755), the last one with `uid`, `gid`
    // and `mode`.
    void Dir(const std::string &system_path, uid_t uid = 0, gid_t gid = 0, mode_t mode = 0755) {
        // Folders that exist already are accepted, so several calls can fill the same parent.
        fs::create_directories(Path(system_path));
        Own(system_path, uid, gid, mode);
    }
    // chmod is not filtered by the umask as the creation of a folder is, so modes such as 0777 and
    // 01777 arrive exactly as written.
    void Own(const std::string &system_path, uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(::chown(Path(system_path).c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(Path(system_path).c_str(), mode), 0);
    }
    void Link(const std::string &system_path, const std::string &text, uid_t owner = 0) {
        ASSERT_EQ(::symlink(text.c_str(), Path(system_path).c_str()), 0) << system_path;
        // lchown changes the link itself. chown would follow it, giving the target away for
        // /vol/mine and failing for the dangling link and the loop.
        ASSERT_EQ(::lchown(Path(system_path).c_str(), owner, 100), 0);
    }
};

// One request and all that its answer must hold. The rows are filled by position, so a new field
// belongs at the end, with a default. Absent optionals are expectations too: owner, group and
// entry_owner left empty mean that the walk must not name such an account.
struct WalkCase {
    const char *what;
    std::string home; // the base of a home target
    std::string target;
    Walk walk;
    Verdict verdict;
    std::string directory; // Confines, Open: the directory it must hold
    Hazard hazard = Hazard::None;
    std::string where = {}; // Unsafe: the folder, the link or the directory
    std::string entry = {}; // WritableFolder: the name of the way in it
    std::optional<unsigned long> owner = {}, group = {}, entry_owner = {};
    bool everyone = false;
};

// Declared ahead so that the table can stand before the checks. It returns void because the ASSERT
// macros need that.
void ExpectResolution(const Resolution &resolved, const WalkCase &c);

TEST_F(TargetWalkTest, OnlyWaysThatRootAloneChoseAreWalked) {
    // Used without its leading slash to spell the test root as a sub-path: with a root of /tmp/x
    // and the base "/", the target /home/tmp/x/vol must hold /tmp/x/vol. The base "/" alone is
    // refused, but a directory below it is not.
    const std::string r = root();
    const std::string pub = Path("/vol/real/public");
    // In a target, /home stands for the row's base and the rest is the sub-path. A hazard outranks
    // absence: /open/new does not exist, yet the answer is the writable /open, not Missing. After
    // a link, the hazard names the place reached: /vol/viaopen is root's own link, but /open is
    // reported. A dangling link is Missing when opened and Confines when only examined. In the
    // rows for /open, the tail {}, 0, {}, true reads: no owner, group 0, no entry owner, everyone.
    const WalkCase cases[] = {
        {"a plain directory", pub, "/home", Walk::Open, Verdict::Confines, pub},
        {"with a sub-path", pub, "/home/in", Walk::Open, Verdict::Confines, pub + "/in"},
        {"root's absolute link", Path("/vol/abs"), "/home", Walk::Open, Verdict::Confines, pub},
        {"root's relative link", Path("/vol/rel"), "/home/in", Walk::Open, Verdict::Confines,
         pub + "/in"},
        {"root's link with .. and .", Path("/vol/up"), "/home", Walk::Open, Verdict::Confines, pub},
        {"a link to root's link", Path("/vol/chain"), "/home", Walk::Open, Verdict::Confines, pub},
        {"root's link in a sticky folder", Path("/sticky/rootlink"), "/home", Walk::Open,
         Verdict::Confines, pub},
        {"root's folder in a sticky folder", Path("/sticky/rootdir"), "/home", Walk::Open,
         Verdict::Confines, Path("/sticky/rootdir")},
        {"a base anyone may write, with a sub-path", Path("/vol/writable"), "/home/in", Walk::Open,
         Verdict::Confines, Path("/vol/writable/in")},
        {"a base below a base anyone may write",
         Path("/vol/writable/in"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/vol/writable"),
         Path("/vol/writable/in"),
         {},
         0,
         {},
         true},
        {"a link a user made", Path("/vol/mine"), "/home", Walk::Open, Verdict::Unsafe, "",
         Hazard::ForeignLink, Path("/vol/mine"), "", 501},
        {"a link in a folder anyone may write",
         Path("/open/link"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/open"),
         Path("/open/link"),
         {},
         0,
         {},
         true},
        {"a folder in a folder anyone may write",
         Path("/open/share"),
         "/home/x",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/open"),
         Path("/open/share"),
         {},
         0,
         {},
         true},
        {"root's link to a folder anyone may write",
         Path("/vol/viaopen"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/open"),
         Path("/open/share"),
         {},
         0,
         {},
         true},
        {"a folder a user owns", Path("/owned/share"), "/home", Walk::Open, Verdict::Unsafe, "",
         Hazard::WritableFolder, Path("/owned"), Path("/owned/share"), 501},
        {"a folder its group may write",
         Path("/group/share"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/group"),
         Path("/group/share"),
         {},
         100},
        {"a user's folder in a sticky folder",
         Path("/sticky/userdir"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/sticky"),
         Path("/sticky/userdir"),
         {},
         {},
         501},
        {"a sticky folder a user owns", Path("/stickyowned/rootdir"), "/home", Walk::Open,
         Verdict::Unsafe, "", Hazard::WritableFolder, Path("/stickyowned"),
         Path("/stickyowned/rootdir"), 501},
        {"not there yet in a folder anyone may write",
         Path("/open/new"),
         "/home",
         Walk::Open,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/open"),
         Path("/open/new"),
         {},
         0,
         {},
         true},
        {"more links than the kernel follows", Path("/vol/loop"), "/home", Walk::Open,
         Verdict::Unsafe, "", Hazard::TooManyLinks, Path("/vol/loop")},
        {"the home is /", "/", "/home", Walk::Open, Verdict::Unsafe, "", Hazard::WholeMachine, "/"},
        {"the home is /, examined", "/", "/home", Walk::Examine, Verdict::Unsafe, "",
         Hazard::WholeMachine, "/"},
        {"root's link to /", Path("/vol/toroot"), "/home", Walk::Open, Verdict::Unsafe, "",
         Hazard::WholeMachine, "/"},
        {"root's link climbing to /", Path("/vol/uptoroot"), "/home", Walk::Open, Verdict::Unsafe,
         "", Hazard::WholeMachine, "/"},
        {"a sub-path below /", "/", "/home/" + r.substr(1) + "/vol", Walk::Open, Verdict::Confines,
         Path("/vol")},
        {"a link in the sub-path, root's too", pub, "/home/down", Walk::Open, Verdict::InvalidRule},
        {"a dangling link", Path("/vol/dangling"), "/home", Walk::Open, Verdict::Missing},
        {"a dangling link, examined", Path("/vol/dangling"), "/home", Walk::Examine,
         Verdict::Confines},
        {"a folder anyone may write, examined",
         Path("/open/share"),
         "/home",
         Walk::Examine,
         Verdict::Unsafe,
         "",
         Hazard::WritableFolder,
         Path("/open"),
         Path("/open/share"),
         {},
         0,
         {},
         true},
        {"a link a user made, examined", Path("/vol/mine"), "/home/in", Walk::Examine,
         Verdict::Unsafe, "", Hazard::ForeignLink, Path("/vol/mine"), "", 501},
    };
    // Each case alone, then all of them through one cache of the ways walked, twice: a report
    // that walks the parts of ways many bases share once answers as each walk alone.
    varn::rules::ReportCache ways;
    // The order of the passes matters: the cache outlives the loop, so the last pass meets the
    // ways that the second one left in it, refused ones included.
    for (const char *pass : {"alone", "cache filling", "cache filled"})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(pass) + ": " + c.what);
            // The pass is compared as a string because comparing the bare literals would compare
            // pointers. Only the first pass hands over no cache.
            Resolution resolved = ResolveTarget(c.target, c.home, c.walk,
                                                std::string(pass) == "alone" ? nullptr : &ways);
            // A failed ASSERT in there ends that call alone, so the remaining cases still run.
            ExpectResolution(resolved, c);
        }
}

// Checks an answer in two branches: an opened directory is compared by identity, any other answer
// by its hazard.
void ExpectResolution(const Resolution &resolved, const WalkCase &c) {
    struct stat machine_root {};
    ASSERT_EQ(::stat("/", &machine_root), 0);
    // Fatal on a mismatch, because the verdict decides which of the other fields mean anything.
    ASSERT_EQ(resolved.verdict, c.verdict)
        << resolved.hazard.where << " " << resolved.component << " " << resolved.error;
    // Only an opened walk that confines hands over a directory. An examined one gives the same
    // verdict without it, and goes on to the check below that none is held.
    if (c.verdict == Verdict::Confines && c.walk == Walk::Open) {
        ASSERT_TRUE(resolved.directory);
        struct stat held {
        }, named{};
        ASSERT_EQ(::fstat(resolved.directory.get(), &held), 0);
        ASSERT_EQ(::stat(c.directory.c_str(), &named), 0);
        // An inode number is unique only within one file system, so the device must match as well.
        // Together they show that the descriptor is the named directory, whatever links led there.
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(held.st_dev, named.st_dev);
        EXPECT_FALSE(held.st_ino == machine_root.st_ino && held.st_dev == machine_root.st_dev);
        return;
    }
    EXPECT_FALSE(resolved.directory);
    // Rows that are not Unsafe keep the default Hazard::None, so this also checks that no hazard
    // is reported with them.
    EXPECT_EQ(resolved.hazard.kind, c.hazard);
    if (c.verdict != Verdict::Unsafe)
        return;
    EXPECT_EQ(resolved.hazard.where, c.where);
    EXPECT_EQ(resolved.hazard.entry, c.entry);
    const auto &who = resolved.hazard.rebinders;
    // A foreign link has one owner, held in the hazard itself, and no list of accounts that could
    // replace an entry. Such a row must set its owner, since it is dereferenced here.
    if (c.hazard == Hazard::ForeignLink) {
        EXPECT_EQ(resolved.hazard.owner, *c.owner);
        EXPECT_TRUE(who.none());
        return;
    }
    // Compares optionals whole, so an account too many fails like one missing: for /sticky/userdir
    // only entry_owner 501 may be set, with group and everyone left out despite the mode 01777.
    EXPECT_EQ(who.owner, c.owner);
    EXPECT_EQ(who.group, c.group);
    EXPECT_EQ(who.entry_owner, c.entry_owner);
    EXPECT_EQ(who.everyone, c.everyone);
}

// The folders a cache holds open never cost a report an answer: a walk that runs out of
// descriptors starts over without them.
TEST_F(TargetWalkTest, ACacheOutOfDescriptorsWalksAfresh) {
    varn::rules::ReportCache ways;
    // Forty ways that part below /many give the cache many different folders to hold. Only the
    // verdict is taken from each answer, so the test keeps no directory itself.
    for (int i = 0; i < 40; ++i) {
        Dir("/many/d" + std::to_string(i) + "/a/b");
        ASSERT_EQ(
            ResolveTarget("/home", Path("/many/d" + std::to_string(i) + "/a/b"), Walk::Open, &ways)
                .verdict,
            Verdict::Confines);
    }
    // A way the cache has not seen, so the walk below needs new descriptors for it.
    Dir("/deep/one/two/three");
    int open_now = 0;
    // The listing counts its own descriptor too, which is closed again after the loop.
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++open_now;
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit bounds descriptor numbers, not their count. With 0 to 29 in use the loop counts 31
    // and the limit becomes 33, leaving 30, 31 and 32 free. Only the soft limit is lowered, so it
    // can be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(open_now + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Resolution resolved = ResolveTarget("/home", Path("/deep/one/two/three"), Walk::Open, &ways);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Checked only after the limit is restored, so that reporting a failure does not itself run
    // short of descriptors.
    EXPECT_EQ(resolved.verdict, Verdict::Confines) << resolved.component << " " << resolved.error;
}

// The words of a refusal name the folder and who may write it, the link and its owner, or the
// machine's root; names where the account directory has them, ids where it has none.
TEST_F(TargetWalkTest, TheHazardsAreWordedWithWhoCouldChoose) {
    ::chown(Path("/group").c_str(), 777, 100);
    ::chmod(Path("/group").c_str(), 0777);
    // The first row relies on the change just made to /group: uid 777 has no name and is worded by
    // its id alone, while group 100 and uid 501 have names.
    const struct {
        std::string home;
        const char *words;
        const char *accounts; // kind:id:name, one per account
    } cases[] = {
        {Path("/group/share"),
         "the folder ROOT/group on the way to the rule's directory may be written by its owner "
         "uid 777, its group users (gid 100) and everyone, who could replace ROOT/group/share "
         "with a directory or a link of their choice",
         "owner:777:- group:100:users everyone:-:- "},
        {Path("/sticky/userdir"),
         "the folder ROOT/sticky on the way to the rule's directory may be written by clerk "
         "(uid 501), as the owner of ROOT/sticky/userdir (the folder is sticky), who could "
         "replace ROOT/sticky/userdir with a directory or a link of their choice",
         "entry-owner:501:clerk "},
        {Path("/vol/mine"),
         "ROOT/vol/mine on the way to the rule's directory is a symbolic link owned by clerk "
         "(uid 501), not by root",
         "link-owner:501:clerk "},
        {Path("/vol/loop"),
         "more than 40 symbolic links on the way to the rule's directory (at ROOT/vol/loop)", ""},
        {"/", "the confinement would be the whole machine: / is the root of the file system", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.home);
        Resolution resolved = ResolveTarget("/home", c.home, Walk::Open);
        ASSERT_EQ(resolved.verdict, Verdict::Unsafe);
        std::string words = varn::confinement::UnsafeWayText(resolved.hazard);
        // Replaces every mention of the test root, so the expected words do not depend on where it
        // lies. The loop ends because the replacement does not contain the path searched for.
        for (size_t at; (at = words.find(root())) != std::string::npos;)
            words.replace(at, root().size(), "ROOT");
        EXPECT_EQ(words, c.words);
        std::string accounts;
        // Writes each account as kind:id:name and a space, with "-" for a missing part: everyone
        // has neither id nor name and gives "everyone:-:- ". The loop and the whole machine name
        // nobody, so their text stays empty.
        for (const auto &who : varn::confinement::WhoCouldChoose(resolved.hazard))
            accounts += std::string(who.kind) + ":" +
                        (who.id ? std::to_string(*who.id) : std::string("-")) + ":" +
                        who.name.value_or("-") + " ";
        EXPECT_EQ(accounts, c.accounts);
    }
}

// A step of the walk that fails ends it as the component that could not be examined; a
// component the file system reports missing ends it like one not made yet.
TEST_F(TargetWalkTest, AStepThatFailsEndsTheWalk) {
    // Every row asks for the same way, which reads chain, then abs, then enters real/public and
    // in. The fault decides where it stops. ENOENT on /vol is Missing for an opened walk and
    // Confines for an examined one, while EACCES and EIO are Unexaminable in either.
    const struct {
        const char *what;
        const char *symbol;
        FaultSpec fault;
        Walk walk;
        Verdict verdict;
        const char *component; // below the root
    } cases[] = {
        {"opening a folder on the way",
         "openat",
         {.err = EACCES, .match = "/vol"},
         Walk::Open,
         Verdict::Unexaminable,
         "/vol"},
        {"examining a folder on the way",
         "fstat",
         {.err = EIO, .match = "/vol"},
         Walk::Open,
         Verdict::Unexaminable,
         "/vol"},
        {"reading root's link",
         "readlinkat",
         {.err = EIO, .match = "/vol/chain"},
         Walk::Examine,
         Verdict::Unexaminable,
         "/vol/chain"},
        {"reading the link it leads to",
         "readlinkat",
         {.err = EIO, .match = "/vol/abs"},
         Walk::Open,
         Verdict::Unexaminable,
         "/vol/abs"},
        {"a folder on the way gone",
         "openat",
         {.err = ENOENT, .match = "/vol"},
         Walk::Open,
         Verdict::Missing,
         "/vol"},
        {"a folder on the way gone, examined",
         "openat",
         {.err = ENOENT, .match = "/vol"},
         Walk::Examine,
         Verdict::Confines,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ArmSyscallFault(c.symbol, c.fault);
        Resolution resolved = ResolveTarget("/home/in", Path("/vol/chain"), c.walk);
        // Disarmed before the checks, so that the fault cannot reach calls made outside the walk
        // or in the next row.
        varntest::DisarmFaults();
        EXPECT_EQ(resolved.verdict, c.verdict);
        EXPECT_FALSE(resolved.directory);
        if (c.verdict == Verdict::Confines)
            continue;
        // The component is the step that failed, not the base asked for: when reading the second
        // link fails, /vol/abs is named although the request was for /vol/chain.
        EXPECT_EQ(resolved.component, Path(c.component));
        EXPECT_EQ(resolved.error, c.fault.err);
    }
    // The same request without a fault succeeds, which shows that the failures above came from the
    // armed calls and not from the tree.
    EXPECT_EQ(ResolveTarget("/home/in", Path("/vol/chain"), Walk::Open).verdict, Verdict::Confines);
}

} // namespace
