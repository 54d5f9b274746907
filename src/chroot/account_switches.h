// The settings switches that let domain and directory-service accounts into the chroot user
// listings.
//
// Each type has a pair of keys in the system settings file; the type is on only while both
// hold "yes". The second key is read only when the first one is "yes".
#pragma once

#include "varncore.h"
#include "varnsdk.h"

namespace varn {

inline constexpr char kSettingsFile[] = VLIBC_INFO_FILE;

inline bool SettingIsYes(const char *key) {
    return VLIBCFileCheckKeyValue(kSettingsFile, key, "yes", 0) != 0;
}

// "domainjoined" and "enableduserhome".
inline bool DomainAccountsOn() {
    return SettingIsYes("domainjoined") && SettingIsYes("enableduserhome");
}

// "ldapbinded" and "enableluserhome".
inline bool DirectoryAccountsOn() {
    return SettingIsYes("ldapbinded") && SettingIsYes("enableluserhome");
}

} // namespace varn
