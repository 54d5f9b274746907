// The directory lab: a real LDAP directory and a real NSS client, for tests that need
// accounts the way an appliance joined to a directory has them.
//
// What it is. Debian's slapd (mdb backend; core, cosine, nis and inetorgperson schemas;
// `sizelimit unlimited`; indexes on uid, uidNumber, gidNumber and memberUid) listens on
// 127.0.0.1:389, loaded with slapadd from an LDIF that Load() writes: posixAccount and
// shadowAccount users with {CRYPT} SHA-512 passwords below ou=people, posixGroup groups with
// memberUid below ou=groups, under kBase. One NSS client answers for it:
//   nslcd             nslcd with libnss-ldapd, `ignorecase no`
//   nslcd-ignorecase  the same with `ignorecase yes`
//   sssd              sssd with its LDAP provider, `case_sensitive = false` and enumeration on
//                     (it answers names in lower case; its first full listing takes some 15 to
//                     30 s, so a test binary starts it once)
// sssd keeps what it read for seconds only (SssdCache::Short), so that the directory's edits
// show within a test; a benchmark asks for the lifetimes sssd ships with (SssdCache::Shipped)
// and, for a large directory, for longer heartbeats (SssdSettings).
//
// Where it runs. Enter() moves the calling process into a private mount and network
// namespace: a loopback holding 127.0.0.1 and 127.0.0.2, a private copy of the whole /etc
// bound over /etc (passwd, group and shadow reduced to the system accounts below uid 500, so
// that listings hold exactly the directory's accounts; nsswitch `files ldap` or `files sss`;
// nslcd.conf or sssd.conf; PAM's common-* files with pam_ldap or pam_sss lines, as the
// packages' own set-up writes them), a tmpfs on /run and, for sssd, on its cache and log
// directories. Enter() must come before the process's first account lookup and while it has
// one thread. The machine's own files and accounts are never touched; every mount vanishes
// with the process.
//
// Running things in the lab. The process itself is in the lab, so the library called in
// process, and every program it starts (Run(): `varnftp`, a helper such as varntest_nss_probe,
// a server), resolves accounts through the lab's NSS. A login test later runs vsftpd or sshd
// the same way: as a child, after Enter(), with the PAM lines already in place.
//
// Processes. slapd, nslcd and sssd run in the foreground as children of this process (a
// subreaper, so that sssd's responders come back to it too); each is stopped by its pid,
// every wait bounded. The destructor stops whatever still runs.
//
// Operations: StartDirectory/StopDirectory, Freeze (SIGSTOP)/Thaw, SetSizeLimit,
// StartClient/StopClient, AwaitListing (until a walk of the accounts shows the names given), and
// the run-time edits AddAccount, RemoveAccount, RenameAccount, AddMember, RemoveMember (ldapmodify
// as the directory's administrator). Restore() brings the lab back to "directory and client up".
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/run_program.h"

namespace varntest {

enum class NssClient { Nslcd, NslcdIgnoreCase, Sssd };

// How long sssd keeps entries and listings. Short: an entry 2 s, a listing 1 s, no memory
// cache (every lookup asks the responder), the directory enumerated again every 10 s. Shipped:
// sssd's own defaults (5,400 s, 120 s, a memory cache of 300 s, every 300 s), as an appliance
// runs it.
enum class SssdCache { Short, Shipped };

struct SssdSettings {
    SssdCache cache = SssdCache::Short;
    // sssd's `timeout` for its back end and its NSS responder: a process that misses three
    // heartbeats is killed. 0 keeps sssd's 10 s, under which sssd 2.8 cannot list a directory
    // of 20,000 accounts: its first enumeration blocks the back end, and then the responder,
    // for longer than that, and each is killed and starts over.
    int heartbeat_seconds = 0;
};

// "nslcd", "nslcd-ignorecase", "sssd"; nullopt for another name.
std::optional<NssClient> NssClientNamed(std::string_view name);
const char *NameOf(NssClient client);
// A stored name as the client answers it: sssd, not case sensitive, in lower case.
std::string SpelledBy(NssClient client, std::string_view stored);

struct DirectoryAccount {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string home;
    std::string password = "lab-secret";
};

struct DirectoryGroup {
    std::string name;
    unsigned gid;
    std::vector<std::string> members; // memberUid values, as stored
};

// The outcome of a program run in the lab.
using LabOutcome = varntest::ProgramOutcome;

// A program run as a child of the lab's process, its output to a log file.
class LabProcess {
public:
    LabProcess() = default;
    LabProcess(const LabProcess &) = delete;
    LabProcess &operator=(const LabProcess &) = delete;
    ~LabProcess() { Stop(); }

