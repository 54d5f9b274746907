// Reading a file as blocks of whole lines, through a fixed buffer of the reader's own.
//
// The platform's line reader and key search, and a login's scan of the rule file, look at every
// line once and keep none of them (or few), so they need neither the whole file in memory nor a
// buffer that grows with it. The reader lives in
// its caller's frame and refills one buffer in place: a read costs no allocation and touches
// no fresh pages, however large the file. Only a line longer than the buffer is assembled on
// the heap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/durable_file.h"
#include "common/unique_fd.h"

namespace varn {

class LineBlockReader {
public:
    // Large enough that the system calls per block cost little beside the bytes they copy,
    // small enough for a frame on any thread's stack.
    static constexpr size_t kBufferSize = 64 * 1024;

    LineBlockReader() = default;
    LineBlockReader(const LineBlockReader &) = delete;
    LineBlockReader &operator=(const LineBlockReader &) = delete;

    // Opens the file for reading (varn::OpenForReading: what is not a regular file is refused
    // at once); errno is set on every result but Ok. A missing file (or a missing directory on
    // its path) is Missing.
    ReadResult Open(const std::string &path);

    // The next block: one or more whole lines, each ending in '\n' except perhaps the file's
    // last. Empty at the end of the file. The block stays valid until the next call. False,
    // with errno set, when a read fails.
    bool Next(std::string_view &block);

private:
    bool Fill(); // reads more after the bytes held; sets eof_ at the end of the file
    bool NextLongLine(std::string_view &block);

    UniqueFd fd_;
    size_t begin_ = 0; // bytes [begin_, end_) of buffer_ are read and not yet handed out
    size_t end_ = 0;
    bool eof_ = false;
    std::string long_line_;
    char buffer_[kBufferSize];
};

} // namespace varn
