// The key writes gathered while the settings-file lock is held.
//
// A key write of the thread that holds the settings-file lock (settings_lock.cpp) does not
// replace its file: the first write to a file takes the file's writer lock ("<file>.lock"),
// reads it, and keeps both; every write changes that copy, every key read of the holding
// thread reads it, and the release of the lock replaces each file once with its copy. A reader
// or a crash sees all of the old keys or all of the new, never some of each. A key write that
// fails while the lock is held cancels the whole batch: the release writes nothing and fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/lock_file.h"

namespace varncore {

struct PendingFile {
    std::string path;                          // below the root
    std::optional<varn::LockFile> writer_lock; // held until the file is replaced
    std::string content;                       // the file with the gathered writes
    bool changed = false;                      // some write changed a byte of it
};

struct SettingsBatch {
    std::vector<PendingFile> files; // in the order of their first write
    bool cancelled = false;         // a key write failed: nothing is written at the release

    PendingFile *Find(const std::string &path) {
        for (PendingFile &file : files)
            if (file.path == path)
                return &file;
        return nullptr;
    }
};

// How long a key write waits for the writer lock of its file, taken by each key write (or the
// first one of a batch) while it reads, changes and replaces the file.
inline constexpr int kWriterLockWaitMs = 5000;

// The calling thread's batch while it holds the settings-file lock; null otherwise.
// (settings_lock.cpp)
SettingsBatch *HeldSettingsBatch();

// Replaces each changed file of the batch with its copy (a file no write changed is synced),
// in the batch's order, and releases the writer locks. True, or false with the last error set
// by the first file that failed; the files after it are not written. When a file was put in
// place but its directory could not be synced, the others are still written and the result is
// false with ERR_NOT_DURABLE. (settings_file.cpp)
bool WriteSettingsBatch(SettingsBatch &batch);

} // namespace varncore
