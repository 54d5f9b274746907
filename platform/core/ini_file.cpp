// INI files, read a line at a time by common/ini_line.h under the platform's rules. The first
// matching key of the first matching section wins.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/ini_line.h"
#include "core_internal.h"
#include "platform/internal/diag.h"

namespace {

// Fetches one value from an INI file: the whole file is loaded, then its lines are classified in
// turn while a flag tracks whether the wanted section is open. Every section header sets that flag
// afresh, so a repeated section of the same name is searched too. The call returns 0 with the
// value copied, or -1 with the last error set.
constexpr char kModule[] = "varncore_ini";

} // namespace

extern "C" {

int VLIBCFileGetSectionValue(const char *pszFile, const char *pszSection, const char *pszKey,
                             char *szValue, int cbValue) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszSection || !pszKey || !szValue || cbValue < 1) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        // Emptied before the read, so a failed read or a missing key leaves an empty string.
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
            varn::IniLine line = varn::ClassifyIniLine(rest.substr(0, newline), varn::kPlatformIni);
            // A last line without a newline empties the view, which ends the loop.
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);

            if (line.kind == varn::IniLineKind::Section) {
                in_section = line.name == pszSection;
                continue;
            }
            if (!in_section || line.kind != varn::IniLineKind::KeyValue || line.key != pszKey)
                continue;
            std::string_view value = line.value;
            // One byte is kept for the NUL: a 10-byte value with cbValue 8 is cut to 7 bytes, and
            // the call still returns 0.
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
