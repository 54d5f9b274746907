// Each account's SFTP confinement, as the SSH daemon's fragment applies it and as the command
// reports it: the switches, the account's own confinement, the chroot directory's checks and
// the names the daemon's configuration cannot carry.
#include <gtest/gtest.h>
#include <string>

#include "confinement/sftp_confinement.h"
#include "support/sysroot.h"

namespace {

using varn::confinement::AccountConfinement;
using varn::confinement::Confinement;
using varn::confinement::SftpConfinement;
using varn::confinement::SftpSwitches;

// Checks how an account's confinement, two switches and the state of the directory combine into
// its SFTP access. The builder here stores its text as the reason of a refused account and as the
// directory otherwise, and the table reads the results back by the same split. The table and the
// directory checks run against the machine's own directories, so they rely on /usr being
// acceptable and /tmp being writable by its group. The name warning looks accounts up in a test
// root instead.
AccountConfinement Account(const std::string &name, Confinement confinement,
                           const std::string &directory_or_reason = "") {
    AccountConfinement account;
    account.name = name;
    account.confinement = confinement;
    if (confinement == Confinement::Refused)
        account.reason = directory_or_reason;
    else
        account.directory = directory_or_reason;
    return account;
}

TEST(SftpConfinementTest, EachAccountAsTheFragmentAppliesIt) {
    // The third value is the same in all three, so the rows differ just in the first two: whether
    // users are confined and whether the service is enabled.
    const SftpSwitches on{true, true, 22};
    const SftpSwitches chroot_off{false, true, 22};
    const SftpSwitches disabled{true, false, 22};
    // The order of the checks shows where two causes meet. With user confinement off, even an
    // invalid rule gives None. With it on, an invalid rule is reported ahead of the disabled
    // service: the row with both expects "invalid".
    struct AccessCase {
        const char *what;
        AccountConfinement account;
        SftpSwitches switches;
        SftpConfinement confinement;
        const char *directory_or_reason;
    } cases[] = {
        {"confined", Account("clerk", Confinement::Directory, "/usr"), on,
         SftpConfinement::Directory, "/usr"},
        {"not confined", Account("clerk", Confinement::None), on, SftpConfinement::None, ""},
        {"user chroot off", Account("clerk", Confinement::Directory, "/usr"), chroot_off,
         SftpConfinement::None, ""},
        {"user chroot off, invalid rule", Account("clerk", Confinement::Refused, "invalid"),
         chroot_off, SftpConfinement::None, ""},
        {"invalid rule", Account("clerk", Confinement::Refused, "the rule is invalid ('x')"), on,
         SftpConfinement::Refused, "the rule is invalid ('x')"},
        {"service disabled", Account("clerk", Confinement::Directory, "/usr"), disabled,
         SftpConfinement::Refused, "the SFTP service is disabled"},
        {"service disabled, invalid rule", Account("clerk", Confinement::Refused, "invalid"),
         disabled, SftpConfinement::Refused, "invalid"},
        {"directory writable by others", Account("clerk", Confinement::Directory, "/tmp"), on,
         SftpConfinement::Refused,
         "the SSH daemon refuses '/tmp' as a chroot directory: '/tmp' is writable by its group"},
        {"relative directory", Account("clerk", Confinement::Directory, "usr"), on,
         SftpConfinement::Refused,
         "the SSH daemon refuses 'usr' as a chroot directory: it is not an absolute path"},
        {"a name the configuration cannot carry", Account("a,b", Confinement::Directory, "/usr"),
         on, SftpConfinement::Refused,
         "its name cannot be written into the SSH daemon's configuration (it holds a comma), so "
         "SFTP reloads fail"},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.what);
        varn::confinement::SftpAccess access =
            varn::confinement::SftpAccessOf(c.account, c.switches);
        EXPECT_EQ(access.confinement, c.confinement);
        if (c.confinement == SftpConfinement::Refused) {
            EXPECT_EQ(access.reason, c.directory_or_reason);
        } else {
            // With user confinement off the directory must come back empty, although the account
            // passed in holds /usr.
            EXPECT_EQ(access.directory, c.directory_or_reason);
        }
    }
}

// No value means no problem. The text is checked before the file system, so a path with a quote is
// refused for the quote and not as missing. After that the path is checked from the top and the
// first bad part is reported: /tmp/x stops at '/tmp/', before x matters.
TEST(SftpConfinementTest, ChrootDirectoriesAsTheDaemonChecksThem) {
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/"), std::nullopt);
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/usr/"), std::nullopt);
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/tmp/x"),
              "'/tmp/' is writable by its group");
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/nonexistent-varn"),
              "'/nonexistent-varn' does not exist");
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/etc/passwd"),
              "'/etc/passwd' is not a directory");
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem(""), "it is not an absolute path");
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/us\"r"), "it holds a quote");
    EXPECT_EQ(varn::confinement::ChrootDirectoryProblem("/usr/a\nb"),
              "it holds a control character");
}

class SftpNameWarningTest : public varntest::SysRootTest {};

// This test writes no rule, so the warning goes by the name alone and says what would happen under
// one. A backslash can be carried, a comma cannot, and a name that no account has gives no
// warning.
TEST_F(SftpNameWarningTest, OnlyForAnAccountWhoseNameCannotBeCarried) {
    auto users = varntest::DefaultUsers();
    users.push_back({"odd,name", 600, 100, "/share/homes/odd"});
    SetAccounts(users, varntest::DefaultGroups());
    EXPECT_EQ(varn::confinement::SftpNameWarning("OFFICE\\clerk"), std::nullopt);
    EXPECT_EQ(varn::confinement::SftpNameWarning("nosuchuser"), std::nullopt);
    EXPECT_EQ(varn::confinement::SftpNameWarning("odd,name"),
              "\"odd,name\" cannot be confined over SFTP: its name cannot be written into the SSH "
              "daemon's configuration (it holds a comma), so SFTP reloads fail while a rule "
              "confines it");
}

} // namespace
