// User and group lookups of libvarnsdk against nss_wrapper accounts.
#include <cerrno>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnsdk.h"

// The NSS lookups are interposed so that a test can make them fail (ArmFault with the
// function's name; `err` is the answer). Unarmed, they forward to nss_wrapper.
extern "C" {

// Defined in the test program, this symbol is found ahead of the one in a shared library, so calls
// made through the dynamic linker land here first.
int getpwnam_r(const char *name, passwd *pw, char *buf, size_t cb, passwd **result) {
    // RTLD_NEXT skips this definition and finds the next one in load order; a plain lookup could
    // return this function and recurse without end. The static keeps the pointer after the first
    // call.
    static auto real = reinterpret_cast<decltype(&getpwnam_r)>(dlsym(RTLD_NEXT, "getpwnam_r"));
    if (auto fault = varntest::detail::Trigger("getpwnam_r", name, true)) {
        *result = nullptr;
        // The _r lookups return their error number directly instead of through errno. Together
        // with the null result this looks to the caller like a real NSS failure.
        return fault->err;
    }
    return real(name, pw, buf, cb, result);
}

int getpwuid_r(uid_t uid, passwd *pw, char *buf, size_t cb, passwd **result) {
    static auto real = reinterpret_cast<decltype(&getpwuid_r)>(dlsym(RTLD_NEXT, "getpwuid_r"));
    // The uid goes to Trigger as decimal text, so uid 501 is passed as "501", in the place where
    // the lookups by name pass the name.
    if (auto fault = varntest::detail::Trigger("getpwuid_r", std::to_string(uid), true)) {
        *result = nullptr;
        return fault->err;
    }
    return real(uid, pw, buf, cb, result);
}

int getgrnam_r(const char *name, group *gr, char *buf, size_t cb, group **result) {
    static auto real = reinterpret_cast<decltype(&getgrnam_r)>(dlsym(RTLD_NEXT, "getgrnam_r"));
    if (auto fault = varntest::detail::Trigger("getgrnam_r", name, true)) {
        *result = nullptr;
        return fault->err;
    }
    return real(name, gr, buf, cb, result);
}

// getgrgid_r is interposed by the harness for every test (support/interpose.cpp).

} // extern "C"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;

// An NSS lookup that answers `err`, `times` times (-1: always).
FaultSpec Answer(int err, int times = 1) {
    // Fields not set here keep FaultSpec's own defaults. With the default of one time, a second
    // lookup in the same call would reach the real function.
    FaultSpec spec;
    spec.err = err;
    spec.times = times;
    return spec;
}

class SdkAccountTest : public varntest::SysRootTest {};

struct UserCase {
    const char *name;
    unsigned long uid;
    unsigned gid;
    const char *home;
    // One of the VARN_ACCOUNT_ constants, expected from the form of the name: a backslash gives
    // DOMAIN, an at sign without one gives LDAP, and neither gives LOCAL.
    int type;
};

// Every account type, and a system account: lookups are not limited to regular accounts.
const UserCase kUsers[] = {
    {"clerk", 501, 100, "/share/homes/clerk", VARN_ACCOUNT_LOCAL},
    {"OFFICE\\boss", 10002, 30000, "/share/homes/DOMAIN=OFFICE/boss", VARN_ACCOUNT_DOMAIN},
    {"clerk@corp.example", 20001, 40000, "/share/homes/LDAP=corp.example/clerk", VARN_ACCOUNT_LDAP},
    {"daemon", 2, 2, "/usr/sbin", VARN_ACCOUNT_LOCAL},
};

// ASSERT_NE needs a function returning void, and on a null record it leaves only this helper: the
// calling test is marked failed but runs on.
void ExpectUser(const VARNUSER *user, const UserCase &c) {
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->szName, c.name);
    EXPECT_EQ(user->uid, c.uid);
    EXPECT_EQ(user->gid, c.gid);
    EXPECT_STREQ(user->szHomeDir, c.home);
    EXPECT_EQ(user->nAccountType, c.type);
}

