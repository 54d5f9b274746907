// varnftp ftp banner|max-clients|allow|deny: settings of the FTP server that the library's
// record does not hold, kept as keys of their own in /etc/varninfo.conf (ftpbanner,
// ftpmaxclients, ftpallowclients, ftpdenyclients), which the server's configuration generator
// and session module read.
//
//   varnftp ftp banner [TEXT]        the greeting after "220 "; '' for the default
//   varnftp ftp max-clients [N]      clients connected at once, 0 for no limit (beside the
//                                    limit per address, max-conn-per-ip of ftp set)
//   varnftp ftp allow [LIST|none]    the client addresses and networks that may log in
//   varnftp ftp deny [LIST|none]     those refused (vsftpd/client_list.h)
//   varnftp ftp anonymous-upload [FOLDER|none]
//                                    the one folder below the anonymous root that anonymous
//                                    logins may upload to
//
// Each shows the value without an argument. A new value is checked first; a running server
// is reloaded.
#include <memory>
#include <string>
#include <vector>

#include "after_change.h"
#include "groups.h"
#include "validate.h"
#include "varnftp.h"
#include "vsftpd/anonymous_root.h"
#include "vsftpd/client_list.h"
#include "vsftpd/settings.h"

namespace varncli {
namespace {

using namespace varn::vsftpd;

constexpr char kSettingsFile[] = VLIBC_INFO_FILE;

// One key of the settings file; nothing, with the failure reported, when it cannot be read.
std::optional<std::string> ReadKey(const Context &ctx, const char *key, int &status) {
    // An empty result is a valid one: the callers read it as the default banner, no client limit,
    // an empty list or no upload folder. A failed read is told apart by the missing value together
    // with `status`.
    char value[512] = "";
    VLIBCErrClear();
    if (VLIBCFileGetKeyValue(kSettingsFile, key, value, sizeof value, 0) < 0) {
        status =
            Fail(ctx, {.what = std::string("cannot read ") + key + " from " + OnDisk(kSettingsFile),
                       .subject = OnDisk(kSettingsFile),
                       .reads = {kSettingsFile}});
        return std::nullopt;
    }
    return std::string(value);
}

// Writes the key and then has a running server reloaded. The returned code covers both steps, so a
// failure may also mean that the value is stored but the reload did not work; callers then stop
// before they print the change.
int WriteKey(const Context &ctx, const char *key, const std::string &value) {
    VLIBCErrClear();
    if (VLIBCINFOSetKeyValue(key, value.c_str()) < 0)
        return Fail(ctx,
                    {.what = std::string("cannot write ") + key + " to " + OnDisk(kSettingsFile),
                     .subject = OnDisk(kSettingsFile),
                     .writes = {kSettingsFile}});
    return AfterFtpChange(ctx);
}

// Compares the texts as shown, not as stored. Two stored forms with the same meaning, such as an
// empty client limit and "0", therefore count as unchanged.
void SayChange(const Context &ctx, const std::string &name, const std::string &before,
               const std::string &after) {
    Say(ctx, name + ": " + (before == after ? after + " (unchanged)" : before + " -> " + after));
}

// An empty key stands for the built-in greeting, which is printed in full with a remark, so that
// the user sees what clients receive.
std::string BannerText(const std::string &stored) {
    return stored.empty() ? Quoted(kDefaultBanner) + " (the default)" : Quoted(stored);
}

// The old value is read first even when a new one is given, because the output names both. A file
// that cannot be read thus stops the command before anything is written.
int Banner(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto before = ReadKey(ctx, kBannerKey, status);
    if (!before)
        return status;
    std::string banner = *before;
    // An argument of '' counts as given and goes back to the default greeting; leaving the
    // argument out only shows the present one.
    if (given->count() > 0) {
        if (auto problem = BannerProblem(argument))
            return Refuse(ctx, "the greeting " + Quoted(argument) + " cannot be sent: " + *problem,
                          argument);
        banner = argument;
        if (int written = WriteKey(ctx, kBannerKey, banner); written != kExitOk)
            return written;
    }
    // The default is null in the JSON document, which keeps it apart from a greeting that was set.
    if (ctx.json)
        PrintJson({{"banner", banner.empty() ? nlohmann::json() : nlohmann::json(banner)}});
    else if (given->count() > 0)
        SayChange(ctx, "banner", BannerText(*before), BannerText(banner));
    else
        Say(ctx, BannerText(banner));
    return kExitOk;
}

int MaxClients(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto before = ReadKey(ctx, kMaxClientsKey, status);
    if (!before)
        return status;
    // An unset key and a stored 0 mean the same thing and read alike. Setting 0 where no key was
    // stored still writes the key, but prints "0 (no limit) (unchanged)".
    auto shown = [](const std::string &stored) {
        return stored.empty() || stored == "0" ? std::string("0 (no limit)") : stored;
    };
    long clients = 0;
    std::string stored = *before;
    if (given->count() > 0) {
        if (auto refusal =
                CheckNumber("max-clients", argument, 0, kLargestClientLimit, clients, "clients"))
            return Refuse(ctx, *refusal, argument);
        // The text is rebuilt from the checked number, so the file gets its plain decimal form and
        // not the argument as typed.
        stored = std::to_string(clients);
        if (int written = WriteKey(ctx, kMaxClientsKey, stored); written != kExitOk)
            return written;
    } else if (!stored.empty() &&
               CheckNumber("max-clients", stored, 0, kLargestClientLimit, clients)) {
        // Reached only when showing. The condition above does two jobs: it rejects a stored text
        // that is no valid limit, and it puts a valid one into `clients` for the JSON output. An
        // empty key skips it and leaves 0. Setting a new limit does not test the old text, so the
        // command in the hint can repair a bad one.
        return Fail(ctx, {.what = std::string(kMaxClientsKey) + " in " + OnDisk(kSettingsFile) +
                                  " holds " + Quoted(stored) + ", not a number of clients",
                          .subject = OnDisk(kSettingsFile),
                          .last_error = false,
                          .hint = "set it with varnftp ftp max-clients N"});
    }
    if (ctx.json)
        PrintJson({{"max-clients", clients}});
    else if (given->count() > 0)
        SayChange(ctx, "max-clients", shown(*before), shown(stored));
    else
        Say(ctx, shown(stored));
    return kExitOk;
}

constexpr size_t kLongestClientList = 4000; // what the settings reader takes, with room

// ftp allow|deny [LIST|none]: one of the FTP client lists.
int Clients(const Context &ctx, const char *key, const char *name, const CLI::Option *given,
            const std::string &argument) {
    int status = kExitOk;
    auto before = ReadKey(ctx, key, status);
    if (!before)
        return status;
    ClientList list;
    if (given->count() > 0) {
        // The word none and an empty argument both become the empty text, which clears the list.
        std::string text = argument == "none" ? "" : argument;
        if (text.size() > kLongestClientList)
            return Refuse(ctx,
                          std::string(name) + " takes at most " +
                              std::to_string(kLongestClientList) + " characters",
                          argument);
        // ParseClientList returns a problem or fills `list`; the text as typed is not used after
        // this.
        if (auto problem = ParseClientList(text, list))
            return Refuse(ctx,
                          std::string("the ") + name + " list cannot be used: " + *problem +
                              " (addresses and networks such as 192.168.1.0/24, "
                              "separated by commas; or none)",
                          argument);
        // The list is written in the form that ClientListText gives it, so the file, the JSON
        // output and the printed line agree whatever way the argument was written.
        if (int written = WriteKey(ctx, key, ClientListText(list)); written != kExitOk)
            return written;
        FTPCONF conf;
        ClientLists lists;
        std::string ignored;
        // The notes depend on the anonymous-login switch and are extras: the list is already
        // stored, and when the record cannot be read the note is left out without failing the
        // command.
        if (!list.empty() && VARNFTPConfGet(&conf) == 0 && conf.blAnonymousLogin)
            Note(ctx, "anonymous logins are not served while an FTP client list is set: vsftpd "
                      "lets them in without checking the client's address");
        else if (list.empty() && ReadClientLists(lists, ignored) && lists.empty() &&
                 VARNFTPConfGet(&conf) == 0 && conf.blAnonymousLogin)
            Note(ctx, "no client list is set: anonymous logins are served again");
    } else if (auto problem = ParseClientList(*before, list)) {
        // A stored list that cannot be parsed is reported as an error and not as an empty list,
        // since the two have opposite effects: no list leaves logins open, a broken one refuses
        // them.
        return Fail(ctx, {.what = std::string(key) + " in " + OnDisk(kSettingsFile) +
                                  " cannot be used: " + *problem,
                          .subject = OnDisk(kSettingsFile),
                          .last_error = false,
                          .reason = "every FTP login is refused while it stands",
                          .hint = std::string("set it with varnftp ftp ") + name + " LIST|none"});
    }
    std::vector<std::string> entries;
    std::string text = ClientListText(list);
    // Cuts the list text at its commas for the JSON array. For "a,b" the first turn takes "a" and
    // moves to 2; the second finds no comma, takes the rest and sets the start to 4, past the
    // length of 3, which ends the loop. The test for an empty text keeps an empty list from giving
    // one empty entry.
    for (size_t start = 0; !text.empty() && start <= text.size();) {
        size_t comma = text.find(',', start);
        entries.push_back(text.substr(start, comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    }
    if (ctx.json) {
        PrintJson({{name, entries}});
        return kExitOk;
    }
    // An empty list means something different for each key, so the wording does as well: without
    // an allow list everyone may log in, without a deny list nobody is refused.
    const std::string none = std::string(name) == "allow" ? "none (every client may log in)"
                                                          : "none (no client is refused)";
    // The old value was not checked when a new one is given, so it may fail to parse. It is then
    // shown as stored, which lets the user see the bad text that was replaced; otherwise its
    // normal form is shown, to compare fairly with the new one.
    auto shown = [&](const std::string &stored) {
        ClientList parsed;
        return stored.empty() || ParseClientList(stored, parsed) ? (stored.empty() ? none : stored)
                                                                 : ClientListText(parsed);
    };
    if (given->count() > 0)
        SayChange(ctx, name, shown(*before), shown(text));
    else
        Say(ctx, shown(text));
    return kExitOk;
}

// Fixes the key and name, so that the function has the signature AddKeyCommand expects. The name
// must stay "allow", because Clients compares it to choose its wording.
int Allow(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    return Clients(ctx, kAllowClientsKey, "allow", given, argument);
}

int Deny(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    return Clients(ctx, kDenyClientsKey, "deny", given, argument);
}

// ftp anonymous-upload [FOLDER|none]: the one folder anonymous logins may upload to.
int AnonymousUpload(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto before = ReadKey(ctx, kAnonymousUploadKey, status);
    if (!before)
        return status;
    // The record is needed for the anonymous root, against which the folder is checked, and for
    // the state of the anonymous login switch.
    FTPCONF conf;
    VLIBCErrClear();
    if (VARNFTPConfGet(&conf) < 0)
        return Fail(ctx, {.what = "cannot read the FTP settings from " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .reads = {kSettingsFile}});
    std::string folder = *before;
    if (given->count() > 0) {
        folder = argument == "none" ? "" : argument;
        // Clearing the folder needs no check, so "none" works even when the anonymous root itself
        // is missing or unusable.
        if (!folder.empty())
            if (auto problem = UploadFolderProblem(conf.szAnonymousRoot, folder))
                return Refuse(ctx,
                              "the anonymous upload folder cannot be " + Quoted(folder) + ": " +
                                  *problem + "; nothing was written",
                              argument);
        if (int written = WriteKey(ctx, kAnonymousUploadKey, folder); written != kExitOk)
            return written;
        if (!folder.empty()) {
            // These warnings come after the write and do not undo it. They name other directories
            // below the root that are open to the same account, since the setting picks one folder
            // but does not change permissions elsewhere.
            for (const std::string &other :
                 OtherWritableDirectories(conf.szAnonymousRoot, folder, 5))
                Note(ctx, "warning: " + Quoted(other) + " is writable by the account " +
                              kAnonymousAccount +
                              ": anonymous logins may upload there too, not only into the "
                              "upload folder");
            // A folder may be set before anonymous login is turned on; the note says why uploads
            // do not work yet.
            if (!conf.blAnonymousLogin)
                Note(ctx, "anonymous login is off: uploads are taken once it is on (varnftp ftp "
                          "set anonymous-login=on)");
        }
    }
    if (ctx.json) {
        PrintJson(
            {{"anonymous-upload", folder.empty() ? nlohmann::json() : nlohmann::json(folder)}});
        return kExitOk;
    }
    // Also used for the old value, so clearing a folder prints its quoted name, an arrow and the
    // text for none.
    auto shown = [](const std::string &stored) {
        return stored.empty() ? std::string("none (anonymous logins upload nothing)")
                              : Quoted(stored);
    };
    if (given->count() > 0)
        SayChange(ctx, "anonymous-upload", shown(*before), shown(folder));
    else
        Say(ctx, shown(folder));
    return kExitOk;
}

using Runner = int (*)(const Context &, const CLI::Option *, const std::string &);

// Registers one command with a single optional argument. The option is handed on beside its value
// because the runner needs its count to tell an omitted argument, which shows the setting, from an
// empty one, which changes it.
void AddKeyCommand(CLI::App *group, Context &ctx, const char *name, const char *help,
                   const char *argument, const char *argument_help, Runner run) {
    auto *command = group->add_subcommand(name, help);
    // The parser writes into this string after the function has returned, so the callback shares
    // its ownership. `ctx` is held by reference and has to outlive the parse.
    auto value = std::make_shared<std::string>();
    CLI::Option *option = command->add_option(argument, *value, argument_help);
    command->callback([&ctx, option, value, run] {
        ctx.Run([&ctx, option, value, run] { return run(ctx, option, *value); });
    });
}

} // namespace

// Registers the five key commands, which differ only in their texts and runner. The limits named
// in the help texts are plain words, so a change of a bound in a runner has to be repeated here by
// hand.
void AddFtpLimitsGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "ftp", "The FTP server, its settings and the shares open to FTP");
    AddKeyCommand(group, ctx, "banner", "Show or set the greeting the FTP server sends", "TEXT",
                  "one line of text; '' for the default; omitted: show it", Banner);
    AddKeyCommand(group, ctx, "max-clients",
                  "Show or set how many clients may be connected at once (0: no limit)", "N",
                  "0 to 100000; omitted: show it", MaxClients);
    AddKeyCommand(group, ctx, "allow", "Show or set the client addresses that may log in over FTP",
                  "LIST", "addresses and networks, comma-separated, or none; omitted: show it",
                  Allow);
    AddKeyCommand(group, ctx, "deny", "Show or set the client addresses refused over FTP", "LIST",
                  "addresses and networks, comma-separated, or none; omitted: show it", Deny);
    AddKeyCommand(group, ctx, "anonymous-upload",
                  "Show or set the one folder anonymous logins may upload to (a drop box)",
                  "FOLDER", "a directory below the anonymous root, or none; omitted: show it",
                  AnonymousUpload);
    // Only the fixed word can be offered for completion. The path of each entry must match the
    // names of the group and the command given above.
    ctx.completion_words["ftp anonymous-upload"] = {"none"};
    ctx.completion_words["ftp allow"] = {"none"};
    ctx.completion_words["ftp deny"] = {"none"};
}

} // namespace varncli
