#include "vsftpd/login_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/durable_file.h"
#include "confinement/account_confinement.h"
#include "confinement/report_text.h"
#include "vsftpd/generation_store.h"
#include "vsftpd/paths.h"
#include "vsftpd/vsftpd_config.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::AccountConfinement;
using varn::confinement::Confinement;
using varn::confinement::Printable;

enum class Kind { Refused, Unconfined, Confined };

struct Treatment {
    Kind kind = Kind::Refused;
    std::string directory;
};

using Options = std::map<std::string, std::string>;

// vsftpd's option lines: key=value, the last one of a key wins; '#' lines are comments.
bool ReadOptions(const std::string &file, Options &options, std::string &error) {
    std::string text;
    if (varn::ReadWholeFile(file, text) != varn::ReadResult::Ok) {
        error = "cannot read " + file;
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        options[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

bool IsYes(const Options &options, const char *key, bool otherwise) {
    auto it = options.find(key);
    if (it == options.end())
        return otherwise;
    return ::strcasecmp(it->second.c_str(), "YES") == 0;
}

std::string Value(const Options &options, const char *key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// Whether a list file holds the name as one whole line, as vsftpd compares it.
bool Listed(const std::string &file, const std::string &name, bool &listed, std::string &error) {
    std::string text;
    if (varn::ReadWholeFile(file, text) != varn::ReadResult::Ok) {
        error = "cannot read " + file;
        return false;
    }
    listed = false;
    size_t start = 0;
    while (start < text.size() && !listed) {
        size_t end = text.find('\n', start);
        listed =
            text.compare(start, (end == std::string::npos ? text.size() : end) - start, name) == 0;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
}

bool HomeOf(const std::string &name, std::string &home, std::string &error) {
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    int rc;
    while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr) {
        error = "the server cannot look up the account";
        return false;
    }
    home = entry.pw_dir;
    return true;
}

// How the configuration of `generation` treats a login under `name`: the order of vsftpd's
// own decisions (the user list, chroot_local_user and the chroot list, the per-user file's
// local_root, else the home directory).
bool ServerTreatment(const std::string &generation, const std::string &name, Treatment &out,
                     std::string &error) {
    Options options;
    if (!ReadOptions(generation + "/" + kMainFile, options, error))
        return false;
    if (IsYes(options, "userlist_enable", false)) {
        bool listed = false;
        if (!Listed(Value(options, "userlist_file"), name, listed, error))
            return false;
        if (listed == IsYes(options, "userlist_deny", true)) {
            out.kind = Kind::Refused;
            return true;
        }
    }
    bool chroot = IsYes(options, "chroot_local_user", false);
    if (IsYes(options, "chroot_list_enable", false)) {
        bool listed = false;
        if (!Listed(Value(options, "chroot_list_file"), name, listed, error))
            return false;
        if (listed)
            chroot = !chroot;
    }
    if (!chroot) {
        out.kind = Kind::Unconfined;
        return true;
    }
    std::string root = Value(options, "local_root");
    std::string users = Value(options, "user_config_dir");
    if (!users.empty() && name.find('/') == std::string::npos) {
        Options own;
        std::string file = users + "/" + name;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0) {
            if (!ReadOptions(file, own, error))
                return false;
            if (own.count("local_root"))
                root = own["local_root"];
        } else if (errno != ENOENT) {
            error = "cannot read " + file;
            return false;
        }
    }
    if (root.empty() && !HomeOf(name, root, error))
        return false;
    out.kind = Kind::Confined;
    out.directory = root;
    return true;
}

// Where the library confines the account now.
bool LibraryConfinement(const std::string &name, AccountConfinement &account, std::string &error) {
    bool user_chroot = false;
    if (!varn::confinement::ReadUserChrootSwitch(user_chroot, error))
        return false;
    if (!user_chroot) {
        account = AccountConfinement{};
        account.confinement = Confinement::None;
        return true;
    }
    std::vector<varn::confinement::Rule> rules;
    bool found = false;
    if (!varn::confinement::ReadRules(rules, error) ||
        !varn::confinement::ResolveAccount(name, rules, account, found, error))
        return false;
    if (!found) {
        error = "no account has that name";
        return false;
    }
    return true;
}

// Null when the server's treatment is the library's confinement or stricter; else why not.
std::optional<std::string> Mismatch(const Treatment &server, const AccountConfinement &account) {
    if (server.kind == Kind::Refused)
        return std::string("the server's configuration refuses it");
    switch (account.confinement) {
    case Confinement::Refused:
        return "its deciding rule cannot confine it: " + account.reason;
    case Confinement::None:
        return std::nullopt; // a root of any kind is stricter than none
    case Confinement::Directory:
        if (server.kind == Kind::Confined && server.directory == account.directory)
            return std::nullopt;
        return "the rules confine it to " + Printable(account.directory) +
               ", the server's configuration " +
               (server.kind == Kind::Unconfined ? std::string("not at all")
                                                : "to " + Printable(server.directory)) +
               " (the server was not reloaded since the change)";
    }
    return std::string("unknown confinement");
}

// The parent of a process, from /proc/PID/stat (after the command name, which may hold
// blanks: state, then the parent's pid); -1 when it is gone.
pid_t ParentOf(const std::string &pid) {
    std::string text;
    if (varn::ReadWholeFile("/proc/" + pid + "/stat", text) != varn::ReadResult::Ok)
        return -1;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 4 >= text.size())
        return -1;
    return static_cast<pid_t>(std::atol(text.c_str() + text.find(' ', paren + 2) + 1));
}

// The generation whose configuration the session has: vsftpd confines the session's pre-login
// process, a child of `session`, to the secure_chroot_dir of the configuration the session
// was forked with, and each generation has an empty directory of its own for it. Empty when
// it cannot be told.
std::string SessionGeneration(pid_t session, const std::string &config_dir) {
    std::string prefix = config_dir + "/conf.";
    std::string suffix = std::string("/") + kEmptyDir;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return {};
    std::string found;
    while (struct dirent *entry = ::readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            ParentOf(pid) != session)
            continue;
        char root[PATH_MAX];
        ssize_t n = ::readlink(("/proc/" + pid + "/root").c_str(), root, sizeof root - 1);
        if (n <= 0)
            continue;
        std::string path(root, static_cast<size_t>(n));
        if (path.size() > prefix.size() + suffix.size() && path.rfind(prefix, 0) == 0 &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = path.substr(0, path.size() - suffix.size());
            break;
        }
    }
    ::closedir(proc);
    return found;
}

LoginVerdict Refuse(std::string reason) {
    return LoginVerdict{false, std::move(reason)};
}

} // namespace

