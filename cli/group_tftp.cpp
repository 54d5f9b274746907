// varnftp tftp: show and change the TFTP configuration, and control the TFTP service.
//
//   varnftp tftp show
//   varnftp tftp set KEY=VALUE...      read the configuration, change the keys, write it back
//   varnftp tftp start|stop|restart|status
//   varnftp tftp check                 what a start would run, and every value it refuses
//
// The server reads its configuration only when it starts: `tftp set` restarts a running server
// when a value it reads changed (once its control script accepts the new configuration), and
// stops it when the service is disabled. The control script starts no server of a disabled
// service, so `tftp start` and `tftp restart` then fail, saying so.
//
// Keys (the field names of `show --json`): enabled, pxe-enabled, allow-write,
// allow-all-clients, xfer-log (on/off); root, pxe-boot-loader, client-from, client-to (text);
// timeout (a number). The library writes every value as it is given, so `tftp set` refuses
// what the server cannot use: a root that is not an existing absolute directory, a boot
// loader name with a ".." segment, client addresses that are not IPv4 addresses in order, a
// client range while every client is allowed (it would not be stored), and a timeout outside
// the 1 to 255 seconds the server honours. `tftp status` exits as the LSB asks: 0 running, 1
// dead with a stale pid file, 3 not running, 4 unknown.
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control_script.h"
#include "groups.h"
#include "settings_lock.h"
#include "validate.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr char kIniFile[] = "/etc/opentftp.ini";
constexpr char kServicesFile[] = "/etc/varn/services.conf";
constexpr char kControlScript[] = "/etc/init.d/tftp";
constexpr long kLongestTimeout = 255; // seconds; the server takes no longer one

enum class Kind { Switch, Text, Number };

struct Field {
    const char *name;
    Kind kind;
    int TFTPCONF::*flag; // Switch and Number
    char *(*text)(TFTPCONF &);
    size_t size;         // Text: the field's size, terminator included
    bool served = false; // the server reads it (from the INI file) when it starts
};

template <auto Member> char *TextOf(TFTPCONF &conf) {
    return conf.*Member;
}

const Field kFields[] = {
    {"enabled", Kind::Switch, &TFTPCONF::blEnabled, nullptr, 0},
    {"pxe-enabled", Kind::Switch, &TFTPCONF::blPXEEnabled, nullptr, 0},
    {"allow-write", Kind::Switch, &TFTPCONF::blAllowWrite, nullptr, 0, true},
    {"allow-all-clients", Kind::Switch, &TFTPCONF::blAllowAllClients, nullptr, 0, true},
    {"root", Kind::Text, nullptr, TextOf<&TFTPCONF::szRootPath>, sizeof(TFTPCONF::szRootPath),
     true},
    {"pxe-boot-loader", Kind::Text, nullptr, TextOf<&TFTPCONF::szPXEBootLoader>,
     sizeof(TFTPCONF::szPXEBootLoader)},
    {"client-from", Kind::Text, nullptr, TextOf<&TFTPCONF::szClientFrom>,
     sizeof(TFTPCONF::szClientFrom), true},
    {"client-to", Kind::Text, nullptr, TextOf<&TFTPCONF::szClientTo>, sizeof(TFTPCONF::szClientTo),
     true},
    {"xfer-log", Kind::Switch, &TFTPCONF::blXferLog, nullptr, 0, true},
    {"timeout", Kind::Number, &TFTPCONF::nTimeout, nullptr, 0, true},
};

const Field *FindField(const std::string &name) {
    for (const auto &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

// The check of a text field's value.
Refusal CheckText(const std::string &key, const std::string &value) {
    if (key == "root")
        return CheckDirectory("root", value);
    if (key == "pxe-boot-loader") {
        if (value.find('"') != std::string::npos)
            return "pxe-boot-loader must not hold a double quote: " + Quoted(value);
        return CheckFileName("pxe-boot-loader", value);
    }
    std::uint32_t address = 0;
    return CheckAddress(key, value, address); // client-from, client-to
}

// Applies one KEY=VALUE to the record; the reason when it is refused.
Refusal Apply(TFTPCONF &conf, const std::string &assignment) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos)
        return "expected KEY=VALUE, not " + Quoted(assignment);
    std::string key = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const Field *field = FindField(key);
    if (!field)
        return "unknown key " + Quoted(key);
    switch (field->kind) {
    case Kind::Switch: {
        bool on = false;
        if (!ParseSwitch(value, on))
            return key + " takes on or off, not " + Quoted(value);
        conf.*field->flag = on ? 1 : 0;
        return std::nullopt;
    }
    case Kind::Number: {
        long number = 0;
        if (auto refusal = CheckNumber(key, value, 1, kLongestTimeout, number, "seconds"))
            return *refusal + " (what the TFTP server honours)";
        conf.*field->flag = static_cast<int>(number);
        return std::nullopt;
    }
    case Kind::Text:
        if (value.size() >= field->size)
            return key + " takes at most " + std::to_string(field->size - 1) + " characters";
        if (auto refusal = CheckText(key, value))
            return refusal;
        std::memcpy(field->text(conf), value.c_str(), value.size() + 1);
        return std::nullopt;
    }
    return "unknown key " + Quoted(key);
}

