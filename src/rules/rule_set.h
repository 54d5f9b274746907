// The rule file and the rule that decides for an account.
//
// The file holds one rule per line, in an order that matters: for an account, the first rule
// that applies decides, either a user rule with its uid or a group rule with one of its gids;
// user rules have no precedence over group rules. Lines that do not parse are not rules. No
// lock is taken to read: the file is only ever replaced by rename, so a reader sees one whole
// rule set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal/guards.h"
#include "rules/rule_line.h"
#include "varncore.h"

namespace varn::rules {

// The rule file and the sidecar file the editors lock, as fixed system paths.
inline constexpr char kRuleFile[] = "/usr/varn/etc/ftpchrootrule.conf";
inline constexpr char kRuleLockFile[] = "/usr/varn/etc/ftpchrootrule.conf.lock";

// What a read of the rule file saw besides the rules. A login must not be decided on a file
// that was cut or holds lines that are not rules: the rule that confines the account may be
// the one missing.
struct RuleFileState {
    bool exists = false;
    int ignored_lines = 0;  // lines that are not rules
    bool cut_short = false; // the last line has no line ending: every save ends its lines
};

// Reads the valid rules of the rule file into *rules (emptied first), each line parsed once:
// `views` (when given) receives the parsed rules, pointing into the list's items, which stay
// valid until the list changes. A line ends in LF or in CR LF; a CR elsewhere stays in its
// line. The steps, messages and results are those of VARNFTPChrootRuleEnum (module
// ftp_chroot_rule_enum): the count of rules, or -1 after the message; a line that does not
// parse leaves its problem in the last error as the exported parse would (module
// ftp_chroot_rule_parse).
int ReadRuleFile(VLIBSZLIST **rules, std::vector<RuleView> *views, RuleFileState *state = nullptr);

// Which lines of `lines`, as VLIBCFileReadLines read them from `file` (a fixed system path),
// held a NUL byte. The list's items are C texts, so such a line is cut at the NUL and loses its
// line ending: an item without an ending held one, unless it is the last and the file holds
// no more bytes than the items (a last line merely left without its ending).
std::vector<bool> LinesCutAtNul(const VLIBSZLIST *lines, const char *file);

// A line's text without its line ending (LF or CR LF), or, for a line cut at a NUL byte, with
// that byte, so that no reader takes the shorter text for the line (ParseLine refuses it).
std::string_view LineText(const char *line, bool cut_at_nul);

// Records a line's problem in the last error as VARNFTPChrootRuleParse does: ERR_BAD_PARAM for
// too few fields, ERR_SUBCALL for an id that is not plain decimal.
void RecordParseProblem(LineProblem problem);

// The index of the rule that decides for an account with `uid` and the groups `gids`, or -1
// when no rule applies.
int DecidingRule(std::span<const RuleView> rules, unsigned long uid,
                 std::span<const unsigned long> gids);

// The same answer for many accounts at a cost that does not grow with the rules: the first
// user rule of each uid and the first group rule of each gid, found in one pass.
class DecidingRuleIndex {
public:
    explicit DecidingRuleIndex(std::span<const RuleView> rules);
    int Deciding(unsigned long uid, std::span<const unsigned long> gids) const;

private:
    std::unordered_map<unsigned long, int> first_user_rule_;
    std::unordered_map<unsigned long, int> first_group_rule_;
};

// The rule file read once, for one decision or for many.
class RuleSet {
public:
    // How many decisions the rules serve: one scans them once; every account's indexes them
    // first, so that each decision costs no scan of its own.
    enum class Scope { OneAccount, EveryAccount };

    enum class Read {
        Ok,
        NoList,     // the list of rules could not be allocated (the last error says why)
        Unreadable, // ReadRuleFile failed (it logged and left the last error)
    };

    // Reads the rule file (ReadRuleFile). Until it succeeds the set holds no rule.
    Read ReadFile(Scope scope = Scope::OneAccount);

    // Reads the rule file for the decision of one account only (a login): every line is read
    // and checked as ReadFile checks it, so that state() tells the same, but only the rules
    // that could decide for the account with `uid` are kept, each at its index among all the
    // rules: the uid's first user rule and every group rule ahead of it (all of them where the
    // uid has none), which the decision confirms against the group lookups
    // (rules/decision.h). Neither the time nor the memory of the read grows with the user rules
    // of other accounts. The file is read in blocks through a buffer of the reader's own, not
    // through the platform's list of lines. lines() and views() hold the rules kept (index()
    // gives each one's index among all); line(), rule() and Deciding() answer for the rules'
    // indices as after ReadFile, for `uid`.
    Read ReadFileFor(unsigned long uid);

    // The rules read, as lines and parsed, and what the read saw besides them.
    const VLIBSZLIST *lines() const { return lines_.get(); }
    const char *line(int index) const;
    const RuleView &rule(int index) const;
    // The index among all the rules of the rule views()[held].
    int index(size_t held) const;
    const std::vector<RuleView> &views() const { return views_; }
    const RuleFileState &state() const { return state_; }

    // The index of the rule that decides for `uid` with `gids`, or -1 (DecidingRule).
    int Deciding(unsigned long uid, std::span<const unsigned long> gids) const;

private:
    size_t Held(int index) const;

    List lines_;
    std::vector<RuleView> views_;
    RuleFileState state_;
    std::optional<DecidingRuleIndex> index_; // Scope::EveryAccount
    // ReadFileFor: the index among all the rules of each rule kept, in order.
    std::optional<std::vector<int>> kept_;
};

} // namespace varn::rules
