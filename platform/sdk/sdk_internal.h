// Helpers shared by the sources of libvarnsdk. Nothing here is exported.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/share_registry_text.h"

namespace varnsdk {

// Account type from the name: a backslash makes a domain account, otherwise an '@' a
// directory-service account, otherwise a local one (VARN_ACCOUNT_*).
int AccountTypeOf(std::string_view name);

// Copies src into a field of cb bytes. False, leaving dst as it was, when src does not fit
// with its terminator: a cut name or path would name something else.
bool CopyField(char *dst, size_t cb, std::string_view src);

// The largest buffer a lookup or an enumeration may grow to.
constexpr size_t kNssMaxBuffer = size_t{64} << 20;

// The errno value of a lookup's answer: some NSS providers answer -1 and leave the code in
// errno, where glibc answers the code itself.
int NssAnswer(int answer);

// The scratch buffer of one reentrant NSS lookup (getpwnam_r and friends), which the entry's
// texts point into. It starts on the stack of the lookup's frame, unfilled, and moves to the
// heap only when the lookup needs more room (a group with many members).
class NssBuffer {
public:
    static constexpr size_t kStackSize = 16384;
    static constexpr size_t kMaxSize = kNssMaxBuffer;

    // `hint`: the size the system suggests (sysconf); above kStackSize the heap serves from
    // the start.
    explicit NssBuffer(size_t hint);
    NssBuffer(const NssBuffer &) = delete;
    NssBuffer &operator=(const NssBuffer &) = delete;

    char *data() { return heap_ ? heap_.get() : stack_; }
    size_t size() const { return size_; }
    // Doubles the buffer (its content is not kept). False when it would pass kMaxSize or
    // cannot be allocated.
    bool Grow();

private:
    bool Allocate(size_t size);

    std::unique_ptr<char[]> heap_;
    size_t size_ = kStackSize;
    char stack_[kStackSize];
};

// Calls `call(buffer, size)` (one of the reentrant NSS lookups, answering an errno value) and
// grows the buffer while it answers ERANGE. Returns the last answer; a buffer that cannot grow
// any more answers ENOMEM.
template <typename Call> int NssCall(NssBuffer &buffer, Call &&call) {
    for (;;) {
        int answer = NssAnswer(call(buffer.data(), buffer.size()));
        if (answer != ERANGE)
            return answer;
        if (!buffer.Grow())
            return ENOMEM;
    }
}

// The initial buffer size for passwd or group lookups (sysconf, with a floor).
size_t PasswdBufferSize();
size_t GroupBufferSize();

// True for the answers the reentrant lookups give when the account does not exist (0 with a
// null result, ENOENT, ESRCH, EBADF, EPERM: see getpwnam_r(3)).
bool IsNotFound(int answer);

// Sets the last error (module, line) for a lookup that did not answer a record: ERR_NOMEM,
// ERR_NOT_FOUND, or ERR_SUBCALL with a log line naming the call `what` and its answer.
void SetLookupError(const char *module, int line, int answer, const char *what);

// Puts a looked-up record into the caller's slot, allocating the slot when it is empty, so one
// slot can serve a loop of lookups. False when the slot cannot be allocated.
template <typename Record> bool StoreRecord(const Record &record, Record **slot) {
    if (!*slot) {
        *slot = static_cast<Record *>(std::malloc(sizeof(Record)));
        if (!*slot)
            return false;
    }
    **slot = record;
    return true;
}

// One section of the share registry /etc/varn/shares.conf.
using varn::ShareEntry;

// Reads the share registry into `shares`, one entry per share name in order of first
// appearance. A missing file is an empty registry. Returns 0, or -1 with the last error set
// (ERR_SUBCALL, ERR_OPEN, ERR_READ) by `module`.
int LoadShareRegistry(std::vector<ShareEntry> &shares, const char *module);

// The entry of that exact name, or nullptr.
const ShareEntry *FindShare(const std::vector<ShareEntry> &shares, std::string_view name);

// True when the comma-separated account list names the account exactly (blanks around each
// name are ignored).
bool AccountListHas(std::string_view list, std::string_view account);

} // namespace varnsdk
