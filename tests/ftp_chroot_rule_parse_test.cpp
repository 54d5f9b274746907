// Formatting and parsing single chroot rule lines.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::LogTexts;

// Drives the rule formatter and both parsers with tables of single lines and checks the return
// value, the outputs and the last error together. Outputs are compared after failures too, because
// callers can see what a refused line left in them. The name tests also rely on the accounts of
// the test root, where uid 501 must resolve to clerk and gid 100 to users.
class ChrootRuleTest : public varntest::SysRootTest {};

// Kind and id are compared on failing rows as well. The error column counts only when the result
// is -1, and the target only when it is 0.
struct ParseCase {
    const char *line;
    int result;
    int error;          // last error after a failure
    int for_user;       // expected when written
    unsigned long id;   // expected when written
    const char *target; // expected target on success
};

// A line splits at its colons into kind, id and the rest, and the rest is joined again, so
// "group:100:/public/in:box" keeps the colon of its target. Exactly "user" gives kind 1; "USER"
// and "guest" are not refused but give 0. With fewer than three fields, as in "user:5", the parse
// fails before it writes an output.
TEST_F(ChrootRuleTest, ParseCases) {
    // A bad id is found after kind and number were stored, so "user:12ab:/home" leaves 1 and 12
    // but no target. The negative row shows why the sign is refused: 2^64 - 18446744073709551115
    // is 501, so a range check on the converted value alone would accept it. The twenty-digit id
    // saturates at ~0UL.
    const ParseCase cases[] = {
        {"user:501:/home", 0, 0, 1, 501, "/home"},
        {"group:100:/public/in:box", 0, 0, 0, 100, "/public/in:box"},
        {"USER:5:/x", 0, 0, 0, 5, "/x"},
        {"guest:5:/x", 0, 0, 0, 5, "/x"},
        {"user:501:", 0, 0, 1, 501, ""},
        {"user::/home", 0, 0, 1, 0, "/home"}, // an empty id converts to 0
        {"user:501:/a::b:", 0, 0, 1, 501, "/a::b:"},
        {"user:12ab:/home", -1, ERR_SUBCALL, 1, 12, nullptr},
        {"user:501 :/home", -1, ERR_SUBCALL, 1, 501, nullptr},
        // Only plain digits within 32 bits: no blank, no sign, no wrap-around.
        {"user: 501:/home", -1, ERR_SUBCALL, 1, 501, nullptr},
        {"user:+501:/home", -1, ERR_SUBCALL, 1, 501, nullptr},
        {"user:-18446744073709551115:/home", -1, ERR_SUBCALL, 1, 501, nullptr},
        {"user:4294967296:/home", -1, ERR_SUBCALL, 1, 4294967296UL, nullptr},
        {"user:99999999999999999999:/home", -1, ERR_SUBCALL, 1, ~0UL, nullptr},
        {"user:4294967295:/home", 0, 0, 1, 4294967295UL, "/home"},
        {"user:5", -1, ERR_BAD_PARAM, -7, 7, nullptr},
        {"garbage", -1, ERR_BAD_PARAM, -7, 7, nullptr},
        {"", -1, ERR_BAD_PARAM, -7, 7, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The start values -7 and 7 differ from what a parsed row yields, so finding them
        // afterwards proves that the output was not written.
        int for_user = -7;
        unsigned long id = 7;
        char target[64] = "untouched";
        // Clears code and module, so that a failing row cannot pass on the error left by the row
        // before it.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNFTPChrootRuleParse(c.line, &for_user, &id, target, sizeof target), c.result);
        EXPECT_EQ(for_user, c.for_user);
        EXPECT_EQ(id, c.id);
        if (c.result == 0) {
            EXPECT_STREQ(target, c.target);
        } else {
            EXPECT_EQ(VLIBCErrGet(), c.error);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_parse");
            EXPECT_STREQ(target, "untouched");
        }
    }
    // One check after the loop covers the whole table, since no row clears the logs.
    EXPECT_TRUE(LogTexts().empty()) << "parse failures of a line are not logged";
}

// An overlong target is cut and the call still returns 0, so the result does not tell the caller
// about the loss. Five bytes hold four characters and the terminator, which turns "/public/x" into
// "/pub".
TEST_F(ChrootRuleTest, ParseCutsTargetToBuffer) {
    int for_user = 0;
    unsigned long id = 0;
    char target[5];
    ASSERT_EQ(VARNFTPChrootRuleParse("group:7:/public/x", &for_user, &id, target, sizeof target),
              0);
    EXPECT_STREQ(target, "/pub");
}

// The size is what the formatter is told; the array behind it stays 64 bytes in each row.
struct FormatCase {
    int size;
    int for_user;
    unsigned long id;
    const char *target;
    int result;
    const char *line; // expected buffer content afterwards
};

// Unlike the parser, the formatter never cuts: "user:501:/home" has 14 characters and needs 15
// bytes, so size 14 fails. The two kinds of failure leave different traces. A buffer that is too
// short ends up as an empty string, while a line break in the target or an id above 32 bits is
// refused before the buffer is touched.
TEST_F(ChrootRuleTest, FormatCases) {
    const FormatCase cases[] = {
        {64, 1, 501, "/home", 0, "user:501:/home"},
        {64, 0, 100, "/public/in:box", 0, "group:100:/public/in:box"},
        {64, 7, 5, "/x", 0, "user:5:/x"}, // any non-zero kind writes "user"
        {64, -1, 4294967295UL, "/x", 0, "user:4294967295:/x"},
        {15, 1, 501, "/home", 0, "user:501:/home"}, // exactly fits with its terminator
        {14, 1, 501, "/home", -1, ""},              // one byte short: no cut line
        {1, 1, 501, "/home", -1, ""},
        {64, 1, 501, "/home\n", -1, "sentinel"},
        {64, 1, 501, "/ho\rme", -1, "sentinel"},
        {64, 1, 4294967296UL, "/home", -1, "sentinel"}, // beyond 32 bits: the parse refuses it
        {64, 0, ~0UL, "/home", -1, "sentinel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " size " + std::to_string(c.size));
        // The text survives only if the formatter wrote nothing, which tells a refused value from
        // a line that did not fit.
        char rule[64] = "sentinel";
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VARNFTPChrootRuleFormat(rule, c.size, c.for_user, c.id, c.target), c.result);
        EXPECT_STREQ(rule, c.line);
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_format");
        }
    }
}

