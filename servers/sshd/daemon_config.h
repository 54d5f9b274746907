// The files of the SSH daemon's configuration, read as the daemon reads them: its main
// configuration and every file an Include line names, in the daemon's order.
//
// The daemon (OpenSSH 9.2, servconf.c) anchors an Include pattern that is neither absolute nor
// starts with '~' in its configuration directory (/etc/ssh: here the main configuration's own
// directory, so that a system root stands for "/"), expands it with glob(3), sorted, and reads
// each file it names where the Include line stands, in a Match block too, at most 16 levels
// deep; a pattern it has met before is taken from what it read then, and one that matches
// nothing includes nothing. The reload's checks and the session module's comparison with what
// was checked both read the configuration through this one walk.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace varn::sshd {

// The daemon's main configuration (taken below VARN_SYSROOT when it is set).
inline constexpr char kMainConfigPath[] = "/etc/ssh/sshd_config";

// What tells one state of a file from another without reading it: which file it is, its size,
// and when its content and its inode last changed.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
};

bool operator==(const FileIdentity &a, const FileIdentity &b);
inline bool operator!=(const FileIdentity &a, const FileIdentity &b) {
    return !(a == b);
}

struct ConfigFile {
    std::string path; // as the daemon names it (the main path, or what glob returned)
    FileIdentity identity;
    std::string text;
};

// A line's words, split at blanks; a word in double quotes keeps its blanks. With `keyword`
// the first word also ends at '=' and one '=' may stand between it and the rest, as the daemon
// reads "Keyword=value". Nothing for a blank line or a comment.
std::vector<std::string> ConfigWords(const std::string &line, bool keyword);

// The main configuration `main_config` and the files it includes, in the daemon's order. False,
// with `error` in words, when one of them cannot be read or is not a regular file (a FIFO is
// never waited on), or when the includes nest deeper than the daemon allows.
bool ReadDaemonConfig(const std::string &main_config, std::vector<ConfigFile> &files,
                      std::string &error);

// Calls `visit` with the number, the words (ConfigWords, the keyword in lower case) and the
// text of each line of `file` that holds any, in order, until it returns false.
using DirectiveVisit =
    std::function<bool(int number, const std::vector<std::string> &words, const std::string &line)>;
void ForEachDirective(const ConfigFile &file, const DirectiveVisit &visit);

} // namespace varn::sshd
