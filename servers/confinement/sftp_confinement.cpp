/*
 * Turns an account's confinement under the rules into what the SSH daemon will do with it.
 * ReadSftpSwitches supplies the settings, and SftpAccessOf combines them with the account, asking
 * SshdNameProblem whether the name can be written and ChrootDirectoryProblem whether the daemon
 * would take the directory. Where a confinement cannot be applied the answer is Refused with a
 * reason, not an unconfined login. SftpNameWarning makes the same name check ahead of time for a
 * single account.
 */
#include "confinement/sftp_confinement.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>

#include "confinement/report_text.h"
#include "confinement/sshd_syntax.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varn::confinement {
namespace {

// Frees the config on every return, also when reading it failed; it is zeroed before the read so
// that unfilled members are null.
struct ConfigRelease {
    SFTPCONFIG *config;
    ~ConfigRelease() { VARNSFTPConfigFree(config); }
};

SftpAccess Refused(std::string reason) {
    return SftpAccess{SftpConfinement::Refused, {}, std::move(reason)};
}

std::string Quoted(const std::string &text) {
    return "'" + Printable(text) + "'";
}

// What is wrong with one component of a chroot path for the daemon, or nothing.
std::optional<std::string> ComponentProblem(const std::string &component) {
    // stat follows symbolic links, so owner and mode are those of the link's target.
    struct stat st;
    if (::stat(component.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Quoted(component) + " does not exist";
        return Quoted(component) + " cannot be examined: " + SystemErrorText(errno);
    }
    if (st.st_uid != 0)
        return Quoted(component) + " is owned by uid " + std::to_string(st.st_uid) +
               ", not by root";
    if (st.st_mode & S_IWGRP)
        return Quoted(component) + " is writable by its group";
    if (st.st_mode & S_IWOTH)
        return Quoted(component) + " is writable by others";
    if (!S_ISDIR(st.st_mode))
        return Quoted(component) + " is not a directory";
    return std::nullopt;
}

} // namespace

bool ReadSftpSwitches(SftpSwitches &switches, std::string &error) {
    SFTPCONFIG config{};
    ConfigRelease release{&config};
    if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &config) < 0) {
        error = "cannot read the SFTP settings: " + LastErrorText();
        return false;
    }
    switches.user_chroot = config.blUserChroot != 0;
    switches.service_enabled = config.blEnabled != 0;
    switches.port = config.nPort;
    return true;
}

std::optional<std::string> ChrootDirectoryProblem(const std::string &directory) {
    if (const char *problem = SshdDirectoryTextProblem(directory))
        return std::string(problem);
    // PATH_MAX counts the terminating null, so a path of exactly that length is already too long.
    if (directory.size() >= PATH_MAX)
        return std::string("it is too long");
    // Each prefix ending in '/', then the whole path: the components the daemon checks.
    for (size_t slash = directory.find('/'); slash != std::string::npos;
         slash = directory.find('/', slash + 1)) {
        // For "/srv/ftp/anna" this checks "/", "/srv/" and "/srv/ftp/", and the whole path follows
        // after the loop. The first problem from the root downwards is the one reported.
        if (auto problem = ComponentProblem(directory.substr(0, slash + 1)))
            return problem;
    }
    // A path ending in '/' was already checked whole as the loop's last prefix.
    if (directory.back() != '/')
        return ComponentProblem(directory);
    return std::nullopt;
}

std::optional<std::string> SftpNameWarning(const std::string &name) {
    VARNUSER *raw = nullptr;
    int found = VARNUserGet(name.c_str(), &raw);
    // The name is copied before VARNUserFree releases the user. A failed lookup leaves it empty,
    // just as an unknown account does, and gives no warning.
    std::string account = found == 0 && raw != nullptr ? raw->szName : "";
    VARNUserFree(raw);
    if (account.empty())
        return std::nullopt;
    const char *problem = SshdNameProblem(account);
    if (problem == nullptr)
        return std::nullopt;
    return "\"" + Printable(account) +
           "\" cannot be confined over SFTP: its name cannot be written into the SSH daemon's "
           "configuration (" +
           problem + "), so SFTP reloads fail while a rule confines it";
}

// The order of the tests decides which reason is given. The name comes first, even for an account
// the rules refuse, because it makes the whole reload fail and not just this login. The directory
// comes last, so the file system is examined only when nothing else has settled the answer.
SftpAccess SftpAccessOf(const AccountConfinement &account, const SftpSwitches &switches) {
    if (!switches.user_chroot || account.confinement == Confinement::None)
        return {};
    if (const char *problem = SshdNameProblem(account.name))
        return Refused(std::string("its name cannot be written into the SSH daemon's "
                                   "configuration (") +
                       problem + "), so SFTP reloads fail");
    if (account.confinement == Confinement::Refused)
        return Refused(account.reason);
    if (!switches.service_enabled)
        return Refused("the SFTP service is disabled");
    if (auto problem = ChrootDirectoryProblem(account.directory))
        return Refused("the SSH daemon refuses " + Quoted(account.directory) +
                       " as a chroot directory: " + *problem);
    return SftpAccess{SftpConfinement::Directory, account.directory, {}};
}

} // namespace varn::confinement
