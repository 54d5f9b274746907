// The command groups of varnftp, one function per group.
#pragma once

#include "cli.h"

namespace varncli {

void AddRuleGroup(CLI::App &app, Context &ctx);
void AddFtpGroup(CLI::App &app, Context &ctx);
void AddFtpServiceGroup(CLI::App &app, Context &ctx);
void AddTftpGroup(CLI::App &app, Context &ctx);
void AddChrootGroup(CLI::App &app, Context &ctx);
void AddChrootUsersGroup(CLI::App &app, Context &ctx);
void AddSftpGroup(CLI::App &app, Context &ctx);

} // namespace varncli
