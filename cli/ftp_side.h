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

} // namespace varncli
