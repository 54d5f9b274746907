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

// Replaces `directory` (a descriptor of the walk, O_PATH) with a detached copy of the mounts at
// that very directory, with the mounts below it (open_tree). Made before the session enters its
// namespace: a mount of another namespace cannot be bound from inside it, a detached copy can.
// The copy is of the directory itself, whatever is renamed or swapped later.
bool DetachDirectory(UniqueFd &directory, std::string &error);

// Attaches the copy DetachDirectory made onto the existing directory `target` (move_mount), so
// that what the session enters is the directory the walk opened.
bool BindDirectory(int directory, const std::string &target, std::string &error);

} // namespace varn::confinement
