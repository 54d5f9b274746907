/*
 * Reads, checks, names and edits the chroot rules, lines of the form kind:id:target. Parsing,
 * target checks and the read, plan and save cycle belong to the rule core in varn::rules; the code
 * here turns its answers into texts, JSON and exit statuses. EditRules hands the current lines to
 * a planner, saves the planned list unless it is a dry run or equal to the old one, and passes
 * both lists to ReportEdit, which compares them to tell what was added and removed. Account
 * lookups go to the platform, or through an AccountIndex where the caller supplies one.
 */
#include "rules.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "after_change.h"
#include "confinement/report_text.h"
#include "confinement/way_text.h"
#include "platform/internal/guards.h"
#include "rules/account.h"
#include "rules/rule_edit.h"
#include "rules/target.h"
#include "validate.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varncli {
namespace {

// The command's lists of rule lines start at the size of a typical rule file (a few dozen
// rules) and grow when it holds more.
constexpr int kTypicalRuleFileLines = 64;

using varn::List;

const char *KindWord(bool for_user) {
    return for_user ? "user" : "group";
}

unsigned long IdOf(const VARNUSER &user) {
    return user.uid;
}
unsigned long IdOf(const VARNGROUP &group) {
    return group.gid;
}

// "with the uid 501", as the failure of a lookup by id names it.
std::string IdWords(bool for_user, unsigned long id) {
    return std::string(for_user ? "with the uid " : "with the gid ") + std::to_string(id);
}

// The record a lookup found, or nothing; `error` when the lookup failed otherwise.
template <typename Record>
bool Found(int result, const Record &record, bool for_user, const std::string &what,
           std::optional<Principal> &found, std::string &error) {
    found.reset();
    if (result == 0 && record) {
        found = Principal{record->szName, IdOf(*record.get()), record->nAccountType};
        return true;
    }
    // Finding nobody is an answer, not a failure: true with found empty. The last error tells the
    // two apart, so callers clear it before the lookup, or a stale one would decide.
    if (VLIBCErrGet() == ERR_NOT_FOUND)
        return true;
    error = std::string("cannot look up the ") + KindWord(for_user) + " " + what;
    return false;
}

// Indices of `from` whose lines `to` does not hold (each line of `to` matching one of `from`,
// in order): what a change from `from` to `to` removed, or with the roles swapped, added.
std::vector<int> Unmatched(const std::vector<std::string> &from,
                           const std::vector<std::string> &to) {
    // Counts the lines, so duplicates pair off one by one. From {A, A, B} to {A, B} the first A
    // uses up the only A of to, and index 1 is returned. A line that merely changed its position
    // is matched and not listed.
    std::unordered_map<std::string, int> remaining;
    for (const auto &line : to)
        ++remaining[line];
    std::vector<int> unmatched;
    for (size_t i = 0; i < from.size(); ++i) {
        auto it = remaining.find(from[i]);
        if (it != remaining.end() && it->second > 0)
            --it->second;
        else
            unmatched.push_back(static_cast<int>(i));
    }
    return unmatched;
}

// Turns the changes of one edit into output: Changed and Moved each print a line through Say and
// return the JSON for the same change. Positions come in 0-based and go out 1-based.
class Report {
public:
    // `named`: the lines of every rule the report names, whose principals are looked up in one
    // walk where there are many.
    Report(const Context &ctx, bool dry_run, const std::vector<std::string> &named)
        : ctx_(ctx), dry_run_(dry_run), accounts_(RuleIdsWanted(named)), principals_(&accounts_) {}

    // One changed rule; `verb` as "added", `position` 0-based.
    nlohmann::json Changed(const char *verb, const std::string &line, int position,
                           const std::string &reason) {
        Rule rule = ParseRule(line).value_or(Rule{line});
        auto name = NameOf(rule);
        std::string text = Capitalised(verb) + " " + RuleText(rule, position + 1, name);
        if (!reason.empty())
            text += ": " + reason;
        Say(ctx_, text);
        nlohmann::json entry = RuleJson(rule, position + 1, name);
        entry["reason"] = reason.empty() ? nlohmann::json() : nlohmann::json(reason);
        return entry;
    }

