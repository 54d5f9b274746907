// A login session's own mount namespace, in which the session's root is prepared.
//
// The servers' session modules run in the server's per-connection privileged process, after
// the password and before the server forks the process that enters the session's root; that
// process inherits the namespace. In it, mounts of the host still appear (the namespace is a
// slave of the host's), but nothing mounted here reaches the host or another session: the bind
// of one session's directory is seen by that session only, and the session directory (a fixed
// path the server's configuration names) holds a fresh tmpfs of the session's own.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace varn::confinement {

// Enters a mount namespace of this process's own, a slave of the host's, and mounts a tmpfs
// (owned by root, mode 0755) on `session_dir`, which must exist. False, with `error` in words.
bool EnterSessionNamespace(const std::string &session_dir, std::string &error);

// Makes `path` a directory owned by root, mode 0755 (in the session's tmpfs).
bool MakeSessionDirectory(const std::string &path, std::string &error);

// Writes `content` as the file `path`, owned by root, mode 0644 (in the session's tmpfs).
bool WriteSessionFile(const std::string &path, const std::string &content, std::string &error);

// A copy of the directory open as `directory` (a descriptor of the walk, O_PATH), with the
// mounts below it, detached from every mount namespace: a bind takes only a mount of the
// caller's own namespace or one that belongs to none, and the walk opened the directory before
// the session entered its own. Made before EnterSessionNamespace; the copy is of that very
// directory, whatever is renamed or swapped afterwards. Empty, with `error`, when it cannot be
// made.
UniqueFd DetachDirectory(int directory, std::string &error);

// Mounts the detached copy `directory` (DetachDirectory) onto the existing directory `target`
// in the session's namespace, so that what the session enters is the directory the walk
// opened.
bool BindDirectory(int directory, const std::string &target, std::string &error);

} // namespace varn::confinement
