// The session's mount namespace (servers/confinement/session_namespace.h): the root a session
// enters is the directory the walk opened, bound from inside the session's own namespace, and
// stays that directory when its path is swapped after the walk. Each case runs in a child
// process, whose namespace ends with it. Needs root.
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "confinement/session_namespace.h"
#include "support/sysroot.h"

namespace {

using varn::UniqueFd;

class SessionNamespaceTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mount namespaces and mounts need root";
        for (const char *dir : {"/share/docs/in", "/share/other", "/run/session"})
            std::filesystem::create_directories(Path(dir));
        WriteFile("/share/docs/in/marker-in", "");
        WriteFile("/share/other/marker-other", "");
    }
};

TEST_F(SessionNamespaceTest, TheSessionEntersTheDirectoryTheWalkOpened) {
    const std::string directory = Path("/share/docs/in");
    const std::string session = Path("/run/session");
    const std::string root = session + "/root";
    enum Step { kOk, kOpen, kDetach, kSwap, kEnter, kMake, kBind, kWrongDirectory };
    int status = varntest::RunInChild([&]() -> int {
        UniqueFd walked(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!walked)
            return kOpen;
        std::string error;
        if (!varn::confinement::DetachDirectory(walked, error))
            return kDetach;
        // After the walk, the path leads somewhere else.
        if (::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, Path("/share/other").c_str(),
                        RENAME_EXCHANGE) != 0)
            return kSwap;
        if (!varn::confinement::EnterSessionNamespace(session, error))
            return kEnter;
        if (!varn::confinement::MakeSessionDirectory(root, error))
            return kMake;
        if (!varn::confinement::BindDirectory(walked.get(), root, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return kBind;
        }
        return ::access((root + "/marker-in").c_str(), F_OK) == 0 &&
                       ::access((root + "/marker-other").c_str(), F_OK) != 0
                   ? kOk
                   : kWrongDirectory;
    });
    EXPECT_EQ(status, kOk);
    // Nothing of the session's mounts reached this namespace.
    EXPECT_TRUE(DirEntries("/run/session").empty());
}

} // namespace
