// A process's stat line: the fields after a command name that holds blanks and parentheses.
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "common/proc_stat.h"

namespace {

// Each row gives a stat line, whether it parses, and the fields expected from it. The command runs
// from the first opening parenthesis to the last closing one, so "(a b) c) (d)" yields "a b) c)
// (d". A line needs the command, state and parent to parse; later fields that are absent read as
// 0.
TEST(ProcStatTest, FieldsAreCountedFromTheCommandsLastParenthesis) {
    struct Case {
        const char *line;
        bool parsed;
        const char *command;
        char state;
        pid_t parent;
        // The sum of fields 14 and 15, user and system time: 7 + 5 = 12 in the first row, 3 + 4 =
        // 7 in the third.
        unsigned long cpu_ticks;
        // Field 22, counted from the pid as 1. The second row stops at field 21, so it expects 0.
        unsigned long long start_ticks;
    };
    const Case cases[] = {
        {"42 (sshd) S 1 42 42 0 -1 4194560 10 0 0 0 7 5 0 0 20 0 1 0 98765 12 34\n", true, "sshd",
         'S', 1, 12, 98765},
        {"42 (sshd) S 1 42 42 0 -1 4194560 10 0 0 0 7 5 0 0 20 0 1 0\n", true, "sshd", 'S', 1, 12,
         0},
        {"42 (a b) c) (d) Z 7 42 42 0 -1 0 0 0 0 0 3 4 0 0\n", true, "a b) c) (d", 'Z', 7, 7, 0},
        {"42 (sssd_be) R 41", true, "sssd_be", 'R', 41, 0, 0},
        {"42 () T 9 1", true, "", 'T', 9, 0, 0},
        {"", false, "", 0, 0, 0, 0},
        {"42 (sshd)", false, "", 0, 0, 0, 0},
        {"42 (sshd) S", false, "", 0, 0, 0, 0},
        {"42 sshd) S 1", false, "", 0, 0, 0, 0},
        {"42 )sshd( S 1", false, "", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<varn::ProcStat> stat = varn::ParseProcStat(c.line);
        ASSERT_EQ(stat.has_value(), c.parsed);
        // A rejected line has no value to look into; the remaining columns of its row are only
        // fillers.
        if (!stat)
            continue;
        EXPECT_EQ(stat->command, c.command);
        EXPECT_EQ(stat->state, c.state);
        EXPECT_EQ(stat->parent, c.parent);
        EXPECT_EQ(stat->cpu_ticks, c.cpu_ticks);
        EXPECT_EQ(stat->start_ticks, c.start_ticks);
    }
}

TEST(ProcStatTest, ReadsThisProcessAndNothingForAGoneOne) {
    std::optional<varn::ProcStat> self = varn::ReadProcStat("/proc/self/stat");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, ::getppid());
    // The process is running while it reads its own stat line.
    EXPECT_EQ(self->state, 'R');
    // Created before now, and after the system started.
    struct timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &now), 0);
    // Nanoseconds in one clock tick: at 100 ticks a second, 10000000.
    const long long tick = 1000000000LL / ::sysconf(_SC_CLK_TCK);
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_LE(self->start_ticks,
              static_cast<unsigned long long>((now.tv_sec * 1000000000LL + now.tv_nsec) / tick));
    // No process has pid 0, so the path does not exist.
    EXPECT_FALSE(varn::ReadProcStat("/proc/0/stat"));
}

} // namespace
