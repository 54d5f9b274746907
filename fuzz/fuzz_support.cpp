/*
 * Creates one scratch root per process on first use and places the file helpers' paths below it.
 * The root's path is also exported in VARN_SYSROOT, so a target must call Root, directly or
 * through a helper, before the code under test looks for its files.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace varnfuzz {
namespace fs = std::filesystem;

namespace {

// Never freed, so the path is still there when the exit handler runs.
std::string *g_root = nullptr;

void RemoveRoot() {
    if (g_root) {
        // With an error code, a failed removal does not throw during exit.
        std::error_code ec;
        fs::remove_all(*g_root, ec);
    }
}

} // namespace

const std::string &Root() {
    if (g_root)
        return *g_root;
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/varn-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        Fail("cannot create the fuzz root");
    // mkdtemp has replaced the X's in pattern by now, so this is the real name.
    g_root = new std::string(pattern);
    for (const char *dir :
         {"/etc/varn", "/etc/init.d", "/usr/varn/etc", "/usr/varn/bin", "/run", "/share"})
        fs::create_directories(*g_root + dir);
    ::setenv("VARN_SYSROOT", g_root->c_str(), 1);
    std::atexit(RemoveRoot);
    return *g_root;
}

std::string Path(std::string_view system_path) {
    return Root() + std::string(system_path);
}

void WriteFile(std::string_view system_path, std::string_view content) {
    std::ofstream out(Path(system_path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        Fail("cannot write", system_path);
}

std::string ReadFile(std::string_view system_path) {
    std::ifstream in(Path(system_path), std::ios::binary);
    std::ostringstream text;
    // A missing file adds nothing to the stream, which gives the empty result.
    text << in.rdbuf();
    return text.str();
}

void Fail(const char *what, std::string_view detail) {
    std::fprintf(stderr, "fuzz invariant broken: %s [%.*s]\n", what,
                 static_cast<int>(detail.size()), detail.data());
    // abort skips the atexit handlers, so the scratch root stays on disk after a failure.
    std::abort();
}

} // namespace varnfuzz

// The library's messages go nowhere (the executable exports these, so the libraries bind here).
extern "C" {
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
// Calls to syslog built with glibc's fortify checks arrive under these two names.
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
}
