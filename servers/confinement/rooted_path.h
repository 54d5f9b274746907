// Where a fixed system path lies on disk: below VARN_SYSROOT when that is set.
#pragma once

#include <string>

namespace varn::confinement {

// The absolute path of `system_path` ("/run/varn/...") below the root, as the platform maps it
// (VLIBCRootPath); a relative root is taken from the working directory. False, with `error`
// in words, when it does not fit or the working directory is unknown.
bool RootedPath(const char *system_path, std::string &path, std::string &error);

} // namespace varn::confinement
