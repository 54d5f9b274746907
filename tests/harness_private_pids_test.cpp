// The harness's private pid namespaces: a registered suite's test sees only its own
// processes, and the helper program ends whatever its command left running.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sftp_test_process.h"
#include "support/private_pids.h"
#include "support/sysroot.h"

namespace {

VARN_TEST_PRIVATE_PIDS(PrivatePidsTest);

// The pids /proc lists.
std::vector<long> Processes() {
    std::vector<long> pids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stol(name));
    }
    return pids;
}

class PrivatePidsTest : public varntest::SysRootTest {};

TEST_F(PrivatePidsTest, TheTestSeesOnlyItsOwnProcesses) {
    EXPECT_TRUE(varntest::InPrivatePids());
    EXPECT_EQ(::getpid(), 2) << "the test process follows the namespace's init";
    EXPECT_EQ(Processes(), (std::vector<long>{1, 2})) << "only the init and this process";
    sftptest::NamedProcess child(Path("/bin"), "varn-child");
    ASSERT_TRUE(child.WaitNamed("varn-child"));
    EXPECT_EQ(Processes().size(), 3u);
}

// The accounts are the test's own, from nss_wrapper, as outside the namespace: the executable
// that runs again inside it sets nss_wrapper up at the test's first lookup.
TEST_F(PrivatePidsTest, AccountsComeFromTheTestsFiles) {
    char buffer[4096];
    struct passwd entry {};
    struct passwd *found = nullptr;
    ASSERT_EQ(::getpwnam_r("clerk", &entry, buffer, sizeof buffer, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->pw_uid, 501u);
    found = nullptr;
    ::getpwnam_r("root", &entry, buffer, sizeof buffer, &found);
    EXPECT_EQ(found, nullptr) << "the host's accounts answered";
}

// The helper runs a command, in a namespace of its own (nested here), that leaves a process
// behind: it is gone when the helper returns.
TEST_F(PrivatePidsTest, WhatTheHelpersCommandLeftRunningEndsWithIt) {
    const std::string name = "varn-left" + std::to_string(::getpid() % 100000);
    std::filesystem::create_directories(Path("/bin"));
    std::filesystem::copy_file("/bin/sleep", Path("/bin/" + name));
    ::chmod(Path("/bin/" + name).c_str(), 0755);
    std::string script = "'" + Path("/bin/" + name) + "' 300 & echo $$ > '" + Path("/pid") +
                         "'; [ \"$VARN_TEST_PID_NAMESPACE\" = \"$(readlink /proc/self/ns/pid)\" ]"
                         " && exit 7";
    sftptest::Outcome outcome = sftptest::Run(
        {varntest::BuildDir() + "/tests/varntest_private_pids", "/bin/sh", "-c", script});
    EXPECT_EQ(outcome.status, 7) << outcome.output;
    EXPECT_EQ(ReadFile("/pid"), "2\n") << "the command follows the namespace's init";
    EXPECT_NE(outcome.output.find("1 process(es) still ran when the test ended; killed"),
              std::string::npos)
        << outcome.output;
    for (long pid : Processes()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string line;
        std::getline(comm, line);
        EXPECT_NE(line, name) << "pid " << pid << " outlived its namespace";
    }
}

} // namespace
