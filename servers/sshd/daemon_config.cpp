/*
 * Reads the SSH daemon's main configuration and, depth first, the files its Include lines name
 * into one flat list. ReadDaemonConfig empties the list and starts a Walk; its Read loads a file,
 * appends it and passes its lines through ForEachDirective, and Include expands a pattern and
 * calls Read again one level deeper. ConfigWords does the splitting beneath ForEachDirective. The
 * first failure ends the whole walk, with the reason in the caller's error string and the files
 * read so far still in the list.
 */
#include "sshd/daemon_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <glob.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/unique_fd.h"
#include "confinement/report_text.h"

namespace varn::sshd {
namespace {

using confinement::SystemErrorText;

// The daemon's limit of nested Include lines (SERVCONF_MAX_DEPTH).
constexpr int kIncludeDepth = 16;

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so a byte above 127 has to pass
    // through unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string DirectoryOf(const std::string &path) {
    // "/etc/ssh/sshd_config" gives "/etc/ssh", "/sshd_config" gives "/", and a name without a
    // slash gives ".".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool SameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads one file whole, refusing anything but a regular file before any read could wait.
bool ReadConfigFile(const std::string &path, ConfigFile &file, std::string &error) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is then checked on the open descriptor,
    // so the file checked is the file read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "cannot read " + path + ": " + SystemErrorText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    file.path = path;
    // Taken before the text is read: a write that lands during the read then leaves this identity
    // behind the file's later one, and a comparison can notice it.
    file.identity = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    if (ReadWholeFile(fd.get(), file.text) != ReadResult::Ok) {
        error = "cannot read " + path + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

class Walk {
public:
    // Holds references to the caller's list and error string, so both must outlive the walk. The
    // base directory comes from the main configuration and stays the same inside nested files.
    Walk(const std::string &main_config, std::vector<ConfigFile> &files, std::string &error)
        : base_(DirectoryOf(main_config)), files_(files), error_(error) {}

    bool Read(const std::string &path, int depth) {
        // The main configuration is depth 0, so a file at depth 16 is still read and one at 17 is
        // refused before it is opened.
        if (depth > kIncludeDepth) {
            error_ = path + " is included more than " + std::to_string(kIncludeDepth) +
                     " levels deep, which the SSH daemon refuses";
            return false;
        }
        ConfigFile file;
        if (!ReadConfigFile(path, file, error_))
            return false;
        // Appended before its Include lines are followed, so the main configuration is the first
        // entry and a file stands ahead of those it includes.
        files_.push_back(file); // the list grows below: `file` stays as it is
        bool read = true;
        // ForEachDirective returns nothing, so `read` carries a failure out of the visitor, whose
        // false return only stops the lines.
        ForEachDirective(file,
                         [&](int, const std::vector<std::string> &words, const std::string &) {
                             if (words.front() != "include")
                                 return true;
                             // One Include line may name several patterns. An empty one, written
                             // "", is skipped because Include looks at the pattern's first
                             // character.
                             for (size_t i = 1; i < words.size() && read; ++i)
                                 read = words[i].empty() || Include(words[i], depth);
                             return read;
                         });
        return read;
    }

private:
    bool Include(const std::string &pattern, int depth) {
        const std::string anchored =
            pattern.front() == '/' || pattern.front() == '~' ? pattern : base_ + "/" + pattern;
        // Recorded before its files are read, so a file that includes itself through the same
        // pattern ends here and not at the depth limit.
        if (!seen_.insert(anchored).second)
            return true; // the daemon reads a pattern's files once
        // The names are copied out so that the glob result can be freed before the recursion,
        // which may return early.
        std::vector<std::string> matches;
        glob_t found{};
        int globbed = ::glob(anchored.c_str(), 0, nullptr, &found);
        if (globbed == 0)
            for (size_t i = 0; i < found.gl_pathc; ++i)
                matches.emplace_back(found.gl_pathv[i]);
        ::globfree(&found);
        if (globbed != 0 && globbed != GLOB_NOMATCH) {
            error_ = "cannot expand the Include pattern " + confinement::Printable(anchored);
            return false;
        }
        for (const std::string &match : matches)
            if (!Read(match, depth + 1))
                return false;
        return true;
    }

    const std::string base_;
    std::vector<ConfigFile> &files_;
    std::string &error_;
    // Holds anchored patterns, not files: a file matched by two different patterns is listed
    // twice.
    std::set<std::string> seen_;
};

} // namespace

bool operator==(const FileIdentity &a, const FileIdentity &b) {
    // The inode's change time also tells apart a file whose content was replaced and whose
    // modification time was then set back.
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed);
}

// With `keyword`, "Port = 22" gives "Port" and "22"; without it, "Port", "=" and "22". A '#'
// begins a comment only as the line's first nonblank character; further on it is part of a word.
std::vector<std::string> ConfigWords(const std::string &line, bool keyword) {
    std::vector<std::string> words;
    size_t i = line.find_first_not_of(" \t\r");
    if (i == std::string::npos || line[i] == '#')
        return words;
    while (i < line.size()) {
        std::string word;
        // A missing closing quote takes the rest of the line, and "" gives an empty word. Text
        // right after the closing quote starts a new word, while a quote inside an unquoted word
        // is an ordinary character.
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            size_t end = close == std::string::npos ? line.size() : close;
            word = line.substr(i + 1, end - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            const char *stops = keyword && words.empty() ? " \t\r=" : " \t\r";
            size_t end = line.find_first_of(stops, i);
            end = end == std::string::npos ? line.size() : end;
            word = line.substr(i, end - i);
            i = end;
        }
        words.push_back(std::move(word));
        i = line.find_first_not_of(" \t\r", i);
        if (i == std::string::npos)
            break;
        // Only one '=' is skipped: "Port==22" gives "Port" and "=22".
        if (keyword && words.size() == 1 && line[i] == '=') {
            i = line.find_first_not_of(" \t\r", i + 1);
            if (i == std::string::npos)
                break;
        }
    }
    return words;
}

bool ReadDaemonConfig(const std::string &main_config, std::vector<ConfigFile> &files,
                      std::string &error) {
    files.clear();
    return Walk(main_config, files, error).Read(main_config, 0);
}

void ForEachDirective(const ConfigFile &file, const DirectiveVisit &visit) {
    std::istringstream in(file.text);
    std::string line;
    // Blank lines and comments are counted too, so the number is the line's place in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> words = ConfigWords(line, true);
        if (words.empty())
            continue;
        words.front() = Lower(words.front());
        if (!visit(number, words, line))
            return;
    }
}

} // namespace varn::sshd
