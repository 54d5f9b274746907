// Failures and refusals in words, on stderr or as the {"error": {...}} object of --json.
//
// A failure says what could not be done, why (the command's own reason, the meaning of the
// library's last error with its code, module and line, and the system's reason read from the
// files involved), and what to do about it. The last error is only reported when the failing
// call recorded one: the callers clear it before each library call, so a zero code means the
// call recorded nothing and is said so, never printed as a code.
#include <cerrno>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "common/durable_file.h"
#include "common/lock_file.h"
#include "common/proc_stat.h"
#include "confinement/report_text.h"
#include "varncore.h"

namespace varncli {
namespace {

std::string Parent(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string SystemReason(const std::string &path, int error) {
    return path + ": " + varn::confinement::SystemErrorText(error);
}

// The nearest directory on the way to `dir` that is missing, or is not a directory.
std::optional<std::string> MissingDirectory(const std::string &dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? std::nullopt
                                   : std::optional<std::string>(SystemReason(dir, ENOTDIR));
    int error = errno;
    if (error == ENOENT && dir != "/" && dir != ".") {
        if (auto above = MissingDirectory(Parent(dir)))
            return above;
    }
    return SystemReason(dir, error);
}

// Why a file cannot be replaced: its directory is missing or closed to us.
std::optional<std::string> ProbeWrite(const std::string &path) {
    std::string dir = Parent(path);
    if (auto missing = MissingDirectory(dir))
        return missing;
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return SystemReason(dir, errno);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return SystemReason(path, EISDIR);
    return std::nullopt;
}

// Why a file cannot be read. A missing file is no reason: the system's files read as empty
// when they are missing.
std::optional<std::string> ProbeRead(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::nullopt
                                                   : std::optional(SystemReason(path, errno));
    if (S_ISDIR(st.st_mode))
        return SystemReason(path, EISDIR);
    if (!S_ISREG(st.st_mode)) // refused unread
        return path + ": not a regular file but " + varn::FileTypeWords(st.st_mode);
    if (::access(path.c_str(), R_OK) != 0)
        return SystemReason(path, errno);
    return std::nullopt;
}

std::optional<std::string> ProbeRun(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int error = errno;
        if (error == ENOENT) {
            if (auto missing = MissingDirectory(Parent(path)))
                return missing;
        }
        return SystemReason(path, error);
    }
    if (S_ISDIR(st.st_mode))
        return SystemReason(path, EISDIR);
    if (::access(path.c_str(), X_OK) != 0)
        return SystemReason(path, errno);
    return std::nullopt;
}

std::optional<std::string> Probe(const Failure &failure) {
    for (const auto &path : failure.writes)
        if (auto reason = ProbeWrite(OnDisk(path)))
            return reason;
    for (const auto &path : failure.reads)
        if (auto reason = ProbeRead(OnDisk(path)))
            return reason;
    for (const auto &path : failure.runs)
        if (auto reason = ProbeRun(OnDisk(path)))
            return reason;
    return std::nullopt;
}

// Who holds the lock that could not be had: the lock files among the paths written, and the
// writer lock beside each other file ("<file>.lock").
std::optional<std::string> LockHolderText(const Failure &failure) {
    auto ends_with = [](const std::string &text, const std::string &end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (const auto &path : failure.writes) {
        std::string lock = OnDisk(path);
        if (!ends_with(lock, ".lock"))
            lock += ".lock";
        if (auto holder = LockHolderOf(lock))
            return lock + " is held by " + *holder;
    }
    return std::nullopt;
}

nlohmann::json TextOrNull(const std::string &text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

void Report(const Context &ctx, const std::string &message, const nlohmann::json &details) {
    if (ctx.json) {
        PrintJson({{"error", details}});
        return;
    }
    // Values in a message come from the command line and the system: shown escaped.
    std::cerr << "varnftp: " << (ctx.command.empty() ? "" : ctx.command + ": ") << Shown(message)
              << "\n";
}

} // namespace

std::optional<std::string> LockHolderOf(const std::string &lock_path) {
    auto pid = varn::LockHolder(lock_path);
    if (!pid)
        return std::nullopt;
    auto stat = varn::ReadProcStat("/proc/" + std::to_string(*pid) + "/stat");
    return "process " + std::to_string(*pid) + (stat ? " (" + stat->command + ")" : "");
}

std::string OnDisk(const std::string &system_path) {
    char path[4096];
    if (VLIBCRootPath(system_path.c_str(), path, sizeof path) == nullptr)
        return system_path;
    return path;
}

int Fail(const Context &ctx, const Failure &failure, int status) {
    // Read before anything else can record another error.
    const int code = VLIBCErrGet();
    const std::string module = VLIBCErrorGetFile();
    const int line = VLIBCErrorGetLine();
    const std::string library =
        failure.last_error && !failure.worded
            ? (code == 0 ? "no error was recorded" : varn::confinement::LastErrorText())
            : "";
    const std::optional<std::string> system = Probe(failure);
    const std::optional<std::string> holder =
        failure.last_error && code == ERR_LOCK ? LockHolderText(failure) : std::nullopt;
    // A replacement whose directory could not be synced is in place: whatever the caller
    // expected a failure to leave, that is what it left.
    const std::string hint =
        failure.last_error && code == ERR_NOT_DURABLE
            ? "the new content is in place but may not survive a power loss (its directory "
              "could not be synced)"
            : failure.hint;

    std::string message = failure.what;
    if (!failure.reason.empty()) {
        message += ": " + failure.reason;
        if (!library.empty())
            message += " [" + library + "]";
    } else if (!library.empty()) {
        message += ": " + library;
    }
    if (holder)
        message += "; " + *holder;
    if (system)
        message += "; " + *system;
    if (!hint.empty())
        message += "; " + hint;

    const bool recorded = (failure.last_error || failure.worded) && code != 0;
    nlohmann::json details = {
        {"command", ctx.command},
        {"status", status},
        {"message", message},
        {"subject", TextOrNull(failure.subject)},
        {"reason", TextOrNull(failure.reason)},
        {"code", recorded ? nlohmann::json(code) : nlohmann::json()},
        {"code-text", recorded ? nlohmann::json(VLIBCErrText(code)) : nlohmann::json()},
        {"module", recorded ? nlohmann::json(module) : nlohmann::json()},
        {"source-line", recorded ? nlohmann::json(line) : nlohmann::json()},
        {"system-error", system ? nlohmann::json(*system) : nlohmann::json()},
        {"hint", TextOrNull(hint)},
        {"lock-holder", holder ? nlohmann::json(*holder) : nlohmann::json()},
    };
    Report(ctx, message, details);
    return status;
}

int Refuse(const Context &ctx, const std::string &reason, const std::string &subject) {
    nlohmann::json details = {
        {"command", ctx.command},         {"status", kExitUsage}, {"message", reason},
        {"subject", TextOrNull(subject)}, {"reason", reason},     {"code", nullptr},
        {"code-text", nullptr},           {"module", nullptr},    {"source-line", nullptr},
        {"system-error", nullptr},        {"hint", nullptr},      {"lock-holder", nullptr},
    };
    Report(ctx, reason, details);
    return kExitUsage;
}

} // namespace varncli
