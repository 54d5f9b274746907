// Names typed in another case, with an account directory that ignores case (as domain and
// directory back ends do): an account's groups are those of the name the directory stores, so
// the group rules that apply to lu001 apply when LU001 logs in.
//
// This executable's getpwnam_r finds an account whatever the case of the name asked for and
// answers it under its stored name, as such a directory does; group membership (getgrouplist)
// still compares member names exactly.
#include <cctype>
#include <cerrno>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>

#include "confinement/login_decision.h"
#include "support/sysroot.h"
#include "varnftp.h"

extern "C" int getpwnam_r(const char *name, struct passwd *entry, char *buffer, size_t size,
                          struct passwd **result) {
    using Lookup = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getpwnam_r"));
    int rc = next(name, entry, buffer, size, result);
    if (rc == ERANGE || *result != nullptr)
        return rc;
    // The stored names of this test are lower case.
    std::string lower(name);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return next(lower.c_str(), entry, buffer, size, result);
}

namespace {

class OtherCaseTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        auto users = varntest::DefaultUsers();
        for (auto &user : users)
            user.home = Path(user.home);
        SetAccounts(users, varntest::DefaultGroups());
        WriteFile("/etc/varn/shares.conf", "[public]\npath=" + Path("/share/public") + "\n");
        std::filesystem::create_directories(Path("/share/public"));
        std::filesystem::create_directories(Path("/share/homes/clerk"));
        WriteSettings("ftpUserChroot=\"yes\"\n");
        // clerk is in staff (200) as a member, in users (100) as its primary group.
        WriteFile("/usr/varn/etc/ftpchrootrule.conf", "group:200:/public\nuser:501:/home\n");
    }
};

TEST_F(OtherCaseTest, GroupRulesApplyWhateverTheCaseOfTheNameGiven) {
    for (const char *name : {"clerk", "CLERK", "Clerk"}) {
        SCOPED_TRACE(name);
        char path[4096] = "";
        int in_home = -1;
        ASSERT_EQ(VARNFTPChrootPathGet(name, path, sizeof path, &in_home), 0)
            << (varntest::LogTexts().empty() ? "" : varntest::LogTexts().back());
        EXPECT_EQ(std::string(path), Path("/share/public"));
        EXPECT_EQ(in_home, 0);

        varn::confinement::LoginDecider decider;
        auto decision = decider.Decide(name, varn::confinement::LoginService::Ftp);
        EXPECT_EQ(decision.kind, varn::confinement::LoginKind::Confined) << decision.reason;
        EXPECT_EQ(decision.directory, Path("/share/public"));
        EXPECT_EQ(decision.account.name, "clerk");
    }
}

} // namespace
