// Shared pieces of the fuzz targets: a scratch system root and file helpers.
//
// Every target works below its own temporary root (VARN_SYSROOT), on tmpfs when there is one so
// that the library's fsyncs cost nothing, and removed at exit. Syslog is swallowed
// (fuzz_support.cpp): the library logs every refused input, and the system log is no place for
// millions of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnfuzz {

// Creates the root with the appliance's directories on the first call; returns its path.
const std::string &Root();

// The real path of a system path below the root.
std::string Path(std::string_view system_path);

// Replaces a file below the root with `content` (plain write, no durability needed).
void WriteFile(std::string_view system_path, std::string_view content);

// The whole content of a file below the root; empty when missing.
std::string ReadFile(std::string_view system_path);

// Stops the run with a message: an invariant of the code under test does not hold.
[[noreturn]] void Fail(const char *what, std::string_view detail = {});

// Takes bytes from the front of the input.
class Input {
public:
    Input(const uint8_t *data, size_t size) : rest_(reinterpret_cast<const char *>(data), size) {}
    uint8_t Byte() {
        if (rest_.empty())
            return 0;
        uint8_t b = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // Up to the next NUL (consumed), or the rest.
    std::string Text() {
        size_t end = rest_.find('\0');
        std::string text(rest_.substr(0, end));
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return text;
    }
    std::string_view Rest() const { return rest_; }
    bool Empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

} // namespace varnfuzz
