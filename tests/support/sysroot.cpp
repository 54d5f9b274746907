/*
 * Builds a throwaway system tree under /tmp for each test and gives the fixture helpers to fill
 * and inspect it. The helpers that take a system path turn it into a real one through Path, which
 * prefixes root_, so SetUp must have set root_ before they run. Services are shell scripts that
 * keep their state in files under /run of the tree, and the fixture steers and reads them through
 * these same files. RunInChild stands apart and runs a function in a forked process.
 */
#include "support/sysroot.h"

#include "support/private_pids.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varntest {
namespace fs = std::filesystem;

std::vector<UserEntry> DefaultUsers() {
    // Each gid used here has its entry in DefaultGroups, so a lookup of a user's primary group
    // finds a name; keep the two lists in step.
    return {
        {"daemon", 2, 2, "/usr/sbin"},
        {"clerk", 501, 100, "/share/homes/clerk"},
        {"backup", 502, 100, "/share/homes/backup"},
        {"guest", 503, 65534, "/share/homes/guest"},
        {"ftp", 504, 65534, "/share/homes/ftp"},
        {"OFFICE\\clerk", 10001, 30000, "/share/homes/DOMAIN=OFFICE/clerk"},
        {"OFFICE\\boss", 10002, 30000, "/share/homes/DOMAIN=OFFICE/boss"},
        {"clerk@corp.example", 20001, 40000, "/share/homes/LDAP=corp.example/clerk"},
    };
}

std::vector<GroupEntry> DefaultGroups() {
    return {
        {"daemon", 2, {}},
        {"users", 100, {"clerk", "backup"}},
        {"staff", 200, {"clerk"}},
        {"nogroup", 65534, {}},
        {"OFFICE\\staff", 30000, {"OFFICE\\clerk"}},
        {"admins@corp.example", 40000, {"clerk@corp.example"}},
    };
}

