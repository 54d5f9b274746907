// libvarncore settings files: reading, writing, refusals, atomic replacement, concurrency.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

constexpr char kInfo[] = "/etc/varninfo.conf";
constexpr char kFormat[] = "%s=\"%s\"\n";

// Paths such as kInfo go to the library as the program would write them. The test's own system
// calls need Path() to reach the same file below the test's root.
class CoreSettingsTest : public SysRootTest {
protected:
    // The value read back through the library, and its result.
    std::pair<int, std::string> Get(const char *key, int cb = 64) {
        // The buffer starts full of 'X', so a read that stores nothing or leaves out the
        // terminator shows up in the returned string. cb must be at least 1, because the buffer is
        // then read as a C string.
        std::vector<char> buf(static_cast<size_t>(cb), 'X');
        int rc = VLIBCFileGetKeyValue(kInfo, key, buf.data(), cb, 0);
        return {rc, buf.data()};
    }
};

TEST_F(CoreSettingsTest, ReadsQuotedUnquotedAndSingleQuotedValues) {
    WriteSettings("# settings\n"
                  "quoted=\"double value\"\n"
                  "plain=bare \n"
                  "single='one'\n"
                  "  indented=\"in\"\n"
                  "empty=\"\"\n"
                  "dup=\"first\"\n"
                  "dup=\"second\"\n"
                  "crlf=\"dos\"\r\n"
                  "last=\"no newline\"");
    // The first number is the length of the value without its quotes: 12 for "double value". For
    // the plain line the trailing blank is dropped, so "bare " counts 4, and the CR of the crlf
    // line is dropped likewise.
    EXPECT_EQ(Get("quoted"), std::make_pair(12, std::string("double value")));
    EXPECT_EQ(Get("plain"), std::make_pair(4, std::string("bare")));
    EXPECT_EQ(Get("single"), std::make_pair(3, std::string("one")));
    EXPECT_EQ(Get("indented"), std::make_pair(2, std::string("in")));
    EXPECT_EQ(Get("empty"), std::make_pair(0, std::string()));
    EXPECT_EQ(Get("dup"), std::make_pair(5, std::string("first")));
    EXPECT_EQ(Get("crlf"), std::make_pair(3, std::string("dos")));
    EXPECT_EQ(Get("last"), std::make_pair(10, std::string("no newline")));
    // An absent key gives the same 0 and empty string as the key "empty" above, so this call alone
    // cannot tell the two apart.
    EXPECT_EQ(Get("absent"), std::make_pair(0, std::string()));
    EXPECT_EQ(Get("quote"), std::make_pair(0, std::string()));             // a prefix of "quoted"
    // A buffer of 7 bytes takes 6 characters and the terminator. The result is the length stored,
    // 6, not the 12 of the whole value.
    EXPECT_EQ(Get("quoted", 7), std::make_pair(6, std::string("double"))); // cut, terminated

    // The comparison ignores case but takes the whole value: "ONE" equals 'one', while "on" does
    // not. An absent key does not equal the empty string, which is how this call differs from
    // reading the value.
    EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, "single", "ONE", 0), 1);
    EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, "single", "on", 0), 0);
    EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, "absent", "", 0), 0);
}

