#include "common/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace varn {
namespace {

std::string DirectoryOf(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

// The system root `root` without its final slashes, when `path` lies below it; empty when the
// root is "/" (or empty) or the path lies elsewhere.
std::string RootOf(const std::string &path, std::string_view system_root) {
    std::string root(system_root);
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return {};
    return root;
}

// The names between the slashes of `path`, empty ones and "." left out.
std::deque<std::string> Components(std::string_view path) {
    std::deque<std::string> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return parts;
}

bool ReadLink(const std::string &path, std::string &target) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0)
        return false;
    if (n == 0 || static_cast<size_t>(n) == sizeof buf) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

// The file that `path` names once every symbolic link on it is followed, below the system
// root as the header says. A name that does not exist ends the walk: the rest of the path is
// kept as it stands, and the steps that use it report what is missing. False, with errno set,
// when a link cannot be read or there are too many.
bool FollowLinks(const std::string &path, std::string_view system_root, std::string &target) {
    std::string root = RootOf(path, system_root);
    // Where the walk starts: the root, "/" (empty) or, for a relative path, the current
    // directory, above which ".." may climb.
    const bool relative = root.empty() && (path.empty() || path.front() != '/');
    std::string base = relative ? "." : root;
    std::deque<std::string> pending = Components(std::string_view(path).substr(root.size()));
    std::vector<std::string> resolved; // below `base`, none of them a link but ".." ones
    auto joined = [&] {
        std::string joined_path = base;
        for (const auto &part : resolved)
            joined_path += "/" + part;
        return joined_path;
    };
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (!resolved.empty() && resolved.back() != "..")
                resolved.pop_back();
            else if (relative)
                resolved.push_back(part);
            continue; // ".." of the root is the root
        }
        std::string candidate = joined() + "/" + part;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            for (const auto &rest : pending)
                candidate += "/" + rest;
            target = std::move(candidate);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved.push_back(std::move(part));
            continue;
        }
        std::string link;
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        if (!ReadLink(candidate, link))
            return false;
        if (link.front() == '/') {
            base = root; // an absolute target lies below the root
            resolved.clear();
        }
        auto parts = Components(link);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    target = joined();
    if (target.empty())
        target = "/";
    return true;
}

// "<name>.XXXXXX" as mkostemp fills in the template: six letters or digits.
bool IsTemporaryName(std::string_view entry, std::string_view name) {
    if (entry.size() != name.size() + 7 || entry.substr(0, name.size()) != name ||
        entry[name.size()] != '.')
        return false;
    for (char c : entry.substr(name.size() + 1)) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum)
            return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Removes what writers of `target` killed between creating their temporary file and renaming
// it left: regular files of ours, linked once, named by the template. The caller holds the
// writers' lock, so none of them is in use. A leftover that cannot be removed is no failure of
// the replacement; the next writer tries again.
void RemoveLeftovers(const std::string &target) {
    const std::string name = BaseName(target);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(DirectoryOf(target).c_str()));
    if (!dir)
        return;
    int dir_fd = ::dirfd(dir.get());
    const uid_t self = ::geteuid();
    while (struct dirent *entry = ::readdir(dir.get())) {
        if (!IsTemporaryName(entry->d_name, name))
            continue;
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == self && st.st_nlink == 1)
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
}

// Removes the temporary file unless it has been renamed into place.
class TempFile {
public:
    explicit TempFile(std::string name) : name_(std::move(name)) {}
    ~TempFile() {
        if (!committed_)
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &name() const { return name_; }
    void Commit() { committed_ = true; }

private:
    std::string name_;
    bool committed_ = false;
};

ReplaceResult Fail(ReplaceStep step) {
    return ReplaceResult{step, errno};
}

} // namespace

mode_t CurrentUmask() {
    // /proc/self/status carries the mask; umask(2) would have to change it to read it, which
    // races with other threads creating files.
    if (FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        }
        std::fclose(f);
        if (found)
            return static_cast<mode_t>(mask);
    }
    return 022;
}

