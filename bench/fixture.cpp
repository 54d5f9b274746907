// The benchmark's files and accounts, and the floors' own steps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench.h"

namespace varnbench {
namespace {

// Loops because write() may take only part of the data: each pass drops the bytes already written,
// and EINTR repeats the same remainder. Empty data succeeds without a call.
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

// Maps "/a/b" to "/a", "/a" to "/" and a bare "a" to ".", so the result can always be opened as
// the directory whose entry a rename changed.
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
    // The temporary file sits beside the target, so rename() stays within one filesystem and swaps
    // the file in one step; readers see the old content or the new, not a part.
    std::string temp = path + ".setup";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content) && (!sync || UncountedSync(fd) == 0);
    // close() stands first in the condition so that it runs even after a failed write or sync.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is an entry in the directory, so it is durable only once the directory itself is
    // synced. A failure here returns false with the new content already in place.
    if (sync) {
        int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return false;
        ok = UncountedSync(dir) == 0;
        ::close(dir);
    }
    return ok;
}

std::string Failure(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Looks the function up by name at run time, so the program links and runs without it; the callers
// must handle null.
template <typename Fn> Fn HeapFunction(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

} // namespace

const char *StorageName(Storage storage) {
    return storage == Storage::kTmpfs ? "tmpfs" : "disk";
}

const char *KindName(Kind kind) {
    switch (kind) {
    case Kind::kOp:
        return "op";
    case Kind::kPhysical:
        return "physical";
    case Kind::kContract:
        break;
    }
    // Reached for kContract and for a value outside the enumeration; without a default label the
    // compiler can still warn about a new Kind that is not handled.
    return "contract";
}

const Call &Case::Of(Kind kind) const {
    return kind == Kind::kOp ? op : kind == Kind::kPhysical ? physical : contract;
}

List NewList() {
    return List(VLIBCSzListAlloc(1024));
}

// The filter is a regular expression searched for anywhere in the name, so matching a whole name
// takes ^ and $. An empty filter selects everything.
bool Context::Selected(const std::string &name) const {
    return filter.empty() || std::regex_search(name, std::regex(filter));
}

std::vector<Case> MakeCases(const Context &context) {
    std::vector<Case> cases;
    AddChrootCases(context, cases);
    AddAccountCases(context, cases);
    AddSettingsCases(context, cases);
    AddListCases(context, cases);
    return cases;
}

// Six digits are a minimum width: 42 gives "u000042", while 1234567 gives "u1234567".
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
        // With count 1000 and distinct 10, the first ten accounts get uids of their own and the
        // other 990 share kSharedUid.
        unsigned long uid = i < distinct ? Uid(i) : kSharedUid;
        passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(kUsersGid) +
                  ":bench user:/home/" + name + ":/bin/false\n";
    }
    // Two small groups with members, so that group membership has something to look at.
    std::string group = "root:x:0:\nusers:x:" + std::to_string(kUsersGid) + ":\n" +
                        "staff:x:200:" + UserName(0) + "\n" + "ftpusers:x:300:" + UserName(1) +
                        "\n";
    // Replaced, not rewritten in place: a running worker's nss_wrapper sees a new file. The
    // population is noted beside them for the next process.
    return WriteReplacing(dir + "/passwd", passwd, false) &&
           WriteReplacing(dir + "/group", group, false) &&
           WriteReplacing(dir + "/distinct", std::to_string(distinct), false);
}

// Leaves the files alone when the noted number already matches, which spares repeated calls the
// rewrite and the reload. A `distinct` of 0 stands for one uid per account; an empty result means
// success.
std::string PlaceAccounts(const Context &context, long distinct) {
    if (distinct == 0)
        distinct = context.size;
    std::string current;
    if (ReadAll(context.root + "/nss/distinct", current) && current == std::to_string(distinct))
        return {};
    if (!WriteAccountFiles(context.root + "/nss", context.size, distinct))
        return Failure("cannot write the accounts");
    WarmBackend(); // nss_wrapper reads the new files at its next lookup
    return {};
}

