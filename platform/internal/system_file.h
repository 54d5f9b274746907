// Replacing a system file of the appliance: the durable replacement of common/durable_file.h,
// with the file's links followed below the system root the platform maps fixed paths into
// (VARN_SYSROOT), and the platform's last-error code for the step that failed.
#pragma once

#include <string>
#include <string_view>

#include "common/durable_file.h"
#include "common/lock_file.h"
#include "varncore.h"

namespace varn {

// The directory that stands for "/" (VLIBCRootPath of "/"); "/" when no root is set.
inline std::string SystemRoot() {
    char buffer[4096];
    const char *root = VLIBCRootPath("/", buffer, sizeof buffer);
    return root != nullptr ? std::string(root) : std::string("/");
}

inline ReplaceResult ReplaceSystemFile(const std::string &path, std::string_view content,
                                       WriterLock lock) {
    return ReplaceFile(path, content, lock, SystemRoot());
}

inline void RemoveInterruptedSystemWrites(const std::string &path) {
    RemoveInterruptedWrites(path, SystemRoot());
}

// The last error code for a failed step: ERR_STAT, ERR_OPEN (the temporary file), ERR_RENAME,
// ERR_NOT_DURABLE (the new file is in place, but the directory could not be synced: a rename
// that may not survive a crash is no success either), or ERR_WRITE (writing, syncing, setting
// owner or mode, closing).
inline int ReplaceErrorCode(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::Stat:
        return ERR_STAT;
    case ReplaceStep::CreateTemp:
        return ERR_OPEN;
    case ReplaceStep::Rename:
        return ERR_RENAME;
    case ReplaceStep::SyncDir:
        return ERR_NOT_DURABLE;
    default:
        return ERR_WRITE;
    }
}

// The last error code for a lock that LockFile::Acquire could not take (its errno): ERR_LOCK
// when taking it failed (another holder all along, or no lock to give), ERR_OPEN when the lock
// file could not be opened or created (a read-only file system, a missing directory).
inline int LockErrorCode(int error) {
    return LockWaitFailed(error) ? ERR_LOCK : ERR_OPEN;
}

} // namespace varn
