// Durable, atomic replacement of a whole file, and the reading of one.
//
// The new content goes to a temporary file "<name>.XXXXXX" in the same directory (mode 0600,
// O_CLOEXEC), is written whole, flushed with fsync and given the old file's owner, group and
// mode, then renamed over the target; finally the directory is synced so that the rename
// itself survives a crash. On failure the old file is untouched and the temporary file is
// removed.
//
// A file that is a symbolic link (an appliance keeps files of /etc as links into a persistent
// store) has its final target replaced and the link stays. Links are followed as the kernel
// would below the system root the caller gives (the directory that stands for "/"): an absolute
// target and ".." are taken below that root, and a chain of more than 40 links, a loop among
// them, is refused.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace varn {

// The step of a replacement that failed, so that callers can report it in their own terms.
enum class ReplaceStep {
    None,
    Stat,       // the existing file's status could not be read, or its links not followed
    CreateTemp, // the temporary file could not be created
    Write,      // writing the content failed
    Sync,       // fsync of the temporary file failed
    Chown,      // giving it the old file's owner and group failed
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

// Whether the caller holds the lock that every writer of the file takes around its
// replacement.
enum class WriterLock {
    NotHeld, // other writers may be replacing the file meanwhile
    // No other writer runs: temporary files of the file's own name pattern beside it were left
    // by writers killed before their rename, and are removed. Only regular files of the
    // effective user with that exact pattern go, never another file's.
    Held,
};

// Replaces `path` (its final target when it is a link) with `content`. The new file keeps the
// old file's mode & 07777, owner and group, or gets 0666 & ~umask when no file exists yet.
// `system_root` is the directory below which the path's links are followed: empty or "/" for
// the real root; a path outside it has its links followed from "/".
ReplaceResult ReplaceFile(const std::string &path, std::string_view content, WriterLock lock,
                          std::string_view system_root);

// The owner, group and mode a replacement gets instead of the old file's (a private key's file
// that must be root's and 0600, whatever the file it replaces was).
struct FileOwnership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// ReplaceFile, the new file given `ownership` before it is moved into place.
ReplaceResult ReplaceFile(const std::string &path, std::string_view content, WriterLock lock,
                          std::string_view system_root, const FileOwnership &ownership);

// Removes the temporary files that writers of `path` (its final target when it is a link)
// killed before their rename left beside it, as a replacement under WriterLock::Held does: for
// a writer that holds the lock and finds the file as it would write it, so replaces nothing.
void RemoveInterruptedWrites(const std::string &path, std::string_view system_root);

enum class ReadResult {
    Ok,
    Missing,    // the file, or a directory on its path, does not exist
    OpenFailed, // the file could not be opened
    NotRegular, // the file is not a regular file (a FIFO, a device, a directory): never opened
                // to be read
    ReadFailed,
};

// Opens `path` to read it: the one way files are opened for reading (the settings, rule and
// share files included). A file that is not a regular file is refused at once: a FIFO in place
// of the settings file would hold every reader in open() until a writer came (every login's
// privileged process, forever), and a device or a directory holds nothing a reader means. So
// the file is opened with O_NONBLOCK (an open of a FIFO then waits for nobody), its status
// decides, and O_NONBLOCK is cleared again. Links are followed: a system file may be a link,
// whose target its writers replace (ReplaceFile). `fd` is valid for Ok only; errno is set on
// every other result (NotRegular: EISDIR for a directory, EINVAL for anything else).
ReadResult OpenForReading(const std::string &path, UniqueFd &fd);

// What a file of type `mode` is, in words: "a FIFO", "a directory", "a regular file", ...
const char *FileTypeWords(mode_t mode);

// Reads a whole file into `content`, with one buffer sized from the file's status; errno is set
// on every result but Ok. A missing file (or a missing directory on its path) is Missing; the
// file is opened with OpenForReading.
ReadResult ReadWholeFile(const std::string &path, std::string &content);
// The same from a descriptor open for reading, from its current offset: Ok or ReadFailed.
// `spare` bytes of room are left beyond the content, for a caller that will add to it.
ReadResult ReadWholeFile(int fd, std::string &content, size_t spare = 0);

// The process's file creation mask, read without changing it.
mode_t CurrentUmask();

} // namespace varn
