// Reading the FTP settings: the whole record and the single switches and timeout.
//
// Nothing here takes the settings-file lock; a read running beside a writer may see some keys
// old and some new.
#include <cstring>
#include <strings.h>

#include "platform/internal/diag.h"
#include "ftp/ftp_keys.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "ftp_config_get";

using varn::ftp::FieldKind;
using varn::ftp::kSettingsFile;

bool IsYes(const char *text) {
    return ::strcasecmp(text, "yes") == 0;
}

// Reads one key of the record into its field. False when the settings read failed.
bool ReadKey(const varn::ftp::FtpKey &key, FTPCONF &conf) {
    if (key.kind == FieldKind::Checked) {
        // The result is reduced to 0 or 1, and this branch never returns false, so a Checked key
        // cannot end the record read.
        conf.*key.number = VLIBCFileCheckKeyValue(kSettingsFile, key.name, "yes", 0) != 0;
        return true;
    }
    if (key.kind == FieldKind::Port || key.kind == FieldKind::Text) {
        std::span<char> field = varn::ftp::TextField(conf, key.kind);
        if (VLIBCFileGetKeyValue(kSettingsFile, key.name, field.data(),
                                 static_cast<int>(field.size()), 0) < 0) {
            // Whatever a failed read left in the field is not a value.
            std::memset(field.data(), 0, field.size());
            return false;
        }
        // Ends the text within the field whatever the read stored, at the cost of the last byte.
        field.back() = '\0';
        // The default replaces only an empty text; a port that is present is kept as it stands,
        // without a range check.
        if (key.kind == FieldKind::Port && field[0] == '\0')
            std::memcpy(field.data(), varn::ftp::kDefaultPort, sizeof varn::ftp::kDefaultPort);
        return true;
    }
    // Zeroed, so a read that succeeds but stores nothing converts to 0 in both branches below.
    char scratch[varn::ftp::kScratchSize] = {};
    if (VLIBCFileGetKeyValue(kSettingsFile, key.name, scratch, sizeof scratch, 0) < 0)
        return false;
    if (key.kind == FieldKind::YesNo)
        conf.*key.number = IsYes(scratch) ? 1 : 0;
    else
        conf.*key.number = varn::ftp::ParseNumber(scratch);
    return true;
}

// One switch under the key check: its result, unchanged.
int CheckedSwitch(const char *key) {
    return VLIBCFileCheckKeyValue(kSettingsFile, key, "yes", 0);
}

} // namespace

extern "C" {

// Returns 0 only when every key was read. After a failed key the record stays partly filled:
// earlier keys hold their values, later ones are zero.
VARNFTP_API int VARNFTPConfGet(FTPCONF *pFtpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (pFtpConf == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pFtpConf");
            return -1;
        }
        const bool plain_enabled = VLIBServiceIsEnabled("ftpd") != 0;
        const bool ssl_enabled = VLIBServiceIsEnabled("ftpd-ssl") != 0;
        // Clears the record before the first key, so that nothing the caller had in it survives a
        // read that stops early.
        std::memset(pFtpConf, 0, sizeof *pFtpConf);
        for (const auto &key : varn::ftp::kFtpKeys) {
            if (!ReadKey(key, *pFtpConf))
                return -1;
            // Bit 1 stands for ftpd and bit 2 for ftpd-ssl, so both enabled gives 3. Because this
            // waits for the HighPort key, a failure at or before that key leaves the mode 0.
            if (key.kind == FieldKind::HighPort)
                pFtpConf->nServiceMode = (plain_enabled ? 1 : 0) | (ssl_enabled ? 2 : 0);
        }
        return 0;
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
