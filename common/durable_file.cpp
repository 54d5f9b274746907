#include "common/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "varncore.h"

namespace varn {
namespace {

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string DirectoryOf(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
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

ReplaceResult ReplaceFile(const std::string &path, std::string_view content) {
    mode_t mode;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    else if (errno == ENOENT)
        mode = 0666 & ~CurrentUmask();
    else
        return Fail(ReplaceStep::Stat);

    std::string pattern = path + ".XXXXXX";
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
    if (::fchmod(fd.get(), mode) != 0)
        return Fail(ReplaceStep::Chmod);
    if (::close(fd.release()) != 0)
        return Fail(ReplaceStep::Close);
    if (::rename(temp.name().c_str(), path.c_str()) != 0)
        return Fail(ReplaceStep::Rename);
    temp.Commit();

    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0)
        return Fail(ReplaceStep::SyncDir);
    return {};
}

int ReplaceErrorCode(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::Stat:
        return ERR_STAT;
    case ReplaceStep::CreateTemp:
        return ERR_OPEN;
    case ReplaceStep::Rename:
        return ERR_RENAME;
    default:
        return ERR_WRITE;
    }
}

ReadResult ReadWholeFile(const std::string &path, std::string &content) {
    content.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::OpenFailed;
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
