// The root of anonymous FTP logins, checked as vsftpd checks it at every anonymous login.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The anonymous upload folder: a key of /etc/varninfo.conf that the command writes, naming a
// directory inside the anonymous root (a relative path), the one place anonymous logins may
// upload to. Empty: no anonymous upload.
inline constexpr char kAnonymousUploadKey[] = "ftpanonymousupload";

// Why `folder` cannot be the anonymous upload folder of the anonymous root `root` (empty: the
// account's home): not a relative path below it without "." or ".." segments, not a directory,
// a symbolic link on the way, or not writable by the account. Nothing when it can.
std::optional<std::string> UploadFolderProblem(const std::string &root, const std::string &folder);

// The directories below the anonymous root, other than the upload folder and what it holds,
// that the account may write (anonymous logins could upload there too); at most `limit` of
// them, looking at no more than 10000 entries.
std::vector<std::string> OtherWritableDirectories(const std::string &root,
                                                  const std::string &folder, size_t limit);

} // namespace varn::vsftpd
