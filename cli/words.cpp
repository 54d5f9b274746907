/*
 * Walks argv through the CLI11 command tree and records where the words lead, which help or
 * version requests were met and the first word that fits nowhere. The refusal is then built from
 * that record: it lists the visible commands of the node reached and suggests the closest one.
 * Lookup covers hidden commands too, while listings and suggestions leave them out. The help
 * command is an ordinary node of the tree, but the walk treats its name as a request and never
 * descends into it.
 */
#include "words.h"

#include <algorithm>
#include <iostream>

namespace varncli {
namespace {

CLI::App *FindCommand(CLI::App &node, const std::string &word) {
    // The filter that accepts everything matters: without one, CLI11 returns the subcommands
    // already parsed, and none are before parsing.
    for (CLI::App *sub : node.get_subcommands([](CLI::App *) { return true; }))
        if (sub->check_name(word))
            return sub;
    return nullptr;
}

// The option that `arg` ("--root", "--root=DIR", "-h") names on the node or a node above it.
const CLI::Option *FindOption(const CLI::App *node, const std::string &arg) {
    // Without '=' find gives npos and substr keeps the whole argument; "--root=DIR" is looked up
    // as "--root".
    std::string name = arg.substr(0, arg.find('='));
    for (; node != nullptr; node = node->get_parent())
        if (const CLI::Option *option = node->get_option_no_throw(name))
            return option;
    return nullptr;
}

// Edit distance with adjacent transpositions ("shwo" is one step from "show").
size_t Distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row
    // and column 0 stand for the empty string.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters are swapped: for "shwo" and "show" at i = j = 4 this takes
            // d[2][2] + 1 = 1, where substitutions alone would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string Join(const std::vector<std::string> &words, const std::string &separator) {
    std::string joined;
    for (const auto &word : words)
        joined += (joined.empty() ? "" : separator) + word;
    return joined;
}

} // namespace

std::vector<CLI::App *> VisibleCommands(const CLI::App &node) {
    std::vector<CLI::App *> visible;
    // CLI11 hides a subcommand whose group is empty. The const_cast gives callers the pointer type
    // they use for nodes.
    for (const CLI::App *sub : node.get_subcommands([](const CLI::App *) { return true; }))
        if (!sub->get_group().empty())
            visible.push_back(const_cast<CLI::App *>(sub));
    return visible;
}

CommandWalk WalkCommandWords(CLI::App &app, int argc, char **argv) {
    CommandWalk walk;
    walk.node = &app;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "-h" || arg == "--help") {
            walk.help = true;
            continue;
        }
        if (arg == "--version") {
            walk.version = true;
            continue;
        }
        // A lone "-" is no option and is treated as a word.
        if (arg.size() > 1 && arg[0] == '-') {
            const CLI::Option *option = FindOption(walk.node, arg);
            // The value must be skipped, or DIR in "--root DIR" would be taken for a command.
            // Flags expect no value, and "--root=DIR" carries its own.
            if (option && option->get_expected_min() > 0 && arg.find('=') == std::string::npos)
                ++i; // its value
            continue;
        }
        if (walk.node->get_subcommands([](CLI::App *) { return true; }).empty())
            break; // a command's own arguments
        if (CLI::App *sub = FindCommand(*walk.node, arg)) {
            // Must precede the descent: the help node has no subcommands, so entering it would end
            // the walk at the next word. For "help ftp show" the walk goes on from the top and
            // ends at show with `help` set.
            if (sub->get_name() == "help" && sub->get_parent() == &app && walk.words.empty()) {
                walk.help = true; // "varnftp help WORDS...": the words name the command
                continue;
            }
            walk.node = sub;
            // The registered name is stored rather than the argument, which may be an alias.
            walk.words.push_back(sub->get_name());
            continue;
        }
        // Tested after the lookup, so a node's own subcommand called help would win.
        if (arg == "help") {
            walk.help = true; // "varnftp ftp help"
            continue;
        }
        walk.unknown = arg;
        break;
    }
    return walk;
}

std::optional<std::string> ClosestWord(const std::string &word,
                                       const std::vector<std::string> &candidates) {
    std::optional<std::string> closest;
    // Short words allow one edit, longer ones two; with two, many short commands would resemble
    // each other.
    size_t best = word.size() <= 4 ? 1 : 2;
    for (const auto &candidate : candidates) {
        size_t distance = Distance(word, candidate);
        // The first match may equal the limit, later ones must be strictly closer, so the earlier
        // candidate wins a tie.
        if (distance <= best && (!closest || distance < best)) {
            closest = candidate;
            best = distance;
        }
    }
    // A single letter is too little to judge by prefix.
    if (closest || word.size() < 2)
        return closest;
    // Prefixes serve words too short for the edit limit: "del" is three edits from "delete". With
    // "start" and "stop", "st" gets no suggestion, as neither begins the other.
    std::vector<std::string> prefixed;
    for (const auto &candidate : candidates)
        if (candidate.rfind(word, 0) == 0)
            prefixed.push_back(candidate);
    // One of them, or the one the others begin with ("del": delete, not delete-id).
    for (const auto &candidate : prefixed)
        if (std::all_of(prefixed.begin(), prefixed.end(),
                        [&](const std::string &other) { return other.rfind(candidate, 0) == 0; }))
            return candidate;
    return std::nullopt;
}

int RefuseCommandWord(Context &ctx, const CommandWalk &walk) {
    std::vector<std::string> names;
    // These names feed both the listing and the suggestion, so a hidden command is not revealed by
    // a near miss.
    for (CLI::App *sub : VisibleCommands(*walk.node))
        names.push_back(sub->get_name());
    ctx.command = Join(walk.words, " ");
    // After the word "ftp" this reads "ftp commands: ... (see varnftp help ftp)"; at the top level
    // both mentions of the group drop out.
    std::string listing = (walk.words.empty() ? "commands: " : ctx.command + " commands: ") +
                          Join(names, ", ") + " (see varnftp help" +
                          (walk.words.empty() ? "" : " " + ctx.command) + ")";
    // No unknown word means that the walk ran out of words before reaching a command.
    if (walk.unknown.empty())
        return Refuse(ctx, "a command is required; " + listing);
    std::string message = "unknown command " + Quoted(walk.unknown);
    if (auto closest = ClosestWord(walk.unknown, names))
        message += " (did you mean " + Quoted(*closest) + "?)";
    return Refuse(ctx, message + "; " + listing, walk.unknown);
}

void AddHelpCommand(CLI::App &app, Context &ctx) {
    auto *help = app.add_subcommand("help", "Show the commands, or the help of COMMAND");
    // The words are read by WalkCommandWords before the command line is parsed; they are
    // declared here for the usage line and the completion.
    help->add_option("COMMAND", "a group, or a group and a command");
    // Lets the parser accept words beyond the declared COMMAND, as in "help ftp show".
    help->allow_extras();
    // Takes the commands present at this moment, so groups must be added to `app` before this call
    // to appear in the completion.
    for (CLI::App *group : VisibleCommands(app))
        if (group != help)
            ctx.completion_words["help"].push_back(group->get_name());
}

} // namespace varncli
