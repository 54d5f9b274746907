// varnftp tftp: show and change the TFTP configuration, and control the TFTP service.
//
//   varnftp tftp show
//   varnftp tftp set KEY=VALUE...      read the configuration, change the keys, write it back
//   varnftp tftp start|stop|restart|status
//
// Keys (the field names of `show --json`): enabled, pxe-enabled, allow-write,
// allow-all-clients, xfer-log (on/off); root, pxe-boot-loader, client-from, client-to (text);
// timeout (a number). The client range applies only while allow-all-clients is off.
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "groups.h"
#include "varnftp.h"

namespace varncli {
namespace {

enum class Kind { Switch, Text, Number };

struct Field {
    const char *name;
    Kind kind;
    int TFTPCONF::*flag; // Switch and Number
    char *(*text)(TFTPCONF &);
    size_t size; // Text: the field's size, terminator included
};

template <auto Member> char *TextOf(TFTPCONF &conf) {
    return conf.*Member;
}

const Field kFields[] = {
    {"enabled", Kind::Switch, &TFTPCONF::blEnabled, nullptr, 0},
    {"pxe-enabled", Kind::Switch, &TFTPCONF::blPXEEnabled, nullptr, 0},
    {"allow-write", Kind::Switch, &TFTPCONF::blAllowWrite, nullptr, 0},
    {"allow-all-clients", Kind::Switch, &TFTPCONF::blAllowAllClients, nullptr, 0},
    {"root", Kind::Text, nullptr, TextOf<&TFTPCONF::szRootPath>, sizeof(TFTPCONF::szRootPath)},
    {"pxe-boot-loader", Kind::Text, nullptr, TextOf<&TFTPCONF::szPXEBootLoader>,
     sizeof(TFTPCONF::szPXEBootLoader)},
    {"client-from", Kind::Text, nullptr, TextOf<&TFTPCONF::szClientFrom>,
     sizeof(TFTPCONF::szClientFrom)},
    {"client-to", Kind::Text, nullptr, TextOf<&TFTPCONF::szClientTo>, sizeof(TFTPCONF::szClientTo)},
    {"xfer-log", Kind::Switch, &TFTPCONF::blXferLog, nullptr, 0},
    {"timeout", Kind::Number, &TFTPCONF::nTimeout, nullptr, 0},
};

const Field *FindField(const std::string &name) {
    for (const auto &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

// Applies one KEY=VALUE to the record; an error message, or empty on success.
std::string Apply(TFTPCONF &conf, const std::string &assignment) {
    auto eq = assignment.find('=');
    if (eq == std::string::npos)
        return "expected KEY=VALUE: " + assignment;
    std::string key = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const Field *field = FindField(key);
    if (!field)
        return "unknown key: " + key;
    switch (field->kind) {
    case Kind::Switch: {
        bool on = false;
        if (!ParseSwitch(value, on))
            return key + " takes on or off: " + value;
        conf.*field->flag = on ? 1 : 0;
        return {};
    }
    case Kind::Number: {
        int number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            return key + " takes a whole number: " + value;
        conf.*field->flag = number;
        return {};
    }
    case Kind::Text:
        if (value.size() >= field->size)
            return key + " takes at most " + std::to_string(field->size - 1) + " characters";
        if (value.find('\0') != std::string::npos)
            return key + " cannot hold a NUL character";
        std::memcpy(field->text(conf), value.c_str(), value.size() + 1);
        return {};
    }
    return "unknown key: " + key;
}

void Show(const TFTPCONF &conf, bool json) {
    TFTPCONF copy = conf;
    if (json) {
        nlohmann::json doc;
        for (const auto &field : kFields) {
            switch (field.kind) {
            case Kind::Switch:
                doc[field.name] = copy.*field.flag != 0;
                break;
            case Kind::Number:
                doc[field.name] = copy.*field.flag;
                break;
            case Kind::Text:
                doc[field.name] = std::string(field.text(copy));
                break;
            }
        }
        PrintJson(doc);
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &field : kFields) {
        switch (field.kind) {
        case Kind::Switch:
            rows.push_back({field.name, copy.*field.flag ? "on" : "off"});
            break;
        case Kind::Number:
            rows.push_back({field.name, std::to_string(copy.*field.flag)});
            break;
        case Kind::Text:
            rows.push_back({field.name, field.text(copy)});
            break;
        }
    }
    PrintTable({"SETTING", "VALUE"}, rows);
}

void AddServiceCommand(CLI::App *group, Context &ctx, const char *name, int action,
                       const char *help, const char *done) {
    auto *command = group->add_subcommand(name, help);
    command->callback([&ctx, name, action, done] {
        ctx.Run([&ctx, name, action, done]() -> int {
            if (VARNTFTPService(action) < 0)
                return Failure(std::string("tftp ") + name);
            if (ctx.json)
                PrintJson({{"action", name}, {"running", VARNTFTPIsAlive() != 0}});
            else
                std::cout << "tftp " << done << "\n";
            return kExitOk;
        });
    });
}

} // namespace

void AddTftpGroup(CLI::App &app, Context &ctx) {
    auto *group = app.add_subcommand("tftp", "The TFTP server for PXE boot");
    group->require_subcommand(1);

    auto *show = group->add_subcommand("show", "Show the TFTP configuration");
    show->callback([&ctx] {
        ctx.Run([&ctx]() -> int {
            TFTPCONF conf;
            if (VARNTFTPConfGet(&conf) < 0)
                return Failure("tftp show");
            Show(conf, ctx.json);
            return kExitOk;
        });
    });

    auto *set = group->add_subcommand(
        "set", "Change TFTP settings: enabled, pxe-enabled, allow-write, allow-all-clients, "
               "xfer-log (on/off); root, pxe-boot-loader, client-from, client-to; timeout");
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("KEY=VALUE", *assignments, "settings to change")->required();
    set->callback([&ctx, assignments] {
        ctx.Run([&ctx, assignments]() -> int {
            TFTPCONF conf;
            if (VARNTFTPConfGet(&conf) < 0)
                return Failure("tftp set (reading the configuration)");
            for (const auto &assignment : *assignments)
                if (std::string error = Apply(conf, assignment); !error.empty())
                    return UsageError(error);
            if (VARNTFTPConfSet(&conf) < 0)
                return Failure("tftp set");
            if (ctx.json)
                Show(conf, true);
            return kExitOk;
        });
    });

    AddServiceCommand(group, ctx, "start", 0, "Start the TFTP server", "started");
    AddServiceCommand(group, ctx, "stop", 1, "Stop the TFTP server", "stopped");
    AddServiceCommand(group, ctx, "restart", 2, "Restart the TFTP server", "restarted");

    auto *status = group->add_subcommand("status", "Tell whether the TFTP server runs");
    status->callback([&ctx] {
        ctx.Run([&ctx]() -> int {
            bool running = VARNTFTPIsAlive() != 0;
            if (ctx.json)
                PrintJson({{"running", running}});
            else
                std::cout << "tftp " << (running ? "running" : "stopped") << "\n";
            return kExitOk;
        });
    });
}

} // namespace varncli
