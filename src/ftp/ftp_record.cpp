#include "ftp/ftp_record.h"

#include <cstring>
#include <strings.h>

#include "ftp/ftp_keys.h"
#include "platform/internal/system_file.h"

namespace varn::ftp {
namespace {

bool IsYes(const char *text) {
    return ::strcasecmp(text, "yes") == 0;
}

// Reads one key of the record into its field. False when the settings read failed.
bool ReadKey(const FtpKey &key, FTPCONF &conf) {
    if (key.kind == FieldKind::Checked) {
        conf.*key.number = VLIBCFileCheckKeyValue(kSettingsFile, key.name, "yes", 0) != 0;
        return true;
    }
    if (key.kind == FieldKind::Port || key.kind == FieldKind::Text) {
        std::span<char> field = TextField(conf, key.kind);
        if (VLIBCFileGetKeyValue(kSettingsFile, key.name, field.data(),
                                 static_cast<int>(field.size()), 0) < 0) {
            // Whatever a failed read left in the field is not a value.
            std::memset(field.data(), 0, field.size());
            return false;
        }
        field.back() = '\0';
        if (key.kind == FieldKind::Port && field[0] == '\0')
            std::memcpy(field.data(), kDefaultPort, sizeof kDefaultPort);
        return true;
    }
    char scratch[kScratchSize] = {};
    if (VLIBCFileGetKeyValue(kSettingsFile, key.name, scratch, sizeof scratch, 0) < 0)
        return false;
    if (key.kind == FieldKind::YesNo)
        conf.*key.number = IsYes(scratch) ? 1 : 0;
    else
        conf.*key.number = ParseNumber(scratch);
    return true;
}

} // namespace

bool ReadRecord(FTPCONF &conf, int service_mode) {
    // The keys are read one by one: read again when the file was replaced meanwhile, so that
    // the record is one writer's.
    return varn::ReadOneVersion({kSettingsFile}, [&] {
        std::memset(&conf, 0, sizeof conf);
        for (const auto &key : kFtpKeys) {
            if (!ReadKey(key, conf))
                return false;
            if (key.kind == FieldKind::HighPort)
                conf.nServiceMode = service_mode;
        }
        return true;
    });
}

bool SameStoredRecord(const FTPCONF &a, const FTPCONF &b) {
    for (const auto &key : kFtpKeys) {
        switch (key.kind) {
        case FieldKind::Port:
        case FieldKind::Text: {
            std::span<const char> left = TextField(a, key.kind), right = TextField(b, key.kind);
            if (std::strncmp(left.data(), right.data(), left.size()) != 0)
                return false;
            break;
        }
        case FieldKind::YesNo:
        case FieldKind::Checked:
            if ((a.*key.number != 0) != (b.*key.number != 0))
                return false;
            break;
        case FieldKind::Number:
        case FieldKind::LowPort:
        case FieldKind::HighPort:
            if (a.*key.number != b.*key.number)
                return false;
            break;
        }
    }
    return true;
}

} // namespace varn::ftp
