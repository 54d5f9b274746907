#include "rules/switches.h"

#include <strings.h>

namespace varn::rules {

UserChroot ReadUserChroot() {
    if (!VLIBCFileExist(kSettingsFile))
        return UserChroot::FileMissing;
    char value[16] = "";
    int length = VLIBCFileGetKeyValue(kSettingsFile, kUserChrootKey, value, sizeof value, 0);
    if (length < 0)
        return UserChroot::FileUnreadable;
    if (length == 0)
        return UserChroot::Unset;
    // Read as the FTP record reads it: "yes" in any case is on.
    return ::strcasecmp(value, "yes") == 0 ? UserChroot::On : UserChroot::Off;
}

} // namespace varn::rules
