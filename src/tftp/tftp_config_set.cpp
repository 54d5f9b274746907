// VARNTFTPConfSet: writes a TFTP configuration record into the settings file, the run key of
// the service "tftp" and the TFTP server's INI file.
//
// Every value passes through one fixed 4096-byte work buffer. The INI file is generated whole
// in that buffer and then replaced atomically and durably, so that a server starting during a
// set reads either the old file or the new one, never an empty or cut one. The whole sequence
// runs under the settings-file lock; the platform gathers the settings keys and the run key
// and writes each file once, at the release, whose result is the setter's.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/internal/diag.h"
#include "platform/internal/settings_lock.h"
#include "platform/internal/system_file.h"
#include "tftp/tftp_record.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "tftp_config_set";

constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
constexpr char kSettingsFormat[] = "%s=\"%s\"\n";
constexpr char kIniFile[] = "/etc/opentftp.ini";
constexpr char kService[] = "tftp";
using varn::tftp::kWorkSize;

// A text field of the record must hold its terminating NUL within its size.
bool Terminated(const char *field, size_t size) {
    return std::memchr(field, '\0', size);
}

// A control character (CR, LF, TAB, DEL, ...) in a value would break or add lines in the INI
// file or the settings file.
bool HasControl(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// Appends to a fixed buffer; once something did not fit, every later append is refused too,
// so the content is either whole or reported as too long, never cut.
class Appender {
public:
    Appender(char *buf, size_t size) : buf_(buf), size_(size) {}

    // A C variadic with the printf format attribute: the compiler checks every format and
    // its arguments, and a format without arguments is not mistaken for a variable format.
    __attribute__((format(printf, 2, 3))) void Add(const char *format, ...) {
        if (!ok_)
            return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf_ + used_, size_ - used_, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= size_ - used_) {
            ok_ = false;
            return;
        }
        used_ += static_cast<size_t>(n);
    }

    bool ok() const { return ok_; }
    size_t size() const { return used_; }

private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
    bool ok_ = true;
};

// Formats the nineteen lines of the INI file (eighteen when every client is allowed) into
// buf. Returns the length, or -1 when the content does not fit.
int FormatIni(const TFTPCONF &conf, char *buf, size_t size) {
    Appender ini(buf, size);
    ini.Add("[%s]\n", "LISTEN-ON");
    ini.Add("\n");
    ini.Add("[%s]\n", "HOME");
    ini.Add("%s=%s\n", "varn_tftproot", conf.szRootPath);
    ini.Add("\n");
    ini.Add("[%s]\n", "LOGGING");
    ini.Add("%s\n", "All");
    ini.Add("\n");
    ini.Add("[%s]\n", "ALLOWED-CLIENTS");
    if (!conf.blAllowAllClients)
        ini.Add("%s=%s-%s\n", "varn_allowclientrange", conf.szClientFrom, conf.szClientTo);
    ini.Add("\n");
    ini.Add("[%s]\n", "TFTP-OPTIONS");
    ini.Add("%s=%s\n", "username", "root");
    ini.Add("%s=%s\n", "read", "Y");
    ini.Add("%s=%s\n", "overwrite", conf.blAllowWrite ? "Y" : "N");
    ini.Add("%s=%s\n", "write", conf.blAllowWrite ? "Y" : "N");
    ini.Add("%s=%s\n", "varnlog", conf.blXferLog ? "Y" : "N");
    ini.Add("%s=%d\n", "timeout", conf.nTimeout);
    ini.Add("\n");
    return ini.ok() ? static_cast<int>(ini.size()) : -1;
}

// Text fields terminated within their sizes.
bool TextsTerminated(const TFTPCONF &conf) {
    return Terminated(conf.szRootPath, sizeof conf.szRootPath) &&
           Terminated(conf.szPXEBootLoader, sizeof conf.szPXEBootLoader) &&
           Terminated(conf.szClientFrom, sizeof conf.szClientFrom) &&
           Terminated(conf.szClientTo, sizeof conf.szClientTo);
}

// The checks before the lock: nothing is written for a record that would write a broken file
// or a cut one. False (logged, last error set) when it is refused; `ini_path` is the INI file
// below the root.
bool RecordWritable(const TFTPCONF &conf, char (&work)[kWorkSize], char (&ini_path)[kWorkSize]) {
    // Refused before the lock: nothing is written for a record that would write a broken
    // file or a cut one.
    if (!TextsTerminated(conf)) {
        VARN_BAD_ARGUMENT(kModule, "text field terminated within its size");
        return false;
    }
    if (HasControl(conf.szRootPath) || HasControl(conf.szPXEBootLoader) ||
        HasControl(conf.szClientFrom) || HasControl(conf.szClientTo)) {
        VARN_BAD_ARGUMENT(kModule, "text field without control characters");
        return false;
    }
    // A '"' would end the quoted settings value early.
    if (std::strchr(conf.szPXEBootLoader, '"')) {
        VARN_BAD_ARGUMENT(kModule, "szPXEBootLoader without '\"'");
        return false;
    }
    if (FormatIni(conf, work, sizeof work) < 0) {
        VARN_BAD_ARGUMENT(kModule, "INI content fits in 4096 bytes");
        return false;
    }
    // The INI file is opened by its path below the system root, which the library maps itself.
    if (!VLIBCRootPath(kIniFile, ini_path, sizeof ini_path)) {
        VARN_LOG("%s:%d open %s fail", kModule, __LINE__, kIniFile);
        VARN_SET_ERROR(kModule, ERR_OPEN);
        return false;
    }
    return true;
}

