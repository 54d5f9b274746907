// A session's namespace and the bind of its confining directory: the directory a decision
// opened before the session entered its own mount namespace is bound there once a copy of it
// was detached beforehand, that very one whatever was renamed or swapped since. Needs root
// (mount namespaces); each case runs in a child process, so that the test's own mounts stay
// as they were.
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "confinement/session_namespace.h"
#include "support/sysroot.h"

namespace {

namespace fs = std::filesystem;

class SessionNamespaceTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: mount namespaces";
        fs::create_directories(Path("/run/session"));
        fs::create_directories(Path("/data/share"));
        WriteFile("/data/share/marker", "");
    }

    // In a child: opens /data/share and (unless not `detached`) detaches a copy of it, runs
    // `between`, enters the session's namespace and binds the directory onto its root. The
    // child's exit status: 0 bound and the root holds the marker, 1 refused with `says` in the
    // error, 2 anything else.
    int BindInChild(const std::function<void()> &between, bool detached = true,
                    const std::string &says = "") {
        return varntest::RunInChild([&] {
            varn::UniqueFd opened(::open(Path("/data/share").c_str(), O_PATH | O_DIRECTORY));
            std::string error;
            if (opened && detached)
                opened = varn::confinement::DetachDirectory(opened.get(), error);
            if (!opened)
                return 2;
            between();
            const std::string session = Path("/run/session");
            if (!varn::confinement::EnterSessionNamespace(session, error) ||
                !varn::confinement::MakeSessionDirectory(session + "/root", error))
                return 2;
            if (!varn::confinement::BindDirectory(opened.get(), session + "/root", error))
                return error.find(says) != std::string::npos ? 1 : 2;
            return fs::exists(session + "/root/marker") ? 0 : 2;
        });
    }
};

TEST_F(SessionNamespaceTest, TheDirectoryOpenedBeforeTheNamespaceIsBound) {
    EXPECT_EQ(BindInChild([] {}), 0);
    EXPECT_TRUE(DirEntries("/run/session").empty()) << "nothing reaches the host";
    // Without the detached copy the kernel refuses a mount of the namespace left behind.
    EXPECT_EQ(BindInChild([] {}, false, "cannot bind the confining directory onto "), 1);
}

TEST_F(SessionNamespaceTest, TheDirectoryIsBoundWhateverWasRenamedOrSwappedSince) {
    fs::create_directories(Path("/elsewhere"));
    struct SwapCase {
        const char *what;
        std::function<void()> between;
    } cases[] = {
        {"renamed, a link in its place",
         [&] {
             fs::rename(Path("/data/share"), Path("/data/moved"));
             fs::create_directory_symlink(Path("/elsewhere"), Path("/data/share"));
         }},
        {"exchanged with a link",
         [&] {
             fs::create_directory_symlink(Path("/elsewhere"), Path("/data/link"));
             if (::renameat2(AT_FDCWD, Path("/data/share").c_str(), AT_FDCWD,
                             Path("/data/link").c_str(), RENAME_EXCHANGE) != 0)
                 ::_exit(3); // in the child: the case would prove nothing
         }},
    };
    for (const SwapCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Path("/data"));
        fs::create_directories(Path("/data/share"));
        WriteFile("/data/share/marker", "");
        EXPECT_EQ(BindInChild(c.between), 0);
    }
}

} // namespace
