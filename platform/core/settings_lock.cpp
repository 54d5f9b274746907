// The settings-file lock: an exclusive flock on /run/varn/varninfo.lock (below the root).
//
// /run/varn is a directory only root can write (created 0755 when missing), so no other user
// can hold the lock or plant a link in its place. The lock belongs to one thread at a time and
// is re-entrant for that thread only: its first VLIBCFileLock takes the flock, its later ones
// only count, and the VLIBCFileUnlock that brings the count back to zero releases it. Another
// thread of the same process waits for the holder, bounded by its own timeout, exactly as
// another process waits for the flock; waiting threads get the lock in the order they asked,
// so that a thread that asks again at once cannot keep the others out. The holder, its count,
// the waiting threads, the held lock and the holder's gathered key writes are process-wide
// state guarded by a mutex: the one place where the platform keeps state, since the lock
// belongs to the process's threads rather than to a call.
//
// The key writes the holder makes are gathered (settings_batch.h) and written by each of its
// VLIBCFileUnlock calls, before the flock goes: a record written under the lock is one
// replacement of its file. The unlock reports what became of them: -1 with the writer's last
// error when they could not be written, -1 leaving the last error of the failed key write when
// one failed and cancelled them. The lock is released either way.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/lock_file.h"
#include "core_internal.h"
#include "platform/internal/diag.h"
#include "settings_batch.h"

namespace {

constexpr char kModule[] = "varncore_lock";
constexpr char kLockDirectory[] = "/run/varn";
constexpr char kLockPath[] = "/run/varn/varninfo.lock";

using Clock = std::chrono::steady_clock;

struct LockState {
    std::mutex mutex;
    std::condition_variable handed_on; // `owner` changed
    // The thread that holds the lock or is taking the flock for it; none while it is free.
    std::optional<std::thread::id> owner;
    int depth = 0; // the owner's VLIBCFileLock calls not yet undone; 0 while it takes the flock
    std::deque<std::thread::id> waiting; // threads waiting for the owner, in arrival order
    std::optional<varn::LockFile> held;
    varncore::SettingsBatch batch; // the owner's gathered key writes; only the owner uses it
};

LockState &State() {
    static LockState *state = new LockState; // never destroyed: may be used during exit
    return *state;
}

// Gives the lock to the thread that has waited longest, or to none. The mutex is held.
void HandOn(LockState &state) {
    state.owner.reset();
    if (!state.waiting.empty()) {
        state.owner = state.waiting.front();
        state.waiting.pop_front();
    }
    state.handed_on.notify_all();
}

// Hands the lock on unless dismissed: whatever way a taking of the flock ends without the
// lock, an exception included, the threads waiting for it go on.
class HandOnUnlessTaken {
public:
    explicit HandOnUnlessTaken(LockState &state) : state_(state) {}
    ~HandOnUnlessTaken() {
        if (!taken_) {
            std::lock_guard<std::mutex> guard(state_.mutex);
            HandOn(state_);
        }
    }
    HandOnUnlessTaken(const HandOnUnlessTaken &) = delete;
    HandOnUnlessTaken &operator=(const HandOnUnlessTaken &) = delete;
    void Taken() { taken_ = true; }

private:
    LockState &state_;
    bool taken_ = false;
};

// Takes the flock into `lock`, waiting until `deadline`. Returns 0, or the last error's code.
int TakeFlock(Clock::time_point deadline, std::optional<varn::LockFile> &lock) {
    auto directory = varncore::RootedPath(kLockDirectory);
    auto path = varncore::RootedPath(kLockPath);
    if (!directory || !path)
        return ERR_BAD_PARAM;
    if (!varn::MakeLockDirectory(*directory))
        return ERR_OPEN;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    lock = varn::LockFile::Acquire(*path, static_cast<int>(std::max<long>(left.count(), 0)));
    if (!lock)
        return errno == EWOULDBLOCK || errno == ENOLCK ? ERR_LOCK : ERR_OPEN;
    return 0;
}

// Undoes one VLIBCFileLock of the owner when it goes, whichever way the unlock ends.
class ReleaseOneLevel {
public:
    explicit ReleaseOneLevel(LockState &state) : state_(state) {}
    ~ReleaseOneLevel() {
        std::lock_guard<std::mutex> guard(state_.mutex);
        if (--state_.depth == 0) {
            state_.held.reset(); // closing the descriptor releases the flock
            HandOn(state_);
        }
    }
    ReleaseOneLevel(const ReleaseOneLevel &) = delete;
    ReleaseOneLevel &operator=(const ReleaseOneLevel &) = delete;

private:
    LockState &state_;
};

} // namespace

varncore::SettingsBatch *varncore::HeldSettingsBatch() {
    LockState &state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.owner == std::this_thread::get_id() && state.depth > 0)
        return &state.batch;
    return nullptr;
}

extern "C" {

int VLIBCFileLock(int nFlags, int nTimeout) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (nFlags != VLIBC_LOCK_SETTINGS || nTimeout < 0 || nTimeout > 24 * 3600) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(nTimeout);
        const auto self = std::this_thread::get_id();
        LockState &state = State();
        std::unique_lock<std::mutex> guard(state.mutex);
        if (state.owner == self) {
            ++state.depth;
            return 0;
        }
        if (!state.owner) {
            state.owner = self;
        } else {
            state.waiting.push_back(self);
            if (!state.handed_on.wait_until(guard, deadline, [&] { return state.owner == self; })) {
                state.waiting.erase(std::find(state.waiting.begin(), state.waiting.end(), self));
                VARN_SET_ERROR(kModule, ERR_LOCK); // another thread held it all along
                return -1;
            }
        }
        // This thread's now; the flock is taken without the mutex, so that other threads can
        // meanwhile queue up and time out on their own bounds.
        guard.unlock();
        HandOnUnlessTaken hand_on(state);
        std::optional<varn::LockFile> lock;
        if (int error = TakeFlock(deadline, lock)) {
            VARN_SET_ERROR(kModule, error);
            return -1;
        }
        guard.lock();
        state.held = std::move(lock);
        state.depth = 1;
        hand_on.Taken();
        return 0;
    });
}

int VLIBCFileUnlock(int nFlags) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (nFlags != VLIBC_UNLOCK_SETTINGS) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        LockState &state = State();
        varncore::SettingsBatch batch;
        {
            std::lock_guard<std::mutex> guard(state.mutex);
            if (state.owner != std::this_thread::get_id() || state.depth == 0) {
                VARN_SET_ERROR(kModule, ERR_BAD_PARAM); // not held by this thread
                return -1;
            }
            batch = std::move(state.batch);
            state.batch = {};
        }
        // Written while the lock is still this thread's, without the mutex, which every key
        // read of the process takes.
        ReleaseOneLevel release(state);
        if (batch.cancelled)
            return -1;
        return varncore::WriteSettingsBatch(batch) ? 0 : -1;
    });
}

} // extern "C"
