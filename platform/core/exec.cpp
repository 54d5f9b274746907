// Running programs: posix_spawn, no shell, wait for the exit status.
//
// The child gets the default disposition of every signal and an empty signal mask (a caller
// that ignores SIGCHLD or blocks signals does not hand that on), and every descriptor above
// stderr is closed in it; ours are O_CLOEXEC anyway. Its environment is a fixed minimal one,
// not the caller's: a search path, a locale, and VARN_SYSROOT only where the platform itself
// honours it (secure_getenv gives it to us), so that the caller of a set-id program cannot
// point the programs it runs at files of their choosing, nor hand them any other variable.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core_internal.h"
#include "platform/internal/diag.h"

namespace {

constexpr char kModule[] = "varncore_exec";
constexpr char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kLocale[] = "LANG=C.UTF-8";

// The child's environment: "NAME=value" texts, and the array of them that execve takes.
class ChildEnvironment {
public:
    ChildEnvironment() {
        entries_ = {kPath, kLocale};
        const char *root = secure_getenv("VARN_SYSROOT");
        if (root && *root)
            entries_.push_back(std::string("VARN_SYSROOT=") + root);
        for (auto &entry : entries_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment &) = delete; // the pointers point into entries_
    ChildEnvironment &operator=(const ChildEnvironment &) = delete;
    char *const *get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char *> pointers_;
};

// posix_spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok_)
            ::posix_spawnattr_destroy(&attr_);
        if (actions_ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // Returns 0 or an error number.
    int Prepare() {
        if (!attr_ok_ || !actions_ok_)
            return ENOMEM;
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all))
            return rc;
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none))
            return rc;
        if (int rc =
                ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
            return rc;
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    const posix_spawnattr_t *attr() const { return &attr_; }
    const posix_spawn_file_actions_t *actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

} // namespace

namespace varncore {

bool SpawnAndWait(const std::string &program, const std::vector<std::string> &args, int &status) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = setup.Prepare()) {
        errno = rc;
        return false;
    }
    ChildEnvironment environment;
    pid_t pid;
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                               environment.get())) {
        errno = rc;
        return false;
    }
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace varncore

extern "C" {

int VLIBCExec(const char *pszProgram, const char *pszArg1, const char *pszArg2, const char *pszArg3,
              const char *pszArg4) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!pszProgram || !*pszProgram) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        auto program = varncore::RootedPath(pszProgram);
        if (!program) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        std::vector<std::string> args;
        for (const char *arg : {pszArg1, pszArg2, pszArg3, pszArg4}) {
            if (!arg)
                break;
            args.emplace_back(arg);
        }
        int status = 0;
        if (!varncore::SpawnAndWait(*program, args, status)) {
            VARN_SET_ERROR(kModule, ERR_EXEC);
            return -1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            VARN_SET_ERROR(kModule, ERR_EXEC);
            return -1;
        }
        return 0;
    });
}

} // extern "C"
