// Reading the FTP settings: the whole record and the single switches and timeout.
//
// Nothing here takes the settings-file lock: the record's writers replace the settings file
// once per record, so a read sees one record whole, unless a key written on its own (by
// another program) falls between two of its reads.
#include <cstring>
#include <strings.h>

#include "ftp/ftp_keys.h"
#include "ftp/ftp_record.h"
#include "platform/internal/diag.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_config_get";

using varn::ftp::kSettingsFile;

bool IsYes(const char *text) {
    return ::strcasecmp(text, "yes") == 0;
}

// One switch under the key check: its result, unchanged.
int CheckedSwitch(const char *key) {
    return VLIBCFileCheckKeyValue(kSettingsFile, key, "yes", 0);
}

} // namespace

extern "C" {

VARNFTP_API int VARNFTPConfGet(FTPCONF *pFtpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (pFtpConf == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pFtpConf");
            return -1;
        }
        const bool plain_enabled = VLIBServiceIsEnabled("ftpd") != 0;
        const bool ssl_enabled = VLIBServiceIsEnabled("ftpd-ssl") != 0;
        return varn::ftp::ReadRecord(*pFtpConf, (plain_enabled ? 1 : 0) | (ssl_enabled ? 2 : 0))
                   ? 0
                   : -1;
    });
}

VARNFTP_API int VARNFTPUseUTF8Get(void) {
    return VARN_API_BOUNDARY(kModule, 0, [] { return CheckedSwitch(varn::ftp::kUseUtf8Key); });
}

VARNFTP_API int VARNFTPUmaskEnabledGet(void) {
    return VARN_API_BOUNDARY(kModule, 0, [] { return CheckedSwitch(varn::ftp::kUmaskKey); });
}

VARNFTP_API int VARNFTPASCIIEnabledGet(void) {
    return VARN_API_BOUNDARY(kModule, 0, [] { return CheckedSwitch(varn::ftp::kAsciiModeKey); });
}

// Unlike the three switches above, this one reads the text itself, so a failed read gives -1 and
// stays distinct from 0 for off.
VARNFTP_API int VARNFTPFIPSEnabledGet(void) {
    return VARN_API_BOUNDARY(kModule, -1, [] {
        char value[varn::ftp::kScratchSize] = {};
        if (VLIBCFileGetKeyValue(kSettingsFile, varn::ftp::kFipsKey, value, sizeof value, 0) < 0)
            return -1;
        return IsYes(value) ? 1 : 0;
    });
}

VARNFTP_API int VARNFTPTimeOutGet(void) {
    return VARN_API_BOUNDARY(kModule, varn::ftp::kTimeoutDefault, [] {
        char value[varn::ftp::kTimeoutReadSize] = {};
        // A result below 1 takes the default without a log line; only a number outside the range
        // is logged.
        if (VLIBCFileGetKeyValue(kSettingsFile, varn::ftp::kTimeoutKey, value, sizeof value, 0) < 1)
            return varn::ftp::kTimeoutDefault;
        int timeout = varn::ftp::ParseNumber(value);
        // Both limits are accepted: "7200" is returned as it is, while "7201", "0" and "abc",
        // which parses to 0, all give 300. The settings file itself is not corrected.
        if (timeout >= varn::ftp::kTimeoutMin && timeout <= varn::ftp::kTimeoutMax)
            return timeout;
        VARN_LOG("%s:%d FTP timeout setting %d is out of range, set it to default value to run "
                 "ftpd.",
                 kModule, __LINE__, timeout);
        return varn::ftp::kTimeoutDefault;
    });
}

} // extern "C"
