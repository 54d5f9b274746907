// varnftp sftp: the SFTP configuration derived from the FTP settings, the SFTP liveness, the
// reload of the SSH daemon's SFTP settings, and whether a user is confined.
//
// `sftp alive` and `sftp chrooted` are predicates: exit 0 when true, 1 when false, 3 when the
// answer cannot be found out.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "confinement/report_listings.h"
#include "groups.h"
#include "platform/internal/guards.h"
#include "settings_lock.h"
#include "validate.h"
#include "varnftp.h"

namespace varncli {
namespace {

// Shows and changes the SFTP settings and answers two yes-or-no questions about them through the
// exit status. Show, Set and Chrooted fill a record held by ConfigGuard, with flags that choose
// which part of the configuration is read. Set checks its arguments, reads the settings, writes,
// has the SSH daemon take the change over, then reads again to report what became of it. Alive and
// Chrooted return kExitFalse as an answer, not as a failure, so their callers must tell it from
// the other nonzero statuses.
constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr char kSshdUtils[] = "/usr/varn/bin/varnsshdutils";
constexpr char kServicesFile[] = "/etc/varn/services.conf";

// Releases the record's owned members when the command is done with it.
struct ConfigGuard {
    // Zeroed at the start, because the destructor also runs when reading the configuration failed
    // and must not meet indeterminate pointers.
    SFTPCONFIG config{};
    ~ConfigGuard() { VARNSFTPConfigFree(&config); }
};

// The users with a home rule into the record, as VARNSFTPConfigGet's VARNSFTP_CONFIG_CHROOT_USERS
// lists them (every account type; a list that cannot be made stays null), with the accounts of
// the home rules read in one walk.
void ReadChrootUsers(SFTPCONFIG &config) {
    constexpr int kEveryType = 1 | 2 | 8;
    varn::List users(VLIBCSzListAlloc(1024));
    if (users &&
        varn::confinement::ReportChrootUsers(users.addr(), kEveryType, nullptr, nullptr) >= 0)
        config.pslChrootUser = users.release();
}

// Shared by Show and Set. It returns the status from Fail, so a caller can return the call itself.
int ReadFailure(const Context &ctx) {
    return Fail(ctx, {.what = "cannot read the SFTP settings from " + OnDisk(kSettingsFile),
                      .subject = OnDisk(kSettingsFile),
                      .reads = {kSettingsFile}});
}

const char *YesNo(int value) {
    return value ? "yes" : "no";
}

int Show(const Context &ctx) {
    ConfigGuard guard;
    const SFTPCONFIG &c = guard.config;
    VLIBCErrClear();
    if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &guard.config) < 0)
        return ReadFailure(ctx);
    ReadChrootUsers(guard.config);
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
    Note(ctx, "chrooted-users are the users with a home rule (user:UID:/home); group rules and "
              "rules to shares confine others too: varnftp chroot who tells where each account "
              "is confined");
    return kExitOk;
}

int Alive(const Context &ctx) {
    // Exactly 1 counts as alive; any other result prints "not alive" and gives kExitFalse.
    bool alive = VARNSFTPIsAlive() == 1;
    if (ctx.json)
        PrintJson({{"alive", alive}});
    else
        std::cout << (alive ? "SFTP is alive" : "SFTP is not alive") << "\n";
    return alive ? kExitOk : kExitFalse;
}

int Reload(const Context &ctx) {
    VLIBCErrClear();
    if (VLIBSFTPHup() < 0)
        return Fail(ctx, {.what = "cannot make the SSH daemon reload its SFTP settings: " +
                                  OnDisk(kSshdUtils) + " --hup sftpd failed",
                          .subject = OnDisk(kSshdUtils),
                          .runs = {kSshdUtils},
                          .hint = "its own message, if any, is above"});
    if (ctx.json)
        PrintJson({{"reloaded", true}});
    else
        std::cout << "SFTP settings reloaded\n";
    return kExitOk;
}

// The SSH daemon's SFTP settings regenerated and reloaded (varnsshdutils --hup sftpd); false
// when that failed (it says why on stderr).
bool Regenerate() {
    VLIBCErrClear();
    return VLIBSFTPHup() >= 0;
}

// The port the SSH connection this command runs over came in on (the fourth field of
// SSH_CONNECTION: client address, client port, server address, server port); nothing outside
// an SSH session.
std::optional<long> SessionPort() {
    const char *connection = std::getenv("SSH_CONNECTION");
    if (connection == nullptr)
        return std::nullopt;
    std::istringstream fields(connection);
    std::string client, client_port, server, server_port;
    long port = 0;
    if (!(fields >> client >> client_port >> server >> server_port) ||
        CheckNumber("port", server_port, 1, 65535, port))
        return std::nullopt;
    return port;
}

