// String lists: an ordered array of owned text copies.
//
// Callers read nCount and ppszItem directly and may shorten an item in place, so the list
// keeps no index of its texts; whole-list operations build a hash of the other list for the
// duration of the call to stay linear.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

#include "varncore.h"

namespace {

constexpr char kModule[] = "varncore_szlist";
constexpr int kMinCapacity = 16;
// The most slots a new list takes before its first growth, whatever the hint: callers ask
// for 1024 by habit, and most of their lists (a split rule line, a user's groups) hold a few
// items. 64 slots stay within the allocator's small-chunk caches; a list that fills them
// doubles, so a long one still grows in linear time overall.
constexpr int kMaxInitialCapacity = 64;

bool IsUnique(const VLIBSZLIST *psl) { return (psl->nOption & VLIBSZLIST_OPT_UNIQUE) != 0; }

bool Reserve(VLIBSZLIST *psl, int needed) {
    if (needed <= psl->nCapacity && psl->ppszItem)
        return true;
    long long capacity = psl->nCapacity > kMinCapacity ? psl->nCapacity : kMinCapacity;
    while (capacity < needed)
        capacity *= 2;
    if (capacity > 0x7fffffff)
        capacity = 0x7fffffff;
    if (capacity < needed)
        return false;
    auto items = static_cast<char **>(
        std::realloc(psl->ppszItem, static_cast<size_t>(capacity) * sizeof(char *)));
    if (!items)
        return false;
    psl->ppszItem = items;
    psl->nCapacity = static_cast<int>(capacity);
    return true;
}

int LinearFind(const VLIBSZLIST *psl, const char *psz) {
    for (int i = 0; i < psl->nCount; ++i)
        if (std::strcmp(psl->ppszItem[i], psz) == 0)
            return i;
    return -1;
}

// Adds a copy at the front or the back. In set mode an equal item makes it a no-op, unless the
// caller has already checked (`checked`).
int Insert(VLIBSZLIST **ppsl, const char *psz, bool front, bool checked = false) {
    if (!ppsl || !*ppsl || !psz) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    VLIBSZLIST *psl = *ppsl;
    if (!checked && IsUnique(psl) && LinearFind(psl, psz) >= 0)
        return 0;
    if (psl->nCount == 0x7fffffff || !Reserve(psl, psl->nCount + 1)) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return -1;
    }
    char *copy = strdup(psz);
    if (!copy) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return -1;
    }
    if (front) {
        std::memmove(psl->ppszItem + 1, psl->ppszItem,
                     static_cast<size_t>(psl->nCount) * sizeof(char *));
        psl->ppszItem[0] = copy;
    } else {
        psl->ppszItem[psl->nCount] = copy;
    }
    ++psl->nCount;
    return 0;
}

// Keeps the items for which keep(item) is true, in order, freeing the others.
template <typename Keep> void Compact(VLIBSZLIST *psl, Keep keep) {
    int out = 0;
    for (int i = 0; i < psl->nCount; ++i) {
        if (keep(psl->ppszItem[i]))
            psl->ppszItem[out++] = psl->ppszItem[i];
        else
            std::free(psl->ppszItem[i]);
    }
    psl->nCount = out;
}

} // namespace

extern "C" {

VLIBSZLIST *VLIBCSzListAlloc(int nCapacity) {
    auto psl = static_cast<VLIBSZLIST *>(std::calloc(1, sizeof(VLIBSZLIST)));
    if (!psl) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return nullptr;
    }
    int initial = nCapacity > kMaxInitialCapacity ? kMaxInitialCapacity : nCapacity;
    if (!Reserve(psl, initial > 0 ? initial : kMinCapacity)) {
        std::free(psl);
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return nullptr;
    }
    return psl;
}

void VLIBCSzListFree(VLIBSZLIST *psl) {
    if (!psl)
        return;
    for (int i = 0; i < psl->nCount; ++i)
        std::free(psl->ppszItem[i]);
    std::free(psl->ppszItem);
    std::free(psl);
}

char *VLIBCSzListGet(VLIBSZLIST *psl, int nIndex) {
    if (!psl || nIndex < 0 || nIndex >= psl->nCount) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return nullptr;
    }
    return psl->ppszItem[nIndex];
}

int VLIBCSzListPush(VLIBSZLIST **ppsl, const char *psz) { return Insert(ppsl, psz, false); }

int VLIBCSzListUnshift(VLIBSZLIST **ppsl, const char *psz) { return Insert(ppsl, psz, true); }

int VLIBCSzListShift(VLIBSZLIST *psl) {
    if (!psl || psl->nCount == 0) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return -1;
    }
    std::free(psl->ppszItem[0]);
    std::memmove(psl->ppszItem, psl->ppszItem + 1,
                 static_cast<size_t>(psl->nCount - 1) * sizeof(char *));
    --psl->nCount;
    return 0;
}

