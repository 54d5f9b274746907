#include "sshd/sftp_fragment.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <vector>

#include "confinement/report_text.h"
#include "sshd/sshd_check.h"

namespace varn::sshd {
namespace {

using confinement::Printable;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first word of a configuration line, in lower case; empty for a blank or comment line.
std::string Keyword(const std::string &line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return {};
    size_t end = line.find_first_of(" \t=", start);
    return Lower(line.substr(start, end == std::string::npos ? end : end - start));
}

std::optional<std::string> ChrootLine(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (Keyword(line) == "chrootdirectory")
            return file + " sets ChrootDirectory itself (line " + std::to_string(number) +
                   "), which would take the place of the session's root for some logins";
    return std::nullopt;
}

} // namespace

std::string FragmentText(const std::string &session_root) {
    return "# SFTP settings of the appliance, written by varnsshdutils. Changes made here are\n"
           "# lost at the next reload. Every login enters the root that the session module\n"
           "# pam_varnsftp prepares for it at the login, from the chroot rules at that moment:\n"
           "# the confining directory, or the whole system for a login no rule confines.\n"
           "ChrootDirectory " +
           session_root + "\n";
}

std::optional<std::string> EffectiveConfigProblem(const std::string &sshd_output,
                                                  const std::string &session_root) {
    auto chroot = SettingValues(sshd_output, "chrootdirectory");
    if (chroot.empty() || chroot.front() != session_root)
        return "it gives ChrootDirectory " +
               Printable(chroot.empty() ? std::string("none") : chroot.front()) + " instead of " +
               Printable(session_root) +
               " (it must include the fragment ahead of its own "
               "settings and Match blocks)";
    auto pam = SettingValues(sshd_output, "usepam");
    if (pam.empty() || Lower(pam.front()) != "yes")
        return std::string("it does not authenticate through PAM (UsePAM yes is needed for the "
                           "session module)");
    bool internal = false;
    for (const std::string &value : SettingValues(sshd_output, "subsystem"))
        internal = internal || value.rfind("sftp internal-sftp", 0) == 0;
    if (!internal)
        return std::string("it does not serve SFTP with the daemon's built-in server "
                           "(Subsystem sftp internal-sftp is needed: a confined root holds no "
                           "program)");
    return std::nullopt;
}

std::optional<std::string> OverridingChroot(const std::string &main_config,
                                            const std::string &fragment) {
    if (auto problem = ChrootLine(main_config))
        return problem;
    std::string dir = fragment.substr(0, fragment.rfind('/'));
    DIR *listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return std::nullopt;
    std::vector<std::string> files;
    while (struct dirent *entry = ::readdir(listing)) {
        std::string path = dir + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && path != fragment)
            files.push_back(path);
    }
    ::closedir(listing);
    std::sort(files.begin(), files.end());
    for (const std::string &file : files)
        if (auto problem = ChrootLine(file))
            return problem;
    return std::nullopt;
}

std::optional<std::string> SessionModuleProblem(const std::string &pam_file) {
    std::ifstream in(pam_file);
    if (!in)
        return pam_file + " cannot be read";
    std::string line;
    while (std::getline(in, line))
        if (Keyword(line) == "session" && line.find(kSessionModule) != std::string::npos)
            return std::nullopt;
    return pam_file + " does not run the session module " + kSessionModule +
           " (a line \"session required " + kSessionModule + "\")";
}

} // namespace varn::sshd
