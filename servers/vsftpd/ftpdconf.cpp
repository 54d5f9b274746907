/*
 * Builds vsftpd's configuration from the settings, tries it and puts it into effect. Main turns
 * the arguments into one Action and hands it to a Run, whose Execute takes its steps in a fixed
 * order: paths, privileges, directories and lock, configuration, generation, trial, then
 * installation and reload. A step that fails ends the run through Fail, so that nothing is
 * installed unless the steps before it held. Printing the mode and ensuring the certificate leave
 * that path early.
 */
#include "vsftpd/ftpdconf.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lock_file.h"
#include "confinement/login_decision.h"
#include "confinement/report_text.h"
#include "vsftpd/generation_store.h"
#include "vsftpd/paths.h"
#include "vsftpd/running_server.h"
#include "vsftpd/settings.h"
#include "vsftpd/tls_certificate.h"
#include "vsftpd/trial_server.h"
#include "vsftpd/vsftpd_config.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::Printable;
using varn::confinement::SystemErrorText;

constexpr char kProgram[] = "varnftpdconf";
constexpr int kLockWaitMs = 30000;

enum class Action { Install, Reload, Check, Mode, Certificate };

// One run of the command for one action. The streams are held by reference and must outlive the
// object.
class Run {
public:
    Run(Action action, std::ostream &out, std::ostream &err)
        : action_(action), out_(out), err_(err) {}

    int Execute() {
        std::string error;
        if (!RootedPaths(paths_, error))
            return Fail(error);
        // Needs only the settings, so it comes before the test for root and takes no lock.
        if (action_ == Action::Mode)
            return PrintMode();
        // A check by another user goes on with less: no directories are prepared, no lock is taken
        // and vsftpd does not try the result.
        bool root = ::geteuid() == 0;
        if (!root && action_ != Action::Check)
            return Fail("only root can configure and signal the FTP server");
        if (action_ == Action::Certificate)
            return EnsureCertificate();

        // Declared outside the block so that it lasts until Execute returns and covers installing
        // and reloading too.
        std::optional<varn::LockFile> lock;
        if (root) {
            // The directories come first, because the lock file needs its directory to exist.
            if (!PrepareDirectories(error))
                return Fail(error);
            lock = varn::LockFile::Acquire(paths_.lock, kLockWaitMs);
            if (!lock)
                return Fail("cannot take " + paths_.lock + ": " +
                            (errno == EWOULDBLOCK ? std::string("another run holds it")
                                                  : SystemErrorText(errno)));
        }

        ServerConfig config;
        if (!Build(config, error))
            return Fail(error);
        Generation generation;
        // A check gets a scratch generation instead of one in the configuration directory, as it
        // never installs its result.
        bool created = action_ == Action::Check
                           ? Generation::CreateScratch(generation, error)
                           : Generation::Create(paths_.config_dir, generation, error);
        if (!created || !generation.Write(config, error))
            return Fail(error);
        if (root) {
            if (!TrialRun(generation, config, error))
                return Fail(error);
        } else {
            Say(err_, "warning: not checked by vsftpd, which only root can start");
        }
        for (const std::string &warning : config.warnings)
            Say(err_, "warning: " + warning);
        // A check ends here, before anything is installed or a running server is told of it.
        if (action_ == Action::Check) {
            Print(config);
            return kOk;
        }

        // A new address or port must be free before anything changes: the running server
        // stops only once its replacement can listen.
        Restart restart = Restart::None;
        if (action_ == Action::Reload && !PlanRestart(paths_, config, restart, error))
            return Fail(error);
        std::string previous;
        if (!generation.Install(previous, error))
            return Fail(error);
        // An install reloads no server: it records what the new configuration listens on and is
        // done.
        if (action_ == Action::Install)
            return RecordListening(paths_, config, error) ? kOk : Fail(error);
        Reload outcome;
        if (!ReloadServer(paths_, config, outcome, error))
            return Fail(error, "the new configuration is installed but the server did not "
                               "get it");
        if (outcome != Reload::RestartNeeded)
            return kOk;
        if (!RecordPendingListening(paths_, config, error))
            return Fail(error, "the new configuration is installed but the server did not "
                               "get it");
        // The exit status carries the request for a restart; these words are for someone at a
        // terminal.
        if (::isatty(STDERR_FILENO))
            Say(err_, "the listening address or port, or the TLS context, changed: the server "
                      "must be restarted");
        // Any plan other than Beside, None included, gives kRestartInPlace.
        return restart == Restart::Beside ? kRestartBeside : kRestartInPlace;
    }

private:
    void Say(std::ostream &stream, const std::string &message) {
        stream << kProgram << ": " << message << "\n";
    }

    // Reports a failure and gives the status to return. Without a consequence, an install or
    // reload adds that the configuration in use was left alone; a reload's steps after the
    // installation pass their own words, since that sentence would be false by then.
    int Fail(const std::string &message, const char *consequence = nullptr) {
        std::string text = message;
        if (consequence)
            text += "; " + std::string(consequence);
        else if (action_ == Action::Install || action_ == Action::Reload)
            text += "; the configuration in use was left as it is";
        Say(err_, text);
        return kFailed;
    }

    int PrintMode() {
        FtpSettings settings;
        std::string error;
        if (!ReadSettings(settings, error))
            return Fail(error);
        out_ << ModeName(settings.mode) << "\n";
        return kOk;
    }

