// A pid namespace of its own for the tests whose answers depend on which processes exist
// (the liveness queries, the control scripts' status, the platform's process lookup).
//
// Such a test sees none of the host's processes (a root sshd of the machine, another build's
// daemons), and nothing it starts outlives it: the namespace's first process, a small init,
// ends with the test process, and the kernel then kills whatever is left in the namespace.
// The namespace has its own mount namespace, with /proc mounted anew so that it lists only
// the namespace's processes.
//
// A test executable runs inside one when any of its suites is registered:
//
//     VARN_TEST_PRIVATE_PIDS(SftpServiceTest); // why, in a comment
//
// The harness's main() enters the namespace before the first test, by running the executable
// again inside it (ExecSelf: a fresh process, whose account lookups nss_wrapper sets up at the
// test's first lookup, as everywhere; a mere fork would have it set up before the test chose
// its account files), and SysRootTest::SetUp fails a registered suite's test that runs outside
// one. Programs use the same mechanism through tests/helpers/private_pids.cpp
// (varntest_private_pids COMMAND...), the shell tests through private_pids in
// tests/support/shell_check.sh, and scripts/valgrind, whose instrumentation a new program
// would leave, runs each test through that program. As root the namespaces are made directly;
// otherwise inside a user namespace that maps the caller's own ids.
//
// This file uses no GoogleTest, so that the helper program can be built from it too.
#pragma once

#include <functional>
#include <string>

namespace varntest {

// Registers a test suite that runs in a private pid namespace (VARN_TEST_PRIVATE_PIDS).
bool RegisterPrivatePidsSuite(const char *suite);
bool NeedsPrivatePids(const std::string &suite);
bool AnySuiteNeedsPrivatePids();

// Whether this process runs in a pid namespace that RunInPrivatePids made.
bool InPrivatePids();

// Runs `body` as the test process of a new pid namespace and returns its exit status (128 +
// signal when it was killed). When no namespace can be made, returns -1 and says why in
// `problem`; `body` has not run then.
int RunInPrivatePids(const std::function<int()> &body, std::string &problem);

// Runs this executable again, as it was started (its command line and its environment at
// start), with the namespace's marker added; returns 127 only when that fails.
int ExecSelf();

// Why the tests of a registered suite run outside a private pid namespace; empty when they do
// not (set by main()).
const std::string &PrivatePidsProblem();
void SetPrivatePidsProblem(const std::string &problem);

} // namespace varntest

#define VARN_TEST_PRIVATE_PIDS(suite)                                                              \
    [[maybe_unused]] static const bool varn_test_private_pids_##suite =                            \
        ::varntest::RegisterPrivatePidsSuite(#suite)
