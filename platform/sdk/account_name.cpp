// Account names: the account type they imply, and copying them into record fields.
#include <cstring>

#include "sdk/sdk_internal.h"
#include "varnsdk.h"

namespace varnsdk {

int AccountTypeOf(std::string_view name) {
    if (name.find('\\') != std::string_view::npos)
        return VARN_ACCOUNT_DOMAIN;
    if (name.find('@') != std::string_view::npos)
        return VARN_ACCOUNT_LDAP;
    return VARN_ACCOUNT_LOCAL;
}

bool CopyField(char *dst, size_t cb, std::string_view src) {
    // A text with an embedded NUL would be read back shorter than it is.
    if (src.size() >= cb || src.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return true;
}

} // namespace varnsdk
