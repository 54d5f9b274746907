/*
 * Takes over the four syslog entry points of the C library, formats each message and appends it to
 * one in-process list that tests copy out or clear. All four end in Capture, which also echoes the
 * message to stderr when VARN_TEST_SHOW_SYSLOG is set. One mutex guards the list, since another
 * thread may log while a test reads it.
 */
#include "support/syslog_capture.h"

#include "support/faults.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace varntest {
namespace {

std::mutex &LogMutex() {
    static std::mutex m;
    return m;
}

std::vector<LogLine> &Store() {
    static std::vector<LogLine> lines;
    return lines;
}

void Capture(int priority, const char *format, va_list ap) {
    detail::HarnessScope harness;
    // A longer message is cut to 8191 characters, because vsnprintf keeps the last byte for the
    // terminator.
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, ap);
    if (std::getenv("VARN_TEST_SHOW_SYSLOG"))
        std::fprintf(stderr, "[syslog %d] %s\n", priority, buf);
    std::lock_guard<std::mutex> lock(LogMutex());
    Store().push_back({priority, buf});
}

} // namespace

// Returns a copy, so a caller can walk it without the lock while more lines arrive.
std::vector<LogLine> Logs() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return Store();
}

void ClearLogs() {
    std::lock_guard<std::mutex> lock(LogMutex());
    Store().clear();
}

std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (auto &line : Logs())
        texts.push_back(line.text);
    return texts;
}

} // namespace varntest

extern "C" {

void vsyslog(int priority, const char *format, va_list ap) {
    varntest::Capture(priority, format, ap);
}

void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    varntest::Capture(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int /*flag*/, const char *format, va_list ap) {
    varntest::Capture(priority, format, ap);
}

void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    varntest::Capture(priority, format, ap);
    va_end(ap);
}

} // extern "C"
