// The tests' main(): GoogleTest's, run inside a private pid namespace when a suite of the
// executable asks for one (support/private_pids.h).
#include <cstdio>
#include <gtest/gtest.h>

#include "support/private_pids.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (varntest::AnySuiteNeedsPrivatePids() && !varntest::InPrivatePids() &&
        !::testing::GTEST_FLAG(list_tests)) {
        std::string problem;
        int status = varntest::RunInPrivatePids(varntest::ExecSelf, problem);
        if (status >= 0)
            return status;
        // The suites that need the namespace fail with this reason (SysRootTest::SetUp).
        std::fprintf(stderr, "no private pid namespace: %s\n", problem.c_str());
        varntest::SetPrivatePidsProblem(problem);
    }
    return RUN_ALL_TESTS();
}
