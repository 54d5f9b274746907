// libvarncore lists: set mode, union and subtraction, split and join.
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"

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
    EXPECT_EQ(VLIBCSzListPush(&psl, "a"), 0);     // a successful no-op
    EXPECT_EQ(VLIBCSzListUnshift(&psl, "b"), 0);  // so is this
    EXPECT_EQ(VLIBCSzListPush(&psl, "A"), 0);     // exact comparison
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

} // namespace