// The client range as it will be written: two addresses in order while not every client is
// allowed, and none given while every client is (the range would not be stored).
Refusal CheckClientRange(const TFTPCONF &conf, const std::set<std::string> &keys) {
    const bool range_given = keys.count("client-from") || keys.count("client-to");
    if (conf.blAllowAllClients) {
        if (range_given)
            return std::string("client-from and client-to apply only while allow-all-clients is "
                               "off; with it on the range is not stored (add "
                               "allow-all-clients=off)");
        return std::nullopt;
    }
    if (!range_given && !keys.count("allow-all-clients"))
        return std::nullopt;
    std::uint32_t from = 0, to = 0;
    if (auto refusal = CheckAddress("client-from", conf.szClientFrom, from))
        return *refusal + (keys.count("client-from") ? "" : " (give client-from)");
    if (auto refusal = CheckAddress("client-to", conf.szClientTo, to))
        return *refusal + (keys.count("client-to") ? "" : " (give client-to)");
    if (from > to)
        return "client-from " + Quoted(conf.szClientFrom) + " lies above client-to " +
               Quoted(conf.szClientTo);
    return std::nullopt;
}

std::string ShowText(TFTPCONF &conf, const Field &field) {
    switch (field.kind) {
    case Kind::Switch:
        return conf.*field.flag ? "on" : "off";
    case Kind::Number:
        return std::to_string(conf.*field.flag);
    case Kind::Text:
        return field.text(conf);
    }
    return "";
}

nlohmann::json ShowJson(TFTPCONF conf) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto &field : kFields) {
        switch (field.kind) {
        case Kind::Switch:
            doc[field.name] = conf.*field.flag != 0;
            break;
        case Kind::Number:
            doc[field.name] = conf.*field.flag;
            break;
        case Kind::Text:
            doc[field.name] = std::string(field.text(conf));
            break;
        }
    }
    return doc;
}

// The client range while every client is allowed: the INI file holds none then, so the
// range last used is kept in the control script's side file, shown, and put back when
// allow-all-clients goes off again without a new range.
constexpr char kSideFile[] = "/etc/varn/tftp.conf";
constexpr char kKeptRangeKey[] = "kept_client_range";

struct KeptRange {
    std::string from, to; // both empty: none kept
};

bool ReadKeptRange(const Context &ctx, KeptRange &kept, int &status) {
    char value[64] = "";
    VLIBCErrClear();
    if (VLIBCFileGetKeyValue(kSideFile, kKeptRangeKey, value, sizeof value, 0) < 0) {
        status = Fail(ctx, {.what = "cannot read the kept client range from " + OnDisk(kSideFile),
                            .subject = OnDisk(kSideFile),
                            .reads = {kSideFile}});
        return false;
    }
    std::string text = value;
    size_t dash = text.find('-');
    kept = dash == std::string::npos ? KeptRange{}
                                     : KeptRange{text.substr(0, dash), text.substr(dash + 1)};
    return true;
}

bool WriteKeptRange(const Context &ctx, const std::string &value, int &status, const char *hint) {
    VLIBCErrClear();
    if (VLIBCFileSetKeyValue(kSideFile, kKeptRangeKey, value.c_str(), "%s=\"%s\"\n") < 0) {
        status = Fail(ctx, {.what = "cannot keep the client range in " + OnDisk(kSideFile),
                            .subject = OnDisk(kSideFile),
                            .writes = {kSideFile},
                            .hint = hint});
        return false;
    }
    return true;
}

