// varnftp chroot add / confine / remove / move / set / delete / delete-id / prune: the
// commands that change the rule file.
//
// Each is one edit of rules.h: planned from the rules as read, saved only if no other program
// saved in between (and planned again if one did), and reported from what the save changed.
// Every one takes --dry-run. Values are checked before the rules are read: a refused value
// (exit 2) changes nothing. A name that no account has is skipped and listed (exit 1) where
// the command acts on a list of names; a command that would replace or create rules from it
// refuses it instead.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "groups.h"
#include "platform/internal/guards.h"
#include "rules.h"
#include "rules/principal.h"
#include "validate.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varncli {
namespace {

constexpr size_t kRuleSize = varn::rules::kRuleSize;
// DeleteIds casts this to long as the upper limit for an id, so it has to fit into a long.
constexpr unsigned long kMaxId = varn::rules::kMaxId;

// The result is a plain C string, so callers turn a neighbouring literal into a std::string before
// they join the two with +.
const char *KindWord(bool for_user) {
    return for_user ? "user" : "group";
}

// The id of the user (for_user) or group of that name. `found` false when there is none.
bool LookUpId(bool for_user, const std::string &name, unsigned long &id, bool &found,
              std::string &error) {
    std::optional<Principal> principal;
    if (!FindByName(for_user, name, principal, error))
        return false;
    // The return value says whether the lookup worked, found whether it met an account. A caller
    // has to test both, as id keeps its old value when there is none.
    found = principal.has_value();
    if (found)
        id = principal->id;
    return true;
}

// The rule line, formatted by the library.
bool FormatRule(const Context &ctx, bool for_user, unsigned long id, const std::string &target,
                std::string &line, int &status) {
    // The buffer is on the stack, so the text is copied into line before the function returns. On
    // failure line is left alone and status holds the exit code.
    char rule[kRuleSize] = "";
    VLIBCErrClear();
    if (VARNFTPChrootRuleFormat(rule, sizeof rule, for_user ? 1 : 0, id, target.c_str()) < 0) {
        status = Fail(ctx, {.what = "cannot format the rule for the target " + Quoted(target),
                            .subject = target});
        return false;
    }
    // Add, Confine and Set compare this text with whole rule lines to find a rule that is already
    // there, so a rule built in another spelling would pass as a different one.
    line = rule;
    return true;
}

// Keeps the first of each name in the order given, which a sorted set would not: {b, a, b} becomes
// {b, a}. Add and Set turn that order into the order of the rules.
std::vector<std::string> Unique(const std::vector<std::string> &names) {
    std::vector<std::string> unique;
    for (const auto &name : names)
        if (std::find(unique.begin(), unique.end(), name) == unique.end())
            unique.push_back(name);
    return unique;
}

// A position given as first, last or a number from 1 to `count`, as a 0-based index.
std::optional<size_t> Position(const Context &ctx, const std::string &option,
                               const std::string &text, size_t count, int &status) {
    if (text == "first")
        return 0;
    // This needs a count of at least 1, as 0 would wrap around to the largest size_t. Confine
    // passes the size plus 1, and Move gets here only after RuleIndices has found a rule.
    if (text == "last")
        return count - 1;
    long number = 0;
    if (auto refusal = CheckNumber(option, text, 1, static_cast<long>(count), number)) {
        status = Refuse(ctx, *refusal + " (or first or last)", text);
        return std::nullopt;
    }
    // Users count from 1: with four rules "3" gives index 2, and "5" has been refused above.
    return static_cast<size_t>(number - 1);
}

// A position is syntactically one of first, last or a number: checked before the rules are
// read.
Refusal PositionSyntax(const std::string &option, const std::string &text) {
    long number = 0;
    if (text == "first" || text == "last")
        return std::nullopt;
    // The upper limit only bounds the syntax here. Whether the position exists is settled by
    // Position, once the number of rules is known.
    if (auto refusal = CheckNumber(option, text, 1, 1000000000L, number))
        return *refusal + " (or first or last)";
    return std::nullopt;
}

// The indices of the rules a reference names: a position, or every copy of a rule line.
bool RuleIndices(const Context &ctx, const std::string &ref, const std::vector<std::string> &rules,
                 std::vector<size_t> &indices, int &status) {
    indices.clear();
    // Text made up of digits alone is a position and is never compared with the rule lines. An
    // empty reference is not a number and falls through to the comparison, where it is matched
    // like any other text.
    if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) {
        long number = 0;
        // Handled apart from the range check, which would otherwise have to speak of a range from
        // 1 to 0.
        if (rules.empty()) {
            status = Refuse(ctx, "there is no rule " + ref + ": the rule file holds no rules", ref);
            return false;
        }
        if (auto refusal =
                CheckNumber("a rule position", ref, 1, static_cast<long>(rules.size()), number)) {
            status = Refuse(ctx, *refusal + " (see varnftp chroot list)", ref);
            return false;
        }
        indices.push_back(static_cast<size_t>(number - 1));
        return true;
    }
    // All copies are collected: Remove takes them all out, while Move refuses when there is more
    // than one.
    for (size_t i = 0; i < rules.size(); ++i)
        if (rules[i] == ref)
            indices.push_back(i);
    if (indices.empty()) {
        status = Refuse(
            ctx, "no rule " + Quoted(ref) + " in the rule file (see varnftp chroot list)", ref);
        return false;
    }
    return true;
}

