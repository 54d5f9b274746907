// The last error, one per thread.
#include <cstdio>

#include "varncore.h"

namespace {

// Records the latest failure of the calling thread as a code with its source file and line, and
// maps codes to fixed English text. A new error overwrites the whole record. Reading does not
// reset it, so an old error stays until the next set or clear, and a nonzero code alone does not
// show that the latest call failed.
struct LastError {
    int code = 0;
    char file[64] = "";
    int line = 0;
};

thread_local LastError t_last_error;

} // namespace

extern "C" {

void VLIBCErrSetEx(int nCode, const char *pszFile, int nLine) {
    t_last_error.code = nCode;
    // The name is copied and cut to 63 characters; null is stored as an empty name.
    std::snprintf(t_last_error.file, sizeof t_last_error.file, "%s", pszFile ? pszFile : "");
    t_last_error.line = nLine;
}

int VLIBCErrGet(void) {
    return t_last_error.code;
}

const char *VLIBCErrorGetFile(void) {
    // Points into the calling thread's record: the next set or clear changes the text, so copy it
    // to keep it.
    return t_last_error.file;
}

int VLIBCErrorGetLine(void) {
    return t_last_error.line;
}

const char *VLIBCErrText(int nCode) {
    switch (nCode) {
    case 0:
        return "no error";
    case ERR_NOMEM:
        return "out of memory";
    case ERR_NOT_FOUND:
        return "no such user, group or key";
    case ERR_OPEN:
        return "a file could not be opened or created";
    case ERR_READ:
        return "a file could not be read";
    case ERR_WRITE:
        return "a file could not be written, flushed, closed or given its mode";
    case ERR_BAD_PARAM:
        return "an argument is missing, malformed or out of range";
    case ERR_NO_SUCH_SHARE:
        return "no share of that name";
    case ERR_STAT:
        return "the status of a file could not be read";
    case ERR_RENAME:
        return "a new file could not be moved into place";
    case ERR_SUBCALL:
        return "a step it depends on failed";
    case ERR_LOCK:
        return "a lock could not be taken in time";
    case ERR_EXEC:
        return "a program could not be run or did not succeed";
    case ERR_RANGE:
        return "a value lies outside the accepted range";
    case ERR_CONFLICT:
        return "the file changed since it was read";
    case ERR_NOT_DURABLE:
        return "the new file is in place but may not survive a power loss";
    }
    return "unknown error";
}

void VLIBCErrClear(void) {
    t_last_error = LastError{};
}

} // extern "C"