void RemoveInterruptedWrites(const std::string &path, std::string_view system_root) {
    std::string target;
    if (FollowLinks(path, system_root, target))
        RemoveLeftovers(target);
}

namespace {

ReplaceResult Replace(const std::string &path, std::string_view content, WriterLock lock,
                      std::string_view system_root, const FileOwnership *ownership) {
    std::string target;
    if (!FollowLinks(path, system_root, target))
        return Fail(ReplaceStep::Stat);
    mode_t mode;
    std::optional<std::pair<uid_t, gid_t>> owner; // the old file's, to be kept
    struct stat st;
    if (ownership) {
        mode = ownership->mode;
        owner.emplace(ownership->uid, ownership->gid);
    } else if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        owner.emplace(st.st_uid, st.st_gid);
    } else if (errno == ENOENT) {
        mode = 0666 & ~CurrentUmask();
    } else {
        return Fail(ReplaceStep::Stat);
    }
    if (lock == WriterLock::Held)
        RemoveLeftovers(target);

    std::string pattern = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return Fail(ReplaceStep::CreateTemp);
    // Moved, not copied: a copy could run out of memory with the file created and no guard yet
    // to remove it.
    TempFile temp(std::move(pattern));

    if (!WriteAll(fd.get(), content))
        return Fail(ReplaceStep::Write);
    if (::fsync(fd.get()) != 0)
        return Fail(ReplaceStep::Sync);
    // Owner first: changing it clears the set-id bits, which the mode then sets again.
    if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0)
        return Fail(ReplaceStep::Chown);
    if (::fchmod(fd.get(), mode) != 0)
        return Fail(ReplaceStep::Chmod);
    if (::close(fd.release()) != 0)
        return Fail(ReplaceStep::Close);
    if (::rename(temp.name().c_str(), target.c_str()) != 0)
        return Fail(ReplaceStep::Rename);
    temp.Commit();

    UniqueFd dir(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0)
        return Fail(ReplaceStep::SyncDir);
    return {};
}

} // namespace

ReplaceResult ReplaceFile(const std::string &path, std::string_view content, WriterLock lock,
                          std::string_view system_root) {
    return Replace(path, content, lock, system_root, nullptr);
}

ReplaceResult ReplaceFile(const std::string &path, std::string_view content, WriterLock lock,
                          std::string_view system_root, const FileOwnership &ownership) {
    return Replace(path, content, lock, system_root, &ownership);
}

ReadResult OpenForReading(const std::string &path, UniqueFd &fd) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::OpenFailed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        int error = errno;
        fd = UniqueFd();
        errno = error;
        return ReadResult::OpenFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        fd = UniqueFd();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ReadResult::NotRegular;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int error = errno;
        fd = UniqueFd();
        errno = error;
        return ReadResult::OpenFailed;
    }
    return ReadResult::Ok;
}

const char *FileTypeWords(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFLNK:
        return "a symbolic link";
    }
    return "a file of an unknown type";
}

ReadResult ReadWholeFile(const std::string &path, std::string &content) {
    content.clear();
    UniqueFd fd;
    if (ReadResult opened = OpenForReading(path, fd); opened != ReadResult::Ok)
        return opened;
    ReadResult result = ReadWholeFile(fd.get(), content);
    int error = errno;
    fd = UniqueFd(); // closing may not clobber the read's errno
    errno = error;
    return result;
}

ReadResult ReadWholeFile(int fd, std::string &content, size_t spare) {
    // The buffer is sized once from the file's status and read into directly; growing it as
    // the bytes come would copy them again and again onto fresh pages. A file that grows
    // meanwhile, or reports no size (/proc), still reads whole.
    struct stat st;
    size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // One byte more for the read that finds the end without growing, and the caller's room.
    content.resize(size + 1 + spare);
    size_t filled = 0;
    for (;;) {
        if (filled == content.size())
            content.resize(content.size() * 2 + 4096);
        ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            content.clear();
            return ReadResult::ReadFailed;
        }
        if (n == 0) {
            content.resize(filled);
            return ReadResult::Ok;
        }
        filled += static_cast<size_t>(n);
    }
}

} // namespace varn