// The indices refer to the list as passed, so their order and repeats do not matter: rules A, B, C
// with the indices 2, 0, 2 leave B.
std::vector<std::string> Without(const std::vector<std::string> &rules,
                                 const std::vector<size_t> &indices) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < rules.size(); ++i)
        if (std::find(indices.begin(), indices.end(), i) == indices.end())
            kept.push_back(rules[i]);
    return kept;
}

// ---- add ----

int Add(const Context &ctx, const std::vector<std::string> &given, bool dry_run) {
    const std::vector<std::string> names = Unique(given);
    // The callback can run again on newer rules, so it works from current and writes its results
    // only to plan, leaving the captured names as they are.
    return EditRules(
        ctx, dry_run, [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
            // The home rules to put first, in the order of the names. They are gathered completely
            // before plan.rules is built, because the loop further down has to know every line
            // that moves.
            std::vector<std::string> front;
            for (const auto &name : names) {
                Account account;
                bool found = false;
                std::string error;
                if (!LookUpAccount(name, account, found, error))
                    return Fail(ctx, {.what = error, .subject = name});
                if (!found) {
                    plan.skipped.push_back({name, "no such user"});
                    continue;
                }
                std::string line;
                int status = kExitOk;
                if (!FormatRule(ctx, true, account.uid, "/home", line, status))
                    return status;
                // Only the rule that decides for the user counts. If the home rule exists but
                // another one comes before it, it is not "unchanged": it goes into front and
                // overtakes that rule.
                int deciding = DecidingRule(current, account);
                if (deciding >= 0 && current[deciding] == line) {
                    plan.unchanged.push_back(
                        {name, "already confined to the home directory by rule " +
                                   std::to_string(deciding + 1)});
                    continue;
                }
                // Two names can share one uid and so give the same line, which must stand once.
                if (std::find(front.begin(), front.end(), line) == front.end())
                    front.push_back(line);
            }
            // A home rule that stood further down moves to the front instead of standing twice.
            plan.rules = front;
            // Copies what is not in front and records a move for the first copy of what is. With
            // current G, H, H and front H the result is H, G: index 1 is recorded as moved to 0,
            // and the copy at index 2 is dropped without a second entry.
            for (size_t i = 0; i < current.size(); ++i) {
                auto placed = std::find(front.begin(), front.end(), current[i]);
                if (placed == front.end()) {
                    plan.rules.push_back(current[i]);
                } else if (std::find(current.begin(), current.begin() + static_cast<long>(i),
                                     current[i]) == current.begin() + static_cast<long>(i)) {
                    plan.moved.emplace_back(static_cast<int>(i),
                                            static_cast<int>(placed - front.begin()));
                }
            }
            return kExitOk;
        });
}

