// Wording of failures for the platform programs and the command: the library's last error
// and system errors in words, and names made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace varn::confinement {

// The calling thread's last error in words: "<phrase> (error 0x0D00 at module:line)". Names
// the absence of a recorded error rather than printing a zero code.
std::string LastErrorText();
// The same for a last error kept from an earlier step.
std::string ErrorText(int code, const char *file, int line);

// The text of an errno value (strerror_r, which is thread-safe).
std::string SystemErrorText(int error);

// A text as it can be shown on a terminal or in a message: control characters, quotes and
// backslashes escaped as \xHH.
std::string Printable(std::string_view text);

// Printable's text with its backslashes and double quotes shown as themselves again, for a
// reader that needs no quoting (a terminal, JSON): "OFFICE\x5cclerk" is OFFICE\clerk. The
// control characters stay escaped.
std::string Unquoted(std::string_view printable);

} // namespace varn::confinement
