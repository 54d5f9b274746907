// The test fixture: a fresh system root per test.
//
// SetUp creates a temporary directory, points VARN_SYSROOT at it, lays out the appliance's
// directories, and writes the nss_wrapper account files (the default accounts below unless the
// test calls SetAccounts before the first lookup: nss_wrapper reads its files once per
// process, and ctest runs one process per test). Faults are disarmed and the captured syslog
// is cleared. TearDown removes the root unless VARN_TEST_KEEP_ROOT is set.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/faults.h"
#include "support/syslog_capture.h"

namespace varntest {

struct UserEntry {
    std::string name;
    unsigned uid;
    unsigned gid;
    std::string home;
};

struct GroupEntry {
    std::string name;
    unsigned gid;
    std::vector<std::string> members;
};

// The default accounts: local users clerk (501), backup (502), guest (503) and ftp (504);
// the domain user OFFICE\clerk (10001) and OFFICE\boss (10002); the directory-service user
// clerk@corp.example (20001); a system account daemon (2). Groups: users (100; clerk, backup),
// staff (200; clerk), OFFICE\staff (30000; OFFICE\clerk), admins@corp.example (40000).
std::vector<UserEntry> DefaultUsers();
std::vector<GroupEntry> DefaultGroups();

class SysRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string &root() const { return root_; }
    // The real path of a system path ("/etc/varninfo.conf") below the root.
    std::string Path(std::string_view system_path) const;

    void WriteFile(std::string_view system_path, std::string_view content, mode_t mode = 0644);
    std::optional<std::string> ReadFile(std::string_view system_path) const;
    bool Exists(std::string_view system_path) const;
    mode_t FileMode(std::string_view system_path) const; // & 07777; 0 when missing
    // Names in a directory, sorted; "." and ".." left out.
    std::vector<std::string> DirEntries(std::string_view system_path) const;

    // Replaces the account files; call before the first account lookup of the test.
    void SetAccounts(const std::vector<UserEntry> &users, const std::vector<GroupEntry> &groups);

    // The system settings file /etc/varninfo.conf.
    void WriteSettings(std::string_view content) { WriteFile("/etc/varninfo.conf", content); }
    std::string Settings() const { return ReadFile("/etc/varninfo.conf").value_or(""); }

    // Installs /etc/init.d/<name>, a control script that appends "<name> <action>" to
    // ServiceCalls(); "status" exits 0 while the service runs (after start or restart, until
    // stop). FailServiceAction makes one action exit 1.
    void InstallService(const std::string &name, bool running = false);
    void FailServiceAction(const std::string &name, const std::string &action);
    std::vector<std::string> ServiceCalls() const;
    // Writes the run key of a service into /etc/varn/services.conf ("1" enabled, "2" not).
    void SetServiceEnabled(const std::string &name, bool enabled);

    // Arms a system-call fault limited to files below the root.
    void ArmSyscallFault(const std::string &symbol, FaultSpec spec = {});

private:
    std::string root_;
};

// The source and build trees of the project.
inline std::string SourceDir() {
    return VARN_TEST_SOURCE_DIR;
}
inline std::string BuildDir() {
    return VARN_TEST_BUILD_DIR;
}

// Runs `child` in a forked process and returns its exit status (or 128 + signal).
int RunInChild(const std::function<int()> &child);

} // namespace varntest
