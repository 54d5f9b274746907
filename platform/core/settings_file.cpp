// Settings files: one key="value" line per key (key=value and key='value' are read too).
//
// Reading takes no lock and searches the file for the key, block by block, up to the key's
// line. Each key write is one read-modify-write cycle serialized on an flock of the sidecar
// "<file>.lock" (the writer lock, waited for at most kWriterLockWaitMs), so that concurrent
// writers (processes or threads) lose no update; it is not the settings-file lock of
// settings_lock.cpp, so a key write made while that lock is held does not wait for it. The
// file is replaced atomically and durably, unless it holds the key's line as it would be
// written already: it is then synced and left as it is. The writes of the thread that holds
// the settings-file lock are gathered and written at its release (settings_batch.h), and its
// reads see them.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "common/line_blocks.h"
#include "common/lock_file.h"
#include "common/unique_fd.h"
#include "core_internal.h"
#include "platform/internal/diag.h"
#include "platform/internal/system_file.h"
#include "settings_batch.h"

namespace {

constexpr char kModule[] = "varncore_settings";
constexpr char kInfoFile[] = VLIBC_INFO_FILE;
constexpr char kInfoFormat[] = "%s=\"%s\"\n";

bool IsKeyChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool IsPlainKey(const char *key) {
    if (!key || !*key)
        return false;
    for (const char *p = key; *p; ++p)
        if (!IsKeyChar(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// A value that cannot change the structure of the file: no quote, no control character.
bool IsSafeValue(const char *value) {
    for (const char *p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// The key's value when `line` (without its newline) is the key's line: leading blanks,
// the key, '=', then "value", 'value' or value.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
        return std::nullopt;
    std::string_view value = line.substr(key.size() + 1);
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        size_t close = value.find(value.front(), 1);
        return value.substr(1,
                            close == std::string_view::npos ? std::string_view::npos : close - 1);
    }
    size_t end = value.find_last_not_of(" \t");
    return value.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

#if defined(__x86_64__)
// The first of the candidate positions (bit i: position at + i) that holds the whole needle.
const char *FirstCandidate(std::string_view text, std::string_view needle, size_t at,
                           uint64_t candidates) {
    for (; candidates; candidates &= candidates - 1) {
        const char *start = text.data() + at + static_cast<unsigned>(__builtin_ctzll(candidates));
        if (std::memcmp(start + 1, needle.data() + 1, needle.size() - 2) == 0)
            return start;
    }
    return nullptr;
}

// Of the 32 positions from `p`: those that hold `first` and, `last_offset` bytes further on,
// `last` (each byte 0xff or 0).
__attribute__((target("avx2"))) inline __m256i EdgeMatches(const char *p, size_t last_offset,
                                                           __m256i first, __m256i last) {
    __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + last_offset));
    return _mm256_and_si256(_mm256_cmpeq_epi8(at_first, first), _mm256_cmpeq_epi8(at_last, last));
}

// The first occurrence of `needle` (two bytes or more) in `text` at or after `at`: each
// position is tested by the needle's first and last byte, sixty-four positions at a time,
// and only the candidates are compared whole. Leaves in `at` the first position not tested,
// in the tail shorter than a step.
__attribute__((target("avx2"))) const char *FindAvx2(std::string_view text, std::string_view needle,
                                                     size_t &at) {
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i last = _mm256_set1_epi8(needle.back());
    const size_t last_offset = needle.size() - 1;
    for (; at + last_offset + 64 <= text.size(); at += 64) {
        const __m256i low = EdgeMatches(text.data() + at, last_offset, first, last);
        const __m256i high = EdgeMatches(text.data() + at + 32, last_offset, first, last);
        const __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any))
            continue;
        uint64_t candidates = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                              uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
        if (const char *found = FirstCandidate(text, needle, at, candidates))
            return found;
    }
    return nullptr;
}
#endif

// The first occurrence of `needle` in `text`, or nullptr. The search costs about what
// copying the text does, whatever the text and the key look like; the C library's memmem is
// as fast on some texts and several times slower on others.
const char *FindText(std::string_view text, std::string_view needle) {
    size_t at = 0;
#if defined(__x86_64__)
    if (needle.size() >= 2 && __builtin_cpu_supports("avx2"))
        if (const char *found = FindAvx2(text, needle, at))
            return found;
#endif
    // The positions left: the tail of the text, or all of it without AVX2.
    return static_cast<const char *>(
        ::memmem(text.data() + at, text.size() - at, needle.data(), needle.size()));
}

// The key's first line in `text` (whole lines, starting at a line start): where it lies, its
// length with its newline, and its value.
struct KeyLine {
    size_t offset = 0;
    size_t length = 0;
    std::string_view value;
};

// Searches for the key's text rather than parsing every line: only a line that holds the key
// can be its line, and ValueOf decides each such line as it decides every line, so the answer
// is the first matching line's, as a line-by-line reading gives it.
std::optional<KeyLine> FindKeyLine(std::string_view text, std::string_view key) {
    for (size_t from = 0; from < text.size();) { // `from` is always the start of a line
        const char *hit = FindText(text.substr(from), key);
        if (!hit)
            return std::nullopt;
        const size_t at = static_cast<size_t>(hit - text.data());
        auto newline_before =
            static_cast<const char *>(::memrchr(text.data() + from, '\n', at - from));
        const size_t start =
            newline_before ? static_cast<size_t>(newline_before - text.data()) + 1 : from;
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (auto value = ValueOf(line, key))
            return KeyLine{start, end - start, *value};
        from = end;
    }
    return std::nullopt;
}

// Reads the whole file into `content`, with room for `spare` bytes more, keeping it open in
// `fd`; a file that is not there (no descriptor) is empty. False (last error set) when it
// cannot be read.
bool ReadSettings(const char *path, varn::UniqueFd &fd, std::string &content, size_t spare,
                  int line) {
    switch (varn::OpenForReading(path, fd)) {
    case varn::ReadResult::Ok:
        break;
    case varn::ReadResult::Missing:
        content.clear();
        return true;
    case varn::ReadResult::NotRegular: // a FIFO, a directory: not read
        VLIBCErrSetEx(ERR_READ, kModule, line);
        return false;
    default:
        VLIBCErrSetEx(ERR_OPEN, kModule, line);
        return false;
    }
    if (varn::ReadWholeFile(fd.get(), content, spare) != varn::ReadResult::Ok) {
        VLIBCErrSetEx(ERR_READ, kModule, line);
        return false;
    }
    return true;
}

// Finds the key's first line and hands its value (up to a stray NUL, which ends it) to `use`
// while the line is still in the reader's buffer. The file is read block by block through a
// buffer in this frame, and no further than the key's line. Returns 1 when the key is there,
// 0 when it is not (a missing file is empty), -1 (last error set) when the file is unreadable.
template <typename Use> int LookUp(const char *pszFile, const char *pszKey, Use &&use) {
    if (!pszFile || !pszKey || !*pszKey) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    char path[4096];
    if (!VLIBCRootPath(pszFile, path, sizeof path)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    if (varncore::SettingsBatch *batch = varncore::HeldSettingsBatch())
        if (const varncore::PendingFile *pending = batch->Find(path)) {
            auto found = FindKeyLine(pending->content, pszKey);
            if (found)
                use(found->value.substr(0, found->value.find('\0')));
            return found ? 1 : 0;
        }
    varn::LineBlockReader reader;
    switch (reader.Open(path)) {
    case varncore::ReadResult::Ok:
        break;
    case varncore::ReadResult::Missing:
        return 0;
    case varncore::ReadResult::NotRegular: // a FIFO, a directory: not read
        VARN_SET_ERROR(kModule, ERR_READ);
        return -1;
    default:
        VARN_SET_ERROR(kModule, ERR_OPEN);
        return -1;
    }
    const std::string_view key(pszKey);
    for (std::string_view block;;) {
        if (!reader.Next(block)) {
            VARN_SET_ERROR(kModule, ERR_READ);
            return -1;
        }
        if (block.empty())
            return 0;
        if (auto found = FindKeyLine(block, key)) {
            use(found->value.substr(0, found->value.find('\0')));
            return 1;
        }
    }
}

// Formats the key's line with a format made of literal text and exactly two %s (key, then
// value). Line breaks may only end it; a missing final newline is added. False when the
// format is anything else.
bool FormatLine(const char *format, const char *key, const char *value, std::string &line) {
    if (!format)
        return false;
    int conversions = 0;
    for (const char *p = format; *p; ++p) {
        if (*p == '%') {
            if (p[1] != 's' || conversions == 2)
                return false;
            line += conversions++ == 0 ? key : value;
            ++p;
        } else if (*p == '\r' || (*p == '\n' && p[1] != '\0')) {
            return false;
        } else {
            line += *p;
        }
    }
    if (conversions != 2)
        return false;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    return true;
}

// Puts the key's formatted line into `content` in place of the key's first line, or after the
// last line. False when the content holds that very line already.
bool EditKeyLine(std::string &content, const char *key, const std::string &line) {
    std::optional<KeyLine> found = FindKeyLine(content, key);
    if (found && content.compare(found->offset, found->length, line) == 0)
        return false;
    if (found) {
        content.replace(found->offset, found->length, line);
    } else {
        if (!content.empty() && content.back() != '\n')
            content += '\n';
        content += line;
    }
    return true;
}

// Takes the writer lock of the settings file at `path`. Nothing, with the last error set
// (ERR_LOCK after the wait, ERR_OPEN when the lock file cannot be opened), on failure.
std::optional<varn::LockFile> LockForWriting(const std::string &path, int line) {
    auto lock = varn::LockFile::Acquire(path + ".lock", varncore::kWriterLockWaitMs);
    if (!lock)
        VLIBCErrSetEx(varn::LockErrorCode(errno), kModule, line);
    return lock;
}

bool Replace(const std::string &path, const std::string &content, int line) {
    if (auto result = varn::ReplaceSystemFile(path, content, varn::WriterLock::Held); !result) {
        VLIBCErrSetEx(varn::ReplaceErrorCode(result.failed), kModule, line);
        return false;
    }
    return true;
}

// A file that holds its new content already is synced instead of rewritten: a 0 still means
// that the value is on disk. What interrupted writers left beside it goes all the same.
bool Sync(const std::string &path, int fd, int line) {
    varn::RemoveInterruptedSystemWrites(path);
    if (::fsync(fd) != 0) {
        VLIBCErrSetEx(ERR_WRITE, kModule, line);
        return false;
    }
    return true;
}

// One key write on its own: lock, read, change, replace.
int WriteKey(const std::string &path, const char *key, const std::string &line) {
    auto lock = LockForWriting(path, __LINE__);
    if (!lock)
        return -1;
    varn::UniqueFd file;
    std::string content;
    // Room for the new line and a newline before it: the edit stays in this one buffer.
    if (!ReadSettings(path.c_str(), file, content, line.size() + 1, __LINE__))
        return -1;
    if (!EditKeyLine(content, key, line))
        return Sync(path, file.get(), __LINE__) ? 0 : -1;
    return Replace(path, content, __LINE__) ? 0 : -1;
}

// A key write of the holder of the settings-file lock: it changes the file's copy in the
// batch, read under the file's writer lock at the first write to it.
int GatherKey(varncore::SettingsBatch &batch, const std::string &path, const char *key,
              const std::string &line) {
    varncore::PendingFile *pending = batch.Find(path);
    if (pending == nullptr) {
        varncore::PendingFile first;
        first.path = path;
        first.writer_lock = LockForWriting(path, __LINE__);
        if (!first.writer_lock)
            return -1;
        varn::UniqueFd file;
        if (!ReadSettings(path.c_str(), file, first.content, 4096, __LINE__))
            return -1;
        batch.files.push_back(std::move(first));
        pending = &batch.files.back();
    }
    if (EditKeyLine(pending->content, key, line))
        pending->changed = true;
    return 0;
}

// A key write; gathered into `batch` when there is one.
int SetKey(varncore::SettingsBatch *batch, const char *pszFile, const char *pszKey,
           const char *pszValue, const char *pszFormat) {
    if (!pszFile || !pszValue || !IsPlainKey(pszKey) || !IsSafeValue(pszValue)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    std::string line;
    if (!FormatLine(pszFormat, pszKey, pszValue, line)) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    auto path = varncore::RootedPath(pszFile);
    if (!path) {
        VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
        return -1;
    }
    if (batch != nullptr)
        return GatherKey(*batch, *path, pszKey, line);
    return WriteKey(*path, pszKey, line);
}

// Whatever way a key write of the lock's holder fails (a refused value included), its batch
// is cancelled: a record of several keys is written whole or not at all.
int SetKeyOrCancel(const char *pszFile, const char *pszKey, const char *pszValue,
                   const char *pszFormat) {
    // Cancelled until the write is gathered, so that an exception cancels it too.
    varncore::SettingsBatch *batch = varncore::HeldSettingsBatch();
    bool was_cancelled = batch != nullptr && batch->cancelled;
    if (batch != nullptr)
        batch->cancelled = true;
    int result = SetKey(batch, pszFile, pszKey, pszValue, pszFormat);
    if (batch != nullptr && result == 0)
        batch->cancelled = was_cancelled;
    return result;
}

} // namespace

namespace varncore {

bool WriteSettingsBatch(SettingsBatch &batch) {
    bool written = true, durable = true;
    for (PendingFile &file : batch.files) {
        if (!written)
            break;
        if (!file.changed) {
            varn::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
            written = fd ? Sync(file.path, fd.get(), __LINE__)
                         : Replace(file.path, file.content, __LINE__);
        } else {
            written = Replace(file.path, file.content, __LINE__);
        }
        // In place but perhaps not durable: the record's other files still follow it.
        if (!written && VLIBCErrGet() == ERR_NOT_DURABLE) {
            written = true;
            durable = false;
        }
        file.writer_lock.reset();
    }
    if (written && !durable)
        VARN_SET_ERROR(kModule, ERR_NOT_DURABLE);
    return written && durable;
}

} // namespace varncore

extern "C" {

int VLIBCFileGetKeyValue(const char *pszFile, const char *pszKey, char *szValue, int cbValue,
                         int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!szValue || cbValue < 1) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        szValue[0] = '\0';
        int length = 0;
        int found = LookUp(pszFile, pszKey, [&](std::string_view value) {
            length = static_cast<int>(std::min(value.size(), static_cast<size_t>(cbValue - 1)));
            std::memcpy(szValue, value.data(), static_cast<size_t>(length));
            szValue[length] = '\0';
        });
        return found < 0 ? -1 : length;
    });
}

int VLIBCFileCheckKeyValue(const char *pszFile, const char *pszKey, const char *pszValue,
                           int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, 0, [&]() -> int {
        if (!pszValue) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return 0;
        }
        bool same = false;
        LookUp(pszFile, pszKey, [&](std::string_view value) {
            same = value.size() == std::strlen(pszValue) &&
                   strncasecmp(value.data(), pszValue, value.size()) == 0;
        });
        return same ? 1 : 0;
    });
}

int VLIBCFileSetKeyValue(const char *pszFile, const char *pszKey, const char *pszValue,
                         const char *pszFormat) {
    return VARN_API_BOUNDARY(kModule, -1,
                             [&] { return SetKeyOrCancel(pszFile, pszKey, pszValue, pszFormat); });
}

int VLIBCINFOSetKeyValue(const char *pszKey, const char *pszValue) {
    return VARN_API_BOUNDARY(
        kModule, -1, [&] { return SetKeyOrCancel(kInfoFile, pszKey, pszValue, kInfoFormat); });
}

} // extern "C"