    // While TLS is served, a certificate and its key: a self-signed pair for the host's name
    // when there is neither.
    int EnsureCertificate() {
        FtpSettings settings;
        std::string error;
        if (!ReadSettings(settings, error))
            return Fail(error, "no certificate was made");
        if (settings.mode != ServiceMode::Tls && settings.mode != ServiceMode::Both)
            return kOk;
        bool certificate = ::access(paths_.certificate.c_str(), F_OK) == 0;
        bool key = ::access(paths_.private_key.c_str(), F_OK) == 0;
        if (certificate && key)
            return kOk;
        // A lost key cannot be made again for an existing certificate, so half a pair ends the run
        // instead of being filled in.
        if (certificate || key)
            return Fail("only one of " + paths_.certificate + " and " + paths_.private_key +
                            " exists; restore the other or remove both",
                        "no certificate was made");
        Certificate made;
        std::string name = HostName();
        if (!GeneratePair(paths_, name, kSelfSignedDays, made, error))
            return Fail("cannot generate a certificate in " + paths_.certificate + ": " + error,
                        "no certificate was made");
        if (::isatty(STDERR_FILENO))
            Say(err_,
                "generated a self-signed certificate for " + name + " in " + paths_.certificate);
        return kOk;
    }

    // The root-only directory of the lock and of the sessions; the transfer log's directory.
    bool PrepareDirectories(std::string &error) {
        // mkdir makes one level, so the parent must exist already. A path that exists is accepted
        // here and keeps its mode.
        if (::mkdir(paths_.run_dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + paths_.run_dir + ": " + SystemErrorText(errno);
            return false;
        }
        std::string log_dir = paths_.xferlog.substr(0, paths_.xferlog.rfind('/'));
        for (const std::string &dir : {paths_.session_dir, log_dir}) {
            std::error_code failed;
            // New directories get their mode from the mask Main sets, 0755. With a looser mask a
            // new session directory could be writable by others, and CheckSessionDirectory would
            // refuse it.
            std::filesystem::create_directories(dir, failed);
            if (failed) {
                error = "cannot create " + dir + ": " + failed.message();
                return false;
            }
        }
        return CheckSessionDirectory(error);
    }

    // Outside a session vsftpd reads its chroot list in the session directory and must find
    // none (the login then fails): the directory must be empty, and it and its parent root's
    // and writable by nobody else.
    bool CheckSessionDirectory(std::string &error) {
        const std::string &dir = paths_.session_dir;
        // The parent counts too: whoever can write it could rename the session directory and put
        // another in its place. With lstat a symbolic link fails the directory test.
        for (const std::string &path : {dir.substr(0, dir.rfind('/')), dir}) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                error = "cannot examine " + path + ": " + SystemErrorText(errno);
                return false;
            }
            // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020
            // and is refused.
            if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
                error = path + " must be a directory of root's that nobody else can write";
                return false;
            }
        }
        std::error_code failed;
        std::filesystem::directory_iterator entries(dir, failed);
        if (failed) {
            error = "cannot read " + dir + ": " + failed.message();
            return false;
        }
        // The iterator leaves out . and .., so an empty directory gives the end iterator at once;
        // otherwise the first entry is the one named.
        if (entries != std::filesystem::directory_iterator()) {
            error = "the session directory " + dir + " holds " +
                    Printable(entries->path().filename().string()) +
                    ", which a login without the session module would read: it must be empty";
            return false;
        }
        return true;
    }

    // The settings, and the switches and rules every login will be decided on: a server is not
    // started or reloaded on files that would refuse every login (or, read as defaults, serve
    // settings nobody chose).
    bool Build(ServerConfig &config, std::string &error) {
        FtpSettings settings;
        if (!ReadSettings(settings, error))
            return false;
        // Made only to ask for its problem; no login is decided here.
        varn::confinement::LoginDecider decider;
        if (!decider.problem().empty()) {
            error = decider.problem() + ": every login would be refused";
            return false;
        }
        return BuildConfig(settings, paths_, config, error);
    }

    // The configuration as a start would install it: its files in the generation that
    // `current` would name.
    void Print(const ServerConfig &config) {
        out_ << "mode: " << ModeName(config.mode) << "\n";
        out_ << "# " << paths_.CurrentConfig() << "\n" << RenderMain(config, paths_.Current());
        for (const std::string &note : config.notes)
            out_ << "note: " << note << "\n";
    }

    Action action_;
    std::ostream &out_;
    std::ostream &err_;
    // Filled by RootedPaths at the start of Execute; the other methods rely on that.
    Paths paths_;
};

} // namespace

int Main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::optional<Action> action;
    std::optional<std::string> root;
    // A second action, a second --root, a missing or empty directory and an unknown word all clear
    // the action and so lead to the usage message: --check --reload runs neither.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::optional<Action> chosen;
        if (arg == "--install")
            chosen = Action::Install;
        else if (arg == "--reload")
            chosen = Action::Reload;
        else if (arg == "--check")
            chosen = Action::Check;
        else if (arg == "--mode")
            chosen = Action::Mode;
        else if (arg == "--ensure-certificate")
            chosen = Action::Certificate;
        if (chosen && !action) {
            action = chosen;
        } else if (arg == "--root" && i + 1 < args.size() && !root && !args[i + 1].empty()) {
            root = args[++i];
        } else {
            action.reset();
            break;
        }
    }
    if (!action) {
        err << "usage: " << kProgram
            << " [--root DIR] --install|--reload|--check|--mode|--ensure-certificate\n";
        return kUsage;
    }
    // Must be set before Execute, which resolves the paths. It stays in the environment after Main
    // returns, whereas the mask is put back.
    if (root)
        ::setenv("VARN_SYSROOT", root->c_str(), 1);
    // New files are never writable by others, whatever umask the caller had.
    mode_t old_mask = ::umask(022);
    int status = Run(*action, out, err).Execute();
    ::umask(old_mask);
    return status;
}

} // namespace varn::vsftpd
