// A laboratory's system log: in the laboratory's own mount namespace, a private /dev whose
// /dev/log is a datagram socket this object reads, as a system logger does, on a thread of its
// own (a sender to a full socket would wait). The host's /dev never gets a /dev/log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace varntest {

class SystemLog {
public:
    SystemLog() = default;
    ~SystemLog();
    SystemLog(const SystemLog &) = delete;
    SystemLog &operator=(const SystemLog &) = delete;

    // Mounts the private /dev (a tmpfs holding the host's devices, each bound from the host's
    // /dev, its directories bound with what is mounted below them, and its links) and starts
    // reading /dev/log. Call it once, in a private mount namespace.
    ::testing::AssertionResult Start();

    // The messages received so far, each as sent ("<PRI>date name[pid]: text").
    std::vector<std::string> Lines() const;

    // Waits (bounded) until a message holds every one of `parts`; the message, or nothing.
    std::optional<std::string>
    Await(const std::vector<std::string> &parts,
          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void Clear();

private:
    void Read();

    // A thread of the C library's rather than a std::thread, whose start state lives on the
    // heap, owned by the running thread alone: in a test's forked child, where that thread does
    // not run, a leak checker would report it lost.
    static void *ReadOnThread(void *log);

    varn::UniqueFd socket_;
    varn::UniqueFd stop_; // an eventfd: written once to end the reader
    pthread_t reader_{};
    bool reading_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    std::vector<std::string> lines_;
};

} // namespace varntest
