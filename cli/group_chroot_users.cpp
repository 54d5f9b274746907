// varnftp chroot users / chroot others: the users who are confined to their home directory,
// and the accounts that are not, as the library counts them: by a home rule (user:UID:/home)
// alone. Group rules and rules to shares or sub-paths confine too, which these lists do not
// show; each says so and points to `chroot who`, which tells where every account is confined.
//
// Both take the same selection: --type (local, domain, ldap; all three when left out),
// --match (a name substring, letter case ignored) and --domain (a domain name, exact).
// Domain and directory-service accounts are listed only while their settings switches are on,
// and when both kinds are asked for and switched on, only the domain accounts. The lists are
// the library's (VARNFTPChrootUserEnum, VARNFTPNonChrootUserEnum), made with the accounts of
// the home rules read in one walk (confinement/report_listings.h).
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "confinement/account_index.h"
#include "confinement/report_listings.h"
#include "groups.h"
#include "platform/internal/guards.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr int kLocal = 1;
constexpr int kDomain = 2;
constexpr int kDirectory = 8;

struct Selection {
    std::string types = "local,domain,ldap";
    std::string match;
    std::string domain;
};

// "local,domain,ldap" as user-type flags; false on an unknown or empty type.
bool ParseTypes(const std::string &text, int &flags) {
    flags = 0;
    std::istringstream in(text);
    std::string type;
    bool any = false;
    while (std::getline(in, type, ',')) {
        if (type == "local")
            flags |= kLocal;
        else if (type == "domain")
            flags |= kDomain;
        else if (type == "ldap")
            flags |= kDirectory;
        else
            return false;
        any = true;
    }
    return any;
}

// The account type of a name, as the platform tells it from the name.
const char *TypeOf(const std::string &name) {
    return varn::confinement::AccountTypeWord(varn::confinement::AccountTypeOfName(name));
}

using Enumeration = int (*)(VLIBSZLIST **, int, const char *, const char *);

int ListUsers(Context &ctx, const Selection &selection, Enumeration enumerate,
              const std::string &what, const char *meaning) {
    int flags = 0;
    if (!ParseTypes(selection.types, flags))
        return Refuse(ctx,
                      "--type takes a comma-separated list of local, domain and ldap: " +
                          Quoted(selection.types),
                      selection.types);
    VLIBCErrClear();
    varn::List list(VLIBCSzListAlloc(varn::kListCapacity));
    if (!list)
        return Fail(ctx, {.what = "cannot list " + what + ": out of memory", .last_error = false});
    const char *match = selection.match.empty() ? nullptr : selection.match.c_str();
    const char *domain = selection.domain.empty() ? nullptr : selection.domain.c_str();
    if (enumerate(list.addr(), flags, match, domain) < 0)
        return Fail(ctx, {.what = "cannot list " + what,
                          .reads = {"/usr/varn/etc/ftpchrootrule.conf", VLIBC_INFO_FILE}});

    std::vector<std::string> names = ListItems(list.get());
    if (ctx.json) {
        nlohmann::json users = nlohmann::json::array();
        for (const std::string &name : names)
            users.push_back({{"name", name}, {"type", TypeOf(name)}});
        PrintJson({{"users", users}});
    } else {
        std::vector<std::vector<std::string>> rows;
        for (const std::string &name : names)
            rows.push_back({name, TypeOf(name)});
        PrintTable({"NAME", "TYPE"}, rows);
        Note(ctx, meaning);
    }
    return kExitOk;
}

void AddSelection(CLI::App *command, Selection &selection) {
    command
        ->add_option("--type", selection.types,
                     "Account types: local,domain,ldap (while both are switched on, domain "
                     "accounts are listed instead of ldap ones)")
        ->option_text("TYPES");
    command->add_option("--match", selection.match, "Only names holding TEXT (any case)")
        ->option_text("TEXT");
    command->add_option("--domain", selection.domain, "Only domain accounts of domain NAME")
        ->option_text("NAME");
}

} // namespace

void AddChrootUsersGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "chroot", "The FTP chroot rules and the users they confine");

    auto users_selection = std::make_shared<Selection>();
    auto *users = group->add_subcommand(
        "users", "List the users with a home rule: confined to their home directory (every "
                 "account's confinement: chroot who)");
    AddSelection(users, *users_selection);
    users->callback([&ctx, users_selection] {
        ctx.Run([&ctx, users_selection] {
            return ListUsers(ctx, *users_selection, varn::confinement::ReportChrootUsers,
                             "the users confined to their home directory",
                             "these are the users with a home rule (user:UID:/home); group rules "
                             "and rules to shares confine others too: varnftp chroot who tells "
                             "where each account is confined");
        });
    });

    auto others_selection = std::make_shared<Selection>();
    auto *others = group->add_subcommand(
        "others", "List the accounts without a home rule (every account's confinement: chroot "
                  "who)");
    AddSelection(others, *others_selection);
    others->callback([&ctx, others_selection] {
        ctx.Run([&ctx, others_selection] {
            return ListUsers(ctx, *others_selection, varn::confinement::ReportNonChrootUsers,
                             "the users not confined to their home directory",
                             "these are the accounts without a home rule (user:UID:/home); a "
                             "group rule or a rule to a share may still confine them: varnftp "
                             "chroot who tells where each account is confined");
        });
    });
}

} // namespace varncli
