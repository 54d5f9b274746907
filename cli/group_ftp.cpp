// varnftp ftp: the FTP server's settings record, its single switches and timeout, and the
// shares open to FTP.
//
// `ftp set` checks every value before anything is written and refuses what the library would
// store otherwise: a port in another form than plain digits (the record keeps 7 characters),
// an empty port (stored as 21), a passive port range that is not both above 1024 (stored as
// 0 and 0), a range whose low bound lies above the high one, an anonymous root that is not an
// existing directory, and the user chroot switch while user homes are off (refused whole).
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "after_change.h"
#include "ftp/ftp_keys.h"
#include "ftp_side.h"
#include "groups.h"
#include "platform/internal/guards.h"
#include "rules/switches.h"
#include "settings_lock.h"
#include "validate.h"
#include "varnftp.h"
#include "vsftpd/anonymous_root.h"

namespace varncli {
namespace {

constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr int kLowestRangePort = 1025; // the record keeps a range only above 1024

// The type decides three things at once: the check in Apply, the text from ShowText and the JSON
// value from ShowJson. A new type needs its own case in Apply, or the setting ends up refused as
// unknown. The two show functions send types they do not list to a default branch that reads an
// int through the member pointer, so a type without such a member needs a case there too.
enum class FieldType { Port, Root, Switch, Count, RangePort, ServiceMode };

// One row of the table behind show, set, the JSON document, the help text of set and its
// completion words. A setting of an existing type needs just a new row in kFields.
struct Field {
    const char *name; // as printed by "ftp show" and taken by "ftp set"
    FieldType type;
    // The pointer to member lets one case serve several settings through conf.*field.member. The
    // Port and Root cases name their character arrays directly and must stay ahead of code that
    // follows this pointer, since it is null for them.
    int FTPCONF::*member; // null for the two text fields
};

// In the record's order.
const Field kFields[] = {
    {"port", FieldType::Port, nullptr},
    {"anonymous-root", FieldType::Root, nullptr},
    {"trans-ext-ip", FieldType::Switch, &FTPCONF::blTransExtIP},
    {"flow-control", FieldType::Switch, &FTPCONF::blFlowControl},
    {"max-upload-rate", FieldType::Count, &FTPCONF::nMaxUploadRate},
    {"max-download-rate", FieldType::Count, &FTPCONF::nMaxDownloadRate},
    {"anonymous-login", FieldType::Switch, &FTPCONF::blAnonymousLogin},
    {"anonymous-chroot", FieldType::Switch, &FTPCONF::blAnonymousChroot},
    {"low-port", FieldType::RangePort, &FTPCONF::nLowPort},
    {"high-port", FieldType::RangePort, &FTPCONF::nHighPort},
    {"service-mode", FieldType::ServiceMode, &FTPCONF::nServiceMode},
    {"support-utf8", FieldType::Switch, &FTPCONF::blSupportUTF8},
    {"max-conn-per-ip", FieldType::Count, &FTPCONF::nMaxConnPerIP},
    {"xfer-log", FieldType::Switch, &FTPCONF::blXferLog},
    {"enable-fxp", FieldType::Switch, &FTPCONF::blEnableFXP},
    {"user-chroot", FieldType::Switch, &FTPCONF::blUserChroot},
};

// The match is exact, letter case included. The result points into the static table, so it stays
// valid for the whole run; null means an unknown name, which Apply turns into a refusal.
const Field *FindField(const std::string &name) {
    for (const Field &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

// Mode 3 is modes 1 and 2 together. A number outside 0 to 3 is printed bare, so an unexpected
// value is still visible.
std::string ServiceModeText(int mode) {
    switch (mode) {
    case 0:
        return "0 (no FTP service enabled)";
    case 1:
        return "1 (ftpd)";
    case 2:
        return "2 (ftpd-ssl)";
    case 3:
        return "3 (ftpd, ftpd-ssl)";
    }
    return std::to_string(mode);
}

// The port as a number; nothing when the stored text is not a port.
std::optional<long> PortNumber(const FTPCONF &conf) {
    long port = 0;
    // CheckNumber returns a refusal when the text fails, so a true result here means that the text
    // is no port. The wording of the refusal is dropped; callers need just the number or its
    // absence.
    if (CheckNumber("port", conf.szPort, 1, 65535, port))
        return std::nullopt;
    return port;
}

// Gives the text for the table of "ftp show" and for the old and new values that Set prints. Count
// and RangePort share the default branch, which prints the plain integer.
std::string ShowText(const FTPCONF &conf, const Field &field) {
    switch (field.type) {
    case FieldType::Port:
        // The stored text is printed as it stands, with a remark when it is no number from 1 to
        // 65535, so that a bad value in the file is shown and not hidden behind an error.
        return PortNumber(conf) ? conf.szPort : std::string(conf.szPort) + " (not a port number)";
    case FieldType::Root:
        return conf.szAnonymousRoot;
    case FieldType::Switch:
        return conf.*field.member ? "yes" : "no";
    case FieldType::ServiceMode:
        return ServiceModeText(conf.nServiceMode);
    default:
        return std::to_string(conf.*field.member);
    }
}

// Builds the document printed by show and, after a successful write, by set. Its keys are the
// names that "ftp set" takes, but the values are typed: numbers for counts, bounds, service mode
// and port, true or false for switches, a string for the root.
nlohmann::json ShowJson(const FTPCONF &conf) {
    nlohmann::json doc = nlohmann::json::object();
    for (const Field &field : kFields) {
        switch (field.type) {
        case FieldType::Port: {
            auto port = PortNumber(conf);
            // A stored port that is not a number becomes null, so a reader of the JSON finds a
            // number or null under this key and no free text.
            doc[field.name] = port ? nlohmann::json(*port) : nlohmann::json();
            break;
        }
        case FieldType::Root:
            doc[field.name] = conf.szAnonymousRoot;
            break;
        case FieldType::Switch:
            // The comparison turns the int into a JSON true or false; without it the document
            // would hold 0 or 1.
            doc[field.name] = conf.*field.member != 0;
            break;
        default:
            doc[field.name] = conf.*field.member;
        }
    }
    return doc;
}

// Applies one NAME=VALUE to the record; the reason when it is refused.
Refusal Apply(FTPCONF &conf, const std::string &assignment) {
    // The split is at the first equals sign, so the value may hold further ones:
    // anonymous-root=/srv/a=b gives the name anonymous-root and the value /srv/a=b. An assignment
    // such as "=x" gets past this test with an empty name and is then refused as an unknown
    // setting.
    size_t eq = assignment.find('=');
    if (eq == std::string::npos)
        return "expected NAME=VALUE, not " + Quoted(assignment);
    std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const Field *field = FindField(name);
    if (!field)
        return "unknown setting " + Quoted(name);
    long number = 0;
    bool on = false;
    switch (field->type) {
    case FieldType::Port:
        // The empty port is refused like other bad text, but with a reminder of the usual number,
        // for a caller who meant to go back to the default.
        if (auto refusal = CheckNumber("port", value, 1, 65535, number))
            return value.empty() ? *refusal + " (the usual FTP port is 21)" : *refusal;
        // The record holds the port as text, so the checked text is copied and the parsed number
        // is not used here.
        std::snprintf(conf.szPort, sizeof conf.szPort, "%s", value.c_str());
        return std::nullopt;
    case FieldType::Root:
        // An empty value skips the three checks and clears the stored root; "anonymous-root=" is
        // thus a valid assignment.
        if (!value.empty()) {
            // The comparison is >= because the array also needs room for the closing null byte:
            // with 492 bytes, a path of 491 fits and one of 492 is refused. Without this test
            // snprintf would cut the path silently, and a different directory could be stored.
            if (value.size() >= sizeof conf.szAnonymousRoot)
                return "anonymous-root is longer than " +
                       std::to_string(sizeof conf.szAnonymousRoot - 1) + " bytes";
            if (value.find('"') != std::string::npos)
                return "anonymous-root must not hold a double quote: " + Quoted(value);
            if (auto refusal = CheckDirectory("anonymous-root", value))
                return refusal;
        }
        std::snprintf(conf.szAnonymousRoot, sizeof conf.szAnonymousRoot, "%s", value.c_str());
        return std::nullopt;
    case FieldType::Switch:
        if (!ParseSwitch(value, on))
            return name + " must be on or off (yes/no), not " + Quoted(value);
        conf.*field->member = on ? 1 : 0;
        return std::nullopt;
    case FieldType::Count:
        if (auto refusal = CheckNumber(name, value, 0, INT_MAX, number))
            return refusal;
        conf.*field->member = static_cast<int>(number);
        return std::nullopt;
    case FieldType::RangePort:
        // A single bound is checked loosely, with 0 allowed, because the pair can be judged only
        // when both are known. low-port=0 passes here, yet together with a high-port of 50000 it
        // is refused later by CheckPortRange.
        if (auto refusal = CheckNumber(name, value, 0, 65535, number))
            return refusal;
        conf.*field->member = static_cast<int>(number);
        return std::nullopt;
    // The service mode appears in the table so that show can print it. The refusal explains what
    // the value stands for, which the generic "unknown setting" would not.
    case FieldType::ServiceMode:
        return "service-mode cannot be set: it tells whether the services ftpd and ftpd-ssl "
               "are enabled";
    }
    return "unknown setting " + Quoted(name);
}

// Both ends count as inside: 1025 and 65535 pass, 1024 and 0 do not.
bool InRange(int port) {
    return port >= kLowestRangePort && port <= 65535;
}

// The passive port range as it will be written: the library keeps it only with both bounds
// above 1024, and stores 0 and 0 otherwise.
Refusal CheckPortRange(const FTPCONF &conf, bool assigned) {
    // Works on the merged record, after the assignments went over the stored values, so a command
    // that gives just one bound is judged together with the stored other one. `assigned` tells
    // whether the command named a bound; it changes the wording and decides whether the order of
    // the bounds matters.
    const int low = conf.nLowPort, high = conf.nHighPort;
    const std::string pair =
        "low-port=" + std::to_string(low) + " high-port=" + std::to_string(high);
    // Two zeros mean that no range is set. This has to come before the range test, which would
    // refuse 0.
    if (low == 0 && high == 0)
        return std::nullopt;
    // One bad bound is enough. With low-port=1024 high-port=2000 the pair is refused, since 1024
    // lies just below the lowest value kept. It applies to stored values as well, because writing
    // the record for another setting would replace them by 0 and 0.
    if (!InRange(low) || !InRange(high))
        return "the passive port range needs both bounds from 1025 to 65535 (or both 0 for "
               "none), not " +
               pair + (assigned ? "" : " as stored; set both") +
               ": the library would store 0 and 0";
    // A reversed pair is refused only when the command names a bound. A stored pair such as 3000
    // and 2000 does not block a change of some other setting, as both bounds are in the range that
    // the library keeps.
    if (assigned && low > high)
        return "low-port must not lie above high-port: " + pair;
    return std::nullopt;
}

// A stored text that the record cannot hold whole (the port and the anonymous root have
// fields of 8 and 492 bytes) would be written back cut by a change of any other setting: the
// reason, naming it, unless the change gives that setting a new value. `status` is set when the
// settings cannot be read.
Refusal CutByTheRecord(const Context &ctx, const std::set<std::string> &assigned, int &status) {
    for (const auto &key : varn::ftp::kFtpKeys) {
        // Only the two text fields can be cut; the remaining kinds of key are passed over.
        if (key.kind != varn::ftp::FieldKind::Port && key.kind != varn::ftp::FieldKind::Text)
            continue;
        const bool port = key.kind == varn::ftp::FieldKind::Port;
        const char *name = port ? "port" : "anonymous-root";
        const size_t field = port ? sizeof FTPCONF::szPort : sizeof FTPCONF::szAnonymousRoot;
        // A setting given in the command is about to be replaced, so the length of its stored text
        // no longer matters. This is also the way out that the refusal names.
        if (assigned.count(name))
            continue;
        // The key is read straight from the file into a buffer far larger than either field. The
        // record could not serve here, since its own arrays are the limit being tested.
        std::string value(4096, '\0');
        VLIBCErrClear();
        int length = VLIBCFileGetKeyValue(kSettingsFile, key.name, value.data(),
                                          static_cast<int>(value.size()), 0);
        if (length < 0) {
            status =
                Fail(ctx, {.what = "cannot read the FTP settings from " + OnDisk(kSettingsFile),
                           .subject = OnDisk(kSettingsFile),
                           .reads = {kSettingsFile}});
            // An unreadable file also returns no refusal; the failure is already reported and lies
            // in `status`. A caller must therefore look at `status` before it takes an empty
            // result for consent.
            return std::nullopt;
        }
        // Equality already means too long, because of the closing null byte: a stored port of 7
        // characters fits the field of 8, one of 8 does not. A length of 4095 or more fills the
        // buffer, so the exact size is unknown and the message says "longer than 4095".
        if (static_cast<size_t>(length) >= field)
            return std::string("the stored ") + name + " (" + key.name + " in " +
                   OnDisk(kSettingsFile) + ") is " +
                   (static_cast<size_t>(length) + 1 >= value.size()
                        ? "longer than " + std::to_string(value.size() - 1)
                        : std::to_string(length)) +
                   " characters, more than the " + std::to_string(field - 1) +
                   " the FTP record holds: writing the record would cut it (give " + name +
                   "=... as well)";
    }
    return std::nullopt;
}

int Show(const Context &ctx) {
    FTPCONF conf;
    VLIBCErrClear();
    if (VARNFTPConfGet(&conf) < 0)
        return Fail(ctx, {.what = "cannot read the FTP settings from " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .reads = {kSettingsFile}});
    if (ctx.json) {
        PrintJson(ShowJson(conf));
        return kExitOk;
    }
    // The rows follow the order of kFields, which is the order of the record.
    std::vector<std::vector<std::string>> rows;
    for (const Field &field : kFields)
        rows.push_back({field.name, ShowText(conf, field)});
    PrintTable({"SETTING", "VALUE"}, rows);
    return kExitOk;
}

// The order of the steps matters. Checks that need no stored settings come first, then the lock,
// the read, the checks on the merged record, the write, the release and the reload. The refusals
// before the write leave the file as it was, so a command with several assignments is applied
// whole or not at all.
int Set(const Context &ctx, const std::vector<std::string> &assignments) {
    // Every assignment is checked on a scratch record before the settings are read.
    FTPCONF probe{};
    std::set<std::string> names;
    for (const auto &assignment : assignments) {
        if (auto refusal = Apply(probe, assignment))
            return Refuse(ctx, *refusal + "; nothing was written", assignment);
        // Apply accepted the assignment just before, so the equals sign is known to be there and
        // the name is a valid one.
        std::string name = assignment.substr(0, assignment.find('='));
        // The set refuses a repeated name, as in port=21 port=2121, where otherwise the last one
        // would win without a word. It also serves below to tell which settings the command named.
        if (!names.insert(name).second)
            return Refuse(ctx, name + " is given twice; nothing was written", name);
    }
    // Read under the lock it is written under: no other writer's edit falls in between.
    SettingsLock lock;
    VLIBCErrClear();
    if (!lock.Take())
        return LockFailed(ctx);
    FTPCONF before;
    VLIBCErrClear();
    if (VARNFTPConfGet(&before) < 0)
        return Fail(ctx, {.what = "cannot read the FTP settings from " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .reads = {kSettingsFile}});
    int read_status = kExitOk;
    if (auto refusal = CutByTheRecord(ctx, names, read_status))
        return Refuse(ctx, *refusal + "; nothing was written");
    // Needed besides the test above: a failed read gives no refusal and is seen only in this
    // status. Without it the command would go on to write over settings whose length it could not
    // check.
    if (read_status != kExitOk)
        return read_status;
    // `before` stays untouched, because the steps below compare against it to find switches that
    // were just turned on and to print old and new values.
    FTPCONF conf = before;
    // The results are not looked at, since the same assignments already passed on the scratch
    // record.
    for (const auto &assignment : assignments)
        Apply(conf, assignment);
    const bool range_assigned = names.count("low-port") || names.count("high-port");
    if (auto refusal = CheckPortRange(conf, range_assigned))
        return Refuse(ctx, *refusal + "; nothing was written");
    // vsftpd refuses to enter an anonymous root its account may write.
    if (names.count("anonymous-root") || (names.count("anonymous-login") && conf.blAnonymousLogin))
        if (auto writable = varn::vsftpd::AnonymousRootWritable(conf.szAnonymousRoot))
            return Refuse(ctx,
                          *writable +
                              ": vsftpd refuses it as the root of an anonymous login (every "
                              "anonymous login would fail); make it not writable by that account; "
                              "nothing was written",
                          conf.szAnonymousRoot);
    // Only the step from off to on is checked. Giving trans-ext-ip=on while it is already on
    // passes without this test.
    if (names.count("trans-ext-ip") && conf.blTransExtIP && !before.blTransExtIP) {
        int status = kExitOk;
        Refusal refusal = ExternalSwitchRefusal(ctx, status);
        // The status comes first: a failure while finding the answer has its own exit code and
        // must not be taken for the absence of a refusal.
        if (status != kExitOk)
            return status;
        if (refusal)
            return Refuse(ctx, *refusal, "trans-ext-ip=on");
    }
    // Tests the record to be written and not just the command, so port=2121 alone is refused too
    // when the stored user-chroot is on and homes are off. The message then differs and names the
    // ways out, since the caller never mentioned user-chroot.
    if (varn::rules::UserChrootWithoutHomes(conf.blUserChroot != 0, std::nullopt))
        return Refuse(ctx, std::string(names.count("user-chroot") ? "user-chroot cannot be on"
                                                                  : "user-chroot is on, ") +
                               " while user home directories are off (" +
                               varn::rules::kUserHomeKey + " is not \"yes\" in " +
                               OnDisk(kSettingsFile) + "); nothing was written" +
                               (names.count("user-chroot") ? ""
                                                           : " (set user-chroot=off, or turn "
                                                             "user homes on)"));

    VLIBCErrClear();
    // The lock is released only after a successful write, and a failed release counts as a failure
    // of the command. The reload below starts when both are done.
    if (VARNFTPConfSet(&conf) < 0 || !lock.Release())
        return Fail(ctx, {.what = "cannot write the FTP settings to " + OnDisk(kSettingsFile),
                          .subject = OnDisk(kSettingsFile),
                          .writes = {kSettingsLockFile, kSettingsFile},
                          .hint = "the settings are as they were"});
    // A failed reload ends the command with its own exit code before the new values are printed,
    // although the settings are already written.
    if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
        return reloaded;
    if (conf.blTransExtIP && !before.blTransExtIP)
        NoteIpv6NotServed(ctx);
    if (ctx.json) {
        PrintJson(ShowJson(conf));
        return kExitOk;
    }
    // Lines come out in the order of the table, not in that of the command line, and only for
    // settings that were named. A value equal to the old one is marked: xfer-log=on, when it was
    // on already, prints "(unchanged)".
    for (const Field &field : kFields) {
        if (!names.count(field.name))
            continue;
        // Texts between quotes, so that an empty one shows.
        auto shown = [&](const FTPCONF &record) {
            std::string text = ShowText(record, field);
            return field.type == FieldType::Root ? Quoted(text) : Shown(text);
        };
        std::string old_text = shown(before), new_text = shown(conf);
        std::cout << field.name << ": "
                  << (old_text == new_text ? new_text + " (unchanged)"
                                           : old_text + " -> " + new_text)
                  << "\n";
    }
    return kExitOk;
}

// A setting with a get and set pair of its own in the library, outside the FTPCONF record. `name`
// is both the subcommand and the JSON key, while `key` appears only in error messages; the
// functions know their own key.
struct Switch {
    const char *name;
    const char *key;
    const char *help;
    // A negative result means failure, 0 is off and another value is on.
    int (*get)();
    int (*set)(int);
};

const Switch kSwitches[] = {
    {"utf8", "ftp_use_utf8", "Show or set UTF-8 file names (ftp_use_utf8)", VARNFTPUseUTF8Get,
     VARNFTPUseUTF8Set},
    {"umask", "ftp_enable_umask", "Show or set the umask switch (ftp_enable_umask)",
     VARNFTPUmaskEnabledGet, VARNFTPUmaskEnabledSet},
    {"ascii", "ftp_enable_ascii_mode", "Show or set ASCII transfer mode (ftp_enable_ascii_mode)",
     VARNFTPASCIIEnabledGet, VARNFTPASCIIEnabledSet},
    {"fips", "ftp_enable_fips", "Show or set FIPS mode (ftp_enable_fips)", VARNFTPFIPSEnabledGet,
     VARNFTPFIPSEnabledSet},
};

// One body for the four subcommands in kSwitches. Without an argument it reads the switch; with
// one it writes it and reloads. Both ways end in the same output, which after a write is the state
// asked for, not one read back.
int RunSwitch(const Context &ctx, const Switch &sw, const CLI::Option *state_option,
              const std::string &state) {
    bool on = false;
    // The count tells an omitted argument from an empty one: '' counts as given, so it goes to
    // ParseSwitch instead of showing the current state.
    if (state_option->count() == 0) {
        VLIBCErrClear();
        int value = sw.get();
        if (value < 0)
            return Fail(ctx, {.what = std::string("cannot read ") + sw.key + " from " +
                                      OnDisk(kSettingsFile),
                              .subject = OnDisk(kSettingsFile),
                              .reads = {kSettingsFile}});
        on = value != 0;
    } else {
        if (!ParseSwitch(state, on))
            return Refuse(ctx, "expected on or off, not " + Quoted(state), state);
        VLIBCErrClear();
        if (sw.set(on ? 1 : 0) < 0)
            return Fail(ctx, {.what = std::string("cannot write ") + sw.key + " to " +
                                      OnDisk(kSettingsFile),
                              .subject = OnDisk(kSettingsFile),
                              .writes = {kSettingsFile}});
        if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
            return reloaded;
    }
    if (ctx.json)
        PrintJson({{sw.name, on}});
    else
        std::cout << (on ? "on" : "off") << "\n";
    return kExitOk;
}

int RunTimeout(const Context &ctx, const CLI::Option *seconds_option, const std::string &seconds) {
    long value = 0;
    if (seconds_option->count() == 0) {
        value = VARNFTPTimeOutGet();
    } else {
        // Values from 1 to 7200 pass, both ends included, so 0 and 7201 are refused. The bound
        // also means that the cast to int below loses nothing.
        if (auto refusal = CheckNumber("the timeout", seconds, 1, 7200, value, "seconds"))
            return Refuse(ctx, *refusal, seconds);
        VLIBCErrClear();
        if (VARNFTPTimeOutSet(static_cast<int>(value)) < 0)
            return Fail(ctx, {.what = "cannot write ftptimeout to " + OnDisk(kSettingsFile),
                              .subject = OnDisk(kSettingsFile),
                              .writes = {kSettingsFile}});
        if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
            return reloaded;
    }
    if (ctx.json)
        PrintJson({{"timeout", value}});
    else
        std::cout << value << "\n";
    return kExitOk;
}

int Shares(const Context &ctx) {
    // The wrapper owns the library's list and frees it on each return path. The names are copied
    // into strings before output, so the printing does not depend on it.
    varn::List list(VLIBCSzListAlloc(64));
    if (!list)
        return Fail(ctx, {.what = "cannot list the shares: out of memory", .last_error = false});
    VLIBCErrClear();
    if (VARNFTPShareEnum(list.addr(), 0) < 0)
        return Fail(ctx, {.what = "cannot list the shares of " + OnDisk("/etc/varn/shares.conf"),
                          .subject = OnDisk("/etc/varn/shares.conf"),
                          .reads = {"/etc/varn/shares.conf"}});
    std::vector<std::string> names = ListItems(list.get());
    if (ctx.json) {
        PrintJson({{"shares", names}});
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    // The table printer takes rows of cells, so each name becomes a row with one cell.
    for (auto &name : names)
        rows.push_back({name});
    PrintTable({"SHARE"}, rows);
    return kExitOk;
}

} // namespace

// Only registers the commands. The callbacks run later, during the parse, and hold `ctx` by
// reference, so the caller has to keep it alive until then.
void AddFtpGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "ftp", "FTP server settings and the shares open to FTP");

    group->add_subcommand("show", "Show the FTP settings record")->callback([&ctx] {
        ctx.Run([&ctx] { return Show(ctx); });
    });

    std::string names;
    std::vector<std::string> completions;
    for (const Field &field : kFields) {
        // Left out of the help text and the completion words because Apply refuses to set it.
        if (field.type == FieldType::ServiceMode)
            continue;
        names += std::string(names.empty() ? "" : ", ") + field.name;
        // The equals sign is part of the word, so that completion leads straight on to the value.
        completions.push_back(std::string(field.name) + "=");
    }
    ctx.completion_words["ftp set"] = completions;
    auto *set = group->add_subcommand(
        "set", "Change settings of the record: NAME=VALUE..., NAME one of " + names);
    // The parser fills this vector after the function has returned. Shared ownership through the
    // callback keeps it alive; a plain local would be gone by then.
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("NAME=VALUE", *assignments, "e.g. port=2121 anonymous-login=yes")->required();
    set->callback(
        [&ctx, assignments] { ctx.Run([&ctx, assignments] { return Set(ctx, *assignments); }); });

    for (const Switch &sw : kSwitches) {
        auto *cmd = group->add_subcommand(sw.name, sw.help);
        auto state = std::make_shared<std::string>();
        CLI::Option *option = cmd->add_option("STATE", *state, "on or off; omitted: show it");
        // Holding `sw` by reference is sound because it refers to an element of the static table.
        // `state` is copied, which keeps the string alive that the parser writes into.
        cmd->callback([&ctx, &sw, option, state] {
            ctx.Run([&ctx, &sw, option, state] { return RunSwitch(ctx, sw, option, *state); });
        });
        ctx.completion_words[std::string("ftp ") + sw.name] = {"on", "off"};
    }

    auto *timeout = group->add_subcommand("timeout", "Show or set the FTP timeout (1 to 7200)");
    auto seconds = std::make_shared<std::string>();
    CLI::Option *seconds_option =
        timeout->add_option("SECONDS", *seconds, "the new timeout; omitted: show it");
    timeout->callback([&ctx, seconds_option, seconds] {
        ctx.Run(
            [&ctx, seconds_option, seconds] { return RunTimeout(ctx, seconds_option, *seconds); });
    });

    group->add_subcommand("shares", "List the shares not denied to FTP")->callback([&ctx] {
        ctx.Run([&ctx] { return Shares(ctx); });
    });
}

} // namespace varncli
