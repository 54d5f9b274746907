#include "sshd/sftp_reload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lock_file.h"
#include "common/proc_stat.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "confinement/login_decision.h"
#include "confinement/report_text.h"
#include "confinement/rooted_path.h"
#include "platform/internal/system_file.h"
#include "sshd/checked_config.h"
#include "sshd/daemon_config.h"
#include "sshd/refused_logins.h"
#include "sshd/sftp_fragment.h"
#include "sshd/sftp_session.h"
#include "sshd/sshd_check.h"
#include "sshd/sshd_daemon.h"
#include "varncore.h"
#include "varnftp.h"

namespace varn::sshd {
namespace {

using confinement::Printable;
using confinement::SystemErrorText;

constexpr char kFragmentPath[] = "/etc/ssh/sshd_config.d/varn-sftp.conf";
constexpr char kPidPath[] = "/run/sshd.pid";
constexpr char kPamPath[] = "/etc/pam.d/sshd";
constexpr char kRunDir[] = "/run/varn";
constexpr char kLockName[] = "/varnsshdutils.lock";
constexpr char kCandidatePrefix[] = "sftp-candidate.";
constexpr char kKept[] = "; the SFTP settings were left as they were";
constexpr char kRefused[] = "; confined logins are refused until a reload succeeds";

const char *StepName(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::Stat:
        return "reading the old file's status";
    case ReplaceStep::CreateTemp:
        return "creating the temporary file";
    case ReplaceStep::Write:
        return "writing";
    case ReplaceStep::Sync:
        return "flushing to disk";
    case ReplaceStep::Chown:
        return "giving it the old file's owner";
    case ReplaceStep::Chmod:
        return "setting the mode";
    case ReplaceStep::Close:
        return "closing";
    case ReplaceStep::Rename:
        return "moving the new file into place";
    case ReplaceStep::SyncDir:
        return "syncing the directory";
    case ReplaceStep::None:
        break;
    }
    return "replacing";
}

// Replaces a file under the reload lock (which also removes what interrupted writers left).
// The error says what the failure left: the old file, or (when only the directory could not be
// synced) the new one, which may not survive a power loss.
bool Replace(const std::string &path, const std::string &content, std::string &error) {
    ReplaceResult written = ReplaceSystemFile(path, content, WriterLock::Held);
    if (!written)
        error = "cannot write " + path + " (" + StepName(written.failed) +
                "): " + SystemErrorText(written.error) +
                (written.failed == ReplaceStep::SyncDir
                     ? "; the new file is in place but may not survive a power loss, and the "
                       "daemon was not told"
                     : kKept);
    return static_cast<bool>(written);
}

// The directory of the lock and the candidates: created when missing, and refused unless it is
// a real directory that only its owner, this process's user, may write.
bool PrepareRunDir(const std::string &dir, std::string &error) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755); // the mode asked for, whatever the umask
    } else if (errno != EEXIST) {
        error = "cannot create " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "cannot examine " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        error = dir + " is not a directory that only " +
                (::geteuid() == 0 ? std::string("root") : "this user") + " may write";
        return false;
    }
    return true;
}

