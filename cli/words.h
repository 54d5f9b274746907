// The command words of a command line: finding the command it names before CLI11 parses it,
// so that an unknown or missing word is named with the commands that exist there, and the
// help command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"

namespace varncli {

// Where the command words of a command line lead.
struct CommandWalk {
    CLI::App *node = nullptr;       // the deepest command named
    std::vector<std::string> words; // the command words that named it
    std::string unknown;            // a word that names no command of `node`, or empty
    bool help = false;              // a "help" word, or -h/--help, stands where a command may
    bool version = false;           // --version
};

// Follows the words of argv through the command tree: options (with their values) are passed
// over, the first word that is not a command of the current node ends the walk.
CommandWalk WalkCommandWords(CLI::App &app, int argc, char **argv);

// The visible subcommands of a node, in the order they were defined.
std::vector<CLI::App *> VisibleCommands(const CLI::App &node);

// The command among `candidates` closest to `word` (edit distance with transpositions, or a
// unique prefix), or nothing when none is close.
std::optional<std::string> ClosestWord(const std::string &word,
                                       const std::vector<std::string> &candidates);

// "varnftp ftp: unknown command 'shwo' (did you mean 'show'?); ftp commands: show, set, ..."
// and, for a missing word, "... a command is required; ...". Returns kExitUsage.
int RefuseCommandWord(Context &ctx, const CommandWalk &walk);

// Adds the help command: "varnftp help [COMMAND...]" prints the help of that command.
void AddHelpCommand(CLI::App &app, Context &ctx);

} // namespace varncli
