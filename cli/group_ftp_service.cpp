// varnftp ftp start|stop|restart|status|check, and ftp service: the FTP server itself.
//
//   varnftp ftp start|stop|restart   control the server (one server serves the services ftpd
//                                    and ftpd-ssl, through /etc/init.d/ftpd and ftpd-ssl)
//   varnftp ftp status               whether it runs, and which services are enabled
//   varnftp ftp check                the configuration a start would install, every account's
//                                    confinement, and what cannot be honoured
//   varnftp ftp service [MODE]       show or choose the enabled services: plain (ftpd), tls
//                                    (ftpd-ssl), both, none; a running server follows
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "after_change.h"
#include "confinement/report_text.h"
#include "control_script.h"
#include "groups.h"
#include "rules.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr char kPlain[] = "ftpd";
constexpr char kTls[] = "ftpd-ssl";
constexpr char kControlScript[] = "/etc/init.d/ftpd";
constexpr char kServicesFile[] = "/etc/varn/services.conf";

struct Mode {
    const char *name;
    bool plain;
    bool tls;
    const char *description;
};

const Mode kModes[] = {
    {"none", false, false, "no FTP service enabled"},
    {"plain", true, false, "plain FTP (ftpd)"},
    {"tls", false, true, "FTP over TLS only (ftpd-ssl)"},
    {"both", true, true, "plain FTP and FTP over TLS (ftpd, ftpd-ssl)"},
};

// The enabled services, as the FTP record reads them; null when they cannot be read.
const Mode *EnabledMode() {
    FTPCONF conf;
    VLIBCErrClear();
    if (VARNFTPConfGet(&conf) < 0)
        return nullptr;
    return &kModes[conf.nServiceMode & 3];
}

int ModeUnreadable(const Context &ctx, int status = kExitFailure) {
    return Fail(ctx,
                {.what = "cannot tell which FTP services are enabled",
                 .subject = OnDisk(kServicesFile),
                 .reads = {kServicesFile, VLIBC_INFO_FILE}},
                status);
}

bool ServerRunning() {
    return VLIBServiceIsRunning(kPlain) != 0 || VLIBServiceIsRunning(kTls) != 0;
}

void Report(const Context &ctx, const std::string &action, const char *done) {
    if (ctx.json)
        PrintJson({{"action", action}, {"running", ServerRunning()}});
    else
        Say(ctx, std::string("ftp ") + done);
}

int ControlFailed(const Context &ctx, const std::string &action) {
    return Fail(ctx, {.what = "cannot " + action + " the FTP server",
                      .subject = OnDisk(kControlScript),
                      .last_error = false,
                      .runs = {kControlScript},
                      .reason = "its control script failed (see above)"});
}

// start and restart go through the script of an enabled service; stop stops the one server.
int Control(const Context &ctx, const std::string &action) {
    if (action == "stop") {
        if (VLIBServiceStop(kPlain, 0) < 0)
            return ControlFailed(ctx, action);
        Report(ctx, action, "stopped");
        return kExitOk;
    }
    const Mode *mode = EnabledMode();
    if (mode == nullptr)
        return ModeUnreadable(ctx);
    if (!mode->plain && !mode->tls)
        return Fail(ctx, {.what = "cannot " + action + " the FTP server",
                          .subject = OnDisk(kServicesFile),
                          .last_error = false,
                          .reason = "neither ftpd nor ftpd-ssl is enabled",
                          .hint = "choose with varnftp ftp service plain|tls|both"});
    const char *service = mode->plain ? kPlain : kTls;
    int result = action == "start" ? VLIBServiceStart(service, 0) : VLIBServiceRestart(service);
    if (result < 0)
        return ControlFailed(ctx, action);
    Report(ctx, action, action == "start" ? "started" : "restarted");
    return kExitOk;
}

// One server serves both services: it runs when either script says so. Otherwise the less
// certain answer of the two stands.
ServiceState ServerState() {
    ServiceState plain = QueryService(kPlain), tls = QueryService(kTls);
    for (ServiceState state : {ServiceState::Running, ServiceState::Unknown, ServiceState::Dead})
        if (plain == state || tls == state)
            return state;
    return ServiceState::Stopped;
}

