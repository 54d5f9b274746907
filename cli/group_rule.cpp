// varnftp rule: format and parse single chroot rule lines.
#include <iostream>

#include "groups.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr int kRuleSize = 2048;
constexpr int kTargetSize = 4096;
constexpr int kNameSize = 256;

bool ParseKind(const std::string &kind, int &for_user) {
    if (kind == "user") {
        for_user = 1;
        return true;
    }
    if (kind == "group") {
        for_user = 0;
        return true;
    }
    return false;
}

// Accepts plain decimal ids only, as the rule file writes them.
bool ParseId(const std::string &text, unsigned long &id) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long value = std::stoull(text);
    if (value > 0xffffffffULL)
        return false;
    id = static_cast<unsigned long>(value);
    return true;
}

} // namespace

void AddRuleGroup(CLI::App &app, Context &ctx) {
    auto *group = app.add_subcommand("rule", "Format and parse chroot rule lines");
    group->require_subcommand(1);

    auto *format = group->add_subcommand("format", "Print the rule line for a user or group");
    auto kind = std::make_shared<std::string>();
    auto id = std::make_shared<std::string>();
    auto target = std::make_shared<std::string>();
    format->add_option("KIND", *kind, "user or group")->required()->check(CLI::IsMember({"user", "group"}));
    format->add_option("ID", *id, "uid or gid")->required();
    format->add_option("TARGET", *target, "directory of confinement, e.g. /home or /public/in")
        ->required();
    format->callback([&ctx, kind, id, target] {
        ctx.Run([&ctx, kind, id, target]() -> int {
            int for_user = 0;
            unsigned long numeric_id = 0;
            ParseKind(*kind, for_user);
            if (!ParseId(*id, numeric_id))
                return UsageError("ID must be a decimal number below 2^32: " + *id);
            char rule[kRuleSize] = {};
            if (VARNFTPChrootRuleFormat(rule, sizeof rule, for_user, numeric_id,
                                        target->c_str()) < 0)
                return Failure("rule format");
            if (ctx.json)
                PrintJson({{"rule", rule}});
            else
                std::cout << rule << "\n";
            return kExitOk;
        });
    });

    auto *parse = group->add_subcommand("parse", "Show the kind, id and target of a rule line");
    auto line = std::make_shared<std::string>();
    parse->add_option("LINE", *line, "the rule line")->required();
    parse->callback([&ctx, line] {
        ctx.Run([&ctx, line]() -> int {
            int for_user = 0;
            unsigned long rule_id = 0;
            char rule_target[kTargetSize] = {};
            if (VARNFTPChrootRuleParse(line->c_str(), &for_user, &rule_id, rule_target,
                                       sizeof rule_target) < 0)
                return Failure("rule parse");
            if (ctx.json)
                PrintJson({{"kind", for_user ? "user" : "group"},
                           {"id", rule_id},
                           {"target", rule_target}});
            else
                PrintTable({"KIND", "ID", "TARGET"},
                           {{for_user ? "user" : "group", std::to_string(rule_id), rule_target}});
            return kExitOk;
        });
    });

    auto *name = group->add_subcommand("name", "Show the principal a rule line names");
    auto name_line = std::make_shared<std::string>();
    name->add_option("LINE", *name_line, "the rule line")->required();
    name->callback([&ctx, name_line] {
        ctx.Run([&ctx, name_line]() -> int {
            int for_user = 0;
            char principal[kNameSize] = {};
            char rule_target[kTargetSize] = {};
            if (VARNFTPChrootRuleParseToName(name_line->c_str(), &for_user, principal,
                                             sizeof principal, rule_target,
                                             sizeof rule_target) < 0)
                return Failure("rule name");
            if (ctx.json)
                PrintJson({{"kind", for_user ? "user" : "group"},
                           {"name", principal},
                           {"target", rule_target}});
            else
                PrintTable({"KIND", "NAME", "TARGET"},
                           {{for_user ? "user" : "group", principal, rule_target}});
            return kExitOk;
        });
    });
}

} // namespace varncli
