// The settings-file lock: an exclusive flock on /var/lock/varninfo.lock (below the root).
//
// It is re-entrant within a process: the first VLIBCFileLock takes the flock, the others only
// count, and the VLIBCFileUnlock that brings the count back to zero releases it. That count and
// the held lock are process-wide state guarded by a mutex: the one place where the platform
// keeps state, since the lock belongs to the process rather than to a call.
#include <cerrno>
#include <mutex>
#include <optional>

#include "common/diag.h"
#include "common/lock_file.h"
#include "core_internal.h"

namespace {

constexpr char kModule[] = "varncore_lock";
constexpr char kLockPath[] = "/var/lock/varninfo.lock";

struct LockState {
    std::mutex mutex;
    int depth = 0;
    std::optional<varn::LockFile> held;
};

LockState &State() {
    static LockState *state = new LockState; // never destroyed: may be used during exit
    return *state;
}

} // namespace

extern "C" {

int VLIBCFileLock(int nFlags, int nTimeout) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (nFlags != VLIBC_LOCK_SETTINGS || nTimeout < 0 || nTimeout > 24 * 3600) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        LockState &state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.depth > 0) {
            ++state.depth;
            return 0;
        }
        auto path = varncore::RootedPath(kLockPath);
        if (!path) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        auto lock = varn::LockFile::Acquire(*path, nTimeout * 1000);
        if (!lock) {
            VARN_SET_ERROR(kModule, errno == EWOULDBLOCK || errno == ENOLCK ? ERR_LOCK : ERR_OPEN);
            return -1;
        }
        state.held.emplace(std::move(*lock));
        state.depth = 1;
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
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.depth == 0) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM); // not held
            return -1;
        }
        if (--state.depth == 0)
            state.held.reset(); // closing the descriptor releases the flock
        return 0;
    });
}

} // extern "C"