    // The text names the old position and the JSON rule carries the new one: from 4 and to 0 give
    // rule 5 moved to position 1, with 1 as the rule's position in the JSON.
    nlohmann::json Moved(const std::string &line, int from, int to) {
        Rule rule = ParseRule(line).value_or(Rule{line});
        auto name = NameOf(rule);
        Say(ctx_, Capitalised(dry_run_ ? "would move" : "moved") + " " +
                      RuleText(rule, from + 1, name) + " to position " + std::to_string(to + 1));
        return {{"from", from + 1}, {"to", to + 1}, {"rule", RuleJson(rule, to + 1, name)}};
    }

    nlohmann::json Rules(const std::vector<std::string> &lines) {
        nlohmann::json rules = nlohmann::json::array();
        for (size_t i = 0; i < lines.size(); ++i) {
            Rule rule = ParseRule(lines[i]).value_or(Rule{lines[i]});
            rules.push_back(RuleJson(rule, static_cast<int>(i) + 1, NameOf(rule)));
        }
        return rules;
    }

    std::string Verb(const char *done, const char *would) const { return dry_run_ ? would : done; }

private:
    std::optional<std::string> NameOf(const Rule &rule) {
        std::optional<std::string> name;
        std::string ignored; // a failed lookup only leaves the name out of the report
        if (!principals_.Name(rule.for_user, rule.id, name, ignored))
            return std::nullopt;
        return name;
    }

    static std::string Capitalised(std::string text) {
        if (!text.empty())
            text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return text;
    }

    const Context &ctx_;
    bool dry_run_;
    // principals_ points at accounts_, so accounts_ is declared first: it is built before and
    // destroyed after. A copied Report would still point into the original.
    varn::confinement::AccountIndex accounts_;
    Principals principals_;
};

nlohmann::json Names(const std::vector<Skipped> &entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto &entry : entries)
        list.push_back({{"name", entry.name}, {"reason", entry.reason}});
    return list;
}

// Reports an edit from the two lists and the plan: what was removed and added comes from comparing
// before with plan.rules, while moves, reasons, notes and warnings are the planner's word. Under
// --json Say and Note print nothing, and the one object at the end carries it all.
int ReportEdit(const Context &ctx, bool dry_run, bool saved, const std::vector<std::string> &before,
               const EditPlan &plan, const std::vector<std::pair<int, std::string>> &dropped) {
    const std::vector<int> removed_at = Unmatched(before, plan.rules);
    const std::vector<int> added_at = Unmatched(plan.rules, before);
    // The JSON lists each resulting rule with its account name, so all of them are looked up; the
    // text needs just the changed ones. The list must be complete before Report is built, which
    // takes its ids in the constructor.
    std::vector<std::string> named = ctx.json ? plan.rules : std::vector<std::string>();
    for (int i : removed_at)
        named.push_back(before[i]);
    for (int i : added_at)
        named.push_back(plan.rules[i]);
    for (auto [from, to] : plan.moved)
        named.push_back(plan.rules[to]);
    Report report(ctx, dry_run, named);
    // Compares order too: a pure move changes the file although nothing is removed or added.
    const bool changed = plan.rules != before;
    nlohmann::json removed = nlohmann::json::array();
    nlohmann::json added = nlohmann::json::array();
    nlohmann::json moved = nlohmann::json::array();
    for (int i : removed_at) {
        auto why = plan.why_removed.find(before[i]);
        removed.push_back(report.Changed(report.Verb("removed", "would remove").c_str(), before[i],
                                         i, why == plan.why_removed.end() ? "" : why->second));
    }
    for (int i : added_at)
        added.push_back(
            report.Changed(report.Verb("added", "would add").c_str(), plan.rules[i], i, ""));
    for (auto [from, to] : plan.moved)
        moved.push_back(report.Moved(plan.rules[to], from, to));

    nlohmann::json dropped_lines = nlohmann::json::array();
    // Lines that are not rules go away only when the file is rewritten, and it is rewritten only
    // for a change.
    if (changed) {
        for (const auto &[number, text] : dropped) {
            Say(ctx, report.Verb("Dropped", "Would drop") + " line " + std::to_string(number) +
                         " of the rule file, which is not a rule: " + Quoted(text));
            dropped_lines.push_back({{"line-number", number}, {"text", text}});
        }
    }
    for (const auto &entry : plan.unchanged)
        Say(ctx, "Unchanged: " + Shown(entry.name) + ": " + entry.reason);
    for (const auto &entry : plan.skipped)
        Note(ctx, "skipped " + Quoted(entry.name) + ": " + entry.reason);
    for (const auto &note : plan.notes)
        Say(ctx, "Note: " + note);
    for (const auto &warning : plan.warnings)
        Note(ctx, "warning: " + warning);
    if (!changed)
        Say(ctx, "The rules need no change.");
    else if (dry_run)
        Say(ctx, "(dry run: nothing was written)");

    if (ctx.json) {
        nlohmann::json notes = nlohmann::json::array();
        for (const auto &note : plan.notes)
            notes.push_back(note);
        // changed is true only when the file was written; a dry run gives false, while added,
        // removed and moved still tell what would happen.
        PrintJson({
            {"dry-run", dry_run},
            {"changed", saved && changed},
            {"added", added},
            {"removed", removed},
            {"moved", moved},
            {"skipped", Names(plan.skipped)},
            {"unchanged", Names(plan.unchanged)},
            {"dropped", dropped_lines},
            {"notes", notes},
            {"warnings", plan.warnings},
            {"rules", report.Rules(plan.rules)},
        });
    }
    // Skipped names give their own status even when the rest was saved.
    return plan.skipped.empty() ? kExitOk : kExitSkipped;
}

} // namespace

