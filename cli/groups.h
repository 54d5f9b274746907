// The command groups of varnftp, one function per group or part of a group.
#pragma once

#include "cli.h"

namespace varncli {

// The group `name` of the command, created with `description` when it does not exist yet:
// several files add commands to one group.
CLI::App *Group(CLI::App &app, const std::string &name, const std::string &description);

void AddRuleGroup(CLI::App &app, Context &ctx);
void AddChrootGroup(CLI::App &app, Context &ctx);      // list, path, check
void AddChrootWhoGroup(CLI::App &app, Context &ctx);   // who
void AddChrootUsersGroup(CLI::App &app, Context &ctx); // users, others
void AddChrootEditGroup(CLI::App &app, Context &ctx);  // add, confine, remove, move, ...
void AddFtpGroup(CLI::App &app, Context &ctx);
void AddFtpServiceGroup(CLI::App &app, Context &ctx); // start, stop, ..., service
void AddFtpSideGroup(CLI::App &app, Context &ctx);    // listen, external, tls-reuse
void AddFtpLimitsGroup(CLI::App &app, Context &ctx);  // banner, max-clients, allow, deny
void AddSftpGroup(CLI::App &app, Context &ctx);
void AddAccountsGroup(CLI::App &app, Context &ctx);
void AddShareGroup(CLI::App &app, Context &ctx);
void AddTftpGroup(CLI::App &app, Context &ctx);
void AddCertificateGroup(CLI::App &app, Context &ctx);  // the FTP server's TLS certificate
void AddSessionsGroup(CLI::App &app, Context &ctx);     // the live FTP and SFTP sessions
void AddCompletionCommand(CLI::App &app, Context &ctx); // hidden: completion bash

} // namespace varncli
