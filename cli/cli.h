// Shared pieces of the varnftp command: the run context, output and error reporting.
//
// Each command group lives in group_<name>.cpp and registers its subcommands with
// Add<Name>Group (groups.h). A subcommand's callback stores the action to run in the
// context; main runs it after the whole command line has been parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace varncli {

enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Context {
    bool json = false;
    std::string root;
    std::function<int()> action;

    // Sets the action of the chosen subcommand.
    void Run(std::function<int()> fn) { action = std::move(fn); }
};

// Prints "varnftp: <what> failed: error 0x0D00 (module:line)" on stderr from the library's
// last error and returns kExitFailure.
int Failure(const std::string &what);

// Prints a usage error on stderr and returns kExitUsage.
int UsageError(const std::string &message);

// Prints a JSON document on stdout.
void PrintJson(const nlohmann::json &doc);

// Prints rows as a table with a header line, columns padded to their widest cell.
void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows);

// Parses "on"/"off" (also yes/no, 1/0, true/false); false when the text is none of them.
bool ParseSwitch(const std::string &text, bool &value);

// The items of a platform list as strings.
std::vector<std::string> ListItems(const void *platform_list);

} // namespace varncli
