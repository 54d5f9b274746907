// Whether vsftpd's PAM service runs the session module at every login, so that every login is
// decided by it: without it no login could be confined at all.
//
// PAM reads its service files and modules from the system's own paths, never below
// VARN_SYSROOT. The service file must run the module on a `session` line whose control is
// `required` or `requisite` (a refusal then refuses the login), and the module that line names
// (relative names are taken in PAM's module directory) must load and open sessions. A check of
// the file alone would let a server start whose every login fails.
#pragma once

#include <string>

namespace varn::vsftpd {

// Empty when the service file `service_file` runs the module; otherwise why not, in words,
// naming the file that is wrong. `module_dir` is where PAM looks for relative module names.
std::string SessionModuleProblem(const std::string &service_file, const std::string &module_dir);

} // namespace varn::vsftpd
