// Replacing a system file of the appliance: the durable replacement of common/durable_file.h,
// with the file's links followed below the system root the platform maps fixed paths into
// (VARN_SYSROOT), and the platform's last-error code for the step that failed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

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

// What tells one version of a system file from the next: every replacement is a new file
// renamed over the old one, with its own inode and change time. Equal for two missing files.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    long change_sec = 0, change_nsec = 0;
    bool operator==(const FileVersion &) const = default;
};

inline FileVersion VersionOf(const char *system_path) {
    char path[4096];
    struct stat st;
    if (VLIBCRootPath(system_path, path, sizeof path) == nullptr || ::stat(path, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino, static_cast<long>(st.st_ctim.tv_sec),
            static_cast<long>(st.st_ctim.tv_nsec)};
}

// Runs `read` (several reads of the files, true when they succeeded) again while one of the files
// was replaced during it, at most `attempts` times: a reader that takes no lock then sees one
// version of each file, a record of several keys whole, unless the files are replaced during
// every attempt. Returns what the last run of `read` returned.
template <typename Read>
bool ReadOneVersion(std::initializer_list<const char *> system_paths, Read &&read,
                    int attempts = 20) {
    for (int attempt = 1;; ++attempt) {
        std::vector<FileVersion> before;
        for (const char *path : system_paths)
            before.push_back(VersionOf(path));
        if (!read())
            return false;
        bool same = true;
        size_t i = 0;
        for (const char *path : system_paths)
            same = same && VersionOf(path) == before[i++];
        if (same || attempt == attempts)
            return true;
    }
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
