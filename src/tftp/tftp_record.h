// The TFTP configuration as it is stored: read whole (VARNTFTPConfGet, and the writer that
// compares before it writes), and compared as it is stored.
#pragma once

#include "varnftp.h"

namespace varn::tftp {

// The size of the one work buffer every value passes through.
inline constexpr int kWorkSize = 4096;

// Clears `conf` and fills it from the settings file, the service manager and the INI file (the
// steps of VARNTFTPConfGet, with its messages). 0, or -1 when a read fails.
int ReadRecord(TFTPCONF &conf, char (&work)[kWorkSize]);

// Whether two configurations hold the same stored values: the texts, the timeout and the truth
// of the switches; the client range only while not every client is allowed (none is stored
// then).
bool SameStoredRecord(const TFTPCONF &a, const TFTPCONF &b);

} // namespace varn::tftp