// Exits as the LSB asks of a status: 0 running, 1 dead with a stale pid file, 3 not running,
// 4 unknown.
int Status(const Context &ctx) {
    ServiceState state = ServerState();
    const Mode *mode = EnabledMode();
    if (mode == nullptr)
        return ModeUnreadable(ctx, ExitStatusOf(ServiceState::Unknown));
    if (ctx.json) {
        nlohmann::json doc = StateJson(state);
        doc["service"] = mode->name;
        PrintJson(doc);
    } else {
        Say(ctx, std::string("ftp ") + StateText(state) + ", enabled: " + mode->description);
    }
    return ExitStatusOf(state);
}

// What the check said: its report on stdout ("mode: ...", the configuration, "account: ..."
// and "note: ..." lines) and the generator's messages on stderr ("varnftpdconf: warning: ..."
// for what will make logins fail, else why the check failed). The generator writes names and
// directories with backslashes and quotes escaped, for its quoted messages: here they are
// shown as they are.
struct CheckReport {
    std::string mode;
    std::string configuration;
    std::vector<std::string> accounts, notes, warnings;
    std::vector<std::string> errors; // the other lines of stderr, the generator's unquoted
};

constexpr char kGeneratorPrefix[] = "varnftpdconf: ";
constexpr char kWarningPrefix[] = "varnftpdconf: warning: ";

bool TakePrefix(std::string &line, std::string_view prefix) {
    if (line.rfind(prefix, 0) != 0)
        return false;
    line.erase(0, prefix.size());
    return true;
}

CheckReport ReadCheck(const std::string &out, const std::string &err) {
    using varn::confinement::Unquoted;
    CheckReport report;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (TakePrefix(line, "mode: "))
            report.mode = line;
        else if (TakePrefix(line, "account: "))
            report.accounts.push_back(Unquoted(line));
        else if (TakePrefix(line, "note: "))
            report.notes.push_back(Unquoted(line));
        else
            report.configuration += line + "\n";
    }
    std::istringstream messages(err);
    for (std::string line; std::getline(messages, line);) {
        if (TakePrefix(line, kWarningPrefix))
            report.warnings.push_back(Unquoted(line));
        else
            report.errors.push_back(line.rfind(kGeneratorPrefix, 0) == 0 ? Unquoted(line) : line);
    }
    return report;
}

nlohmann::json CheckJson(const CheckReport &report) {
    return {{"mode", report.mode.empty() ? nlohmann::json() : nlohmann::json(report.mode)},
            {"configuration", report.configuration},
            {"accounts", report.accounts},
            {"notes", report.notes},
            {"warnings", report.warnings}};
}

void PrintCheck(const CheckReport &report) {
    std::cout << "mode: " << report.mode << "\n" << report.configuration;
    for (const std::string &account : report.accounts)
        std::cout << "account: " << Shown(account) << "\n";
    for (const std::string &note : report.notes)
        std::cout << "note: " << Shown(note) << "\n";
}

int Check(const Context &ctx) {
    std::string out, err;
    int status = 0;
    if (!RunCaptured(OnDisk(kControlScript), {"check"}, out, status, &err))
        return Fail(ctx, {.what = "cannot run " + OnDisk(kControlScript),
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .runs = {kControlScript}});
    CheckReport report = ReadCheck(out, err);
    // The logins the rules decide for are refused where a rule's directory is missing or the
    // way to it cannot be trusted: named here as the rules' own check does (the server's
    // configuration holds no account).
    std::vector<std::string> rule_lines;
    int read_status = kExitOk;
    if (ReadRuleLines(ctx, rule_lines, read_status)) {
        RuleSources sources(rule_lines);
        for (const std::string &line : rule_lines)
            if (auto rule = ParseRule(line))
                if (auto trouble = RuleDirectoryProblem(*rule, &sources))
                    report.warnings.push_back("the rule " + Quoted(line) + ": " + trouble->text +
                                              ": every login it decides for is refused");
    }
    for (const std::string &line : report.errors)
        std::cerr << Shown(line) << "\n";
    if (status != 0) {
        std::string reason;
        for (const std::string &line : report.errors)
            reason += (reason.empty() ? "" : "; ") + line;
        return Fail(ctx, {.what = "the FTP server's configuration fails the check",
                          .subject = OnDisk(kControlScript),
                          .last_error = false,
                          .reason = reason.empty() || !ctx.json ? "see above" : reason});
    }
    if (ctx.json) {
        PrintJson(CheckJson(report));
        return kExitOk;
    }
    for (const std::string &warning : report.warnings)
        std::cerr << kWarningPrefix << Shown(warning) << "\n";
    PrintCheck(report);
    return kExitOk;
}

