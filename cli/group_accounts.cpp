// varnftp accounts: the switches of the system settings file that say whose home directories
// the appliance serves, which the FTP settings and the confinement lists depend on.
//
//   varnftp accounts show
//   varnftp accounts set NAME=on|off...
//
//   user-homes     userHomeEnable    the users' home directories are served; the FTP user
//                                    chroot switch may be on only while this is
//   domain-joined  domainjoined      the appliance is joined to a domain
//   domain-homes   enableduserhome   domain users' homes are served
//   ldap-bound     ldapbinded        the appliance is bound to a directory service
//   ldap-homes     enableluserhome   directory-service users' homes are served
//
// Domain (directory-service) accounts count in the lists of confined and unconfined users only
// while both their keys are on; while both pairs are, the domain accounts are listed.
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "after_change.h"
#include "groups.h"
#include "rules/switches.h"
#include "settings_lock.h"
#include "varncore.h"

namespace varncli {
namespace {

constexpr char kSettingsFile[] = "/etc/varninfo.conf";

struct Field {
    const char *name;
    const char *key;
    const char *pair; // the switch this one counts together with, or null
};

const Field kFields[] = {
    {"user-homes", varn::rules::kUserHomeKey, nullptr},
    {"domain-joined", "domainjoined", nullptr},
    {"domain-homes", "enableduserhome", "domain-joined"},
    {"ldap-bound", "ldapbinded", nullptr},
    {"ldap-homes", "enableluserhome", "ldap-bound"},
};

const Field *FindField(const std::string &name) {
    for (const Field &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

// As the library reads them: the platform's key check against "yes".
bool IsOn(const Field &field) {
    return VLIBCFileCheckKeyValue(kSettingsFile, field.key, "yes", 0) != 0;
}

int Show(const Context &ctx) {
    if (ctx.json) {
        nlohmann::json doc = nlohmann::json::object();
        for (const Field &field : kFields)
            doc[field.name] = IsOn(field);
        PrintJson(doc);
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Field &field : kFields)
        rows.push_back({field.name, IsOn(field) ? "on" : "off", field.key});
    PrintTable({"SWITCH", "VALUE", "KEY"}, rows);
    return kExitOk;
}

int Set(const Context &ctx, const std::vector<std::string> &assignments) {
    std::vector<std::pair<const Field *, bool>> changes;
    std::set<std::string> names;
    for (const std::string &assignment : assignments) {
        size_t eq = assignment.find('=');
        const Field *field = FindField(assignment.substr(0, eq));
        bool on = false;
        if (eq == std::string::npos)
            return Refuse(ctx, "expected NAME=on|off, not " + Quoted(assignment), assignment);
        if (field == nullptr)
            return Refuse(ctx, "unknown switch " + Quoted(assignment.substr(0, eq)), assignment);
        if (!ParseSwitch(assignment.substr(eq + 1), on))
            return Refuse(ctx,
                          std::string(field->name) + " must be on or off, not " +
                              Quoted(assignment.substr(eq + 1)),
                          assignment);
        if (!names.insert(field->name).second)
            return Refuse(ctx, std::string(field->name) + " is given twice; nothing was written",
                          field->name);
        changes.emplace_back(field, on);
    }
    SettingsLock lock;
    VLIBCErrClear();
    if (!lock.Take())
        return LockFailed(ctx);
    std::vector<bool> before;
    for (const auto &[field, on] : changes)
        before.push_back(IsOn(*field));
    // The library refuses every FTP settings record with the user chroot switch on while user
    // homes are off.
    for (const auto &[field, on] : changes)
        if (field->key == std::string(varn::rules::kUserHomeKey) &&
            varn::rules::UserChrootWithoutHomes(std::nullopt, on))
            return Refuse(ctx,
                          "user-homes cannot be off while the FTP user chroot switch is on: the "
                          "library would refuse every later change of the FTP settings (varnftp "
                          "ftp set user-chroot=off first); nothing was written",
                          "user-homes=off");
    // Gathered under the lock and written together at its release.
    for (const auto &[field, on] : changes) {
        VLIBCErrClear();
        if (VLIBCINFOSetKeyValue(field->key, on ? "yes" : "no") < 0)
            return Fail(ctx, {.what = std::string("cannot write ") + field->key + " to " +
                                      OnDisk(kSettingsFile),
                              .subject = OnDisk(kSettingsFile),
                              .writes = {kSettingsFile},
                              .hint = "nothing was written"});
    }
    VLIBCErrClear();
    if (!lock.Release())
        return Fail(ctx, {.what = "cannot write the switches to " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .writes = {kSettingsFile},
                          .hint = "the switches are as they were"});
    if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
        return reloaded;
    if (ctx.json)
        return Show(ctx);
    for (size_t i = 0; i < changes.size(); ++i) {
        const auto &[field, on] = changes[i];
        std::string now = on ? "on" : "off", was = before[i] ? "on" : "off";
        Say(ctx, std::string(field->name) + ": " +
                     (now == was ? now + " (unchanged)" : was + " -> " + now));
        if (on && field->pair && !IsOn(*FindField(field->pair)))
            Note(ctx, std::string(field->name) + " counts only while " + field->pair +
                          " is on too (varnftp accounts set " + field->pair + "=on)");
    }
    return kExitOk;
}

} // namespace

void AddAccountsGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "accounts", "The switches that say whose home directories are served");
    group->add_subcommand("show", "Show the switches")->callback([&ctx] {
        ctx.Run([&ctx] { return Show(ctx); });
    });
    std::string names;
    std::vector<std::string> completions;
    for (const Field &field : kFields) {
        names += std::string(names.empty() ? "" : ", ") + field.name;
        completions.push_back(std::string(field.name) + "=");
    }
    ctx.completion_words["accounts set"] = completions;
    auto *set = group->add_subcommand("set", "Set switches: NAME=on|off..., NAME one of " + names);
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("NAME=VALUE", *assignments, "e.g. user-homes=on")->required();
    set->callback(
        [&ctx, assignments] { ctx.Run([&ctx, assignments] { return Set(ctx, *assignments); }); });
}

} // namespace varncli
