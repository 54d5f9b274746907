// The platform's string list over N items: appending N rule lines, splitting a text of N names,
// the union of N names into an empty list, subtracting N/10 of N names, and reading a file of
// N lines. Each call makes its list and frees it again, so the figures include what the list
// costs to let go.
//
// The physical floor owns the same texts in plain memory: one buffer holding them all and an
// array of pointers, made and freed in the call (for the subtraction: the N pointers filtered
// through a hash set of the dropped texts). The contract floor is the physical one: a list
// operation is itself a platform call.
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "bench.h"

namespace varnbench {
namespace {

constexpr char kLineFile[] = "/usr/varn/etc/lines.conf";

// The texts of a list: N rule lines, as the rule file holds them.
std::vector<std::string> RuleTexts(long count) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i)
        texts.push_back(i % 4 == 3 ? "group:" + std::to_string(5000 + i) + ":/public/in"
                                   : "user:" + std::to_string(Uid(i)) + ":/home");
    return texts;
}

std::vector<std::string> Names(long count) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i)
        names.push_back(UserName(i));
    return names;
}

// The physical floor of owning `texts`: their bytes copied into one buffer, and an array of
// pointers to them; both freed on return. The number of texts owned.
long OwnCopies(const std::vector<std::string> &texts) {
    size_t total = 0;
    for (const std::string &text : texts)
        total += text.size() + 1;
    auto buffer = std::make_unique<char[]>(total);
    auto items = std::make_unique<char *[]>(texts.size());
    char *at = buffer.get();
    for (size_t i = 0; i < texts.size(); ++i) {
        std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
        items[i] = at;
        at += texts[i].size() + 1;
    }
    return static_cast<long>(texts.size());
}

// The physical floor of owning the `separator`-ended pieces of `text` (the last may end
// without one): the text copied into one buffer, each separator made a terminator, and an
// array of pointers to the pieces. The number of pieces.
long OwnPieces(std::string_view text, char separator) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.data(), text.size());
    buffer[text.size()] = '\0';
    std::vector<char *> items;
    items.reserve(text.size() / 8 + 1);
    char *begin = buffer.get();
    char *end = begin + text.size();
    for (char *at = begin; at < end;) {
        char *stop = static_cast<char *>(std::memchr(at, separator, static_cast<size_t>(end - at)));
        if (!stop)
            stop = end;
        *stop = '\0';
        items.push_back(at);
        at = stop + 1;
    }
    return static_cast<long>(items.size());
}

// A new list of `texts`; null when it could not be made whole.
List ListOf(const std::vector<std::string> &texts) {
    List list = NewList();
    VLIBSZLIST *raw = list.release();
    for (const std::string &text : texts)
        if (raw && VLIBCSzListPush(&raw, text.c_str()) != 0)
            VLIBCSzListFree(std::exchange(raw, nullptr));
    list.reset(raw);
    return list;
}

template <typename Fill> bool WithNewList(Fill fill) {
    List list = NewList();
    VLIBSZLIST *raw = list.release();
    bool ok = raw && fill(&raw);
    list.reset(raw);
    return ok;
}

void Push(const Context &context, std::vector<Case> &cases) {
    auto texts = std::make_shared<std::vector<std::string>>();
    Case c;
    c.name = "VLIBCSzListPush";
    c.prepare = [=] {
        *texts = RuleTexts(context.size);
        return std::string();
    };
    c.op = [=](Result &) {
        return WithNewList([&](VLIBSZLIST **list) {
            for (const std::string &text : *texts)
                if (VLIBCSzListPush(list, text.c_str()) != 0)
                    return false;
            return (*list)->nCount == context.size;
        });
    };
    c.physical = c.contract = [=](Result &) { return OwnCopies(*texts) == context.size; };
    cases.push_back(std::move(c));
}

void Split(const Context &context, std::vector<Case> &cases) {
    auto text = std::make_shared<std::string>();
    Case c;
    c.name = "VLIBCStrSep";
    c.prepare = [=] {
        text->clear();
        for (const std::string &name : Names(context.size))
            *text += (text->empty() ? "" : ",") + name;
        return std::string();
    };
    c.op = [=](Result &) {
        return WithNewList([&](VLIBSZLIST **list) {
            return VLIBCStrSep(text->c_str(), ",", list) == 0 && (*list)->nCount == context.size;
        });
    };
    c.physical = c.contract = [=](Result &) { return OwnPieces(*text, ',') == context.size; };
    cases.push_back(std::move(c));
}

void Union(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::vector<std::string> names;
        List list;
    };
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VLIBCSzListOr";
    c.prepare = [=] {
        d->names = Names(context.size);
        d->list = ListOf(d->names);
        return d->list ? std::string() : std::string("the names' list was not made");
    };
    c.op = [=](Result &) {
        return WithNewList([&](VLIBSZLIST **list) {
            return VLIBCSzListOr(list, d->list.get(), 0) != 0 && (*list)->nCount == context.size;
        });
    };
    c.physical = c.contract = [=](Result &) { return OwnCopies(d->names) == context.size; };
    cases.push_back(std::move(c));
}

void Subtraction(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::vector<std::string> names;
        List list, drop;
    };
    auto d = std::make_shared<Data>();
    const long kept = context.size - context.size / 10;
    Case c;
    c.name = "VLIBCSzListSub";
    c.prepare = [=] {
        d->names = Names(context.size);
        std::vector<std::string> dropped;
        for (long i = 0; i < context.size; i += 10)
            dropped.push_back(d->names[static_cast<size_t>(i)]);
        d->drop = ListOf(dropped);
        return d->drop ? std::string() : std::string("the dropped names' list was not made");
    };
    // A fresh list of the N names before every call, outside the timing.
    c.restore = [=] {
        d->list = ListOf(d->names);
        return d->list ? std::string() : std::string("the list was not made");
    };
    c.op = [=](Result &) {
        return VLIBCSzListSub(d->list.get(), d->drop.get(), 0) != 0 && d->list->nCount == kept;
    };
    c.physical = c.contract = [=](Result &) {
        std::unordered_set<std::string_view> dropped;
        dropped.reserve(static_cast<size_t>(d->drop->nCount));
        for (int i = 0; i < d->drop->nCount; ++i)
            dropped.insert(d->drop->ppszItem[i]);
        std::vector<const char *> items(d->list->ppszItem, d->list->ppszItem + d->list->nCount);
        size_t out = 0;
        for (const char *item : items)
            if (!dropped.count(item))
                items[out++] = item;
        return static_cast<long>(out) == kept;
    };
    cases.push_back(std::move(c));
}

void FileLines(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::string path, content;
        std::vector<char> buffer;
    };
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VLIBCFileReadLines";
    c.watched = RootPath(context, kLineFile);
    c.prepare = [=] {
        d->path = RootPath(context, kLineFile);
        d->content = JoinLines(RuleTexts(context.size));
        return WriteFile(d->path, d->content);
    };
    c.op = [=](Result &) {
        return WithNewList(
            [&](VLIBSZLIST **list) { return VLIBCFileReadLines(kLineFile, list) == context.size; });
    };
    c.physical = c.contract = [=](Result &) {
        long size = RawRead(d->path, d->buffer);
        return size >= 0 && OwnPieces(std::string_view(d->buffer.data(), static_cast<size_t>(size)),
                                      '\n') == context.size;
    };
    cases.push_back(std::move(c));
}

} // namespace

void AddListCases(const Context &context, std::vector<Case> &cases) {
    Push(context, cases);
    Split(context, cases);
    Union(context, cases);
    Subtraction(context, cases);
    FileLines(context, cases);
}

} // namespace varnbench