int ChooseService(const Context &ctx, const CLI::Option *mode_option, const std::string &name) {
    if (mode_option->count() == 0) {
        const Mode *mode = EnabledMode();
        if (mode == nullptr)
            return ModeUnreadable(ctx);
        if (ctx.json)
            PrintJson({{"service", mode->name}});
        else
            Say(ctx, std::string(mode->name) + " (" + mode->description + ")");
        return kExitOk;
    }
    const Mode *chosen = nullptr;
    for (const Mode &mode : kModes)
        if (name == mode.name)
            chosen = &mode;
    if (chosen == nullptr)
        return Refuse(ctx, "expected plain, tls, both or none, not " + Quoted(name), name);
    const Mode *before = EnabledMode();
    if (before == nullptr)
        return ModeUnreadable(ctx);
    bool running = ServerRunning();
    VLIBCErrClear();
    if (VLIBServicecfgRunKeySet(kPlain, chosen->plain ? 1 : 2) < 0 ||
        VLIBServicecfgRunKeySet(kTls, chosen->tls ? 1 : 2) < 0)
        return Fail(ctx, {.what = "cannot write the run keys to " + OnDisk(kServicesFile),
                          .subject = OnDisk(kServicesFile),
                          .writes = {kServicesFile}});
    if (running) {
        if (!chosen->plain && !chosen->tls) {
            if (VLIBServiceStop(kPlain, 0) < 0)
                return ControlFailed(ctx, "stop");
            Note(ctx, "the FTP server was stopped");
        } else if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk) {
            return reloaded;
        }
    }
    if (ctx.json) {
        PrintJson({{"service", chosen->name}, {"running", ServerRunning()}});
        return kExitOk;
    }
    auto text = [](const Mode *mode) {
        return std::string(mode->name) + " (" + mode->description + ")";
    };
    Say(ctx, "service: " + (before == chosen ? text(chosen) + " (unchanged)"
                                             : text(before) + " -> " + text(chosen)));
    if (!running && (chosen->plain || chosen->tls))
        Note(ctx, "the FTP server does not run: it serves them from its next start (varnftp ftp "
                  "start)");
    return kExitOk;
}

} // namespace

void AddFtpServiceGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "ftp", "The FTP server, its settings and the shares open to FTP");

    for (const char *action : {"start", "stop", "restart"}) {
        auto *command = group->add_subcommand(
            action, std::string("Control the FTP server (ftpd and ftpd-ssl): ") + action + " it");
        command->callback(
            [&ctx, action] { ctx.Run([&ctx, action] { return Control(ctx, action); }); });
    }

    auto *status = group->add_subcommand(
        "status", "Tell whether the FTP server runs (exit 0 running, 1 dead, 3 stopped, 4 "
                  "unknown)");
    status->callback([&ctx] { ctx.Run([&ctx] { return Status(ctx); }); });

    auto *check = group->add_subcommand(
        "check", "Print the configuration a start would install, and the rules whose "
                 "directory is missing");
    check->callback([&ctx] { ctx.Run([&ctx] { return Check(ctx); }); });

    auto *service = group->add_subcommand(
        "service", "Show or choose the FTP services: plain, tls, both or none");
    auto mode = std::make_shared<std::string>();
    CLI::Option *mode_option =
        service->add_option("MODE", *mode, "plain, tls, both or none; omitted: show them");
    ctx.completion_words["ftp service"] = {"plain", "tls", "both", "none"};
    service->callback([&ctx, mode_option, mode] {
        ctx.Run([&ctx, mode_option, mode] { return ChooseService(ctx, mode_option, *mode); });
    });
}

} // namespace varncli
