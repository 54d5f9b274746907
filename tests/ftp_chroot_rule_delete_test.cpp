// Deleting chroot rules: by name, by id, and every rule whose principal is not a local account.
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "platform/internal/guards.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::FaultSpec;
using varntest::LogTexts;
using Texts = std::vector<std::string>;

// Runs the deletion calls against a rule file inside the test system root and compares the whole
// file text, its mode, the log lines and the last error with what is expected. Tables of cases
// carry the calls as std::function, so one loop drives entry points with different arguments. The
// loops write the rule file anew before each call, because a successful deletion rewrites it. The
// failure table arms one fault per row and needs that done after the file is written and before
// the call runs.
constexpr char kRules[] = "/usr/varn/etc/ftpchrootrule.conf";
constexpr char kDir[] = "/usr/varn/etc";
// Expected as the source of the last error, even when a lower step or the deletion by id called
// underneath is what failed.
constexpr char kModule[] = "ftp_chroot_rule_delete";

// Makes one VLIBCSzListAlloc call and one VLIBCSzListPush call per item. Those calls count against
// an armed fault when a list is built after arming, which the skip values in FailingSteps depend
// on. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
varn::List MakeList(const Texts &items) {
    varn::List list(VLIBCSzListAlloc(1024));
    EXPECT_TRUE(list);
    for (const auto &item : items)
        EXPECT_EQ(VLIBCSzListPush(list.addr(), item.c_str()), 0);
    return list;
}

// Rules for users and groups, with the same id 501 for both kinds, a duplicate and a line that
// does not parse.
constexpr char kMixed[] = "user:501:/home\n"
                          "group:501:/public\n"
                          "user:502:/home\n"
                          "garbage\n"
                          "user:501:/public/in\n"
                          "group:100:/public\n"
                          "group:200:/staff\n"
                          "user:501:/home\n";

class ChrootRuleDeleteTest : public varntest::SysRootTest {
protected:
    // Works as a list of permitted names, so a leftover is caught whatever its suffix. The lock
    // file is permitted because it may stay after an edit.
    void ExpectNoTemporaryFile() {
        for (const auto &name : DirEntries(kDir))
            EXPECT_TRUE(name == "ftpchrootrule.conf" || name == "ftpchrootrule.conf.lock")
                << "left behind: " << name;
    }
};

// One successful deletion. The list is built from items by the test loop and handed to call, so
// the loop can check afterwards that the callee left its count alone.
struct DeleteCase {
    const char *what;
    std::function<int(VLIBSZLIST *)> call;
    Texts items;
    // The complete file text, not just the surviving rules, so order and duplicates count too.
    std::string after;
    Texts logs; // regexes of the lines logged, in order
};

