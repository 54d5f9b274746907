// The last error, one per thread.
#include <cstdio>

#include "varncore.h"

namespace {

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
    std::snprintf(t_last_error.file, sizeof t_last_error.file, "%s", pszFile ? pszFile : "");
    t_last_error.line = nLine;
}

int VLIBCErrGet(void) { return t_last_error.code; }

const char *VLIBCErrorGetFile(void) { return t_last_error.file; }

int VLIBCErrorGetLine(void) { return t_last_error.line; }

} // extern "C"
