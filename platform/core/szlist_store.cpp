// The storage of a string list.
//
// Where the bookkeeping lives. The list struct (nCount, nCapacity, nOption, ppszItem) is part
// of the ABI and has no room to spare, so the list's store follows it in the allocation the
// caller's pointer names:
//
//     [nCount nCapacity nOption ppszItem][Store]     [item 0][item 1] ... [item nCapacity - 1]
//      ^ the caller's VLIBSZLIST *                    ^ ppszItem
//
// Callers see the four fields where they always were. They hold a list by its pointer and
// never copy the struct (the adding operations may replace it: that is why they take its
// address). Every pointer the list keeps names the start of an allocation, so a leak checker
// finds the item array and the blocks reachable from a list a program still holds. A header in
// front of the item array would leave ppszItem pointing inside its allocation (a leak checker
// then reports every array as possibly lost), and a side table keyed by the list would cost a
// lock and a lookup in every call. Only lists made by VLIBCSzListAlloc have a store: the
// operations that only read a list (the other list of a union or a subtraction, a find, a
// join) never touch it, so a caller may still hand them a list of its own making.
//
// The texts. Each is copied into the newest of the list's blocks behind a header that holds
// its size (its length and terminator, as copied), one byte for a text of up to 127 bytes:
//
//     [size][text\0][size][text\0] ...
//
// so a removal knows how many bytes it leaves behind, also when the caller has shortened the
// text in place. A removed text's bytes stay in their block until the list is emptied, when
// the blocks are let go, or compacted: once the removed bytes outweigh the bytes held and
// exceed kCompactFloor, the texts held are copied, in list order, into one new block and the
// old blocks are freed. So the removed bytes never exceed the held ones (or the floor), and a
// compaction, linear in the bytes held, is paid for by at least as many bytes removed since
// the last one.
//
// A compaction moves the texts that stay: after a removal a caller reads the items afresh
// from ppszItem (varncore.h). Appending never moves a text.
//
// Under AddressSanitizer every byte of a block that is not a held text is poisoned: the
// headers, the free space, removed texts, and the padding that starts each text on a shadow
// granule of its own. An overrun from one text into the next, or a read through a removed
// item, is reported as it would be between two heap blocks.
//
// The list and its blocks come from the nothrow operator new, so that a program replacing it
// sees, and may fail, each of them (tests/reliability_alloc_test.cpp). The item array grows
// with realloc, which may extend it where it lies instead of copying it beside the old one.
#include "szlist_store.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VARNCORE_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNCORE_POISON 1
#endif
#endif
#ifdef VARNCORE_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace varncore::szlist {
namespace {

#ifdef VARNCORE_POISON
// A text starts on a shadow granule of its own, so that the bytes after it can be poisoned.
constexpr size_t kGranule = 8;
void Poison(const void *at, size_t bytes) {
    __asan_poison_memory_region(at, bytes);
}
void Unpoison(const void *at, size_t bytes) {
    __asan_unpoison_memory_region(at, bytes);
}
#else
constexpr size_t kGranule = 1;
void Poison(const void *, size_t) {}
void Unpoison(const void *, size_t) {}
#endif

size_t RoundUp(size_t bytes) {
    return (bytes + kGranule - 1) / kGranule * kGranule;
}

// A text's header: its size in groups of seven bits, written backwards from the text: the byte
// just before the text holds the lowest group, and its top bit is set when another group
// precedes it. Under AddressSanitizer the header fills whole granules, so that poisoning it
// never touches a text.
constexpr size_t kMaxSizeBytes = 8; // 56 bits
static_assert(kMaxSizeBytes % kGranule == 0);

// Blocks double from the first to the largest; a text too large for a quarter of the largest
// gets a block of its own, so that no block ends in a large unused tail.
constexpr size_t kFirstBlock = 256;
constexpr size_t kLargestBlock = 64 * 1024;
constexpr size_t kLargeText = kLargestBlock / 4;
// Removed bytes below this are never compacted: a small list does not copy itself at every
// other removal.
constexpr size_t kCompactFloor = 4 * 1024;
// Larger texts are refused: their sizes would not fit a header.
constexpr size_t kMaxText = size_t{1} << (7 * kMaxSizeBytes);

void *Allocate(size_t bytes) {
    return ::operator new(bytes, std::nothrow);
}
void Release(void *memory) {
    ::operator delete(memory);
}

struct Block {
    Block *next;     // the block made before this one
    size_t capacity; // bytes of text space after this header
    char *Bytes() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(Block) % kGranule == 0);

struct Store {
    Block *blocks = nullptr; // the newest first
    char *cursor = nullptr;  // the newest block's first free byte
    char *end = nullptr;     // the newest block's end
    size_t held = 0;         // bytes of the texts in the item array, headers included
    size_t removed = 0;      // bytes of removed texts still in the blocks
};

// A list as VLIBCSzListAlloc makes it: the caller's struct first, so that a pointer to the one
// is a pointer to the other.
struct ListAllocation {
    VLIBSZLIST list;
    Store store;
};
static_assert(offsetof(ListAllocation, list) == 0);

Store &StoreOf(VLIBSZLIST *psl) {
    return reinterpret_cast<ListAllocation *>(psl)->store;
}

size_t HeaderBytes(size_t size) {
    size_t bytes = 1;
    while (size >>= 7)
        ++bytes;
    return RoundUp(bytes);
}

// The bytes a text of `size` bytes takes in its block, header included.
size_t Footprint(size_t size) {
    return HeaderBytes(size) + RoundUp(size);
}

// While it lives, the bytes before `text` that may hold its header can be read and written.
// Without AddressSanitizer they always can, and it does nothing.
class HeaderAccess {
public:
    explicit HeaderAccess(const char *text) : bytes_(text - kMaxSizeBytes) {
        if (kGranule > 1)
            Unpoison(bytes_, kMaxSizeBytes);
    }
    ~HeaderAccess() {
        if (kGranule > 1)
            Poison(bytes_, kMaxSizeBytes);
    }
    HeaderAccess(const HeaderAccess &) = delete;
    HeaderAccess &operator=(const HeaderAccess &) = delete;

private:
    const char *bytes_;
};

void WriteSize(char *text, size_t size) {
    HeaderAccess access(text);
    auto at = reinterpret_cast<unsigned char *>(text);
    do {
        const unsigned char group = size & 0x7f;
        size >>= 7;
        *--at = size ? group | 0x80 : group;
    } while (size);
}

size_t SizeOf(const char *text) {
    HeaderAccess access(text);
    auto at = reinterpret_cast<const unsigned char *>(text);
    size_t size = 0;
    for (int shift = 0;; shift += 7) {
        const unsigned char group = *--at;
        size |= static_cast<size_t>(group & 0x7f) << shift;
        if (!(group & 0x80))
            return size;
    }
}

// A block of `capacity` bytes of text space, all poisoned; null when it cannot be had.
Block *NewBlock(size_t capacity) {
    auto block = static_cast<Block *>(Allocate(sizeof(Block) + capacity));
    if (!block)
        return nullptr;
    block->next = nullptr;
    block->capacity = capacity;
    Poison(block->Bytes(), capacity);
    return block;
}

void FreeBlocks(Block *block) {
    while (block) {
        Block *next = block->next;
        Unpoison(block->Bytes(), block->capacity);
        Release(block);
        block = next;
    }
}

// Where `footprint` bytes go: the newest block's free space, a new block, or for a large text
// a block of its own behind the newest, whose free space stays in use. Null when no block can
// be had.
char *Place(Store &store, size_t footprint) {
    if (footprint <= static_cast<size_t>(store.end - store.cursor)) {
        char *at = store.cursor;
        store.cursor += footprint;
        return at;
    }
    if (footprint > kLargeText && store.blocks) {
        Block *own = NewBlock(footprint);
        if (!own)
            return nullptr;
        own->next = store.blocks->next;
        store.blocks->next = own;
        return own->Bytes();
    }
    size_t capacity = store.blocks ? 2 * store.blocks->capacity : kFirstBlock;
    capacity = std::max(std::clamp(capacity, kFirstBlock, kLargestBlock), footprint);
    Block *block = NewBlock(capacity);
    if (!block)
        return nullptr;
    block->next = store.blocks;
    store.blocks = block;
    store.cursor = block->Bytes() + footprint;
    store.end = block->Bytes() + capacity;
    return block->Bytes();
}

// Writes a text of `size` bytes (terminator included) at `at`; the text.
char *WriteText(char *at, const char *text, size_t size) {
    char *copy = at + HeaderBytes(size);
    WriteSize(copy, size);
    Unpoison(copy, size);
    std::memcpy(copy, text, size - 1);
    copy[size - 1] = '\0';
    return copy;
}

// Lets every block go but the newest, when it is an ordinary one, which the next texts reuse.
void Empty(Store &store) {
    Block *kept = store.blocks;
    if (kept && kept->capacity > kLargestBlock)
        kept = nullptr;
    FreeBlocks(kept ? kept->next : store.blocks);
    store = Store{};
    if (kept) {
        kept->next = nullptr;
        Poison(kept->Bytes(), kept->capacity);
        store.blocks = kept;
        store.cursor = kept->Bytes();
        store.end = kept->Bytes() + kept->capacity;
    }
}

// Copies the texts held, in list order and as they stand, into one block of their exact size,
// and frees the old blocks. When the block cannot be had, nothing changes.
void Compact(VLIBSZLIST *psl, Store &store) {
    size_t bytes = 0;
    for (int i = 0; i < psl->nCount; ++i)
        bytes += Footprint(std::strlen(psl->ppszItem[i]) + 1);
    Block *block = NewBlock(bytes);
    if (!block)
        return;
    char *at = block->Bytes();
    for (int i = 0; i < psl->nCount; ++i) {
        const size_t size = std::strlen(psl->ppszItem[i]) + 1;
        psl->ppszItem[i] = WriteText(at, psl->ppszItem[i], size);
        at += Footprint(size);
    }
    FreeBlocks(store.blocks);
    store.blocks = block;
    store.cursor = store.end = at;
    store.held = bytes;
    store.removed = 0;
}

} // namespace