// ---- confine ----

struct ConfineArgs {
    // Move and Set borrow this struct: both keep their main argument in name, and Move keeps --to
    // in at. The default "first" is what confine uses when --at is not given.
    std::string kind, name, target, at = "first";
    bool dry_run = false;
};

int Confine(const Context &ctx, const ConfineArgs &args) {
    // Anything but "user" counts as a group, which holds because AddKind lets only the two words
    // through.
    const bool for_user = args.kind == "user";
    if (auto refusal = PositionSyntax("--at", args.at))
        return Refuse(ctx, *refusal, args.at);
    std::string error;
    // A returned problem is the caller's mistake and is refused. No problem but a filled error
    // means that the target could not be judged, which is a failure and not a refusal.
    if (auto problem = TargetProblem(args.target, error))
        return Refuse(ctx, "the rule cannot confine anyone: " + *problem, args.target);
    if (!error.empty())
        return Fail(ctx,
                    {.what = error, .subject = args.target, .reads = {"/etc/varn/shares.conf"}});
    unsigned long id = 0;
    bool found = false;
    if (!LookUpId(for_user, args.name, id, found, error))
        return Fail(ctx, {.what = error, .subject = args.name});
    if (!found)
        return Refuse(ctx, std::string("no such ") + KindWord(for_user) + ": " + Quoted(args.name),
                      args.name);
    // The account is needed only to ask which rule decides for this user. A group has no single
    // login to ask about, so it is not looked up further.
    Account account;
    if (for_user && !LookUpAccount(args.name, account, found, error))
        return Fail(ctx, {.what = error, .subject = args.name});
    std::string line;
    int status = kExitOk;
    if (!FormatRule(ctx, for_user, id, args.target, line, status))
        return status;

    return EditRules(
        ctx, args.dry_run, [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
            int refused = kExitOk;
            // A new rule has one more place than there are rules. With three rules "last" becomes
            // "4", which gives index 3 and so appends.
            auto at = Position(ctx, "--at",
                               args.at == "last" ? std::to_string(current.size() + 1) : args.at,
                               current.size() + 1, refused);
            if (!at)
                return refused;
            // The same line must not stand twice, so a copy that exists either counts as done or
            // sends the user to the move command.
            auto existing = std::find(current.begin(), current.end(), line);
            if (existing != current.end()) {
                size_t index = static_cast<size_t>(existing - current.begin());
                // "last" needs a test of its own: with three rules and the line at index 2, *at is
                // 3, yet the rule is already the last one.
                bool in_place = index == *at || (args.at == "last" && index + 1 == current.size());
                if (!in_place)
                    return Refuse(ctx,
                                  "the rule " + Quoted(line) + " is already rule " +
                                      std::to_string(index + 1) + "; varnftp chroot move " +
                                      std::to_string(index + 1) + " --to " + args.at + " moves it",
                                  line);
                plan.rules = current;
                plan.unchanged.push_back({line, "it is already rule " + std::to_string(index + 1)});
                return kExitOk;
            }
            plan.rules = current;
            plan.rules.insert(plan.rules.begin() + static_cast<long>(*at), line);
            // A directory in trouble gives a warning and not a refusal, so the rule is added all
            // the same.
            if (auto trouble = RuleDirectoryProblem(Rule{line, for_user, id, args.target}))
                plan.warnings.push_back(trouble->text +
                                        ": every FTP and SFTP login the rule decides for is "
                                        "refused (" +
                                        (trouble->missing() ? "check the sub-path; " : "") +
                                        "varnftp chroot check lists such rules)");
            // Asks the planned list, not the current one. If a group rule at index 0 already
            // covers the user and the new rule is appended at index 1, the decision is 0 and the
            // note names rule 1.
            if (for_user) {
                int deciding = DecidingRule(plan.rules, account);
                if (deciding >= 0 && static_cast<size_t>(deciding) != *at)
                    plan.notes.push_back("rule " + std::to_string(deciding + 1) + " " +
                                         Quoted(plan.rules[deciding]) + " comes first for " +
                                         Quoted(args.name) +
                                         ", so the new rule does not decide "
                                         "where the user is confined");
            }
            return kExitOk;
        });
}