TEST_F(ChrootRuleDeleteTest, DeletesTheSelectedRules) {
    // In the first case clerk is uid 501, so the three user:501 lines go, with /home and
    // /public/in alike, while group:501 stays because the kind must match as well as the id. The
    // "garbage" line is missing from each expected text, even where nothing matched, because only
    // lines that parse are written back. Ids are compared as text: "0501" and " 501" are not "501"
    // and delete nothing.
    const DeleteCase cases[] = {
        {"user names: every user rule of the uid, whatever its target",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDelete(1, l); },
         {"clerk"},
         "group:501:/public\nuser:502:/home\ngroup:100:/public\ngroup:200:/staff\n",
         {}},
        {"group names",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDelete(0, l); },
         {"users", "staff"},
         "user:501:/home\ngroup:501:/public\nuser:502:/home\nuser:501:/public/in\nuser:501:/"
         "home\n",
         {}},
        {"unknown names: logged, and the file is still rewritten",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDelete(1, l); },
         {"nosuchuser", "backup", ""},
         "user:501:/home\ngroup:501:/public\nuser:501:/public/in\ngroup:100:/public\ngroup:200:/"
         "staff\nuser:501:/home\n",
         {"ftp_chroot_rule_delete:[0-9]+ Failed to VARNUserGet\\(\\)\\. \\[nosuchuser\\]\\[0x0400 "
          "varnsdk_user:[0-9]+\\]",
          "ftp_chroot_rule_delete:[0-9]+ Failed to VARNUserGet\\(\\)\\. \\[\\]\\[0x0400 "
          "varnsdk_user:[0-9]+\\]"}},
        {"unknown group",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDelete(0, l); },
         {"nosuchgroup"},
         "user:501:/home\ngroup:501:/public\nuser:502:/home\nuser:501:/public/in\ngroup:100:/"
         "public\ngroup:200:/staff\nuser:501:/home\n",
         {"ftp_chroot_rule_delete:[0-9]+ Failed to VARNGroupGet\\(\\)\\. "
          "\\[nosuchgroup\\]\\[0x0400 "
          "varnsdk_group:[0-9]+\\]"}},
        {"any non-zero selector means users",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDelete(2, l); },
         {"backup"},
         "user:501:/home\ngroup:501:/public\nuser:501:/public/in\ngroup:100:/public\ngroup:200:/"
         "staff\nuser:501:/home\n",
         {}},
        {"deleting chroot users",
         [](VLIBSZLIST *l) { return VARNFTPDeleteChrootUser(l); },
         {"clerk", "backup"},
         "group:501:/public\ngroup:100:/public\ngroup:200:/staff\n",
         {}},
        {"ids of user rules",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDeleteById(1, l); },
         {"502", "100", "501"},
         "group:501:/public\ngroup:100:/public\ngroup:200:/staff\n",
         {}},
        {"ids of group rules",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDeleteById(0, l); },
         {"501", "200"},
         "user:501:/home\nuser:502:/home\nuser:501:/public/in\ngroup:100:/public\nuser:501:/"
         "home\n",
         {}},
        {"ids compare as \"%lu\" writes them",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDeleteById(1, l); },
         {"0501", "+502", " 501", "501 ", "", "00", "5010", "18446744073709551617"},
         "user:501:/home\ngroup:501:/public\nuser:502:/home\nuser:501:/public/in\ngroup:100:/"
         "public\ngroup:200:/staff\nuser:501:/home\n",
         {}},
        {"ids: any non-zero selector means users",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDeleteById(-1, l); },
         {"502"},
         "user:501:/home\ngroup:501:/public\nuser:501:/public/in\ngroup:100:/public\ngroup:200:/"
         "staff\nuser:501:/home\n",
         {}},
        {"no ids",
         [](VLIBSZLIST *l) { return VARNFTPChrootRuleDeleteById(1, l); },
         {},
         "user:501:/home\ngroup:501:/public\nuser:502:/home\nuser:501:/public/in\ngroup:100:/"
         "public\ngroup:200:/staff\nuser:501:/home\n",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        varntest::ClearLogs();
        // Mode 0640 is set so that the check below shows the rewritten file taking over the old
        // file's permissions.
        WriteFile(kRules, kMixed, 0640);
        auto list = MakeList(c.items);
        EXPECT_EQ(c.call(list.get()), 0);
        EXPECT_EQ(ReadFile(kRules), c.after);
        EXPECT_EQ(FileMode(kRules), 0640u);
        EXPECT_EQ(list->nCount, static_cast<int>(c.items.size())) << "the list is not changed";
        // An unknown name still gives a return of 0, so the log is the only sign of it. With
        // "nosuchuser", "backup" and "" two lines are expected, for the first and the last, and
        // the rule of backup is deleted between them.
        auto logs = LogTexts();
        // Must be an ASSERT, since the loop below indexes c.logs by the position in logs.
        ASSERT_EQ(logs.size(), c.logs.size());
        for (size_t i = 0; i < logs.size(); ++i)
            EXPECT_TRUE(std::regex_match(logs[i], std::regex(c.logs[i]))) << logs[i];
        ExpectNoTemporaryFile();
    }
}

