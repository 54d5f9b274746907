// INI files: [section] headers and key=value lines, blanks around both trimmed; lines that
// start with ';' or '#' are comments. The first matching key of the first matching section
// wins.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/internal/diag.h"
#include "core_internal.h"

namespace {

// Looks up one key by loading the whole file into a string and walking it once, line by line,
// through views into that string. A flag carries the current section from a header to the lines
// below it, and the walk stops at the first match. Failures return -1 with the last error set.
constexpr char kModule[] = "varncore_ini";

std::string_view Trim(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

} // namespace

extern "C" {

int VLIBCFileGetSectionValue(const char *pszFile, const char *pszSection, const char *pszKey,
                             char *szValue, int cbValue) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszSection || !pszKey || !szValue || cbValue < 1) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        // Emptied before the file is read, so a failed read or a missing key leaves an empty
        // string.
        szValue[0] = '\0';
        std::string content;
        if (int error = varncore::ReadSystemFile(pszFile, content)) {
            VARN_SET_ERROR(kModule, error);
            return -1;
        }

        std::string_view rest = content;
        bool in_section = false;
        while (!rest.empty()) {
            size_t newline = rest.find('\n');
            std::string_view line = Trim(rest.substr(0, newline));
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);

            if (line.empty() || line.front() == ';' || line.front() == '#')
                continue;
            // A lone "[" fails this test, so the line has at least two characters and size() - 2
            // cannot wrap.
            if (line.front() == '[' && line.back() == ']') {
                in_section = Trim(line.substr(1, line.size() - 2)) == pszSection;
                continue;
            }
            // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
            size_t equals = line.find('=');
            if (!in_section || equals == std::string_view::npos ||
                Trim(line.substr(0, equals)) != pszKey)
                continue;
            std::string_view value = Trim(line.substr(equals + 1));
            // A value too long is cut and still returns 0: with cbValue 4, "hello" becomes "hel".
            size_t length = std::min(value.size(), static_cast<size_t>(cbValue - 1));
            if (length > 0)
                std::memcpy(szValue, value.data(), length);
            szValue[length] = '\0';
            return 0;
        }
        VARN_SET_ERROR(kModule, ERR_NOT_FOUND);
        return -1;
    });
}

} // extern "C"
