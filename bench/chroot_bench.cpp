// The rule file's operations over N rules: reading them, resolving a path whose deciding rule
// is the last, adding one user, and deleting N/10 rules by id.
#include <cstring>
#include <memory>

#include "bench.h"
#include "varnftp.h"
#include "varnsdk.h"

namespace varnbench {
namespace {

// Appends four benchmark cases to the caller's vector, two that read a generated rule file and two
// that rewrite it. Each builder shares one data block among its case's closures: `prepare` fills
// it, and the operation and both floors then read it, so none of them works before `prepare` has
// run. The reading cases write their file in `prepare`. The writing cases only build the text
// there and put it on disk in `restore`, which therefore has to run before each call, the first
// included.
constexpr char kRuleFile[] = "/usr/varn/etc/ftpchrootrule.conf";

struct UserDeleter {
    void operator()(VARNUSER *user) const { VARNUserFree(user); }
};
using User = std::unique_ptr<VARNUSER, UserDeleter>;

// Account 0 gives "user:1000:/home", without a newline; JoinLines adds it.
std::string HomeRule(long i) {
    return "user:" + std::to_string(Uid(i)) + ":/home";
}

// N rules of every kind the file holds: home rules of the accounts, with a group rule for a
// share in every fourth line.
std::vector<std::string> MixedRules(long count) {
    std::vector<std::string> rules;
    rules.reserve(static_cast<size_t>(count));
    // The first four lines are for uids 1000, 1001 and 1002, then "group:5003:/public/in".
    for (long i = 0; i < count; ++i)
        rules.push_back(i % 4 == 3 ? "group:" + std::to_string(5000 + i) + ":/public/in"
                                   : HomeRule(i));
    return rules;
}

// The ids deleted by id: every tenth account's uid (all of them home rules of MixedRules).
bool IsDeleted(long i) {
    // A multiple of ten is even, so i % 4 is 0 or 2 and never the 3 that makes a group rule. The
    // deleted uids are even too while the group ids (5000 + i, i odd) are odd, so no group rule
    // shares a deleted id at any N.
    return i % 10 == 0;
}

// Runs `call` on the caller's list as the library's enumerations take it (its address).
template <typename Fn> bool IntoNewList(Result &result, Fn call) {
    result.list = NewList();
    // The callee gets the address of the pointer and may replace the list, so ownership is given
    // up for the call and the pointer that comes back is adopted, after a failed call too.
    VLIBSZLIST *raw = result.list.release();
    bool ok = raw && call(&raw);
    result.list.reset(raw);
    return ok;
}

void RuleEnum(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::string path, content;
        std::vector<char> buffer;
    };
    // std::function copies its closures, so they hold the data by shared pointer and all see what
    // `prepare` stored. The context is captured by value and need not outlive the builder.
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VARNFTPChrootRuleEnum";
    c.enumeration = true;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        d->path = RootPath(context, kRuleFile);
        d->content = JoinLines(MixedRules(context.size));
        return WriteFile(d->path, d->content);
    };
    c.op = [=](Result &r) {
        return IntoNewList(
            r, [&](VLIBSZLIST **list) { return VARNFTPChrootRuleEnum(list) == context.size; });
    };
    c.physical = [=](Result &r) { return RawReadIntoList(d->path, d->buffer, r) == context.size; };
    c.contract = [=](Result &) { return ReadLines(kRuleFile) == context.size; };
    cases.push_back(std::move(c));
}

void PathGet(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::string path, content, name, expected;
        std::vector<char> buffer;
        VARNUSER *slot = nullptr; // the floors' record slot, kept for the process
    };
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VARNFTPChrootPathGet";
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        const long last = context.size - 1;
        d->path = RootPath(context, kRuleFile);
        d->name = UserName(last);
        d->expected = "/home/" + d->name + "/ftp";
        // Home rules of the other accounts and group rules of groups the user is not in;
        // the user's own rule comes last.
        std::vector<std::string> rules;
        rules.reserve(static_cast<size_t>(context.size));
        for (long i = 0; i < last; ++i)
            rules.push_back(i % 2 == 0 ? HomeRule(i)
                                       : "group:" + std::to_string(400000 + i) + ":/public");
        // With N = 1000 the last user is u000999, its rule is "user:1999:/home/ftp" and the
        // expected answer is "/home/u000999/ftp": the user's name goes in after /home.
        rules.push_back("user:" + std::to_string(Uid(last)) + ":/home/ftp");
        d->content = JoinLines(rules);
        std::string error = PlaceAccounts(context, 0);
        return error.empty() ? WriteFile(d->path, d->content) : error;
    };
    c.op = [=](Result &) {
        char answer[4096];
        // Starts at 0 so that the check for 1 passes only if the call sets it.
        int is_home = 0;
        return VARNFTPChrootPathGet(d->name.c_str(), answer, sizeof answer, &is_home) == 0 &&
               d->expected == answer && is_home == 1;
    };
    c.physical = [=](Result &) {
        List groups(VLIBGroupInfoListGet(d->name.c_str(), 0));
        return VARNUserGet(d->name.c_str(), &d->slot) == 0 && groups &&
               RawRead(d->path, d->buffer) == static_cast<long>(d->content.size());
    };
    c.contract = [=](Result &) {
        List groups(VLIBGroupInfoListGet(d->name.c_str(), 0));
        return VARNUserGet(d->name.c_str(), &d->slot) == 0 && groups &&
               ReadLines(kRuleFile) == context.size;
    };
    cases.push_back(std::move(c));
}

