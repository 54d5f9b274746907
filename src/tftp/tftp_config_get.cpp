// VARNTFTPConfGet: fills a TFTP configuration record from the settings file, the service
// manager and the TFTP server's INI file, with fixed defaults when the INI file cannot be read.
//
// Every read goes through one fixed 4096-byte work buffer, cleared before each read so that a
// read that copies nothing yields an empty value. No lock is taken.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "platform/internal/diag.h"
#include "platform/internal/system_file.h"
#include "tftp/tftp_record.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "tftp_config_get";

constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr char kIniFile[] = "/etc/opentftp.ini";
constexpr char kService[] = "tftp";
constexpr char kServicesFile[] = "/etc/varn/services.conf";
using varn::tftp::kWorkSize;
constexpr int kDefaultTimeout = 3;

// Copies text into a record field of `size` bytes, keeping at most its first size - 1
// characters.
void CopyText(char *field, size_t size, std::string_view text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n > 0) // an empty view may have no data at all, and memcpy must not get a null source
        std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

template <size_t N> void CopyText(char (&field)[N], std::string_view text) {
    CopyText(field, N, text);
}

// The leading signed decimal number of a text, as the standard conversion reads it (a text
// without digits gives 0); a number beyond an int is held at the nearest bound.
int LeadingNumber(const char *text) {
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A read of one INI value into the cleared work buffer. The result is 0 when found.
int ReadIni(const char *section, const char *key, char (&work)[kWorkSize]) {
    std::memset(work, 0, sizeof work);
    return VLIBCFileGetSectionValue(kIniFile, section, key, work, sizeof work);
}

} // namespace

namespace varn::tftp {

namespace {

int ReadRecordOnce(TFTPCONF &conf, char (&work)[kWorkSize]) {
    // 1. Every field 0, every text empty.
    std::memset(&conf, 0, sizeof conf);

    // 2, 3. The boot loader text.
    std::memset(work, 0, sizeof work);
    if (VLIBCFileGetKeyValue(kSettingsFile, "pxebootloader", work, sizeof work, 0) < 0) {
        VARN_LOG("%s:%d Failed to get pxebootloader of varninfo.conf. ", kModule, __LINE__);
        return -1;
    }
    CopyText(conf.szPXEBootLoader, work);

    // 4. The service manager's answer, unchanged.
    conf.blEnabled = VLIBServiceIsEnabled(kService);

    // 5, 6. PXE boot: exactly "yes".
    std::memset(work, 0, sizeof work);
    if (VLIBCFileGetKeyValue(kSettingsFile, "pxeenable", work, sizeof work, 0) < 0) {
        VARN_LOG("%s:%d Failed to get pxeenable of varninfo.conf. ", kModule, __LINE__);
        return -1;
    }
    conf.blPXEEnabled = std::strcmp(work, "yes") == 0;

    // 7. Without a readable INI file the server's defaults apply. The library tests the file
    // by its path below the system root, which it maps itself.
    char ini_path[kWorkSize];
    if (!VLIBCRootPath(kIniFile, ini_path, sizeof ini_path) || ::access(ini_path, R_OK) != 0) {
        conf.szRootPath[0] = '\0';
        conf.szClientFrom[0] = '\0';
        conf.szClientTo[0] = '\0';
        conf.nTimeout = kDefaultTimeout;
        conf.blAllowWrite = 0;
        conf.blAllowAllClients = 1;
        return 0;
    }

    // 8. The root directory; a missing key reads as empty.
    ReadIni("HOME", "varn_tftproot", work);
    CopyText(conf.szRootPath, work);

    // 9. The client range "first-last", split at the first '-'. A value without any '-' is
    // taken whole as the first address, with an empty last one.
    ReadIni("ALLOWED-CLIENTS", "varn_allowclientrange", work);
    if (work[0] == '\0') {
        conf.blAllowAllClients = 1;
    } else {
        conf.blAllowAllClients = 0;
        std::string_view range(work);
        size_t dash = range.find('-');
        CopyText(conf.szClientFrom, range.substr(0, dash));
        CopyText(conf.szClientTo,
                 dash == std::string_view::npos ? std::string_view() : range.substr(dash + 1));
    }

    // 10. Writing allowed: exactly "Y". This key must be present.
    if (ReadIni("TFTP-OPTIONS", "write", work) < 0)
        return -1;
    conf.blAllowWrite = std::strcmp(work, "Y") == 0;

    // 11. Transfer logging: exactly "Y"; a missing key reads as empty.
    ReadIni("TFTP-OPTIONS", "varnlog", work);
    conf.blXferLog = std::strcmp(work, "Y") == 0;

    // 12. The timeout, only from a read that answers exactly 0.
    if (ReadIni("TFTP-OPTIONS", "timeout", work) == 0)
        conf.nTimeout = LeadingNumber(work);
    else
        conf.nTimeout = kDefaultTimeout;

    return 0;
}

} // namespace

int ReadRecord(TFTPCONF &conf, char (&work)[kWorkSize]) {
    // Read again when a file was replaced meanwhile, so that the configuration is one version
    // of each file.
    int result = 0;
    varn::ReadOneVersion({kSettingsFile, kIniFile, kServicesFile}, [&] {
        result = ReadRecordOnce(conf, work);
        return result == 0;
    });
    return result;
}

bool SameStoredRecord(const TFTPCONF &a, const TFTPCONF &b) {
    auto same_switch = [](int x, int y) { return (x != 0) == (y != 0); };
    auto same_text = [](const char *x, const char *y, size_t size) {
        return std::strncmp(x, y, size) == 0;
    };
    if (!same_switch(a.blEnabled, b.blEnabled) || !same_switch(a.blPXEEnabled, b.blPXEEnabled) ||
        !same_switch(a.blAllowWrite, b.blAllowWrite) ||
        !same_switch(a.blAllowAllClients, b.blAllowAllClients) ||
        !same_switch(a.blXferLog, b.blXferLog) || a.nTimeout != b.nTimeout)
        return false;
    if (!same_text(a.szRootPath, b.szRootPath, sizeof a.szRootPath) ||
        !same_text(a.szPXEBootLoader, b.szPXEBootLoader, sizeof a.szPXEBootLoader))
        return false;
    return a.blAllowAllClients ||
           (same_text(a.szClientFrom, b.szClientFrom, sizeof a.szClientFrom) &&
            same_text(a.szClientTo, b.szClientTo, sizeof a.szClientTo));
}

} // namespace varn::tftp

extern "C" VARNFTP_API int VARNTFTPConfGet(TFTPCONF *pTftpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        if (pTftpConf == nullptr) {
            VARN_BAD_ARGUMENT(kModule, "((void *)0) != pTftpConf");
            return -1;
        }
        char work[varn::tftp::kWorkSize] = {};
        return varn::tftp::ReadRecord(*pTftpConf, work);
    });
}
