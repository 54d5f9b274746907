// The operations that look accounts up: the chrooted users over N home rules, the users who
// are not chrooted over N accounts of which N/5 have a home rule, and setting the rule set
// from a text of N names.
//
// Each runs over two backends. nss_wrapper answers a lookup by uid or name with a linear scan
// of its accounts, so N lookups over N accounts cost N^2/2 visits in the backend itself; the
// ".indexed" rows answer the same lookups from an index of the same accounts
// (account_index.cpp), as an indexed directory would, and show the library's own cost.
#include <algorithm>
#include <chrono>
#include <memory>

#include "bench.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varnbench {
namespace {

constexpr char kRuleFile[] = "/usr/varn/etc/ftpchrootrule.conf";

std::string HomeRule(long i) {
    return "user:" + std::to_string(Uid(i)) + ":/home";
}

// The seconds that `count` lookups take, from a timed sample spread evenly over them (the
// backend's cost of a lookup grows with the position of the account).
template <typename Lookup> double EstimateLookups(size_t count, Lookup lookup) {
    const size_t sample = std::min<size_t>(count, 100);
    if (sample == 0)
        return 0;
    VARNUSER *slot = nullptr;
    auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < sample; ++k)
        lookup(k * count / sample, &slot);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    VARNUserFree(slot);
    return elapsed.count() * static_cast<double>(count) / static_cast<double>(sample);
}

// Looks every uid up into one slot, and pushes each name found onto `names` when it is set.
bool LookUpAll(const std::vector<unsigned long> &uids, VLIBSZLIST **names) {
    VARNUSER *slot = nullptr;
    bool ok = true;
    for (unsigned long uid : uids) {
        ok = VARNUserGetByUID(uid, &slot) == 0 && ok;
        if (ok && names)
            ok = VLIBCSzListPush(names, slot->szName) == 0;
    }
    VARNUserFree(slot);
    return ok;
}

// The two account backends the operations run over.
enum class Backend { kNssWrapper, kIndexed };

Case Named(const char *name, Backend backend) {
    Case c;
    c.name = std::string(name) + (backend == Backend::kIndexed ? ".indexed" : "");
    c.indexed = backend == Backend::kIndexed;
    c.slow_backend = backend == Backend::kNssWrapper;
    return c;
}

void ChrootUserEnum(const Context &context, Backend backend, std::vector<Case> &cases) {
    struct Data {
        std::string path, content;
        std::vector<unsigned long> uids;
        std::vector<char> buffer;
    };
    auto d = std::make_shared<Data>();
    Case c = Named("VARNFTPChrootUserEnum", backend);
    c.enumeration = true;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        d->path = RootPath(context, kRuleFile);
        std::vector<std::string> rules;
        d->uids.clear();
        for (long i = 0; i < context.size; ++i) {
            rules.push_back(HomeRule(i));
            d->uids.push_back(Uid(i));
        }
        d->content = JoinLines(rules);
        std::string error = PlaceAccounts(context, 0);
        return error.empty() ? WriteFile(d->path, d->content) : error;
    };
    c.backend_seconds = [=] {
        return EstimateLookups(static_cast<size_t>(context.size), [](size_t k, VARNUSER **slot) {
            return VARNUserGetByUID(Uid(static_cast<long>(k)), slot);
        });
    };
    c.op = [=](Result &r) {
        r.list = NewList();
        VLIBSZLIST *raw = r.list.release();
        int count = VARNFTPChrootUserEnum(&raw, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
        r.list.reset(raw);
        return count == context.size;
    };
    c.physical = [=](Result &r) {
        r.list = NewList();
        VLIBSZLIST *raw = r.list.release();
        bool ok = RawRead(d->path, d->buffer) == static_cast<long>(d->content.size()) &&
                  LookUpAll(d->uids, &raw);
        r.list.reset(raw);
        return ok;
    };
    c.contract = [=](Result &) {
        return ReadLines(kRuleFile) == context.size && LookUpAll(d->uids, nullptr);
    };
    cases.push_back(std::move(c));
}

