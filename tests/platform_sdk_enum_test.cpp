// User enumerations of libvarnsdk against nss_wrapper accounts.
#include <cerrno>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnsdk.h"

// getpwent_r is interposed so that a test can make the walk fail (ArmFault("getpwent_r");
// `err` is the answer, `skip` the entries let through first). Unarmed, it forwards to
// nss_wrapper. An armed answer does not advance the walk, as glibc's ERANGE does not; `ret`,
// when set, is the errno the answer leaves (glibc leaves the source's own code there).
extern "C" int getpwent_r(passwd *pw, char *buf, size_t cb, passwd **result) {
    static auto real = reinterpret_cast<decltype(&getpwent_r)>(dlsym(RTLD_NEXT, "getpwent_r"));
    if (auto fault = varntest::detail::Trigger("getpwent_r", "", true)) {
        *result = nullptr;
        errno = fault->ret ? static_cast<int>(*fault->ret) : 0;
        return fault->err;
    }
    return real(pw, buf, cb, result);
}

namespace {

using Names = std::vector<std::string>;

class SdkEnumTest : public varntest::SysRootTest {
protected:
    // A list that already holds one name: enumerations append after it.
    void SetUp() override {
        SysRootTest::SetUp();
        list_.reset(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list_);
        ASSERT_EQ(VLIBCSzListPush(list_.addr(), "kept"), 0);
        varntest::ResetCallCounts();
    }

    // The names the enumerations appended, in order.
    Names Appended() const {
        EXPECT_GE(list_->nCount, 1);
        EXPECT_STREQ(list_->ppszItem[0], "kept");
        return Names(list_->ppszItem + 1, list_->ppszItem + list_->nCount);
    }

