// varnftp chroot: list and edit the chroot rules, and resolve a user's chroot directory.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "groups.h"
#include "login/sftp_confinement.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varncli {
namespace {

constexpr int kListCapacity = 1024;
constexpr int kTargetSize = 4096;
constexpr int kNameSize = 256;
constexpr int kPathSize = 4096;

struct ListDeleter {
    void operator()(VLIBSZLIST *psl) const { VLIBCSzListFree(psl); }
};
using ListPtr = std::unique_ptr<VLIBSZLIST, ListDeleter>;

// A platform list holding the given texts, or null when it cannot be built.
ListPtr MakeList(const std::vector<std::string> &items) {
    ListPtr list(VLIBCSzListAlloc(kListCapacity));
    if (!list)
        return nullptr;
    VLIBSZLIST *raw = list.release();
    for (const auto &item : items) {
        if (VLIBCSzListPush(&raw, item.c_str()) != 0) {
            VLIBCSzListFree(raw);
            return nullptr;
        }
    }
    return ListPtr(raw);
}

// Accepts decimal ids below 2^32 and writes them the way the rule file does, so that "0501"
// means the id 501 rather than matching nothing.
std::optional<std::string> CanonicalId(const std::string &text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long long value = std::stoull(text);
    if (value > 0xffffffffULL)
        return std::nullopt;
    return std::to_string(value);
}

// The library skips names no account has without a word; say so, as the caller may have
// mistyped one.
void WarnUnknownUsers(const std::vector<std::string> &names) {
    VARNUSER *user = nullptr;
    for (const auto &name : names) {
        if (name.empty())
            continue;
        if (VARNUserGet(name.c_str(), &user) < 0 && VLIBCErrGet() == ERR_NOT_FOUND)
            std::cerr << "varnftp: no such user: " << name << " (skipped)\n";
    }
    VARNUserFree(user);
}

struct RuleRow {
    std::string kind;
    unsigned long id = 0;
    std::optional<std::string> name; // none when no account has the id any more
    std::string target;
};

int ListRules(const Context &ctx) {
    ListPtr rules(VLIBCSzListAlloc(kListCapacity));
    if (!rules)
        return Failure("chroot list");
    VLIBSZLIST *raw = rules.get();
    if (VARNFTPChrootRuleEnum(&raw) < 0)
        return Failure("chroot list");

    std::vector<RuleRow> rows;
    for (int i = 0; i < raw->nCount; ++i) {
        const char *line = raw->ppszItem[i];
        int for_user = 0;
        unsigned long id = 0;
        char target[kTargetSize] = {};
        if (VARNFTPChrootRuleParse(line, &for_user, &id, target, sizeof target) < 0)
            continue; // the enumeration only lists rules that parse
        RuleRow row{for_user ? "user" : "group", id, std::nullopt, target};
        char name[kNameSize] = {};
        if (VARNFTPChrootRuleParseToName(line, &for_user, name, sizeof name, target,
                                         sizeof target) == 0)
            row.name = name;
        rows.push_back(std::move(row));
    }

    if (ctx.json) {
        nlohmann::json doc = nlohmann::json::array();
        for (const auto &row : rows)
            doc.push_back({{"kind", row.kind},
                           {"id", row.id},
                           {"name", row.name ? nlohmann::json(*row.name) : nlohmann::json()},
                           {"target", row.target}});
        PrintJson({{"rules", doc}});
        return kExitOk;
    }
    if (rows.empty()) {
        std::cout << "No chroot rules.\n";
        return kExitOk;
    }
    std::vector<std::vector<std::string>> table;
    for (const auto &row : rows)
        table.push_back({row.kind, std::to_string(row.id), row.name.value_or("-"), row.target});
    PrintTable({"KIND", "ID", "NAME", "TARGET"}, table);
    return kExitOk;
}

int ShowPath(const Context &ctx, const std::string &user) {
    char path[kPathSize] = {};
    int is_home = 0;
    if (VARNFTPChrootPathGet(user.c_str(), path, sizeof path, &is_home) < 0)
        return Failure("chroot path");
    bool confined = path[0] != '\0';
    if (ctx.json) {
        PrintJson({{"user", user},
                   {"confined", confined},
                   {"path", confined ? nlohmann::json(path) : nlohmann::json()},
                   {"home", confined ? nlohmann::json(is_home != 0) : nlohmann::json()}});
        return kExitOk;
    }
    if (!confined)
        std::cout << user << " is not confined\n";
    else
        std::cout << user << ": " << path << (is_home ? " (home directory)" : " (share)") << "\n";
    return kExitOk;
}

} // namespace

