// libvarncore root path, file existence and reading files as lines; and every reader of the
// settings, rule, share and INI files, which refuses a file that is not a regular one at once.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"
#include "varnftp.h"
#include "varnsdk.h"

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
    EXPECT_STREQ(VLIBCRootPath("/etc/varninfo.conf", out, sizeof out),
                 Path("/etc/varninfo.conf").c_str());
    char small[8];
    EXPECT_EQ(VLIBCRootPath("/etc/varninfo.conf", small, sizeof small), nullptr);
    EXPECT_EQ(VLIBCRootPath("etc/varninfo.conf", out, sizeof out), nullptr);
    ::unsetenv("VARN_SYSROOT");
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
    ASSERT_EQ(VLIBCSzListPush(&psl, "before"), 0);
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/rules", &psl), 4);
    EXPECT_EQ(Items(psl),
              (std::vector<std::string>{"before", "first\n", "\n", "  third \r\n", "last"}));

    WriteFile("/usr/varn/etc/empty", "");
    EXPECT_EQ(VLIBCFileReadLines("/usr/varn/etc/empty", &psl), 0);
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

struct Reader {
    const char *file; // the system path put in place
    const char *what;
    std::function<int()> call; // -1 expected, with ERR_READ unless `any_error`
    bool any_error = false;    // a library function, which reports its own step
};

// A FIFO or a directory in place of a file is refused at once, never waited on (a FIFO would
// hold every reader's open() until a writer came), and nothing replaces it. Each call runs in
// a child that an alarm ends after 5 seconds; the answer must come well within that.
TEST_F(CoreFilesTest, FilesThatAreNotRegularAreRefusedAtOnce) {
    char value[64];
    const Reader readers[] = {
        {"/etc/varninfo.conf", "VLIBCFileGetKeyValue",
         [&] { return VLIBCFileGetKeyValue("/etc/varninfo.conf", "ftpport", value, 64, 0); }},
        {"/etc/varninfo.conf", "VLIBCFileSetKeyValue",
         [] { return VLIBCFileSetKeyValue("/etc/varninfo.conf", "ftpport", "21", "%s=\"%s\"\n"); }},
        {"/etc/varninfo.conf", "VARNFTPUseUTF8Set", [] { return VARNFTPUseUTF8Set(1); }, true},
        {"/usr/varn/etc/ftpchrootrule.conf", "VLIBCFileReadLines",
         [] {
             VLIBSZLIST *lines = VLIBCSzListAlloc(4);
             int result = VLIBCFileReadLines("/usr/varn/etc/ftpchrootrule.conf", &lines);
             VLIBCSzListFree(lines);
             return result;
         }},
        {"/usr/varn/etc/ftpchrootrule.conf", "VARNFTPChrootPathGet",
         [] {
             char path[256];
             int home = 0;
             return VARNFTPChrootPathGet("clerk", path, sizeof path, &home);
         },
         true},
        {"/etc/varn/shares.conf", "VARNShareGet",
         [] {
             VARNSHARE *share = nullptr;
             int result = VARNShareGet("public", &share);
             VARNShareFree(share);
             return result;
         }},
        {"/etc/opentftp.ini", "VLIBCFileGetSectionValue",
         [&] { return VLIBCFileGetSectionValue("/etc/opentftp.ini", "HOME", "1", value, 64); }},
    };
    for (const char *kind : {"FIFO", "directory"}) {
        for (const Reader &r : readers) {
            SCOPED_TRACE(std::string(r.what) + " on a " + kind + " at " + r.file);
            const std::string path = Path(r.file);
            std::filesystem::remove_all(path);
            ASSERT_EQ(kind[0] == 'F' ? ::mkfifo(path.c_str(), 0644) : ::mkdir(path.c_str(), 0755),
                      0);
            const auto start = std::chrono::steady_clock::now();
            int status = varntest::RunInChild([&] {
                ::alarm(5);
                VLIBCErrClear();
                if (r.call() != -1)
                    return 1;
                return r.any_error || VLIBCErrGet() == ERR_READ ? 0 : 2;
            });
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(status, 0) << "1: it succeeded, 2: another error, 142: it waited";
            EXPECT_LT(took, std::chrono::seconds(2));
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(kind[0] == 'F' ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode), true)
                << "the file was replaced";
            std::filesystem::remove_all(path);
        }
    }
}

} // namespace