std::optional<Rule> ParseRule(const std::string &line) {
    varn::rules::ParsedLine parsed = varn::rules::ParseLine(line);
    if (!parsed)
        return std::nullopt;
    return Rule{line, parsed.rule.for_user, parsed.rule.id, std::string(parsed.rule.target)};
}

std::string WhyNotARule(const std::string &line) {
    if (line.empty())
        return "the line is empty";
    switch (varn::rules::ParseLine(line).problem) {
    case varn::rules::LineProblem::TooFewFields:
        return "it does not have the three fields kind:id:target";
    case varn::rules::LineProblem::IdNotPlainDecimal: {
        size_t first = line.find(':');
        // The text between the first two colons: in kind:12x:/data they stand at 4 and 8, so it is
        // 8 - 4 - 1 = 3 characters from 5 on, 12x.
        std::string id = line.substr(first + 1, line.find(':', first + 1) - first - 1);
        return "its id " + Quoted(id) + " is not a plain decimal number below 2^32";
    }
    case varn::rules::LineProblem::HoldsNul:
        return "it holds a NUL byte (shown as \\x00), where every reader of the line as a text "
               "would cut it short";
    // A line that parses ends up here too, so call this only after ParseRule refused the line.
    case varn::rules::LineProblem::None:
        break;
    }
    return "the library does not read it as a rule";
}

RuleSources::RuleSources(const std::vector<std::string> &lines) : accounts(RuleIdsWanted(lines)) {}

// Uids and gids are kept apart, as one number can be both. Lines that do not parse add nothing.
varn::confinement::AccountIndex::Wanted RuleIdsWanted(const std::vector<std::string> &lines) {
    varn::confinement::AccountIndex::Wanted wanted;
    for (const std::string &line : lines)
        if (varn::rules::ParsedLine parsed = varn::rules::ParseLine(line))
            (parsed.rule.for_user ? wanted.uids : wanted.gids).insert(parsed.rule.id);
    return wanted;
}

