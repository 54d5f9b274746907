// Process liveness: a process is alive when some /proc/<pid>/comm equals its name. /proc is
// always the real one, whatever the root.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/diag.h"
#include "common/unique_fd.h"
#include "varncore.h"

namespace {

constexpr char kModule[] = "varncore_proc";

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

bool IsPid(const char *name) {
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// True when the process's comm is `name`; false also when it has gone meanwhile.
bool CommEquals(int proc_fd, const char *pid, std::string_view name) {
    std::string path = std::string(pid) + "/comm";
    varn::UniqueFd fd(::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char comm[64];
    ssize_t n;
    do {
        n = ::read(fd.get(), comm, sizeof comm);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    std::string_view text(comm, static_cast<size_t>(n));
    if (text.back() == '\n')
        text.remove_suffix(1);
    return text == name;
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
        int proc_fd = ::dirfd(proc.get());
        // readdir on a stream of our own is thread-safe in glibc (readdir_r is deprecated).
        while (struct dirent *entry = ::readdir(proc.get())) {
            if (IsPid(entry->d_name) && CommEquals(proc_fd, entry->d_name, pszName))
                return 1;
        }
        return 0;
    });
}

} // extern "C"
