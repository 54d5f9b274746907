// The SFTP configuration: a read-only view of the FTP settings that SFTP shares, the SFTP
// port and enabled state, and optionally the users confined to their home directory.
//
// The record goes through three states: empty (all zero), filled (after a successful get,
// owning the anonymous root copy and the chrooted-user list) and released (all zero again,
// after VARNSFTPConfigFree or a failed get).
#include <cstdlib>
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "sftp_config_get";
constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr char kPortKey[] = "sftpPort";
constexpr char kService[] = "sftp";
constexpr int kDefaultPort = 22;
constexpr int kAllAccountTypes = 1 | 2 | 8;

// The port's leading decimal number when it is a port, else the default.
int PortFrom(const char *text) {
    long port = std::strtol(text, nullptr, 10);
    return (port >= 1 && port <= 65535) ? static_cast<int>(port) : kDefaultPort;
}

// Fills the basic part. Nothing is written into the record before both reads succeeded.
bool ReadBasicPart(SFTPCONFIG *pSftpConfig) {
    FTPCONF ftp{};
    char port[16] = {};
    if (VARNFTPConfGet(&ftp) < 0) {
        VARN_LOG("%s:%d Failed to get ftp config. [0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return false;
    }
    if (VLIBCFileGetKeyValue(kSettingsFile, kPortKey, port, sizeof port, 0) < 0) {
        VARN_LOG("%s:%d Failed to get sftpPort of varninfo.conf. [0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        return false;
    }
    port[sizeof port - 1] = '\0';

    pSftpConfig->nPort = PortFrom(port);
    pSftpConfig->blEnabled = VLIBServiceIsEnabled(kService);
    pSftpConfig->blUserChroot = ftp.blUserChroot != 0 ? 1 : 0;
    pSftpConfig->blAnonymousLogin = ftp.blAnonymousLogin != 0 ? 1 : 0;
    pSftpConfig->blAnonymousChroot = ftp.blAnonymousChroot != 0 ? 1 : 0;
    pSftpConfig->blXferLog = ftp.blXferLog != 0 ? 1 : 0;
    if (ftp.szAnonymousRoot[0] != '\0') {
        // A copy that cannot be made leaves the field null; the part still succeeds.
        pSftpConfig->pszAnonymousRoot = ::strndup(ftp.szAnonymousRoot, sizeof ftp.szAnonymousRoot);
    }
    return true;
}

// Fills pslChrootUser. A list that cannot be made or filled is left null: not a failure.
void ReadChrootUsers(SFTPCONFIG *pSftpConfig) {
    varn::List users(VLIBCSzListAlloc(varn::kListCapacity));
    if (!users) {
        VARN_LOG("%s:%d Failed to malloc for list. [0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        pSftpConfig->pslChrootUser = nullptr;
        return;
    }
    if (VARNFTPChrootUserEnum(users.addr(), kAllAccountTypes, nullptr, nullptr) < 0) {
        VARN_LOG("%s:%d Failed to get chroot user list. [0x%04X %s:%d]", kModule, __LINE__,
                 VARN_LAST_ERROR);
        pSftpConfig->pslChrootUser = nullptr;
        return;
    }
    pSftpConfig->pslChrootUser = users.release();
}

int GetConfig(int flags, SFTPCONFIG *pSftpConfig) {
    if ((flags & VARNSFTP_CONFIG_BASIC) && !ReadBasicPart(pSftpConfig)) {
        VARNSFTPConfigFree(pSftpConfig);
        return -1;
    }
    if (!(flags & VARNSFTP_CONFIG_CHROOT_USERS))
        return 0;
    ReadChrootUsers(pSftpConfig);
    return 0;
}

} // namespace

extern "C" int VARNSFTPConfigGet(int flags, SFTPCONFIG *pSftpConfig) {
    if (pSftpConfig == nullptr) {
        VARN_LOG("%s:%d bad parameters", kModule, __LINE__);
        return -1;
    }
    int result = VARN_API_BOUNDARY(kModule, -1, [&] { return GetConfig(flags, pSftpConfig); });
    if (result < 0) {
        // An exception out of the get is a failure like any other: the record goes back
        // released (releasing an already released record does nothing).
        VARNSFTPConfigFree(pSftpConfig);
    }
    return result;
}

extern "C" void VARNSFTPConfigFree(SFTPCONFIG *pSftpConfig) {
    if (pSftpConfig == nullptr)
        return;
    if (pSftpConfig->pszAnonymousRoot != nullptr)
        std::free(pSftpConfig->pszAnonymousRoot);
    VLIBCSzListFree(pSftpConfig->pslChrootUser);
    *pSftpConfig = SFTPCONFIG{};
}

extern "C" int VARNSftpIsUserChroot(const char *pszUserName, const SFTPCONFIG *pSftpConfig) {
    if (pszUserName == nullptr || pSftpConfig == nullptr || pSftpConfig->pslChrootUser == nullptr)
        return 0;
    return VLIBCSzListCaseFind(pSftpConfig->pslChrootUser, pszUserName) >= 0 ? 1 : 0;
}