// What a failed write of the TFTP record left, by its last error. A refused record, a failed
// key write or run key write leave everything as it was; the INI file and the settings and
// service files are three replacements, the last two at the lock's release, so a failure of
// one of those (the library's own error) may leave some of them new.
std::string TftpWriteHint() {
    if (std::string(VLIBCErrorGetFile()) == "tftp_config_set" && VLIBCErrGet() != ERR_BAD_PARAM)
        return "the INI file, the settings or the run key may be new and the rest as it was "
               "(varnftp tftp show tells); write them again with tftp set";
    return "nothing was written";
}

int ReadFailure(const Context &ctx) {
    return Fail(ctx, {.what = "cannot read the TFTP settings from " + OnDisk(kSettingsFile) +
                              " and " + OnDisk(kIniFile),
                      .subject = OnDisk(kIniFile),
                      .reads = {kSettingsFile, kIniFile}});
}

nlohmann::json TextOrNull(const std::string &text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

int Show(const Context &ctx) {
    TFTPCONF conf;
    VLIBCErrClear();
    if (VARNTFTPConfGet(&conf) < 0)
        return ReadFailure(ctx);
    KeptRange kept;
    int status = kExitOk;
    if (!ReadKeptRange(ctx, kept, status))
        return status;
    if (!conf.blAllowAllClients)
        kept = {};
    if (ctx.json) {
        nlohmann::json doc = ShowJson(conf);
        doc["kept-client-from"] = TextOrNull(kept.from);
        doc["kept-client-to"] = TextOrNull(kept.to);
        PrintJson(doc);
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &field : kFields) {
        std::string text = ShowText(conf, field);
        std::string keeping = field.name == std::string("client-from") ? kept.from
                              : field.name == std::string("client-to") ? kept.to
                                                                       : "";
        if (!keeping.empty())
            text = keeping + " (kept: it applies again once allow-all-clients is off)";
        rows.push_back({field.name, text});
    }
    PrintTable({"SETTING", "VALUE"}, rows);
    return kExitOk;
}

// The server reads its configuration only when it starts: a running one is restarted when
// something it reads changed, once its control script accepts the new configuration, and
// stopped when the service is disabled. `server` says what became of it: "restarted",
// "stopped", "running" (nothing it reads changed) or "not-running". 0, or the failure reported
// (the change stays saved).
int RestartRunning(const Context &ctx, std::string &server);

int AfterTftpChange(const Context &ctx, TFTPCONF &before, TFTPCONF &after, std::string &server) {
    server = "not-running";
    if (QueryService("tftp") != ServiceState::Running) {
        if (after.blEnabled && !before.blEnabled)
            Note(ctx, "the TFTP server does not run: varnftp tftp start starts it");
        return kExitOk;
    }
    const std::vector<std::string> runs = {kControlScript};
    if (!after.blEnabled) {
        VLIBCErrClear();
        if (VARNTFTPService(VARNTFTP_SERVICE_STOP) < 0)
            return Fail(ctx, {.what = "the change is saved, but the TFTP server of the disabled "
                                      "service could not be stopped and still serves",
                              .subject = OnDisk(kControlScript),
                              .runs = runs,
                              .hint = "its own message, if any, is above"});
        server = "stopped";
        Note(ctx, "the TFTP service is disabled: its server was stopped");
        return kExitOk;
    }
    bool changed = false;
    for (const auto &field : kFields)
        changed |= field.served && ShowText(before, field) != ShowText(after, field);
    server = "running";
    if (!changed)
        return kExitOk;
    return RestartRunning(ctx, server);
}

// Restarts the running server on the configuration as it is now, once its control script
// accepts it; `server` becomes "restarted". 0, or the failure reported.
int RestartRunning(const Context &ctx, std::string &server) {
    const std::vector<std::string> runs = {kControlScript};
    // A configuration the script refuses would leave nothing serving after the stop.
    std::string out;
    int status = 0;
    if (!RunCaptured(OnDisk(kControlScript), {"check"}, out, status) || status != 0)
        return Fail(ctx, {.what = "the change is saved, but the TFTP server cannot run on it and "
                                  "serves as before",
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .runs = runs,
                          .reason = "its control script refuses the configuration (see above)"});
    VLIBCErrClear();
    if (VARNTFTPService(VARNTFTP_SERVICE_RESTART) < 0)
        return Fail(ctx, {.what = "the change is saved, but the TFTP server could not start on it "
                                  "and is stopped",
                          .subject = OnDisk(kControlScript),
                          .runs = runs,
                          .hint = "its own message, if any, is above; varnftp tftp start starts "
                                  "it again once the reason is gone"});
    server = "restarted";
    Note(ctx, "the TFTP server was restarted: it reads its configuration only when it starts");
    return kExitOk;
}

int Set(const Context &ctx, const std::vector<std::string> &assignments) {
    TFTPCONF probe{};
    std::set<std::string> keys;
    for (const auto &assignment : assignments) {
        if (auto refusal = Apply(probe, assignment))
            return Refuse(ctx, *refusal + "; nothing was written", assignment);
        std::string key = assignment.substr(0, assignment.find('='));
        if (!keys.insert(key).second)
            return Refuse(ctx, key + " is given twice; nothing was written", key);
    }
    SettingsLock lock;
    VLIBCErrClear();
    if (!lock.Take())
        return LockFailed(ctx);
    TFTPCONF before;
    VLIBCErrClear();
    if (VARNTFTPConfGet(&before) < 0)
        return ReadFailure(ctx);
    KeptRange kept;
    int status = kExitOk;
    if (!ReadKeptRange(ctx, kept, status))
        return status;
    TFTPCONF conf = before;
    for (const auto &assignment : assignments)
        Apply(conf, assignment);
    // Every client allowed, the range goes out of the INI file: it is kept. Allowed no more,
    // without a new range, the kept one comes back.
    const bool opening = conf.blAllowAllClients && !before.blAllowAllClients;
    const bool closing = !conf.blAllowAllClients && before.blAllowAllClients;
    const bool range_given = keys.count("client-from") || keys.count("client-to");
    std::set<std::string> shown_keys = keys;
    if (closing && !range_given && !kept.from.empty()) {
        std::snprintf(conf.szClientFrom, sizeof conf.szClientFrom, "%s", kept.from.c_str());
        std::snprintf(conf.szClientTo, sizeof conf.szClientTo, "%s", kept.to.c_str());
        shown_keys.insert({"client-from", "client-to"});
    }
    if (auto refusal = CheckClientRange(conf, keys))
        return Refuse(ctx, *refusal + "; nothing was written");
    if (opening && before.szClientFrom[0] != '\0' &&
        !WriteKeptRange(ctx, std::string(before.szClientFrom) + "-" + before.szClientTo, status,
                        "nothing of the TFTP settings was written"))
        return status;

    // The lock taken above is held: a failure here is the write's.
    VLIBCErrClear();
    if (VARNTFTPConfSet(&conf) < 0)
        return Fail(ctx, {.what = "cannot write the TFTP settings to " + OnDisk(kSettingsFile) +
                                  ", " + OnDisk(kServicesFile) + " and " + OnDisk(kIniFile),
                          .subject = OnDisk(kIniFile),
                          .writes = {kSettingsLockFile, kSettingsFile, kServicesFile, kIniFile},
                          .hint = TftpWriteHint()});
    if (closing && !kept.from.empty() &&
        !WriteKeptRange(ctx, "", status,
                        "the TFTP settings are written; the kept range stays in the side file"))
        return status;
    VLIBCErrClear();
    if (!lock.Release())
        return Fail(ctx, {.what = "cannot clear the kept client range in " + OnDisk(kSideFile),
                          .subject = OnDisk(kSideFile),
                          .writes = {kSideFile},
                          .hint = "the TFTP settings are written; the kept range stays in the "
                                  "side file"});
    std::string server;
    if (int applied = AfterTftpChange(ctx, before, conf, server); applied != kExitOk)
        return applied;
    if (ctx.json) {
        nlohmann::json doc = ShowJson(conf);
        doc["server"] = server;
        PrintJson(doc);
        return kExitOk;
    }
    for (const auto &field : kFields) {
        if (!shown_keys.count(field.name))
            continue;
        // Texts between quotes, so that an empty one shows.
        auto shown = [&](TFTPCONF &record) {
            std::string text = ShowText(record, field);
            return field.kind == Kind::Text ? Quoted(text) : text;
        };
        std::string old_text = shown(before), new_text = shown(conf);
        std::cout << field.name << ": "
                  << (old_text == new_text ? new_text + " (unchanged)"
                                           : old_text + " -> " + new_text)
                  << "\n";
    }
    return kExitOk;
}

// tftp port [N]: the port of the default listening address (tftpport of the settings file); an
// address of the side file names its own port, and the key is not read then.
constexpr char kPortKey[] = "tftpport";
constexpr long kDefaultPort = 69;

int Port(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    char stored[64] = "", address[256] = "";
    VLIBCErrClear();
    if (VLIBCFileGetKeyValue(kSettingsFile, kPortKey, stored, sizeof stored, 0) < 0 ||
        VLIBCFileGetKeyValue(kSideFile, "address", address, sizeof address, 0) < 0)
        return Fail(ctx, {.what = "cannot read the TFTP port from " + OnDisk(kSettingsFile) +
                                  " and " + OnDisk(kSideFile),
                          .subject = OnDisk(kSettingsFile),
                          .reads = {kSettingsFile, kSideFile}});
    long before = kDefaultPort;
    if (stored[0] != '\0' && CheckNumber("tftpport", stored, 1, 65535, before))
        before = -1; // not a port: the server does not start on it
    long port = before;
    std::string server = "not-running";
    if (given->count() > 0) {
        if (auto refusal = CheckNumber("the TFTP port", argument, 1, 65535, port))
            return Refuse(ctx, *refusal, argument);
        if (address[0] != '\0')
            return Refuse(ctx,
                          "the listening address " + Quoted(address) + " of " + OnDisk(kSideFile) +
                              " names its own port, which the server uses; change or remove "
                              "it there; nothing was written",
                          argument);
        VLIBCErrClear();
        if (VLIBCINFOSetKeyValue(kPortKey, std::to_string(port).c_str()) < 0)
            return Fail(ctx, {.what = std::string("cannot write ") + kPortKey + " to " +
                                      OnDisk(kSettingsFile),
                              .subject = OnDisk(kSettingsFile),
                              .writes = {kSettingsFile}});
        if (port != before && QueryService("tftp") == ServiceState::Running)
            if (int restarted = RestartRunning(ctx, server); restarted != kExitOk)
                return restarted;
    }
    if (ctx.json) {
        PrintJson({{"port", port < 0 ? nlohmann::json() : nlohmann::json(port)},
                   {"address", address[0] ? nlohmann::json(address) : nlohmann::json()},
                   {"server", server}});
        return kExitOk;
    }
    std::string text = port < 0 ? Quoted(stored) + " (not a port: the server does not start)"
                                : std::to_string(port);
    if (address[0] != '\0')
        text += " (not used: the listening address " + std::string(address) + " of " +
                OnDisk(kSideFile) + " names its own)";
    if (given->count() > 0)
        Say(ctx,
            "port: " + (before == port ? text + " (unchanged)"
                                       : (before < 0 ? Quoted(stored) : std::to_string(before)) +
                                             " -> " + text));
    else
        Say(ctx, text);
    return kExitOk;
}

// What the control script's check says: the server's command and filename rules, the values
// it refuses (the start fails on them), and the warnings (values it replaces or that clients
// cannot use).
struct CheckReport {
    std::string command;
    std::vector<std::string> rules, refused, warnings;
};

CheckReport ReadCheck(const std::string &out, const std::string &err) {
    auto take = [](std::string &line, const std::string &prefix) {
        if (line.rfind(prefix, 0) != 0)
            return false;
        line.erase(0, prefix.size());
        return true;
    };
    CheckReport report;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (take(line, "command: "))
            report.command = line;
        else if (take(line, "rule: "))
            report.rules.push_back(line);
    }
    std::istringstream messages(err);
    for (std::string line; std::getline(messages, line);) {
        if (take(line, "tftp: warning: "))
            report.warnings.push_back(line);
        else if (take(line, "tftp: ") || !line.empty())
            report.refused.push_back(line);
    }
    return report;
}

