// The platform's settings-file lock (VLIBCFileLock) for a command that reads and writes several
// keys of /etc/varninfo.conf as one change. The library's whole-record writers take it again
// inside, which is allowed: the lock is re-entrant for the thread that holds it.
#pragma once

#include "cli.h"
#include "varncore.h"

namespace varncli {

inline constexpr char kSettingsLockFile[] = "/run/varn/varninfo.lock";

class SettingsLock {
public:
    SettingsLock() = default;
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
    ~SettingsLock() {
        if (held_)
            VLIBCFileUnlock(0x800);
    }

    // False, with the last error set, when the lock cannot be had in 5 seconds.
    bool Take() { return held_ = VLIBCFileLock(0x806, 5) != -1; }

private:
    bool held_ = false;
};

// Reports that the lock could not be had, before anything was written.
inline int LockFailed(const Context &ctx) {
    return Fail(ctx, {.what = "cannot take the settings-file lock " + OnDisk(kSettingsLockFile),
                      .subject = OnDisk(kSettingsLockFile),
                      .writes = {kSettingsLockFile},
                      .hint = "nothing was written"});
}

} // namespace varncli
