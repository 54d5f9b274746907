/*
 * Builds the text of the SFTP fragment and looks for reasons why the configuration around it would
 * not confine logins. Two text scans walk files and their includes through one line splitter: one
 * looks through the daemon's configuration for a competing ChrootDirectory line, the other through
 * the PAM service file for the session module. A separate check reads the settings the daemon's
 * own program reports for a probe connection. The checks return a problem in words, or nothing
 * when they find none, and change no file. They share no state, so the caller chooses their order.
 */
#include "sshd/sftp_fragment.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <glob.h>
#include <sys/stat.h>
#include <vector>

#include "confinement/report_text.h"
#include "sshd/sshd_check.h"

namespace varn::sshd {
namespace {

using confinement::Printable;

// The daemon's limit of nested Include lines, and ours of nested PAM includes.
constexpr int kIncludeDepth = 16;

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char holding a non-ASCII byte can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Quoted(const std::string &text) {
    return "'" + Printable(text) + "'";
}

// A line's words, split at blanks; a word in double quotes keeps its blanks. With `keyword`
// the first word also ends at '=' and one '=' may stand between it and the rest, as the SSH
// daemon reads "Keyword=value". Nothing for a blank line or a comment.
std::vector<std::string> Words(const std::string &line, bool keyword) {
    std::vector<std::string> words;
    size_t i = line.find_first_not_of(" \t\r");
    // '#' starts a comment only as the line's first non-blank character.
    if (i == std::string::npos || line[i] == '#')
        return words;
    while (i < line.size()) {
        std::string word;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            // A quote that is never closed takes the rest of the line. An empty pair of quotes
            // yields an empty word, so callers must not assume that a word has a first character.
            size_t end = close == std::string::npos ? line.size() : close;
            word = line.substr(i + 1, end - i - 1);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            // '=' ends only the first word, so later words keep theirs. "Keyword=a=b" gives
            // "Keyword" and "a=b".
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
        // Handles "Include = a b": the scan stands on '=' after the first word, steps over it and
        // the blanks behind it, and goes on at "a".
        if (keyword && words.size() == 1 && line[i] == '=') {
            i = line.find_first_not_of(" \t\r", i + 1);
            if (i == std::string::npos)
                break;
        }
    }
    return words;
}

// Compares device and inode rather than the names, so a file reached through a link or another
// spelling of its path is still recognised. False when either file cannot be examined.
bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// "/etc/ssh/sshd_config" gives "/etc/ssh", "/sshd_config" gives "/", and a bare "sshd_config"
// gives ".".
std::string DirectoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The files an Include pattern names, in the daemon's order (glob sorts them).
std::vector<std::string> IncludedFiles(const std::string &pattern, const std::string &base) {
    std::string path = !pattern.empty() && pattern.front() == '/' ? pattern : base + "/" + pattern;
    std::vector<std::string> files;
    // Zeroed so that globfree below is given a defined structure whatever glob returns. A pattern
    // that matches nothing makes glob return an error, which leaves the list empty.
    glob_t found{};
    if (::glob(path.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            files.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return files;
}

// Scans `file` and what it includes for a ChrootDirectory line.
std::optional<std::string> ChrootIn(const std::string &file, const std::string &fragment,
                                    const std::string &base, int depth) {
    // The fragment has a ChrootDirectory line of its own, so without the SameFile test it would be
    // reported as its own rival. The depth limit ends the recursion when files include each other.
    if (depth > kIncludeDepth || SameFile(file, fragment))
        return std::nullopt;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> words = Words(line, true);
        if (words.empty())
            continue;
        std::string keyword = Lower(words.front());
        // The line counts wherever it stands and whatever its value: neither the Match block
        // around it nor its argument is looked at.
        if (keyword == "chrootdirectory")
            return file + " sets ChrootDirectory itself (line " + std::to_string(number) +
                   "), which would take the place of the session's root for some logins";
        if (keyword != "include")
            continue;
        // One Include line may name several patterns. They are followed in order, and the first
        // problem found ends the whole scan.
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i].empty())
                continue;
            // `base` is handed down unchanged, so a relative pattern in a nested file is still
            // resolved against the main configuration's directory, not the nested file's.
            for (const std::string &included : IncludedFiles(words[i], base))
                if (auto problem = ChrootIn(included, fragment, base, depth + 1))
                    return problem;
        }
    }
    return std::nullopt;
}

// Accepts an absolute path made of listed characters only. This keeps out blanks, quotes, '#', the
// '%' of the daemon's tokens, and a newline, which would start a configuration line of its own.
bool PlainPath(const std::string &path) {
    return !path.empty() && path.front() == '/' &&
           std::all_of(path.begin(), path.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
           });
}

// What a PAM file's session stack does with the module.
struct ModuleUse {
    // Once set it is never cleared, and it ends the loops of all the nested scans.
    bool required = false;
    std::string weak; // where it is run but not required, in words
};

