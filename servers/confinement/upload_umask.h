// The file creation mask of what FTP and SFTP logins create, one rule for both servers: the
// FTP umask switch (ftp_enable_umask) on, 022 (files 0644, directories 0755); off, 077 (for
// their owner only). vsftpd takes it as local_umask; the SSH daemon's sessions inherit it from
// the session module, which sets it at the opening of every session.
#pragma once

#include <sys/types.h>

namespace varn::confinement {

inline mode_t UploadUmask(bool umask_switch) {
    return umask_switch ? 022 : 077;
}

} // namespace varn::confinement
