// The directory lab (directory_lab.h): namespaces, configuration, the directory's data and the
// daemons' lives.
#include "support/directory_lab.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/proc_stat.h"
#include "support/file_text.h"

// Runs a private LDAP directory for tests: a slapd loaded from generated LDIF and a client daemon,
// nslcd or sssd, through which the C library's account lookups reach it. Enter moves the process
// into mount and network namespaces of its own and binds an edited copy of /etc over the real one.
// Load then fills the stopped database, StartDirectory and StartClient bring up the two daemons,
// and the edit methods send LDIF to the running slapd through ldapmodify. The daemons are children
// held by LabProcess objects, while their logs, the slapd configuration and the database lie below
// dir_.
extern char **environ;

namespace varntest {
namespace {

namespace fs = std::filesystem;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using Clock = std::chrono::steady_clock;

// Goes into slapd.conf as rootpw and to ldapmodify as the bind password; the two must agree or
// every edit is refused.
constexpr char kAdminPassword[] = "lab-admin";
// StartClient takes the appearance of this path as the sign that nslcd is up. Enter makes its
// directory on the fresh /run.
constexpr char kNslcdSocket[] = "/run/nslcd/socket";
constexpr char kSssdSocket[] = "/var/lib/sss/pipes/nss";
// Accounts of the machine that the lab's /etc keeps: the system ones (the daemons' own
// accounts among them), never a person's.
constexpr unsigned kFirstPersonUid = 500;

// slapd's words for a size limit: 0 is none.
std::string SizeLimitText(int entries) {
    return entries > 0 ? std::to_string(entries) : "unlimited";
}

// The stream is closed before it is tested, so a failed flush counts as well as a failed open or
// write. An error in making the parent directory is dropped because the open then fails too. The
// chmod gives the exact mode whatever the umask is, also to a file that was there before, such as
// the copied shadow file.
bool WriteAll(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out && ::chmod(path.c_str(), mode) == 0;
}

// One state letter of /proc/PID/stat ('T' stopped), or 0 when the process is gone.
char ProcessState(pid_t pid) {
    std::optional<varn::ProcStat> stat =
        varn::ReadProcStat("/proc/" + std::to_string(pid) + "/stat");
    return stat ? stat->state : 0;
}

// The children of this process (sssd's responders come back here when sssd goes).
std::vector<pid_t> Children() {
    std::vector<pid_t> pids;
    std::error_code ec;
    // With the error code given, a /proc that cannot be opened yields an empty list, not an
    // exception.
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        // Only all-digit names are processes. The test also protects std::stol below, which throws
        // on a name such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and this read; it then has no stat and is left
        // out. A zombie still has one, so the callers see it and can reap it.
        std::optional<varn::ProcStat> stat = varn::ReadProcStat(entry.path() / "stat");
        if (stat && stat->parent == ::getpid())
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// Tells whether anything listens by connecting over loopback and hanging up at once. After Enter
// this is the loopback of the lab's own network namespace, so a server of the machine on the same
// port is not mistaken for the lab's.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Polls `ready` every 20 ms until it holds or `limit` has passed.
template <typename Ready> bool WaitFor(Ready ready, std::chrono::milliseconds limit) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep. The limit is checked only between calls: a slow `ready`
    // can overrun it.
    auto until = Clock::now() + limit;
    for (;;) {
        if (ready())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An LDIF attribute line; values that are not a safe string go base64-encoded (RFC 2849).
std::string Attribute(std::string_view type, std::string_view value) {
    // An empty value is not taken as plain and goes to the base64 branch; testing for it first
    // also keeps front() and back() from touching an empty view.
    bool safe = !value.empty() && value.front() != ' ' && value.front() != ':' &&
                value.front() != '<' && value.back() != ' ';
    // A line break would end the attribute and let the rest of the value be read as another LDIF
    // line, and bytes from 128 up are not ASCII.
    for (char c : value)
        safe = safe && c != '\n' && c != '\r' && c != '\0' && static_cast<unsigned char>(c) < 128;
    if (safe)
        return std::string(type) + ": " + std::string(value) + "\n";
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Three bytes become four digits of six bits each. For the two bytes C3 A9 the chunk is
    // 0xC3A900; its groups 48, 58 and 36 give "w6k", and the fourth place, having no third byte,
    // becomes "=".
    for (size_t i = 0; i < value.size(); i += 3) {
        // Where char is signed, a byte of 128 or more would be sign-extended without this cast and
        // spoil the bits above it.
        unsigned chunk = static_cast<unsigned char>(value[i]) << 16;
        if (i + 1 < value.size())
            chunk |= static_cast<unsigned char>(value[i + 1]) << 8;
        if (i + 2 < value.size())
            chunk |= static_cast<unsigned char>(value[i + 2]);
        encoded += kDigits[(chunk >> 18) & 63];
        encoded += kDigits[(chunk >> 12) & 63];
        encoded += i + 1 < value.size() ? kDigits[(chunk >> 6) & 63] : '=';
        encoded += i + 2 < value.size() ? kDigits[chunk & 63] : '=';
    }
    // The double colon tells an LDIF reader that the value is base64.
    return std::string(type) + ":: " + encoded + "\n";
}

// A DN attribute value with the characters RFC 4514 requires escaped as \XX.
std::string DnValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A space counts only at either end and '#' only at the start: "a b" stays as it is, while
        // "#a," becomes "\23a\2C".
        bool special = std::strchr(",+\"\\<>;=", c) != nullptr || c == '\0' ||
                       (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (special) {
            // The backslash, two hex digits and the terminator fill the four bytes exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            // Bytes outside ASCII pass through here; Attribute then encodes the whole dn value in
            // base64.
            out += c;
        }
    }
    return out;
}

// Independent of the locale, unlike std::tolower, and the bytes of a multibyte UTF-8 character
// stay as they are.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The machine's system accounts, as files lines, from the lab's copy of /etc.
std::string SystemLines(const std::string &path, int id_field) {
    // Serves passwd and group alike: in both, field 2, counted from 0, is the numeric id.
    std::istringstream in(ReadText(path));
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ':');)
            fields.push_back(field);
        // Lines too short to hold an id, empty ones among them, are dropped.
        if (static_cast<int>(fields.size()) <= id_field)
            continue;
        unsigned long id = std::strtoul(fields[static_cast<size_t>(id_field)].c_str(), nullptr, 10);
        // Keeps 0 to 499 and 65534 upwards, the latter being the usual id of nobody and nogroup. A
        // person's 1000 is dropped, so that only the directory can answer for such accounts.
        if (id < kFirstPersonUid || id >= 65534)
            out << line << "\n";
    }
    return out.str();
}