// Formatter and parser must agree on field order and separator; a change to just one of them shows
// up here.
TEST_F(ChrootRuleTest, FormattedLineParsesBack) {
    char rule[128];
    ASSERT_EQ(VARNFTPChrootRuleFormat(rule, sizeof rule, 1, 501, "/home"), 0);
    EXPECT_STREQ(rule, "user:501:/home");
    int for_user = 0;
    unsigned long id = 0;
    char target[64];
    ASSERT_EQ(VARNFTPChrootRuleParse(rule, &for_user, &id, target, sizeof target), 0);
    EXPECT_EQ(for_user, 1);
    EXPECT_EQ(id, 501u);
    EXPECT_STREQ(target, "/home");
}

// Each missing argument is refused with its condition text, in the documented order.
TEST_F(ChrootRuleTest, ArgumentChecks) {
    char buf[64];
    int for_user = 0;
    unsigned long id = 0;
    // The lambdas capture nothing, so they convert to plain function pointers. The shared buffer,
    // kind and id come in as arguments, and a row leaves unnamed those it does not pass on.
    struct Case {
        // Compared literally with the logged text, so even an equivalent rewording of a check in
        // the library needs a change here.
        const char *condition;
        const char *module;
        int (*call)(char *, int *, unsigned long *);
    };
    // A row passes good values up to the argument under test and, where more follow, mostly bad
    // ones after it. The first row has a null rule, size 0 and a null target, yet must report the
    // rule, which pins the order of the checks.
    const Case cases[] = {
        {"((void *)0) != pszRule", "ftp_chroot_rule_format",
         [](char *, int *, unsigned long *) {
             return VARNFTPChrootRuleFormat(nullptr, 0, 1, 1, nullptr);
         }},
        {"0 != cbRule", "ftp_chroot_rule_format",
         [](char *b, int *, unsigned long *) {
             return VARNFTPChrootRuleFormat(b, 0, 1, 1, nullptr);
         }},
        {"NULL != pszChrootTarget", "ftp_chroot_rule_format",
         [](char *b, int *, unsigned long *) {
             return VARNFTPChrootRuleFormat(b, 64, 1, 1, nullptr);
         }},
        {"0xFFFFFFFF >= ulId", "ftp_chroot_rule_format",
         [](char *b, int *, unsigned long *) {
             // One above the largest 32-bit id, with the other arguments valid, so that the range
             // check is the one that answers.
             return VARNFTPChrootRuleFormat(b, 64, 1, 4294967296UL, "/home");
         }},
        {"((void *)0) != pszRule", "ftp_chroot_rule_parse",
         [](char *, int *, unsigned long *) {
             return VARNFTPChrootRuleParse(nullptr, nullptr, nullptr, nullptr, 0);
         }},
        {"((void *)0) != pblRuleForUser", "ftp_chroot_rule_parse",
         [](char *, int *, unsigned long *) {
             return VARNFTPChrootRuleParse("u:1:/", nullptr, nullptr, nullptr, 0);
         }},
        {"((void *)0) != pulId", "ftp_chroot_rule_parse",
         [](char *, int *k, unsigned long *) {
             return VARNFTPChrootRuleParse("u:1:/", k, nullptr, nullptr, 0);
         }},
        {"((void *)0) != pszChrootTarget", "ftp_chroot_rule_parse",
         [](char *, int *k, unsigned long *i) {
             return VARNFTPChrootRuleParse("u:1:/", k, i, nullptr, 0);
         }},
        {"0 != cbChrootTarget", "ftp_chroot_rule_parse",
         [](char *b, int *k, unsigned long *i) {
             return VARNFTPChrootRuleParse("u:1:/", k, i, b, 0);
         }},
        {"0 < cbChrootTarget", "ftp_chroot_rule_parse",
         [](char *b, int *k, unsigned long *i) {
             // A negative size passes the check against 0 and has to be caught by the separate
             // check for a positive size.
             return VARNFTPChrootRuleParse("u:1:/", k, i, b, -1);
         }},
        {"((void *)0) != pszRule", "ftp_chroot_rule_parse",
         [](char *, int *, unsigned long *) {
             // The variant that returns a name reports under the same module name as the plain
             // parse.
             return VARNFTPChrootRuleParseToName(nullptr, nullptr, nullptr, 0, nullptr, 0);
         }},
        {"((void *)0) != pblRuleForUser", "ftp_chroot_rule_parse",
         [](char *, int *, unsigned long *) {
             return VARNFTPChrootRuleParseToName("u:1:/", nullptr, nullptr, 0, nullptr, 0);
         }},
        {"((void *)0) != pszName", "ftp_chroot_rule_parse",
         [](char *, int *k, unsigned long *) {
             return VARNFTPChrootRuleParseToName("u:1:/", k, nullptr, 0, nullptr, 0);
         }},
        {"0 != cbName", "ftp_chroot_rule_parse",
         [](char *b, int *k, unsigned long *) {
             return VARNFTPChrootRuleParseToName("u:1:/", k, b, 0, nullptr, 0);
         }},
        {"((void *)0) != pszChrootTarget", "ftp_chroot_rule_parse",
         [](char *b, int *k, unsigned long *) {
             return VARNFTPChrootRuleParseToName("u:1:/", k, b, 8, nullptr, 0);
         }},
        {"0 != cbChrootTarget", "ftp_chroot_rule_parse",
         [](char *b, int *k, unsigned long *) {
             // The buffer serves twice: its first 8 bytes take the name and the target would start
             // behind them.
             return VARNFTPChrootRuleParseToName("u:1:/", k, b, 8, b + 8, 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + ": " + c.condition);
        varntest::ClearLogs();
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(c.call(buf, &for_user, &id), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), c.module);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        // Parentheses and asterisks of the condition are escaped to match as plain characters:
        // "((void *)0)" becomes "\(\(void \*\)0\)". The number after the module may vary, so the
        // pattern accepts any digits there.
        std::regex expected(std::string("^") + c.module + ":[0-9]+ Invaild Argument \\(" +
                            std::regex_replace(c.condition, std::regex(R"([()*])"), R"(\$&)") +
                            "\\)=\\[0\\]\n$");
        EXPECT_TRUE(std::regex_match(logs[0], expected)) << logs[0];
    }
}

// Platform failures inside the parse: each sets its own code, logs nothing, changes no file.
TEST_F(ChrootRuleTest, ParseFailureTable) {
    // Running out of memory keeps a code of its own, while failures to split or to join the line
    // share ERR_SUBCALL.
    struct Case {
        const char *symbol;
        int error;
    };
    const Case cases[] = {
        {"VLIBCSzListAlloc", ERR_NOMEM},
        {"VLIBCStrSep", ERR_SUBCALL},
        {"VLIBCStrJoin", ERR_SUBCALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.symbol);
        ArmFault(c.symbol);
        int for_user = 0;
        unsigned long id = 0;
        char target[64] = "";
        // The line itself is valid, so the armed function is what makes the call fail.
        EXPECT_EQ(VARNFTPChrootRuleParse("user:501:/home", &for_user, &id, target, sizeof target),
                  -1);
        EXPECT_EQ(VLIBCErrGet(), c.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_parse");
        // Disarmed before the next row, which would otherwise start with two faults armed.
        varntest::DisarmFaults();
    }
    EXPECT_TRUE(LogTexts().empty());
}

// A rule stores just a number, and the kind decides whether it is looked up as a user or as a
// group. The result may carry a prefix or suffix, as in "OFFICE\clerk", and comes back unchanged.
TEST_F(ChrootRuleTest, ParseToNameResolvesUsersAndGroups) {
    struct Case {
        const char *line;
        int for_user;
        const char *name;
        const char *target;
    };
    const Case cases[] = {
        {"user:501:/home", 1, "clerk", "/home"},
        {"group:100:/public", 0, "users", "/public"},
        {"user:10001:/home", 1, "OFFICE\\clerk", "/home"},
        {"group:40000:/x:y", 0, "admins@corp.example", "/x:y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int for_user = -1;
        char name[64] = "";
        char target[64] = "";
        ASSERT_EQ(VARNFTPChrootRuleParseToName(c.line, &for_user, name, sizeof name, target,
                                               sizeof target),
                  0);
        EXPECT_EQ(for_user, c.for_user);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(target, c.target);
    }
}

// Kind and target are filled before the lookup, so they stay set when no account is found:
// "user:9999:/home" still yields 1 and "/home". The name stays empty in each row, and a caller
// must go by the result, not by the filled outputs.
TEST_F(ChrootRuleTest, ParseToNameFailures) {
    struct Case {
        const char *line;
        const char *fault; // platform function made to fail, or null
        int for_user;      // kind output afterwards
        const char *target;
    };
    // "user:5" shows the replaced code best: the plain parse reports ERR_BAD_PARAM for it, this
    // call ERR_SUBCALL.
    const Case cases[] = {
        {"user:9999:/home", nullptr, 1, "/home"}, // no account has the uid
        {"group:9999:/pub", nullptr, 0, "/pub"},  // no group has the gid
        {"user:12ab:/home", nullptr, 1, ""},      // the parse fails: its code is replaced
        {"user:5", nullptr, -1, ""},
        {"user:501:/home", "VARNUserGetByUID", 1, "/home"},
        {"group:100:/pub", "VARNGroupGetByGID", 0, "/pub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        if (c.fault)
            ArmFault(c.fault);
        int for_user = -1;
        char name[64] = "";
        char target[64] = "";
        EXPECT_EQ(VARNFTPChrootRuleParseToName(c.line, &for_user, name, sizeof name, target,
                                               sizeof target),
                  -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_SUBCALL);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ftp_chroot_rule_parse");
        EXPECT_EQ(for_user, c.for_user);
        EXPECT_STREQ(target, c.target);
        EXPECT_STREQ(name, "");
        varntest::DisarmFaults();
    }
}

// A name is cut like a target, with result 0: four bytes hold three characters of "clerk" and the
// terminator. A cut name could belong to another account, so callers need a buffer of sufficient
// size.
TEST_F(ChrootRuleTest, ParseToNameCutsNameToBuffer) {
    int for_user = 0;
    char name[4];
    char target[64];
    ASSERT_EQ(VARNFTPChrootRuleParseToName("user:501:/home", &for_user, name, sizeof name, target,
                                           sizeof target),
              0);
    EXPECT_STREQ(name, "cle");
}

} // namespace
