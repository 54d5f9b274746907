// Shared pieces of the varnftp command: the run context, output, and the reporting of
// failures and refusals.
//
// Each command group lives in group_<name>.cpp and registers its subcommands with
// Add<Name>Group (groups.h). A subcommand's callback stores the action to run in the
// context; main runs it after the whole command line has been parsed and checked.
//
// Output: a table or a few lines on stdout, or with --json exactly one JSON object on stdout,
// also for a failure ({"error": {...}}). Messages for people go to stderr, prefixed with
// "varnftp: <command>: ".
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/escaped_text.h"

namespace varncli {

enum ExitStatus {
    kExitOk = 0,      // done; a predicate: true
    kExitFailure = 1, // failed, or some names were skipped; a predicate: false
    kExitUsage = 2,   // unknown word, missing or refused value: nothing was done
    kExitUnknown = 3, // a predicate could not find out
};
constexpr int kExitFalse = kExitFailure;
constexpr int kExitSkipped = kExitFailure;

struct Context {
    bool json = false;
    std::string root;
    std::string command; // the words of the command that runs, as "chroot add"
    std::function<int()> action;
    // Words the shell completes after a command's own words (field names, kinds), by
    // command path: the completion script is generated from the definitions.
    std::map<std::string, std::vector<std::string>> completion_words;

    // Sets the action of the chosen subcommand.
    void Run(std::function<int()> fn) { action = std::move(fn); }
};

// ---- Output (output.cpp) ----

// A text as a terminal may show it (common/escaped_text.h): control characters, bytes that are
// not UTF-8 and the C1 controls escaped as \xHH.
using varn::Shown;

// Shown(text) between single quotes, for messages.
std::string Quoted(std::string_view text);

// Prints a JSON document on stdout. Texts that are not UTF-8 are printed with U+FFFD.
void PrintJson(const nlohmann::json &doc);

// Prints rows as a table with a header line, columns padded to their widest cell; every cell
// passes through Shown.
void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows);

// The same table, its rows added one at a time and kept as they will be printed (their shown
// cells, in blocks of text that are never moved or grown past their size), for a report of
// many rows: the widths are known only at the end.
class Table {
public:
    explicit Table(std::vector<std::string> header);
    void Add(const std::vector<std::string> &row);
    void Print() const;

private:
    static constexpr size_t kBlockSize = 64 * 1024;
    void Keep(const std::vector<std::string> &cells);

    std::vector<size_t> width_;
    // Whole rows: each cell ends in '\0', each row in '\n' (shown cells hold neither).
    std::vector<std::string> blocks_;
};

// A JSON object printed member by member, exactly as PrintJson prints the whole object, for a
// report too large to build first. The members must come in the order PrintJson prints them
// (by name), and an array member's elements one at a time between BeginArray and EndArray.
class JsonObjectStream {
public:
    JsonObjectStream();
    ~JsonObjectStream(); // ends the object
    JsonObjectStream(const JsonObjectStream &) = delete;
    JsonObjectStream &operator=(const JsonObjectStream &) = delete;

    void Member(const std::string &name, const nlohmann::json &value);
    void BeginArray(const std::string &name);
    void Element(const nlohmann::json &value);
    void EndArray();

private:
    void Name(const std::string &name);

    bool first_member_ = true;
    bool first_element_ = true;
};

// Prints a line for people on stdout (not with --json).
void Say(const Context &ctx, const std::string &line);

// Prints a note for people on stderr (not with --json): "varnftp: <command>: <line>".
void Note(const Context &ctx, const std::string &line);

// ---- Failures and refusals (failure.cpp) ----

// A failure: what could not be done, and why.
struct Failure {
    // What failed, naming what it was about: "cannot write the FTP settings".
    std::string what;
    // The file, program, account or value involved, for the JSON object (may be empty).
    std::string subject;
    // Whether the library's last error tells why (its words, code, module and line).
    bool last_error = true;
    // Whether `what` already words the last error (a message of confinement/login_decision.h):
    // the JSON object carries its code, the message does not repeat it.
    bool worded = false;
    // System paths whose state on disk may tell the system's reason (the nearest missing or
    // inaccessible directory, a file that cannot be read, a program that cannot be run).
    std::vector<std::string> writes, reads, runs;
    // Why, in words, when the command knows better than the last error.
    std::string reason;
    // What to do about it.
    std::string hint;
};

// The process that holds the lock file `lock_path` (a path on disk), in words: "process 123
// (varnftp)"; nothing when none can be named. A failure whose last error is ERR_LOCK names it
// by itself.
std::optional<std::string> LockHolderOf(const std::string &lock_path);

// Reports the failure on stderr (or as {"error": {...}} with --json) and returns `status`.
int Fail(const Context &ctx, const Failure &failure, int status = kExitFailure);

// Reports a refused command line or value on stderr (or as JSON) and returns kExitUsage.
// `subject` is the word or value refused.
int Refuse(const Context &ctx, const std::string &reason, const std::string &subject = "");

// Where a fixed system path ("/etc/varninfo.conf") lies on disk: below --root when one is
// given. The path itself when it cannot be mapped.
std::string OnDisk(const std::string &system_path);

// The platform list's items as strings.
std::vector<std::string> ListItems(const void *platform_list);

// Parses "on"/"off" (also yes/no, 1/0, true/false, any case); false when the text is none.
bool ParseSwitch(const std::string &text, bool &value);

} // namespace varncli