void AddChrootGroup(CLI::App &app, Context &ctx) {
    auto *group = app.add_subcommand("chroot", "List and edit the FTP chroot rules");
    group->require_subcommand(1);

    auto *list = group->add_subcommand("list", "Show the rules in the order they apply");
    list->callback([&ctx] { ctx.Run([&ctx] { return ListRules(ctx); }); });

    auto *add = group->add_subcommand(
        "add", "Confine users to their home directories, ahead of every other rule");
    auto add_names = std::make_shared<std::vector<std::string>>();
    add->add_option("USER", *add_names, "user names")->required();
    add->callback([&ctx, add_names] {
        ctx.Run([add_names]() -> int {
            ListPtr names = MakeList(*add_names);
            if (!names || VARNFTPAddChrootUser(names.get()) < 0)
                return Failure("chroot add");
            WarnUnknownUsers(*add_names);
            for (const auto &name : *add_names)
                if (auto warning = varn::dist::SftpNameWarning(name))
                    std::cerr << "varnftp: warning: " << *warning << "\n";
            return kExitOk;
        });
    });

    auto *set = group->add_subcommand(
        "set", "Replace every rule by home rules for the users in USER[,USER...]");
    auto set_text = std::make_shared<std::string>();
    set->add_option("USERS", *set_text, "comma-separated user names (\"\" removes every rule)")
        ->required();
    set->callback([&ctx, set_text] {
        ctx.Run([set_text]() -> int {
            if (VARNUISetFTPChrootList(set_text->c_str()) < 0)
                return Failure("chroot set");
            std::vector<std::string> names;
            size_t start = 0;
            for (;;) {
                size_t comma = set_text->find(',', start);
                names.push_back(set_text->substr(start, comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            WarnUnknownUsers(names);
            return kExitOk;
        });
    });

    auto *del = group->add_subcommand("delete", "Delete the rules of the named users or groups");
    auto del_kind = std::make_shared<std::string>();
    auto del_names = std::make_shared<std::vector<std::string>>();
    del->add_option("KIND", *del_kind, "user or group")
        ->required()
        ->check(CLI::IsMember({"user", "group"}));
    del->add_option("NAME", *del_names, "user or group names")->required();
    del->callback([&ctx, del_kind, del_names] {
        ctx.Run([del_kind, del_names]() -> int {
            ListPtr names = MakeList(*del_names);
            if (!names || VARNFTPChrootRuleDelete(*del_kind == "user" ? 1 : 0, names.get()) < 0)
                return Failure("chroot delete");
            return kExitOk;
        });
    });

    auto *del_id = group->add_subcommand("delete-id", "Delete the rules with the given ids");
    auto id_kind = std::make_shared<std::string>();
    auto id_texts = std::make_shared<std::vector<std::string>>();
    del_id->add_option("KIND", *id_kind, "user or group")
        ->required()
        ->check(CLI::IsMember({"user", "group"}));
    del_id->add_option("ID", *id_texts, "uids or gids")->required();
    del_id->callback([&ctx, id_kind, id_texts] {
        ctx.Run([id_kind, id_texts]() -> int {
            std::vector<std::string> ids;
            for (const auto &text : *id_texts) {
                auto id = CanonicalId(text);
                if (!id)
                    return UsageError("ID must be a decimal number below 2^32: " + text);
                ids.push_back(*id);
            }
            ListPtr list = MakeList(ids);
            if (!list || VARNFTPChrootRuleDeleteById(*id_kind == "user" ? 1 : 0, list.get()) < 0)
                return Failure("chroot delete-id");
            return kExitOk;
        });
    });

    auto *prune = group->add_subcommand(
        "prune", "Delete the rules of non-local accounts and of accounts that no longer exist");
    prune->callback([&ctx] {
        ctx.Run([]() -> int {
            if (VARNFTPChrootDomainRuleDeleteAll() < 0)
                return Failure("chroot prune");
            return kExitOk;
        });
    });

    auto *path = group->add_subcommand("path", "Show the directory to which a user is confined");
    auto path_user = std::make_shared<std::string>();
    path->add_option("USER", *path_user, "user name")->required();
    path->callback(
        [&ctx, path_user] { ctx.Run([&ctx, path_user] { return ShowPath(ctx, *path_user); }); });
}

} // namespace varncli
