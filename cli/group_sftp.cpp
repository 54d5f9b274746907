// varnftp sftp: the SFTP configuration derived from the FTP settings, the SFTP liveness, the
// reload of the SSH daemon's SFTP settings, and whether a user is confined.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "groups.h"
#include "varnftp.h"

namespace varncli {
namespace {

// Releases the record's owned members when the command is done with it.
struct ConfigGuard {
    SFTPCONFIG config{};
    ~ConfigGuard() { VARNSFTPConfigFree(&config); }
};

const char *YesNo(int value) {
    return value ? "yes" : "no";
}

int Show(Context &ctx) {
    ConfigGuard guard;
    const SFTPCONFIG &c = guard.config;
    if (VARNSFTPConfigGet(3, &guard.config) < 0)
        return Failure("sftp show");
    std::vector<std::string> users = ListItems(c.pslChrootUser);
    std::string root = c.pszAnonymousRoot ? c.pszAnonymousRoot : "";
    if (ctx.json) {
        nlohmann::json doc = {
            {"enabled", c.blEnabled != 0},
            {"port", c.nPort},
            {"user-chroot", c.blUserChroot != 0},
            {"anonymous-login", c.blAnonymousLogin != 0},
            {"anonymous-chroot", c.blAnonymousChroot != 0},
            {"xfer-log", c.blXferLog != 0},
            {"anonymous-root", root},
        };
        // null when the list of confined users could not be read
        doc["chrooted-users"] = c.pslChrootUser ? nlohmann::json(users) : nlohmann::json();
        PrintJson(doc);
        return kExitOk;
    }
    std::string chrooted;
    if (c.pslChrootUser == nullptr) {
        chrooted = "(could not be read)";
    } else {
        for (const std::string &user : users)
            chrooted += (chrooted.empty() ? "" : ", ") + user;
    }
    PrintTable({"SETTING", "VALUE"}, {
                                         {"enabled", YesNo(c.blEnabled)},
                                         {"port", std::to_string(c.nPort)},
                                         {"user-chroot", YesNo(c.blUserChroot)},
                                         {"anonymous-login", YesNo(c.blAnonymousLogin)},
                                         {"anonymous-chroot", YesNo(c.blAnonymousChroot)},
                                         {"xfer-log", YesNo(c.blXferLog)},
                                         {"anonymous-root", root},
                                         {"chrooted-users", chrooted},
                                     });
    return kExitOk;
}

int Alive(Context &ctx) {
    bool alive = VARNSFTPIsAlive() == 1;
    if (ctx.json)
        PrintJson({{"alive", alive}});
    else
        std::cout << (alive ? "SFTP is alive" : "SFTP is not alive") << "\n";
    return kExitOk;
}

int Reload(Context &ctx) {
    if (VLIBSFTPHup() < 0)
        return Failure("sftp reload");
    if (ctx.json)
        PrintJson({{"reloaded", true}});
    else
        std::cout << "SFTP settings reloaded\n";
    return kExitOk;
}

int Chrooted(Context &ctx, const std::string &user) {
    ConfigGuard guard;
    if (VARNSFTPConfigGet(2, &guard.config) < 0)
        return Failure("sftp chrooted");
    // Without the list the answer would be a guess.
    if (guard.config.pslChrootUser == nullptr)
        return Failure("sftp chrooted");
    bool chrooted = VARNSftpIsUserChroot(user.c_str(), &guard.config) == 1;
    if (ctx.json)
        PrintJson({{"user", user}, {"chrooted", chrooted}});
    else
        std::cout << user << (chrooted ? " is" : " is not") << " confined to the home directory\n";
    return kExitOk;
}

} // namespace

void AddSftpGroup(CLI::App &app, Context &ctx) {
    auto *group = app.add_subcommand("sftp", "The SFTP service of the SSH daemon");
    group->require_subcommand(1);

    group->add_subcommand("show", "Show the SFTP configuration and the confined users")
        ->callback([&ctx] { ctx.Run([&ctx] { return Show(ctx); }); });
    group->add_subcommand("alive", "Tell whether SFTP is enabled and the SSH daemon runs")
        ->callback([&ctx] { ctx.Run([&ctx] { return Alive(ctx); }); });
    group->add_subcommand("reload", "Rewrite the SSH daemon's SFTP settings and reload it")
        ->callback([&ctx] { ctx.Run([&ctx] { return Reload(ctx); }); });

    auto *chrooted = group->add_subcommand("chrooted", "Tell whether USER is confined");
    auto user = std::make_shared<std::string>();
    chrooted->add_option("USER", *user, "the user name (any case)")->required();
    chrooted->callback([&ctx, user] { ctx.Run([&ctx, user] { return Chrooted(ctx, *user); }); });
}

} // namespace varncli
