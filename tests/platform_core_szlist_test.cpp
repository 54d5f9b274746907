// libvarncore lists: set mode, union and subtraction, split and join, the reclaiming of removed
// items' bytes, and the poisoned gaps between items under AddressSanitizer.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNTEST_ASAN 1
#endif
#endif
#ifdef VARNTEST_ASAN
// The sanitizer runtime's count of the bytes allocated and not freed (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using varntest::SysRootTest;

class CoreSzListTest : public SysRootTest {};

std::vector<std::string> Items(const VLIBSZLIST *psl) {
    return std::vector<std::string>(psl->ppszItem, psl->ppszItem + psl->nCount);
}

VLIBSZLIST *ListOf(std::initializer_list<const char *> items) {
    VLIBSZLIST *psl = VLIBCSzListAlloc(4);
    for (const char *item : items)
        EXPECT_EQ(VLIBCSzListPush(&psl, item), 0);
    return psl;
}

TEST_F(CoreSzListTest, SetModeSkipsEqualItemsWhileOptionIsSet) {
    VLIBSZLIST *psl = VLIBCSzListAlloc(1);
    psl->nOption = VLIBSZLIST_OPT_UNIQUE;
    EXPECT_EQ(VLIBCSzListPush(&psl, "a"), 0);
    EXPECT_EQ(VLIBCSzListPush(&psl, "b"), 0);
    EXPECT_EQ(VLIBCSzListPush(&psl, "a"), 0);    // a successful no-op
    EXPECT_EQ(VLIBCSzListUnshift(&psl, "b"), 0); // so is this
    EXPECT_EQ(VLIBCSzListPush(&psl, "A"), 0);    // exact comparison
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"a", "b", "A"}));
    psl->nOption = 0;
    EXPECT_EQ(VLIBCSzListPush(&psl, "a"), 0);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"a", "b", "A", "a"}));
    EXPECT_EQ(VLIBCSzListFind(psl, "A"), 2);
    EXPECT_EQ(VLIBCSzListCaseFind(psl, "B"), 1);
    VLIBCSzListFree(psl);
}

TEST_F(CoreSzListTest, UnionAndSubtractionKeepOrder) {
    VLIBSZLIST *psl = ListOf({"c", "a"});
    VLIBSZLIST *other = ListOf({"b", "a", "d", "b"});
    EXPECT_NE(VLIBCSzListOr(&psl, other, 0), 0);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"c", "a", "b", "d"}));

    VLIBSZLIST *drop = ListOf({"a", "x", "d"});
    EXPECT_NE(VLIBCSzListSub(psl, drop, 0), 0);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(Items(drop), (std::vector<std::string>{"a", "x", "d"}));
    VLIBCSzListFree(psl);
    VLIBCSzListFree(other);
    VLIBCSzListFree(drop);
}

TEST_F(CoreSzListTest, SplitKeepsEmptyUntrimmedFieldsAndJoinRestoresThem) {
    VLIBSZLIST *psl = VLIBCSzListAlloc(4);
    const char text[] = " a,,b ,";
    ASSERT_EQ(VLIBCStrSep(text, ",", &psl), 0);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{" a", "", "b ", ""}));
    EXPECT_STREQ(text, " a,,b ,");

    char *joined = nullptr;
    size_t cb = 0;
    ASSERT_EQ(VLIBCStrJoin(psl->ppszItem, psl->nCount, ":", &joined, &cb), 0);
    EXPECT_STREQ(joined, " a::b :");
    EXPECT_EQ(cb, 7u);
    std::free(joined);

    ASSERT_EQ(VLIBCStrJoin(psl->ppszItem, 0, ":", &joined, &cb), 0);
    EXPECT_STREQ(joined, "");
    EXPECT_EQ(cb, 0u);
    std::free(joined);
    VLIBCSzListFree(psl);
}

