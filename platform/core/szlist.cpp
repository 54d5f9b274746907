// String lists: an ordered array of texts the list owns (szlist_store.cpp keeps them).
//
// Callers read nCount and ppszItem directly and may shorten an item in place, so the list
// keeps no index of its texts; whole-list operations build a table of item indices for the
// duration of the call to stay linear.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <strings.h>

#include "core_internal.h"
#include "szlist_store.h"
#include "varncore.h"

namespace {

namespace store = varncore::szlist;

constexpr char kModule[] = "varncore_szlist";
constexpr int kMinCapacity = 16;
// The most slots a new list takes before its first growth, whatever the hint: callers ask
// for 1024 by habit, and most of their lists (a split rule line, a user's groups) hold a few
// items. A list that fills them doubles, so a long one still grows in linear time overall.
constexpr int kMaxInitialCapacity = 64;

bool IsUnique(const VLIBSZLIST *psl) {
    return (psl->nOption & VLIBSZLIST_OPT_UNIQUE) != 0;
}

bool IsItem(const char *item, std::string_view text) {
    return std::strncmp(item, text.data(), text.size()) == 0 && item[text.size()] == '\0';
}

int LinearFind(const VLIBSZLIST *psl, std::string_view text) {
    for (int i = 0; i < psl->nCount; ++i)
        if (IsItem(psl->ppszItem[i], text))
            return i;
    return -1;
}

// Adds a copy at the front or the back. In set mode an equal item makes it a no-op, unless the
// caller has already checked (`checked`).
int Insert(VLIBSZLIST **ppsl, std::string_view text, bool front, bool checked = false) {
    VLIBSZLIST *psl = *ppsl;
    if (!checked && IsUnique(psl) && LinearFind(psl, text) >= 0)
        return 0;
    if (psl->nCount == 0x7fffffff ||
        (psl->nCount >= psl->nCapacity && !store::ReserveItems(psl, psl->nCount + 1))) {
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
        return -1;
    }
    char *copy = store::CopyText(psl, text);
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

int InsertText(VLIBSZLIST **ppsl, const char *psz, bool front) {
    if (!ppsl || !*ppsl || !psz) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    return Insert(ppsl, psz, front);
}

// Removes the item at `index` and gives its bytes back.
void RemoveAt(VLIBSZLIST *psl, int index) {
    store::ReleaseText(psl, psl->ppszItem[index]);
    std::memmove(psl->ppszItem + index, psl->ppszItem + index + 1,
                 static_cast<size_t>(psl->nCount - index - 1) * sizeof(char *));
    --psl->nCount;
    store::Reclaim(psl);
}

// 32 bits of the text's hash: they place it in the table and tell most unequal texts apart
// without comparing them.
uint32_t HashOf(std::string_view text) {
    size_t hash = std::hash<std::string_view>{}(text);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// Items of one list, for the duration of one call: an open-addressing table of their indices
// with each text's hash, in one zeroed allocation. A text costs at most 16 bytes here and no
// allocation of its own, where a hash set would take a node for each.
class ItemTable {
public:
    // `list` holds the items the table refers to; `expected` items fit without growth.
    ItemTable(const VLIBSZLIST *list, size_t expected) : list_(list) { Allocate(expected); }

    // Whether an item equal to `text` (of hash `hash`) is in the table.
    bool Contains(std::string_view text, uint32_t hash) const {
        for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
            uint64_t slot = slots_[at];
            if (slot == 0)
                return false;
            if (HashIn(slot) == hash && Equals(IndexIn(slot), text))
                return true;
        }
    }

    // Adds the list's item `index` unless an equal one is there already.
    void Add(int index) {
        const std::string_view text = list_->ppszItem[index];
        const uint32_t hash = HashOf(text);
        if (!Contains(text, hash))
            AddNew(index, hash);
    }

    // Adds the list's item `index`, known to have no equal in the table.
    void AddNew(int index, uint32_t hash) {
        if (2 * (used_ + 1) > mask_ + 1)
            Grow();
        Place(static_cast<uint64_t>(hash) << 32 | (static_cast<uint64_t>(index) + 1));
        ++used_;
    }

private:
    // A slot holds the hash and the index + 1; 0 is an empty slot.
    static uint32_t HashIn(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
    static int IndexIn(uint64_t slot) { return static_cast<int>((slot & 0xffffffffu) - 1); }

    bool Equals(int index, std::string_view text) const {
        return IsItem(list_->ppszItem[index], text);
    }

    // At most half full, so that a lookup takes a few probes.
    void Allocate(size_t expected) {
        size_t size = 16;
        while (size < 2 * expected)
            size *= 2;
        slots_.reset(new uint64_t[size]()); // zeroed: every slot empty
        mask_ = size - 1;
    }

    void Place(uint64_t slot) {
        size_t at = HashIn(slot) & mask_;
        while (slots_[at] != 0)
            at = (at + 1) & mask_;
        slots_[at] = slot;
    }

    void Grow() {
        std::unique_ptr<uint64_t[]> old = std::move(slots_);
        const size_t old_size = mask_ + 1;
        Allocate(old_size); // twice the slots
        for (size_t i = 0; i < old_size; ++i)
            if (old[i] != 0)
                Place(old[i]);
    }

    const VLIBSZLIST *list_;
    std::unique_ptr<uint64_t[]> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// Empties the list: no text needs its bytes counted, since the blocks go.
void RemoveEvery(VLIBSZLIST *psl) {
    psl->nCount = 0;
    store::Reclaim(psl);
}

// Keeps the items for which keep(item) is true, in order, giving back the others' bytes.
template <typename Keep> void KeepWhere(VLIBSZLIST *psl, Keep keep) {
    int out = 0;
    for (int i = 0; i < psl->nCount; ++i) {
        if (keep(psl->ppszItem[i]))
            psl->ppszItem[out++] = psl->ppszItem[i];
        else
            store::ReleaseText(psl, psl->ppszItem[i]);
    }
    psl->nCount = out;
    store::Reclaim(psl);
}

} // namespace

namespace varncore {

int SzListPushText(VLIBSZLIST **ppsl, std::string_view text) {
    if (!ppsl || !*ppsl) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    // The item is a C text: it ends at the first terminator, as a copy of text.data() would.
    return Insert(ppsl, text.substr(0, text.find('\0')), false);
}

} // namespace varncore

extern "C" {

VLIBSZLIST *VLIBCSzListAlloc(int nCapacity) {
    VLIBSZLIST *psl = store::NewList(std::clamp(nCapacity, kMinCapacity, kMaxInitialCapacity));
    if (!psl)
        VLIBCErrSetEx(ERR_NOMEM, kModule, __LINE__);
    return psl;
}

void VLIBCSzListFree(VLIBSZLIST *psl) {
    if (psl)
        store::DeleteList(psl);
}

char *VLIBCSzListGet(VLIBSZLIST *psl, int nIndex) {
    if (!psl || nIndex < 0 || nIndex >= psl->nCount) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return nullptr;
    }
    return psl->ppszItem[nIndex];
}

int VLIBCSzListPush(VLIBSZLIST **ppsl, const char *psz) {
    return InsertText(ppsl, psz, false);
}

int VLIBCSzListUnshift(VLIBSZLIST **ppsl, const char *psz) {
    return InsertText(ppsl, psz, true);
}

int VLIBCSzListShift(VLIBSZLIST *psl) {
    if (!psl || psl->nCount == 0) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return -1;
    }
    RemoveAt(psl, 0);
    return 0;
}

int VLIBCSzListRemove(VLIBSZLIST *psl, int nIndex) {
    if (!psl || nIndex < 0 || nIndex >= psl->nCount) {
        VLIBCErrSetEx(ERR_RANGE, kModule, __LINE__);
        return 0;
    }
    RemoveAt(psl, nIndex);
    return 1;
}

int VLIBCSzListRemoveAll(VLIBSZLIST *psl) {
    if (!psl) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, __LINE__);
        return -1;
    }
    RemoveEvery(psl);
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
        // The items held and those added: the other list's repeated items are added once.
        ItemTable held(psl,
                       static_cast<size_t>(psl->nCount) + static_cast<size_t>(pslOther->nCount));
        for (int i = 0; i < psl->nCount; ++i)
            held.Add(i);
        // Counted first: the other list may be this very list.
        int count = pslOther->nCount;
        for (int i = 0; i < count; ++i) {
            const std::string_view item = pslOther->ppszItem[i];
            const uint32_t hash = HashOf(item);
            if (held.Contains(item, hash))
                continue;
            if (Insert(ppsl, item, false, /*checked=*/true) != 0)
                return 0;
            held.AddNew(psl->nCount - 1, hash);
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
        RemoveEvery(psl);
        return 1;
    }
    try {
        ItemTable drop(pslOther, static_cast<size_t>(pslOther->nCount));
        for (int i = 0; i < pslOther->nCount; ++i)
            drop.Add(i);
        KeepWhere(psl, [&](const char *item) {
            const std::string_view text = item;
            return !drop.Contains(text, HashOf(text));
        });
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
        // fields added are kept in a table for the duration of the call, as the union does,
        // so that a long text is not compared with the whole list at every field.
        const bool unique = IsUnique(*ppsl);
        std::unique_ptr<ItemTable> held;
        if (unique) {
            held = std::make_unique<ItemTable>(*ppsl, static_cast<size_t>((*ppsl)->nCount) + 16);
            for (int i = 0; i < (*ppsl)->nCount; ++i)
                held->Add(i);
        }
        for (;;) {
            size_t at = text.find(sep);
            std::string_view field = text.substr(0, at);
            if (!unique) {
                if (Insert(ppsl, field, false) != 0)
                    return -1;
            } else if (uint32_t hash = HashOf(field); !held->Contains(field, hash)) {
                if (Insert(ppsl, field, false, /*checked=*/true) != 0)
                    return -1;
                held->AddNew((*ppsl)->nCount - 1, hash);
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

int VLIBCStrJoin(char **ppszItem, int nCount, const char *pszSep, char **ppszOut, size_t *pcbOut) {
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
