// The rule file read for one account (RuleSet::ReadFileFor, a login's read): every line checked
// as the full read checks it, only the rules that could decide for the uid kept (its first user
// rule and every group rule ahead of it), and the same answers as the full read for that uid,
// whatever its groups: the deciding rule, its line, its target, what the file holds.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "rules/rule_set.h"
#include "support/sysroot.h"

namespace {

using varn::rules::RuleSet;

class RuleSetTest : public varntest::SysRootTest {};

TEST_F(RuleSetTest, OneAccountsReadAnswersAsTheWholeRead) {
    using namespace std::string_literals;
    const std::string files[] = {
        "user:501:/home\ngroup:100:/public\nuser:502:/home/b\n",
        // Lines that are not rules between rules, a kind that makes a group rule, an id with
        // leading zeros, a repeated rule, a CR LF ending, a CR within a target.
        "garbage\nUser:501:/x\nuser:0501:/y\n\nuser:501:/y\r\ngroup:200:/a\rb\ngroup:100:/p\n"
        "user:501:/y\n",
        // A line holding a NUL is no rule, and does not make the file read as cut short.
        "user:502:/a\nuser:501:/b"s + '\0' + "c\nuser:501:/d\n",
        // The last line without its ending.
        "group:100:/public\nuser:501:/home",
        "",
        // A long file: the rules that apply near its end.
        [] {
            std::string text;
            for (int i = 0; i < 20000; ++i)
                text += "user:" + std::to_string(10000 + i) + ":/home\n";
            return text + "group:100:/last\nuser:501:/after\n";
        }(),
    };
    const struct {
        unsigned long uid;
        std::vector<unsigned long> gids;
    } accounts[] = {{501, {100}}, {501, {200, 100}}, {502, {}}, {503, {501}}, {29999, {7}}};
    int number = 0;
    for (const std::string &file : files) {
        SCOPED_TRACE("file " + std::to_string(number++));
        WriteFile("/usr/varn/etc/ftpchrootrule.conf", file);
        RuleSet whole;
        ASSERT_EQ(whole.ReadFile(), RuleSet::Read::Ok);
        for (const auto &account : accounts) {
            SCOPED_TRACE(account.uid);
            RuleSet one;
            ASSERT_EQ(one.ReadFileFor(account.uid), RuleSet::Read::Ok);
            EXPECT_EQ(one.state().exists, whole.state().exists);
            EXPECT_EQ(one.state().cut_short, whole.state().cut_short);
            EXPECT_EQ(one.state().ignored_lines, whole.state().ignored_lines);
            const int deciding = whole.Deciding(account.uid, account.gids);
            ASSERT_EQ(one.Deciding(account.uid, account.gids), deciding);
            // Each group alone too: the rules of every group given are kept.
            for (unsigned long gid : account.gids)
                EXPECT_EQ(one.Deciding(account.uid, std::vector<unsigned long>{gid}),
                          whole.Deciding(account.uid, std::vector<unsigned long>{gid}));
            // Only the rules that could decide are kept: the group rules up to the uid's first
            // user rule, and that rule; each held at its index among all.
            size_t naming = 0;
            for (const auto &rule : whole.views()) {
                if (rule.for_user && rule.id != account.uid)
                    continue;
                ++naming;
                if (rule.for_user)
                    break;
            }
            ASSERT_EQ(one.views().size(), naming);
            for (size_t held = 0; held < naming; ++held)
                EXPECT_STREQ(one.line(one.index(held)), whole.line(one.index(held)));
            if (deciding < 0)
                continue;
            EXPECT_STREQ(one.line(deciding), whole.line(deciding));
            EXPECT_EQ(one.rule(deciding).target, whole.rule(deciding).target);
            EXPECT_EQ(one.rule(deciding).for_user, whole.rule(deciding).for_user);
        }
    }
}

TEST_F(RuleSetTest, OneAccountsReadOfAFileItCannotReadFails) {
    WriteFile("/usr/varn/etc/ftpchrootrule.conf", "");
    std::filesystem::remove(Path("/usr/varn/etc/ftpchrootrule.conf"));
    std::filesystem::create_directory(Path("/usr/varn/etc/ftpchrootrule.conf"));
    RuleSet one;
    VLIBCErrClear();
    EXPECT_EQ(one.ReadFileFor(501), RuleSet::Read::Unreadable);
    EXPECT_EQ(VLIBCErrGet(), ERR_READ);
    EXPECT_EQ(one.Deciding(501, std::vector<unsigned long>{100}), -1);
}

} // namespace
