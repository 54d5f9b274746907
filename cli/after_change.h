// What follows a change of the FTP settings or of the chroot rules made through varnftp.
#pragma once

#include "cli.h"

namespace varncli {

// Reloads a running FTP server (/etc/init.d/ftpd reload), so that the next login sees the
// change just saved, and notes it. 0 when the server was reloaded or does not run; otherwise
// the failure is reported (the change stays saved, the server serves as before) and the
// result is 1: the caller reports nothing more.
int AfterFtpChange(const Context &ctx);

// After a change of the chroot rules: the servers decide every login's confinement at the login
// from the rules as they are then, so none needs a reload; says so. kExitOk.
int AfterRuleChange(const Context &ctx);

} // namespace varncli
