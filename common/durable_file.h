// Durable, atomic replacement of a whole file.
//
// The new content goes to a temporary file in the same directory (mode 0600, O_CLOEXEC), is
// written whole, flushed with fsync and given its final mode, then renamed over the target;
// finally the directory is synced so that the rename itself survives a crash. On failure the
// old file is untouched and the temporary file is removed.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace varn {

// The step of a replacement that failed, so that callers can report it in their own terms.
enum class ReplaceStep {
    None,
    Stat,       // the existing file's status could not be read
    CreateTemp, // the temporary file could not be created
    Write,      // writing the content failed
    Sync,       // fsync of the temporary file failed
    Chmod,      // setting the final mode failed
    Close,      // closing the temporary file failed
    Rename,     // moving it into place failed
    SyncDir,    // syncing the directory after the rename failed (the new file is in place)
};

struct ReplaceResult {
    ReplaceStep failed = ReplaceStep::None;
    int error = 0; // errno of the failing step
    explicit operator bool() const { return failed == ReplaceStep::None; }
};

// Replaces `path` with `content`. The new file keeps the old file's mode & 07777, or gets
// 0666 & ~umask when no file exists yet.
ReplaceResult ReplaceFile(const std::string &path, std::string_view content);

// The last error code for a failed step: ERR_STAT, ERR_OPEN (the temporary file), ERR_RENAME,
// or ERR_WRITE (writing, syncing, setting the mode, closing, syncing the directory: a rename
// that may not survive a crash is no success either).
int ReplaceErrorCode(ReplaceStep step);

enum class ReadResult { Ok, Missing, OpenFailed, ReadFailed };

// Reads a whole file into `content`, with one buffer sized from the file's status; errno is set
// on every result but Ok. A missing file (or a missing directory on its path) is Missing.
ReadResult ReadWholeFile(const std::string &path, std::string &content);
// The same from a descriptor open for reading, from its current offset: Ok or ReadFailed.
// `spare` bytes of room are left beyond the content, for a caller that will add to it.
ReadResult ReadWholeFile(int fd, std::string &content, size_t spare = 0);

// The process's file creation mask, read without changing it.
mode_t CurrentUmask();

} // namespace varn