void WarmBackend() {
    using PwLookup = int (*)(const char *, passwd *, char *, size_t, passwd **);
    using GrLookup = int (*)(const char *, group *, char *, size_t, group **);
    // The next definitions after this program's (the index's): nss_wrapper's.
    static auto pw_lookup = reinterpret_cast<PwLookup>(::dlsym(RTLD_NEXT, "getpwnam_r"));
    static auto gr_lookup = reinterpret_cast<GrLookup>(::dlsym(RTLD_NEXT, "getgrnam_r"));
    std::vector<char> buffer(16384);
    passwd pw;
    passwd *pw_found = nullptr;
    group gr;
    group *gr_found = nullptr;
    // The answers are discarded: the lookups are there to make the backend load its files now, not
    // during a later lookup. "root" is in both files whatever the population.
    pw_lookup("root", &pw, buffer.data(), buffer.size(), &pw_found);
    gr_lookup("root", &gr, buffer.data(), buffer.size(), &gr_found);
}

// Plain concatenation, so `system_path` must bring its own leading slash.
std::string RootPath(const Context &context, std::string_view system_path) {
    return context.root + std::string(system_path);
}

std::string WriteFile(const std::string &path, std::string_view content) {
    return WriteReplacing(path, content, false) ? std::string() : Failure("cannot write " + path);
}

// Unlike WriteFile, syncs the file and its directory before returning, so this write is not left
// for a later sync to carry out; these syncs stay out of the count.
std::string RestoreFile(const std::string &path, std::string_view content) {
    return WriteReplacing(path, content, true) ? std::string() : Failure("cannot restore " + path);
}

// On failure `content` keeps its previous value.
bool ReadAll(const std::string &path, std::string &content) {
    std::vector<char> buffer;
    long n = RawRead(path, buffer);
    if (n < 0)
        return false;
    content.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

// Returns the number of bytes read, or -1. The buffer can be reused between calls and never
// shrinks, so bytes past the returned count may be left from an earlier file. On success the count
// is always below buffer.size(), which RawReadIntoList depends on.
long RawRead(const std::string &path, std::vector<char> &buffer) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    // The extra byte lets end of file be seen without growing: a 10-byte file gets 11 bytes, the
    // first read fills 10 and the second, asking for 1, returns 0.
    if (buffer.size() < static_cast<size_t>(st.st_size) + 1)
        buffer.resize(static_cast<size_t>(st.st_size) + 1);
    size_t filled = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n <= 0) {
            ::close(fd);
            return n < 0 ? -1 : static_cast<long>(filled);
        }
        filled += static_cast<size_t>(n);
        // Reached when the file holds more than fstat reported. Doubling also keeps the next read
        // from asking for 0 bytes, which would look like end of file.
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
    }
}

bool RawSync(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool DurableReplace(const std::string &path, std::string_view content) {
    struct stat st;
    // mkostemp creates the file with mode 0600, so the mode of the file being replaced is carried
    // over, or 0644 used when there is none.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The content must be on disk before the rename, or a crash could leave the new name pointing
    // at incomplete data.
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

// Returns the number of lines, or -1. "a\n\nb" gives three, the empty one included; a final
// newline adds no further line, and an empty file gives 0.
long RawReadIntoList(const std::string &path, std::vector<char> &buffer, Result &result) {
    long size = RawRead(path, buffer);
    result.list = NewList();
    if (size < 0 || !result.list)
        return -1;
    VLIBSZLIST *list = result.list.get();
    long lines = 0;
    char *line = buffer.data();
    char *end = line + size;
    while (line < end) {
        char *newline =
            static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        char *stop = newline ? newline : end;
        *stop = '\0'; // the floor's own buffer; one byte beyond the file is there for this
        if (VLIBCSzListPush(&list, line) != 0)
            return -1;
        ++lines;
        line = stop + 1;
    }
    return lines;
}

int ReadLines(const char *system_path) {
    VLIBSZLIST *lines = VLIBCSzListAlloc(1024);
    if (!lines)
        return -1;
    int count = VLIBCFileReadLines(system_path, &lines);
    // The read receives the list pointer by address, so what is freed is the pointer as that call
    // left it.
    VLIBCSzListFree(lines);
    return count;
}

// Ends every line with a newline, the last too: "a" and "b" become the four bytes "a\nb\n". The
// first pass adds up the size so that the text is allocated once.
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

long HeapInUse() {
    // Static, so the lookup happens once and its outcome, a missing function included, holds for
    // the whole run. -1 tells "not available" from a heap of 0 bytes.
    static auto fn = HeapFunction<long (*)()>("varnbench_heap_in_use");
    return fn ? fn() : -1;
}

long HeapPeak() {
    static auto fn = HeapFunction<long (*)()>("varnbench_heap_peak");
    return fn ? fn() : -1;
}

void HeapResetPeak() {
    static auto fn = HeapFunction<void (*)()>("varnbench_heap_reset_peak");
    if (fn)
        fn();
}

} // namespace varnbench
