#include "vsftpd/settings.h"

#include "confinement/report_text.h"
#include "ftp/ftp_keys.h"
#include "varncore.h"
#include "vsftpd/anonymous_root.h"
#include "vsftpd/paths.h"

namespace varn::vsftpd {
namespace {

// One key of the side file (key=value, also quoted); empty when absent. A missing file reads
// as empty, like every settings file of the platform.
bool SideValue(const char *key, std::string &value, std::string &error) {
    char buffer[256] = "";
    if (VLIBCFileGetKeyValue(kSideFile, key, buffer, sizeof buffer, 0) < 0) {
        error = std::string("cannot read ") + kSideFile + ": " + varn::confinement::LastErrorText();
        return false;
    }
    value = buffer;
    return true;
}

} // namespace

bool SettingsValue(const char *key, std::string &value, std::string &error) {
    char buffer[4096] = "";
    if (VLIBCFileGetKeyValue(VLIBC_INFO_FILE, key, buffer, sizeof buffer, 0) < 0) {
        error = std::string("cannot read ") + key + " from " + VLIBC_INFO_FILE + ": " +
                varn::confinement::LastErrorText();
        return false;
    }
    value = buffer;
    return true;
}

std::optional<std::string> BannerProblem(const std::string &text) {
    if (text.size() > kLongestBanner)
        return "it is longer than " + std::to_string(kLongestBanner) + " characters";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return std::string("it holds a control character (the greeting is one line)");
        if (c == '"')
            return std::string("it holds a double quote");
    }
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return std::string("it begins or ends with a blank");
    return std::nullopt;
}

const char *ModeName(ServiceMode mode) {
    switch (mode) {
    case ServiceMode::None:
        return "none";
    case ServiceMode::Plain:
        return "plain";
    case ServiceMode::Tls:
        return "tls";
    case ServiceMode::Both:
        return "both";
    }
    return "none";
}

bool ReadSettings(FtpSettings &settings, std::string &error) {
    settings = FtpSettings{};
    // A missing file reads as every default: a server started on a port and with switches that
    // nobody chose.
    if (!VLIBCFileExist(VLIBC_INFO_FILE)) {
        error = std::string("the settings file ") + VLIBC_INFO_FILE + " is missing";
        return false;
    }
    if (VARNFTPConfGet(&settings.record) < 0) {
        error = std::string("cannot read the FTP settings from ") + VLIBC_INFO_FILE + ": " +
                varn::confinement::LastErrorText();
        return false;
    }
    settings.mode = static_cast<ServiceMode>(settings.record.nServiceMode & 3);
    // The three switches read by the platform's key check cannot tell an unreadable settings
    // file from "no"; the record above has just been read from the same file.
    settings.use_utf8 = VARNFTPUseUTF8Get() != 0;
    settings.umask_enabled = VARNFTPUmaskEnabledGet() != 0;
    settings.ascii_enabled = VARNFTPASCIIEnabledGet() != 0;
    int fips = VARNFTPFIPSEnabledGet();
    if (fips < 0) {
        error = "cannot read the FIPS switch: " + varn::confinement::LastErrorText();
        return false;
    }
    settings.fips_enabled = fips != 0;
    settings.timeout = VARNFTPTimeOutGet();
    char timeout[varn::ftp::kTimeoutReadSize] = "";
    if (VLIBCFileGetKeyValue(VLIBC_INFO_FILE, varn::ftp::kTimeoutKey, timeout, sizeof timeout, 0) >
        0)
        settings.timeout_stored = timeout;
    return SideValue(kListenAddressKey, settings.listen_address, error) &&
           SideValue(kExternalAddressKey, settings.external_address, error) &&
           SideValue(kTlsReuseKey, settings.tls_reuse, error) &&
           SettingsValue(kBannerKey, settings.banner, error) &&
           SettingsValue(kMaxClientsKey, settings.max_clients, error) &&
           SettingsValue(kAnonymousUploadKey, settings.anonymous_upload, error);
}

} // namespace varn::vsftpd
