// The settings-file lock (VLIBCFileLock) held by a scope, for the library's record writers and
// for a command that reads and writes several keys as one change.
//
// The key writes made while it is held are gathered and written when it is released: Release
// says whether they were; the destructor releases a lock still held (after a failure, when
// what was gathered is cancelled anyway). The lock is re-entrant for the thread that holds it,
// so a library writer may take it again inside a command's; each release writes what was
// gathered until then.
#pragma once

#include "varncore.h"

namespace varn {

inline constexpr char kSettingsLockFile[] = "/run/varn/varninfo.lock";

class SettingsLock {
public:
    static constexpr int kWaitSeconds = 5;

    SettingsLock() = default;
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
    ~SettingsLock() {
        if (held_)
            VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS);
    }

    // False, with the last error set, when the lock cannot be had in kWaitSeconds.
    bool Take() { return held_ = VLIBCFileLock(VLIBC_LOCK_SETTINGS, kWaitSeconds) != -1; }

    // Releases the lock, writing the key writes gathered under it. False, with the last error
    // set, when they could not be written (or a failed one cancelled them).
    bool Release() {
        held_ = false;
        return VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS) == 0;
    }

private:
    bool held_ = false;
};

// Runs `write` (key writes, true when they succeeded) so that it reaches the files now, while
// the caller keeps holding the settings-file lock: for a program run next that reads them. A
// nested take and release of the lock, whose release writes what was gathered. False, with
// the last error set, when the write or its release failed (nothing of it is written then).
template <typename Write> bool WriteNow(Write &&write) {
    SettingsLock step;
    if (!step.Take() || !write())
        return false;
    return step.Release();
}

} // namespace varn
