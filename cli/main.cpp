// varnftp: the admin command over libvarnftp.
//
//   varnftp [--root DIR] [--json] GROUP COMMAND ...
//   varnftp help [GROUP [COMMAND]]
//
// Exit status: 0 success (a predicate: true), 1 a failure, or names skipped (a predicate:
// false), 2 a usage error or a refused value (nothing was done), 3 a predicate could not find
// out.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <sys/stat.h>

#include "cli.h"
#include "confinement/report_text.h"
#include "groups.h"
#include "words.h"

namespace {

using namespace varncli;

// Ties the global options to fields of ctx, so CLI11 fills them during the parse, then lets each
// group add its commands. The fallthrough setting has to come before the groups: CLI11 subcommands
// copy it from their parent when they are created, and it is what lets --json or --root stand
// after the command words.
void Define(CLI::App &app, Context &ctx) {
    app.set_version_flag("--version", "varnftp " VARNFTP_VERSION);
    app.add_option("--root", ctx.root, "Work on the system below DIR instead of /")
        ->option_text("DIR");
    app.add_flag("--json", ctx.json, "Print the result, or the failure, as one JSON object");
    app.require_subcommand(1);
    app.fallthrough();

    AddRuleGroup(app, ctx);
    AddChrootGroup(app, ctx);
    AddChrootWhoGroup(app, ctx);
    AddChrootUsersGroup(app, ctx);
    AddChrootEditGroup(app, ctx);
    AddFtpGroup(app, ctx);
    AddFtpServiceGroup(app, ctx);
    AddFtpSideGroup(app, ctx);
    AddFtpLimitsGroup(app, ctx);
    AddCertificateGroup(app, ctx);
    AddSftpGroup(app, ctx);
    AddSessionsGroup(app, ctx);
    AddAccountsGroup(app, ctx);
    AddShareGroup(app, ctx);
    AddTftpGroup(app, ctx);
    AddHelpCommand(app, ctx);
    AddCompletionCommand(app, ctx);
}

// Whether --json stands among the options, for failures reported before the parse.
bool WantsJson(int argc, char **argv) {
    // Starts after the program name. A lone -- ends the options, so a --json behind it is an
    // ordinary argument.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
}

std::string Words(const CommandWalk &walk) {
    std::string words;
    for (const auto &word : walk.words)
        words += (words.empty() ? "" : " ") + word;
    return words;
}

// --root names the system to work on: an existing directory, taken as an absolute path.
int UseRoot(Context &ctx) {
    if (ctx.root.empty())
        return Refuse(ctx, "--root needs a directory", ctx.root);
    // stat follows symbolic links, so a link to a directory is accepted.
    struct stat st;
    if (::stat(ctx.root.c_str(), &st) != 0)
        return Refuse(
            ctx, "--root " + Quoted(ctx.root) + ": " + varn::confinement::SystemErrorText(errno),
            ctx.root);
    if (!S_ISDIR(st.st_mode))
        return Refuse(ctx, "--root " + Quoted(ctx.root) + " is not a directory", ctx.root);
    std::error_code error;
    std::string absolute = std::filesystem::absolute(ctx.root, error).lexically_normal();
    if (error)
        return Refuse(ctx, "--root " + Quoted(ctx.root) + ": " + error.message(), ctx.root);
    // A normalised path keeps a trailing slash: /mnt/./sys/ becomes /mnt/sys/ and loses the slash
    // here, while the size test leaves / whole. The result replaces any inherited VARN_SYSROOT.
    if (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    ::setenv("VARN_SYSROOT", absolute.c_str(), 1);
    return kExitOk;
}

int Main(int argc, char **argv) {
    Context ctx;
    CLI::App app{"Configure the appliance's FTP, SFTP and TFTP services.", "varnftp"};
    Define(app, ctx);

    // Runs before the parse, so that help and wrong command words are answered without CLI11's own
    // errors. ctx.json and ctx.command must be filled by now, as the refusals below are given ctx.
    CommandWalk walk = WalkCommandWords(app, argc, argv);
    ctx.json = WantsJson(argc, argv);
    ctx.command = Words(walk);
    if (walk.help && !walk.version) {
        if (!walk.unknown.empty())
            return RefuseCommandWord(ctx, walk);
        std::string parents = "varnftp";
        // The last word is left out because CLI11 appends the node's own name: for chroot list the
        // prefix is varnftp chroot. Writing i + 1 keeps the bound from wrapping when there are no
        // words.
        for (size_t i = 0; i + 1 < walk.words.size(); ++i)
            parents += " " + walk.words[i];
        std::string help = walk.node == &app ? app.help() : walk.node->help(parents);
        if (ctx.json)
            PrintJson({{"command", ctx.command}, {"help", help}});
        else
            std::cout << help;
        return kExitOk;
    }
    if (!walk.version) {
        // A node that still has visible commands below it means the command is incomplete.
        if (!walk.unknown.empty() || !VisibleCommands(*walk.node).empty())
            return RefuseCommandWord(ctx, walk);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        if (ctx.json) {
            PrintJson({{"version", VARNFTP_VERSION}});
            return kExitOk;
        }
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return Refuse(ctx, std::string(e.what()) + " (see varnftp help" +
                               (ctx.command.empty() ? "" : " " + ctx.command) + ")");
    }
    // count tells a missing --root from one given an empty value, which UseRoot refuses. The
    // action runs after this, so it sees the environment UseRoot set.
    if (app.count("--root") > 0) {
        if (int status = UseRoot(ctx); status != kExitOk)
            return status;
    }
    if (!ctx.action)
        return RefuseCommandWord(ctx, walk);
    return ctx.action();
}

} // namespace

int main(int argc, char **argv) {
    try {
        return Main(argc, argv);
    } catch (const std::bad_alloc &) {
        std::cerr << "varnftp: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << "varnftp: " << e.what() << "\n";
    }
    // Reached after either handler: a standard exception ends in a failure status instead of
    // terminating the process.
    return varncli::kExitFailure;
}
