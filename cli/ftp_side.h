// What other commands ask of the FTP server's side file /etc/varn/ftpd.conf (group_ftp_side.cpp).
#pragma once

#include "cli.h"
#include "validate.h"

namespace varncli {

// Why the external IP switch may not be turned on: passive replies could not carry the side
// file's external address from where the server listens. Nothing when they can or when no
// external address is set; when the file cannot be read, the failure is reported, `status`
// holds its exit status and the refusal is empty.
Refusal ExternalSwitchRefusal(const Context &ctx, int &status);

// Notes that IPv6 is not served, when the server listens on every address while passive
// replies carry the external address (it then listens on every IPv4 address only). Nothing is
// said when the files cannot be read: the command has just read them, and reported that.
void NoteIpv6NotServed(const Context &ctx);

} // namespace varncli