// Three outcomes: a text is what is wrong with the target; nothing with error empty means no
// problem was found; nothing with error set means the share could not be looked up. Callers must
// test error before taking nothing as good.
std::optional<std::string> TargetProblem(const std::string &target, std::string &error,
                                         bool look_up_share, const RuleSources *sources) {
    error.clear();
    varn::rules::TargetParts parts;
    // One target can have several problems at once; the order of the tests decides which one is
    // named.
    unsigned problems = varn::rules::ExamineTarget(target, parts);
    if (problems & varn::rules::kTargetTooShort)
        return "its target " + Quoted(target) + " is shorter than two characters";
    if (problems & varn::rules::kTargetNotAbsolute)
        return "its target " + Quoted(target) +
               " does not start with / (the library drops "
               "the first character whatever it is)";
    if (problems & varn::rules::kTargetTooLong)
        return "its target is longer than " + std::to_string(varn::rules::kTargetSize - 1) +
               " characters";
    if (problems & varn::rules::kTargetControlChar)
        return "its target " + Quoted(target) + " holds control characters";
    if (problems & varn::rules::kTargetNoShareName)
        return "its target " + Quoted(target) + " names no share";
    if (problems & varn::rules::kTargetDotDot)
        return "its target " + Quoted(target) + " has a .. segment";
    if (parts.home || !look_up_share)
        return std::nullopt;
    const std::string share(parts.share);
    const auto no_folder = [&share](const std::string &folder) {
        return folder.empty()
                   ? std::optional<std::string>("its share " + Quoted(share) + " has no folder")
                   : std::nullopt;
    };
    const auto missing = "its target names the share " + Quoted(share) + ", which does not exist";
    std::string folder;
    // The share registry is asked first where there is one. Folder and NoSuchShare settle the
    // matter; AskPlatform leads on to the lookup below.
    if (sources != nullptr && sources->targets.shares() != nullptr) {
        switch (sources->targets.shares()->Find(share, folder)) {
        case varn::rules::ShareRegistry::Answer::Folder:
            return no_folder(folder);
        case varn::rules::ShareRegistry::Answer::NoSuchShare:
            return missing;
        case varn::rules::ShareRegistry::Answer::AskPlatform:
            break;
        }
    }
    // Cleared so that ERR_NO_SUCH_SHARE below can only come from this lookup.
    VLIBCErrClear();
    varn::Share record;
    int found = VARNShareGet(share.c_str(), record.addr());
    if (found == 0 && record)
        return no_folder(record->szPath);
    if (VLIBCErrGet() == ERR_NO_SUCH_SHARE)
        return missing;
    error = "cannot look up the share " + Quoted(share);
    return std::nullopt;
}

namespace {

// Ids, names and an entry that are not known become null, so readers find the same keys each time.
nlohmann::json WayJson(const varn::rules::WayHazard &hazard,
                       varn::confinement::AccountIndex *names) {
    nlohmann::json accounts = nlohmann::json::array();
    for (const auto &account : varn::confinement::WhoCouldChoose(hazard, names))
        accounts.push_back(
            {{"kind", account.kind},
             {"id", account.id ? nlohmann::json(*account.id) : nlohmann::json()},
             {"name", account.name ? nlohmann::json(*account.name) : nlohmann::json()}});
    return {{"hazard", varn::confinement::HazardWord(hazard.kind)},
            {"path", hazard.where},
            {"entry", hazard.entry.empty() ? nlohmann::json() : nlohmann::json(hazard.entry)},
            {"accounts", accounts}};
}

// The home directory of the user rule's account; nothing when it cannot be told.
std::optional<std::string> HomeOf(const Rule &rule, RuleSources *sources) {
    if (!rule.for_user)
        return std::nullopt;
    // A failed lookup and a missing account both give nothing here; the index keeps the record and
    // the home is copied out.
    if (sources != nullptr) {
        const varn::confinement::AccountIndex::User *user = nullptr;
        if (sources->accounts.UserByUid(rule.id, user) !=
            varn::confinement::AccountIndex::Answer::Found)
            return std::nullopt;
        return user->home;
    }
    varn::User user;
    if (VARNUserGetByUID(rule.id, user.addr()) < 0 || !user)
        return std::nullopt;
    return std::string(user->szHomeDir);
}

} // namespace

