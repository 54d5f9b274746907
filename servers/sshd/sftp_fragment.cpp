/*
 * Writes the SFTP fragment of the SSH daemon's configuration and checks that the daemon's
 * surroundings let it take effect. FragmentText makes the text; EffectiveConfigProblem then judges
 * the settings the daemon reports, OverridingChroot the configuration files, and
 * SessionModuleProblem the PAM file with its includes. These three return nothing when satisfied,
 * otherwise words for the first problem they meet. They keep no state between calls, so the
 * session root given to the effective check has to be the one the fragment was written with.
 */
#include "sshd/sftp_fragment.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sys/stat.h>
#include <vector>

#include "confinement/report_text.h"
#include "sshd/sshd_check.h"

namespace varn::sshd {
namespace {

using confinement::Printable;

// Our limit of nested PAM includes.
constexpr int kIncludeDepth = 16;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Quoted(const std::string &text) {
    return "'" + Printable(text) + "'";
}

// Also anchors PAM includes, which are looked up beside the file that names them.
std::string DirectoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `file` is the file at `path` (the fragment, which may be a link into a store).
bool IsFile(const ConfigFile &file, const std::string &path) {
    // stat follows links, so the fragment is recognised by device and inode under another path
    // too. Size and times are left out: a fragment rewritten in place is still the fragment. When
    // stat fails, no file counts as the fragment.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && file.identity.device == st.st_dev &&
           file.identity.inode == st.st_ino;
}

std::string Joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// The edit of the daemon's files that makes it serve SFTP itself. It allows one Subsystem line
// for a name, outside Match blocks: that line is the one to replace.
std::string BuiltInSftpEdit(const std::vector<ConfigFile> &files) {
    // The first matching line in the daemon's order is the one named. Returning false from the
    // visitor ends only the current file; the filled `edit` ends the search.
    for (const ConfigFile &file : files) {
        std::string edit;
        ForEachDirective(
            file, [&](int number, const std::vector<std::string> &words, const std::string &line) {
                if (words.front() != "subsystem" || words.size() < 2 || words[1] != "sftp")
                    return true;
                // The visitor's words have their keyword in lower case, so the line is split again
                // to show it as it was written.
                std::vector<std::string> shown = ConfigWords(line, false);
                edit = "replace line " + std::to_string(number) + " of " + file.path + ", " +
                       Quoted(Joined(shown)) + ", with 'Subsystem sftp internal-sftp'";
                return false;
            });
        if (!edit.empty())
            return edit;
    }
    // It has to go ahead of the first Match line because what follows a Match line belongs to that
    // block.
    return "add the line 'Subsystem sftp internal-sftp' to " +
           (files.empty() ? std::string("the main configuration") : files.front().path) +
           ", ahead of its first Match line";
}

// The path is written without quotes, so blanks, quotes and '#' are kept out, as is '%', which the
// daemon expands in ChrootDirectory.
bool PlainPath(const std::string &path) {
    return !path.empty() && path.front() == '/' &&
           std::all_of(path.begin(), path.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
           });
}

// What a PAM file's session stack does with the module.
struct ModuleUse {
    // Set for requisite as well as required. Once true it ends the scan at all levels of nesting.
    bool required = false;
    std::string weak; // where it is run but not required, in words
};

// A PAM line may name its module by full path or by file name alone; this lets both compare equal.
std::string Basename(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the file's session lines (and the files it includes) for the module.
void ScanPam(const std::string &file, int depth, ModuleUse &use) {
    // Ends a circle of includes. A file beyond the limit adds nothing, as if it held no session
    // lines, and so does an included file that cannot be opened.
    if (depth > kIncludeDepth)
        return;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line) && !use.required; ++number) {
        // Split without the keyword rule, since '=' is an ordinary character in a PAM control such
        // as "[success=ok".
        std::vector<std::string> words = ConfigWords(line, false);
        if (words.empty())
            continue;
        // Handled ahead of the type check because this form has no type or control, only a file
        // name.
        if (words[0] == "@include") {
            if (words.size() > 1)
                ScanPam(DirectoryOf(file) + "/" + words[1], depth + 1, use);
            continue;
        }
        // PAM allows a '-' before the type, so "-session" counts as a session line.
        std::string type = Lower(words[0]);
        if (!type.empty() && type.front() == '-')
            type.erase(0, 1);
        if (type != "session" || words.size() < 3)
            continue;
        // A control in brackets may hold blanks: "[success=ok default=bad]".
        size_t module = 2;
        std::string control = words[1];
        // "session [success=ok default=bad] pam_x.so" arrives as four words. The loop joins the
        // second and third into the control and leaves `module` at 3, the module's name. If the
        // bracket is never closed, `module` reaches the end and the line is skipped.
        if (!control.empty() && control.front() == '[')
            while (control.back() != ']' && module < words.size())
                control += " " + words[module++];
        if (module >= words.size())
            continue;
        // Both name another PAM file in the module's place. An absolute name is used as it stands,
        // another is looked up beside the current file.
        if (control == "include" || control == "substack") {
            const std::string &name = words[module];
            ScanPam(!name.empty() && name.front() == '/' ? name : DirectoryOf(file) + "/" + name,
                    depth + 1, use);
            continue;
        }
        if (Basename(words[module]) != kSessionModule)
            continue;
        // Under these two controls a failure of the module fails the session. Others count as
        // weak, bracketed ones too, since their contents are not interpreted.
        if (control == "required" || control == "requisite") {
            use.required = true;
        } else if (use.weak.empty()) {
            // Only the first weak use is kept for the report. The scan goes on, because a required
            // line further down still settles the matter.
            use.weak = file + " runs the session module " + kSessionModule + " as " +
                       Quoted(control) + " (line " + std::to_string(number) + ")";
        }
    }
}

} // namespace