TEST_F(SdkAccountTest, UserLookupsByNameAndUidFillTheRecord) {
    for (const UserCase &c : kUsers) {
        SCOPED_TRACE(c.name);
        varn::User by_name;
        ASSERT_EQ(VARNUserGet(c.name, by_name.addr()), 0);
        ExpectUser(by_name.get(), c);
        // A second, empty holder makes the lookup by uid fill a record of its own; with by_name
        // reused, values left by the first lookup could hide a field that was never written.
        varn::User by_uid;
        ASSERT_EQ(VARNUserGetByUID(c.uid, by_uid.addr()), 0);
        ExpectUser(by_uid.get(), c);
    }
}

TEST_F(SdkAccountTest, GroupLookupsByNameAndGidFillTheRecord) {
    struct GroupCase {
        const char *name;
        unsigned long gid;
        int type;
    };
    const GroupCase cases[] = {
        {"users", 100, VARN_ACCOUNT_LOCAL},
        {"OFFICE\\staff", 30000, VARN_ACCOUNT_DOMAIN},
        {"admins@corp.example", 40000, VARN_ACCOUNT_LDAP},
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        varn::Group by_name;
        ASSERT_EQ(VARNGroupGet(c.name, by_name.addr()), 0);
        EXPECT_STREQ(by_name->szName, c.name);
        EXPECT_EQ(by_name->gid, c.gid);
        EXPECT_EQ(by_name->nAccountType, c.type);
        varn::Group by_gid;
        ASSERT_EQ(VARNGroupGetByGID(c.gid, by_gid.addr()), 0);
        EXPECT_STREQ(by_gid->szName, c.name);
        EXPECT_EQ(by_gid->nAccountType, c.type);
    }
}

TEST_F(SdkAccountTest, ABackslashMakesADomainAccountEvenWithAnAtSign) {
    // Both names hold a backslash and an at sign, so a check that looked for the at sign first
    // would report LDAP for them.
    SetAccounts({{"OFFICE\\ann@corp.example", 10005, 30000, "/share/homes/ann"}},
                {{"OFFICE\\ops@corp.example", 30005, {}}});
    varn::User user;
    ASSERT_EQ(VARNUserGet("OFFICE\\ann@corp.example", user.addr()), 0);
    EXPECT_EQ(user->nAccountType, VARN_ACCOUNT_DOMAIN);
    varn::Group group;
    // Looked up by gid, the type can come only from the name in the entry found, since the caller
    // passes no name.
    ASSERT_EQ(VARNGroupGetByGID(30005, group.addr()), 0);
    EXPECT_EQ(group->nAccountType, VARN_ACCOUNT_DOMAIN);
}

// One pointer serves a loop of lookups: each success replaces the record in place, a miss
// leaves the previous record whole.
TEST_F(SdkAccountTest, OneRecordPointerServesALoopOfLookups) {
    // A raw pointer, not the holder, as the test compares the address itself: null asks for a new
    // record, and a non-null one is reused by later lookups.
    VARNUSER *user = nullptr;
    ASSERT_EQ(VARNUserGet("clerk", &user), 0);
    VARNUSER *first = user;
    for (const UserCase &c : kUsers) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VARNUserGetByUID(c.uid, &user), 0);
        EXPECT_EQ(user, first);
        ExpectUser(user, c);
        // The miss comes right after a success, so the checks below catch a lookup that frees,
        // clears or partly overwrites the record before it knows the account exists.
        EXPECT_EQ(VARNUserGet("nobody-here", &user), -1);
        EXPECT_EQ(user, first);
        ExpectUser(user, c);
    }
    // One free is enough for all the lookups above, because they shared a single record.
    VARNUserFree(user);

    VARNGROUP *group = nullptr;
    ASSERT_EQ(VARNGroupGet("users", &group), 0);
    ASSERT_EQ(VARNGroupGetByGID(40000, &group), 0);
    EXPECT_STREQ(group->szName, "admins@corp.example");
    EXPECT_EQ(VARNGroupGetByGID(4242, &group), -1);
    EXPECT_STREQ(group->szName, "admins@corp.example");
    VARNGroupFree(group);

    // Freeing null must do nothing, so that callers can free without checking whether a lookup
    // ever succeeded.
    VARNUserFree(nullptr);
    VARNGroupFree(nullptr);
}

