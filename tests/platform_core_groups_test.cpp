// libvarncore VLIBGroupInfoListGet, with the fixture's nss_wrapper accounts.
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varncore.h"

namespace {

using varntest::SysRootTest;

class CoreGroupsTest : public SysRootTest {};

// Copies the strings so that they compare by content. The list must not be null, which is why the
// tests assert on it first.
std::vector<std::string> Items(const VLIBSZLIST *psl) {
    return std::vector<std::string>(psl->ppszItem, psl->ppszItem + psl->nCount);
}

TEST_F(CoreGroupsTest, ListsTheGidsPrimaryFirst) {
    VLIBSZLIST *psl = VLIBGroupInfoListGet("clerk", 0);
    ASSERT_NE(psl, nullptr);
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"100", "200"}));
    VLIBCSzListFree(psl);

    psl = VLIBGroupInfoListGet("guest", 0);
    ASSERT_NE(psl, nullptr);
    // An account with no further groups still gets its primary gid, listed once.
    EXPECT_EQ(Items(psl), (std::vector<std::string>{"65534"}));
    VLIBCSzListFree(psl);
}

TEST_F(CoreGroupsTest, ManyGroupsGrowTheBuffer) {
    auto users = varntest::DefaultUsers();
    auto groups = varntest::DefaultGroups();
    std::vector<std::string> expected{"100"};
    // Gids 1000 to 1099 add 100 groups with clerk as a member. Together with 100 and 200 that
    // makes 102 entries, the last at index 101.
    for (unsigned gid = 1000; gid < 1100; ++gid) {
        groups.push_back({"g" + std::to_string(gid), gid, {"clerk"}});
        expected.push_back(std::to_string(gid));
    }
    SetAccounts(users, groups);
    VLIBSZLIST *psl = VLIBGroupInfoListGet("backup", 0);
    ASSERT_NE(psl, nullptr);
    // The new groups name clerk alone, so another user's list must stay at its primary gid even
    // though the group database is now long.
    EXPECT_EQ(Items(psl), std::vector<std::string>{"100"});
    VLIBCSzListFree(psl);
    psl = VLIBGroupInfoListGet("clerk", 0);
    ASSERT_NE(psl, nullptr);
    // An ASSERT, because reading index 101 of a shorter list would run past its end.
    ASSERT_EQ(psl->nCount, 102);
    EXPECT_EQ(psl->ppszItem[0], std::string("100"));
    EXPECT_EQ(psl->ppszItem[1], std::string("200"));
    EXPECT_EQ(psl->ppszItem[101], std::string("1099"));
    VLIBCSzListFree(psl);
}

TEST_F(CoreGroupsTest, UnknownUserIsNull) {
    EXPECT_EQ(VLIBGroupInfoListGet("nobody-here", 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_STREQ(VLIBCErrorGetFile(), "varncore_groups");
    // A null name is a bad parameter, kept apart from a well-formed name that no account has.
    EXPECT_EQ(VLIBGroupInfoListGet(nullptr, 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
}

} // namespace
