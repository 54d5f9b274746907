// The platform's settings-file lock, taken by the command around a whole-record write
// (VARNFTPConfSet, VARNTFTPConfSet take it again, which the lock allows within one thread), so
// that a lock that cannot be taken is told apart from a write that fails: nothing is written.
#pragma once

#include "varncore.h"

namespace varncli {

class SettingsLock {
public:
    SettingsLock() : held_(VLIBCFileLock(kLockFlags, kTimeoutSeconds) == 0) {}
    ~SettingsLock() {
        if (held_)
            VLIBCFileUnlock(kUnlockFlags);
    }
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;

    bool held() const { return held_; }

private:
    // The flags and the bound every writer of the settings file uses.
    static constexpr int kLockFlags = 0x806;
    static constexpr int kTimeoutSeconds = 5;
    static constexpr int kUnlockFlags = 0x800;
    bool held_;
};

} // namespace varncli