// Every stored value the server refuses or replaces, as its control script's check names them
// (the script decides what the server is started with); installs and starts nothing.
int Check(const Context &ctx) {
    std::string out, err;
    int status = 0;
    if (!RunCaptured(OnDisk(kControlScript), {"check"}, out, status, &err))
        return Fail(ctx, {.what = "cannot run " + OnDisk(kControlScript),
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .runs = {kControlScript}});
    CheckReport report = ReadCheck(out, err);
    if (status != 0) {
        std::string reason;
        for (const std::string &line : report.refused) {
            reason += (reason.empty() ? "" : "; ") + line;
            if (!ctx.json)
                std::cerr << "tftp: " << Shown(line) << "\n";
        }
        return Fail(ctx, {.what = "the TFTP server would not start on the stored configuration",
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .reason = reason.empty() || !ctx.json ? "see above" : reason});
    }
    if (ctx.json) {
        PrintJson(
            {{"command", report.command}, {"rules", report.rules}, {"warnings", report.warnings}});
        return kExitOk;
    }
    for (const std::string &warning : report.warnings)
        std::cerr << "tftp: warning: " << Shown(warning) << "\n";
    std::cout << "command: " << report.command << "\n";
    for (const std::string &rule : report.rules)
        std::cout << "rule: " << rule << "\n";
    return kExitOk;
}