// The reader searches for the key's text; every line that holds it is then judged as a
// line-by-line reading judges it.
TEST_F(CoreSettingsTest, KeySearchAnswersTheFirstLineThatIsTheKeysLine) {
    struct Case {
        const char *what;
        std::string file;
        const char *key;
        // 1 when the key's line must be found, 0 when not. It is the expected answer of
        // VLIBCFileCheckKeyValue; the length expected from Get is worked out from value.
        int rc;
        const char *value;
    };
    // A line belongs to the key if, after leading blanks, the key's text comes at once and '='
    // follows directly. So "port =" is passed over, and a bare CR does not start a new line. The
    // key "a=b" matches "a=b=c" with the value "c", whereas a key with a leading blank can't
    // match, as the line's blanks are skipped first. The NUL row passes its length of 13, since a
    // plain C string would end at the NUL.
    const Case cases[] = {
        {"a longer key first", "portal=\"1\"\nport=\"2\"\n", "port", 1, "2"},
        {"only a longer key", "portal=\"1\"\n", "port", 0, ""},
        {"a key that is longer", "port=\"1\"\n", "portal", 0, ""},
        {"the key inside a value", "a=\"port=1\"\nport=\"2\"\n", "port", 1, "2"},
        {"the key at the end of a name", "xport=\"1\"\nftp.port=\"3\"\nport=\"2\"\n", "port", 1,
         "2"},
        {"the key after a CR LF line", "a=\"1\"\r\nport=\"2\"\r\n", "port", 1, "2"},
        {"the key after a bare CR", "a=\"1\"\rport=\"2\"\n", "port", 0, ""},
        {"the first of two lines", "port=\"1\"\nport=\"2\"\n", "port", 1, "1"},
        {"leading blanks", "x=1\n \t port='3'\n", "port", 1, "3"},
        {"a blank before '='", "port =\"1\"\nport=\"4\"\n", "port", 1, "4"},
        {"the key's line without '='", "port\nport=\"5\"\n", "port", 1, "5"},
        {"the key twice on one line", "portport=1\n port port=2\nport=6\n", "port", 1, "6"},
        {"a value that holds the key", "port=\"port=7\"\n", "port", 1, "port=7"},
        {"the last line without a newline", "a=1\nport=8", "port", 1, "8"},
        {"a stray NUL", std::string("port=\"ab\0cd\"\n", 13), "port", 1, "ab"},
        {"a key across a line end", "a\nb=1\n", "a\nb", 0, ""},
        {"a key with '='", "a=b=c\n", "a=b", 1, "c"},
        {"a key with a leading blank", " a=1\n", " a", 0, ""},
        {"a one-letter key", "ab=1\nb=2\n", "b", 1, "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.file);
        EXPECT_EQ(Get(c.key), std::make_pair(c.rc == 1 ? static_cast<int>(std::strlen(c.value)) : 0,
                                             std::string(c.value)));
        // The rows without a match have the value "", so they also check that an absent key is not
        // reported as equal to an empty value.
        EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, c.key, c.value, 0), c.rc == 1 ? 1 : 0);
    }

    // The key after near misses (its first and last letters with others between), at every
    // offset against the search's steps of 64 bytes, with and without a final newline.
    std::string near_misses;
    // One round of these lines is 35 bytes, so the loop stops after nine rounds at 315 bytes,
    // several search steps before the real key.
    while (near_misses.size() < 300)
        near_misses += "kay=\"1\"\nk ey=2\n  kez=3\nkkey=4\nke=y\n";
    // 70 offsets are more than one step of 64, so the key starts at each position within a step at
    // least once. Without the final newline the file ends right at the closing quote, where a
    // search must not read past the end.
    for (size_t offset = 0; offset < 70; ++offset)
        for (const char *end : {"", "\n"}) {
            SCOPED_TRACE(offset);
            WriteSettings(near_misses + std::string(offset, 'x') + "\nkey=\"found\"" + end);
            EXPECT_EQ(Get("key"), std::make_pair(5, std::string("found")));
        }
}