// Removes the candidates that interrupted reloads left in `dir`: files named `prefix` and the
// six characters mkostemp adds. Runs under the reload lock.
void RemoveLeftovers(const std::string &dir, const std::string &prefix) {
    DIR *listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return;
    while (struct dirent *entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
            continue;
        std::string_view suffix = name.substr(prefix.size());
        if (std::all_of(suffix.begin(), suffix.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

// A candidate fragment in the run directory, removed when it goes.
class Candidate {
public:
    bool Write(const std::string &dir, const std::string &content, std::string &error) {
        std::string name = dir + "/" + kCandidatePrefix + "XXXXXX";
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            error = "cannot create a file in " + dir + ": " + SystemErrorText(errno);
            return false;
        }
        path_ = name;
        if (!WriteAll(fd.get(), content)) {
            error = "cannot write " + path_ + ": " + SystemErrorText(errno);
            return false;
        }
        return true;
    }
    ~Candidate() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Removes the fragment this reload created: the file itself, or the final target of a link
// in its place (the link belongs to the appliance and stays).
bool RemoveCreated(const std::string &path) {
    char *target = ::realpath(path.c_str(), nullptr);
    bool removed = ::unlink(target ? target : path.c_str()) == 0 || errno == ENOENT;
    std::free(target);
    return removed;
}

// The fragment as it was before this reload: its content, or none.
struct OldFragment {
    bool existed = false;
    std::string content;
};

class Reload {
public:
    explicit Reload(const ReloadSetup &setup) : setup_(setup) {
        sshd_.program = setup.sshd;
        sshd_.main_config = setup.main_config;
        sshd_.fragment = setup.fragment;
        sshd_.bound = setup.check_bound;
    }

    ReloadOutcome Run() {
        outcome_.ok = Transact();
        if (!outcome_.ok && placeholder_)
            RemoveCreated(setup_.fragment); // no fragment was there before this reload
        if (!outcome_.ok && checking_)
            Forget();
        return std::move(outcome_);
    }

    ReloadOutcome Refuse() {
        auto lock = Lock();
        outcome_.ok = lock && WriteRefusals();
        return std::move(outcome_);
    }

    ReloadOutcome Remove() {
        auto lock = Lock();
        outcome_.ok = lock && TakeOut();
        return std::move(outcome_);
    }

private:
    bool Fail(std::string message) {
        outcome_.messages.push_back(std::move(message));
        return false;
    }
    void Note(std::string message) { outcome_.messages.push_back(std::move(message)); }

    // A reload that failed from its check on leaves no record of a checked configuration:
    // the session module then refuses every confined login (checked_config.h).
    void Forget() {
        std::string error;
        if (RemoveCheckedConfig(record_path_, error))
            outcome_.messages.back() += kRefused;
        else
            outcome_.messages.back() += "; " + error;
    }

    // The lock every transaction holds from its start to its end; nothing (with the failure
    // noted) when it cannot be taken.
    std::optional<LockFile> Lock() {
        std::string error;
        if (!PrepareRunDir(setup_.run_dir, error)) {
            Fail(error + kKept);
            return std::nullopt;
        }
        std::string lock_path = setup_.run_dir + kLockName;
        auto lock = LockFile::Acquire(lock_path, static_cast<int>(setup_.lock_wait.count()));
        if (!lock && errno == EWOULDBLOCK)
            Fail("another reload of the SFTP settings held " + lock_path + " for " +
                 std::to_string(setup_.lock_wait.count() / 1000) + " s" + kKept);
        else if (!lock)
            Fail("cannot lock " + lock_path + ": " + SystemErrorText(errno) + kKept);
        return lock;
    }

    // The refusals for the rules as they are now; every account but root's when the rules'
    // groups cannot be told.
    bool WriteRefusals() {
        confinement::LoginDecider decider;
        std::string text, error;
        if (!RefusalsText(decider, text, error)) {
            Note("warning: " + error + ": every login but root's is refused over SSH");
            text = RefuseAllButRootText(error);
        }
        return Replace(setup_.refusals, text, error) || Fail(error);
    }

    // After a reload that made the daemon enter the session's root: the refusals, if any, go.
    bool LiftRefusals() {
        std::string error;
        struct stat st;
        if (::lstat(setup_.refusals.c_str(), &st) != 0 || !RefusesAnyone(setup_.refusals))
            return true;
        if (!Replace(setup_.refusals, NoRefusalText(), error))
            return Fail(error + "; the SFTP settings are in effect, but the logins the rules "
                                "confine stay refused over SSH");
        Note("the logins the chroot rules confine are no longer refused over SSH: the daemon "
             "confines them");
        return true;
    }

    // The fragment out, and the daemon reloaded without it, once its program accepts the
    // configuration without it (an empty candidate in its place): a reload it rejects would
    // make the daemon exit.
    bool TakeOut() {
        struct stat st;
        if (::lstat(setup_.fragment.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return Fail("cannot examine " + setup_.fragment + ": " + SystemErrorText(errno));
            return true;
        }
        // No confined login is admitted from here on: the daemon will not enter its root.
        std::string found, error;
        if (!CheckedConfigPath(record_path_, error) || !RemoveCheckedConfig(record_path_, error))
            return Fail(error + "; " + setup_.fragment + " stays");
        Daemon daemon;
        Lookup lookup = FindDaemon(setup_.pid_file, daemon, found);
        if (lookup == Lookup::Failed)
            return Fail(found + "; nothing was signalled and " + setup_.fragment + " stays");
        SshdRun run;
        if (lookup == Lookup::Running && !RunSshd("", {"-t"}, run))
            return false;
        OldFragment old;
        if (!ReadOld(old))
            return false;
        if (!RemoveCreated(setup_.fragment))
            return Fail("cannot remove " + setup_.fragment + ": " + SystemErrorText(errno));
        if (lookup == Lookup::NotRunning) {
            Note(found + "; it starts without the SFTP settings");
            return true;
        }
        return Signal(daemon, 0, old, nullptr);
    }

    // The whole reload; the lock is held from here to the end.
    bool Transact() {
        std::string error;
        auto lock = Lock();
        if (!lock)
            return false;
        RemoveLeftovers(setup_.run_dir, kCandidatePrefix);
        if (!CheckedConfigPath(record_path_, error))
            return Fail(error + kKept);

        int port = 0;
        if (!Plan(port))
            return false;

        Daemon daemon;
        std::string found;
        Lookup lookup = FindDaemon(setup_.pid_file, daemon, found);
        if (lookup == Lookup::Failed)
            return Fail(found + "; nothing was signalled" + kKept);

        std::string text;
        if (!FragmentText(session_root_, port, text, error))
            return Fail(error + kKept);
        checking_ = true;
        if (!Check(text, port, lookup == Lookup::Running ? &daemon : nullptr))
            return false;

        OldFragment old;
        if (!ReadOld(old))
            return false;
        if (!Replace(setup_.fragment, text, error))
            return Fail(error);
        placeholder_ = false;
        if (lookup == Lookup::NotRunning) {
            std::string what;
            if (!Record(text, nullptr, what)) {
                std::string back;
                if (!PutBack(old, back))
                    return Fail(what + "; the old SFTP settings could not be put back: " + back);
                return Fail(what + "; the old SFTP settings were put back");
            }
            Note(found + "; it reads the new settings when it starts");
            return LiftRefusals();
        }
        return Signal(daemon, port, old, &text) && LiftRefusals();
    }

    // The record of what was checked, once the daemon runs on it (or will, when it starts):
    // the files must be as they were at the check but for the fragment, which must hold
    // `text`, so that what the daemon read in between is what was checked. False with `what`.
    bool Record(const std::string &text, const Daemon *daemon, std::string &what) {
        CheckedConfig record;
        record.program = setup_.sshd;
        std::string error;
        if (!ReadDaemonConfig(setup_.main_config, record.files, error)) {
            what = "the SSH daemon's configuration cannot be read again after the check: " + error;
            return false;
        }
        if (auto changed = ChangedSinceCheck(record.files, text)) {
            what = "the SSH daemon's configuration changed while it was checked (" + *changed +
                   "); run the reload again";
            return false;
        }
        if (!ProgramIdentity(setup_.sshd, record.program_identity, error)) {
            what = error;
            return false;
        }
        if (record.program_identity != program_) {
            what = setup_.sshd + " changed while the configuration was checked; run the reload "
                                 "again";
            return false;
        }
        if (daemon != nullptr) {
            Listener listener;
            listener.pid = daemon->pid;
            std::optional<ProcStat> stat =
                ReadProcStat("/proc/" + std::to_string(daemon->pid) + "/stat");
            if (!stat || DaemonEnded(*daemon)) {
                what = "sshd (pid " + std::to_string(daemon->pid) + ") has exited";
                return false;
            }
            listener.start_ticks = stat->start_ticks;
            if (!ListeningSockets(*daemon, 0, listener.sockets, error)) {
                what = error;
                return false;
            }
            record.listener = std::move(listener);
        }
        if (!CurrentBootId(record.boot_id, what) ||
            !MakeSessionDir(record_path_.substr(0, record_path_.rfind('/')), what))
            return false;
        record.tick = BootTicks();
        if (!WriteCheckedConfig(record_path_, record, what))
            return false;
        // A daemon started from now on counts as started after the record.
        WaitPastTick(record.tick);
        return true;
    }

    // How `now` differs from the files the check read, the fragment holding `text`; nothing
    // when it does not.
    std::optional<std::string> ChangedSinceCheck(const std::vector<ConfigFile> &now,
                                                 const std::string &text) const {
        std::vector<ConfigFile> expected = checked_;
        for (size_t i : fragment_at_)
            expected[i].text = text;
        if (auto changed = ChangedFile(expected, now))
            return changed;
        for (size_t i = 0; i < now.size(); ++i)
            if (fragment_at_.count(i) == 0 && expected[i].identity != now[i].identity)
                return now[i].path + " was written";
        return std::nullopt;
    }

    // Step 1: the SFTP port, and the files every login will be decided on: a reload is not
    // made on files that would refuse every login.
    bool Plan(int &port) {
        std::string error;
        if (!confinement::RootedPath(kSessionDir, session_dir_, error) ||
            !SessionRootPath(session_root_, error))
            return Fail(error + kKept);
        confinement::LoginDecider decider;
        if (!decider.problem().empty())
            return Fail(decider.problem() + ": every login would be refused" + kKept);
        SFTPCONFIG config{};
        if (VARNSFTPConfigGet(VARNSFTP_CONFIG_BASIC, &config) < 0)
            return Fail("cannot read the SFTP settings: " + confinement::LastErrorText() + kKept);
        port = config.nPort;
        VARNSFTPConfigFree(&config);
        // The session directory: empty outside a session, so that a login without the session
        // module finds no root and fails. (The module makes it too, when it is missing.)
        if (!MakeSessionDir(session_dir_, error))
            return Fail(error + kKept);
        return true;
    }

    // Runs the daemon's program over `content`; false (with the failure noted) unless it
    // exits 0.
    bool RunSshd(const std::string &content, const std::vector<std::string> &args, SshdRun &run) {
        Candidate candidate;
        std::string error;
        if (!candidate.Write(setup_.run_dir, content, error))
            return Fail(error + kKept);
        if (!RunOverCandidate(sshd_, candidate.path(), args, run, error))
            return Fail(error + kKept);
        if (run.status != 0) {
            std::string output = run.output;
            while (!output.empty() && output.back() == '\n')
                output.pop_back();
            return Fail("the SSH daemon rejects the new settings (" + setup_.sshd +
                        " exits with status " + std::to_string(run.status) +
                        "): " + (output.empty() ? std::string("it says nothing") : output) + kKept);
        }
        return true;
    }

    // Step 2: the daemon's own checks of the fragment `text`, against the main configuration.
    bool Check(const std::string &text, int port, const Daemon *daemon) {
        std::string error;
        // The daemon's program can only read a candidate in the fragment's place.
        struct stat st;
        if (::stat(setup_.fragment.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return Fail("cannot examine " + setup_.fragment + ": " + SystemErrorText(errno) +
                            kKept);
            if (!Replace(setup_.fragment, "", error))
                return Fail(error);
            placeholder_ = true;
        }
        if (auto problem = SessionModuleProblem(setup_.pam_file))
            return Fail(*problem + ": no login could be confined" + kKept);
        // What the daemon's program is about to read, but for the candidate in the fragment's
        // place: the record compares with it.
        if (!ProgramIdentity(setup_.sshd, program_, error))
            return Fail(error + kKept);
        if (!ReadDaemonConfig(setup_.main_config, checked_, error))
            return Fail(error + kKept);
        if (::stat(setup_.fragment.c_str(), &st) != 0)
            return Fail("cannot examine " + setup_.fragment + ": " + SystemErrorText(errno) +
                        kKept);
        for (size_t i = 0; i < checked_.size(); ++i)
            if (checked_[i].identity.device == st.st_dev && checked_[i].identity.inode == st.st_ino)
                fragment_at_.insert(i);
        if (auto problem = OverridingChroot(checked_, setup_.fragment))
            return Fail(*problem + kKept);
        SshdRun run;
        if (!RunSshd(text, {"-t"}, run) || !RunSshd(text, {"-T", "-C", ProbeConnection(port)}, run))
            return false;
        if (auto problem = EffectiveConfigProblem(run.output, session_root_, checked_))
            return Fail("the SSH daemon's main configuration " + setup_.main_config +
                        " does not confine logins through " + setup_.fragment + ": " + *problem +
                        kKept);
        return CheckListening(port, SettingValues(run.output, "listenaddress"), daemon);
    }

    // The daemon must be able to listen on the SFTP port after the reload: a new port that
    // something else holds would make it exit instead.
    bool CheckListening(int port, const std::vector<std::string> &listen, const Daemon *daemon) {
        std::vector<std::string> on_port;
        for (const std::string &value : listen) {
            std::string address = value.substr(0, value.find(' ')); // "ADDR:PORT [rdomain R]"
            if (ListenPort(address) == port)
                on_port.push_back(address);
        }
        if (on_port.empty())
            return Fail("the SSH daemon's main configuration gives it no listen address on the "
                        "SFTP port " +
                        std::to_string(port) + " (a ListenAddress with a port of its own?)" +
                        kKept);
        if (daemon == nullptr)
            return true;
        std::string error;
        std::set<ino_t> held;
        if (!ListeningSockets(*daemon, port, held, error))
            return Fail(error + kKept);
        if (!held.empty())
            return true; // the daemon holds the port now and binds it again after closing it
        bool any = false;
        for (const std::string &address : on_port) {
            bool unavailable = false;
            if (!CanListen(address, unavailable, error))
                return Fail(error + kKept);
            any = any || !unavailable;
        }
        if (!any)
            return Fail("sshd could not listen on port " + std::to_string(port) +
                        ": none of its listen addresses exists on this host" + kKept);
        return true;
    }

    bool ReadOld(OldFragment &old) {
        if (placeholder_)
            return true; // there was none
        ReadResult read = ReadWholeFile(setup_.fragment, old.content);
        if (read != ReadResult::Ok)
            return Fail("cannot read " + setup_.fragment + ": " + SystemErrorText(errno) + kKept);
        old.existed = true;
        return true;
    }

    bool PutBack(const OldFragment &old, std::string &error) {
        if (old.existed)
            return Replace(setup_.fragment, old.content, error);
        if (!RemoveCreated(setup_.fragment)) {
            error = "cannot remove " + setup_.fragment + ": " + SystemErrorText(errno);
            return false;
        }
        return true;
    }

    // Signals the daemon and waits for it to listen on `port` (on any port when 0) with a
    // socket it did not hold before; `what` in words when it does not.
    Reloaded SignalAndWait(const Daemon &daemon, int port, std::string &what) {
        std::string who = "sshd (pid " + std::to_string(daemon.pid) + ")";
        std::set<ino_t> before;
        std::string error;
        Reloaded result = Reloaded::Failed;
        if (DaemonEnded(daemon))
            result = Reloaded::Exited;
        else if (!ListeningSockets(daemon, 0, before, error) ||
                 !SignalDaemon(daemon, SIGHUP, error))
            result = DaemonEnded(daemon) ? Reloaded::Exited : Reloaded::Failed;
        else
            result = WaitListening(daemon, port, before, setup_.daemon_wait, error);
        switch (result) {
        case Reloaded::Listening:
            break;
        case Reloaded::Exited:
            what = who + " has exited instead of reloading";
            break;
        case Reloaded::TimedOut:
            what = who + " was not listening " +
                   (port > 0 ? "on port " + std::to_string(port) : std::string("again")) + " " +
                   std::to_string(setup_.daemon_wait.count()) + " ms after it was told to reload";
            break;
        case Reloaded::Failed:
            what = error;
            break;
        }
        return result;
    }

    // Step 3.
    // With `text`, what was checked is recorded once the daemon listens; without it (the
    // fragment taken out), nothing is.
    bool Signal(const Daemon &daemon, int port, const OldFragment &old, const std::string *text) {
        std::string what;
        if (SignalAndWait(daemon, port, what) == Reloaded::Listening &&
            (text == nullptr || Record(*text, &daemon, what)))
            return true;
        std::string error;
        if (!PutBack(old, error))
            return Fail(what + "; the old SFTP settings could not be put back: " + error);
        std::string again;
        Reloaded back = SignalAndWait(daemon, port, again);
        if (back == Reloaded::Listening)
            return Fail(what + "; the old SFTP settings were put back and sshd reloaded them");
        if (back == Reloaded::Exited)
            return Fail(what + "; the old SFTP settings were put back, but sshd has stopped "
                               "and must be started again");
        return Fail(what + "; the old SFTP settings were put back, but " + again);
    }

    const ReloadSetup &setup_;
    SshdProgram sshd_;
    ReloadOutcome outcome_;
    bool placeholder_ = false; // this reload created the (empty) fragment
    bool checking_ = false;    // the check has begun: a failure from here on forgets the record
    std::string record_path_;
    FileIdentity program_;            // the daemon's program, as checked
    std::vector<ConfigFile> checked_; // the configuration's files, as the check found them
    std::set<size_t> fragment_at_;    // where among them the fragment is read
    std::string session_dir_;         // the session directory, and the root in it
    std::string session_root_;
};

} // namespace

bool DefaultReloadSetup(ReloadSetup &setup, std::string &error) {
    using varn::confinement::RootedPath;
    setup = ReloadSetup{};
    return RootedPath(kFragmentPath, setup.fragment, error) &&
           RootedPath(kMainConfigPath, setup.main_config, error) &&
           RootedPath(kPidPath, setup.pid_file, error) &&
           RootedPath(kRunDir, setup.run_dir, error) &&
           RootedPath(kPamPath, setup.pam_file, error) &&
           RootedPath(kRefusedLoginsFile, setup.refusals, error);
}

ReloadOutcome ReloadSftp(const ReloadSetup &setup) {
    return Reload(setup).Run();
}

ReloadOutcome RefuseConfinedLogins(const ReloadSetup &setup) {
    return Reload(setup).Refuse();
}

ReloadOutcome RemoveSftp(const ReloadSetup &setup) {
    return Reload(setup).Remove();
}

} // namespace varn::sshd