// A numeric field of the files line for `name` (read from the file itself: no lookup may come
// before the lab's /etc is in place); 0 when absent.
unsigned IdOf(const std::string &path, const std::string &name, int field) {
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the match, so that "nslcd" does not find a line for "nslcd2".
        if (line.rfind(name + ":", 0) != 0)
            continue;
        std::istringstream split(line);
        std::string value;
        // Each round overwrites `value`, so the loop ends with the wanted field in it: for
        // "nslcd:x:110:115:" and field 2, the reads give "nslcd", "x" and then "110".
        for (int i = 0; i <= field && std::getline(split, value, ':'); ++i) {
        }
        return static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    }
    return 0;
}

// The shadow lines of the accounts that passwd keeps.
std::string ShadowLines(const std::string &shadow, const std::string &passwd) {
    // Both arguments are the text of the files, not paths. Lines are matched by what stands before
    // the first colon, so the password hashes of accounts dropped from passwd do not remain in the
    // lab's shadow file.
    std::set<std::string> kept;
    std::istringstream names(passwd);
    for (std::string line; std::getline(names, line);)
        kept.insert(line.substr(0, line.find(':')));
    std::istringstream in(shadow);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);)
        if (kept.count(line.substr(0, line.find(':'))))
            out << line << "\n";
    return out.str();
}

// nsswitch.conf with the account databases answered by files, then `source`.
std::string NsswitchWith(const std::string &text, const std::string &source) {
    std::istringstream in(text);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        // Matching at the start of the line leaves "gshadow:" and commented lines in place.
        bool account_database = false;
        for (const char *database : {"passwd:", "group:", "shadow:"})
            account_database = account_database || line.rfind(database, 0) == 0;
        if (!account_database)
            out << line << "\n";
    }
    // The three lines are written even if the input had none of them. With files first, the system
    // accounts are answered without asking the directory, as in "passwd: files ldap".
    for (const char *database : {"passwd:", "group:", "shadow:"})
        out << database << " files " << source << "\n";
    return out.str();
}

// PAM's common files as Debian's pam-auth-update writes them with the module enabled.
std::vector<std::pair<std::string, std::string>> PamLines(const std::string &module) {
    // Keeps pam_ldap away from accounts below the bound that kFirstPersonUid sets for the files.
    // For sssd, min_id in its configuration has that part.
    const std::string extra = module == "pam_ldap.so" ? " minimum_uid=500" : "";
    // success=N jumps over the next N lines. In common-auth a password accepted by pam_unix skips
    // the directory's module and pam_deny, one accepted by the directory skips pam_deny alone, and
    // one refused by both runs into pam_deny. Whoever adds or removes a line has to count the
    // jumps again.
    return {
        {"common-auth", "auth [success=2 default=ignore] pam_unix.so nullok\n"
                        "auth [success=1 default=ignore] " +
                            module + extra + " use_first_pass\n" +
                            "auth requisite pam_deny.so\n"
                            "auth required pam_permit.so\n"},
        {"common-account",
         "account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so\n"
         "account requisite pam_deny.so\n"
         "account required pam_permit.so\n"
         "account [success=ok new_authtok_reqd=done ignore=ignore user_unknown=ignore "
         "authinfo_unavail=ignore default=bad] " +
             module + extra + "\n"},
        {"common-password", "password [success=2 default=ignore] pam_unix.so obscure yescrypt\n"
                            "password [success=1 user_unknown=ignore default=die] " +
                                module + extra + " try_first_pass\n" +
                                "password requisite pam_deny.so\n"
                                "password required pam_permit.so\n"},
        {"common-session", "session [default=1] pam_permit.so\n"
                           "session requisite pam_deny.so\n"
                           "session required pam_permit.so\n"
                           "session required pam_unix.so\n"
                           "session optional " +
                               module + extra + "\n"},
        {"common-session-noninteractive", "session [default=1] pam_permit.so\n"
                                          "session requisite pam_deny.so\n"
                                          "session required pam_permit.so\n"
                                          "session required pam_unix.so\n"
                                          "session optional " +
                                              module + extra + "\n"},
    };
}

