#include "vsftpd/generation_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "confinement/report_text.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::SystemErrorText;

constexpr char kCurrentLink[] = "current";
constexpr char kNewLink[] = "current.new";
constexpr char kGenerationPrefix[] = "conf.";

// Reads errno, so it must directly follow the failing call. The constant false lets callers return
// the call itself.
bool Failed(const std::string &what, const std::string &path, std::string &error) {
    error = "cannot " + what + " " + path + ": " + SystemErrorText(errno);
    return false;
}

// Syncing a file does not cover its name; the directory needs its own sync for new or renamed
// entries to outlast a crash.
bool SyncDirectory(const std::string &dir, std::string &error) {
    varn::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return Failed("sync the directory", dir, error);
    return true;
}

// A new file, written whole and synced; it must not exist yet.
bool CreateFile(const std::string &path, const std::string &content, std::string &error) {
    // O_EXCL makes any existing name fail, a symbolic link included, so nothing is overwritten or
    // written through a link.
    varn::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return Failed("create", path, error);
    if (!WriteAll(fd.get(), content))
        return Failed("write", path, error);
    if (::fsync(fd.get()) != 0)
        return Failed("sync", path, error);
    // Closed by hand to catch an error that a destructor could not report. release gives up the
    // descriptor first, so it is not closed twice.
    if (::close(fd.release()) != 0)
        return Failed("close", path, error);
    return true;
}

// Best effort: errors are dropped, since it runs in destructors and after a switch that has
// already taken effect.
void RemoveTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace

bool Generation::Create(const std::string &config_dir, Generation &out, std::string &error) {
    if (::mkdir(config_dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Failed("create the directory", config_dir, error);
    std::string pattern = config_dir + "/" + kGenerationPrefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards. It
    // creates the directory with mode 0700, which the chmod below widens.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Failed("create a directory in", config_dir, error);
    // Ownership starts before the chmod, so a failure there deletes the directory. The caller's
    // object changes only on success.
    Generation generation;
    generation.config_dir_ = config_dir;
    generation.dir_ = std::move(pattern);
    if (::chmod(generation.dir_.c_str(), 0755) != 0)
        return Failed("set the mode of", generation.dir_, error);
    out = std::move(generation);
    return true;
}

bool Generation::CreateScratch(Generation &out, std::string &error) {
    // A relative or empty TMPDIR falls back to /tmp, which keeps dir_ absolute; the configuration
    // is rendered with that path.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/varnftpdconf-check.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return Failed("create a directory for", pattern, error);
    Generation generation;
    generation.dir_ = std::move(pattern);
    generation.scratch_ = true;
    // The trial server reads it as root; its empty directory must not be writable by others.
    if (::chmod(generation.dir_.c_str(), 0755) != 0)
        return Failed("set the mode of", generation.dir_, error);
    out = std::move(generation);
    return true;
}

// exchange leaves the source with an empty dir_, so its destructor deletes nothing; a plain move
// would not promise an empty string.
Generation::Generation(Generation &&other) noexcept
    : config_dir_(std::move(other.config_dir_)), dir_(std::exchange(other.dir_, {})),
      installed_(other.installed_), scratch_(other.scratch_) {}

Generation &Generation::operator=(Generation &&other) noexcept {
    if (this != &other) {
        // The directory held so far loses its owner here, so it is deleted unless it was
        // installed.
        if (!dir_.empty() && !installed_)
            RemoveTree(dir_);
        config_dir_ = std::move(other.config_dir_);
        dir_ = std::exchange(other.dir_, {});
        installed_ = other.installed_;
        scratch_ = other.scratch_;
    }
    return *this;
}

Generation::~Generation() {
    if (!dir_.empty() && !installed_)
        RemoveTree(dir_);
}

bool Generation::WriteFile(const std::string &name, const std::string &content,
                           std::string &error) {
    return CreateFile(dir_ + "/" + name, content, error);
}

bool Generation::RemoveFile(const std::string &name, std::string &error) {
    std::string path = dir_ + "/" + name;
    if (::unlink(path.c_str()) != 0)
        return Failed("remove", path, error);
    return true;
}

bool Generation::Write(const ServerConfig &config, std::string &error) {
    // Rendered with the generation's own path, not that of the link, so it can be tried before the
    // link names it. A second Write fails, as the file must be new.
    if (!WriteFile(kMainFile, RenderMain(config, dir_), error))
        return false;
    std::string empty = dir_ + "/" + kEmptyDir;
    if (::mkdir(empty.c_str(), 0755) != 0)
        return Failed("create the directory", empty, error);
    return SyncDirectory(dir_, error);
}

bool Generation::Install(std::string &previous, std::string &error) {
    if (scratch_) {
        error = "a generation made for a check cannot be installed";
        return false;
    }
    // Read before the rename: afterwards the link names this generation, and the old one would be
    // removed as stale.
    previous = CurrentGeneration(config_dir_);
    std::string link = config_dir_ + "/" + kNewLink;
    std::string current = config_dir_ + "/" + kCurrentLink;
    // The link holds only the last part of the path, so it resolves beside itself under whatever
    // root the tree is seen.
    std::string target = dir_.substr(dir_.rfind('/') + 1);
    // An interrupted run can leave this link behind, and symlink fails on an existing name.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        return Failed("remove", link, error);
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return Failed("create the link", link, error);
    if (::rename(link.c_str(), current.c_str()) != 0) {
        ::unlink(link.c_str());
        return Failed("install the link", current, error);
    }
    // Set before the sync: `current` already names this directory, so even a failed sync must not
    // let the destructor delete it.
    installed_ = true;
    if (!SyncDirectory(config_dir_, error))
        return false;

    // Every other generation is from an earlier run, or was left by an interrupted one.
    if (DIR *dir = ::opendir(config_dir_.c_str())) {
        // Paths are gathered first and removed after the scan, so the directory does not change
        // while it is read. With conf.A replaced by conf.B and an older conf.C present, only
        // conf.C is gathered.
        std::vector<std::string> stale;
        while (struct dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            std::string path = config_dir_ + "/" + name;
            if (name.rfind(kGenerationPrefix, 0) == 0 && path != dir_ && path != previous)
                stale.push_back(path);
        }
        ::closedir(dir);
        for (const std::string &path : stale)
            RemoveTree(path);
    }
    return true;
}

std::string CurrentGeneration(const std::string &config_dir) {
    char target[PATH_MAX];
    std::string link = config_dir + "/" + kCurrentLink;
    // readlink adds no terminator, so one byte is kept for it. A missing link, or a `current` that
    // is no link, gives -1 and so an empty answer.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    target[n] = '\0';
    std::string name(target);
    if (name.find('/') != std::string::npos)
        return name; // not one of ours: left as it is
    return config_dir + "/" + name;
}

} // namespace varn::vsftpd
