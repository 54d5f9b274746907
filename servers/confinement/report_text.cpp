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

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Unquoted(std::string_view printable) {
    std::string out;
    out.reserve(printable.size());
    while (!printable.empty()) {
        if (printable.substr(0, 4) == "\\x5c" || printable.substr(0, 4) == "\\x22") {
            out += printable[3] == 'c' ? '\\' : '"';
            printable.remove_prefix(4);
        } else {
            out += printable.front();
            printable.remove_prefix(1);
        }
    }
    return out;
}

} // namespace varn::confinement