// Puts the program's own output into the failure message, so that a failed tool explains itself in
// the test's report.
AssertionResult Ran(const LabOutcome &outcome, const std::string &what) {
    if (outcome.status == 0)
        return AssertionSuccess();
    return AssertionFailure() << what << " exited " << outcome.status << ": " << outcome.output;
}

} // namespace

// Compares with what NameOf gives, so the spellings live in one place. A new client has to be
// added to this list too, or its name is answered with nullopt.
std::optional<NssClient> NssClientNamed(std::string_view name) {
    for (NssClient client : {NssClient::Nslcd, NssClient::NslcdIgnoreCase, NssClient::Sssd})
        if (name == NameOf(client))
            return client;
    return std::nullopt;
}

// Sssd leaves the switch by break and gets its name from the last return, which also gives the
// function a result on every path. Without a default label, compilers can warn of an enumerator
// that has no case.
const char *NameOf(NssClient client) {
    switch (client) {
    case NssClient::Nslcd:
        return "nslcd";
    case NssClient::NslcdIgnoreCase:
        return "nslcd-ignorecase";
    case NssClient::Sssd:
        break;
    }
    return "sssd";
}

// The name as lookups report it. Under case_sensitive = false, which WriteClientConfig sets, sssd
// answers in lower case, so "Anna" comes back as "anna"; nslcd gives the stored spelling, with
// ignorecase as well.
std::string SpelledBy(NssClient client, std::string_view stored) {
    std::string name(stored);
    if (client == NssClient::Sssd)
        for (char &c : name)
            c = AsciiLower(c);
    return name;
}

// Ends an earlier child first, so that one object never holds two.
bool LabProcess::Start(const std::vector<std::string> &args, const std::string &log) {
    Stop();
    // Opened for appending: a daemon started again adds to the log of its earlier run. The
    // parent's descriptor is closed once the child has been spawned.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = varntest::SpawnProgram(args, out, {{"LD_PRELOAD"}, {}});
    if (out >= 0)
        ::close(out);
    return pid_ > 0;
}

