#include "sshd/sftp_fragment.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>

#include "common/path_segments.h"
#include "confinement/report_text.h"
#include "confinement/sshd_syntax.h"
#include "varnsdk.h"

namespace varn::sshd {
namespace {

using confinement::Printable;
using confinement::SftpConfinement;

constexpr size_t kMatchLineBudget = 1000; // bytes of names per Match User line
constexpr size_t kTargetSize = 4096;      // the library reads targets shorter than this

constexpr char kHeader[] =
    "# SFTP settings of the appliance, written by varnsshdutils from the file-transfer\n"
    "# settings and the chroot rules. Changes made here are lost at the next reload.\n";

// What a confined login may do: SFTP inside its directory, nothing else.
constexpr char kConfinedSession[] = "\tForceCommand internal-sftp\n"
                                    "\tDisableForwarding yes\n"
                                    "\tAllowTcpForwarding no\n"
                                    "\tAllowAgentForwarding no\n"
                                    "\tAllowStreamLocalForwarding no\n"
                                    "\tX11Forwarding no\n"
                                    "\tPermitTunnel no\n"
                                    "\tPermitTTY no\n"
                                    "\tPermitUserRC no\n";

constexpr char kRefusal[] = "\tDenyUsers *\n";

struct ShareFree {
    void operator()(VARNSHARE *share) const { VARNShareFree(share); }
};

// Whether `sub_path` below `folder` passes through a symbolic link that exists, as the library
// checks a deciding rule's sub-path; false with `error` set when a component cannot be
// examined. A component that does not exist ends the walk.
bool ThroughLink(const std::string &folder, std::string_view sub_path, bool &through, int &error) {
    through = false;
    std::string path = folder;
    while (!sub_path.empty()) {
        size_t slash = sub_path.find('/');
        std::string_view name = sub_path.substr(0, slash);
        sub_path.remove_prefix(slash == std::string_view::npos ? sub_path.size() : slash + 1);
        if (name.empty() || name == ".")
            continue;
        path += "/" + std::string(name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return true;
            error = errno;
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            through = true;
            return true;
        }
    }
    return true;
}

// The target of a rule line as the library reads it: everything after the second ':'.
std::string_view LineTarget(std::string_view line) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    return second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
}

// The fallback of a group rule, resolved as the library resolves the target for a member.
bool ResolveFallback(const confinement::Rule &rule, const confinement::SftpSwitches &switches,
                     GroupFallback &out, std::string &error) {
    out = GroupFallback{rule.name, rule.line, SftpConfinement::Refused, false, {}, {}};
    auto refuse = [&](std::string reason) {
        out.confinement = SftpConfinement::Refused;
        out.reason = std::move(reason) + " ('" + Printable(rule.line) + "')";
        return true;
    };
    std::string_view target = LineTarget(rule.line);
    if (target.size() < 2 || target.size() >= kTargetSize)
        return refuse("the rule is invalid");
    std::string_view rest = target.substr(1);
    size_t slash = rest.find('/');
    std::string share(rest.substr(0, slash));
    std::string sub_path(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
    if (varn::HasDotDotSegment(sub_path))
        return refuse("the rule is invalid");
    if (!switches.service_enabled)
        return refuse("the SFTP service is disabled");

    if (share == "home") {
        // The daemon expands %h to each member's home; the sub-path is written as it stands.
        if (!sub_path.empty()) {
            if (const char *problem = confinement::SshdDirectoryTextProblem("/" + sub_path))
                return refuse(std::string("the rule's sub-path cannot be written into the SSH "
                                          "daemon's configuration (") +
                              problem + ")");
        }
        out.confinement = SftpConfinement::Directory;
        out.per_user_home = true;
        out.directory = sub_path;
        return true;
    }

    VARNSHARE *raw = nullptr;
    VLIBCErrClear();
    int found = VARNShareGet(share.c_str(), &raw);
    std::unique_ptr<VARNSHARE, ShareFree> record(raw);
    if (found < 0 || !record) {
        if (VLIBCErrGet() == ERR_NO_SUCH_SHARE)
            return refuse("the rule's share does not exist");
        error = "cannot look up the share of the rule '" + Printable(rule.line) +
                "': " + confinement::LastErrorText();
        return false;
    }
    std::string folder = record->szPath;
    if (folder.empty())
        return refuse("the rule's share has no folder");
    if (folder.front() != '/' || varn::HasDotDotSegment(folder))
        return refuse("the rule is invalid");
    bool through = false;
    int failure = 0;
    if (!ThroughLink(folder, sub_path, through, failure)) {
        error = "cannot examine the directory of the rule '" + Printable(rule.line) +
                "': " + confinement::SystemErrorText(failure);
        return false;
    }
    if (through)
        return refuse("the rule is invalid");
    if (!sub_path.empty())
        folder += "/" + sub_path;
    if (auto problem = confinement::ChrootDirectoryProblem(folder))
        return refuse("the SSH daemon refuses '" + Printable(folder) +
                      "' as a chroot directory: " + *problem);
    out.confinement = SftpConfinement::Directory;
    out.directory = folder;
    return true;
}

bool CheckName(const std::string &name, const char *what, std::string &error) {
    if (const char *problem = confinement::SshdNameProblem(name)) {
        error = std::string("the ") + what + " name \"" + Printable(name) +
                "\" cannot be written into the SSH daemon's configuration: " + problem;
        return false;
    }
    return true;
}

// Match User blocks with `body` for `names`, spread over lines of bounded length.
void AppendUserBlocks(std::string &out, const std::vector<std::string> &names,
                      const std::string &body) {
    std::string line;
    auto flush = [&] {
        if (!line.empty())
            out += "Match User \"" + line + "\"\n" + body;
        line.clear();
    };
    for (const std::string &name : names) {
        if (!line.empty() && line.size() + 1 + name.size() > kMatchLineBudget)
            flush();
        if (!line.empty())
            line += ',';
        line += name;
    }
    flush();
}

// "*,!a,!b": every name but those given.
std::string AllBut(const std::vector<std::string> &names) {
    std::string list = "*";
    for (const std::string &name : names)
        list += ",!" + name;
    return list;
}

std::string ChrootLine(const std::string &value) {
    return "\tChrootDirectory " + value + "\n";
}

std::string FallbackChrootValue(const GroupFallback &group) {
    if (!group.per_user_home)
        return confinement::SshdChrootValue(group.directory);
    if (group.directory.empty())
        return "%h";
    // The sub-path carries no quote or backslash (checked); '%' is doubled.
    std::string quoted = confinement::SshdChrootValue("/" + group.directory);
    return "\"%h" + quoted.substr(1);
}

} // namespace

// Names and groups in the plan have passed SshdNameProblem (no control character, no quote),
// so they are shown as they stand.
bool PlanFragment(const confinement::ConfinementTable &table,
                  const confinement::SftpSwitches &switches, SftpPlan &plan, std::string &error) {
    plan = SftpPlan{};
    plan.switches = switches;
    if (!switches.user_chroot)
        return true;

    for (const confinement::AccountConfinement &account : table.accounts) {
        if (account.confinement == confinement::Confinement::None)
            continue;
        if (!CheckName(account.name, "user", error))
            return false;
        confinement::SftpAccess access = confinement::SftpAccessOf(account, switches);
        if (access.confinement == SftpConfinement::Refused)
            plan.warnings.push_back("\"" + account.name +
                                    "\" is refused over SFTP: " + access.reason);
        plan.accounts.push_back({account.name, std::move(access)});
    }

    std::set<unsigned long> decided_gids;
    for (const confinement::Rule &rule : table.rules) {
        if (rule.for_user) {
            if (rule.name.empty())
                plan.warnings.push_back("the rule '" + Printable(rule.line) +
                                        "' names no account: an account given uid " +
                                        std::to_string(rule.id) +
                                        " later is not confined over SFTP until the next reload");
            continue;
        }
        if (!decided_gids.insert(rule.id).second)
            continue; // an earlier rule of the same group decides for its members
        if (rule.name.empty()) {
            plan.warnings.push_back("the rule '" + Printable(rule.line) +
                                    "' names no group: members of a group given gid " +
                                    std::to_string(rule.id) +
                                    " later are not confined over SFTP until the next reload");
            continue;
        }
        if (!CheckName(rule.name, "group", error))
            return false;
        GroupFallback group;
        if (!ResolveFallback(rule, switches, group, error))
            return false;
        if (group.confinement == SftpConfinement::Refused)
            plan.warnings.push_back("new members of the group \"" + group.group +
                                    "\" are refused over SFTP: " + group.reason);
        plan.groups.push_back(std::move(group));
    }
    return true;
}

bool FragmentText(const SftpPlan &plan, const std::vector<std::string> &daemon_deny_users,
                  std::string &text, std::string &error) {
    text = kHeader;
    text += "Port " + std::to_string(plan.switches.port) + "\n";
    if (!plan.switches.user_chroot) {
        text += "# The FTP user chroot switch is off: nobody is confined.\n";
        return true;
    }
    if (plan.accounts.empty() && plan.groups.empty()) {
        text += "# No chroot rule confines anyone.\n";
        return true;
    }
    if (!plan.switches.service_enabled)
        text += "# The SFTP service is disabled: the accounts the chroot rules confine, who may\n"
                "# use nothing but SFTP, are refused.\n";

    // 1. The accounts, each under its own name.
    std::vector<std::string> named;
    std::vector<std::string> refused;
    std::vector<std::pair<std::string, std::vector<std::string>>> by_directory;
    for (const NamedAccess &account : plan.accounts) {
        named.push_back(account.name);
        if (account.access.confinement == SftpConfinement::Refused) {
            refused.push_back(account.name);
            continue;
        }
        auto same = std::find_if(by_directory.begin(), by_directory.end(), [&](const auto &entry) {
            return entry.first == account.access.directory;
        });
        if (same == by_directory.end())
            by_directory.push_back({account.access.directory, {account.name}});
        else
            same->second.push_back(account.name);
    }
    if (!by_directory.empty()) {
        text += "\n# Accounts the chroot rules confine, by the names the account directory gives\n"
                "# them: SFTP only, inside their directories, no forwarding.\n";
        for (const auto &[directory, names] : by_directory)
            AppendUserBlocks(text, names,
                             ChrootLine(confinement::SshdChrootValue(directory)) +
                                 kConfinedSession);
    }
    if (!refused.empty()) {
        text += "\n# Accounts the chroot rules confine that cannot be confined as they say: "
                "refused.\n";
        for (const NamedAccess &account : plan.accounts)
            if (account.access.confinement == SftpConfinement::Refused)
                text += "# " + account.name + ": " + account.access.reason + "\n";
        AppendUserBlocks(text, refused, kRefusal);
    }

    // 2. Every other spelling of those names.
    if (!named.empty()) {
        std::string deny;
        for (const std::string &name : named)
            deny += " " + confinement::SshdDenyPattern(name);
        for (const std::string &pattern : daemon_deny_users) {
            auto quoted = confinement::SshdQuotedPattern(pattern);
            if (!quoted) {
                error = "the SSH daemon's own DenyUsers pattern \"" + Printable(pattern) +
                        "\" cannot be carried into the SFTP settings";
                return false;
            }
            deny += " " + *quoted;
        }
        text += "\n# Any other login name. An account directory that ignores case maps another\n"
                "# spelling of a name above onto the same account, which is then refused by the\n"
                "# name the directory gives; the daemon's own DenyUsers patterns are kept.\n";
        text += "Match User \"" + AllBut(named) + "\"\n\tDenyUsers" + deny + "\n";
    }

    // 3. Members of the confined groups who joined after this reload.
    if (!plan.groups.empty()) {
        text += "\n# Members of the confined groups not named above (they joined after this\n"
                "# reload), in the order of the rules: the first group rule that applies "
                "decides.\n";
        std::string confining_ahead;
        for (const GroupFallback &group : plan.groups) {
            if (group.confinement == SftpConfinement::Directory) {
                text += "Match Group \"" + group.group + "\"\n" +
                        ChrootLine(FallbackChrootValue(group)) + kConfinedSession;
                confining_ahead += ",!" + group.group;
                continue;
            }
            text += "# " + group.group + ": " + group.reason + "\n";
            text += "Match Group \"" + group.group + confining_ahead + "\" User \"" +
                    AllBut(named) + "\"\n" + kRefusal;
        }
    }
    return true;
}

bool ProbeAccount(const SftpPlan &plan, std::string &name, std::string &chroot_directory) {
    for (const NamedAccess &account : plan.accounts) {
        if (account.access.confinement != SftpConfinement::Directory)
            continue;
        name = account.name;
        // As the daemon prints it: unquoted, '%' still doubled.
        std::string value = confinement::SshdChrootValue(account.access.directory);
        chroot_directory = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

} // namespace varn::sshd