// Without a rule file a deletion creates an empty one, as every editor writes back what it
// read.
TEST_F(ChrootRuleDeleteTest, WithoutAFileLeavesAnEmptyOne) {
    // No rule file is written beforehand, so the id has nothing to match and the call must still
    // succeed.
    auto ids = MakeList({"501"});
    EXPECT_EQ(VARNFTPChrootRuleDeleteById(1, ids.get()), 0);
    EXPECT_EQ(ReadFile(kRules), "");
}

// Only the rules of existing local users and groups stay, in their order.
TEST_F(ChrootRuleDeleteTest, DeletesTheRulesOfNonLocalPrincipals) {
    // Domain accounts exist but are not local, so their rules go just like those of ids nobody
    // has. The target plays no part. The large uid guards against narrowing: 4294967797 cut to 32
    // bits is 501, which would pass for clerk and keep the rule.
    constexpr char kPrincipals[] = "user:10001:/home\n"    // OFFICE\clerk
                                   "user:501:/home\n"      // clerk
                                   "group:30000:/public\n" // OFFICE\staff
                                   "user:20001:/home\n"    // clerk@corp.example
                                   "group:100:/public\n"   // users
                                   "user:9999:/home\n"     // nobody has it
                                   "group:40000:/pub\n"    // admins@corp.example
                                   "garbage\n"
                                   "group:9999:/pub\n"
                                   "user:4294967797:/home\n" // 501 + 2^32: no such uid
                                   "user:502:/public/x\n"    // backup
                                   "group:200:/staff\n";     // staff
    // Both entry points must give the same result. The file is written again on each pass because
    // the first call has already removed the rules the second should find.
    for (auto call : {VARNFTPChrootDomainRuleDeleteAll, VARNFTPDeleteAllChrootDomainUser}) {
        WriteFile(kRules, kPrincipals, 0600);
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(ReadFile(kRules),
                  "user:501:/home\ngroup:100:/public\nuser:502:/public/x\ngroup:200:/staff\n");
        EXPECT_EQ(FileMode(kRules), 0600u);
        ExpectNoTemporaryFile();
    }
    // Covers both passes. An id without an account is removed silently here, unlike an unknown
    // name passed to the deletion by name, which is logged.
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(ChrootRuleDeleteTest, RefusesNullLists) {
    struct Case {
        // Name of the refused parameter as it appears in the logged condition, spliced into the
        // regex below.
        const char *condition;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"pslName", [] { return VARNFTPChrootRuleDelete(1, nullptr); }},
        {"pslName", [] { return VARNFTPDeleteChrootUser(nullptr); }},
        {"pslId", [] { return VARNFTPChrootRuleDeleteById(1, nullptr); }},
    };
    WriteFile(kRules, kMixed);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        varntest::ClearLogs();
        // The last error is not reset between these calls, so the log count, cleared for each
        // case, is what proves that this call did the refusing.
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAM);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex(std::string("ftp_chroot_rule_delete:[0-9]+ Invaild Argument "
                                            "\\(\\(\\(void \\*\\)0\\) != ") +
                                c.condition + "\\)=\\[0\\]\n")))
            << logs[0];
    }
    // kMixed holds a line that does not parse, and a rewrite would drop it. Equality therefore
    // shows that the file was not rewritten at all, not merely that no rule was deleted.
    EXPECT_EQ(ReadFile(kRules), kMixed);
}

// One failing step. The symbol names the call to break, and the fault narrows it down: match picks
// calls by their text, skip lets that many of them through first.
struct DeleteFault {
    const char *what;
    std::function<int()> call;
    const char *symbol;
    FaultSpec fault;
    // Selects ArmSyscallFault for system calls such as flock or rename, and ArmFault for library
    // functions.
    bool syscall;
    int error;
    Texts logs; // regexes of the lines logged
};