std::string Basename(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the file's session lines (and the files it includes) for the module.
void ScanPam(const std::string &file, int depth, ModuleUse &use) {
    if (depth > kIncludeDepth)
        return;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line) && !use.required; ++number) {
        std::vector<std::string> words = Words(line, false);
        if (words.empty())
            continue;
        // Tested ahead of the type because this line has none: the included file may hold lines of
        // every type, its session lines among them.
        if (words[0] == "@include") {
            if (words.size() > 1)
                ScanPam(DirectoryOf(file) + "/" + words[1], depth + 1, use);
            continue;
        }
        std::string type = Lower(words[0]);
        // PAM allows '-' before the type, so "-session" is read as "session".
        if (!type.empty() && type.front() == '-')
            type.erase(0, 1);
        if (type != "session" || words.size() < 3)
            continue;
        // A control in brackets may hold blanks: "[success=ok default=bad]".
        size_t module = 2;
        std::string control = words[1];
        // For "session [success=ok default=bad] pam_x.so" the control starts as "[success=ok",
        // takes in words[2], and `module` moves to 3, the module's name. If the bracket never
        // closes, `module` reaches the end and the line is skipped below.
        if (!control.empty() && control.front() == '[')
            while (control.back() != ']' && module < words.size())
                control += " " + words[module++];
        if (module >= words.size())
            continue;
        if (control == "include" || control == "substack") {
            const std::string &name = words[module];
            ScanPam(!name.empty() && name.front() == '/' ? name : DirectoryOf(file) + "/" + name,
                    depth + 1, use);
            continue;
        }
        // Only the last part of the path is compared, so the module also counts when it is given
        // with its directory.
        if (Basename(words[module]) != kSessionModule)
            continue;
        // Only these two words count as required. A bracketed control is not interpreted, so it is
        // recorded as weak whatever its actions are. Only the first weak use is kept for the
        // message, and a required one found later still settles the matter.
        if (control == "required" || control == "requisite") {
            use.required = true;
        } else if (use.weak.empty()) {
            use.weak = file + " runs the session module " + kSessionModule + " as " +
                       Quoted(control) + " (line " + std::to_string(number) + ")";
        }
    }
}

} // namespace

bool FragmentText(const std::string &session_root, int port, std::string &text,
                  std::string &error) {
    if (!PlainPath(session_root)) {
        error = "the session's root " + Quoted(session_root) +
                " cannot be written into the SSH daemon's configuration as it stands";
        return false;
    }
    // Port comes before "Match all" because the daemon does not accept it inside a Match block.
    // `text` is assigned only on success, and `error` only on failure.
    text = "# SFTP settings of the appliance, written by varnsshdutils. Changes made here are\n"
           "# lost at the next reload.\n"
           "Port " +
           std::to_string(port) +
           "\n"
           "\n"
           "# Every login enters the root that the session module pam_varnsftp prepares for it\n"
           "# at the login, from the chroot rules at that moment: the confining directory, or\n"
           "# the whole system for a login no rule confines. The first matching block decides,\n"
           "# so this one comes ahead of the main configuration's.\n"
           "Match all\n"
           "\tChrootDirectory " +
           session_root + "\n";
    return true;
}

// `lport` carries the SFTP port so that Match blocks that test the local port are judged as for a
// real SFTP login.
std::string ProbeConnection(int port) {
    return "user=varn-sftp-probe,host=localhost,addr=127.0.0.1,laddr=127.0.0.1,lport=" +
           std::to_string(port);
}

std::optional<std::string> EffectiveConfigProblem(const std::string &sshd_output,
                                                  const std::string &session_root) {
    auto chroot = SettingValues(sshd_output, "chrootdirectory");
    // The comparison is exact, character by character, so the fragment and this check must be
    // given the same spelling of the root.
    if (chroot.empty() || chroot.front() != session_root)
        return "it gives a login ChrootDirectory " +
               Printable(chroot.empty() ? std::string("none") : chroot.front()) + " instead of " +
               Printable(session_root) +
               " (it must include the fragment ahead of its own settings and Match blocks)";
    auto pam = SettingValues(sshd_output, "usepam");
    if (pam.empty() || Lower(pam.front()) != "yes")
        return std::string("it does not authenticate through PAM (UsePAM yes is needed for the "
                           "session module)");
    bool internal = false;
    for (const std::string &value : SettingValues(sshd_output, "subsystem")) {
        std::vector<std::string> words = Words(value, false);
        // Words after the second are accepted, so "sftp internal-sftp -l INFO" passes, while "sftp
        // /usr/lib/sftp-server" does not.
        internal =
            internal || (words.size() >= 2 && words[0] == "sftp" && words[1] == "internal-sftp");
    }
    if (!internal)
        return std::string("it does not serve SFTP with the daemon's built-in server "
                           "(Subsystem sftp internal-sftp is needed: no program can run in a "
                           "confined root)");
    return std::nullopt;
}

// Complements the probe, which shows the settings of a single login: a ChrootDirectory in a "Match
// User" block for somebody else would not appear there, but is found in the text.
std::optional<std::string> OverridingChroot(const std::string &main_config,
                                            const std::string &fragment) {
    return ChrootIn(main_config, fragment, DirectoryOf(main_config), 0);
}

std::optional<std::string> SessionModuleProblem(const std::string &pam_file) {
    // Tells an unreadable service file from one that lacks the module. Files it includes get no
    // such test: one that cannot be opened just adds no lines.
    if (!std::ifstream(pam_file))
        return pam_file + " cannot be read";
    ModuleUse use;
    ScanPam(pam_file, 0, use);
    if (use.required)
        return std::nullopt;
    // A weak use is reported in preference to a missing module, since it names the file and line
    // to change.
    if (!use.weak.empty())
        return use.weak + ": a login whose session it cannot prepare would go on; it must be " +
               "'required'";
    return pam_file + " does not run the session module " + kSessionModule +
           " (a line \"session required " + kSessionModule + "\")";
}

} // namespace varn::sshd
