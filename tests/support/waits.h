// Waiting for what a test means instead of for a time: a test that sleeps and then asserts
// that something still waits proves nothing on a busy machine (the other side may not have
// started yet), and one that bounds a duration fails there. Every wait here is bounded, and
// says whether its condition came true.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace varntest {

constexpr std::chrono::seconds kConditionWait{30};

// Polls `condition` until it holds (true) or `timeout` passes (false).
bool WaitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = kConditionWait);

// Waits until at least `count` processes wait for the lock of the lock file `path`, which the
// test holds. The project's locks keep a descriptor of the lock file open while they wait for
// its flock, and the descriptor that holds the flock shows it (/proc/PID/fdinfo): a process
// with a descriptor of the file that holds no flock is waiting for it. A fork of the holder,
// which shares the holding descriptor, is no waiter.
bool WaitForLockWaiters(const std::string &path, int count = 1,
                        std::chrono::milliseconds timeout = kConditionWait);

// Waits until the thread `tid` of this process sleeps in a futex wait (a mutex, a condition
// variable: what a thread blocked by another of the process waits in).
bool WaitUntilThreadBlocks(pid_t tid, std::chrono::milliseconds timeout = kConditionWait);

// Whether a process of its own could take the flock of `path` now (a missing file is free).
bool LockIsFree(const std::string &path);

} // namespace varntest
