// The fixture of the suites that run the SSH laboratory (sftp_ssh_lab.h) on a system root of
// their own (support/sysroot.h): the root, the laboratory entered with the suite's accounts,
// and the daemon stopped before the root goes.
#pragma once

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "sftp_ssh_lab.h"
#include "support/sysroot.h"

namespace sftptest {

class SftpLabTest : public varntest::SysRootTest {
protected:
    // A suite's SetUp calls this first, and goes on only while LabReady(): the test is skipped
    // where the laboratory cannot run.
    void SetUpLab(const std::vector<LabUser> &users, const std::vector<LabGroup> &groups) {
        SysRootTest::SetUp();
        if (HasFatalFailure())
            return;
        if (std::string why = LabUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        lab_.emplace(root());
        ASSERT_TRUE(lab_->Enter(users, groups));
    }
    bool LabReady() const { return lab_ && !IsSkipped() && !HasFatalFailure(); }

    void TearDown() override {
        lab_.reset(); // stops the daemon
        SysRootTest::TearDown();
    }

    // The first reload (no daemon yet: it writes the fragment), then the daemon.
    void StartServing(const std::vector<std::string> &daemon_env = {}, bool as_sshd = false) {
        Outcome first = lab_->Reload();
        ASSERT_EQ(first.status, 0) << first.output;
        EXPECT_NE(first.output.find("sshd is not running"), std::string::npos) << first.output;
        ASSERT_TRUE(lab_->StartDaemon(daemon_env, as_sshd));
    }

    std::optional<SshLab> lab_;
};

} // namespace sftptest