// Steps 2 to 7, under the settings-file lock.
int WriteLocked(const TFTPCONF &conf, char (&work)[kWorkSize], const char *ini_path) {
    // 2. The boot loader text.
    std::memset(work, 0, sizeof work);
    std::snprintf(work, sizeof work, "%s", conf.szPXEBootLoader);
    if (VLIBCFileSetKeyValue(kSettingsFile, "pxebootloader", work, kSettingsFormat) < 0) {
        VARN_LOG("%s:%d Failed to set pxebootloader of varninfo.conf. ", kModule, __LINE__);
        return -1;
    }

    // 3. The run key of the service.
    if (VLIBServicecfgRunKeySet(kService, conf.blEnabled ? 1 : 2) < 0) {
        VARN_LOG("%s:%d Failed to set enable in service config.", kModule, __LINE__);
        return -1;
    }

    // 4. Transfer logging.
    std::memset(work, 0, sizeof work);
    std::snprintf(work, sizeof work, "%s", conf.blXferLog ? "yes" : "no");
    if (VLIBCFileSetKeyValue(kSettingsFile, "tftpxferlog", work, kSettingsFormat) < 0) {
        VARN_LOG("%s:%d Failed to set ftpxferlog of varninfo.conf. ", kModule, __LINE__);
        return -1;
    }

    // 5. PXE boot.
    std::memset(work, 0, sizeof work);
    std::snprintf(work, sizeof work, "%s", conf.blPXEEnabled ? "yes" : "no");
    if (VLIBCFileSetKeyValue(kSettingsFile, "pxeenable", work, kSettingsFormat) < 0) {
        VARN_LOG("%s:%d Failed to set pxeenable of varninfo.conf. ", kModule, __LINE__);
        return -1;
    }

    // 6 and 7. The INI file, generated whole and put in place in one step.
    std::memset(work, 0, sizeof work);
    int length = FormatIni(conf, work, sizeof work);
    if (length < 0) { // checked before the lock; kept so that a cut file can never be written
        VARN_LOG("%s:%d write %s fail", kModule, __LINE__, kIniFile);
        VARN_SET_ERROR(kModule, ERR_WRITE);
        return -1;
    }
    varn::ReplaceResult replaced = varn::ReplaceSystemFile(
        ini_path, std::string_view(work, static_cast<size_t>(length)), varn::WriterLock::Held);
    if (replaced.failed == varn::ReplaceStep::Stat ||
        replaced.failed == varn::ReplaceStep::CreateTemp) {
        VARN_LOG("%s:%d open %s fail", kModule, __LINE__, kIniFile);
        VARN_SET_ERROR(kModule, varn::ReplaceErrorCode(replaced.failed));
        return -1;
    }
    if (!replaced) {
        VARN_LOG("%s:%d write %s fail", kModule, __LINE__, kIniFile);
        VARN_SET_ERROR(kModule, varn::ReplaceErrorCode(replaced.failed));
        return -1;
    }

    return 0;
}

// 8. The release writes the settings keys and the run key: its result is the setter's.
int Release(varn::SettingsLock &lock) {
    if (!lock.Release()) {
        VARN_LOG("%s:%d Failed to write the settings of varninfo.conf and the service config. ",
                 kModule, __LINE__);
        VARN_SET_ERROR(kModule, VLIBCErrGet()); // the platform's code, as this step's failure
        return -1;
    }
    return 0;
}

int ConfSet(const TFTPCONF *pTftpConf, char (&work)[kWorkSize]) {
    if (pTftpConf == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pTftpConf");
        return -1;
    }
    char ini_path[kWorkSize];
    if (!RecordWritable(*pTftpConf, work, ini_path))
        return -1;
    // 1. The settings-file lock, held until the INI file is in place.
    varn::SettingsLock lock;
    if (!lock.Take())
        return -1;
    if (WriteLocked(*pTftpConf, work, ini_path) < 0)
        return -1;
    return Release(lock);
}

int ConfSetIfUnchanged(const TFTPCONF *pExpected, const TFTPCONF *pTftpConf,
                       char (&work)[kWorkSize]) {
    if (pExpected == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pExpected");
        return -1;
    }
    if (pTftpConf == nullptr) {
        VARN_BAD_ARGUMENT(kModule, "((void *)0) != pTftpConf");
        return -1;
    }
    if (!TextsTerminated(*pExpected)) {
        VARN_BAD_ARGUMENT(kModule, "text field of pExpected terminated within its size");
        return -1;
    }
    char ini_path[kWorkSize];
    if (!RecordWritable(*pTftpConf, work, ini_path))
        return -1;
    varn::SettingsLock lock;
    if (!lock.Take())
        return -1;
    TFTPCONF stored;
    if (varn::tftp::ReadRecord(stored, work) < 0)
        return -1;
    if (!varn::tftp::SameStoredRecord(stored, *pExpected)) {
        VARN_SET_ERROR(kModule, ERR_CONFLICT);
        return -1;
    }
    if (WriteLocked(*pTftpConf, work, ini_path) < 0)
        return -1;
    return Release(lock);
}

} // namespace

extern "C" VARNFTP_API int VARNTFTPConfSet(const TFTPCONF *pTftpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        char work[kWorkSize] = {};
        return ConfSet(pTftpConf, work);
    });
}

extern "C" VARNFTP_API int VARNTFTPConfSetIfUnchanged(const TFTPCONF *pExpected,
                                                      const TFTPCONF *pTftpConf) {
    return VARN_API_BOUNDARY(kModule, -1, [&] {
        char work[kWorkSize] = {};
        return ConfSetIfUnchanged(pExpected, pTftpConf, work);
    });
}
