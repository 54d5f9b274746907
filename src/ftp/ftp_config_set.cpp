// Writing the FTP settings: the whole record, key by key under the settings-file lock, and the
// single switches and timeout, one key each without the lock.
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/internal/diag.h"
#include "ftp/ftp_keys.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_config_set";
constexpr int kLockWaitSeconds = 5;

using varn::ftp::FieldKind;
using varn::ftp::kSettingsFile;

// The text ends within its field, so reading it cannot run past the record.
bool IsTerminated(std::span<const char> field) {
    return std::memchr(field.data(), '\0', field.size()) != nullptr;
}

// A value goes between double quotes on one line of the settings file: a quote, a line break
// or any other control character would end the value or the line early and let the rest of
// the text stand as lines of its own.
bool IsSafeSettingsValue(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p == '"' || *p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// Held from a successful VLIBCFileLock to the end of the write sequence, whichever way it ends.
class SettingsLock {
public:
    SettingsLock() = default;
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
    ~SettingsLock() { VLIBCFileUnlock(VLIBC_UNLOCK_SETTINGS); }
};

// The settings text of one key of the record. `number` is the caller's scratch buffer for
// numbers.
const char *ValueText(const varn::ftp::FtpKey &key, FTPCONF &conf,
                      char (&number)[varn::ftp::kNumberSize]) {
    switch (key.kind) {
    case FieldKind::Port:
    case FieldKind::Text:
        return varn::ftp::TextField(conf, key.kind).data();
    case FieldKind::YesNo:
    case FieldKind::Checked:
        return conf.*key.number ? "yes" : "no";
    case FieldKind::LowPort:
    case FieldKind::HighPort:
        // Both bounds above 1024, or no range at all; their order is the server's business.
        if (conf.nLowPort <= varn::ftp::kLowestRangePort ||
            conf.nHighPort <= varn::ftp::kLowestRangePort)
            return "0";
        [[fallthrough]];
    case FieldKind::Number:
        std::snprintf(number, sizeof number, "%d", conf.*key.number);
        return number;
    }
    return "";
}

int StoreSwitch(const char *key, int blEnable) {
    return VLIBCINFOSetKeyValue(key, blEnable ? "yes" : "no") < 0 ? -1 : 0;
}

} // namespace

extern "C" {

VARNFTP_API int VARNFTPConfSet(FTPCONF *pFtpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (pFtpConf == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pFtpConf");
            return -1;
        }
        if (!IsTerminated(pFtpConf->szPort)) {
            VARN_BAD_ARGUMENT(kModule, "NULL != memchr(pFtpConf->szPort, 0, 8)");
            return -1;
        }
        if (!IsTerminated(pFtpConf->szAnonymousRoot)) {
            VARN_BAD_ARGUMENT(kModule, "NULL != memchr(pFtpConf->szAnonymousRoot, 0, 492)");
            return -1;
        }
        if (!IsSafeSettingsValue(pFtpConf->szPort)) {
            VARN_BAD_ARGUMENT(kModule, "IsSafeSettingsValue(pFtpConf->szPort)");
            return -1;
        }
        if (!IsSafeSettingsValue(pFtpConf->szAnonymousRoot)) {
            VARN_BAD_ARGUMENT(kModule, "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)");
            return -1;
        }
        // Chrooting users to their homes needs the homes.
        if (pFtpConf->blUserChroot &&
            VLIBCFileCheckKeyValue(kSettingsFile, varn::ftp::kUserHomeKey, "yes", 0) == 0) {
            VARN_SET_ERROR(kModule, ERR_SUBCALL);
            return -1;
        }

        if (VLIBCFileLock(VLIBC_LOCK_SETTINGS, kLockWaitSeconds) < 0)
            return -1;
        SettingsLock lock;
        if (pFtpConf->szPort[0] == '\0')
            std::memcpy(pFtpConf->szPort, varn::ftp::kDefaultPort, sizeof varn::ftp::kDefaultPort);
        for (const auto &key : varn::ftp::kFtpKeys) {
            char number[varn::ftp::kNumberSize] = {};
            const char *value = ValueText(key, *pFtpConf, number);
            if (VLIBCFileSetKeyValue(kSettingsFile, key.name, value,
                                     varn::ftp::kSettingsLineFormat) < 0)
                return -1;
        }
        return 0;
    });
}

VARNFTP_API int VARNFTPUseUTF8Set(int blEnable) {
    return VARN_API_BOUNDARY(kModule, -1,
                             [=] { return StoreSwitch(varn::ftp::kUseUtf8Key, blEnable); });
}

VARNFTP_API int VARNFTPUmaskEnabledSet(int blEnable) {
    return VARN_API_BOUNDARY(kModule, -1,
                             [=] { return StoreSwitch(varn::ftp::kUmaskKey, blEnable); });
}

VARNFTP_API int VARNFTPASCIIEnabledSet(int blEnable) {
    return VARN_API_BOUNDARY(kModule, -1,
                             [=] { return StoreSwitch(varn::ftp::kAsciiModeKey, blEnable); });
}

VARNFTP_API int VARNFTPFIPSEnabledSet(int blEnable) {
    return VARN_API_BOUNDARY(kModule, -1,
                             [=] { return StoreSwitch(varn::ftp::kFipsKey, blEnable); });
}

VARNFTP_API int VARNFTPTimeOutSet(int nTimeOut) {
    return VARN_API_BOUNDARY(kModule, -1, [=] {
        if (nTimeOut < varn::ftp::kTimeoutMin || nTimeOut > varn::ftp::kTimeoutMax) {
            VARN_LOG("%s:%d FTP timeout setting %d is out of range", kModule, __LINE__, nTimeOut);
            return -1;
        }
        char value[varn::ftp::kTimeoutWriteSize] = {};
        std::snprintf(value, sizeof value, "%d", nTimeOut);
        return VLIBCINFOSetKeyValue(varn::ftp::kTimeoutKey, value) < 0 ? -1 : 0;
    });
}

} // extern "C"