// The SFTP port is the SSH daemon's one Port: a new one moves every SSH login, the
// administrator's own included. Moving it away from the port this command's SSH session came
// in on (while the daemon is set to it) is refused unless forced, before anything is written.
Refusal PortMoveRefusal(long current, long wanted, bool forced) {
    auto own = SessionPort();
    if (!own || *own != current || wanted == current || forced)
        return std::nullopt;
    return "port=" + std::to_string(wanted) +
           " moves the whole SSH daemon, not SFTP alone: every SSH login, this session's own "
           "included, would come in on port " +
           std::to_string(wanted) + " instead of " + std::to_string(*own) +
           ", where this session came in; nothing was written (--force moves it all the same)";
}

// sftp set enabled=on|off port=N: the run key of the service "sftp" and the key "sftpPort",
// and the SSH daemon's SFTP settings regenerated (varnsshdutils --hup sftpd), so that a running
// daemon serves them; all of it or nothing. Under the settings lock, so that no other change
// of the SFTP settings comes between: what narrows the logins is written first (SFTP disabled:
// the confined are refused at once), then the port, which the regeneration reads; what widens
// them comes last, once the daemon has taken the settings (SFTP enabled: the confined are
// admitted only while the daemon confines them). Each write reaches the files at once
// (WriteNow), for the regeneration to read, while the lock stays held. When the regeneration
// fails, what was written is put back, and a port put back is regenerated again, so that the
// daemon serves as before.
int Set(const Context &ctx, const std::vector<std::string> &assignments, bool forced) {
    std::optional<bool> enabled;
    std::optional<long> port;
    for (const std::string &assignment : assignments) {
        size_t eq = assignment.find('=');
        std::string name = assignment.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
        if (eq == std::string::npos)
            return Refuse(ctx, "expected NAME=VALUE, not " + Quoted(assignment), assignment);
        if ((name == "enabled" && enabled) || (name == "port" && port))
            return Refuse(ctx, name + " is given twice; nothing was written", name);
        if (name == "enabled") {
            bool on = false;
            if (!ParseSwitch(value, on))
                return Refuse(ctx, "enabled must be on or off, not " + Quoted(value), assignment);
            enabled = on;
        } else if (name == "port") {
            long number = 0;
            if (auto refusal = CheckNumber("port", value, 1, 65535, number))
                return Refuse(ctx, *refusal + "; nothing was written", assignment);
            port = number;
        } else {
            return Refuse(ctx, "unknown setting " + Quoted(name) + " (enabled, port)", assignment);
        }
    }
    SettingsLock lock;
    VLIBCErrClear();
    if (!lock.Take())
        return LockFailed(ctx);
    ConfigGuard before;
    VLIBCErrClear();
    if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &before.config) < 0)
        return ReadFailure(ctx);
    if (port)
        if (auto refusal = PortMoveRefusal(before.config.nPort, *port, forced))
            return Refuse(ctx, *refusal, "port=" + std::to_string(*port));
    const bool was_enabled = before.config.blEnabled != 0;
    const bool disabling = enabled && !*enabled && was_enabled;
    const bool enabling = enabled && *enabled && !was_enabled;
    const bool new_port = port && *port != before.config.nPort;
    const std::string old_port = std::to_string(before.config.nPort);

    auto run_key_failure = [&](bool on, const std::string &hint) {
        return Fail(ctx, {.what = "cannot write the run key of sftp (" +
                                  std::string(on ? "enabled" : "disabled") + ") to " +
                                  OnDisk(kServicesFile),
                          .subject = OnDisk(kServicesFile),
                          .writes = {kServicesFile},
                          .hint = hint});
    };
    // Puts back what was written; the words for the hint.
    auto put_back = [&](bool run_key_written, bool port_written) {
        std::string failed;
        VLIBCErrClear();
        if (run_key_written && !WriteNow([] { return VLIBServicecfgRunKeySet("sftp", 1) == 0; }))
            failed += "; the run key of sftp could not be put back (it says disabled)";
        if (port_written &&
            !WriteNow([&] { return VLIBCINFOSetKeyValue("sftpPort", old_port.c_str()) == 0; }))
            failed += "; sftpPort could not be put back (it says " + std::to_string(*port) + ")";
        if (!failed.empty())
            return failed.substr(2);
        if (port_written && !Regenerate())
            return std::string("nothing was changed, but the SSH daemon's SFTP settings could not "
                               "be regenerated for the old port either (its message is above)");
        return std::string("nothing was changed");
    };

    VLIBCErrClear();
    if (disabling && !WriteNow([] { return VLIBServicecfgRunKeySet("sftp", 2) == 0; }))
        return run_key_failure(false, "nothing was changed");
    if (new_port && !WriteNow([&] {
            return VLIBCINFOSetKeyValue("sftpPort", std::to_string(*port).c_str()) == 0;
        })) {
        std::string restored = put_back(disabling, false);
        return Fail(ctx, {.what = "cannot write sftpPort to " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .writes = {kSettingsFile},
                          .hint = restored});
    }
    if (!Regenerate()) {
        std::string restored = put_back(disabling, new_port);
        return Fail(ctx, {.what = "the SSH daemon's SFTP settings could not be regenerated: " +
                                  OnDisk(kSshdUtils) + " --hup sftpd failed",
                          .subject = OnDisk(kSshdUtils),
                          .runs = {kSshdUtils},
                          .hint = "its own message, if any, is above; " + restored});
    }
    VLIBCErrClear();
    if (enabling && !WriteNow([] { return VLIBServicecfgRunKeySet("sftp", 1) == 0; }))
        return run_key_failure(true, put_back(false, new_port));

    ConfigGuard after;
    VLIBCErrClear();
    if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &after.config) < 0)
        return ReadFailure(ctx);
    if (ctx.json) {
        PrintJson({{"enabled", after.config.blEnabled != 0}, {"port", after.config.nPort}});
        return kExitOk;
    }
    auto change = [&](const std::string &name, const std::string &was, const std::string &now) {
        Say(ctx, name + ": " + (was == now ? now + " (unchanged)" : was + " -> " + now));
    };
    if (enabled)
        change("enabled", YesNo(before.config.blEnabled), YesNo(after.config.blEnabled));
    if (port)
        change("port", old_port, std::to_string(after.config.nPort));
    if (port && before.config.nPort != after.config.nPort)
        Note(ctx, "the SSH daemon as a whole listens on port " +
                      std::to_string(after.config.nPort) +
                      ": every SSH login (a shell, scp and SFTP alike) comes in there, not SFTP "
                      "alone");
    return kExitOk;
}

