// Starting, stopping and restarting the service "tftp", and its running state, through a
// recording control script.
#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "support/sysroot.h"
#include "varnftp.h"

namespace {

using varntest::ArmFault;
using varntest::CallCount;
using varntest::FaultSpec;

class TftpServiceTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        SysRootTest::SetUp();
        // Installed without a second argument, the service begins stopped, so a first
        // VARNTFTPIsAlive() in a test answers 0.
        InstallService("tftp");
    }

    // This module's log lines (the platform may log its own).
    static std::vector<std::string> ModuleLogs() {
        std::vector<std::string> lines;
        // The prefix counts only at position 0; a line that merely mentions it further on is left
        // out.
        for (auto &text : varntest::LogTexts())
            if (text.rfind("tftp_service:", 0) == 0)
                lines.push_back(text);
        return lines;
    }
};

FaultSpec Returning(long ret) {
    FaultSpec spec;
    spec.ret = ret;
    return spec;
}

TEST_F(TftpServiceTest, ActionCodes) {
    struct Case {
        int action;
        std::vector<std::string> calls;
        int running_after;
    };
    // The rows share one service and depend on their order: stop finds it running after start, so
    // 0 shows a real change, and restart then has to bring a stopped service back to 1.
    const Case cases[] = {
        {0, {"tftp start"}, 1},
        {1, {"tftp stop"}, 0},
        {2, {"tftp restart"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        // Drops the calls recorded by the previous row, including the "tftp status" its closing
        // VARNTFTPIsAlive() added.
        std::remove(Path("/run/test-service-calls").c_str());
        EXPECT_EQ(VARNTFTPService(c.action), 0);
        EXPECT_EQ(ServiceCalls(), c.calls);
        EXPECT_TRUE(ModuleLogs().empty());
        // Asked last because the query itself runs the script and would add "tftp status" to the
        // calls compared above.
        EXPECT_EQ(VARNTFTPIsAlive(), c.running_after);
    }
}

TEST_F(TftpServiceTest, UnknownActions) {
    for (int action : {3, -1, 100, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(action);
        varntest::ClearLogs();
        EXPECT_EQ(VARNTFTPService(action), -1);
        auto logs = ModuleLogs();
        // Fatal on purpose: with no line logged, logs[0] below would read past the end of the
        // vector.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            logs[0], std::regex("tftp_service:[0-9]+ Unknown action: " + std::to_string(action))))
            << logs[0];
    }
    // Checked once after the loop, as the calls are not cleared between actions; a single script
    // run for one of the five values would show here.
    EXPECT_TRUE(ServiceCalls().empty());
    EXPECT_EQ(CallCount("VLIBServiceStart"), 0);
    EXPECT_EQ(CallCount("VLIBServiceStop"), 0);
    EXPECT_EQ(CallCount("VLIBServiceRestart"), 0);
}

// A failing action: -1 and only that action's line. Both a control script that exits 1 and a
// service manager failure are covered; the manager's last error is left as it set it.
TEST_F(TftpServiceTest, FailureTable) {
    struct Case {
        int action;
        const char *script_action;
        const char *symbol;
        const char *message;
    };
    const Case cases[] = {
        {0, "start", "VLIBServiceStart", "VARNTFTPService fail start"},
        {1, "stop", "VLIBServiceStop", "VARNTFTPService fail stop"},
        {2, "restart", "VLIBServiceRestart", "VARNTFTPService fail restart"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script_action);
        for (bool by_script : {true, false}) {
            SCOPED_TRACE(by_script ? "script exits 1" : "service manager fails");
            // Both passes of a row log the same message, so a line left from the first would make
            // the count 2 in the second.
            varntest::ClearLogs();
            varntest::DisarmFaults();
            std::remove(Path("/run/test-service-calls").c_str());
            if (by_script)
                FailServiceAction("tftp", c.script_action);
            else
                ArmFault(c.symbol);
            // Zeroes the last error so that the value checked below comes from this pass;
            // otherwise the error injected for "start" could still satisfy the check for "stop".
            VLIBCErrSetEx(0, "", 0);

            EXPECT_EQ(VARNTFTPService(c.action), -1);
            auto logs = ModuleLogs();
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_TRUE(std::regex_match(
                logs[0], std::regex(std::string("tftp_service:[0-9]+ ") + c.message)))
                << logs[0];
            if (by_script) {
                EXPECT_EQ(ServiceCalls(),
                          std::vector<std::string>{std::string("tftp ") + c.script_action});
                // Withdraws the script failure so that the second pass for this action can fail
                // only through the armed fault.
                std::remove(
                    Path(std::string("/run/test-service-tftp.fail-") + c.script_action).c_str());
            } else {
                EXPECT_EQ(VLIBCErrGet(), varntest::kInjectedError);
                // The armed fault answers in place of the service manager call, so the control
                // script is not reached.
                EXPECT_TRUE(ServiceCalls().empty());
            }
        }
    }
}

// Only a negative answer is a failure.
TEST_F(TftpServiceTest, PositiveAnswerIsSuccess) {
    // An answer of 5 must come back as 0: the result is reduced to 0 or -1, not passed through.
    for (const char *symbol : {"VLIBServiceStart", "VLIBServiceStop", "VLIBServiceRestart"})
        ArmFault(symbol, Returning(5));
    EXPECT_EQ(VARNTFTPService(0), 0);
    EXPECT_EQ(VARNTFTPService(1), 0);
    EXPECT_EQ(VARNTFTPService(2), 0);
    EXPECT_TRUE(ModuleLogs().empty());
}

TEST_F(TftpServiceTest, IsAliveReturnsTheAnswerUnchanged) {
    EXPECT_EQ(VARNTFTPIsAlive(), 0);
    // Installing again with true makes the service report running, without a start call being
    // recorded.
    InstallService("tftp", true);
    EXPECT_EQ(VARNTFTPIsAlive(), 1);
    EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"tftp status", "tftp status"}));
    // Unlike the actions, the query maps nothing: 7 stays 7, and -1 is returned without a log
    // line.
    for (long answer : {7L, -1L, 0L}) {
        ArmFault("VLIBServiceIsRunning", Returning(answer));
        EXPECT_EQ(VARNTFTPIsAlive(), answer);
    }
    EXPECT_TRUE(varntest::LogTexts().empty());
}

} // namespace
