// The buffer of the reentrant NSS lookups (getpwnam_r and friends), grown on ERANGE.
#include <cerrno>
#include <new>
#include <unistd.h>

#include "platform/internal/diag.h"
#include "sdk/sdk_internal.h"

namespace varnsdk {
namespace {

// Entries of domain groups can be large; start well above the usual sysconf hint.
constexpr size_t kMinBuffer = 16384;

size_t SizeHint(int name) {
    long hint = ::sysconf(name);
    return hint > static_cast<long>(kMinBuffer) ? static_cast<size_t>(hint) : kMinBuffer;
}

} // namespace

size_t PasswdBufferSize() {
    return SizeHint(_SC_GETPW_R_SIZE_MAX);
}

size_t GroupBufferSize() {
    return SizeHint(_SC_GETGR_R_SIZE_MAX);
}

NssBuffer::NssBuffer(size_t hint) {
    if (hint > kStackSize && !Allocate(hint))
        size_ = kStackSize; // the stack buffer still serves; ERANGE will ask for more
}

bool NssBuffer::Allocate(size_t size) {
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[size]);
    if (!bigger)
        return false;
    heap_ = std::move(bigger);
    size_ = size;
    return true;
}

bool NssBuffer::Grow() {
    return size_ < kMaxSize && Allocate(size_ * 2);
}

int NssAnswer(int answer) {
    if (answer >= 0)
        return answer;
    return errno > 0 ? errno : EIO;
}

bool IsNotFound(int answer) {
    return answer == 0 || answer == ENOENT || answer == ESRCH || answer == EBADF || answer == EPERM;
}

void SetLookupError(const char *module, int line, int answer, const char *what) {
    if (answer == ENOMEM) {
        VLIBCErrSetEx(ERR_NOMEM, module, line);
    } else if (IsNotFound(answer)) {
        VLIBCErrSetEx(ERR_NOT_FOUND, module, line);
    } else {
        VARN_LOG("%s:%d %s failed err=[%d]\n", module, line, what, answer);
        VLIBCErrSetEx(ERR_SUBCALL, module, line);
    }
}

} // namespace varnsdk