// Splitting into a list in set mode adds each field once, in order of first appearance,
// and no field equal to an item the list already held; the text stays as it was.
TEST_F(CoreSzListTest, SplitIntoASetAddsEachNewFieldOnce) {
    struct SplitCase {
        const char *what;
        std::vector<std::string> held;
        const char *text;
        std::vector<std::string> after;
    };
    const SplitCase cases[] = {
        {"repeated fields", {}, "b,a,b,,c,a,", {"b", "a", "", "c"}},
        {"fields already held", {"a", "x"}, "x,b,a,b", {"a", "x", "b"}},
        {"exact comparison", {"A"}, "a,A, a", {"A", "a", " a"}},
        {"one field", {"a"}, "a", {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBSZLIST *psl = VLIBCSzListAlloc(4);
        for (const auto &item : c.held)
            ASSERT_EQ(VLIBCSzListPush(&psl, item.c_str()), 0);
        psl->nOption = VLIBSZLIST_OPT_UNIQUE;
        const std::string text = c.text;
        ASSERT_EQ(VLIBCStrSep(text.c_str(), ",", &psl), 0);
        EXPECT_EQ(Items(psl), c.after);
        EXPECT_EQ(text, c.text);
        psl->nOption = 0;
        ASSERT_EQ(VLIBCStrSep("a,a", ",", &psl), 0);
        EXPECT_EQ(psl->nCount, static_cast<int>(c.after.size()) + 2) << "list mode again";
        VLIBCSzListFree(psl);
    }
}

// The capacity is a hint: a list takes a small array first and grows from there, at either
// end, keeping every item in order whatever the hint said.
TEST_F(CoreSzListTest, ListsGrowPastTheirFirstArrayWhateverTheHint) {
    for (int hint : {0, 1, 63, 64, 65, 1024, 100000}) {
        SCOPED_TRACE(hint);
        VLIBSZLIST *psl = VLIBCSzListAlloc(hint);
        ASSERT_NE(psl, nullptr);
        EXPECT_EQ(psl->nCount, 0);
        std::vector<std::string> expected;
        for (int i = 0; i < 1500; ++i) {
            std::string item = "item" + std::to_string(i);
            if (i % 3 == 0) {
                ASSERT_EQ(VLIBCSzListUnshift(&psl, item.c_str()), 0);
                expected.insert(expected.begin(), item);
            } else {
                ASSERT_EQ(VLIBCSzListPush(&psl, item.c_str()), 0);
                expected.push_back(item);
            }
        }
        EXPECT_GE(psl->nCapacity, psl->nCount);
        EXPECT_EQ(Items(psl), expected);
        VLIBCSzListFree(psl);
    }
}

// The union, the subtraction and the split into a set compare whole texts as they stand at the
// call: items a caller has shortened in place, empty texts, prefixes, repeated items on
// either side and the same list on both sides.
TEST_F(CoreSzListTest, WholeListOperationsCompareTheTextsAsTheyStand) {
    enum Op { kOr, kSub, kSep, kOrSelf, kSubSelf };
    struct Case {
        const char *what;
        Op op;
        std::vector<std::string> items;
        int shorten;                    // index of an item cut to its first two characters, or -1
        std::vector<std::string> other; // the other list, or the split's text as one item
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"union: repeated on both sides",
         kOr,
         {"a", "b", "a"},
         -1,
         {"c", "a", "c", "b", "d"},
         {"a", "b", "a", "c", "d"}},
        {"union: a shortened item", kOr, {"abc", "x"}, 0, {"ab", "abc"}, {"ab", "x", "abc"}},
        {"union: prefixes and empty texts",
         kOr,
         {"ab"},
         -1,
         {"a", "", "abc", "", "ab"},
         {"ab", "a", "", "abc"}},
        {"union: with itself", kOrSelf, {"a", "a", "b"}, -1, {}, {"a", "a", "b"}},
        {"subtraction: repeated on both sides",
         kSub,
         {"a", "b", "a", "c", "b"},
         -1,
         {"b", "b", "a"},
         {"c"}},
        {"subtraction: a shortened item", kSub, {"abc", "ab", "x"}, 0, {"ab"}, {"x"}},
        {"subtraction: a shortened item kept", kSub, {"abc", "x"}, 0, {"abc"}, {"ab", "x"}},
        {"subtraction: prefixes and empty texts",
         kSub,
         {"a", "", "ab", "abc"},
         -1,
         {"ab", ""},
         {"a", "abc"}},
        {"subtraction: of itself", kSubSelf, {"a", "b"}, -1, {}, {}},
        {"split: a shortened item", kSep, {"abc"}, 0, {"abc,ab,a"}, {"ab", "abc", "a"}},
        {"split: repeated and empty fields", kSep, {""}, -1, {",x,,x,y"}, {"", "x", "y"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBSZLIST *psl = VLIBCSzListAlloc(4);
        for (const std::string &item : c.items)
            ASSERT_EQ(VLIBCSzListPush(&psl, item.c_str()), 0);
        if (c.shorten >= 0)
            psl->ppszItem[c.shorten][2] = '\0';
        VLIBSZLIST *other = VLIBCSzListAlloc(4);
        for (const std::string &item : c.other)
            ASSERT_EQ(VLIBCSzListPush(&other, item.c_str()), 0);
        switch (c.op) {
        case kOr:
            EXPECT_EQ(VLIBCSzListOr(&psl, other, 0), 1);
            break;
        case kOrSelf:
            EXPECT_EQ(VLIBCSzListOr(&psl, psl, 0), 1);
            break;
        case kSub:
            EXPECT_EQ(VLIBCSzListSub(psl, other, 0), 1);
            break;
        case kSubSelf:
            EXPECT_EQ(VLIBCSzListSub(psl, psl, 0), 1);
            break;
        case kSep:
            psl->nOption = VLIBSZLIST_OPT_UNIQUE;
            EXPECT_EQ(VLIBCStrSep(c.other[0].c_str(), ",", &psl), 0);
            break;
        }
        EXPECT_EQ(Items(psl), c.after);
        VLIBCSzListFree(psl);
        VLIBCSzListFree(other);
    }
}

// Large operands, with the tables growing from a small start (the split cannot know its
// fields ahead) and many texts that share long prefixes.
TEST_F(CoreSzListTest, WholeListOperationsOverManyItemsKeepTheFirstOfEach) {
    constexpr int kNames = 20000;
    auto name = [](int i) { return "DOMAIN\\user-with-a-long-common-prefix-" + std::to_string(i); };
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < kNames; ++i) {
        text += (i ? "," : "") + name(i % (kNames / 2)); // every name twice
        if (i < kNames / 2)
            expected.push_back(name(i));
    }
    VLIBSZLIST *set = VLIBCSzListAlloc(4);
    set->nOption = VLIBSZLIST_OPT_UNIQUE;
    ASSERT_EQ(VLIBCStrSep(text.c_str(), ",", &set), 0);
    set->nOption = 0;
    EXPECT_EQ(Items(set), expected);

    VLIBSZLIST *list = VLIBCSzListAlloc(4);
    ASSERT_EQ(VLIBCStrSep(text.c_str(), ",", &list), 0);
    ASSERT_EQ(list->nCount, kNames);
    VLIBSZLIST *merged = VLIBCSzListAlloc(4);
    ASSERT_EQ(VLIBCSzListOr(&merged, list, 0), 1);
    EXPECT_EQ(Items(merged), expected);

    VLIBSZLIST *odd = VLIBCSzListAlloc(4);
    std::vector<std::string> even;
    for (int i = 0; i < kNames / 2; ++i) {
        if (i % 2)
            ASSERT_EQ(VLIBCSzListPush(&odd, name(i).c_str()), 0);
        else
            even.push_back(name(i));
    }
    ASSERT_EQ(VLIBCSzListSub(merged, odd, 0), 1);
    EXPECT_EQ(Items(merged), even);
    for (VLIBSZLIST *psl : {set, list, merged, odd})
        VLIBCSzListFree(psl);
}

// Not a timing test: with 100,000 items a quadratic union or subtraction would take minutes.
TEST_F(CoreSzListTest, UnionAndSubtractionOfLargeListsFinish) {
    constexpr int kItems = 100000;
    VLIBSZLIST *psl = VLIBCSzListAlloc(1024);
    VLIBSZLIST *other = VLIBCSzListAlloc(1024);
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(VLIBCSzListPush(&psl, ("user" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(VLIBCSzListPush(&other, ("user" + std::to_string(i + kItems / 2)).c_str()), 0);
    }
    ASSERT_NE(VLIBCSzListOr(&psl, other, 0), 0);
    ASSERT_EQ(psl->nCount, kItems + kItems / 2);
    EXPECT_STREQ(psl->ppszItem[kItems], ("user" + std::to_string(kItems)).c_str());

    ASSERT_NE(VLIBCSzListSub(psl, other, 0), 0);
    ASSERT_EQ(psl->nCount, kItems / 2);
    EXPECT_STREQ(psl->ppszItem[0], "user0");
    EXPECT_STREQ(psl->ppszItem[kItems / 2 - 1], ("user" + std::to_string(kItems / 2 - 1)).c_str());
    VLIBCSzListFree(psl);
    VLIBCSzListFree(other);
}

// Bytes in use on the heap, as the allocator in use counts them.
long HeapInUse() {
#ifdef VARNTEST_ASAN
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

// Whether HeapInUse follows the library's allocations (valgrind's allocator, which replaces the
// C library's, reports none).
bool HeapFiguresFollowAllocations() {
    const long before = HeapInUse();
    VLIBSZLIST *psl = VLIBCSzListAlloc(1);
    const std::string large(1 << 20, 'x');
    EXPECT_EQ(VLIBCSzListPush(&psl, large.c_str()), 0);
    const bool follows = HeapInUse() - before >= static_cast<long>(large.size());
    VLIBCSzListFree(psl);
    return follows;
}

// A removed item's bytes stay until the list is emptied or compacted: whatever the order of
// the removals, and also when the caller shortened the items before removing them, the texts
// never take more than twice the heap of the items held (plus a block and the compaction's
// floor), the items stay as they were, and an emptied list keeps no more than its array and
// one block.
TEST_F(CoreSzListTest, RemovedItemsBytesNeverOutweighTheHeldOnes) {
    if (!HeapFiguresFollowAllocations())
        GTEST_SKIP() << "the allocator in use reports no heap figures (valgrind replaces it)";
    constexpr int kItems = 4000;
    constexpr long kAllowance = 128 * 1024; // one block, the floor, the allocator's rounding
    auto nth = [](int i) {
        std::string item = "item-" + std::to_string(i) + "-";
        item.resize(500, 'x');
        return item;
    };
    // The model holds the numbers of the items, in a vector reserved ahead: it takes no heap
    // while the list's is measured.
    using Model = std::vector<int>;
    auto texts_of = [&](const Model &model, bool shortened) {
        std::vector<std::string> texts;
        for (int i : model)
            texts.push_back(shortened ? nth(i).substr(0, 1) : nth(i));
        return texts;
    };
    auto remove_at = [](VLIBSZLIST *psl, Model &model, int index) {
        ASSERT_EQ(VLIBCSzListRemove(psl, index), 1);
        model.erase(model.begin() + index);
    };
    using Removal = std::function<void(VLIBSZLIST *, Model &, int step)>;
    struct Case {
        const char *what;
        bool shorten; // every item cut to its first character before the removals
        Removal removal;
    };
    const Case cases[] = {
        {"from the front", false,
         [](VLIBSZLIST *psl, Model &model, int) {
             ASSERT_EQ(VLIBCSzListShift(psl), 0);
             model.erase(model.begin());
         }},
        {"from the back", false,
         [&](VLIBSZLIST *psl, Model &model, int) { remove_at(psl, model, psl->nCount - 1); }},
        {"scattered", false,
         [&](VLIBSZLIST *psl, Model &model, int step) {
             remove_at(psl, model, static_cast<int>(step * 7919L % psl->nCount));
         }},
        {"scattered, shortened first", true,
         [&](VLIBSZLIST *psl, Model &model, int step) {
             remove_at(psl, model, static_cast<int>(step * 7919L % psl->nCount));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBSZLIST *psl = VLIBCSzListAlloc(kItems);
        Model model;
        model.reserve(kItems);
        const long empty = HeapInUse();
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(VLIBCSzListPush(&psl, nth(i).c_str()), 0);
            model.push_back(i);
        }
        const long array = static_cast<long>(psl->nCapacity) * static_cast<long>(sizeof(char *));
        auto texts = [&] { return HeapInUse() - empty - array; };
        const long full = texts();
        ASSERT_GT(full, kItems * 500L);
        if (c.shorten)
            for (int i = 0; i < kItems; ++i)
                psl->ppszItem[i][1] = '\0';
        long worst = 0; // the most the texts took beyond their bound
        for (int step = 0; psl->nCount > kItems / 100; ++step) {
            ASSERT_NO_FATAL_FAILURE(c.removal(psl, model, step));
            if (step % 50 == 0)
                worst = std::max(worst, texts() - (2 * full / kItems * psl->nCount + kAllowance));
        }
        EXPECT_LE(worst, 0) << "bytes beyond twice the items held";
        EXPECT_LT(texts(), full / 10) << "the removed items' bytes stayed";
        ASSERT_EQ(Items(psl), texts_of(model, c.shorten));

        while (psl->nCount > 0)
            ASSERT_NO_FATAL_FAILURE(c.removal(psl, model, 0));
        EXPECT_LE(texts(), kAllowance) << "an emptied list keeps its blocks";
        ASSERT_EQ(VLIBCSzListPush(&psl, "again"), 0);
        EXPECT_EQ(Items(psl), std::vector<std::string>{"again"});
        VLIBCSzListFree(psl);
    }

    // One subtraction of nine items in ten.
    VLIBSZLIST *drop = VLIBCSzListAlloc(kItems);
    for (int i = 0; i < kItems; ++i) {
        if (i % 10 != 0) {
            ASSERT_EQ(VLIBCSzListPush(&drop, nth(i).c_str()), 0);
        }
    }
    VLIBSZLIST *psl = VLIBCSzListAlloc(kItems);
    const long empty = HeapInUse();
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(VLIBCSzListPush(&psl, nth(i).c_str()), 0);
    const long array = static_cast<long>(psl->nCapacity) * static_cast<long>(sizeof(char *));
    const long full = HeapInUse() - empty - array;
    ASSERT_EQ(VLIBCSzListSub(psl, drop, 0), 1);
    EXPECT_LE(HeapInUse() - empty - array, 2 * full / kItems * psl->nCount + kAllowance);
    Model kept;
    for (int i = 0; i < kItems; i += 10)
        kept.push_back(i);
    EXPECT_EQ(Items(psl), texts_of(kept, false));
    VLIBCSzListFree(psl);
    VLIBCSzListFree(drop);
}

// Under AddressSanitizer the list poisons every byte of its blocks that is not an item's text,
// so a write or read that runs from one item into the next, or reads through a removed item,
// is reported as between two heap blocks; what stays within an item (reading it whole,
// shortening it) is not.
TEST_F(CoreSzListTest, AnOverrunFromOneItemIntoTheNextIsReported) {
#ifndef VARNTEST_ASAN
    GTEST_SKIP() << "built without AddressSanitizer, which alone sees poisoned gaps between items: "
                    "scripts/sanitize runs this test";
#else
    struct Case {
        const char *what;
        std::vector<const char *> items;
        std::function<void(VLIBSZLIST *)> misuse;
    };
    const Case cases[] = {
        {"a write past the terminator",
         {"abc", "def"},
         [](VLIBSZLIST *psl) { static_cast<volatile char *>(psl->ppszItem[0])[4] = 'x'; }},
        {"a write past a text that fills its granule",
         {"abcdefg", "hij"},
         [](VLIBSZLIST *psl) { static_cast<volatile char *>(psl->ppszItem[0])[8] = 'x'; }},
        {"a copy one character too long",
         {"abc", "def"},
         [](VLIBSZLIST *psl) { std::strcpy(psl->ppszItem[0], "abcd"); }},
        {"a read past the last item",
         {"abc"},
         [](VLIBSZLIST *psl) {
             volatile char c = static_cast<volatile char *>(psl->ppszItem[0])[4];
             (void)c;
         }},
        {"a read through a removed item",
         {"abc", "def"},
         [](VLIBSZLIST *psl) {
             volatile char *removed = psl->ppszItem[0];
             VLIBCSzListShift(psl);
             volatile char c = removed[0];
             (void)c;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBSZLIST *psl = VLIBCSzListAlloc(4);
        for (const char *item : c.items)
            ASSERT_EQ(VLIBCSzListPush(&psl, item), 0);
        // Within the items nothing is reported.
        for (int i = 0; i < psl->nCount; ++i) {
            EXPECT_STREQ(psl->ppszItem[i], c.items[static_cast<size_t>(i)]);
            psl->ppszItem[i][std::strlen(psl->ppszItem[i]) - 1] = '\0';
        }
        EXPECT_DEATH(c.misuse(psl), "AddressSanitizer: (use-after-poison|heap-use-after-free)");
        VLIBCSzListFree(psl);
    }
#endif
}

} // namespace
