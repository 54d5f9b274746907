// varnftp chroot list / path / check: the rules as they stand, the directory one user is
// confined to, and the lines of the rule file that do not do what they seem to.
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "confinement/login_decision.h"
#include "groups.h"
#include "rules.h"
#include "varnftp.h"

namespace varncli {
namespace {

// AddChrootEditGroup passes Group the same words as a literal of its own, so a change here has to
// be made there too.
constexpr char kChrootDescription[] = "The FTP chroot rules and the users they confine";

int ListRules(const Context &ctx) {
    std::vector<std::string> lines;
    int status = kExitOk;
    // On false the status to return has been set by the reader, so it is passed on as it stands.
    if (!ReadRuleLines(ctx, lines, status))
        return status;
    auto ignored = IgnoredLines();

    // principals keeps a pointer into sources, so sources has to be declared first: locals are
    // destroyed in reverse order, and the pointer stays valid until principals is gone.
    RuleSources sources(lines);
    Principals principals(&sources.accounts);
    // One of the two, as the output is JSON or a table.
    nlohmann::json rules = nlohmann::json::array();
    Table table({"POS", "KIND", "ID", "NAME", "TARGET"});
    bool any = false;
    // A position is the index in lines plus one, and a line skipped below still uses up its
    // number. With a rule at index 0, a non-rule at 1 and a rule at 2, the output shows positions
    // 1 and 3.
    for (size_t i = 0; i < lines.size(); ++i) {
        auto rule = ParseRule(lines[i]);
        if (!rule)
            continue; // the enumeration lists rules only
        // An account without a name is no failure: name stays empty and the table shows "-". Only
        // a failed lookup ends the listing, and as nothing has been printed by then, no half list
        // comes out.
        std::optional<std::string> name;
        std::string error;
        if (!principals.Name(rule->for_user, rule->id, name, error))
            return Fail(ctx, {.what = error});
        any = true;
        if (ctx.json)
            rules.push_back(RuleJson(*rule, static_cast<int>(i) + 1, name));
        else
            table.Add({std::to_string(i + 1), rule->for_user ? "user" : "group",
                       std::to_string(rule->id), name.value_or("-"), rule->target});
    }

    if (ctx.json) {
        nlohmann::json skipped = nlohmann::json::array();
        for (const auto &[number, text] : ignored)
            skipped.push_back({{"line-number", number}, {"text", text}});
        PrintJson({{"rules", rules}, {"ignored", skipped}});
        return kExitOk;
    }
    // The ignored lines are printed after either outcome, so a file without a single rule still
    // tells the user which of its lines were passed over.
    if (!any)
        std::cout << "No chroot rules.\n";
    else
        table.Print();
    for (const auto &[number, text] : ignored)
        std::cout << "Line " << number
                  << " of the rule file is not a rule and is ignored: " << Quoted(text)
                  << " (see varnftp chroot check)\n";
    return kExitOk;
}

// uid 0 is never confined: its answer needs no file.
int ShowRootPath(const Context &ctx, const std::string &user) {
    if (ctx.json) {
        const varn::rules::UserChroot chroot = varn::rules::ReadUserChroot();
        // A switch that reads as neither On nor Off is given as null, so a script can tell
        // "unknown" from false. The text form does not mention the switch and so does not read it.
        PrintJson({{"user", user},
                   {"confined", false},
                   {"path", nullptr},
                   {"home", nullptr},
                   {"rule", nullptr},
                   {"user-chroot", chroot == varn::rules::UserChroot::On    ? nlohmann::json(true)
                                   : chroot == varn::rules::UserChroot::Off ? nlohmann::json(false)
                                                                            : nlohmann::json()}});
        return kExitOk;
    }
    std::cout << Shown(user)
              << " is not confined: its uid is 0, which no rule confines (a chroot cannot hold "
                 "root)\n";
    return kExitOk;
}

int ShowPath(const Context &ctx, const std::string &user) {
    // Cleared first, so that an error left by an earlier library call is not taken for one of this
    // lookup.
    VLIBCErrClear();
    varn::confinement::LoginDecision account;
    if (!varn::confinement::LookUpLogin(user.c_str(), account)) {
        // A missing account and a failed lookup both come back as false, and only the reason tells
        // them apart. The first passes last_error = false, since no call went wrong.
        if (account.reason == varn::confinement::kNoSuchAccount)
            return Fail(
                ctx,
                {.what = "no such user: " + Quoted(user), .subject = user, .last_error = false});
        return Fail(ctx, {.what = "cannot look up " + Quoted(user) + ": " + account.reason,
                          .subject = user,
                          .worded = true});
    }
    // This has to come before the decider is built: root then gets its answer even when the rules
    // or the settings cannot be read.
    if (account.account.is_root())
        return ShowRootPath(ctx, user);

    // The order of the next three tests matters. Unreadable settings also fill problem(), so the
    // general test has to come last, or a failed read would be reported as a refused login.
    varn::confinement::LoginDecider decider;
    if (decider.rules_unreadable())
        return Fail(ctx, {.what = "cannot read the chroot rules", .reads = {kRuleFile}});
    if (decider.settings_unreadable())
        return Fail(ctx, {.what = decider.problem(), .worded = true, .reads = {VLIBC_INFO_FILE}});
    if (!decider.problem().empty())
        return Fail(ctx,
                    {.what = "every login of " + Quoted(user) + " is refused",
                     .subject = user,
                     .last_error = false,
                     .reason = decider.problem(),
                     .hint = "the FTP and SFTP servers refuse every login until it is mended"});
    // The looked-up account is moved into the decision and the result replaces the whole variable,
    // so from here on reason, kind, directory and rule_index are those of the decision.
    account = decider.Decide(std::move(account.account), varn::confinement::LoginService::Ftp);

    std::optional<Rule> deciding;
    // rule_index counts from 0 and is negative when no rule decides. Users see positions from 1,
    // which is why the outputs below add 1.
    if (account.rule_index >= 0)
        deciding = ParseRule(decider.rule_lines()->ppszItem[account.rule_index]);
    // A login can be refused with or without a deciding rule, so both signs are tested. Past this
    // point a deciding rule comes with a directory, and the output can print it unchecked.
    if ((deciding && account.directory.empty()) ||
        account.kind == varn::confinement::LoginKind::Refused)
        return Fail(ctx, {.what = Quoted(user) + " cannot be confined",
                          .subject = user,
                          .last_error = false,
                          .reason = account.reason,
                          .hint = "the FTP server refuses the login; see varnftp chroot check"});

    // confined says only that a rule decides for the user. The switch is reported beside it, as
    // "user-chroot" in JSON or as a note in the text, and does not alter the value.
    const bool switch_on = decider.user_chroot();
    const bool confined = deciding.has_value();
    if (ctx.json) {
        std::optional<std::string> name;
        std::string ignored; // a failed lookup only leaves the name out
        Principals principals;
        if (deciding)
            principals.Name(deciding->for_user, deciding->id, name, ignored);
        // path, home and rule are null together when no rule decides. Otherwise home is true for a
        // directory in the user's home and false for one in a share.
        PrintJson({{"user", user},
                   {"confined", confined},
                   {"path", confined ? nlohmann::json(account.directory) : nlohmann::json()},
                   {"home", confined ? nlohmann::json(account.in_home) : nlohmann::json()},
                   {"rule", deciding ? RuleJson(*deciding, account.rule_index + 1, name)
                                     : nlohmann::json()},
                   {"user-chroot", switch_on}});
        return kExitOk;
    }
    if (!confined)
        std::cout << Shown(user) << " is not confined\n";
    else
        std::cout << Shown(user) << ": " << Shown(account.directory)
                  << (account.in_home ? " (home directory" : " (share") << ", rule "
                  << account.rule_index + 1 << " " << Quoted(deciding->line) << ")\n";
    if (!switch_on)
        std::cout << "Note: the FTP user chroot switch is off, so nobody is confined for now "
                     "(varnftp ftp set user-chroot=yes turns it on).\n";
    return kExitOk;
}

struct Problem {
    int line_number;
    std::string line;
    // Only the pointer is kept, so it has to point to text that outlives the list, such as a
    // string literal.
    const char *problem;
    std::string detail;
    nlohmann::json way = nullptr; // unsafe-path: the hazard on the way to its directory
};

// The problems of one line of the rule file. False, with `error`, when a lookup fails.
bool CheckLine(int number, const std::string &line, std::unordered_map<std::string, int> &seen,
               RuleSources &sources, Principals &principals, std::vector<Problem> &problems,
               int &rules, std::string &error) {
    // One line can collect several problems. Each entry gets its own copy of the line, and its way
    // stays null unless it is filled in afterwards.
    auto add = [&](const char *problem, const std::string &detail) {
        problems.push_back({number, line, problem, detail});
    };
    auto rule = ParseRule(line);
    if (!rule) {
        add("not-a-rule", "it is not a rule, so it is ignored and dropped at the next edit: " +
                              WhyNotARule(line));
        return true;
    }
    // Counted only for lines that parse, so rule-count can be lower than line-count.
    ++rules;
    if (auto first = seen.find(line); first != seen.end())
        add("duplicate", "it repeats line " + std::to_string(first->second));
    else
        seen.emplace(line, number);

    std::string kind = line.substr(0, line.find(':'));
    if (kind != "user" && kind != "group")
        add("kind", "its kind " + Quoted(kind) +
                        " is neither user nor group; the library reads it as a group rule "
                        "for the gid " +
                        std::to_string(rule->id));
    // The character after the first colon is looked at. In "user::/home" the kind has 4
    // characters, so index 5 is tested, and a second colon there means that the id is empty.
    if (line.size() > kind.size() + 1 && line[kind.size() + 1] == ':')
        add("empty-id", std::string("its id is empty, which the library reads as the ") +
                            (rule->for_user ? "uid" : "gid") + " 0");
    if (rule->for_user && rule->id == 0)
        add("root", "it names the uid 0, which is never confined (a chroot cannot hold root): "
                    "the rule confines nobody");

    // No problem but a filled error means that the target could not be checked. The directory is
    // examined only once the target itself has passed, so a line gets at most one of these two
    // findings.
    if (auto problem = TargetProblem(rule->target, error, true, &sources))
        add("target", *problem + "; it refuses the logins it decides for");
    else if (!error.empty())
        return false;
    else if (auto trouble = RuleDirectoryProblem(*rule, &sources)) {
        add(trouble->problem,
            trouble->text + ": the FTP and SFTP logins it decides for are refused");
        // This has to follow add directly, as back() must be the entry just pushed.
        problems.back().way = std::move(trouble->way);
    }

    std::optional<std::string> name;
    if (!principals.Name(rule->for_user, rule->id, name, error))
        return false;
    if (!name && rule->for_user)
        add("dead-account", "no user has the uid " + std::to_string(rule->id));
    else if (!name)
        // The directory cannot say who is in a group it does not know (an unreachable
        // directory answers so too), so no login is let past its rule.
        add("dead-account", "no group has the gid " + std::to_string(rule->id) +
                                ": every FTP and SFTP login that reaches this rule is refused");
    return true;
}

// Finding problems is an answer of its own, kExitFailure, so a check that could not be carried out
// ends with kExitUnknown instead. Printing starts after the last line has been checked, so a
// failed lookup leaves no partial report.
int Check(const Context &ctx) {
    std::vector<std::string> lines;
    int status = kExitUnknown;
    if (!ReadFileLines(ctx, lines, status))
        return status;

    // These live across the whole loop: seen has to know the earlier lines to find a repeat.
    std::unordered_map<std::string, int> seen;
    RuleSources sources(lines);
    Principals principals(&sources.accounts);
    std::vector<Problem> problems;
    int rules = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A fresh string for each line, because CheckLine takes any text in it after the target
        // test as a failed lookup.
        std::string error;
        if (!CheckLine(static_cast<int>(i) + 1, lines[i], seen, sources, principals, problems,
                       rules, error))
            return Fail(ctx, {.what = error}, kExitUnknown);
    }