// Nothing means no problem to report, which includes a home that could not be found out: the
// caller cannot tell the two apart. With sources, its indexes are used for the lookups; without,
// the platform is asked for the home.
std::optional<DirectoryProblem> RuleDirectoryProblem(const Rule &rule, RuleSources *sources) {
    // The rule core resolves the target, as a login does; a home target needs the user's home
    // (a group rule's members each have their own: not answered here).
    varn::rules::TargetParts parts;
    varn::rules::ExamineTarget(rule.target, parts);
    std::string home;
    if (parts.home) {
        std::optional<std::string> found = HomeOf(rule, sources);
        if (!found)
            return std::nullopt;
        home = std::move(*found);
    }
    varn::rules::Resolution resolved = varn::rules::ResolveTarget(
        rule.target, home, varn::rules::Walk::Open, sources ? &sources->targets : nullptr);
    varn::confinement::AccountIndex *names = sources ? &sources->accounts : nullptr;
    switch (resolved.verdict) {
    case varn::rules::Verdict::Missing:
        return DirectoryProblem{"missing-directory",
                                "its directory " + Quoted(resolved.path) + " does not exist"};
    case varn::rules::Verdict::NotADirectory:
        return DirectoryProblem{"missing-directory",
                                "its directory " + Quoted(resolved.path) + " is not a directory"};
    case varn::rules::Verdict::Unsafe:
        return DirectoryProblem{
            "unsafe-path",
            (parts.home ? "the home directory " : "its directory ") + Quoted(resolved.path) +
                " cannot be trusted: " + varn::confinement::UnsafeWayText(resolved.hazard, names),
            WayJson(resolved.hazard, names)};
    default:
        return std::nullopt;
    }
}

// True means the question was answered, with found empty when there is no such account; false
// means the lookup failed and error says so.
bool FindById(bool for_user, unsigned long id, std::optional<Principal> &found,
              std::string &error) {
    const std::string what = IdWords(for_user, id);
    VLIBCErrClear();
    if (for_user) {
        varn::User user;
        int result = VARNUserGetByUID(id, user.addr());
        return Found(result, user, true, what, found, error);
    }
    varn::Group group;
    int result = VARNGroupGetByGID(id, group.addr());
    return Found(result, group, false, what, found, error);
}

bool FindByName(bool for_user, const std::string &name, std::optional<Principal> &found,
                std::string &error) {
    VLIBCErrClear();
    if (for_user) {
        varn::User user;
        int result = VARNUserGet(name.c_str(), user.addr());
        return Found(result, user, true, Quoted(name), found, error);
    }
    varn::Group group;
    int result = VARNGroupGet(name.c_str(), group.addr());
    return Found(result, group, false, Quoted(name), found, error);
}

// Gives the name for an id, or nothing when no account has it; false only when the lookup failed.
// With an AccountIndex that does the remembering, and without one known_ does.
bool Principals::Name(bool for_user, unsigned long id, std::optional<std::string> &name,
                      std::string &error) {
    if (accounts_ != nullptr) { // which remembers what it asked
        using Answer = varn::confinement::AccountIndex::Answer;
        const varn::confinement::AccountIndex::User *user = nullptr;
        const varn::confinement::AccountIndex::Group *group = nullptr;
        Answer answer =
            for_user ? accounts_->UserByUid(id, user) : accounts_->GroupByGid(id, group);
        if (answer == Answer::Failed) {
            error = std::string("cannot look up the ") + KindWord(for_user) + " " +
                    IdWords(for_user, id);
            return false;
        }
        // NoSuchAccount is tested first because neither pointer may be read then.
        name = answer == Answer::NoSuchAccount ? std::nullopt
               : for_user                      ? std::optional(user->name)
                                               : std::optional(group->name);
        return true;
    }
    // The kind is part of the key: uid 100 and gid 100 are different accounts.
    auto key = std::make_pair(for_user, id);
    if (auto it = known_.find(key); it != known_.end()) {
        name = it->second;
        return true;
    }
    std::optional<Principal> found;
    if (!FindById(for_user, id, found, error))
        return false;
    name = found ? std::optional(found->name) : std::nullopt;
    // An id without an account is remembered too, so it is not asked for again; a failed lookup is
    // not, so the next call tries anew.
    known_[key] = name;
    return true;
}

