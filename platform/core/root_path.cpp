// The system root: every fixed system path is taken below $VARN_SYSROOT when it is set.
//
// secure_getenv makes set-id programs ignore the variable, so it cannot redirect what a
// privileged program reads or writes.
#include <cstdlib>
#include <cstring>

#include "varncore.h"

namespace {

constexpr char kModule[] = "varncore_root_path";

} // namespace

extern "C" {

const char *VLIBCRootPath(const char *pszPath, char *szOut, int cbOut) {
    if (!pszPath || pszPath[0] != '/' || !szOut || cbOut <= 0) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return nullptr;
    }
    const char *root = secure_getenv("VARN_SYSROOT");
    if (!root)
        root = "";
    size_t root_len = std::strlen(root);
    size_t path_len = std::strlen(pszPath);
    if (root_len + path_len >= static_cast<size_t>(cbOut)) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return nullptr;
    }
    std::memcpy(szOut, root, root_len);
    std::memcpy(szOut + root_len, pszPath, path_len + 1);
    return szOut;
}

} // extern "C"
