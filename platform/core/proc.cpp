// Process liveness: a daemon is alive when a process whose /proc/<pid>/comm equals its name
// runs as root, or is the one the daemon's pid file /run/<name>.pid (below the root) names.
// A name alone proves nothing: any user can run a program under any name. /proc is always the
// real one, whatever the root.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/pid_file.h"
#include "common/unique_fd.h"
#include "core_internal.h"
#include "platform/internal/diag.h"

namespace {

constexpr char kModule[] = "varncore_proc";

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

bool IsDecimal(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The first `limit` bytes of a file relative to `dir_fd`; nothing when it cannot be read (a
// process that has gone meanwhile included).
std::optional<std::string> ReadAt(int dir_fd, const char *name, size_t limit) {
    varn::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text(limit, '\0');
    size_t used = 0;
    while (used < limit) {
        ssize_t n = ::read(fd.get(), text.data() + used, limit - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    text.resize(used);
    return text;
}

bool CommEquals(int pid_fd, std::string_view name) {
    auto comm = ReadAt(pid_fd, "comm", 64);
    if (!comm || comm->empty())
        return false;
    std::string_view text(*comm);
    if (text.back() == '\n')
        text.remove_suffix(1);
    return text == name;
}

// True when the process's real and effective user ids are both 0 ("Uid:" of its status).
bool RunsAsRoot(int pid_fd) {
    auto status = ReadAt(pid_fd, "status", 16384);
    if (!status)
        return false;
    size_t line = status->find("\nUid:");
    if (line == std::string::npos)
        return false;
    unsigned long real = 1, effective = 1;
    if (std::sscanf(status->c_str() + line + 5, "%lu %lu", &real, &effective) != 2)
        return false;
    return real == 0 && effective == 0;
}

// The pid in /run/<name>.pid below the root, or nothing when there is none (or no valid one,
// or the name is no plain file name).
std::optional<long> PidFilePid(const char *name) {
    if (std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return std::nullopt;
    auto path = varncore::RootedPath((std::string("/run/") + name + ".pid").c_str());
    pid_t pid = 0;
    if (!path || varn::ReadPidFile(*path, pid) != varn::PidFile::Ok)
        return std::nullopt;
    return pid;
}

} // namespace

extern "C" {

int VLIBCIsProcAlive(const char *pszName) {
    return VARN_API_BOUNDARY(kModule, 0, [&]() -> int {
        if (!pszName || !*pszName) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return 0;
        }
        // opendir opens /proc with O_CLOEXEC.
        std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
        if (!proc) {
            VARN_SET_ERROR(kModule, ERR_OPEN);
            return 0;
        }
        const std::optional<long> named = PidFilePid(pszName);
        int proc_fd = ::dirfd(proc.get());
        // readdir on a stream of our own is thread-safe in glibc (readdir_r is deprecated).
        while (struct dirent *entry = ::readdir(proc.get())) {
            if (!IsDecimal(entry->d_name))
                continue;
            // The process's own directory: its comm and status are read from the same process,
            // even if its pid is reused meanwhile.
            varn::UniqueFd pid_fd(
                ::openat(proc_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!pid_fd || !CommEquals(pid_fd.get(), pszName))
                continue;
            if ((named && *named == std::strtol(entry->d_name, nullptr, 10)) ||
                RunsAsRoot(pid_fd.get()))
                return 1;
        }
        return 0;
    });
}

} // extern "C"
