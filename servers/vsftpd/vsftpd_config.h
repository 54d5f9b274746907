// The configuration of vsftpd, built from the FTP settings and every account's confinement.
//
// A configuration is one generation: the main file vsftpd.conf and, beside it, the accounts
// left unconfined (chroot_list_file), the accounts refused (userlist_file, a deny list) and one
// file per confined account in users/ (user_config_dir) holding local_root=DIRECTORY. With the
// user chroot switch on, chroot_local_user=YES confines every other local login to its home.
//
// Building checks everything vsftpd would only find at a login, and fails rather than let an
// account in less confined than the library says: a name vsftpd cannot carry in its lists or
// as a file name, a directory it cannot carry in a per-user file, a setting out of its range.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confinement/account_confinement.h"
#include "vsftpd/paths.h"
#include "vsftpd/settings.h"

namespace varn::vsftpd {

// The names of a generation's files.
inline constexpr char kMainFile[] = "vsftpd.conf";
inline constexpr char kUnconfinedFile[] = "unconfined";
inline constexpr char kRefusedFile[] = "refused";
inline constexpr char kUsersDir[] = "users";
inline constexpr char kPreviousFile[] = "previous"; // the name of the generation before
inline constexpr char kEmptyDir[] = "empty";        // secure_chroot_dir, one per generation

struct ServerConfig {
    ServiceMode mode = ServiceMode::None;
    std::vector<std::pair<std::string, std::string>> options; // in order; lists come on top
    std::vector<std::string> listen; // the options that only a restart changes, as lines
    bool confine = false;            // the user chroot switch
    std::vector<std::string> unconfined;
    std::vector<std::string> refused;
    std::vector<std::pair<std::string, std::string>> roots; // account, its local_root
    std::vector<std::string> accounts; // "NAME: confined to DIR" and the like, for the report
    std::vector<std::string> notes;    // what of the settings this configuration cannot honour
    std::vector<std::string> warnings; // what will make logins fail, though vsftpd starts
};

// Why vsftpd cannot carry this account name in a list file and as a per-user file name (it
// compares the name given at login byte for byte with whole lines, and skips the per-user file
// of a name holding '/'), or null when it can.
const char *NameProblem(std::string_view name);

// Builds the configuration. `table` is used only while `user_chroot` is on. False, with
// `error` in words naming the setting or the account, when vsftpd cannot honour it safely.
bool BuildConfig(const FtpSettings &settings, bool user_chroot,
                 const varn::confinement::ConfinementTable &table, const Paths &paths,
                 ServerConfig &config, std::string &error);

// The text of vsftpd.conf for the generation in `generation_dir`. A trial run (trial_port > 0)
// listens on 127.0.0.1:trial_port instead of the configured address.
std::string RenderMain(const ServerConfig &config, const std::string &generation_dir,
                       int trial_port = 0);

// One name a line, as vsftpd reads its list files.
std::string RenderList(const std::vector<std::string> &names);

// A per-user file.
std::string RenderRoot(const std::string &directory);

} // namespace varn::vsftpd
