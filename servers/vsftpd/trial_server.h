// A trial run of vsftpd: the only check vsftpd offers of a configuration.
//
// vsftpd reads its whole configuration when it starts and refuses an unknown option or a
// malformed value; each session loads the TLS certificate and key before its greeting. So the
// new generation is started for a moment on a free loopback port, and the check passes when
// the trial server greets a connection (and, with TLS, accepts AUTH TLS). The trial server and
// its sessions are stopped by their process group, whatever happens.
#pragma once

#include <string>

#include "vsftpd/generation_store.h"
#include "vsftpd/vsftpd_config.h"

namespace varn::vsftpd {

// False, with `error` giving vsftpd's own words where it said any, when vsftpd does not serve
// the configuration. The trial file is written into the generation and removed again.
bool TrialRun(Generation &generation, const ServerConfig &config, std::string &error);

} // namespace varn::vsftpd