void NonChrootUserEnum(const Context &context, Backend backend, std::vector<Case> &cases) {
    // The population of chroot_user_enum_bench: the first N/5 accounts have uids of their
    // own and a home rule each, the others share one uid.
    struct Data {
        std::string path, content;
        std::vector<unsigned long> uids;
        std::vector<char> buffer;
    };
    auto d = std::make_shared<Data>();
    const long chrooted = context.size / 5;
    Case c = Named("VARNFTPNonChrootUserEnum", backend);
    c.enumeration = true;
    c.distinct = chrooted;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        d->path = RootPath(context, kRuleFile);
        std::vector<std::string> rules;
        d->uids.clear();
        for (long i = 0; i < chrooted; ++i) {
            rules.push_back(HomeRule(i));
            d->uids.push_back(Uid(i));
        }
        d->content = JoinLines(rules);
        std::string error = PlaceAccounts(context, chrooted);
        return error.empty() ? WriteFile(d->path, d->content) : error;
    };
    c.backend_seconds = [=] {
        return EstimateLookups(static_cast<size_t>(chrooted), [](size_t k, VARNUSER **slot) {
            return VARNUserGetByUID(Uid(static_cast<long>(k)), slot);
        });
    };
    const long listed = context.size - chrooted;
    c.op = [=](Result &r) {
        r.list = NewList();
        VLIBSZLIST *raw = r.list.release();
        int count = VARNFTPNonChrootUserEnum(&raw, VARN_ACCOUNT_LOCAL, nullptr, nullptr);
        r.list.reset(raw);
        return count == listed;
    };
    // The enumeration into the result, the rules and their lookups.
    c.physical = [=](Result &r) {
        r.list = NewList();
        VLIBSZLIST *raw = r.list.release();
        int enumerated = VARNUserEnum(&raw, VARN_ACCOUNT_LOCAL);
        r.list.reset(raw);
        return enumerated == context.size &&
               RawRead(d->path, d->buffer) == static_cast<long>(d->content.size()) &&
               LookUpAll(d->uids, nullptr);
    };
    c.contract = [=](Result &r) {
        r.list = NewList();
        VLIBSZLIST *raw = r.list.release();
        int enumerated = VARNUserEnum(&raw, VARN_ACCOUNT_LOCAL);
        r.list.reset(raw);
        return enumerated == context.size && ReadLines(kRuleFile) == chrooted &&
               LookUpAll(d->uids, nullptr);
    };
    cases.push_back(std::move(c));
}

// N lookups by name and one write of N home rules (the file is not read).
void SetChrootList(const Context &context, Backend backend, std::vector<Case> &cases) {
    struct Data {
        std::string path, content, text;
        std::vector<std::string> names;
    };
    auto d = std::make_shared<Data>();
    Case c = Named("VARNUISetFTPChrootList", backend);
    c.writer = true;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        d->path = RootPath(context, kRuleFile);
        std::vector<std::string> rules;
        d->names.clear();
        d->text.clear();
        for (long i = 0; i < context.size; ++i) {
            d->names.push_back(UserName(i));
            rules.push_back(HomeRule(i));
            d->text += (i ? "," : "") + d->names.back();
        }
        d->content = JoinLines(rules);
        // Each call writes the rule set it finds: nothing to put back.
        std::string error = PlaceAccounts(context, 0);
        return error.empty() ? WriteFile(d->path, d->content) : error;
    };
    c.backend_seconds = [=] {
        return EstimateLookups(static_cast<size_t>(context.size), [](size_t k, VARNUSER **slot) {
            return VARNUserGet(UserName(static_cast<long>(k)).c_str(), slot);
        });
    };
    c.op = [=](Result &) { return VARNUISetFTPChrootList(d->text.c_str()) == 0; };
    auto floor = [=](Result &) {
        VARNUSER *slot = nullptr;
        bool ok = true;
        for (const std::string &user : d->names)
            ok = VARNUserGet(user.c_str(), &slot) == 0 && ok;
        VARNUserFree(slot);
        return ok && DurableReplace(d->path, d->content);
    };
    c.physical = floor;
    c.contract = floor;
    cases.push_back(std::move(c));
}

} // namespace

void AddAccountCases(const Context &context, std::vector<Case> &cases) {
    for (Backend backend : {Backend::kNssWrapper, Backend::kIndexed}) {
        ChrootUserEnum(context, backend, cases);
        NonChrootUserEnum(context, backend, cases);
        SetChrootList(context, backend, cases);
    }
}

} // namespace varnbench
