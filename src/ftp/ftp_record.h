// The FTP record as the settings file holds it: read whole (VARNFTPConfGet, and the writers
// that compare before they write), and compared as it is stored.
#pragma once

#include "varnftp.h"

namespace varn::ftp {

// Zeroes `conf` and reads the record's fifteen keys into it, in the record's order, setting
// nServiceMode to `service_mode` after "ftphighport"; again while the settings file was
// replaced during the reads, so that the record read is one version's. False when a settings
// read failed; the fields after the failing key stay zero.
bool ReadRecord(FTPCONF &conf, int service_mode);

// Whether two records hold the same stored values: the texts, the numbers, and the truth of the
// switches. nServiceMode, which is never written, does not count.
bool SameStoredRecord(const FTPCONF &a, const FTPCONF &b);

} // namespace varn::ftp