// ---- remove ----

int Remove(const Context &ctx, const std::vector<std::string> &refs, bool dry_run) {
    return EditRules(ctx, dry_run,
                     [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
                         // Every reference is resolved against the unchanged list before anything
                         // is taken out, so "1 2" removes the first two rules and not the first
                         // and the third. One reference that cannot be resolved stops the whole
                         // edit.
                         std::vector<size_t> all;
                         for (const auto &ref : refs) {
                             std::vector<size_t> indices;
                             int status = kExitOk;
                             if (!RuleIndices(ctx, ref, current, indices, status))
                                 return status;
                             all.insert(all.end(), indices.begin(), indices.end());
                         }
                         plan.rules = Without(current, all);
                         return kExitOk;
                     });
}

// ---- move ----

int Move(const Context &ctx, const std::string &ref, const std::string &to, bool dry_run) {
    if (auto refusal = PositionSyntax("--to", to))
        return Refuse(ctx, *refusal, to);
    return EditRules(
        ctx, dry_run, [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
            std::vector<size_t> indices;
            int status = kExitOk;
            if (!RuleIndices(ctx, ref, current, indices, status))
                return status;
            if (indices.size() > 1) {
                std::string positions;
                for (size_t i : indices)
                    positions += (positions.empty() ? "" : ", ") + std::to_string(i + 1);
                // Moving one of several equal lines would be a guess, so the positions are listed
                // and the user picks one.
                return Refuse(ctx,
                              "the rule " + Quoted(ref) + " stands at positions " + positions +
                                  "; give the position of the one to move",
                              ref);
            }
            // The rule stays in the list, so the places are as many as the rules, not one more as
            // in Confine.
            auto target = Position(ctx, "--to", to, current.size(), status);
            if (!target)
                return status;
            size_t from = indices.front();
            plan.rules = current;
            if (from == *target) {
                plan.unchanged.push_back(
                    {current[from], "it is already rule " + std::to_string(from + 1)});
                return kExitOk;
            }
            // Copied before the erase, which destroys the original. The target is the final
            // position: moving index 0 to 2 in A, B, C, D gives B, C, D and then B, C, A, D. For
            // the last position the insert lands on end(), which is valid.
            std::string line = plan.rules[from];
            plan.rules.erase(plan.rules.begin() + static_cast<long>(from));
            plan.rules.insert(plan.rules.begin() + static_cast<long>(*target), line);
            plan.moved.emplace_back(static_cast<int>(from), static_cast<int>(*target));
            return kExitOk;
        });
}

// ---- set ----