// The file is read in blocks of whole lines: a key line across a block's end, lines longer than
// a block, and the key inside such a line read as in a file read whole.
TEST_F(CoreSettingsTest, KeySearchAndLineReadingSpanTheReadersBlocks) {
    constexpr size_t kBlock = 64 * 1024;
    // Each full line is 20 bytes, and the rest becomes one line of 'f'. For 65536 bytes that is
    // 3276 full lines (65520 bytes), then 15 'f' and a newline. The count must not be a multiple
    // of 20: the last line needs at least one byte for its newline, and the subtraction below is
    // unsigned.
    auto filler = [](size_t bytes) { // whole lines of exactly `bytes` bytes
        std::string text;
        while (text.size() + 20 <= bytes)
            text += "filler=\"0123456789\"\n";
        text += std::string(bytes - text.size() - 1, 'f') + "\n";
        return text;
    };
    const std::string long_value(kBlock + 5000, 'v');
    struct Case {
        const char *what;
        std::string file;
        std::string value;
    };
    std::vector<Case> cases;
    // The key's line is 12 bytes long. Starting at kBlock - 30 it ends inside the first block; at
    // kBlock - 9 and kBlock - 8 the cut falls within the value; at kBlock - 1 just the 'k' is in
    // the first block; at kBlock and kBlock + 1 the line lies wholly behind the boundary.
    for (size_t before : {kBlock - 30, kBlock - 9, kBlock - 8, kBlock - 1, kBlock, kBlock + 1})
        cases.push_back(
            {"the key's line across a block's end", filler(before) + "key=\"found\"\n", "found"});
    // The first "key=" follows an 'x' and a whole block of blanks. A reader that took the start of
    // a block for the start of a line would see just blanks before the key and wrongly answer
    // "no".
    cases.push_back({"a line longer than a block holding the key",
                     "x" + std::string(kBlock, ' ') + "key=\"no\"\nkey=\"yes\"\n", "yes"});
    cases.push_back({"a line longer than a block before it",
                     std::string(3 * kBlock, 'x') + "\n key=\"after\"", "after"});
    // The line starts 100 bytes before the first block's end, and its value of 70536 bytes runs on
    // past the end of the second. The short second line is there to show up if the long one is
    // skipped.
    cases.push_back({"the key's own line longer than a block",
                     filler(kBlock - 100) + "key=\"" + long_value + "\"\nkey=\"2\"\n", long_value});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.file.find("key=")));
        WriteSettings(c.file);
        // Room for the longest value and its terminator, so that no case is cut and the result can
        // be compared with the full length.
        std::vector<char> buf(long_value.size() + 2);
        EXPECT_EQ(VLIBCFileGetKeyValue(kInfo, "key", buf.data(), static_cast<int>(buf.size()), 0),
                  static_cast<int>(c.value.size()));
        EXPECT_EQ(std::string(buf.data()), c.value);
        EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, "key", c.value.c_str(), 0), 1);

        // The list starts with 16 entries, while the filler cases have thousands of lines. The
        // call gets the address of the pointer, so the list must be read, and freed, through
        // `lines` as it stands after the call.
        VLIBSZLIST *lines = VLIBCSzListAlloc(16);
        std::string joined;
        // A last line without a newline counts as a line too: the file ending in key="after" has
        // one newline and two lines.
        size_t expected_lines =
            static_cast<size_t>(std::count(c.file.begin(), c.file.end(), '\n')) +
            (c.file.back() != '\n');
        EXPECT_EQ(VLIBCFileReadLines(kInfo, &lines), static_cast<int>(expected_lines));
        for (int i = 0; i < lines->nCount; ++i) {
            std::string_view line = lines->ppszItem[i];
            // Each item keeps its newline as its last character and has none before it. The one
            // exception is the last line of a file that does not end in a newline, where find
            // gives npos.
            EXPECT_EQ(line.find('\n'), i + 1 < lines->nCount || c.file.back() == '\n'
                                           ? line.size() - 1
                                           : std::string_view::npos);
            joined += line;
        }
        // The items put together give the file back, so no byte was lost or doubled where one
        // block ends and the next begins.
        EXPECT_EQ(joined, c.file);
        VLIBCSzListFree(lines);
    }
}

TEST_F(CoreSettingsTest, MissingFileReadsEmptyAndUnreadableFileFails) {
    EXPECT_EQ(Get("key"), std::make_pair(0, std::string()));

    // Root reads any mode, so a directory in the file's place is the unreadable file.
    std::filesystem::create_directory(Path(kInfo));
    // The empty string shows that the buffer is terminated on failure too; otherwise the 'X'
    // filling would appear. The result -1 sets this apart from a missing file, which reads as 0.
    EXPECT_EQ(Get("key"), std::make_pair(-1, std::string()));
    EXPECT_EQ(VLIBCErrGet(), ERR_READ);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_settings");
    EXPECT_GT(VLIBCErrorGetLine(), 0);
    // The comparison has no failure result of its own: an unreadable file answers 0, the same as a
    // value that differs.
    EXPECT_EQ(VLIBCFileCheckKeyValue(kInfo, "key", "", 0), 0);
    EXPECT_EQ(VLIBCINFOSetKeyValue("key", "v"), -1);

    std::filesystem::remove(Path(kInfo));
    WriteSettings("key=\"v\"\n");
    ArmSyscallFault("read", Matching("varninfo.conf"));
    EXPECT_EQ(Get("key").first, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_READ);
}