// The script's own answer, which tells a stale pid file and an unknown state apart from a
// stopped server; exits as the LSB asks of a status: 0 running, 1 dead with a stale pid file,
// 3 not running, 4 unknown.
int Status(const Context &ctx) {
    ServiceState state = QueryService("tftp");
    if (ctx.json)
        PrintJson(StateJson(state));
    else
        std::cout << "tftp " << StateText(state) << "\n";
    return ExitStatusOf(state);
}

void AddServiceCommand(CLI::App *group, Context &ctx, const char *name, int action,
                       const char *help, const char *done) {
    auto *command = group->add_subcommand(name, help);
    command->callback([&ctx, name, action, done] {
        ctx.Run([&ctx, name, action, done]() -> int {
            // The control script starts no server of a disabled service either (for the
            // library's callers); the command says so before it runs anything.
            if (action != VARNTFTP_SERVICE_STOP && VLIBServiceIsEnabled("tftp") == 0)
                return Fail(ctx, {.what = std::string("cannot ") + name +
                                          " the TFTP server: the service tftp is disabled",
                                  .subject = OnDisk(kServicesFile),
                                  .last_error = false,
                                  .hint = std::string("varnftp tftp set enabled=on enables it") +
                                          (VARNTFTPIsAlive() != 0
                                               ? "; the server that runs is left as it is "
                                                 "(varnftp tftp stop stops it)"
                                               : "")});
            VLIBCErrClear();
            if (VARNTFTPService(action) < 0)
                return Fail(ctx, {.what = std::string("cannot ") + name + " the TFTP server: " +
                                          OnDisk(kControlScript) + " " + name + " failed",
                                  .subject = OnDisk(kControlScript),
                                  .runs = {kControlScript},
                                  .hint = "its own message, if any, is above"});
            bool running = VARNTFTPIsAlive() != 0;
            if (ctx.json)
                PrintJson({{"action", name}, {"running", running}});
            else
                std::cout << "tftp " << done << "\n";
            return kExitOk;
        });
    });
}

} // namespace

void AddTftpGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "tftp", "The TFTP server for PXE boot");

    group->add_subcommand("show", "Show the TFTP configuration")->callback([&ctx] {
        ctx.Run([&ctx] { return Show(ctx); });
    });

    std::vector<std::string> completions;
    for (const auto &field : kFields)
        completions.push_back(std::string(field.name) + "=");
    ctx.completion_words["tftp set"] = completions;
    auto *set = group->add_subcommand(
        "set", "Change TFTP settings: enabled, pxe-enabled, allow-write, allow-all-clients, "
               "xfer-log (on/off); root, pxe-boot-loader, client-from, client-to; timeout");
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("KEY=VALUE", *assignments, "settings to change")->required();
    set->callback(
        [&ctx, assignments] { ctx.Run([&ctx, assignments] { return Set(ctx, *assignments); }); });

    AddServiceCommand(group, ctx, "start", VARNTFTP_SERVICE_START, "Start the TFTP server",
                      "started");
    AddServiceCommand(group, ctx, "stop", VARNTFTP_SERVICE_STOP, "Stop the TFTP server", "stopped");
    AddServiceCommand(group, ctx, "restart", VARNTFTP_SERVICE_RESTART, "Restart the TFTP server",
                      "restarted");

    auto *port = group->add_subcommand(
        "port", "Show or set the TFTP server's port (69 by default), on its default address");
    auto number = std::make_shared<std::string>();
    CLI::Option *number_option = port->add_option("PORT", *number, "1 to 65535; omitted: show it");
    port->callback([&ctx, number_option, number] {
        ctx.Run([&ctx, number_option, number] { return Port(ctx, number_option, *number); });
    });

    group
        ->add_subcommand("check", "Name every stored value the TFTP server refuses or replaces, "
                                  "and print the command a start would run")
        ->callback([&ctx] { ctx.Run([&ctx] { return Check(ctx); }); });

    group
        ->add_subcommand("status", "Tell whether the TFTP server runs (exit 0 running, 1 dead, 3 "
                                   "stopped, 4 unknown)")
        ->callback([&ctx] { ctx.Run([&ctx] { return Status(ctx); }); });
}

} // namespace varncli