void SysRootTest::SetUp() {
    char pattern[] = "/tmp/varn-test-XXXXXX";
    // On failure the assertion leaves SetUp with root_ still empty, which TearDown takes as
    // nothing to remove.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("VARN_SYSROOT", root_.c_str(), 1);
    for (const char *dir : {"/etc/varn", "/etc/init.d", "/etc/ssh/sshd_config.d", "/usr/varn/etc",
                            "/usr/varn/bin", "/run", "/nss", "/share"})
        fs::create_directories(Path(dir));
    SetAccounts(DefaultUsers(), DefaultGroups());
    ::setenv("NSS_WRAPPER_PASSWD", Path("/nss/passwd").c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", Path("/nss/group").c_str(), 1);
    DisarmFaults();
    ResetCallCounts();
    ClearLogs();
    // Last, so that a fixture going on after the failure still works below the fresh root.
    const char *suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    if (NeedsPrivatePids(suite) && !InPrivatePids())
        ADD_FAILURE() << suite << " answers from the processes that exist and runs in a pid "
                      << "namespace of its own, which cannot be made here (it needs root, or "
                      << "unprivileged user namespaces): " << PrivatePidsProblem();
}

void SysRootTest::TearDown() {
    // Comes before the removal, since a fault armed for paths below the root could otherwise hit
    // the removal itself.
    DisarmFaults();
    if (root_.empty() || std::getenv("VARN_TEST_KEEP_ROOT"))
        return;
    // With an error code remove_all does not throw, so leftovers that cannot be deleted do not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string SysRootTest::Path(std::string_view system_path) const {
    return root_ + std::string(system_path);
}

// Replaces the whole file and creates missing parent directories. The mode is set by a chmod after
// the write, so neither the umask nor the mode of an existing file changes the result.
void SysRootTest::WriteFile(std::string_view system_path, std::string_view content, mode_t mode) {
    std::string path = Path(system_path);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only then, as
    // on a full disk.
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives nothing, while an empty file gives an empty string.
std::optional<std::string> SysRootTest::ReadFile(std::string_view system_path) const {
    std::ifstream in(Path(system_path), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool SysRootTest::Exists(std::string_view system_path) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link exists here, whereas FileMode
    // follows links and reports 0 for it.
    return ::lstat(Path(system_path).c_str(), &st) == 0;
}

mode_t SysRootTest::FileMode(std::string_view system_path) const {
    struct stat st;
    if (::stat(Path(system_path).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> SysRootTest::DirEntries(std::string_view system_path) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing directory ends the loop at once through ec and gives an empty list.
    for (auto &entry : fs::directory_iterator(Path(system_path), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void SysRootTest::SetAccounts(const std::vector<UserEntry> &users,
                              const std::vector<GroupEntry> &groups) {
    // The lines take the passwd and group formats, for example
    // "clerk:x:501:100::/share/homes/clerk:/bin/false" and "users:x:100:clerk,backup".
    std::ostringstream passwd;
    for (auto &u : users)
        passwd << u.name << ":x:" << u.uid << ":" << u.gid << "::" << u.home << ":/bin/false\n";
    std::ostringstream group;
    for (auto &g : groups) {
        group << g.name << ":x:" << g.gid << ":";
        for (size_t i = 0; i < g.members.size(); ++i)
            group << (i ? "," : "") << g.members[i];
        group << "\n";
    }
    WriteFile("/nss/passwd", passwd.str());
    WriteFile("/nss/group", group.str());
}

void SysRootTest::InstallService(const std::string &name, bool running) {
    std::string state = "/run/test-service-" + name;
    std::ostringstream script;
    // The script records the call before it looks for the fail marker, so a failing action still
    // shows in ServiceCalls. The marker is tested before the case, so a failing start leaves the
    // running flag untouched. A status call exits 3 when the flag is missing, and an unknown
    // action exits 2.
    script << "#!/bin/sh\n"
           << "# Test control script: records each call and keeps a running flag.\n"
           << "echo \"" << name << " $*\" >> '" << Path("/run/test-service-calls") << "'\n"
           << "[ -e '" << Path(state) << ".fail-'\"$1\" ] && exit 1\n"
           << "case \"$1\" in\n"
           << "  start|restart) touch '" << Path(state) << ".running' ;;\n"
           << "  stop) rm -f '" << Path(state) << ".running' ;;\n"
           << "  status) [ -e '" << Path(state) << ".running' ] || exit 3 ;;\n"
           << "  *) exit 2 ;;\n"
           << "esac\n"
           << "exit 0\n";
    WriteFile("/etc/init.d/" + name, script.str(), 0755);
    if (running)
        WriteFile(state + ".running", "");
}

void SysRootTest::FailServiceAction(const std::string &name, const std::string &action) {
    WriteFile("/run/test-service-" + name + ".fail-" + action, "");
}

std::vector<std::string> SysRootTest::ServiceCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile("/run/test-service-calls").value_or(""));
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

void SysRootTest::SetServiceEnabled(const std::string &name, bool enabled) {
    std::string content = ReadFile("/etc/varn/services.conf").value_or("");
    std::istringstream in(content);
    std::ostringstream out;
    bool replaced = false;
    std::string line_for = name + "=\"" + (enabled ? "1" : "2") + "\"";
    for (std::string line; std::getline(in, line);) {
        // The "=" belongs to the prefix, so "tftp" does not match a line for "tftpd". The first
        // match is replaced in place, and the other lines are copied as they are.
        if (line.rfind(name + "=", 0) == 0 && !replaced) {
            out << line_for << "\n";
            replaced = true;
        } else {
            out << line << "\n";
        }
    }
    if (!replaced)
        out << line_for << "\n";
    WriteFile("/etc/varn/services.conf", out.str());
}

void SysRootTest::ArmSyscallFault(const std::string &symbol, FaultSpec spec) {
    // A match given by the caller is kept; only an empty one is narrowed to this test's root.
    if (spec.match.empty())
        spec.match = root_;
    ArmFault(symbol, std::move(spec));
}

int RunInChild(const std::function<int()> &child) {
    // The child leaves through _exit, so it runs no exit handlers and does not flush stdio buffers
    // copied from the parent.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(child());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by SIGKILL (9) gives 137, as a shell would report it; -1 means that the fork
    // or the wait failed.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace varntest
