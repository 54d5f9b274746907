// Keeps a preloaded sanitizer runtime out of the programs a test starts.
//
// Under AddressSanitizer the test executables run with the runtime first in LD_PRELOAD, ahead
// of nss_wrapper (scripts/sanitize). The programs a test starts (bash running a service
// script, tftpd, curl) are not instrumented and must not have the runtime forced on them: curl
// hangs at start-up under it, and its leak checker would report their leaks as ours. Before
// any test runs, the runtime is dropped from the LD_PRELOAD that children inherit; this process
// has loaded it already. Our own instrumented programs that a test runs link the runtime and
// start without the preload. Without a sanitizer runtime in LD_PRELOAD nothing changes.
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool IsSanitizerRuntime(std::string_view entry) {
    auto slash = entry.rfind('/');
    std::string_view name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
    return name.starts_with("libasan.so") || name.starts_with("libclang_rt.asan") ||
           name.starts_with("libubsan.so") || name.starts_with("liblsan.so");
}

__attribute__((constructor)) void DropSanitizerRuntimeFromPreload() {
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload)
        return;
    std::string kept;
    bool dropped = false;
    std::string_view rest(preload);
    while (!rest.empty()) {
        size_t end = rest.find_first_of(": ");
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty())
            continue;
        if (IsSanitizerRuntime(entry)) {
            dropped = true;
            continue;
        }
        if (!kept.empty())
            kept += ':';
        kept += entry;
    }
    if (!dropped)
        return;
    ::setenv("LD_PRELOAD", kept.c_str(), 1);
    // The programs of ours that a test runs (varnsshdutils) are instrumented and link the
    // runtime themselves; with nss_wrapper now first in their preload list the runtime's
    // check of that order must not stop them.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options += options.empty() ? "" : ":";
    options += "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

} // namespace
