/*
 * Turns the chroot rules into the text of a PAM account file that refuses the logins they confine,
 * and reads such a file back to tell whether it refuses anyone. RefusalsText takes the rules from
 * the decider and hands over to RefuseAllButRootText when the decider reports a problem. The texts
 * share one heading made of comment lines, which is why RefusesAnyone can look for lines that
 * begin with "account". Nothing here writes the file: the text goes back to the caller.
 */
#include "sshd/refused_logins.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>

#include "confinement/report_text.h"
#include "rules/principal.h"

namespace varn::sshd {
namespace {

// A line that refuses the login when the condition holds, and lets the account phase go on
// when it does not; any other answer of the module (an unknown account, a failure) refuses.
constexpr char kRefuse[] =
    "account [success=die auth_err=ignore default=die] pam_succeed_if.so quiet_fail ";

// These lines must all begin with '#', or PAM would parse them as rules.
constexpr char kHeading[] =
    "# Written by varnsshdutils; edits are lost. /etc/pam.d/sshd includes it in its account\n"
    "# phase. It refuses the logins the chroot rules confine while the SSH daemon does not enter\n"
    "# the root the session module pam_varnsftp prepares (while its SFTP fragment is not in\n"
    "# effect). root is never refused.\n";

// A group name pam_succeed_if reads as one word.
bool PlainName(const std::string &name) {
    return !name.empty() && name.front() != '[' &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               return std::isalnum(c) || std::strchr("._@$+-\\", c) != nullptr;
           });
}

} // namespace

// When this returns false, `text` may already hold some of the refusals and must not be used as
// the whole list.
bool RefusalsText(const confinement::LoginDecider &decider, std::string &text, std::string &error) {
    text = kHeading;
    // Asked before the switch and the rules, so that settings which could not be read are not
    // taken for a switch that is off.
    if (!decider.problem().empty()) {
        text = RefuseAllButRootText(decider.problem());
        return true;
    }
    if (!decider.user_chroot()) {
        text += "# The FTP user chroot switch is off: the rules confine nobody.\n";
        return true;
    }
    // Several rules for one id give one refusal, and the sets' order makes the text independent of
    // the rules' order.
    std::set<unsigned long> uids, gids;
    for (const rules::RuleView &rule : decider.rules())
        (rule.for_user ? uids : gids).insert(rule.id);
    // The uid lines carry no exemption for root, so uid 0 has to leave the set. Gid 0 may stay:
    // the group lines say "uid ne 0" themselves.
    uids.erase(0);
    for (unsigned long uid : uids)
        text += kRefuse + std::string("uid eq ") + std::to_string(uid) + "\n";
    User user;
    Group group;
    for (unsigned long gid : gids) {
        rules::RuleView rule{false, gid, {}};
        rules::Principal principal = rules::LookUpPrincipal(rule, user, group);
        // Whose primary group it is, whether or not the group still exists.
        text += kRefuse + std::string("uid ne 0 gid eq ") + std::to_string(gid) + "\n";
        // A group that is gone has no name to test membership by, so the line on its gid is the
        // only one it gets.
        if (principal.standing == rules::Standing::Gone)
            continue;
        if (principal.standing == rules::Standing::LookupFailed) {
            error = "cannot look up the group " + std::to_string(gid) +
                    " of a rule: " + confinement::LastErrorText();
            return false;
        }
        if (!PlainName(principal.name)) {
            error = "the group name '" + confinement::Printable(principal.name) +
                    "' of a rule cannot be written into a PAM file";
            return false;
        }
        // A group 1001 named clients ends up with two lines, one on "gid eq 1001" for primary
        // membership and one on "user ingroup clients" for listed members.
        text += kRefuse + std::string("uid ne 0 user ingroup ") + principal.name + "\n";
    }
    return true;
}

std::string RefuseAllButRootText(const std::string &why) {
    std::string line = confinement::Printable(why);
    // A newline in the reason would end the comment, and PAM would read what follows as a rule.
    std::replace(line.begin(), line.end(), '\n', ' ');
    return kHeading + std::string("# Every login but root's is refused: ") + line + ".\n" +
           kRefuse + "uid ne 0\n";
}

std::string NoRefusalText() {
    return kHeading + std::string("# The SFTP fragment is in effect: nobody is refused here.\n");
}

// Tests only the start of a line, so an indented rule would not count.
bool RefusesAnyone(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("account", 0) == 0)
            return true;
    return false;
}

} // namespace varn::sshd