    if (ctx.json) {
        nlohmann::json found = nlohmann::json::array();
        for (const auto &p : problems)
            found.push_back({{"line-number", p.line_number},
                             {"line", p.line},
                             {"problem", p.problem},
                             {"detail", p.detail},
                             {"way", p.way}});
        PrintJson({{"line-count", lines.size()}, {"rule-count", rules}, {"problems", found}});
    } else {
        for (const auto &p : problems)
            std::cout << "line " << p.line_number << " " << Quoted(p.line) << ": " << p.problem
                      << ": " << p.detail << "\n";
        std::cout << (problems.empty() ? "No problems"
                                       : std::to_string(problems.size()) + " problem" +
                                             (problems.size() == 1 ? "" : "s"))
                  << " in " << lines.size() << " line" << (lines.size() == 1 ? "" : "s") << " of "
                  << OnDisk(kRuleFile) << " (" << rules << " rule" << (rules == 1 ? "" : "s")
                  << ").\n";
    }
    return problems.empty() ? kExitOk : kExitFailure;
}

} // namespace

// The callbacks keep a reference to ctx and run during parsing, after this function has returned,
// so ctx has to outlive app's parsing.
void AddChrootGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "chroot", kChrootDescription);

    group->add_subcommand("list", "Show the rules in the order they apply")->callback([&ctx] {
        ctx.Run([&ctx] { return ListRules(ctx); });
    });

    // The parser writes USER into the string long after this function is left, so the string is
    // held by a shared pointer and not by a local.
    auto *path = group->add_subcommand("path", "Show the directory to which a user is confined");
    auto path_user = std::make_shared<std::string>();
    path->add_option("USER", *path_user, "user name")->required();
    // Capturing path_user by value keeps the string alive for as long as the callback exists.
    path->callback(
        [&ctx, path_user] { ctx.Run([&ctx, path_user] { return ShowPath(ctx, *path_user); }); });

    group
        ->add_subcommand("check", "Report duplicate, unparsable, invalid, dead-account, "
                                  "missing-directory and unsafe-path lines (exit 1 when there "
                                  "is one)")
        ->callback([&ctx] { ctx.Run([&ctx] { return Check(ctx); }); });
}

} // namespace varncli