// Looking also reaps: when waitpid returns the pid, the kernel may give that number to another
// process, so pid_ is cleared at once and no later signal can reach a stranger. A child stopped by
// Freeze still counts as running, because waitpid is not asked about stopped children.
bool LabProcess::Running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// A stopped process does not act on SIGTERM until it is continued, hence the SIGCONT before it.
// With no child there is nothing to do, so repeated calls are harmless.
void LabProcess::Stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // Running reaps the child and clears pid_ when it ends in time. Only when it has outlasted the
    // ten seconds is pid_ still valid here for SIGKILL and the blocking wait.
    if (!WaitFor([&] { return !Running(); }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// Returns the first obstacle found, in words fit for a message, or an empty string when the lab
// can run.
std::string DirectoryLab::Unavailable(NssClient client) {
    if (::geteuid() != 0)
        return "needs root: the directory runs in a private mount and network namespace";
    std::vector<std::string> programs = {"/usr/sbin/slapd", "/usr/sbin/slapadd",
                                         "/usr/bin/ldapmodify", "/usr/sbin/ip", "/usr/bin/openssl"};
    // The NSS library is looked for beside the daemon because the C library loads it into the
    // process that makes the lookup; without it the source named in nsswitch.conf cannot answer.
    if (client == NssClient::Sssd) {
        programs.push_back("/usr/sbin/sssd");
        programs.push_back("/usr/lib/x86_64-linux-gnu/libnss_sss.so.2");
        programs.push_back("/usr/lib/x86_64-linux-gnu/sssd/libsss_ldap.so");
    } else {
        programs.push_back("/usr/sbin/nslcd");
        programs.push_back("/usr/lib/x86_64-linux-gnu/libnss_ldap.so.2");
    }
    for (const auto &program : programs)
        if (::access(program.c_str(), F_OK) != 0)
            return program + " is missing (scripts/install-deps installs it)";
    // A namespace of our own, tried in a child: unprivileged containers may refuse one.
    pid_t pid = ::fork();
    // The trial namespaces end with the child and leave this process where it is. _exit keeps the
    // child from running the parent's exit handlers or flushing its copied stdio buffers.
    if (pid == 0)
        ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    // A failed fork or a child ended by a signal counts as a refusal too.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "the kernel refuses a private mount and network namespace here";
    return {};
}

// The daemons are stopped before the files go, so that nothing still writes below dir_ while it is
// removed.
DirectoryLab::~DirectoryLab() {
    client_process_.Stop();
    slapd_.Stop();
    // Whatever else of the lab's daemons came back to this process (sssd's responders).
    for (int round = 0; round < 50; ++round) {
        // The list is read anew each round because killing a process hands its own children to
        // this one, the subreaper. All children of the process are killed here, not only the
        // lab's, so a test must have none of its own that it still needs.
        std::vector<pid_t> children = Children();
        if (children.empty())
            break;
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    // dir_ is empty if Enter never made it. Setting VARN_TEST_KEEP_ROOT, to whatever value, keeps
    // the logs and configuration for a look afterwards.
    if (!dir_.empty() && !std::getenv("VARN_TEST_KEEP_ROOT")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

AssertionResult DirectoryLab::Enter() {
    if (entered_)
        return AssertionSuccess();
    char pattern[] = "/tmp/varn-lab-XXXXXX";
    if (!::mkdtemp(pattern))
        return AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755); // the daemons' own accounts read their configuration below it
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return AssertionFailure() << "unshare: " << std::strerror(errno);
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return AssertionFailure() << "private mounts: " << std::strerror(errno);
    entered_ = true;
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
          // in.tftpd and some resolvers want a second loopback address
          std::vector<std::string>{"/usr/sbin/ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}})
        if (AssertionResult ran = Ran(Run(command), command[1]); !ran)
            return ran;
    if (AssertionResult written = WriteEtc(); !written)
        return written;
    std::string etc = dir_ + "/etc";
    if (::mount(etc.c_str(), "/etc", "none", MS_BIND | MS_REC, nullptr) != 0)
        return AssertionFailure() << "binding " << etc << " over /etc: " << std::strerror(errno);
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return AssertionFailure() << "tmpfs on /run: " << std::strerror(errno);
    // The accounts' homes (/srv/lab/homes/...) lie in a /srv of the lab's own.
    fs::create_directories("/srv");
    if (::mount("tmpfs", "/srv", "tmpfs", 0, "mode=0755") != 0)
        return AssertionFailure() << "tmpfs on /srv: " << std::strerror(errno);
    if (client_ == NssClient::Sssd) {
        for (const char *dir : {"/var/lib/sss", "/var/log/sssd"})
            if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                return AssertionFailure() << "tmpfs on " << dir << ": " << std::strerror(errno);
        for (const char *dir : {"/var/lib/sss/db", "/var/lib/sss/mc", "/var/lib/sss/pubconf",
                                "/var/lib/sss/gpo_cache", "/var/lib/sss/pipes/private"})
            fs::create_directories(dir);
        ::chmod("/var/lib/sss/pipes/private", 0700);
    } else {
        fs::create_directories("/run/nslcd");
        (void)::chown("/run/nslcd", IdOf(etc + "/passwd", "nslcd", 2),
                      IdOf(etc + "/group", "nslcd", 2));
    }
    fs::create_directories(dir_ + "/db");
    std::ostringstream slapd;
    slapd << "include /etc/ldap/schema/core.schema\n"
          << "include /etc/ldap/schema/cosine.schema\n"
          << "include /etc/ldap/schema/nis.schema\n"
          << "include /etc/ldap/schema/inetorgperson.schema\n"
          << "pidfile " << dir_ << "/slapd.pid\n"
          << "modulepath /usr/lib/ldap\n"
          << "moduleload back_mdb\n"
          // The default of 500 cuts every listing of a larger directory silently.
          << "sizelimit " << SizeLimitText(size_limit_) << "\n"
          << "database mdb\n"
          << "maxsize 4294967296\n"
          << "suffix \"" << kBase << "\"\n"
          << "rootdn \"" << kAdmin << "\"\n"
          << "rootpw " << kAdminPassword << "\n"
          << "directory " << dir_ << "/db\n"
          << "index objectClass eq\n"
          << "index uid,uidNumber,gidNumber,memberUid eq\n";
    if (!WriteAll(dir_ + "/slapd.conf", slapd.str(), 0600))
        return AssertionFailure() << "cannot write slapd.conf";
    return AssertionSuccess();
}

AssertionResult DirectoryLab::WriteEtc() {
    std::string etc = dir_ + "/etc";
    // The target must not exist yet: cp would then put the copy inside it, as etc/etc. With -a the
    // owners and modes survive, which the daemons' own accounts rely on to read their files.
    if (AssertionResult copied = Ran(Run({"/bin/cp", "-a", "/etc", etc}), "cp -a /etc"); !copied)
        return copied;
    std::string passwd = SystemLines(etc + "/passwd", 2);
    // Arguments are evaluated before the call, so each file is read in full before WriteAll
    // truncates it. The filtered passwd text decides which shadow lines stay, so the two files
    // keep naming the same accounts.
    if (!WriteAll(etc + "/passwd", passwd) ||
        !WriteAll(etc + "/group", SystemLines(etc + "/group", 2)) ||
        !WriteAll(etc + "/shadow", ShadowLines(ReadText(etc + "/shadow"), passwd), 0640))
        return AssertionFailure() << "cannot write the lab's account files";
    // The part of the library's name that NSS fills in: "sss" loads libnss_sss.so.2 and "ldap"
    // loads libnss_ldap.so.2, the files that Unavailable looks for.
    std::string source = client_ == NssClient::Sssd ? "sss" : "ldap";
    if (!WriteAll(etc + "/nsswitch.conf", NsswitchWith(ReadText(etc + "/nsswitch.conf"), source)))
        return AssertionFailure() << "cannot write nsswitch.conf";
    // The common files are replaced whole, so the machine's own PAM setup in them has no
    // influence. On Debian the services' files include them and need no edit.
    for (const auto &[file, text] :
         PamLines(client_ == NssClient::Sssd ? "pam_sss.so" : "pam_ldap.so"))
        if (!WriteAll(etc + "/pam.d/" + file, text))
            return AssertionFailure() << "cannot write pam.d/" << file;
    return WriteClientConfig(etc);
}

AssertionResult DirectoryLab::WriteClientConfig(const std::string &etc) {
    std::ostringstream config;
    // VARN_LAB_DEBUG=N: the daemons' debug level N in their logs (dir()/sssd.log).
    const char *debug = std::getenv("VARN_LAB_DEBUG");
    // Goes into the [sssd], [nss] and [domain/lab] sections, as each part of sssd has a level of
    // its own; the nslcd configuration does not use it.
    std::string debug_line = debug ? std::string("debug_level = ") + debug + "\n" : "";
    if (client_ == NssClient::Sssd) {
        // Zero or less writes no line and leaves sssd's default in force. Otherwise the same
        // timeout goes to the nss responder and to the domain.
        const std::string heartbeat =
            sssd_.heartbeat_seconds > 0
                ? "timeout = " + std::to_string(sssd_.heartbeat_seconds) + "\n"
                : std::string();
        // A line belongs to the last section header above it, so optional lines must be streamed
        // before the next header is written.
        config << "[sssd]\n"
               << "services = nss, pam\n"
               << "domains = lab\n"
               // The whole name is the account's: '@' and '\' name no domain of sssd's.
               << "re_expression = (?P<name>.+)\n"
               << debug_line << "\n"
               << "[nss]\n"
               << debug_line;
        // A listing made while the first enumeration runs is not kept for minutes, and
        // clients ask the responder rather than a memory cache, so run-time edits show.
        if (sssd_.cache == SssdCache::Short)
            config << "enum_cache_timeout = 1\n"
                   << "memcache_timeout = 0\n";
        // The connection has no TLS, over which sssd would refuse to send a password; the long
        // ldap_auth option lifts that refusal. Without enumerate, sssd would not list the
        // directory's accounts to getpwent, and AwaitListing would wait in vain.
        config << heartbeat << "\n"
               << "[pam]\n\n"
               << "[domain/lab]\n"
               << "id_provider = ldap\n"
               << "auth_provider = ldap\n"
               << "ldap_uri = " << kUri << "\n"
               << "ldap_search_base = " << kBase << "\n"
               << "ldap_schema = rfc2307\n"
               << "ldap_id_use_start_tls = false\n"
               << "ldap_auth_disable_tls_never_use_in_production = true\n"
               << "enumerate = true\n"
               << "case_sensitive = false\n"
               << "re_expression = (?P<name>.+)\n"
               << "cache_credentials = false\n"
               << "min_id = 500\n"
               << "ldap_network_timeout = 2\n"
               << "ldap_opt_timeout = 3\n"
               << "ldap_search_timeout = 3\n"
               << "ldap_enumeration_search_timeout = 30\n"
               << "offline_timeout = 2\n"
               << heartbeat << debug_line;
        // Entries expire within seconds, and the directory is listed again every 10 s.
        if (sssd_.cache == SssdCache::Short)
            config << "ldap_enumeration_refresh_timeout = 10\n"
                   << "ldap_enumeration_refresh_offset = 0\n"
                   << "entry_cache_timeout = 2\n";
        // sssd refuses to start from a configuration file that other accounts can read.
        if (!WriteAll(etc + "/sssd/sssd.conf", config.str(), 0600))
            return AssertionFailure() << "cannot write sssd.conf";
        return AssertionSuccess();
    }
    // The ignorecase line is the only difference between the two nslcd variants.
    config << "uid nslcd\n"
           << "gid nslcd\n"
           << "uri " << kUri << "\n"
           << "base " << kBase << "\n"
           << "ignorecase " << (client_ == NssClient::NslcdIgnoreCase ? "yes" : "no")
           << "\n"
           // Pages, as a large directory needs them; a stop between two pages cuts a listing.
           << "pagesize 100\n"
           // Bounded waits on a directory that does not answer, and a quick retry once it
           // answers again.
           << "timelimit 3\n"
           << "bind_timelimit 3\n"
           << "reconnect_sleeptime 1\n"
           << "reconnect_retrytime 1\n";
    std::string path = etc + "/nslcd.conf";
    // Mode 0640 goes with the chown below: root owns the file, and the daemon reads it through the
    // nslcd group.
    if (!WriteAll(path, config.str(), 0640))
        return AssertionFailure() << "cannot write nslcd.conf";
    (void)::chown(path.c_str(), 0, IdOf(etc + "/group", "nslcd", 2));
    return AssertionSuccess();
}

// SHA-512 crypt is slow by design and each hash costs a process, so accounts that share a password
// share one hash. The fixed salt makes the result the same in every run.
std::string DirectoryLab::PasswordHash(const std::string &password) {
    for (const auto &[known, hash] : hashes_)
        if (known == password)
            return hash;
    LabOutcome made = Run({"/usr/bin/openssl", "passwd", "-6", "-salt", "varnlab", password});
    // Cuts the newline that openssl prints after the hash.
    std::string hash = made.output.substr(0, made.output.find('\n'));
    hashes_.emplace_back(password, hash);
    return hash;
}

// The name is escaped before it is joined, so a comma in it does not split the DN: "a,b" gives
// "uid=a\2Cb,ou=people," and the base.
std::string DirectoryLab::AccountDn(std::string_view name) {
    return "uid=" + DnValue(name) + ",ou=people," + kBase;
}

std::string DirectoryLab::GroupDn(std::string_view name) {
    return "cn=" + DnValue(name) + ",ou=groups," + kBase;
}

// Makes the home directory as well as the text, so it should run after Enter, when /srv is the
// lab's tmpfs and not the machine's.
std::string DirectoryLab::AccountLdif(const DirectoryAccount &account) {
    // The home exists, in the lab's own /srv: a login is confined only to a directory that is
    // there.
    std::error_code ignored;
    fs::create_directories(account.home, ignored);
    // The dn has to come first, as LDIF demands and AddAccount relies on when it splits the text.
    // Attribute does not fold long values, so it is always one line.
    std::string ldif = Attribute("dn", AccountDn(account.name));
    for (const char *object_class : {"top", "person", "organizationalPerson", "inetOrgPerson",
                                     "posixAccount", "shadowAccount"})
        ldif += Attribute("objectClass", object_class);
    // The person class requires cn and sn, so both take the login name. The {CRYPT} prefix tells
    // slapd to check the password with crypt.
    ldif += Attribute("uid", account.name) + Attribute("cn", account.name) +
            Attribute("sn", account.name) + Attribute("uidNumber", std::to_string(account.uid)) +
            Attribute("gidNumber", std::to_string(account.gid)) +
            Attribute("homeDirectory", account.home) + Attribute("loginShell", "/bin/sh") +
            Attribute("userPassword", "{CRYPT}" + PasswordHash(account.password)) +
            Attribute("shadowLastChange", "19000");
    return ldif;
}

AssertionResult DirectoryLab::Load(const std::vector<DirectoryAccount> &accounts,
                                   const std::vector<DirectoryGroup> &groups) {
    // slapadd writes the database files directly, which must not happen while slapd has them open.
    if (slapd_.pid() > 0)
        return AssertionFailure() << "Load needs the directory stopped";
    std::ostringstream ldif;
    // A parent has to come before its children: first the base, then the two units, then the
    // accounts and groups below them.
    ldif << Attribute("dn", kBase) << "objectClass: dcObject\nobjectClass: organization\n"
         << "o: lab\ndc: lab\n\n";
    for (const char *unit : {"people", "groups"})
        ldif << Attribute("dn", std::string("ou=") + unit + "," + kBase)
             << "objectClass: organizationalUnit\nou: " << unit << "\n\n";
    for (const DirectoryAccount &account : accounts)
        ldif << AccountLdif(account) << "\n";
    for (const DirectoryGroup &group : groups) {
        ldif << Attribute("dn", GroupDn(group.name))
             << "objectClass: top\nobjectClass: posixGroup\n"
             << Attribute("cn", group.name) << "gidNumber: " << group.gid << "\n";
        // memberUid holds a bare login name, not a DN, so a group can list a member that has no
        // account.
        for (const std::string &member : group.members)
            ldif << Attribute("memberUid", member);
        ldif << "\n";
    }
    std::string file = dir_ + "/data.ldif";
    if (!WriteAll(file, ldif.str(), 0600))
        return AssertionFailure() << "cannot write " << file;
    std::error_code ec;
    // Each load starts from an empty database; entries left from an earlier one would clash with
    // those being added.
    fs::remove_all(dir_ + "/db", ec);
    fs::create_directories(dir_ + "/db");
    // -q leaves out consistency checks to gain speed, and the five-minute limit leaves room for a
    // large directory.
    return Ran(Run({"/usr/sbin/slapadd", "-q", "-f", dir_ + "/slapd.conf", "-l", file}, {},
                   std::chrono::seconds(300)),
               "slapadd");
}

AssertionResult DirectoryLab::SetSizeLimit(int entries) {
    StopDirectory();
    const std::string path = dir_ + "/slapd.conf";
    std::string text = ReadText(path);
    const std::string old = "sizelimit " + SizeLimitText(size_limit_) + "\n";
    size_t at = text.find(old);
    if (at == std::string::npos)
        return AssertionFailure() << "slapd.conf holds no " << old;
    text.replace(at, old.size(), "sizelimit " + SizeLimitText(entries) + "\n");
    if (!WriteAll(path, text, 0600))
        return AssertionFailure() << "cannot write slapd.conf";
    size_limit_ = entries;
    return StartDirectory();
}

AssertionResult DirectoryLab::StartDirectory() {
    if (slapd_.Running())
        return AssertionSuccess();
    // -d 0: in the foreground, so that the pid is the child's own.
    if (!slapd_.Start({"/usr/sbin/slapd", "-f", dir_ + "/slapd.conf", "-h", kUri, "-d", "0"},
                      dir_ + "/slapd.log"))
        return AssertionFailure() << "fork: " << std::strerror(errno);
    // Waits for either outcome, so a slapd that dies on its configuration is reported at once and
    // not after 20 s. The second look at Running tells that case from a listening server.
    if (!WaitFor([&] { return Accepts(389) || !slapd_.Running(); }, std::chrono::seconds(20)) ||
        !slapd_.Running())
        return AssertionFailure() << "slapd did not listen within 20 s: " << Log("slapd");
    frozen_ = false;
    return AssertionSuccess();
}

void DirectoryLab::StopDirectory() {
    slapd_.Stop();
    frozen_ = false;
}

// Suspends slapd with its sockets open. The kernel still accepts connections into the backlog but
// no request gets an answer, so clients run into their timeouts; after StopDirectory they are
// refused at once.
AssertionResult DirectoryLab::Freeze() {
    if (slapd_.pid() <= 0 || ::kill(slapd_.pid(), SIGSTOP) != 0)
        return AssertionFailure() << "no directory to freeze";
    frozen_ = true;
    // The signal takes effect a little after kill returns. Waiting for the stopped state makes
    // sure that slapd answers nothing more once this method has succeeded.
    if (!WaitFor([&] { return ProcessState(slapd_.pid()) == 'T'; }, std::chrono::seconds(5)))
        return AssertionFailure() << "slapd did not stop within 5 s";
    return AssertionSuccess();
}

void DirectoryLab::Thaw() {
    if (slapd_.pid() > 0)
        ::kill(slapd_.pid(), SIGCONT);
    frozen_ = false;
}

AssertionResult DirectoryLab::StartClient() {
    if (client_process_.Running())
        return AssertionSuccess();
    bool sssd = client_ == NssClient::Sssd;
    // A socket file left from an earlier run would pass for readiness in the wait below, so it is
    // unlinked before the daemon starts.
    std::string socket = sssd ? kSssdSocket : kNslcdSocket;
    ::unlink(socket.c_str());
    // -i and -n keep the daemons in the foreground. Otherwise the spawned process would exit after
    // forking, and the pid held here would be that of a finished child.
    std::vector<std::string> args =
        sssd ? std::vector<std::string>{"/usr/sbin/sssd", "-i", "--logger=stderr"}
             : std::vector<std::string>{"/usr/sbin/nslcd", "-n"};
    if (!client_process_.Start(args, dir_ + "/" + (sssd ? "sssd" : "nslcd") + ".log"))
        return AssertionFailure() << "fork: " << std::strerror(errno);
    struct stat st {};
    // An early exit ends the wait too, and the message then carries the daemon's log.
    if (!WaitFor([&] { return ::stat(socket.c_str(), &st) == 0 || !client_process_.Running(); },
                 std::chrono::seconds(20)) ||
        !client_process_.Running())
        return AssertionFailure() << NameOf(client_) << " did not open " << socket
                                  << " within 20 s: " << Log(sssd ? "sssd" : "nslcd");
    return AssertionSuccess();
}

void DirectoryLab::StopClient() {
    client_process_.Stop();
    // sssd's responders and back end end with it; any left behind came back to us.
    WaitFor(
        [&] {
            // slapd is a child as well and must survive, so its pid is left out. Any other child
            // of this process gets the signal.
            std::vector<pid_t> children = Children();
            for (pid_t child : children)
                if (child != slapd_.pid()) {
                    ::kill(child, SIGTERM);
                    ::waitpid(child, nullptr, WNOHANG);
                }
            // Read again because a parent that has just ended may have handed over more children.
            // A zombie counts as finished.
            for (pid_t child : Children())
                if (child != slapd_.pid() && ProcessState(child) != 'Z')
                    return false;
            return true;
        },
        std::chrono::seconds(10));
    // Only zombies are waited for, so the waitpid without WNOHANG returns at once.
    for (pid_t child : Children())
        if (child != slapd_.pid() && ProcessState(child) == 'Z')
            ::waitpid(child, nullptr, 0);
}

AssertionResult DirectoryLab::Restore() {
    Thaw();
    if (size_limit_ != 0)
        if (AssertionResult lifted = SetSizeLimit(0); !lifted)
            return lifted;
    if (AssertionResult started = StartDirectory(); !started)
        return started;
    if (AssertionResult started = StartClient(); !started)
        return started;
    // sssd went offline while the directory did not answer: SIGUSR2 sends it back online.
    if (client_ == NssClient::Sssd)
        ::kill(client_process_.pid(), SIGUSR2);
    return AssertionSuccess();
}

AssertionResult DirectoryLab::AwaitListing(const std::vector<std::string> &names,
                                           std::chrono::seconds limit) {
    std::string missing;
    bool listed = WaitFor(
        [&] {
            std::set<std::string> seen;
            ::setpwent();
            // Room for the strings of one entry at a time, not for the whole listing.
            std::vector<char> buffer(1 << 16);
            for (;;) {
                passwd pw{};
                passwd *found = nullptr;
                // An error ends the round just as the end of the list does. A listing cut short
                // therefore shows up as missing names, and the next poll tries again.
                if (::getpwent_r(&pw, buffer.data(), buffer.size(), &found) != 0 || !found)
                    break;
                seen.insert(found->pw_name);
            }
            ::endpwent();
            // Emptied each round, so the failure message names what the last listing lacked.
            // Accounts listed beyond `names` do not matter, so this cannot be used to wait for a
            // removal.
            missing.clear();
            for (const std::string &name : names)
                if (!seen.count(Spelled(name)))
                    missing += " " + Spelled(name);
            return missing.empty();
        },
        limit);
    if (listed)
        return AssertionSuccess();
    return AssertionFailure() << "after " << limit.count() << " s the accounts still lack"
                              << missing;
}

// Needs slapd running and not frozen. The text may hold several records parted by blank lines;
// ldapmodify stops at the first that fails, and those before it stay applied. Lookups may show the
// change only after the client's cache has expired.
AssertionResult DirectoryLab::Modify(const std::string &ldif) {
    std::string file = dir_ + "/modify.ldif";
    if (!WriteAll(file, ldif, 0600))
        return AssertionFailure() << "cannot write " << file;
    return Ran(Run({"/usr/bin/ldapmodify", "-x", "-H", kUri, "-D", kAdmin, "-w", kAdminPassword,
                    "-f", file}),
               "ldapmodify");
}

AssertionResult DirectoryLab::AddAccount(const DirectoryAccount &account) {
    // changetype must follow the dn line.
    std::string ldif = AccountLdif(account);
    // Everything up to and including the first newline is the dn line; the changetype goes between
    // it and the attributes.
    size_t dn_end = ldif.find('\n') + 1;
    return Modify(ldif.substr(0, dn_end) + "changetype: add\n" + ldif.substr(dn_end));
}

AssertionResult DirectoryLab::RemoveAccount(const std::string &name) {
    return Modify(Attribute("dn", AccountDn(name)) + "changetype: delete\n");
}

// Two records in one text: modrdn moves the entry and, through deleteoldrdn, drops the old uid
// value, and the second record must then use the new DN. The uidNumber, home and password stay as
// they were.
AssertionResult DirectoryLab::RenameAccount(const std::string &name, const std::string &to) {
    // The uid, cn and sn attributes follow: the old name is left nowhere.
    return Modify(Attribute("dn", AccountDn(name)) + "changetype: modrdn\n" +
                  Attribute("newrdn", "uid=" + DnValue(to)) + "deleteoldrdn: 1\n\n" +
                  Attribute("dn", AccountDn(to)) + "changetype: modify\n" +
                  Attribute("replace", "cn") + Attribute("cn", to) + "-\n" +
                  Attribute("replace", "sn") + Attribute("sn", to) + "-\n");
}

// The server refuses a value that is already there, so adding the same member twice is reported as
// a failure.
AssertionResult DirectoryLab::AddMember(const std::string &group, const std::string &name) {
    return Modify(Attribute("dn", GroupDn(group)) + "changetype: modify\n" +
                  Attribute("add", "memberUid") + Attribute("memberUid", name) + "-\n");
}

// Naming the value removes that member alone; without the memberUid line, the delete would take
// the whole attribute. A name that is not in the group is an error.
AssertionResult DirectoryLab::RemoveMember(const std::string &group, const std::string &name) {
    return Modify(Attribute("dn", GroupDn(group)) + "changetype: modify\n" +
                  Attribute("delete", "memberUid") + Attribute("memberUid", name) + "-\n");
}

// Children inherit the namespaces, so after Enter the program sees the lab's /etc, /run and
// network.
LabOutcome DirectoryLab::Run(const std::vector<std::string> &args,
                             const std::vector<std::string> &env,
                             std::chrono::milliseconds limit) const {
    return varntest::RunProgram(args, {{"LD_PRELOAD"}, env}, limit);
}

// `which` is the base name given at the start: "slapd", "sssd" or "nslcd". The text covers all
// runs of that daemon since Enter, as the logs are appended to.
std::string DirectoryLab::Log(const std::string &which) const {
    return ReadText(dir_ + "/" + which + ".log");
}

} // namespace varntest
