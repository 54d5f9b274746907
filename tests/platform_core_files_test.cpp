// libvarncore root path, file existence and reading files as lines.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::FaultSpec;
using varntest::SysRootTest;

// A fault limited to system calls on paths that contain `text`.
FaultSpec Matching(const char *text) {
    FaultSpec spec;
    spec.match = text;
    return spec;
}

class CoreFilesTest : public SysRootTest {};

// Copies the strings out of the list, so comparisons are by content and the result stays valid
// after VLIBCSzListFree. The list must not be null.
std::vector<std::string> Items(const VLIBSZLIST *psl) {
    return std::vector<std::string>(psl->ppszItem, psl->ppszItem + psl->nCount);
}

TEST_F(CoreFilesTest, RootPathMapsSystemPathsBelowTheRoot) {
    char out[PATH_MAX];
    EXPECT_STREQ(VLIBCRootPath("/etc/varninfo.conf", out, sizeof out), Path("/etc/varninfo.conf").c_str());
    // The path has 18 characters and needs 19 bytes with its terminator, so 8 bytes are too few
    // whatever the length of the root.
    char small[8];
    EXPECT_EQ(VLIBCRootPath("/etc/varninfo.conf", small, sizeof small), nullptr);
    // The buffer is large enough here, so the null result comes from the missing leading slash.
    EXPECT_EQ(VLIBCRootPath("etc/varninfo.conf", out, sizeof out), nullptr);
    ::unsetenv("VARN_SYSROOT");
    // Without VARN_SYSROOT the path comes back unchanged. This is an EXPECT so that a mismatch
    // still reaches the line that sets the variable again for later code in the process.
    EXPECT_STREQ(VLIBCRootPath("/etc/varninfo.conf", out, sizeof out), "/etc/varninfo.conf");
    ::setenv("VARN_SYSROOT", root().c_str(), 1);
}

TEST_F(CoreFilesTest, FileExistLooksBelowTheRoot) {
    WriteFile("/usr/varn/etc/ftpchrootrule.conf", "");
    EXPECT_EQ(VLIBCFileExist("/usr/varn/etc/ftpchrootrule.conf"), 1);
    // A directory counts as existing too, not just a regular file.
    EXPECT_EQ(VLIBCFileExist("/usr/varn/etc"), 1);
    EXPECT_EQ(VLIBCFileExist("/usr/varn/etc/none"), 0);
    EXPECT_EQ(VLIBCFileExist(nullptr), 0);
}

TEST_F(CoreFilesTest, ReadLinesKeepsNewlinesAndReadsALastLineWithoutOne) {
    WriteFile("/usr/varn/etc/rules", "first\n\n  third \r\nlast");
    VLIBSZLIST *psl = VLIBCSzListAlloc(4);
    // An item already in the list shows that reading appends: one pushed item and four lines make
    // five.
    ASSERT_EQ(VLIBCSzListPush(&psl, "before"), 0);
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/rules", &psl), 4);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"before", "first\n", "\n", "  third \r\n", "last"}));

    WriteFile("/usr/varn/etc/empty", "");
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/empty", &psl), 0);
    // The return value counts the lines added by the call, not the list's size, so an empty file
    // gives 0 and the five earlier items stay.
    EXPECT_EQ(psl->nCount, 5);
    VLIBCSzListFree(psl);
}

TEST_F(CoreFilesTest, ReadLinesFailsOnAMissingOrUnreadableFile) {
    VLIBSZLIST *psl = VLIBCSzListAlloc(4);
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/none", &psl), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_files");
    // Opening a directory for reading succeeds and the read then fails, hence ERR_READ where the
    // missing file gave ERR_OPEN.
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc", &psl), -1); // a directory
    EXPECT_EQ(VLIBCErrGet(), ERR_READ);
    WriteFile("/usr/varn/etc/rules", "a\n");
    ArmSyscallFault("read", Matching("rules"));
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/rules", &psl), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_READ);
    // The failed reads so far left nothing in the list.
    EXPECT_EQ(psl->nCount, 0);
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/rules", nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    VLIBCSzListFree(psl);
}

} // namespace