// On failure `text` is left as it was and only `error` is set.
bool FragmentText(const std::string &session_root, int port, std::string &text,
                  std::string &error) {
    if (!PlainPath(session_root)) {
        error = "the session's root " + Quoted(session_root) +
                " cannot be written into the SSH daemon's configuration as it stands";
        return false;
    }
    // Port stands ahead of the Match line because the daemon does not accept it inside a Match
    // block.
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

// The connection description that sshd's -C option takes, against which its Match conditions are
// evaluated. Port 22 gives "lport=22" at the end, so blocks that match on the local port are
// judged for the fragment's port.
std::string ProbeConnection(int port) {
    return "user=varn-sftp-probe,host=localhost,addr=127.0.0.1,laddr=127.0.0.1,lport=" +
           std::to_string(port);
}

std::optional<std::string> EffectiveConfigProblem(const std::string &sshd_output,
                                                  const std::string &session_root,
                                                  const std::vector<ConfigFile> &files) {
    // Only the first reported value counts, and it must equal the session root character for
    // character, so a trailing slash is already a difference. No value at all is reported as
    // "none".
    auto chroot = SettingValues(sshd_output, "chrootdirectory");
    if (chroot.empty() || chroot.front() != session_root)
        return "it gives a login ChrootDirectory " +
               Printable(chroot.empty() ? std::string("none") : chroot.front()) + " instead of " +
               Printable(session_root) +
               " (it must include the fragment ahead of its own settings and Match blocks)";
    auto pam = SettingValues(sshd_output, "usepam");
    // The value is compared without regard to case; a missing setting counts as a no.
    if (pam.empty() || Lower(pam.front()) != "yes")
        return std::string("it does not authenticate through PAM (UsePAM yes is needed for the "
                           "session module)");
    bool internal = false;
    // A daemon may report several subsystems, so all of them are looked at. "sftp internal-sftp"
    // passes, with further arguments too, while "sftp /usr/lib/openssh/sftp-server" does not,
    // because its second word is a program to run.
    for (const std::string &value : SettingValues(sshd_output, "subsystem")) {
        std::vector<std::string> words = ConfigWords(value, false);
        internal =
            internal || (words.size() >= 2 && words[0] == "sftp" && words[1] == "internal-sftp");
    }
    if (!internal)
        return "it does not serve SFTP with the daemon's built-in server, which a confined root "
               "needs (no program can run there): " +
               BuiltInSftpEdit(files);
    return std::nullopt;
}

// Complements the effective check, which sees the settings for one connection only: a
// ChrootDirectory in a Match block for other logins shows up just in the files.
std::optional<std::string> OverridingChroot(const std::vector<ConfigFile> &files,
                                            const std::string &fragment) {
    for (const ConfigFile &file : files) {
        // The fragment's own ChrootDirectory is the wanted one, so its file is passed over.
        if (IsFile(file, fragment))
            continue;
        std::optional<std::string> problem;
        ForEachDirective(file, [&](int number, const std::vector<std::string> &words,
                                   const std::string &) {
            // The value does not matter: even a line that repeats the session root, or sets none,
            // is reported.
            if (words.front() != "chrootdirectory")
                return true;
            problem = file.path + " sets ChrootDirectory itself (line " + std::to_string(number) +
                      "), which would take the place of the session's root for some logins";
            return false;
        });
        if (problem)
            return problem;
    }
    return std::nullopt;
}

std::optional<std::string> SessionModuleProblem(const std::string &pam_file) {
    // Tested here because ScanPam treats a file it cannot open like one without session lines, and
    // the report would then blame a missing module.
    if (!std::ifstream(pam_file))
        return pam_file + " cannot be read";
    ModuleUse use;
    ScanPam(pam_file, 0, use);
    if (use.required)
        return std::nullopt;
    // Reached only when no required line was found, so a weak use beside a required one is not
    // reported.
    if (!use.weak.empty())
        return use.weak + ": a login whose session it cannot prepare would go on; it must be " +
               "'required'";
    return pam_file + " does not run the session module " + kSessionModule +
           " (a line \"session required " + kSessionModule + "\")";
}

} // namespace varn::sshd
