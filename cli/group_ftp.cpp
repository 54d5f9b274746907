// varnftp ftp: the FTP server's settings record, its single switches and timeout, and the
// shares open to FTP.
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "after_change.h"
#include "groups.h"
#include "varnftp.h"

namespace varncli {
namespace {

// How a field of the record is shown and parsed.
enum class FieldType { Port, Root, Switch, Count, PortNumber, ServiceMode };

struct Field {
    const char *name; // as printed by "ftp show" and taken by "ftp set"
    FieldType type;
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
    {"low-port", FieldType::PortNumber, &FTPCONF::nLowPort},
    {"high-port", FieldType::PortNumber, &FTPCONF::nHighPort},
    {"service-mode", FieldType::ServiceMode, &FTPCONF::nServiceMode},
    {"support-utf8", FieldType::Switch, &FTPCONF::blSupportUTF8},
    {"max-conn-per-ip", FieldType::Count, &FTPCONF::nMaxConnPerIP},
    {"xfer-log", FieldType::Switch, &FTPCONF::blXferLog},
    {"enable-fxp", FieldType::Switch, &FTPCONF::blEnableFXP},
    {"user-chroot", FieldType::Switch, &FTPCONF::blUserChroot},
};

const Field *FindField(const std::string &name) {
    for (const Field &field : kFields)
        if (name == field.name)
            return &field;
    return nullptr;
}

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

std::string ShowText(const FTPCONF &conf, const Field &field) {
    switch (field.type) {
    case FieldType::Port:
        return conf.szPort;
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

nlohmann::json ShowJson(const FTPCONF &conf) {
    nlohmann::json doc = nlohmann::json::object();
    for (const Field &field : kFields) {
        switch (field.type) {
        case FieldType::Port:
            doc[field.name] = conf.szPort;
            break;
        case FieldType::Root:
            doc[field.name] = conf.szAnonymousRoot;
            break;
        case FieldType::Switch:
            doc[field.name] = conf.*field.member != 0;
            break;
        default:
            doc[field.name] = conf.*field.member;
        }
    }
    return doc;
}

// A whole decimal number within [low, high].
bool ParseNumber(const std::string &text, long low, long high, long &value) {
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end && value >= low && value <= high;
}

// The settings file keeps values on one line between double quotes.
bool IsStorableText(const std::string &text) {
    for (unsigned char c : text)
        if (c == '"' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Applies one NAME=VALUE to the record; an error message when it cannot.
std::optional<std::string> Apply(FTPCONF &conf, const std::string &assignment) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos)
        return "expected NAME=VALUE: " + assignment;
    std::string name = assignment.substr(0, eq);
    std::string value = assignment.substr(eq + 1);
    const Field *field = FindField(name);
    if (!field)
        return "unknown setting: " + name;
    long number = 0;
    bool on = false;
    switch (field->type) {
    case FieldType::Port:
        // Empty means the default port.
        if (!value.empty() && !ParseNumber(value, 1, 65535, number))
            return "port must be a number from 1 to 65535: " + value;
        std::snprintf(conf.szPort, sizeof conf.szPort, "%s", value.c_str());
        return std::nullopt;
    case FieldType::Root:
        if (value.size() >= sizeof conf.szAnonymousRoot)
            return "anonymous-root is longer than " +
                   std::to_string(sizeof conf.szAnonymousRoot - 1) + " bytes";
        if (!IsStorableText(value))
            return "anonymous-root must not hold quotes or control characters";
        std::snprintf(conf.szAnonymousRoot, sizeof conf.szAnonymousRoot, "%s", value.c_str());
        return std::nullopt;
    case FieldType::Switch:
        if (!ParseSwitch(value, on))
            return name + " must be on or off (yes/no): " + value;
        conf.*field->member = on ? 1 : 0;
        return std::nullopt;
    case FieldType::Count:
        if (!ParseNumber(value, 0, 2147483647L, number))
            return name + " must be a number from 0 to 2147483647: " + value;
        conf.*field->member = static_cast<int>(number);
        return std::nullopt;
    case FieldType::PortNumber:
        if (!ParseNumber(value, 0, 65535, number))
            return name + " must be a port number from 0 to 65535: " + value;
        conf.*field->member = static_cast<int>(number);
        return std::nullopt;
    case FieldType::ServiceMode:
        return "service-mode is read only: it follows whether the services ftpd and ftpd-ssl "
               "are enabled";
    }
    return "unknown setting: " + name;
}

int Show(const Context &ctx) {
    FTPCONF conf;
    if (VARNFTPConfGet(&conf) < 0)
        return Failure("ftp show");
    if (ctx.json) {
        PrintJson(ShowJson(conf));
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Field &field : kFields)
        rows.push_back({field.name, ShowText(conf, field)});
    PrintTable({"SETTING", "VALUE"}, rows);
    return kExitOk;
}

int Set(const std::vector<std::string> &assignments) {
    // Every assignment is checked against a scratch record before the settings are read, so
    // that a usage error touches nothing.
    FTPCONF probe{};
    for (const auto &assignment : assignments)
        if (auto error = Apply(probe, assignment))
            return UsageError(*error);
    FTPCONF conf;
    if (VARNFTPConfGet(&conf) < 0)
        return Failure("ftp set");
    for (const auto &assignment : assignments)
        Apply(conf, assignment);
    if (VARNFTPConfSet(&conf) < 0)
        return Failure("ftp set");
    return AfterFtpChange();
}

struct Switch {
    const char *name;
    const char *help;
    int (*get)();
    int (*set)(int);
};

const Switch kSwitches[] = {
    {"utf8", "Show or set UTF-8 file names (ftp_use_utf8)", VARNFTPUseUTF8Get, VARNFTPUseUTF8Set},
    {"umask", "Show or set the umask switch (ftp_enable_umask)", VARNFTPUmaskEnabledGet,
     VARNFTPUmaskEnabledSet},
    {"ascii", "Show or set ASCII transfer mode (ftp_enable_ascii_mode)", VARNFTPASCIIEnabledGet,
     VARNFTPASCIIEnabledSet},
    {"fips", "Show or set FIPS mode (ftp_enable_fips)", VARNFTPFIPSEnabledGet,
     VARNFTPFIPSEnabledSet},
};

int RunSwitch(const Context &ctx, const Switch &sw, const CLI::Option *state_option,
              const std::string &state) {
    const std::string what = std::string("ftp ") + sw.name;
    if (state_option->count() == 0) {
        int value = sw.get();
        if (value < 0)
            return Failure(what);
        if (ctx.json)
            PrintJson({{sw.name, value != 0}});
        else
            std::cout << (value ? "on" : "off") << "\n";
        return kExitOk;
    }
    bool on = false;
    if (!ParseSwitch(state, on))
        return UsageError(what + ": expected on or off, not " + state);
    if (sw.set(on ? 1 : 0) < 0)
        return Failure(what);
    return AfterFtpChange();
}

int RunTimeout(const Context &ctx, const CLI::Option *seconds_option, const std::string &seconds) {
    if (seconds_option->count() == 0) {
        int timeout = VARNFTPTimeOutGet();
        if (ctx.json)
            PrintJson({{"timeout", timeout}});
        else
            std::cout << timeout << "\n";
        return kExitOk;
    }
    long value = 0;
    if (!ParseNumber(seconds, 1, 7200, value))
        return UsageError("ftp timeout: SECONDS must be a number from 1 to 7200, not " + seconds);
    if (VARNFTPTimeOutSet(static_cast<int>(value)) < 0)
        return Failure("ftp timeout");
    return AfterFtpChange();
}

int Shares(const Context &ctx) {
    std::unique_ptr<VLIBSZLIST, decltype(&VLIBCSzListFree)> list(VLIBCSzListAlloc(64),
                                                                 VLIBCSzListFree);
    if (!list)
        return Failure("ftp shares");
    VLIBSZLIST *raw = list.release();
    int result = VARNFTPShareEnum(&raw, 0);
    list.reset(raw);
    if (result < 0)
        return Failure("ftp shares");
    std::vector<std::string> names = ListItems(list.get());
    if (ctx.json) {
        PrintJson({{"shares", names}});
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (auto &name : names)
        rows.push_back({name});
    PrintTable({"SHARE"}, rows);
    return kExitOk;
}

} // namespace

void AddFtpGroup(CLI::App &app, Context &ctx) {
    auto *group = app.add_subcommand("ftp", "FTP server settings and the shares open to FTP");
    group->require_subcommand(1);

    auto *show = group->add_subcommand("show", "Show the FTP settings record");
    show->callback([&ctx] { ctx.Run([&ctx] { return Show(ctx); }); });

    std::string names;
    for (const Field &field : kFields)
        if (field.type != FieldType::ServiceMode)
            names += std::string(names.empty() ? "" : ", ") + field.name;
    auto *set = group->add_subcommand(
        "set", "Change settings of the record: NAME=VALUE..., NAME one of " + names);
    auto assignments = std::make_shared<std::vector<std::string>>();
    set->add_option("NAME=VALUE", *assignments, "e.g. port=2121 anonymous-login=yes")->required();
    set->callback([&ctx, assignments] { ctx.Run([assignments] { return Set(*assignments); }); });

    for (const Switch &sw : kSwitches) {
        auto *cmd = group->add_subcommand(sw.name, sw.help);
        auto state = std::make_shared<std::string>();
        CLI::Option *option = cmd->add_option("STATE", *state, "on or off; omitted: show it");
        cmd->callback([&ctx, &sw, option, state] {
            ctx.Run([&ctx, &sw, option, state] { return RunSwitch(ctx, sw, option, *state); });
        });
    }

    auto *timeout = group->add_subcommand("timeout", "Show or set the FTP timeout (1 to 7200)");
    auto seconds = std::make_shared<std::string>();
    CLI::Option *seconds_option =
        timeout->add_option("SECONDS", *seconds, "the new timeout; omitted: show it");
    timeout->callback([&ctx, seconds_option, seconds] {
        ctx.Run(
            [&ctx, seconds_option, seconds] { return RunTimeout(ctx, seconds_option, *seconds); });
    });

    auto *shares = group->add_subcommand("shares", "List the shares not denied to FTP");
    shares->callback([&ctx] { ctx.Run([&ctx] { return Shares(ctx); }); });
}

} // namespace varncli
