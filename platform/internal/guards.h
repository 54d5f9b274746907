// RAII guards for the platform's lists, records and heap texts.
#pragma once

#include <cstdlib>

#include "common/owned.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn {

inline void FreeText(char *p) {
    std::free(p);
}

using List = Owned<VLIBSZLIST, VLIBCSzListFree>;
// The capacity hint of the lists the library allocates (names, rule lines); they grow beyond it.
inline constexpr int kListCapacity = 1024;
using User = Owned<VARNUSER, VARNUserFree>;
using Group = Owned<VARNGROUP, VARNGroupFree>;
using Share = Owned<VARNSHARE, VARNShareFree>;
using HeapText = Owned<char, FreeText>;

} // namespace varn
