// Daemons' pid files: what counts as a process id, and a missing file told from an unreadable one.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "common/pid_file.h"
#include "support/sysroot.h"

namespace {

using varn::PidFile;

// Writes pid files below the test's root and checks how ReadPidFile classifies them: Ok with a
// number, Invalid, Missing or Unreadable. The number is compared only after Ok, so the 0 beside
// each Invalid row is a filler and says nothing about the output argument.
class PidFileTest : public varntest::SysRootTest {};

TEST_F(PidFileTest, OnlyADaemonsProcessIdCounts) {
    struct Case {
        const char *content;
        PidFile result;
        pid_t pid;
    };
    // Blanks and newlines may follow the number but not precede it. 2147483647, the largest 32-bit
    // signed value, is accepted, while 2147483648 has to be refused rather than wrapped to a
    // negative id.
    const Case cases[] = {
        {"4242\n", PidFile::Ok, 4242},
        {"4242", PidFile::Ok, 4242},
        {"4242 \n\n", PidFile::Ok, 4242},
        {"2147483647\n", PidFile::Ok, 2147483647},
        {"", PidFile::Invalid, 0},
        {"\n", PidFile::Invalid, 0},
        {"0\n", PidFile::Invalid, 0},
        {"1\n", PidFile::Invalid, 0},
        {"2147483648\n", PidFile::Invalid, 0},
        {"12345678901\n", PidFile::Invalid, 0},
        {"-42\n", PidFile::Invalid, 0},
        {"+42\n", PidFile::Invalid, 0},
        {" 42\n", PidFile::Invalid, 0},
        {"42x\n", PidFile::Invalid, 0},
        {"42\n43\n", PidFile::Invalid, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile("/run/daemon.pid", c.content);
        pid_t pid = 0;
        EXPECT_EQ(varn::ReadPidFile(Path("/run/daemon.pid"), pid), c.result);
        if (c.result == PidFile::Ok) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST_F(PidFileTest, AMissingFileIsToldFromAnUnreadableOne) {
    pid_t pid = 0;
    EXPECT_EQ(varn::ReadPidFile(Path("/run/none.pid"), pid), PidFile::Missing);
    ::mkdir(Path("/run/dir.pid").c_str(), 0755);
    EXPECT_EQ(varn::ReadPidFile(Path("/run/dir.pid"), pid), PidFile::Unreadable);
    WriteFile("/run/file", "x");
    // A regular file in the place of a parent directory gives ENOTDIR, not ENOENT, and must not
    // pass for Missing.
    EXPECT_EQ(varn::ReadPidFile(Path("/run/file/daemon.pid"), pid), PidFile::Unreadable);
}

} // namespace
