// What follows a change of the FTP settings or of the chroot rules made through varnftp.
#pragma once

#include "cli.h"

namespace varncli {

// Reloads a running FTP server (/etc/init.d/ftpd reload), so that the next login sees the
// change just saved, and notes it: "reloaded", or "restarted" when a new listening address or
// port, or a new TLS certificate or cipher list (which vsftpd loads only when it starts), made a
// new server take over, saying which. 0 when the server took the change or does not run;
// otherwise the failure is reported (the change stays saved; whether the server serves as
// before or is stopped is said as it is) and the result is 1: the caller reports nothing more.
int AfterFtpChange(const Context &ctx);

// After a change of the chroot rules: the servers decide every login's confinement at the login
// from the rules as they are then, so none needs a reload; says so. kExitOk.
int AfterRuleChange(const Context &ctx);

} // namespace varncli
