// The settings switches the chroot rules depend on, in the system settings file: the FTP user
// chroot switch (while it is off nobody is confined), and the switches that let domain and
// directory-service accounts into the chroot user listings.
#pragma once

#include "varncore.h"

namespace varn::rules {

inline constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
inline constexpr char kUserChrootKey[] = "ftpUserChroot";

// The user chroot switch as a login must read it: a settings file that is missing, cannot be
// read or does not hold the switch cannot say that nobody is confined.
enum class UserChroot { Off, On, FileMissing, FileUnreadable, Unset };
UserChroot ReadUserChroot();

// Whether a key holds "yes" (in any case).
inline bool SettingIsYes(const char *key) {
    return VLIBCFileCheckKeyValue(kSettingsFile, key, "yes", 0) != 0;
}

// Each account type has a pair of keys; the type is on only while both hold "yes". The second
// key is read only when the first one is "yes".
// "domainjoined" and "enableduserhome".
inline bool DomainAccountsOn() {
    return SettingIsYes("domainjoined") && SettingIsYes("enableduserhome");
}
// "ldapbinded" and "enableluserhome".
inline bool DirectoryAccountsOn() {
    return SettingIsYes("ldapbinded") && SettingIsYes("enableluserhome");
}

} // namespace varn::rules