    varn::List list_;
};

using Enumeration = std::function<int(VLIBSZLIST **)>;

struct EnumCase {
    const char *what;
    Enumeration call;
    Names expected;
};

const Names kLocal = {"clerk", "backup", "guest", "ftp"};
const Names kDomain = {"OFFICE\\clerk", "OFFICE\\boss"};

// Filters over the default accounts; the system account daemon (uid 2) is never listed.
TEST_F(SdkEnumTest, FiltersByTypeSubstringAndDomain) {
    const Names local_and_ldap = {"clerk", "backup", "guest", "ftp", "clerk@corp.example"};
    const EnumCase cases[] = {
        {"local", [](auto l) { return VARNUserEnum(l, 1); }, kLocal},
        {"directory service", [](auto l) { return VARNUserEnum(l, 8); }, {"clerk@corp.example"}},
        {"local and directory service", [](auto l) { return VARNUserEnum(l, 9); }, local_and_ldap},
        {"domain bit is ignored", [](auto l) { return VARNUserEnum(l, 11); }, local_and_ldap},
        {"domain alone lists nothing", [](auto l) { return VARNUserEnum(l, 2); }, {}},
        {"no flags", [](auto l) { return VARNUserEnum(l, 0); }, {}},
        {"substring, any case",
         [](auto l) { return VARNUserEnumBySubstr(l, 9, "CLE", 1); },
         {"clerk", "clerk@corp.example"}},
        {"substring, exact case, no match",
         [](auto l) { return VARNUserEnumBySubstr(l, 9, "CLE", 0); },
         {}},
        {"substring, exact case",
         [](auto l) { return VARNUserEnumBySubstr(l, 9, "ck", 0); },
         {"backup"}},
        {"substring within the realm",
         [](auto l) { return VARNUserEnumBySubstr(l, 9, "Corp", 1); },
         {"clerk@corp.example"}},
        {"empty substring", [](auto l) { return VARNUserEnumBySubstr(l, 1, "", 0); }, kLocal},
        {"null substring", [](auto l) { return VARNUserEnumBySubstr(l, 1, nullptr, 1); }, kLocal},
        {"every domain (null)", [](auto l) { return VARNWinsDomainUserEnum(l, nullptr); }, kDomain},
        {"every domain (empty)", [](auto l) { return VARNWinsDomainUserEnum(l, ""); }, kDomain},
        {"one domain", [](auto l) { return VARNWinsDomainUserEnum(l, "OFFICE"); }, kDomain},
        {"domain compares exactly", [](auto l) { return VARNWinsDomainUserEnum(l, "office"); }, {}},
        {"domain is the whole part", [](auto l) { return VARNWinsDomainUserEnum(l, "OFF"); }, {}},
        {"domain substring, any case",
         [](auto l) { return VARNWinsDomainUserEnumBySubstr(l, "BOSS", nullptr); },
         {"OFFICE\\boss"}},
        {"domain substring searches the user part only",
         [](auto l) { return VARNWinsDomainUserEnumBySubstr(l, "off", "OFFICE"); },
         {}},
        {"domain substring and filter",
         [](auto l) { return VARNWinsDomainUserEnumBySubstr(l, "cl", "OFFICE"); },
         {"OFFICE\\clerk"}},
        {"domain substring empty", [](auto l) { return VARNWinsDomainUserEnumBySubstr(l, "", ""); },
         kDomain},
    };
    for (const EnumCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(VLIBCSzListRemoveAll(list_.get()), 0);
        ASSERT_EQ(VLIBCSzListPush(list_.addr(), "kept"), 0);
        EXPECT_EQ(c.call(list_.addr()), static_cast<int>(c.expected.size()));
        EXPECT_EQ(Appended(), c.expected);
    }
}

TEST_F(SdkEnumTest, OnlyRegularUidsAreListed) {
    SetAccounts({{"sys499", 499, 100, "/"},
                 {"first500", 500, 100, "/"},
                 {"last65533", 65533, 100, "/"},
                 {"nobody65534", 65534, 100, "/"},
                 {"big70000", 70000, 100, "/"},
                 {"EDGE\\low", 499, 100, "/"},
                 {"EDGE\\high", 65533, 100, "/"},
                 {"EDGE\\both@realm", 600, 100, "/"},
                 {"low@realm", 100, 100, "/"}},
                {});
    EXPECT_EQ(VARNUserEnum(list_.addr(), 9), 2);
    EXPECT_EQ(VARNWinsDomainUserEnum(list_.addr(), "EDGE"), 2);
    // A name with both a backslash and '@' is a domain account.
    EXPECT_EQ(Appended(), (Names{"first500", "last65533", "EDGE\\high", "EDGE\\both@realm"}));
}

// A local and a domain enumeration run in turn on one list: both sets stay.
TEST_F(SdkEnumTest, EnumerationsAppendToTheSameList) {
    EXPECT_EQ(VARNUserEnum(list_.addr(), 1), 4);
    EXPECT_EQ(VARNWinsDomainUserEnum(list_.addr(), nullptr), 2);
    Names expected = kLocal;
    expected.insert(expected.end(), kDomain.begin(), kDomain.end());
    EXPECT_EQ(Appended(), expected);
}

// A list that is a set takes no name twice; the result counts what was really appended.
TEST_F(SdkEnumTest, ASetListCountsOnlyNewNames) {
    ASSERT_EQ(VLIBCSzListPush(list_.addr(), "guest"), 0);
    list_->nOption = VLIBSZLIST_OPT_UNIQUE;
    EXPECT_EQ(VARNUserEnum(list_.addr(), 1), 3);
    list_->nOption = 0;
    EXPECT_EQ(Appended(), (Names{"guest", "clerk", "backup", "ftp"}));
}

// Walks run one at a time: interleaved getpwent_r calls on the shared libc position would
// lose or repeat names.
TEST_F(SdkEnumTest, ConcurrentWalksEachSeeEveryAccount) {
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&wrong, t] {
            for (int round = 0; round < 50; ++round) {
                varn::List names(VLIBCSzListAlloc(16));
                int local = VARNUserEnum(names.addr(), 1);
                int domain = VARNWinsDomainUserEnum(names.addr(), nullptr);
                if (local != 4 || domain != 2 || names->nCount != 6)
                    ++wrong[t];
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

TEST_F(SdkEnumTest, HundredThousandAccounts) {
    std::vector<varntest::UserEntry> users;
    for (int i = 0; i < 50000; ++i) {
        std::string n = std::to_string(i);
        users.push_back({"user" + n, 500u + static_cast<unsigned>(i % 60000), 100, "/h/" + n});
        users.push_back({"BIG\\user" + n, 500u + static_cast<unsigned>(i % 60000), 100, "/d/" + n});
    }
    SetAccounts(users, {});
    EXPECT_EQ(VARNUserEnum(list_.addr(), 1), 50000);
    EXPECT_EQ(VARNWinsDomainUserEnum(list_.addr(), "BIG"), 50000);
    EXPECT_EQ(VARNUserEnumBySubstr(list_.addr(), 1, "USER4999", 1), 11);
    ASSERT_EQ(list_->nCount, 1 + 50000 + 50000 + 11);
    EXPECT_STREQ(list_->ppszItem[1], "user0");
    EXPECT_STREQ(list_->ppszItem[50000], "user49999");
    EXPECT_STREQ(list_->ppszItem[50001], "BIG\\user0");
    EXPECT_STREQ(list_->ppszItem[100000], "BIG\\user49999");
}

struct FailureCase {
    const char *what;
    Enumeration call;
    const char *fault; // function to fail, or nullptr
    varntest::FaultSpec spec;
    int error;
    const char *file;
    const char *log; // expected end of the one log line, or nullptr for none
};

varntest::FaultSpec Fail(int skip, int err = EIO, int times = 1) {
    varntest::FaultSpec spec;
    spec.skip = skip;
    spec.err = err;
    spec.times = times;
    return spec;
}

// The answer `err`, leaving `left` in errno, after `skip` entries.
varntest::FaultSpec FailLeaving(int skip, int err, int left) {
    varntest::FaultSpec spec = Fail(skip, err);
    spec.ret = left;
    return spec;
}

// Every failure returns -1 with the last error and leaves the caller's list as it was.
TEST_F(SdkEnumTest, EnumerationFailures) {
    const FailureCase cases[] = {
        {"null list address",
         [](auto) { return VARNUserEnum(nullptr, 1); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (NULL != ppsl)=[0]\n"},
        {"null list",
         [](auto) {
             VLIBSZLIST *none = nullptr;
             return VARNUserEnum(&none, 1);
         },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (NULL != *ppsl)=[0]\n"},
        {"substring: null list address",
         [](auto) { return VARNUserEnumBySubstr(nullptr, 1, "a", 1); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (NULL != ppsl)=[0]\n"},
        {"substring: unknown mode",
         [](auto l) { return VARNUserEnumBySubstr(l, 1, "a", 2); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (0 == nMode || 1 == nMode)=[0]\n"},
        {"domain: null list address",
         [](auto) { return VARNWinsDomainUserEnum(nullptr, nullptr); },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (NULL != ppsl)=[0]\n"},
        {"domain substring: null list",
         [](auto) {
             VLIBSZLIST *none = nullptr;
             return VARNWinsDomainUserEnumBySubstr(&none, "a", nullptr);
         },
         nullptr,
         {},
         ERR_BAD_PARAM,
         "varnsdk_user_enum",
         " Invaild Argument (NULL != *ppsl)=[0]\n"},
        {"the walk fails midway", [](auto l) { return VARNUserEnum(l, 1); }, "getpwent_r", Fail(3),
         ERR_SUBCALL, "varnsdk_user_enum", " getpwent_r failed err=[5]\n"},
        {"the walk runs out of memory", [](auto l) { return VARNWinsDomainUserEnum(l, ""); },
         "getpwent_r", Fail(0, ENOMEM), ERR_NOMEM, "varnsdk_user_enum",
         " getpwent_r failed err=[12]\n"},
        // glibc's end of a walk whose last source could not answer: ENOENT, and the source's
        // failure in errno (sssd's client while its responder is down).
        {"a source cannot answer at the end of the walk", [](auto l) { return VARNUserEnum(l, 1); },
         "getpwent_r", FailLeaving(2, ENOENT, ECONNREFUSED), ERR_SUBCALL, "varnsdk_user_enum",
         " getpwent_r ended on a failed source errno=[111]\n"},
        {"a source goes during the walk", [](auto l) { return VARNWinsDomainUserEnum(l, ""); },
         "getpwent_r", FailLeaving(1, ENOENT, EPIPE), ERR_SUBCALL, "varnsdk_user_enum",
         " getpwent_r ended on a failed source errno=[32]\n"},
        {"the buffer never suffices", [](auto l) { return VARNUserEnum(l, 1); }, "getpwent_r",
         Fail(0, ERANGE, -1), ERR_NOMEM, "varnsdk_user_enum", nullptr},
        {"an append fails after two names", [](auto l) { return VARNUserEnum(l, 1); },
         "VLIBCSzListPush", Fail(2), varntest::kInjectedError, varntest::kInjectedFile, nullptr},
        {"a domain append fails",
         [](auto l) { return VARNWinsDomainUserEnumBySubstr(l, "", nullptr); }, "VLIBCSzListPush",
         Fail(1), varntest::kInjectedError, varntest::kInjectedFile, nullptr},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        VLIBCErrSetEx(0, "", 0);
        if (c.fault)
            varntest::ArmFault(c.fault, c.spec);
        EXPECT_EQ(c.call(list_.addr()), -1);
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.file);
        auto logs = varntest::LogTexts();
        if (c.log) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].rfind("varnsdk_user_enum:", 0), 0u) << logs[0];
            EXPECT_TRUE(logs[0].ends_with(c.log)) << logs[0];
        } else {
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        EXPECT_EQ(Appended(), Names{});
    }
}

// An ERANGE answer grows the buffer and starts the walk over, since a provider may have moved
// past the entry it could not hand out.
TEST_F(SdkEnumTest, ATooSmallBufferIsGrownWithoutLosingOrRepeatingAnEntry) {
    varntest::ArmFault("getpwent_r", Fail(2, ERANGE, 3));
    EXPECT_EQ(VARNUserEnum(list_.addr(), 1), 4);
    EXPECT_EQ(Appended(), kLocal);
}

// A real too-small buffer: an entry (its home about 20 KiB) larger than the first 16 KiB
// buffer, between regular ones.
TEST_F(SdkEnumTest, AnEntryLargerThanTheFirstBufferIsListed) {
    std::vector<varntest::UserEntry> users;
    for (int i = 0; i < 6; ++i)
        users.push_back({"u" + std::to_string(i), 600u + static_cast<unsigned>(i), 100, "/h"});
    std::string huge_home;
    for (int i = 0; i < 5; ++i)
        huge_home += "/" + std::string(VARN_PATH_MAX, 'x');
    users.insert(users.begin() + 3, {"huge", 700, 100, huge_home});
    SetAccounts(users, {});
    EXPECT_EQ(VARNUserEnum(list_.addr(), 1), 7);
    EXPECT_EQ(Appended(), (Names{"u0", "u1", "u2", "huge", "u3", "u4", "u5"}));
}

} // namespace
