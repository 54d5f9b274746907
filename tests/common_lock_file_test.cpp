// Lock files: waiters are served in the order they came, a killed waiter holds nobody up,
// every wait ends within its bound, and the holder can be named.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/lock_file.h"
#include "support/sysroot.h"
#include "support/waits.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class LockFileTest : public varntest::SysRootTest {
protected:
    std::string lock_;

    void SetUp() override {
        varntest::SysRootTest::SetUp();
        ASSERT_TRUE(varn::MakeLockDirectory(Path("/run/varn")));
        lock_ = Path("/run/varn/test.lock");
    }

    // The next ticket the queue will hand out: the counter in the lock file's first bytes.
    uint64_t NextTicket() const {
        int fd = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t next = 0;
        if (fd >= 0) {
            if (::pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next))
                next = 0;
            ::close(fd);
        }
        return next;
    }

    // A child that waits for the lock (at most `wait_ms`), then writes its number to `out`,
    // holds the lock for `hold` and lets it go; exits 0 when it had the lock.
    pid_t Waiter(int number, int out, int wait_ms, milliseconds hold) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto lock = varn::LockFile::Acquire(lock_, wait_ms);
            if (!lock)
                ::_exit(1);
            char byte = static_cast<char>(number);
            if (::write(out, &byte, 1) != 1)
                ::_exit(2);
            std::this_thread::sleep_for(hold);
            ::_exit(0);
        }
        return pid;
    }

    // Starts a waiter and returns once it has drawn its ticket, so that the next one comes
    // after it.
    pid_t QueuedWaiter(int number, int out, milliseconds hold) {
        uint64_t before = NextTicket();
        pid_t pid = Waiter(number, out, 20000, hold);
        EXPECT_TRUE(varntest::WaitUntil([&] { return NextTicket() > before; }))
            << "waiter " << number << " drew no ticket";
        return pid;
    }

    // A child that holds the lock until Release (a fork of a holder would share its lock).
    class Holder {
    public:
        explicit Holder(const std::string &path) {
            int ready[2];
            if (::pipe(ready) != 0 || ::pipe(release_) != 0)
                return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(release_[1]);
                auto lock = varn::LockFile::Acquire(path, 1000);
                char byte = lock ? 'y' : 'n';
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(release_[0], &byte, 1); // a byte, not the end: forks share it
                ::_exit(0);
            }
            ::close(release_[0]);
            char byte = 'n';
            held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
            ::close(ready[0]);
            ::close(ready[1]);
        }
        ~Holder() { Release(); }
        bool held() const { return held_; }
        pid_t pid() const { return pid_; }
        void Release() {
            if (pid_ <= 0)
                return;
            char byte = 'r';
            (void)!::write(release_[1], &byte, 1);
            ::close(release_[1]);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }

    private:
        pid_t pid_ = -1;
        int release_[2] = {-1, -1};
        bool held_ = false;
    };

    static int ExitStatus(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Twelve waiters queued behind a holder get the lock in the order they came, also when one of
// them is killed while it waits and another gives up: neither holds the rest up.
TEST_F(LockFileTest, WaitersAreServedInArrivalOrderAndAGoneWaiterHoldsNobodyUp) {
    Holder held(lock_);
    ASSERT_TRUE(held.held());
    int order[2];
    ASSERT_EQ(::pipe(order), 0);
    std::vector<pid_t> waiters;
    constexpr int kWaiters = 12, kKilled = 4, kGivesUp = 7;
    for (int i = 0; i < kWaiters; ++i) {
        if (i == kGivesUp) {
            uint64_t before = NextTicket();
            waiters.push_back(Waiter(i, order[1], 300, milliseconds(0)));
            ASSERT_TRUE(varntest::WaitUntil([&] { return NextTicket() > before; }));
        } else {
            waiters.push_back(QueuedWaiter(i, order[1], milliseconds(10)));
        }
    }
    ::kill(waiters[kKilled], SIGKILL);
    EXPECT_EQ(ExitStatus(waiters[kKilled]), 128 + SIGKILL);
    EXPECT_EQ(ExitStatus(waiters[kGivesUp]), 1) << "its 300 ms ran out behind the holder";
    held.Release();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) {
        if (i == kKilled || i == kGivesUp)
            continue;
        expected.push_back(i);
        EXPECT_EQ(ExitStatus(waiters[static_cast<size_t>(i)]), 0) << "waiter " << i;
    }
    ::close(order[1]);
    std::vector<int> served;
    char byte;
    while (::read(order[0], &byte, 1) == 1)
        served.push_back(byte);
    ::close(order[0]);
    EXPECT_EQ(served, expected);
}

