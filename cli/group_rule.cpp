// varnftp rule: format and parse single chroot rule lines.
//
// Each prints the rule as the rule commands do: {"line", "kind", "id", "target"}, and "name"
// for `rule name`.
#include <iostream>
#include <memory>

#include "groups.h"
#include "rules.h"
#include "validate.h"
#include "varnftp.h"

namespace varncli {
namespace {

// Builds a chroot rule line from its parts, or takes one apart, and prints the result as a table,
// plain text or JSON. AddRuleGroup binds the arguments of its subcommands to one shared record and
// hands Format, Parse and Name to ctx.Run, which gets their exit status. The platform library
// formats and reads the line, while ParseRule supplies the record that RuleJson and the tables
// print from. RuleJson is given position 0 because a lone line has no place in a rule file, and
// that field is erased before printing.
constexpr size_t kRuleSize = varn::rules::kRuleSize;
constexpr size_t kTargetSize = varn::rules::kTargetSize;
constexpr int kNameSize = 256;

// The library reads any kind other than "user" as a group rule: say so.
void NoteKind(const Context &ctx, const std::string &line, nlohmann::json &notes) {
    // Without a colon, find gives npos and the whole line counts as the kind. The comparison is
    // exact, so "User:1026:/home" yields "User" and gets the note.
    std::string kind = line.substr(0, line.find(':'));
    if (kind == "user" || kind == "group")
        return;
    std::string note = "the kind " + Quoted(kind) +
                       " is neither user nor group: the library reads the line as a group rule";
    Note(ctx, note);
    // The array is for the JSON document; in text mode the caller drops it and the Note above is
    // what the user sees.
    notes.push_back(note);
}

int Format(const Context &ctx, const std::string &kind, const std::string &id_text,
           const std::string &target) {
    long id = 0;
    // The bounds are those of an unsigned 32-bit id: 4294967295 passes, 4294967296 is refused.
    if (auto refusal = CheckNumber("ID", id_text, 0, 0xffffffffL, id))
        return Refuse(ctx, *refusal, id_text);
    std::string error;
    // Tested before formatting, because a line can be well formed and still confine nobody.
    if (auto problem = TargetProblem(target, error, false))
        return Refuse(ctx, "the rule would confine nobody: " + *problem, target);
    char line[kRuleSize] = "";
    VLIBCErrClear();
    // The option check in AddRuleGroup lets through user and group alone, so anything that is not
    // "user" can be passed as 0, a group. User, 1026 and /home give user:1026:/home.
    if (VARNFTPChrootRuleFormat(line, sizeof line, kind == "user" ? 1 : 0,
                                static_cast<unsigned long>(id), target.c_str()) < 0)
        return Fail(ctx,
                    {.what = "cannot format the rule for " + Quoted(target), .subject = target});
    Rule rule{line, kind == "user", static_cast<unsigned long>(id), target};
    if (ctx.json) {
        nlohmann::json doc = RuleJson(rule, 0, std::nullopt);
        // The name was never looked up here, so its field goes too; Name is the command that keeps
        // it.
        doc.erase("position");
        doc.erase("name");
        PrintJson(doc);
    } else {
        std::cout << Shown(line) << "\n";
    }
    return kExitOk;
}

int Parse(const Context &ctx, const std::string &line) {
    int for_user = 0;
    unsigned long id = 0;
    char target[kTargetSize] = "";
    VLIBCErrClear();
    if (VARNFTPChrootRuleParse(line.c_str(), &for_user, &id, target, sizeof target) < 0)
        return Fail(ctx, {.what = Quoted(line) + " is not a rule",
                          .subject = line,
                          .reason = WhyNotARule(line)});
    auto rule = ParseRule(line);
    nlohmann::json notes = nlohmann::json::array();
    NoteKind(ctx, line, notes);
    if (ctx.json) {
        nlohmann::json doc = RuleJson(*rule, 0, std::nullopt);
        doc.erase("position");
        doc.erase("name");
        doc["notes"] = notes;
        PrintJson(doc);
    } else {
        // Kind and id are what the library made of the line, so an odd kind shows as "group", in
        // line with the note.
        PrintTable({"KIND", "ID", "TARGET"},
                   {{for_user ? "user" : "group", std::to_string(id), rule->target}});
    }
    return kExitOk;
}

int Name(const Context &ctx, const std::string &line) {
    int for_user = 0;
    char principal[kNameSize] = "";
    char target[kTargetSize] = "";
    // Parsed before the library looks up the account, so that a malformed line and an id without
    // an account get different messages.
    auto rule = ParseRule(line);
    if (!rule)
        return Fail(ctx, {.what = Quoted(line) + " is not a rule",
                          .subject = line,
                          .last_error = false,
                          .reason = WhyNotARule(line)});
    VLIBCErrClear();
    if (VARNFTPChrootRuleParseToName(line.c_str(), &for_user, principal, sizeof principal, target,
                                     sizeof target) < 0)
        return Fail(
            ctx, {.what = "no " +
                          std::string(rule->for_user ? "user has the uid " : "group has the gid ") +
                          std::to_string(rule->id) + " of " + Quoted(line),
                  .subject = line});
    nlohmann::json notes = nlohmann::json::array();
    NoteKind(ctx, line, notes);
    if (ctx.json) {
        nlohmann::json doc = RuleJson(*rule, 0, std::string(principal));
        doc.erase("position");
        doc["notes"] = notes;
        PrintJson(doc);
    } else {
        PrintTable({"KIND", "NAME", "TARGET"},
                   {{for_user ? "user" : "group", principal, rule->target}});
    }
    return kExitOk;
}

} // namespace

void AddRuleGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "rule", "Format and parse chroot rule lines");

    struct Args {
        std::string kind, id, target, line;
    };
    // The callbacks run after this function has returned. Their copies of the pointer keep the
    // strings alive that the options write into.
    auto args = std::make_shared<Args>();

    auto *format = group->add_subcommand("format", "Print the rule line for a user or group");
    format->add_option("KIND", args->kind, "user or group")
        ->required()
        ->check(CLI::IsMember({"user", "group"}));
    // Taken as text, so that CheckNumber in Format sets the range and words the refusal.
    format->add_option("ID", args->id, "uid or gid")->required();
    format->add_option("TARGET", args->target, "directory of confinement, e.g. /home or /public/in")
        ->required();
    format->callback([&ctx, args] {
        ctx.Run([&ctx, args] { return Format(ctx, args->kind, args->id, args->target); });
    });
    ctx.completion_words["rule format"] = {"user", "group"};

    auto *parse = group->add_subcommand("parse", "Show the kind, id and target of a rule line");
    parse->add_option("LINE", args->line, "the rule line")->required();
    parse->callback([&ctx, args] { ctx.Run([&ctx, args] { return Parse(ctx, args->line); }); });

    auto *name = group->add_subcommand("name", "Show the principal a rule line names");
    name->add_option("LINE", args->line, "the rule line")->required();
    name->callback([&ctx, args] { ctx.Run([&ctx, args] { return Name(ctx, args->line); }); });
}

} // namespace varncli