int Chrooted(const Context &ctx, const std::string &user) {
    ConfigGuard guard;
    VLIBCErrClear();
    // Without the list the answer would be a guess.
    ReadChrootUsers(guard.config);
    if (guard.config.pslChrootUser == nullptr)
        return Fail(ctx,
                    {.what = "cannot tell whether " + Quoted(user) +
                             " is confined: the list of confined users cannot be read",
                     .subject = user,
                     .reads = {"/usr/varn/etc/ftpchrootrule.conf", kSettingsFile}},
                    kExitUnknown);
    bool chrooted = VARNSftpIsUserChroot(user.c_str(), &guard.config) == 1;
    if (ctx.json)
        PrintJson({{"user", user}, {"chrooted", chrooted}});
    else
        std::cout << Shown(user)
                  << (chrooted ? " has a home rule: confined to the home directory\n"
                               : " has no home rule: not confined to the home directory by one "
                                 "(a group rule or a rule to a share may still confine it: "
                                 "varnftp chroot who " +
                                     Shown(user) + ")\n");
    return chrooted ? kExitOk : kExitFalse;
}

} // namespace

void AddSftpGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "sftp", "The SFTP service of the SSH daemon");

    group->add_subcommand("show", "Show the SFTP configuration and the users with a home rule")
        ->callback([&ctx] { ctx.Run([&ctx] { return Show(ctx); }); });
    group
        ->add_subcommand("alive",
                         "Tell whether SFTP is enabled and the SSH daemon runs (exit 0 or 1)")
        ->callback([&ctx] { ctx.Run([&ctx] { return Alive(ctx); }); });
    group->add_subcommand("reload", "Rewrite the SSH daemon's SFTP settings and reload it")
        ->callback([&ctx] { ctx.Run([&ctx] { return Reload(ctx); }); });

    auto *set = group->add_subcommand(
        "set", "Enable or disable SFTP and set its port (the SSH daemon's, for every SSH login): "
               "enabled=on|off port=N");
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("NAME=VALUE", *assignments, "enabled=on|off, port=1..65535")->required();
    auto forced = std::make_shared<bool>(false);
    set->add_flag("--force", *forced,
                  "Move the SSH daemon's port away from the one this SSH session came in on");
    set->callback([&ctx, assignments, forced] {
        ctx.Run([&ctx, assignments, forced] { return Set(ctx, *assignments, *forced); });
    });
    ctx.completion_words["sftp set"] = {"enabled=", "port="};

    auto *chrooted = group->add_subcommand(
        "chrooted", "Tell whether USER has a home rule, confining it to the home directory "
                    "(exit 0 or 1; every rule: chroot who)");
    auto user = std::make_shared<std::string>();
    chrooted->add_option("USER", *user, "the user name (any case)")->required();
    chrooted->callback([&ctx, user] { ctx.Run([&ctx, user] { return Chrooted(ctx, *user); }); });
}

} // namespace varncli
