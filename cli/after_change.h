// What follows a change of the FTP settings or of the chroot rules made through varnftp.
#pragma once

namespace varncli {

// Reloads a running FTP server (through /etc/init.d/ftpd reload), so that the next login sees
// the change, and says so on stderr. Returns the command's exit status: 0 when the server was
// reloaded or does not run, 1 when the change is saved but the server could not take it.
int AfterFtpChange();

} // namespace varncli
