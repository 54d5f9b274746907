// varnftp: the admin command over libvarnftp.
//
//   varnftp [--root DIR] [--json] GROUP COMMAND ...
//
// Exit status: 0 success, 1 the library reported a failure, 2 a usage error.
#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "groups.h"

int main(int argc, char **argv) {
    using namespace varncli;
    Context ctx;
    CLI::App app{"Configure the appliance's FTP, SFTP and TFTP services.", "varnftp"};
    app.set_version_flag("--version", "varnftp " VARNFTP_VERSION);
    app.add_option("--root", ctx.root, "Work on the system below DIR instead of /")
        ->option_text("DIR");
    app.add_flag("--json", ctx.json, "Print results as JSON");
    app.require_subcommand(1);
    app.fallthrough();

    AddRuleGroup(app, ctx);
    AddFtpGroup(app, ctx);
    AddFtpServiceGroup(app, ctx);
    AddTftpGroup(app, ctx);
    AddChrootGroup(app, ctx);
    AddChrootUsersGroup(app, ctx);
    AddSftpGroup(app, ctx);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    if (!ctx.root.empty())
        ::setenv("VARN_SYSROOT", ctx.root.c_str(), 1);
    if (!ctx.action)
        return UsageError("no command given; see --help");
    return ctx.action();
}
