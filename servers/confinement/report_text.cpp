#include "confinement/report_text.h"

#include <cstdio>
#include <cstring>

#include "varncore.h"

namespace varn::confinement {

std::string LastErrorText() {
    return ErrorText(VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
}

std::string ErrorText(int code, const char *file, int line) {
    if (code == 0)
        return "no error was recorded";
    char where[160];
    std::snprintf(where, sizeof where, " (error 0x%04X at %s:%d)", static_cast<unsigned>(code),
                  file, line);
    return std::string(VLIBCErrText(code)) + where;
}

std::string SystemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace varn::confinement
