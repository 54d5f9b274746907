// Everything the FTP server is configured from, except the chroot rules: the FTP record, the
// single switches, the timeout, which of the two services is enabled, and the side file
// /etc/varn/ftpd.conf with what the library does not hold (the addresses).
#pragma once

#include <optional>
#include <string>

#include "varnftp.h"

namespace varn::vsftpd {

// The keys of the side file /etc/varn/ftpd.conf.
inline constexpr char kListenAddressKey[] = "address";
inline constexpr char kExternalAddressKey[] = "external_address";
inline constexpr char kTlsReuseKey[] = "require_tls_reuse";

// Keys of /etc/varninfo.conf beside the library's own, written by the command and read here:
// the greeting's text, and the limit on clients connected at once.
inline constexpr char kBannerKey[] = "ftpbanner";
inline constexpr char kMaxClientsKey[] = "ftpmaxclients";
inline constexpr char kDefaultBanner[] = "FTP server ready.";
inline constexpr int kLargestClientLimit = 100000;
inline constexpr size_t kLongestBanner = 200;

// Why a text cannot be the greeting (vsftpd sends it as one line after "220 "): too long, a
// control character, a blank at either end, a double quote (the settings file's quoting).
// Nothing when it can; empty is the default greeting.
std::optional<std::string> BannerProblem(const std::string &text);

// Which of the services "ftpd" (plain FTP) and "ftpd-ssl" (FTP over TLS) are enabled, as the
// record's nServiceMode reads them: bit 0 "ftpd", bit 1 "ftpd-ssl".
enum class ServiceMode { None = 0, Plain = 1, Tls = 2, Both = 3 };

// "none", "plain", "tls" or "both".
const char *ModeName(ServiceMode mode);

struct FtpSettings {
    FTPCONF record{};
    ServiceMode mode = ServiceMode::None;
    bool use_utf8 = false;        // ftp_use_utf8
    bool umask_enabled = false;   // ftp_enable_umask
    bool ascii_enabled = false;   // ftp_enable_ascii_mode
    bool fips_enabled = false;    // ftp_enable_fips
    int timeout = 300;            // ftptimeout, seconds, as the library reads it
    std::string timeout_stored;   // ftptimeout as it stands; empty when absent
    std::string listen_address;   // address= of the side file; empty: every address
    std::string external_address; // external_address= of the side file; empty: none
    std::string tls_reuse;        // require_tls_reuse= of the side file: yes (also empty), no
    std::string banner;           // ftpbanner: the greeting; empty: kDefaultBanner
    std::string max_clients;      // ftpmaxclients: clients connected at once; empty: no limit
    std::string anonymous_upload; // ftpanonymousupload: the anonymous upload folder; empty: none
};

// Reads the settings through the library and the platform. False, with `error` in words, when
// any of them cannot be read. The side file's values are read as they stand: the configuration
// built from them says which it cannot use.
bool ReadSettings(FtpSettings &settings, std::string &error);

// One of the keys the command adds to the settings file (/etc/varninfo.conf); empty when
// absent. False, with `error` in words, when the file cannot be read.
bool SettingsValue(const char *key, std::string &value, std::string &error);

} // namespace varn::vsftpd