int Set(const Context &ctx, const std::string &text, bool dry_run) {
    std::vector<std::string> names;
    // An empty text leaves names empty, so the plan ends without rules and all of them go. Without
    // this test the split would yield one empty name and be refused.
    if (!text.empty()) {
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            // After the last comma the length is computed from npos and is far too large; substr
            // cuts it at the end of the text. A trailing comma thus yields an empty name, which is
            // refused below.
            names.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    for (const auto &name : names)
        if (name.empty())
            return Refuse(ctx,
                          "the list " + Quoted(text) + " holds an empty name; nothing was changed",
                          text);
    names = Unique(names);
    // The current rules are ignored on purpose of a replacement: plan.rules is expected to start
    // empty and receives only the new lines.
    return EditRules(ctx, dry_run, [&](const std::vector<std::string> &, EditPlan &plan) -> int {
        std::vector<std::string> unknown;
        for (const auto &name : names) {
            unsigned long uid = 0;
            bool found = false;
            std::string error;
            if (!LookUpId(true, name, uid, found, error))
                return Fail(ctx, {.what = error, .subject = name});
            if (!found) {
                // The loop goes on after an unknown name, so that one refusal can list them all.
                unknown.push_back(Quoted(name));
                continue;
            }
            std::string line;
            int status = kExitOk;
            if (!FormatRule(ctx, true, uid, "/home", line, status))
                return status;
            // Different names with the same uid give one rule.
            if (std::find(plan.rules.begin(), plan.rules.end(), line) == plan.rules.end())
                plan.rules.push_back(line);
        }
        if (!unknown.empty()) {
            std::string list;
            for (const auto &name : unknown)
                list += (list.empty() ? "" : ", ") + name;
            return Refuse(ctx,
                          "no such user: " + list +
                              "; the rule set was not replaced (it would drop their rules)",
                          text);
        }
        return kExitOk;
    });
}

// ---- delete, delete-id ----

// Removes every rule of the kind with the id; how many it removed.
size_t RemoveRulesOf(bool for_user, unsigned long id, std::vector<std::string> &rules) {
    size_t before = rules.size();
    // Only kind and id are compared, so rules with different targets go together. The remaining
    // lines keep their order, and a line that does not parse is kept.
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const std::string &line) {
                                   auto rule = ParseRule(line);
                                   return rule && rule->for_user == for_user && rule->id == id;
                               }),
                rules.end());
    return before - rules.size();
}

int Delete(const Context &ctx, bool for_user, const std::vector<std::string> &names, bool dry_run) {
    return EditRules(
        ctx, dry_run, [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
            plan.rules = current;
            // Repeats are dropped first: the second time round the rules of a name would be gone,
            // and it would be reported as having none.
            for (const auto &name : Unique(names)) {
                unsigned long id = 0;
                bool found = false;
                std::string error;
                if (!LookUpId(for_user, name, id, found, error))
                    return Fail(ctx, {.what = error, .subject = name});
                // The removal happens inside the condition of the last branch, so the order of the
                // branches matters: id is valid only once the name was found.
                if (!found)
                    plan.skipped.push_back({name, std::string("no such ") + KindWord(for_user)});
                else if (RemoveRulesOf(for_user, id, plan.rules) == 0)
                    plan.unchanged.push_back(
                        {name, std::string("has no ") + KindWord(for_user) + " rule"});
            }
            return kExitOk;
        });
}

int DeleteIds(const Context &ctx, bool for_user, const std::vector<std::string> &texts,
              bool dry_run) {
    // All the values are converted before the edit starts, so one bad id refuses the command as a
    // whole. ids and texts stay parallel, which lets a message quote the id as it was typed.
    std::vector<unsigned long> ids;
    for (const auto &text : texts) {
        // The range starts at 0, so the rules of uid or gid 0 can be deleted too.
        long id = 0;
        if (auto refusal =
                CheckNumber(for_user ? "a uid" : "a gid", text, 0, static_cast<long>(kMaxId), id))
            return Refuse(ctx, *refusal, text);
        ids.push_back(static_cast<unsigned long>(id));
    }
    return EditRules(
        ctx, dry_run, [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
            plan.rules = current;
            // The call in the condition does the removing; the branch only records an id that
            // matched nothing.
            for (size_t i = 0; i < ids.size(); ++i)
                if (RemoveRulesOf(for_user, ids[i], plan.rules) == 0)
                    plan.unchanged.push_back(
                        {texts[i], std::string("no ") + KindWord(for_user) + " rule has this id"});
            return kExitOk;
        });
}

// ---- prune ----

