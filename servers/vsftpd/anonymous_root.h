// The root of anonymous FTP logins, checked as vsftpd checks it at every anonymous login.
#pragma once

#include <optional>
#include <string>

namespace varn::vsftpd {

// The account anonymous logins run as (vsftpd's ftp_username).
inline constexpr char kAnonymousAccount[] = "ftp";

// Why the root of anonymous logins is one vsftpd refuses to enter: one the account of the
// login may write ("500 OOPS: vsftpd: refusing to run with writable root inside chroot()",
// unless writable roots are allowed for every login). `root` is the anonymous root; empty, the
// account's home directory, which vsftpd takes then. The words name the directory and who may
// write it (the owner, a group of the account, everyone). Nothing when it is not writable by
// the account, or when the directory or the account cannot be examined (other checks say so).
std::optional<std::string> AnonymousRootWritable(const std::string &root);

} // namespace varn::vsftpd
