// The settings switches the chroot rules depend on, in the system settings file: the FTP user
// chroot switch (while it is off nobody is confined), and the switches that let domain and
// directory-service accounts into the chroot user listings.
#pragma once

#include <optional>

#include "varncore.h"

namespace varn::rules {

inline constexpr char kSettingsFile[] = VLIBC_INFO_FILE;
inline constexpr char kUserChrootKey[] = "ftpUserChroot";
inline constexpr char kUserHomeKey[] = "userHomeEnable";

// The user chroot switch as a login must read it: a settings file that is missing, cannot be
// read or does not hold the switch cannot say that nobody is confined.
enum class UserChroot { Off, On, FileMissing, FileUnreadable, Unset };
UserChroot ReadUserChroot();

// Whether a key holds "yes" (in any case).
inline bool SettingIsYes(const char *key) {
    return VLIBCFileCheckKeyValue(kSettingsFile, key, "yes", 0) != 0;
}

// The user chroot switch confines each user to their home directory, so it needs user homes:
// the switch on while user homes are off is refused. Each caller gives the value it is about to
// store; a value not given is read from the settings file, and only when the given one does not
// already decide.
inline bool UserChrootWithoutHomes(std::optional<bool> userChroot, std::optional<bool> userHomes) {
    if (userChroot == false || userHomes == true)
        return false;
    const bool chroot = userChroot ? *userChroot : SettingIsYes(kUserChrootKey);
    return chroot && !(userHomes ? *userHomes : SettingIsYes(kUserHomeKey));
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