// Every failure: -1 and this module's last error, the file as it was, no temporary file.
TEST_F(ChrootRuleDeleteTest, FailingSteps) {
    // The list is built inside the call, after the fault is armed, so its allocation is the first
    // one counted. That is why the row for the id list uses skip 1. The names resolve to 501 and
    // 502, so a push matching "502" is the id of backup being added.
    auto by_name = [] {
        auto names = MakeList({"clerk", "backup"});
        return VARNFTPChrootRuleDelete(1, names.get());
    };
    // Allocations run in the order argument list, rule list, delete list, hence skip 1 and skip 2
    // in the rows below. The push of "user:502:/home" happens twice, first when the rule is read
    // and then when it is collected for deletion, so skip 1 hits the collecting.
    auto by_id = [] {
        auto ids = MakeList({"501", "502"});
        return VARNFTPChrootRuleDeleteById(1, ids.get());
    };
    // Takes no list, so its skip values for allocations are one lower than those of the deletion
    // by id.
    auto non_local = [] { return VARNFTPChrootDomainRuleDeleteAll(); };
    // Logged by the deletion by name when the deletion by id beneath it fails. A read failure thus
    // gives two lines by name but only the reader's line by id.
    const std::string by_id_failed =
        "ftp_chroot_rule_delete:[0-9]+ Failed to VARNFTPChrootRuleDeleteById\\(\\)\\.";
    const std::string read_failed = "ftp_chroot_rule_enum:[0-9]+ Failed to "
                                    "VLIBCFileReadLines\\(\\)\\[0x7F00 injected:4242\\]";
    // The calls are made with the lists already built, so the first allocation armed is the
    // operation's own.
    const DeleteFault faults[] = {
        {"by name: id list", by_name, "VLIBCSzListAlloc", {.skip = 1}, false, ERR_NOMEM, {}},
        {"by name: adding an id",
         by_name,
         "VLIBCSzListPush",
         {.match = "502"},
         false,
         ERR_SUBCALL,
         {}},
        {"by name: the deletion by id",
         by_name,
         "VLIBCFileReadLines",
         {},
         false,
         ERR_SUBCALL,
         {read_failed, by_id_failed}},
        {"by name: a failing save", by_name, "rename", {}, true, ERR_SUBCALL, {by_id_failed}},
        {"by id: rule list", by_id, "VLIBCSzListAlloc", {.skip = 1}, false, ERR_NOMEM, {}},
        {"by id: delete list", by_id, "VLIBCSzListAlloc", {.skip = 2}, false, ERR_NOMEM, {}},
        {"by id: the lock", by_id, "flock", {}, true, ERR_LOCK, {}},
        {"by id: reading the rules",
         by_id,
         "VLIBCFileReadLines",
         {},
         false,
         ERR_SUBCALL,
         {read_failed}},
        {"by id: collecting a rule",
         by_id,
         "VLIBCSzListPush",
         {.skip = 1, .match = "user:502:/home"},
         false,
         ERR_SUBCALL,
         {}},
        {"by id: subtraction", by_id, "VLIBCSzListSub", {}, false, ERR_SUBCALL, {}},
        {"by id: temporary file", by_id, "mkostemp", {}, true, ERR_SUBCALL, {}},
        {"by id: write", by_id, "write", {}, true, ERR_SUBCALL, {}},
        {"by id: fsync", by_id, "fsync", {}, true, ERR_SUBCALL, {}},
        {"by id: mode change", by_id, "fchmod", {}, true, ERR_SUBCALL, {}},
        {"by id: close", by_id, "close", {.match = "ftpchrootrule.conf."}, true, ERR_SUBCALL, {}},
        {"by id: rename", by_id, "rename", {}, true, ERR_SUBCALL, {}},
        {"non-local: rule list", non_local, "VLIBCSzListAlloc", {}, false, ERR_NOMEM, {}},
        {"non-local: delete list",
         non_local,
         "VLIBCSzListAlloc",
         {.skip = 1},
         false,
         ERR_NOMEM,
         {}},
        {"non-local: the lock", non_local, "flock", {}, true, ERR_LOCK, {}},
        {"non-local: reading the rules",
         non_local,
         "VLIBCFileReadLines",
         {},
         false,
         ERR_SUBCALL,
         {read_failed}},
        // A failed lookup is not a missing account: the rule must not go for it.
        {"non-local: looking a user up",
         non_local,
         "VARNUserGetByUID",
         {.match = "501"},
         false,
         ERR_SUBCALL,
         {}},
        {"non-local: looking a group up",
         non_local,
         "VARNGroupGetByGID",
         {.match = "100"},
         false,
         ERR_SUBCALL,
         {}},
        {"non-local: collecting a rule",
         non_local,
         "VLIBCSzListPush",
         {.skip = 1, .match = "user:10001:/home"},
         false,
         ERR_SUBCALL,
         {}},
        {"non-local: subtraction", non_local, "VLIBCSzListSub", {}, false, ERR_SUBCALL, {}},
        {"non-local: fsync", non_local, "fsync", {}, true, ERR_SUBCALL, {}},
        {"non-local: rename", non_local, "rename", {}, true, ERR_SUBCALL, {}},
    };
    // Each of the three operations would delete something here: by name and by id the rules of 501
    // and 502, non-local the rule of 10001. An unchanged file therefore means the failure stopped
    // the edit, not that there was nothing to do.
    constexpr char kBefore[] = "user:10001:/home\nuser:501:/home\ngroup:100:/public\n"
                               "user:502:/home\n";
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        varntest::DisarmFaults();
        varntest::ClearLogs();
        // Written before arming, so that a fault on a call such as write or rename can't strike
        // the preparation instead of the deletion.
        WriteFile(kRules, kBefore, 0600);
        if (f.syscall)
            ArmSyscallFault(f.symbol, f.fault);
        else
            ArmFault(f.symbol, f.fault);
        // Clears the last error, so the code and source checked below can't be left over from the
        // previous row.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(f.call(), -1);
        EXPECT_EQ(VLIBCErrGet(), f.error);
        EXPECT_STREQ(VLIBCErrorGetFile(), kModule);
        auto logs = LogTexts();
        ASSERT_EQ(logs.size(), f.logs.size());
        for (size_t i = 0; i < logs.size(); ++i)
            EXPECT_TRUE(std::regex_match(logs[i], std::regex(f.logs[i]))) << logs[i];
        // Disarmed before the file is inspected, so the checks themselves don't run into the
        // fault.
        varntest::DisarmFaults();
        EXPECT_EQ(ReadFile(kRules), kBefore);
        EXPECT_EQ(FileMode(kRules), 0600u);
        ExpectNoTemporaryFile();
    }
}

// A failing lookup by name is logged and the name skipped; the rest still goes.
TEST_F(ChrootRuleDeleteTest, AFailedNameLookupSkipsTheName) {
    WriteFile(kRules, "user:501:/home\nuser:502:/home\n");
    // The injected error is not the 0x0400 of an unknown name, yet the name is skipped in the same
    // way. Skipping is harmless to the rules because it keeps the rule of clerk. In the non-local
    // deletion a failed lookup taken for a missing account would delete a rule, so there it ends
    // the whole call.
    ArmFault("VARNUserGet", {.match = "clerk"});
    auto names = MakeList({"clerk", "backup"});
    EXPECT_EQ(VARNFTPChrootRuleDelete(1, names.get()), 0);
    // Only the rule of backup, uid 502, is gone.
    EXPECT_EQ(ReadFile(kRules), "user:501:/home\n");
    auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("ftp_chroot_rule_delete:[0-9]+ Failed to "
                                                     "VARNUserGet\\(\\)\\. \\[clerk\\]\\[0x7F00 "
                                                     "injected:4242\\]")))
        << logs[0];
}

} // namespace
