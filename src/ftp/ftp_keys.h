// The FTP settings in /etc/varninfo.conf: the record's fifteen keys, in the order in which the
// record is read and written, and the keys of the single switches.
//
// Shared by the reader (ftp_config_get) and the writer (ftp_config_set) so that both walk the
// same table.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <span>

#include "rules/switches.h"
#include "varnftp.h"

namespace varn::ftp {

inline constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
inline constexpr char kSettingsLineFormat[] = "%s=\"%s\"\n";

// Size of the scratch buffer a value is read into, and of the one a number is formatted into.
inline constexpr int kScratchSize = 256;
inline constexpr int kNumberSize = 16;

// How a key is held in the record and converted to and from its settings text.
enum class FieldKind {
    Port,     // szPort, read straight into the field; "21" when empty
    Text,     // szAnonymousRoot, read straight into the field
    YesNo,    // boolean read through the scratch buffer, "yes" in any case is true
    Checked,  // boolean read with the platform's key check against "yes"
    Number,   // signed int, base-10 text
    LowPort,  // like Number on reading; written under the port-range rule
    HighPort, // the same, for the upper bound
};

struct FtpKey {
    const char *name;
    FieldKind kind;
    int FTPCONF::*number; // the int field; null for the two text fields
};

// Reading and writing both follow this order; nServiceMode is filled by the reader after
// "ftphighport" and is never written.
inline constexpr std::array<FtpKey, 15> kFtpKeys{{
    {"ftpport", FieldKind::Port, nullptr},
    {"ftp_trans_ext_ip", FieldKind::YesNo, &FTPCONF::blTransExtIP},
    {"ftpflowcontrol", FieldKind::YesNo, &FTPCONF::blFlowControl},
    {"ftpmaxuploadrate", FieldKind::Number, &FTPCONF::nMaxUploadRate},
    {"ftpmaxdownloadrate", FieldKind::Number, &FTPCONF::nMaxDownloadRate},
    {"ftpanonymouslogin", FieldKind::YesNo, &FTPCONF::blAnonymousLogin},
    {"ftpanonymouschroot", FieldKind::YesNo, &FTPCONF::blAnonymousChroot},
    {"ftpanonymousroot", FieldKind::Text, nullptr},
    {"ftplowport", FieldKind::LowPort, &FTPCONF::nLowPort},
    {"ftphighport", FieldKind::HighPort, &FTPCONF::nHighPort},
    {"ftpsupportutf8", FieldKind::Checked, &FTPCONF::blSupportUTF8},
    {"ftpmaxconnperip", FieldKind::Number, &FTPCONF::nMaxConnPerIP},
    {"ftpxferlog", FieldKind::YesNo, &FTPCONF::blXferLog},
    {"ftp_enable_fxp", FieldKind::Checked, &FTPCONF::blEnableFXP},
    {varn::rules::kUserChrootKey, FieldKind::YesNo, &FTPCONF::blUserChroot},
}};

// The record's text field for a Port or Text key.
inline std::span<char> TextField(FTPCONF &conf, FieldKind kind) {
    if (kind == FieldKind::Port)
        return conf.szPort;
    return conf.szAnonymousRoot;
}
inline std::span<const char> TextField(const FTPCONF &conf, FieldKind kind) {
    if (kind == FieldKind::Port)
        return conf.szPort;
    return conf.szAnonymousRoot;
}

inline constexpr char kDefaultPort[] = "21";

// The port-range rule: both bounds must lie above 1024, or the range is stored as 0 and 0.
inline constexpr int kLowestRangePort = 1024;

// The single switches and the timeout.
inline constexpr char kUseUtf8Key[] = "ftp_use_utf8";
inline constexpr char kUmaskKey[] = "ftp_enable_umask";
inline constexpr char kAsciiModeKey[] = "ftp_enable_ascii_mode";
inline constexpr char kFipsKey[] = "ftp_enable_fips";
inline constexpr char kTimeoutKey[] = "ftptimeout";

inline constexpr int kTimeoutMin = 1;
inline constexpr int kTimeoutMax = 7200;
inline constexpr int kTimeoutDefault = 300;
inline constexpr int kTimeoutReadSize = 16;
inline constexpr int kTimeoutWriteSize = 256;

// The standard base-10 conversion of a settings value: leading blanks and a sign accepted,
// stops at the first non-digit, 0 without a number. Values beyond an int saturate rather than
// wrap.
inline int ParseNumber(const char *text) {
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

} // namespace varn::ftp
