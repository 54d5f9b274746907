// varnftp ftp start|stop|restart|status|check, and ftp service: the FTP server itself.
//
//   varnftp ftp start|stop|restart   control the server (the services ftpd and ftpd-ssl are
//                                    served by one server: /etc/init.d/ftpd and ftpd-ssl)
//   varnftp ftp status               whether it runs, and what it serves
//   varnftp ftp check                the configuration a start would install, every account's
//                                    confinement, and what cannot be honoured
//   varnftp ftp service [MODE]       show or choose which services are enabled: plain (ftpd),
//                                    tls (ftpd-ssl), both, none; a running server follows
#include <iostream>
#include <memory>
#include <string>

#include "after_change.h"
#include "groups.h"
#include "varnftp.h"

namespace varncli {
namespace {

constexpr char kPlain[] = "ftpd";
constexpr char kTls[] = "ftpd-ssl";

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
    if (VARNFTPConfGet(&conf) < 0)
        return nullptr;
    return &kModes[conf.nServiceMode & 3];
}

bool ServerRunning() {
    return VLIBServiceIsRunning(kPlain) != 0 || VLIBServiceIsRunning(kTls) != 0;
}

void Report(const Context &ctx, const std::string &action, const char *done) {
    if (ctx.json)
        PrintJson({{"action", action}, {"running", ServerRunning()}});
    else
        std::cout << "ftp " << done << "\n";
}

// start and restart go through the script of an enabled service.
int Control(const Context &ctx, const std::string &action) {
    const std::string what = "ftp " + action;
    if (action == "stop") {
        if (VLIBServiceStop(kPlain, 0) < 0)
            return Failure(what);
        Report(ctx, action, "stopped");
        return kExitOk;
    }
    const Mode *mode = EnabledMode();
    if (mode == nullptr)
        return Failure(what + " (reading which services are enabled)");
    if (!mode->plain && !mode->tls) {
        std::cerr << "varnftp: " << what << ": neither ftpd nor ftpd-ssl is enabled; choose "
                  << "with `varnftp ftp service plain|tls|both`\n";
        return kExitFailure;
    }
    const char *service = mode->plain ? kPlain : kTls;
    int result = action == "start" ? VLIBServiceStart(service, 0) : VLIBServiceRestart(service);
    if (result < 0)
        return Failure(what);
    Report(ctx, action, action == "start" ? "started" : "restarted");
    return kExitOk;
}

int Status(const Context &ctx) {
    bool running = ServerRunning();
    const Mode *mode = EnabledMode();
    if (mode == nullptr)
        return Failure("ftp status (reading which services are enabled)");
    if (ctx.json) {
        PrintJson({{"running", running}, {"service", mode->name}});
        return kExitOk;
    }
    std::cout << "ftp " << (running ? "running" : "stopped") << ", enabled: " << mode->description
              << "\n";
    return kExitOk;
}

int Check() {
    // The script prints the configuration itself; its failures explain themselves on stderr.
    if (VLIBCExec("/etc/init.d/ftpd", "check", nullptr, nullptr, nullptr) < 0)
        return kExitFailure;
    return kExitOk;
}

int ChooseService(const Context &ctx, const CLI::Option *mode_option, const std::string &name) {
    if (mode_option->count() == 0) {
        const Mode *mode = EnabledMode();
        if (mode == nullptr)
            return Failure("ftp service");
        if (ctx.json)
            PrintJson({{"service", mode->name}});
        else
            std::cout << mode->name << " (" << mode->description << ")\n";
        return kExitOk;
    }
    const Mode *chosen = nullptr;
    for (const Mode &mode : kModes)
        if (name == mode.name)
            chosen = &mode;
    if (chosen == nullptr)
        return UsageError("ftp service: expected plain, tls, both or none, not " + name);
    bool running = ServerRunning();
    if (VLIBServicecfgRunKeySet(kPlain, chosen->plain ? 1 : 2) < 0 ||
        VLIBServicecfgRunKeySet(kTls, chosen->tls ? 1 : 2) < 0)
        return Failure("ftp service");
    if (ctx.json)
        PrintJson({{"service", chosen->name}});
    if (!running)
        return kExitOk;
    if (!chosen->plain && !chosen->tls) {
        if (VLIBServiceStop(kPlain, 0) < 0)
            return Failure("ftp service (stopping the server)");
        std::cerr << "varnftp: the FTP server was stopped\n";
        return kExitOk;
    }
    return AfterFtpChange();
}

} // namespace

void AddFtpServiceGroup(CLI::App &app, Context &ctx) {
    // The ftp group holds the settings commands already; these join it.
    auto existing = app.get_subcommands([](CLI::App *sub) { return sub->get_name() == "ftp"; });
    CLI::App *group = existing.empty() ? nullptr : existing.front();
    if (group == nullptr) {
        group = app.add_subcommand("ftp", "The FTP server and its settings");
        group->require_subcommand(1);
    }

    for (const char *action : {"start", "stop", "restart"}) {
        auto *command =
            group->add_subcommand(action, std::string("Control the FTP server: ") + action + " it");
        command->callback(
            [&ctx, action] { ctx.Run([&ctx, action] { return Control(ctx, action); }); });
    }

    auto *status = group->add_subcommand("status", "Tell whether the FTP server runs");
    status->callback([&ctx] { ctx.Run([&ctx] { return Status(ctx); }); });

    auto *check = group->add_subcommand(
        "check", "Print the configuration a start would install, and every account's "
                 "confinement");
    check->callback([&ctx] { ctx.Run([] { return Check(); }); });

    auto *service = group->add_subcommand(
        "service", "Show or choose the FTP services: plain, tls, both or none");
    auto mode = std::make_shared<std::string>();
    CLI::Option *mode_option =
        service->add_option("MODE", *mode, "plain, tls, both or none; omitted: show them");
    service->callback([&ctx, mode_option, mode] {
        ctx.Run([&ctx, mode_option, mode] { return ChooseService(ctx, mode_option, *mode); });
    });
}

} // namespace varncli