// Busy takers that release and ask again at once cannot keep a waiter out: while it waits, each
// of them has the lock at most once more (the holds queued ahead of it), however long it waits.
TEST_F(LockFileTest, AWaitIsBoundedByTheQueueAheadOfIt) {
    constexpr int kTakers = 8, kRounds = 10;
    constexpr auto kHold = milliseconds(5);
    // The takers' holds so far, counted in memory they share with the test.
    void *shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *holds = new (shared) std::atomic<int>(0);
    std::vector<pid_t> takers;
    for (int i = 0; i < kTakers; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto until = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < until) {
                auto lock = varn::LockFile::Acquire(lock_, 10000);
                if (!lock)
                    ::_exit(1);
                ++*holds;
                std::this_thread::sleep_for(kHold);
            }
            ::_exit(0);
        }
        takers.push_back(pid);
    }
    ASSERT_TRUE(varntest::WaitUntil([&] { return *holds >= kTakers; })) << "the takers are at it";
    int most_ahead = 0;
    double worst = 0;
    for (int round = 0; round < kRounds; ++round) {
        int before = *holds;
        auto start = Clock::now();
        auto lock = varn::LockFile::Acquire(lock_, 10000);
        worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
        ASSERT_TRUE(lock) << "round " << round;
        most_ahead = std::max(most_ahead, *holds - before);
    }
    for (pid_t pid : takers)
        EXPECT_EQ(ExitStatus(pid), 0);
    ::munmap(shared, sizeof(std::atomic<int>));
    std::printf("lock fairness: %d busy takers holding %lld ms each, %d waits: at most %d holds "
                "ahead of a waiter, worst wait %.3f s\n",
                kTakers, static_cast<long long>(kHold.count()), kRounds, most_ahead, worst);
    RecordProperty("most_holds_ahead", most_ahead);
    RecordProperty("worst_wait_ms", static_cast<int>(worst * 1000));
    // The holder at the moment of asking, and each other taker once.
    EXPECT_LE(most_ahead, kTakers);
}

// A wait that runs out ends within its bound, with EWOULDBLOCK; the holder is named; a lock
// file that cannot be created says why, not that it waited.
TEST_F(LockFileTest, AWaitEndsWithinItsBoundTheHolderIsNamedAndAnUnopenableFileIsNoTimeout) {
    Holder holder(lock_);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(varn::LockHolder(lock_), holder.pid());

    auto start = Clock::now();
    errno = 0;
    EXPECT_FALSE(varn::LockFile::Acquire(lock_, 400));
    int error = errno;
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_TRUE(varn::LockWaitFailed(error));
    EXPECT_GE(waited, 0.4);
    EXPECT_LT(waited, 0.4 + 1.0) << "the wait overran its bound";

    holder.Release();
    EXPECT_EQ(varn::LockHolder(lock_), std::nullopt);
    EXPECT_TRUE(varn::LockFile::Acquire(lock_, 0)) << "free again: one try suffices";

    errno = 0;
    EXPECT_FALSE(varn::LockFile::Acquire(Path("/run/missing/test.lock"), 1000));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(varn::LockWaitFailed(ENOENT));
    EXPECT_FALSE(varn::LockWaitFailed(EROFS));
}

} // namespace
