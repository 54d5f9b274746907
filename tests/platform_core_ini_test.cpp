// libvarncore INI reader.
#include <string>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::SysRootTest;

constexpr char kIni[] = "/etc/opentftp.ini";

class CoreIniTest : public SysRootTest {
protected:
    // The buffer starts full of 'X', so a reader that forgot the terminating NUL would return a
    // value with stray X's at its end. On failure the string is only what the buffer happens to
    // hold, so the failing lookups check `.first` alone.
    std::pair<int, std::string> Get(const char *section, const char *key, int cb = 4096) {
        std::string buf(static_cast<size_t>(cb), 'X');
        int rc = VLIBCFileGetSectionValue(kIni, section, key, buf.data(), cb);
        return {rc, buf.c_str()};
    }
};

TEST_F(CoreIniTest, FindsTheFirstKeyOfTheSectionWithBlanksTrimmed) {
    WriteFile(kIni, "top=outside\n"
                    "; comment = no\n"
                    "[HOME]\n"
                    "  # path=/commented\n"
                    "  path  =  /share/tftp root  \r\n"
                    "path=/second\n"
                    "\n"
                    "[ LOGGING ]\n"
                    "level=\n"
                    "url=a=b\n"
                    "[other]\n"
                    "path=/other\n"
                    "noequals\n"
                    "last=no newline");
    // The commented `# path` line is passed over and the first live `path` beats `/second`. Blanks
    // and the `\r` go from both ends, but the blank inside the value stays.
    EXPECT_EQ(Get("HOME", "path"), std::make_pair(0, std::string("/share/tftp root")));
    // The header is written `[ LOGGING ]`, so blanks inside the brackets are trimmed too. An empty
    // value is a success, distinct from a missing key.
    EXPECT_EQ(Get("LOGGING", "level"), std::make_pair(0, std::string()));
    EXPECT_EQ(Get("LOGGING", "url"), std::make_pair(0, std::string("a=b")));
    EXPECT_EQ(Get("other", "path"), std::make_pair(0, std::string("/other")));
    EXPECT_EQ(Get("other", "last"), std::make_pair(0, std::string("no newline")));
    // The size counts the terminator: 7 bytes hold the six characters of `/share` and a NUL.
    // Truncation still returns 0.
    EXPECT_EQ(Get("HOME", "path", 7), std::make_pair(0, std::string("/share"))); // cut

    EXPECT_EQ(Get("HOME", "comment").first, -1);
    EXPECT_EQ(Get("HOME", "level").first, -1); // in another section
    EXPECT_EQ(Get("home", "path").first, -1);  // sections compare exactly
    EXPECT_EQ(Get("other", "noequals").first, -1);
    EXPECT_EQ(Get("missing", "path").first, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_ini");
}

TEST_F(CoreIniTest, MissingFileAndBadArgumentsFail) {
    EXPECT_EQ(Get("HOME", "path").first, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPEN);
    WriteFile(kIni, "[HOME]\npath=/x\n");
    char buf[8];
    // File, section and key all exist by now, so only the zero size can cause this failure.
    EXPECT_EQ(VLIBCFileGetSectionValue(kIni, "HOME", "path", buf, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
    EXPECT_EQ(VLIBCFileGetSectionValue(kIni, nullptr, "path", buf, sizeof buf), -1);
    EXPECT_EQ(VLIBCFileGetSectionValue(kIni, "HOME", "path", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/x");
}

} // namespace
