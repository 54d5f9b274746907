// Logging and last-error helpers shared by the library's modules.
//
// Every module defines `constexpr char kModule[] = "<module name>";` and passes it, with
// __LINE__, to the messages and to VLIBCErrSetEx.
#pragma once

#include <new>
#include <syslog.h>

#include "varncore.h"

namespace varn {

// Arguments for a message ending in "[0x%04X %s:%d]": the last error's code, file and line.
#define VARN_LAST_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

// Every message goes to syslog at error priority.
#define VARN_LOG(...) ::syslog(LOG_ERR, __VA_ARGS__)

// A rejected argument: the "Invaild Argument" line (the system's own spelling) and
// ERR_BAD_PARAM, carrying the text of the failed condition.
#define VARN_BAD_ARGUMENT(module, condition_text)                                                  \
    do {                                                                                           \
        VARN_LOG("%s:%d Invaild Argument (%s)=[%d]\n", module, __LINE__, condition_text, 0);       \
        VLIBCErrSetEx(ERR_BAD_PARAM, module, __LINE__);                                            \
    } while (0)

#define VARN_SET_ERROR(module, code) VLIBCErrSetEx((code), (module), __LINE__)

// Runs the body of an exported function: no exception crosses the C interface. Running out
// of memory becomes ERR_NOMEM and `failure`.
template <typename Result, typename Body>
Result ApiBoundary(const char *module, int line, Result failure, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NOMEM, module, line);
    } catch (...) {
        VLIBCErrSetEx(ERR_SUBCALL, module, line);
    }
    return failure;
}

#define VARN_API_BOUNDARY(module, failure, ...)                                                    \
    ::varn::ApiBoundary(module, __LINE__, failure, __VA_ARGS__)

} // namespace varn