nlohmann::json RuleJson(const Rule &rule, int position, const std::optional<std::string> &name) {
    return {{"position", position},
            {"line", rule.line},
            {"kind", KindWord(rule.for_user)},
            {"id", rule.id},
            {"name", name ? nlohmann::json(*name) : nlohmann::json()},
            {"target", rule.target}};
}

// For a user rule at position 3 and the name web this gives: rule 3 'kind:1030:/data' (user web).
// An id without an account still gets a text.
std::string RuleText(const Rule &rule, int position, const std::optional<std::string> &name) {
    return "rule " + std::to_string(position) + " " + Quoted(rule.line) + " (" +
           KindWord(rule.for_user) + " " + (name ? Shown(*name) : "without an account") + ")";
}

// True with found false means no such user; false means the lookup failed, and found is then not
// set. account is to be used only when found is true.
bool LookUpAccount(const std::string &name, Account &account, bool &found, std::string &error) {
    switch (varn::rules::LookUpAccount(name.c_str(), account)) {
    case varn::rules::Lookup::NoSuchAccount:
        found = false;
        return true;
    case varn::rules::Lookup::Failed:
        error = "cannot look up the user " + Quoted(name) + " and its groups";
        return false;
    case varn::rules::Lookup::Found:
        break;
    }
    found = true;
    return true;
}

// The core decides among parsed rules only, so positions maps its answer back to the full list:
// with a line that does not parse at 0 and rules at 1 and 2, the core's answer 1 becomes 2. -1
// means no rule decides.
int DecidingRule(const std::vector<std::string> &rules, const Account &account) {
    std::vector<varn::rules::RuleView> views;
    views.reserve(rules.size());
    std::vector<size_t> positions;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (varn::rules::ParsedLine parsed = varn::rules::ParseLine(rules[i])) {
            views.push_back(parsed.rule);
            positions.push_back(i);
        }
    }
    int deciding = varn::rules::DecidingRule(views, account.uid, account.gids);
    return deciding < 0 ? -1 : static_cast<int>(positions[static_cast<size_t>(deciding)]);
}

// Gives the rules as the library lists them; ReadFileLines gives the file's lines, the ones that
// are not rules included. status is set only on failure.
bool ReadRuleLines(const Context &ctx, std::vector<std::string> &rules, int &status) {
    VLIBCErrClear();
    List list(VLIBCSzListAlloc(kTypicalRuleFileLines));
    if (!list || VARNFTPChrootRuleEnum(list.addr()) < 0) {
        status = Fail(ctx, {.what = "cannot read the chroot rules from " + OnDisk(kRuleFile),
                            .subject = OnDisk(kRuleFile),
                            .reads = {kRuleFile}});
        return false;
    }
    rules = ListItems(list.get());
    return true;
}

namespace {

// Reads the rule file's lines; nothing when it cannot be read (the last error tells why).
std::optional<std::vector<std::string>> FileLines() {
    std::vector<std::string> lines;
    // No file means no rules, which is not an error.
    if (!VLIBCFileExist(kRuleFile))
        return lines;
    List list(VLIBCSzListAlloc(kTypicalRuleFileLines));
    if (!list || VLIBCFileReadLines(kRuleFile, list.addr()) < 0)
        return std::nullopt;
    // A C string ends at its first NUL, so a line holding one would look complete here. cut_at_nul
    // is read by the index of the list item, and LineText gets the flag along with the text.
    const std::vector<bool> cut_at_nul = varn::rules::LinesCutAtNul(list.get(), kRuleFile);
    for (int i = 0; i < list->nCount; ++i)
        lines.emplace_back(
            varn::rules::LineText(list->ppszItem[i], cut_at_nul[static_cast<size_t>(i)]));
    return lines;
}

} // namespace