LoginVerdict CheckLogin(const std::string &name, pid_t session) {
    Paths paths;
    std::string error;
    if (!RootedPaths(paths, error))
        return Refuse(error);
    // The session's own generation; when it cannot be told, both it may have: the current
    // one and the one before, in use until the server got its signal.
    std::vector<std::string> generations;
    if (std::string own = SessionGeneration(session, paths.config_dir); !own.empty()) {
        generations.push_back(own);
    } else {
        std::string current = CurrentGeneration(paths.config_dir);
        if (current.empty())
            return Refuse("no configuration of the server is installed");
        generations.push_back(current);
        std::string previous;
        varn::ReadWholeFile(current + "/" + kPreviousFile, previous);
        while (!previous.empty() && previous.back() == '\n')
            previous.pop_back();
        if (!previous.empty())
            generations.push_back(paths.config_dir + "/" + previous);
    }

    AccountConfinement account;
    if (!LibraryConfinement(name, account, error))
        return Refuse(error);
    for (const std::string &generation : generations) {
        Treatment server;
        if (!ServerTreatment(generation, name, server, error))
            return Refuse(error);
        if (auto mismatch = Mismatch(server, account))
            return Refuse(*mismatch);
    }
    return LoginVerdict{true, {}};
}

} // namespace varn::vsftpd