TEST_F(CoreSettingsTest, SetReplacesTheFirstLineAndKeepsEveryOtherByteForByte) {
    const std::string before = "# comment  \n"
                               "\n"
                               "ftpport=\"21\"\n"
                               "weird line = with 'quotes\"\n"
                               "ftpport=\"2121\"\n"
                               "tab\tline\r\n"
                               "tail=1";
    WriteSettings(before);
    ASSERT_EQ(VLIBCINFOSetKeyValue("ftpport", "990"), 0);
    std::string expected = before;
    // 13 is the length of the old line with its newline. The later ftpport="2121" has to stay,
    // because a write touches the first line of the key, the one that readers use.
    expected.replace(expected.find("ftpport=\"21\"\n"), 13, "ftpport=\"990\"\n");
    EXPECT_EQ(Settings(), expected);

    ASSERT_EQ(VLIBCFileSetKeyValue(kInfo, "newkey", "a b/c", "%s='%s'\n"), 0);
    expected += "\nnewkey='a b/c'\n"; // the last line gets its newline first
    EXPECT_EQ(Settings(), expected);
    EXPECT_EQ(Get("newkey"), std::make_pair(5, std::string("a b/c")));
    ASSERT_EQ(VLIBCINFOSetKeyValue("tail", ""), 0);
    EXPECT_EQ(Get("tail"), std::make_pair(0, std::string()));
}

