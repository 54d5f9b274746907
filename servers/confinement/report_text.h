// Wording of failures for the platform programs and the command: the library's last error
// and system errors in words, and names made safe to print.
#pragma once

#include <string>
#include <string_view>

#include "common/escaped_text.h"

namespace varn::confinement {

// The calling thread's last error in words: "<phrase> (error 0x0D00 at module:line)". Names
// the absence of a recorded error rather than printing a zero code.
std::string LastErrorText();
// The same for a last error kept from an earlier step.
std::string ErrorText(int code, const char *file, int line);

// The text of an errno value (strerror_r, which is thread-safe).
std::string SystemErrorText(int error);

// Names made safe to print (common/escaped_text.h).
using varn::Printable;
using varn::Unquoted;

} // namespace varn::confinement
