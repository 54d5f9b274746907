// The benchmark's files and the floors' own steps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench.h"
#include "varncore.h"

namespace varnbench {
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
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs without passing the counting fsync of syscall_count.cpp.
int UncountedSync(int fd) {
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Writes `content` to a new file renamed over `path`, syncing it first when `sync` is set.
bool WriteReplacing(const std::string &path, std::string_view content, bool sync) {
    std::string temp = path + ".setup";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && (!sync || UncountedSync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (sync) {
        int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return false;
        ok = UncountedSync(dir) == 0;
        ::close(dir);
    }
    return ok;
}

} // namespace

std::string UserName(long i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%06ld", i);
    return name;
}

bool WriteAccountFiles(const std::string &dir, long count, long distinct) {
    std::string passwd;
    passwd.reserve(static_cast<size_t>(count) * 64);
    passwd += "root:x:0:0:root:/root:/bin/sh\n";
    for (long i = 0; i < count; ++i) {
        std::string name = UserName(i);
        unsigned long uid = i < distinct ? Uid(i) : kSharedUid;
        passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(kUsersGid) +
                  ":bench user:/home/" + name + ":/bin/false\n";
    }
    // Two small groups with members, so that group membership has something to look at.
    std::string group = "root:x:0:\nusers:x:" + std::to_string(kUsersGid) + ":\n" +
                        "staff:x:200:" + UserName(0) + "\n" + "ftpusers:x:300:" + UserName(1) +
                        "\n";
    // Replaced, not rewritten in place: a running worker's nss_wrapper sees a new file.
    return WriteReplacing(dir + "/passwd", passwd, false) &&
           WriteReplacing(dir + "/group", group, false);
}

bool PlaceAccounts(const Context &context, long distinct) {
    static long current = -1; // the driver starts every worker with distinct uids throughout
    if (current < 0)
        current = context.size;
    if (distinct == current)
        return true;
    if (!WriteAccountFiles(context.root + "/nss", context.size, distinct))
        return false;
    current = distinct;
    passwd pw;
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    ::getpwnam_r("root", &pw, buffer.data(), buffer.size(), &found);
    return true;
}

void UseAccounts(benchmark::State &state, const Context &context, long distinct) {
    if (!PlaceAccounts(context, distinct))
        state.SkipWithError(
            ("cannot write the accounts: " + std::string(std::strerror(errno))).c_str());
}

bool Context::Selected(const std::string &name) const {
    if (filter.empty())
        return true;
    std::regex pattern(filter);
    for (const char *kind : {"op", "floor"})
        if (std::regex_search(std::string(kind) + ":" + name + "/" + std::to_string(size), pattern))
            return true;
    return false;
}

std::string RootPath(const Context &context, std::string_view system_path) {
    return context.root + std::string(system_path);
}

void WriteFileOrSkip(benchmark::State &state, const std::string &path, std::string_view content) {
    if (!WriteReplacing(path, content, false))
        state.SkipWithError(("cannot write " + path + ": " + std::strerror(errno)).c_str());
}

void RestoreFileOrSkip(benchmark::State &state, const std::string &path, std::string_view content) {
    if (!WriteReplacing(path, content, true))
        state.SkipWithError(("cannot restore " + path + ": " + std::strerror(errno)).c_str());
}

bool DurableReplace(const std::string &path, std::string_view content) {
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!WriteAll(fd, content) || ::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

int ReadLines(const char *system_path) {
    VLIBSZLIST *lines = VLIBCSzListAlloc(1024);
    if (!lines)
        return -1;
    int count = VLIBCFileReadLines(system_path, &lines);
    VLIBCSzListFree(lines);
    return count;
}

std::string JoinLines(const std::vector<std::string> &lines) {
    size_t total = 0;
    for (const std::string &line : lines)
        total += line.size() + 1;
    std::string text;
    text.reserve(total);
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

benchmark::internal::Benchmark *Register(const Context &context, const std::string &kind,
                                         const std::string &name,
                                         std::function<void(benchmark::State &)> body) {
    std::string full = kind + ":" + name + "/" + std::to_string(context.size);
    auto *registered =
        benchmark::RegisterBenchmark(full.c_str(), [body](benchmark::State &state) { body(state); })
            ->UseRealTime()
            ->MinTime(context.min_time)
            ->Unit(benchmark::kMicrosecond);
    if (context.repetitions > 1)
        registered->Repetitions(context.repetitions)->ReportAggregatesOnly(true);
    return registered;
}

} // namespace varnbench
