// Settings files: one key="value" line per key (key=value and key='value' are read too).
//
// Reading takes no lock. Each key write is one read-modify-write cycle serialized on an flock
// of the sidecar "<file>.lock", so that concurrent writers (processes or threads) lose no
// update; it is not the settings-file lock of settings_lock.cpp, so a key write made while
// that lock is held does not wait for it. The file is replaced atomically and durably.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include "common/diag.h"
#include "common/durable_file.h"
#include "common/lock_file.h"
#include "core_internal.h"

namespace {

constexpr char kModule[] = "varncore_settings";
constexpr char kInfoFile[] = "/etc/varninfo.conf";
constexpr char kInfoFormat[] = "%s=\"%s\"\n";

bool IsKeyChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
}

bool IsPlainKey(const char *key) {
    if (!key || !*key)
        return false;
    for (const char *p = key; *p; ++p)
        if (!IsKeyChar(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// A value that cannot change the structure of the file: no quote, no control character.
bool IsSafeValue(const char *value) {
    for (const char *p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// The key's value when `line` (without its newline) is the key's line: leading blanks,
// the key, '=', then "value", 'value' or value.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
        return std::nullopt;
    std::string_view value = line.substr(key.size() + 1);
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        size_t close = value.find(value.front(), 1);
        return value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    }
    size_t end = value.find_last_not_of(" \t");
    return value.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Where the key's first line lies in `content`: its offset and its length, newline included.
struct LineSpan {
    size_t offset = std::string::npos;
    size_t length = 0;
};

LineSpan FindKeyLine(std::string_view content, std::string_view key, std::string_view *value) {
    for (size_t offset = 0; offset < content.size();) {
        size_t newline = content.find('\n', offset);
        size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
        std::string_view line = content.substr(offset, end - offset);
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (auto found = ValueOf(line, key)) {
            if (value)
                *value = *found;
            return {offset, end - offset};
        }
        offset = end;
    }
    return {};
}

// Reads the whole file; a missing one is empty. False (last error set) when it cannot be read.
bool ReadSettings(const std::string &path, std::string &content, int line) {
    switch (varncore::ReadTextFile(path, content)) {
    case varncore::ReadResult::Ok:
        return true;
    case varncore::ReadResult::Missing:
        content.clear();
        return true;
    case varncore::ReadResult::OpenFailed:
        VLIBCErrSetEx(ERR_OPEN, kModule, line);
        return false;
    case varncore::ReadResult::ReadFailed:
        break;
    }
    VLIBCErrSetEx(ERR_READ, kModule, line);
    return false;
}

// The key's value, read whole; nothing when absent. -1 (last error set) when unreadable.
int LookUp(const char *pszFile, const char *pszKey, std::string &value) {
    if (!pszFile || !pszKey || !*pszKey) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    auto path = varncore::RootedPath(pszFile);
    if (!path) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    std::string content;
    if (!ReadSettings(*path, content, __LINE__))
        return -1;
    std::string_view found;
    if (FindKeyLine(content, pszKey, &found).offset == std::string::npos)
        return 0;
    value.assign(found.substr(0, found.find('\0'))); // a stray NUL ends the value
    return 1;
}

// Formats the key's line with a format made of literal text and exactly two %s (key, then
// value). Line breaks may only end it; a missing final newline is added. False when the
// format is anything else.
bool FormatLine(const char *format, const char *key, const char *value, std::string &line) {
    if (!format)
        return false;
    int conversions = 0;
    for (const char *p = format; *p; ++p) {
        if (*p == '%') {
            if (p[1] != 's' || conversions == 2)
                return false;
            line += conversions++ == 0 ? key : value;
            ++p;
        } else if (*p == '\r' || (*p == '\n' && p[1] != '\0')) {
            return false;
        } else {
            line += *p;
        }
    }
    if (conversions != 2)
        return false;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    return true;
}

int SetKey(const char *pszFile, const char *pszKey, const char *pszValue, const char *pszFormat) {
    if (!pszFile || !pszValue || !IsPlainKey(pszKey) || !IsSafeValue(pszValue)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    std::string line;
    if (!FormatLine(pszFormat, pszKey, pszValue, line)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    auto path = varncore::RootedPath(pszFile);
    if (!path) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }

    auto lock = varn::LockFile::Acquire(*path + ".lock", -1);
    if (!lock) {
        VARN_SET_ERROR(kModule, errno == ENOLCK ? ERR_LOCK : ERR_OPEN); // the lock file
        return -1;
    }
    std::string content;
    if (!ReadSettings(*path, content, __LINE__))
        return -1;
    LineSpan span = FindKeyLine(content, pszKey, nullptr);
    if (span.offset != std::string::npos) {
        content.replace(span.offset, span.length, line);
    } else {
        if (!content.empty() && content.back() != '\n')
            content += '\n';
        content += line;
    }
    if (auto result = varn::ReplaceFile(*path, content, varn::WriterLock::Held); !result) {
        VLIBCErrSetEx(varn::ReplaceErrorCode(result.failed), kModule, __LINE__);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int VLIBCFileGetKeyValue(const char *pszFile, const char *pszKey, char *szValue, int cbValue,
                         int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!szValue || cbValue < 1) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        szValue[0] = '\0';
        std::string value;
        if (LookUp(pszFile, pszKey, value) < 0)
            return -1;
        size_t length = std::min(value.size(), static_cast<size_t>(cbValue - 1));
        std::memcpy(szValue, value.data(), length);
        szValue[length] = '\0';
        return static_cast<int>(length);
    });
}

int VLIBCFileCheckKeyValue(const char *pszFile, const char *pszKey, const char *pszValue,
                           int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, 0, [&]() -> int {
        if (!pszValue) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return 0;
        }
        std::string value;
        if (LookUp(pszFile, pszKey, value) <= 0)
            return 0;
        return strcasecmp(value.c_str(), pszValue) == 0 ? 1 : 0;
    });
}

int VLIBCFileSetKeyValue(const char *pszFile, const char *pszKey, const char *pszValue,
                         const char *pszFormat) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return SetKey(pszFile, pszKey, pszValue, pszFormat); });
}

int VLIBCINFOSetKeyValue(const char *pszKey, const char *pszValue) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return SetKey(kInfoFile, pszKey, pszValue, kInfoFormat); });
}

} // extern "C"
