// A session's namespace and the bind of its confining directory: the directory a decision
// opened before the session entered its own mount namespace is bound there, that very one
// (also after a rename), and nothing is bound when it is gone. Needs root (mount namespaces);
// each case runs in a child process, so that the test's own mounts stay as they were.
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

    // In a child: opens /data/share, runs `between`, enters the session's namespace and binds
    // what was opened onto its root. The child's exit status: 0 bound and the root holds the
    // marker, 1 refused with `says` in the error, 2 anything else.
    int BindInChild(const std::function<void()> &between, const std::string &says) {
        return varntest::RunInChild([&] {
            varn::UniqueFd opened(::open(Path("/data/share").c_str(), O_PATH | O_DIRECTORY));
            if (!opened)
                return 2;
            between();
            std::string error;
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
    EXPECT_EQ(BindInChild([] {}, ""), 0);
    EXPECT_TRUE(DirEntries("/run/session").empty()) << "nothing reaches the host";
}

TEST_F(SessionNamespaceTest, ARenamedDirectoryIsStillTheOneBound) {
    // A link now stands where the directory stood; the directory has moved.
    fs::create_directories(Path("/elsewhere"));
    EXPECT_EQ(BindInChild(
                  [&] {
                      fs::rename(Path("/data/share"), Path("/data/moved"));
                      fs::create_directory_symlink(Path("/elsewhere"), Path("/data/share"));
                  },
                  ""),
              0);
}

TEST_F(SessionNamespaceTest, ADirectoryRemovedSinceItWasOpenedIsNotBound) {
    EXPECT_EQ(BindInChild(
                  [&] {
                      fs::remove(Path("/data/share/marker"));
                      fs::remove(Path("/data/share"));
                      fs::create_directories(Path("/data/share"));
                      WriteFile("/data/share/marker", "");
                  },
                  "the confining directory was moved or replaced since it was opened"),
              1);
}

} // namespace
