// Splitting and joining text, and the list operations built on them.
//
// Input: a separator choice byte, then the text. Checked: a split keeps every field (one more
// than there are separators), joining the fields with the same separator gives the text back,
// and union and subtraction with the split agree with a plain model of the lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "varncore.h"

namespace {

struct List {
    VLIBSZLIST *p = VLIBCSzListAlloc(4);
    ~List() { VLIBCSzListFree(p); }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < p->nCount; ++i)
            items.emplace_back(p->ppszItem[i]);
        return items;
    }
};

size_t Count(const std::string &text, const std::string &sep) {
    size_t n = 0;
    for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at + sep.size()))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kSeparators[] = {":", ",", "\\", "::", ", "};
    varnfuzz::Input in(data, size);
    std::string sep = kSeparators[in.Byte() % 5];
    std::string text = in.Text();

    List fields;
    if (!fields.p)
        varnfuzz::Fail("list not allocated");
    if (VLIBCStrSep(text.c_str(), sep.c_str(), &fields.p) < 0)
        varnfuzz::Fail("split failed", text);
    if (static_cast<size_t>(fields.p->nCount) != Count(text, sep) + 1)
        varnfuzz::Fail("split lost or invented a field", text);

    char *joined = nullptr;
    size_t cb = 0;
    if (VLIBCStrJoin(fields.p->ppszItem, fields.p->nCount, sep.c_str(), &joined, &cb) < 0)
        varnfuzz::Fail("join failed", text);
    bool same = joined && text == joined;
    std::free(joined);
    if (!same)
        varnfuzz::Fail("join of the split is not the text", text);

    // A second list from the rest of the input, as a set.
    List other;
    other.p->nOption = VLIBSZLIST_OPT_UNIQUE;
    std::string rest = in.Text();
    VLIBCStrSep(rest.c_str(), sep.c_str(), &other.p);
    other.p->nOption = 0;
    std::vector<std::string> other_items = other.Items();
    if (std::set<std::string>(other_items.begin(), other_items.end()).size() != other_items.size())
        varnfuzz::Fail("a set list holds an item twice", rest);

    std::vector<std::string> before = fields.Items();
    // Subtraction removes exactly the items found in the other list, keeping the order.
    std::vector<std::string> expected;
    for (const auto &item : before)
        if (std::find(other_items.begin(), other_items.end(), item) == other_items.end())
            expected.push_back(item);
    if (VLIBCSzListSub(fields.p, other.p, 0) == 0)
        varnfuzz::Fail("subtraction failed");
    if (fields.Items() != expected)
        varnfuzz::Fail("subtraction result", text);
    // Union into a set list adds only what is new.
    fields.p->nOption = VLIBSZLIST_OPT_UNIQUE;
    if (VLIBCSzListOr(&fields.p, other.p, 0) == 0)
        varnfuzz::Fail("union failed");
    fields.p->nOption = 0;
    for (const auto &item : other_items) {
        if (VLIBCSzListFind(fields.p, item.c_str()) < 0)
            varnfuzz::Fail("union lost an item", item);
        if (VLIBCSzListCaseFind(fields.p, item.c_str()) < 0)
            varnfuzz::Fail("case-insensitive find missed an exact item", item);
    }
    return 0;
}