    bool Start(const std::vector<std::string> &args, const std::string &log);
    // SIGTERM (after SIGCONT, should it be stopped), at most 10 s, then SIGKILL.
    void Stop();
    // Whether it still runs (reaped here if it ended).
    bool Running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class DirectoryLab {
public:
    static constexpr char kBase[] = "dc=lab,dc=example";
    static constexpr char kAdmin[] = "cn=admin,dc=lab,dc=example";
    static constexpr char kUri[] = "ldap://127.0.0.1:389/";

    // Why the lab cannot run here (one line), or empty when it can.
    static std::string Unavailable(NssClient client);

    explicit DirectoryLab(NssClient client, SssdSettings sssd = {})
        : client_(client), sssd_(sssd) {}
    DirectoryLab(const DirectoryLab &) = delete;
    DirectoryLab &operator=(const DirectoryLab &) = delete;
    ~DirectoryLab();

    ::testing::AssertionResult Enter();
    // Writes the LDIF and loads it with slapadd into a new, empty database; the directory must
    // be stopped.
    ::testing::AssertionResult Load(const std::vector<DirectoryAccount> &accounts,
                                    const std::vector<DirectoryGroup> &groups);

    ::testing::AssertionResult StartDirectory();
    void StopDirectory();
    ::testing::AssertionResult Freeze();
    void Thaw();
    // Restarts the directory with a size limit of `entries` a search (0: unlimited, as the lab
    // starts): a larger answer is cut there, and the client is told only "size limit exceeded".
    // Restore() lifts it.
    ::testing::AssertionResult SetSizeLimit(int entries);
    ::testing::AssertionResult StartClient();
    void StopClient();
    // Directory and client running, the directory not frozen, the client back online.
    ::testing::AssertionResult Restore();
    // Until a walk of the accounts lists every one of `names` (as the client spells them).
    ::testing::AssertionResult AwaitListing(const std::vector<std::string> &names,
                                            std::chrono::seconds limit);

    ::testing::AssertionResult Modify(const std::string &ldif);
    ::testing::AssertionResult AddAccount(const DirectoryAccount &account);
    ::testing::AssertionResult RemoveAccount(const std::string &name);
    ::testing::AssertionResult RenameAccount(const std::string &name, const std::string &to);
    ::testing::AssertionResult AddMember(const std::string &group, const std::string &name);
    ::testing::AssertionResult RemoveMember(const std::string &group, const std::string &name);

    // Runs a program in the lab and waits for it, at most `limit`. `env` entries
    // (NAME=VALUE) are added to this process's environment, less LD_PRELOAD.
    LabOutcome Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    NssClient client() const { return client_; }
    // Whether the client finds an account by a name typed in another case.
    bool IgnoresCase() const { return client_ != NssClient::Nslcd; }
    std::string Spelled(std::string_view stored) const { return SpelledBy(client_, stored); }
    const std::string &dir() const { return dir_; }
    pid_t directory_pid() const { return slapd_.pid(); }
    pid_t client_pid() const { return client_process_.pid(); }
    std::string Log(const std::string &which) const; // "slapd", "nslcd", "sssd"

    // The DN of an account or a group, by its stored name.
    static std::string AccountDn(std::string_view name);
    static std::string GroupDn(std::string_view name);

private:
    ::testing::AssertionResult WriteEtc();
    ::testing::AssertionResult WriteClientConfig(const std::string &etc);
    std::string PasswordHash(const std::string &password);
    std::string AccountLdif(const DirectoryAccount &account);

    NssClient client_;
    SssdSettings sssd_;
    std::string dir_;
    bool entered_ = false;
    bool frozen_ = false;
    int size_limit_ = 0;
    LabProcess slapd_;
    LabProcess client_process_;
    std::vector<std::pair<std::string, std::string>> hashes_; // password, {CRYPT} hash
};

} // namespace varntest