// A write that would leave every byte as it is syncs the file instead of replacing it; any
// other difference in the key's first line (quoting, CR, blanks, a missing newline) is
// written as before.
TEST_F(CoreSettingsTest, SetSyncsAFileThatHoldsTheLineAlreadyAndReplacesEveryOther) {
    struct Case {
        const char *what;
        const char *before;
        const char *after; // nullptr: unchanged, synced in place
    };
    const Case cases[] = {
        {"the same line", "x=\"0\"\na=\"1\"\nb=\"2\"\n", nullptr},
        {"the same first of two lines", "a=\"1\"\na=\"2\"\n", nullptr},
        {"the same line last", "b=\"2\"\na=\"1\"\n", nullptr},
        {"another value", "a=\"12\"\n", "a=\"1\"\n"},
        {"the value unquoted", "a=1\n", "a=\"1\"\n"},
        {"single quotes", "a='1'\n", "a=\"1\"\n"},
        {"a CR LF line", "a=\"1\"\r\n", "a=\"1\"\n"},
        {"leading blanks", "  a=\"1\"\n", "a=\"1\"\n"},
        {"no final newline", "b=2\na=\"1\"", "b=2\na=\"1\"\n"},
        {"the second line holds it", "a=\"0\"\na=\"1\"\n", "a=\"1\"\na=\"1\"\n"},
        {"no such line", "b=\"2\"\n", "b=\"2\"\na=\"1\"\n"},
    };
    // A rename puts a new file in place, and the old one still exists while the new one is made,
    // so their inode numbers differ. An equal number therefore means that the file was not
    // replaced.
    auto inode = [&] {
        struct stat st {};
        ::stat(Path(kInfo).c_str(), &st);
        return st.st_ino;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.before);
        ::chmod(Path(kInfo).c_str(), 0640);
        const ino_t old_inode = inode();
        varntest::StartSyscallTrace(Path(kInfo));
        ASSERT_EQ(VLIBCINFOSetKeyValue("a", "1"), 0);
        const std::vector<std::string> trace = varntest::StopSyscallTrace();
        // The whole text is compared, so a sync of the temporary file, whose name goes on after
        // "varninfo.conf", is not taken for a sync of the settings file itself.
        const bool synced_in_place =
            std::find(trace.begin(), trace.end(), "fsync " + Path(kInfo)) != trace.end();
        const bool renamed = std::any_of(trace.begin(), trace.end(), [](const std::string &call) {
            return call.rfind("rename ", 0) == 0;
        });
        EXPECT_EQ(Settings(), c.after ? c.after : c.before);
        EXPECT_EQ(inode() == old_inode, c.after == nullptr);
        EXPECT_EQ(synced_in_place, c.after == nullptr);
        EXPECT_EQ(renamed, c.after != nullptr);
        // The mode set above has to survive both ways: untouched when the file is just synced, and
        // carried over to the new file when it is replaced.
        EXPECT_EQ(FileMode(kInfo), 0640u);
    }

    // A failed sync is a failed write: the file stays as it was, nothing is left beside it.
    const std::string before = "a=\"1\"\n";
    // The file holds the line already, so this write takes the way that syncs in place, and the
    // armed fsync hits that step.
    WriteSettings(before);
    ArmSyscallFault("fsync", Matching("varninfo.conf"));
    EXPECT_EQ(VLIBCINFOSetKeyValue("a", "1"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_WRITE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_settings");
    varntest::DisarmFaults();
    EXPECT_EQ(Settings(), before);
    // The lock file stays in the directory after a write; any other extra name would be a leftover
    // temporary file.
    EXPECT_EQ(
        DirEntries("/etc"),
        (std::vector<std::string>{"init.d", "ssh", "varn", "varninfo.conf", "varninfo.conf.lock"}));
}

TEST_F(CoreSettingsTest, SetCreatesAMissingFile) {
    ASSERT_EQ(VLIBCFileSetKeyValue("/etc/varn/new.conf", "k", "v", kFormat), 0);
    EXPECT_EQ(ReadFile("/etc/varn/new.conf"), "k=\"v\"\n");
    // The umask can be read just by setting it, so the second call puts the old one back. With a
    // mask of 022 the new file must have mode 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(FileMode("/etc/varn/new.conf"), 0666u & ~mask);
}

TEST_F(CoreSettingsTest, RefusesInjectingValuesBadKeysAndBadFormats) {
    const std::string before = "a=\"1\"\n";
    WriteSettings(before);
    struct Case {
        const char *key;
        const char *value;
        const char *format;
    };
    // Written with kFormat, the first value would give the two lines a="x" and root="1", a setting
    // nobody asked for. The key "a=b" is refused here although a read can find it. A format needs
    // exactly two %s on one line that ends in a plain newline, and any other conversion or a
    // literal percent sign is refused.
    const Case cases[] = {
        {"a", "x\"\nroot=\"1", kFormat},
        {"a", "x\ny", kFormat},
        {"a", "x\ry", kFormat},
        {"a", "x\ty", kFormat},
        {"a", "\x1b[0m", kFormat},
        {"a", "\x7f", kFormat},
        {"a", "quote\"", kFormat},
        {"a", nullptr, kFormat},
        {"", "v", kFormat},
        {"a b", "v", kFormat},
        {"a=b", "v", kFormat},
        {"a\n", "v", kFormat},
        {"[a]", "v", kFormat},
        {nullptr, "v", kFormat},
        {"a", "v", nullptr},
        {"a", "v", "%s=%d\n"},
        {"a", "v", "%s\n"},
        {"a", "v", "%s=%s=%s\n"},
        {"a", "v", "%n%s%s"},
        {"a", "v", "%s=\"%s\"%"},
        {"a", "v", "%%%s=%s\n"},
        {"a", "v", "%s=\n%s\n"},
        {"a", "v", "%s=%s\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + " / " +
                     (c.value ? c.value : "(null)") + " / " + (c.format ? c.format : "(null)"));
        // The error is cleared for each row, or the ERR_BAD_PARAM of the row before would satisfy
        // the check below.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(kInfo, c.key, c.value, c.format), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_settings");
        EXPECT_EQ(Settings(), before);
    }
    EXPECT_EQ(VLIBCINFOSetKeyValue("a", "x\ny"), -1);
    EXPECT_EQ(Settings(), before);
    // There is no varninfo.conf.lock here, unlike after a write that failed later: the arguments
    // are refused before the writer lock's file is created.
    EXPECT_EQ(DirEntries("/etc"),
              (std::vector<std::string>{"init.d", "ssh", "varn", "varninfo.conf"}));
}

TEST_F(CoreSettingsTest, FailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
    const std::string before = "a=\"1\"\nb=\"2\"\n";
    struct Case {
        const char *symbol;
        int error;
        const char *match = "varninfo.conf."; // the temporary file, not the file being read
    };
    // Each row breaks one step of the replacement. Until the rename succeeds the old file is still
    // the one in place, so a failure at any of these steps must leave its content as it was.
    const Case cases[] = {{"mkostemp", ERR_OPEN},
                          {"write", ERR_WRITE},
                          {"fsync", ERR_WRITE},
                          {"fchmod", ERR_WRITE},
                          {"close", ERR_WRITE},
                          {"rename", ERR_RENAME},
                          {"stat", ERR_STAT, "varninfo.conf"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        WriteSettings(before);
        ArmSyscallFault(c.symbol, Matching(c.match));
        // The new value has to differ from the stored "1". An equal one would be synced in place,
        // and the steps that make and rename a temporary file would not run.
        EXPECT_EQ(VLIBCINFOSetKeyValue("a", "changed"), -1);
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_settings");
        varntest::DisarmFaults();
        EXPECT_EQ(Settings(), before);
        EXPECT_EQ(DirEntries("/etc"),
                  (std::vector<std::string>{"init.d", "ssh", "varn", "varninfo.conf",
                                            "varninfo.conf.lock"}));
    }
    // The same write succeeds once the faults are gone, so none of the failed attempts kept the
    // writer lock.
    ASSERT_EQ(VLIBCINFOSetKeyValue("a", "changed"), 0);
    EXPECT_EQ(Settings(), "a=\"changed\"\nb=\"2\"\n");
}

// Every writer sets keys of its own at the same moment; none of them may be lost.
TEST_F(CoreSettingsTest, ConcurrentProcessesAndThreadsLoseNoKeyWrite) {
    constexpr int kWriters = 10;
    constexpr int kKeys = 10;
    WriteSettings("keep=\"me\"\n");
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    // The children are forked before the threads start, because a fork copies just the calling
    // thread, and a lock held by another one would stay locked in the child. Each child closes its
    // copy of the pipe's write end; while one is open, the read below does not return.
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char byte;
            (void)!::read(start[0], &byte, 1); // returns at EOF: when the parent closes it
            // The count becomes the exit status, where it is at most 10 and so fits the eight bits
            // that waitpid passes on.
            int failures = 0;
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "p" + std::to_string(w) + "_" + std::to_string(k);
                failures += VLIBCINFOSetKeyValue(key.c_str(), std::to_string(k).c_str()) != 0;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    // Each thread adds to its own element, so no lock is needed, and the elements are read after
    // the joins. The thread takes w by copy, since the loop changes it while the thread runs.
    std::vector<int> thread_failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "t" + std::to_string(w) + "_" + std::to_string(k);
                thread_failures[w] += VLIBCINFOSetKeyValue(key.c_str(), "v") != 0;
            }
        });
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (auto &t : threads)
        t.join();
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(thread_failures[w], 0);
        for (int k = 0; k < kKeys; ++k) {
            std::string pkey = "p" + std::to_string(w) + "_" + std::to_string(k);
            std::string tkey = "t" + std::to_string(w) + "_" + std::to_string(k);
            // A write lost to another writer would leave its key absent, which reads as an empty
            // string. That is why the values are compared as well as the return codes: a writer
            // can succeed and still have its line overwritten afterwards.
            EXPECT_EQ(Get(pkey.c_str()).second, std::to_string(k)) << pkey;
            EXPECT_EQ(Get(tkey.c_str()).second, "v") << tkey;
        }
    }
    EXPECT_EQ(Get("keep").second, "me");
    EXPECT_EQ(
        DirEntries("/etc"),
        (std::vector<std::string>{"init.d", "ssh", "varn", "varninfo.conf", "varninfo.conf.lock"}));
}

} // namespace