int VLIBCSzListRemove(VLIBSZLIST *psl, int nIndex) {
    if (!psl || nIndex < 0 || nIndex >= psl->nCount) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return 0;
    }
    std::free(psl->ppszItem[nIndex]);
    std::memmove(psl->ppszItem + nIndex, psl->ppszItem + nIndex + 1,
                 static_cast<size_t>(psl->nCount - nIndex - 1) * sizeof(char *));
    --psl->nCount;
    return 1;
}

int VLIBCSzListRemoveAll(VLIBSZLIST *psl) {
    if (!psl) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    Compact(psl, [](const char *) { return false; });
    return 0;
}

int VLIBCSzListFind(VLIBSZLIST *psl, const char *psz) {
    if (!psl || !psz)
        return -1;
    return LinearFind(psl, psz);
}

int VLIBCSzListCaseFind(VLIBSZLIST *psl, const char *psz) {
    if (!psl || !psz)
        return -1;
    for (int i = 0; i < psl->nCount; ++i)
        if (strcasecmp(psl->ppszItem[i], psz) == 0)
            return i;
    return -1;
}

int VLIBCSzListOr(VLIBSZLIST **ppsl, VLIBSZLIST *pslOther, int /*nFlags*/) {
    if (!ppsl || !*ppsl || !pslOther) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return 0;
    }
    VLIBSZLIST *psl = *ppsl;
    try {
        std::unordered_set<std::string_view> held;
        held.reserve(static_cast<size_t>(psl->nCount + pslOther->nCount));
        for (int i = 0; i < psl->nCount; ++i)
            held.insert(psl->ppszItem[i]);
        // Collect first: pushing moves no texts, but the other list may be this very list.
        int count = pslOther->nCount;
        for (int i = 0; i < count; ++i) {
            const char *item = pslOther->ppszItem[i];
            if (held.count(item))
                continue;
            if (Insert(ppsl, item, false, /*checked=*/true) != 0)
                return 0;
            held.insert(psl->ppszItem[psl->nCount - 1]);
        }
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return 0;
    }
    return 1;
}

int VLIBCSzListSub(VLIBSZLIST *psl, VLIBSZLIST *pslOther, int /*nFlags*/) {
    if (!psl || !pslOther) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return 0;
    }
    if (psl == pslOther) {
        Compact(psl, [](const char *) { return false; });
        return 1;
    }
    try {
        std::unordered_set<std::string_view> drop;
        drop.reserve(static_cast<size_t>(pslOther->nCount));
        for (int i = 0; i < pslOther->nCount; ++i)
            drop.insert(pslOther->ppszItem[i]);
        Compact(psl, [&](const char *item) { return drop.count(item) == 0; });
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return 0;
    }
    return 1;
}

int VLIBCStrSep(const char *psz, const char *pszSep, VLIBSZLIST **ppsl) {
    if (!psz || !pszSep || !*pszSep || !ppsl || !*ppsl) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    std::string_view text(psz);
    std::string_view sep(pszSep);
    try {
        // A list in set mode takes no field equal to an item it holds: the items and the
        // fields added are kept in a hash for the duration of the call, as the union does,
        // so that a long text is not compared with the whole list at every field.
        const bool unique = IsUnique(*ppsl);
        std::unordered_set<std::string_view> held;
        if (unique) {
            held.reserve(static_cast<size_t>((*ppsl)->nCount) + 16);
            for (int i = 0; i < (*ppsl)->nCount; ++i)
                held.insert((*ppsl)->ppszItem[i]);
        }
        std::string field;
        for (;;) {
            size_t at = text.find(sep);
            field.assign(text.substr(0, at));
            if (!unique) {
                if (Insert(ppsl, field.c_str(), false) != 0)
                    return -1;
            } else if (!held.count(field)) {
                if (Insert(ppsl, field.c_str(), false, /*checked=*/true) != 0)
                    return -1;
                held.insert((*ppsl)->ppszItem[(*ppsl)->nCount - 1]);
            }
            if (at == std::string_view::npos)
                return 0;
            text.remove_prefix(at + sep.size());
        }
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return -1;
    }
}

int VLIBCStrJoin(char **ppszItem, int nCount, const char *pszSep, char **ppszOut,
                 size_t *pcbOut) {
    if ((!ppszItem && nCount > 0) || nCount < 0 || !pszSep || !ppszOut) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    size_t sep_len = std::strlen(pszSep);
    size_t total = 1;
    for (int i = 0; i < nCount; ++i) {
        if (!ppszItem[i]) {
            VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
            return -1;
        }
        total += std::strlen(ppszItem[i]) + (i ? sep_len : 0);
    }
    auto out = static_cast<char *>(std::malloc(total));
    if (!out) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return -1;
    }
    char *p = out;
    for (int i = 0; i < nCount; ++i) {
        if (i) {
            std::memcpy(p, pszSep, sep_len);
            p += sep_len;
        }
        size_t len = std::strlen(ppszItem[i]);
        std::memcpy(p, ppszItem[i], len);
        p += len;
    }
    *p = '\0';
    *ppszOut = out;
    if (pcbOut)
        *pcbOut = total - 1;
    return 0;
}

} // extern "C"