void AddUser(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::string path, content, name, written;
        std::vector<char> buffer;
        List names;
        VARNUSER *slot = nullptr;
    };
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VARNFTPAddChrootUser";
    c.writer = true;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        const long last = context.size - 1;
        d->path = RootPath(context, kRuleFile);
        d->content = JoinLines(MixedRules(context.size));
        d->name = UserName(last);
        // The floors write the new rule ahead of the old text, which makes the file one line
        // longer.
        d->written = HomeRule(last) + "\n" + d->content;
        d->names = NewList();
        VLIBSZLIST *raw = d->names.release();
        VLIBCSzListPush(&raw, d->name.c_str());
        d->names.reset(raw);
        return PlaceAccounts(context, 0);
    };
    c.restore = [=] { return RestoreFile(d->path, d->content); };
    c.op = [=](Result &) { return VARNFTPAddChrootUser(d->names.get()) == 0; };
    c.physical = [=](Result &) {
        // The size matches only while the file holds the starting text. A second call without
        // `restore` would find the longer file and fail here, before any write.
        return RawRead(d->path, d->buffer) == static_cast<long>(d->content.size()) &&
               VARNUserGet(d->name.c_str(), &d->slot) == 0 && DurableReplace(d->path, d->written);
    };
    c.contract = [=](Result &) {
        return ReadLines(kRuleFile) == context.size &&
               VARNUserGet(d->name.c_str(), &d->slot) == 0 && DurableReplace(d->path, d->written);
    };
    cases.push_back(std::move(c));
}

void DeleteById(const Context &context, std::vector<Case> &cases) {
    struct Data {
        std::string path, content, written;
        std::vector<char> buffer;
        List ids;
    };
    auto d = std::make_shared<Data>();
    Case c;
    c.name = "VARNFTPChrootRuleDeleteById";
    c.writer = true;
    c.watched = RootPath(context, kRuleFile);
    c.prepare = [=] {
        d->path = RootPath(context, kRuleFile);
        const std::vector<std::string> rules = MixedRules(context.size);
        d->content = JoinLines(rules);
        std::vector<std::string> kept;
        d->ids = NewList();
        VLIBSZLIST *raw = d->ids.release();
        // For N = 1000 this collects 100 ids (1000, 1010, up to 1990) and keeps 900 lines in their
        // old order.
        for (long i = 0; i < context.size; ++i) {
            if (IsDeleted(i))
                VLIBCSzListPush(&raw, std::to_string(Uid(i)).c_str());
            else
                kept.push_back(rules[static_cast<size_t>(i)]);
        }
        d->ids.reset(raw);
        d->written = JoinLines(kept);
        // Nothing can fail here and no account is looked up, so the empty text just reports ready.
        return std::string();
    };
    c.restore = [=] { return RestoreFile(d->path, d->content); };
    c.op = [=](Result &) { return VARNFTPChrootRuleDeleteById(1, d->ids.get()) == 0; };
    c.physical = [=](Result &) {
        return RawRead(d->path, d->buffer) == static_cast<long>(d->content.size()) &&
               DurableReplace(d->path, d->written);
    };
    c.contract = [=](Result &) {
        return ReadLines(kRuleFile) == context.size && DurableReplace(d->path, d->written);
    };
    cases.push_back(std::move(c));
}

} // namespace

// No rules are generated here; that waits for each case's `prepare`.
void AddChrootCases(const Context &context, std::vector<Case> &cases) {
    RuleEnum(context, cases);
    PathGet(context, cases);
    AddUser(context, cases);
    DeleteById(context, cases);
}

} // namespace varnbench