VLIBSZLIST *NewList(int capacity) {
    auto allocation = new (std::nothrow) ListAllocation{};
    if (!allocation)
        return nullptr;
    const int slots = capacity > 0 ? capacity : 1;
    allocation->list.ppszItem =
        static_cast<char **>(std::malloc(static_cast<size_t>(slots) * sizeof(char *)));
    if (!allocation->list.ppszItem) {
        delete allocation;
        return nullptr;
    }
    allocation->list.nCapacity = slots;
    return &allocation->list;
}

void DeleteList(VLIBSZLIST *psl) {
    FreeBlocks(StoreOf(psl).blocks);
    std::free(psl->ppszItem);
    delete reinterpret_cast<ListAllocation *>(psl);
}

bool ReserveItems(VLIBSZLIST *psl, int needed) {
    if (needed <= psl->nCapacity)
        return true;
    long long capacity = std::max(psl->nCapacity, 16);
    while (capacity < needed)
        capacity *= 2;
    capacity = std::min(capacity, 0x7fffffffLL);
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

char *CopyText(VLIBSZLIST *psl, std::string_view text) {
    if (text.size() >= kMaxText)
        return nullptr;
    Store &store = StoreOf(psl);
    const size_t size = text.size() + 1;
    char *at = Place(store, Footprint(size));
    if (!at)
        return nullptr;
    store.held += Footprint(size);
    return WriteText(at, text.data(), size);
}

void ReleaseText(VLIBSZLIST *psl, char *text) {
    Store &store = StoreOf(psl);
    const size_t size = SizeOf(text);
    const size_t footprint = Footprint(size);
    Poison(text - HeaderBytes(size), footprint);
    store.held -= footprint;
    store.removed += footprint;
}

void Reclaim(VLIBSZLIST *psl) {
    Store &store = StoreOf(psl);
    if (psl->nCount == 0)
        Empty(store);
    else if (store.removed > store.held && store.removed > kCompactFloor)
        Compact(psl, store);
}

} // namespace varncore::szlist