// A name or home directory too long for its field fails: a cut name would be another account.
TEST_F(SdkAccountTest, FieldsTooLongForTheRecordFail) {
    // The field's size counts the terminator: VARN_NAME_MAX characters are one too many, and one
    // fewer is the longest name that fits.
    const std::string long_name(VARN_NAME_MAX, 'n');
    const std::string longest_name(VARN_NAME_MAX - 1, 'm');
    const std::string long_home = "/share/homes/" + std::string(VARN_PATH_MAX, 'h');
    SetAccounts({{long_name, 601, 100, "/share/homes/n"},
                 {longest_name, 602, 100, "/share/homes/m"},
                 {"roamer", 603, 100, long_home}},
                {{long_name, 700, {}}});

    varn::User user;
    EXPECT_EQ(VARNUserGet(long_name.c_str(), user.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    EXPECT_EQ(VARNUserGetByUID(601, user.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    EXPECT_EQ(VARNUserGet("roamer", user.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    // Three failures in a row through the same holder must not leave a record behind, not even a
    // partly filled one.
    EXPECT_EQ(user.get(), nullptr);

    // The name one character shorter must pass whole, which pins the limit exactly and rules out a
    // check that refuses too early.
    ASSERT_EQ(VARNUserGetByUID(602, user.addr()), 0);
    EXPECT_EQ(user->szName, longest_name);

    varn::Group group;
    EXPECT_EQ(VARNGroupGetByGID(700, group.addr()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_RANGE);
    EXPECT_EQ(group.get(), nullptr);
}

// Entries that outgrow the lookup's first buffer (16 KiB on the stack) are looked up again in
// a larger one, as often as they need, and land whole in a slot that held another record.
TEST_F(SdkAccountTest, LargeEntriesGrowTheLookupBuffer) {
    auto members = [](size_t bytes) { // "m00001,m00002,...": about `bytes` bytes of members
        std::vector<std::string> names;
        // Each name takes seven bytes with its comma, hence the step of 7: 8192 bytes give 1171
        // names.
        for (size_t total = 0; total < bytes; total += 7)
            names.push_back("m" + std::to_string(100000 + names.size()).substr(1));
        return names;
    };
    struct Case {
        const char *name;
        unsigned gid;
        size_t member_bytes;
        // The minimum follows from doubling a 16 KiB buffer: 140 KiB of members do not fit in 16,
        // 32, 64 or 128 KiB, so the fifth try, at 256 KiB, is the first that can succeed.
        int min_calls; // lookups made by name, ERANGE answers included
    };
    const Case groups[] = {
        {"fits", 801, 8 * 1024, 1},
        {"just-over", 802, 16 * 1024 + 64, 2},
        {"everyone", 803, 140 * 1024, 5},
    };
    std::string group_file;
    for (const Case &c : groups) {
        group_file += std::string(c.name) + ":x:" + std::to_string(c.gid) + ":";
        std::vector<std::string> names = members(c.member_bytes);
        for (size_t i = 0; i < names.size(); ++i)
            group_file += (i ? "," : "") + names[i];
        group_file += "\n";
    }
    // A user entry of 40 KiB (its comment field) as well.
    const std::string gecos(40 * 1024, 'g');
    WriteFile("/nss/passwd", "clerk:x:501:100::/share/homes/clerk:/bin/false\n"
                             "wide:x:601:100:" +
                                 gecos + ":/share/homes/wide:/bin/false\n");
    WriteFile("/nss/group", "users:x:100:clerk\n" + group_file);

    varn::Group group;
    // Fills the slot first, so that the lookups in the loop replace an existing record and do not
    // start from null.
    ASSERT_EQ(VARNGroupGet("users", group.addr()), 0);
    for (const Case &c : groups) {
        SCOPED_TRACE(c.name);
        // Reset for each group, so that the count read below covers this one lookup by name and no
        // retries of an earlier group.
        varntest::ResetCallCounts();
        ASSERT_EQ(VARNGroupGet(c.name, group.addr()), 0);
        EXPECT_GE(varntest::CallCount("getgrnam_r"), c.min_calls);
        EXPECT_EQ(group->gid, c.gid);
        EXPECT_STREQ(group->szName, c.name);
        ASSERT_EQ(VARNGroupGetByGID(c.gid, group.addr()), 0);
        EXPECT_STREQ(group->szName, c.name);
        EXPECT_EQ(group->nAccountType, VARN_ACCOUNT_LOCAL);
    }

    varn::User user;
    ASSERT_EQ(VARNUserGet("clerk", user.addr()), 0);
    varntest::ResetCallCounts();
    ASSERT_EQ(VARNUserGetByUID(601, user.addr()), 0);
    // The 40 KiB comment field outgrows 16 and 32 KiB, which leaves 64 KiB as the third try.
    EXPECT_GE(varntest::CallCount("getpwuid_r"), 3);
    // "wide" is shorter than the "clerk" it replaces, so a copy without its terminator would show
    // up as "widek".
    EXPECT_STREQ(user->szName, "wide");
    EXPECT_STREQ(user->szHomeDir, "/share/homes/wide");
    EXPECT_EQ(user->uid, 601u);
    ASSERT_EQ(VARNUserGet("clerk", user.addr()), 0);
    EXPECT_STREQ(user->szName, "clerk");
    EXPECT_STREQ(user->szHomeDir, "/share/homes/clerk");
}

struct FailureCase {
    const char *what;
    // Takes both record addresses so that user and group cases fit one table; a case leaves
    // unnamed the address it does not use.
    std::function<int(VARNUSER **, VARNGROUP **)> call;
    const char *fault; // NSS function to fail, or nullptr
    FaultSpec spec;
    int error;
    const char *module;
    // Compared character for character, spelling and final newline included, so a change to the
    // library's message has to be made here too.
    const char *log; // expected start of the one log line (after "module:line "), or nullptr
};

// Every failure: -1, the last error, a log line only for a bad argument or a system failure,
// and the record that was in the pointer still whole.
TEST_F(SdkAccountTest, LookupFailures) {
    // It must repeat without end: a single ERANGE would only cause a retry with a larger buffer,
    // which would then succeed. Here the growth has to stop by itself and report ERR_NOMEM.
    const FaultSpec always_erange = Answer(ERANGE, -1);
    // In the cases above 32 bits, (1UL << 32) + 501 cut to a 32-bit uid_t would be 501, the
    // existing clerk, and the gid would likewise wrap to 100, users. The lookup must refuse the
    // value before narrowing it.
    const FailureCase cases[] = {
        {"user: no such name",
         [](auto u, auto) { return VARNUserGet("nobody-here", u); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_user",
         nullptr},
        {"user: empty name",
         [](auto u, auto) { return VARNUserGet("", u); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_user",
         nullptr},
        {"user: no such uid",
         [](auto u, auto) { return VARNUserGetByUID(4242, u); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_user",
         nullptr},
        {"user: uid above 32 bits is not the account it wraps to",
         [](auto u, auto) { return VARNUserGetByUID((1UL << 32) + 501, u); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_user",
         nullptr},
        {"user: null name",
         [](auto u, auto) { return VARNUserGet(nullptr, u); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user",
         "Invaild Argument (NULL != pszName)=[0]\n"},
        {"user: null record address",
         [](auto, auto) { return VARNUserGet("clerk", nullptr); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user",
         "Invaild Argument (NULL != ppUser)=[0]\n"},
        {"user by uid: null record address",
         [](auto, auto) { return VARNUserGetByUID(501, nullptr); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user",
         "Invaild Argument (NULL != ppUser)=[0]\n"},
        {"user: NSS error", [](auto u, auto) { return VARNUserGet("clerk", u); }, "getpwnam_r",
         Answer(EIO), ERR_SUBCALL, "varnsdk_user", "getpwnam_r failed err=[5]\n"},
        {"user: NSS not-found answer", [](auto u, auto) { return VARNUserGetByUID(501, u); },
         "getpwuid_r", Answer(ENOENT), ERR_NOT_FOUND, "varnsdk_user", nullptr},
        {"user: buffer never large enough", [](auto u, auto) { return VARNUserGetByUID(501, u); },
         "getpwuid_r", always_erange, ERR_NOMEM, "varnsdk_user", nullptr},
        {"group: no such name",
         [](auto, auto g) { return VARNGroupGet("nobody-here", g); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_group",
         nullptr},
        {"group: gid above 32 bits",
         [](auto, auto g) { return VARNGroupGetByGID((1UL << 32) + 100, g); },
         nullptr,
         {},
         ERR_NOT_FOUND,
         "varnsdk_group",
         nullptr},
        {"group: null name",
         [](auto, auto g) { return VARNGroupGet(nullptr, g); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_group",
         "Invaild Argument (NULL != pszName)=[0]\n"},
        {"group by gid: null record address",
         [](auto, auto) { return VARNGroupGetByGID(100, nullptr); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_group",
         "Invaild Argument (NULL != ppGroup)=[0]\n"},
        {"group: NSS error", [](auto, auto g) { return VARNGroupGetByGID(100, g); }, "getgrgid_r",
         Answer(EIO), ERR_SUBCALL, "varnsdk_group", "getgrgid_r failed err=[5]\n"},
        {"group: buffer never large enough", [](auto, auto g) { return VARNGroupGet("users", g); },
         "getgrnam_r", always_erange, ERR_NOMEM, "varnsdk_group", nullptr},
    };
    // Each case starts from a record that an earlier lookup left in the pointer.
    varn::User user;
    varn::Group group;
    // The cases look up neither backup nor staff, so a failing lookup that still wrote clerk or
    // users into the record would be noticed.
    ASSERT_EQ(VARNUserGet("backup", user.addr()), 0);
    ASSERT_EQ(VARNGroupGet("staff", group.addr()), 0);
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fault armed with -1 never runs out and would spill into the next case.
        varntest::DisarmFaults();
        varntest::ClearLogs();
        // Clears the last error, because neighbouring cases expect the same code and a stale one
        // would let a call that sets nothing pass.
        VLIBCErrSetEx(0, "", 0);
        if (c.fault)
            ArmFault(c.fault, c.spec);
        EXPECT_EQ(c.call(user.addr(), group.addr()), -1);
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.module);
        auto logs = LogTexts();
        if (c.log) {
            // Stops the test on any other count, since logs[0] below needs an element to exist.
            ASSERT_EQ(logs.size(), 1u);
            const std::string prefix = std::string(c.module) + ":";
            // rfind with position 0 can match only at the start, which makes it a prefix test. The
            // source line number that follows the colon is left unchecked, so moving code in the
            // library does not break the case.
            EXPECT_EQ(logs[0].rfind(prefix, 0), 0u) << logs[0];
            EXPECT_NE(logs[0].find(std::string(" ") + c.log), std::string::npos) << logs[0];
        } else {
            // The streamed text is evaluated only when the check fails, that is when logs has an
            // element, so front() is not called on an empty vector.
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        EXPECT_STREQ(user->szName, "backup");
        EXPECT_EQ(user->uid, 502u);
        EXPECT_STREQ(group->szName, "staff");
    }
    // A failed first lookup leaves the pointer null.
    varntest::DisarmFaults();
    // The table starts from filled records, so the null start needs this check of its own: a miss
    // must not leave a newly allocated, empty record for the caller to mistake for an account.
    VARNUSER *none = nullptr;
    EXPECT_EQ(VARNUserGet("nobody-here", &none), -1);
    EXPECT_EQ(none, nullptr);
}

} // namespace