// status is read as well as written: its value on entry goes to Fail, so the caller sets it first.
bool ReadFileLines(const Context &ctx, std::vector<std::string> &lines, int &status) {
    VLIBCErrClear();
    auto read = FileLines();
    if (!read) {
        status = Fail(ctx,
                      {.what = "cannot read the chroot rules from " + OnDisk(kRuleFile),
                       .subject = OnDisk(kRuleFile),
                       .reads = {kRuleFile}},
                      status);
        return false;
    }
    lines = std::move(*read);
    return true;
}

// Pairs each such line with its 1-based number in the file. An unreadable file gives an empty
// list, not an error.
std::vector<std::pair<int, std::string>> IgnoredLines() {
    std::vector<std::pair<int, std::string>> ignored;
    auto lines = FileLines();
    for (size_t i = 0; lines && i < lines->size(); ++i)
        if (!ParseRule((*lines)[i]))
            ignored.emplace_back(static_cast<int>(i) + 1, (*lines)[i]);
    return ignored;
}

// The planner gets the current lines and fills plan with the complete new list, not a difference.
// Any status other than kExitOk from it stops the edit and becomes the result.
int EditRules(const Context &ctx, bool dry_run, const Planner &planner) {
    // One edit of the rule core under the editors' lock: another editor waits for this one
    // and reads what it saved, so nothing is lost and nothing needs retrying.
    std::vector<std::string> current;
    std::vector<std::pair<int, std::string>> dropped;
    EditPlan plan;
    int refused = kExitOk;
    bool save = false;
    List rules(VLIBCSzListAlloc(kTypicalRuleFileLines));
    VLIBCErrClear();
    if (!rules)
        return Fail(ctx,
                    {.what = "cannot edit the chroot rules: out of memory", .last_error = false});
    auto failed = varn::rules::EditRuleFile(
        rules.addr(), [&](VLIBSZLIST **list, const std::vector<varn::rules::RuleView> &) {
            current = ListItems(*list);
            // Read within the edit, so the dropped lines belong to the same state of the file as
            // current.
            dropped = IgnoredLines();
            if (int planned = planner(current, plan); planned != kExitOk) {
                refused = planned;
                return varn::rules::Planned::Refused;
            }
            // A dry run or an equal list discards the edit: the rules are not saved, and this is
            // no failure.
            save = !dry_run && plan.rules != current;
            if (!save)
                return varn::rules::Planned::Discard;
            // The list is emptied and refilled with the plan. Copying stops at the first failure,
            // and Refused keeps a half-filled list from being saved.
            bool copied = VLIBCSzListRemoveAll(*list) >= 0;
            for (size_t i = 0; copied && i < plan.rules.size(); ++i)
                copied = VLIBCSzListPush(list, plan.rules[i].c_str()) >= 0;
            if (!copied) {
                refused = Fail(ctx, {.what = "cannot edit the chroot rules: out of memory",
                                     .last_error = false});
                return varn::rules::Planned::Refused;
            }
            return varn::rules::Planned::Save;
        });
    // AfterRuleChange runs only when the file was saved. If it fails, the changes are not listed
    // and the status is a failure, although the new rules are in the file.
    if (!failed)
        return save ? AfterRuleChange(ctx) == kExitOk
                          ? ReportEdit(ctx, false, true, current, plan, dropped)
                          : kExitFailure
                    : ReportEdit(ctx, dry_run, false, current, plan, dropped);
    switch (*failed) {
    case varn::rules::EditFailure::Plan:
        return refused;
    case varn::rules::EditFailure::Read:
        return Fail(ctx, {.what = "cannot read the chroot rules from " + OnDisk(kRuleFile),
                          .subject = OnDisk(kRuleFile),
                          .reads = {kRuleFile}});
    case varn::rules::EditFailure::Lock: // the last error says so, as for a save
    case varn::rules::EditFailure::Save:
        break;
    }
    // Lock and save failures share this message, so both the rule file and the lock file are named
    // as written.
    return Fail(ctx, {.what = "cannot save the chroot rules to " + OnDisk(kRuleFile),
                      .subject = OnDisk(kRuleFile),
                      .writes = {kRuleFile, kRuleLockFile},
                      .hint = "the rules were not changed"});
}

} // namespace varncli
