// Writing the FTP settings: the whole record, key by key under the settings-file lock (the
// platform gathers the keys and replaces the file once, at the release), also only if the
// stored record is still the one the caller read; and the single switches and timeout, one key
// each without the lock.
#include <cstdio>
#include <cstring>
#include <span>

#include "ftp/ftp_keys.h"
#include "ftp/ftp_record.h"
#include "platform/internal/diag.h"
#include "platform/internal/settings_lock.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_config_set";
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

// The checks of a record before anything is written: texts terminated within their fields
// and safe between quotes, and the user chroot switch only with user homes. False (logged,
// last error set) when it is refused.
bool RecordWritable(const FTPCONF &conf) {
    if (!IsTerminated(conf.szPort)) {
        VARN_BAD_ARGUMENT(kModule, "NULL != memchr(pFtpConf->szPort, 0, 8)");
        return false;
    }
    if (!IsTerminated(conf.szAnonymousRoot)) {
        VARN_BAD_ARGUMENT(kModule, "NULL != memchr(pFtpConf->szAnonymousRoot, 0, 492)");
        return false;
    }
    if (!IsSafeSettingsValue(conf.szPort)) {
        VARN_BAD_ARGUMENT(kModule, "IsSafeSettingsValue(pFtpConf->szPort)");
        return false;
    }
    if (!IsSafeSettingsValue(conf.szAnonymousRoot)) {
        VARN_BAD_ARGUMENT(kModule, "IsSafeSettingsValue(pFtpConf->szAnonymousRoot)");
        return false;
    }
    if (varn::rules::UserChrootWithoutHomes(conf.blUserChroot != 0, std::nullopt)) {
        VARN_SET_ERROR(kModule, ERR_SUBCALL);
        return false;
    }
    return true;
}

// Writes the record's fifteen keys; the caller holds the settings-file lock. An empty port is
// set to "21" in the caller's record first. -1 at the first key that fails.
int WriteRecord(FTPCONF &conf) {
    if (conf.szPort[0] == '\0')
        std::memcpy(conf.szPort, varn::ftp::kDefaultPort, sizeof varn::ftp::kDefaultPort);
    for (const auto &key : varn::ftp::kFtpKeys) {
        char number[varn::ftp::kNumberSize] = {};
        const char *value = ValueText(key, conf, number);
        if (VLIBCFileSetKeyValue(kSettingsFile, key.name, value, varn::ftp::kSettingsLineFormat) <
            0)
            return -1;
    }
    return 0;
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
        if (!RecordWritable(*pFtpConf))
            return -1;
        varn::SettingsLock lock;
        if (!lock.Take())
            return -1;
        if (WriteRecord(*pFtpConf) < 0)
            return -1; // the release cancels the keys gathered so far
        // The release writes the record: what it says is the write's result.
        return lock.Release() ? 0 : -1;
    });
}

VARNFTP_API int VARNFTPConfSetIfUnchanged(const FTPCONF *pExpected, FTPCONF *pFtpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (pExpected == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pExpected");
            return -1;
        }
        if (pFtpConf == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pFtpConf");
            return -1;
        }
        if (!IsTerminated(pExpected->szPort) || !IsTerminated(pExpected->szAnonymousRoot)) {
            VARN_BAD_ARGUMENT(kModule, "text fields of pExpected terminated");
            return -1;
        }
        if (!RecordWritable(*pFtpConf))
            return -1;
        varn::SettingsLock lock;
        if (!lock.Take())
            return -1;
        FTPCONF stored;
        if (!varn::ftp::ReadRecord(stored, 0))
            return -1;
        if (!varn::ftp::SameStoredRecord(stored, *pExpected)) {
            VARN_SET_ERROR(kModule, ERR_CONFLICT);
            return -1;
        }
        if (WriteRecord(*pFtpConf) < 0)
            return -1;
        return lock.Release() ? 0 : -1;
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