// Why the rule of a principal is pruned (the rule core decides which go): its account is not
// local, or there is none. Empty when it stays. False with `error` when the lookup fails.
bool PruneReason(const Rule &rule, varn::User &user, varn::Group &group, std::string &reason,
                 std::string &error) {
    reason.clear();
    varn::rules::RuleView view{rule.for_user, rule.id, rule.target};
    VLIBCErrClear();
    varn::rules::Principal principal = varn::rules::LookUpPrincipal(view, user, group);
    // Three cases return at once. OtherType alone leaves the switch and gets its reason from the
    // account type below.
    switch (principal.standing) {
    case varn::rules::Standing::Local:
        return true;
    case varn::rules::Standing::LookupFailed:
        // This must not end like Gone: with the directory out of reach, a lookup that failed would
        // otherwise cost existing accounts their rules.
        error = std::string("cannot look up the ") + KindWord(rule.for_user) +
                (rule.for_user ? " with the uid " : " with the gid ") + std::to_string(rule.id);
        return false;
    case varn::rules::Standing::Gone:
        reason = std::string("no ") + (rule.for_user ? "user has the uid " : "group has the gid ") +
                 std::to_string(rule.id);
        return true;
    case varn::rules::Standing::OtherType:
        break;
    }
    // For a user of a domain this reads as the quoted name followed by "is a domain account".
    // Types other than domain and LDAP get "is not a local account".
    reason = Quoted(principal.name) + " is " +
             (principal.account_type == VARN_ACCOUNT_DOMAIN ? "a domain"
              : principal.account_type == VARN_ACCOUNT_LDAP ? "a directory-service"
                                                            : "not a local") +
             " " + (rule.for_user ? "account" : "group");
    return true;
}

int Prune(const Context &ctx, bool dry_run) {
    return EditRules(ctx, dry_run,
                     [&](const std::vector<std::string> &current, EditPlan &plan) -> int {
                         varn::User user;
                         varn::Group group;
                         for (const auto &line : current) {
                             // A line that does not parse skips the lookup, keeps an empty reason
                             // and so stays in the plan.
                             auto rule = ParseRule(line);
                             // Declared inside the loop so that a reason from one line cannot
                             // carry over to the next.
                             std::string reason, error;
                             if (rule && !PruneReason(*rule, user, group, reason, error))
                                 return Fail(ctx, {.what = error});
                             // why_removed is keyed by the text of the line. Equal lines name the
                             // same account, so they share one entry.
                             if (reason.empty())
                                 plan.rules.push_back(line);
                             else
                                 plan.why_removed[line] = reason;
                         }
                         return kExitOk;
                     });
}

// The option writes through the reference when the command line is parsed, so dry_run has to live
// until then.
CLI::Option *AddDryRun(CLI::App *command, bool &dry_run) {
    return command->add_flag("--dry-run", dry_run, "Show what would change, change nothing");
}

// The membership check runs while parsing. The handlers rely on it when they compare only with
// "user" and treat the rest as group.
CLI::Option *AddKind(CLI::App *command, std::string &kind) {
    return command->add_option("KIND", kind, "user or group")
        ->required()
        ->check(CLI::IsMember({"user", "group"}));
}

} // namespace

void AddChrootEditGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "chroot", "The FTP chroot rules and the users they confine");

    // names holds whatever list the command takes: account names, rule references, or ids that are
    // still text. kind stays empty for add and remove, which do not ask for it.
    struct NamesArgs {
        std::string kind;
        std::vector<std::string> names;
        bool dry_run = false;
    };

    // Each command gets its own shared arguments. The options write into them during parsing, and
    // the callback's copy of the pointer keeps them alive after this function has returned.
    auto add_args = std::make_shared<NamesArgs>();
    auto *add = group->add_subcommand(
        "add", "Confine users to their home directories, ahead of every other rule");
    add->add_option("USER", add_args->names, "user names")->required();
    AddDryRun(add, add_args->dry_run);
    add->callback([&ctx, add_args] {
        ctx.Run([&ctx, add_args] { return Add(ctx, add_args->names, add_args->dry_run); });
    });

    auto confine_args = std::make_shared<ConfineArgs>();
    auto *confine = group->add_subcommand(
        "confine", "Add a rule confining a user or the members of a group to TARGET");
    AddKind(confine, confine_args->kind);
    confine->add_option("NAME", confine_args->name, "the user's or group's name")->required();
    confine
        ->add_option("TARGET", confine_args->target,
                     "/home[/SUB] (each user's home) or /SHARE[/SUB] (a share's folder)")
        ->required();
    confine
        ->add_option("--at", confine_args->at,
                     "The new rule's position: first (the default), last or a number")
        ->option_text("POS");
    AddDryRun(confine, confine_args->dry_run);
    confine->callback([&ctx, confine_args] {
        ctx.Run([&ctx, confine_args] { return Confine(ctx, *confine_args); });
    });
    // The words are the ones AddKind accepts, so a new kind has to be added in both places.
    ctx.completion_words["chroot confine"] = {"user", "group"};

    auto remove_args = std::make_shared<NamesArgs>();
    auto *remove = group->add_subcommand(
        "remove", "Remove rules, given by position (see chroot list) or as the rule line");
    remove->add_option("RULE", remove_args->names, "a position or a rule line")->required();
    AddDryRun(remove, remove_args->dry_run);
    remove->callback([&ctx, remove_args] {
        ctx.Run(
            [&ctx, remove_args] { return Remove(ctx, remove_args->names, remove_args->dry_run); });
    });

    // Here name is the rule reference and at is the new position. As --to is required, the default
    // "first" of the struct never takes effect.
    auto move_args = std::make_shared<ConfineArgs>();
    auto *move = group->add_subcommand("move", "Move a rule to another position");
    move->add_option("RULE", move_args->name, "a position or a rule line")->required();
    move->add_option("--to", move_args->at, "The new position: first, last or a number")
        ->option_text("POS")
        ->required();
    AddDryRun(move, move_args->dry_run);
    move->callback([&ctx, move_args] {
        ctx.Run([&ctx, move_args] {
            return Move(ctx, move_args->name, move_args->at, move_args->dry_run);
        });
    });

    // The list stays one string in name; Set splits it, so that an empty text can stand for no
    // users at all.
    auto set_args = std::make_shared<ConfineArgs>();
    auto *set = group->add_subcommand(
        "set", "Replace every rule by home rules for the users in USER[,USER...]");
    set->add_option("USERS", set_args->name, "comma-separated user names (\"\" removes every rule)")
        ->required();
    AddDryRun(set, set_args->dry_run);
    set->callback([&ctx, set_args] {
        ctx.Run([&ctx, set_args] { return Set(ctx, set_args->name, set_args->dry_run); });
    });

    auto delete_args = std::make_shared<NamesArgs>();
    auto *del = group->add_subcommand("delete", "Delete the rules of the named users or groups");
    AddKind(del, delete_args->kind);
    del->add_option("NAME", delete_args->names, "user or group names")->required();
    AddDryRun(del, delete_args->dry_run);
    del->callback([&ctx, delete_args] {
        ctx.Run([&ctx, delete_args] {
            return Delete(ctx, delete_args->kind == "user", delete_args->names,
                          delete_args->dry_run);
        });
    });
    ctx.completion_words["chroot delete"] = {"user", "group"};

    // The ids are taken as text and not as numbers, so that DeleteIds does the range check and
    // words the refusal itself.
    auto ids_args = std::make_shared<NamesArgs>();
    auto *del_id = group->add_subcommand("delete-id", "Delete the rules with the given ids");
    AddKind(del_id, ids_args->kind);
    del_id->add_option("ID", ids_args->names, "uids or gids")->required();
    AddDryRun(del_id, ids_args->dry_run);
    del_id->callback([&ctx, ids_args] {
        ctx.Run([&ctx, ids_args] {
            return DeleteIds(ctx, ids_args->kind == "user", ids_args->names, ids_args->dry_run);
        });
    });
    ctx.completion_words["chroot delete-id"] = {"user", "group"};

    // A single flag needs no struct, but it still has to outlive this function, so the bool itself
    // is shared.
    auto prune_dry_run = std::make_shared<bool>(false);
    auto *prune = group->add_subcommand(
        "prune", "Delete the rules of non-local accounts and of accounts that no longer exist");
    AddDryRun(prune, *prune_dry_run);
    prune->callback([&ctx, prune_dry_run] {
        ctx.Run([&ctx, prune_dry_run] { return Prune(ctx, *prune_dry_run); });
    });
}

} // namespace varncli
