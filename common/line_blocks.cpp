#include "common/line_blocks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varn {

ReadResult LineBlockReader::Open(const std::string &path) {
    begin_ = end_ = 0;
    eof_ = false;
    return OpenForReading(path, fd_);
}

bool LineBlockReader::Fill() {
    // The bytes not handed out yet (the start of a line) move to the front first.
    if (begin_ > 0) {
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer_ + end_, kBufferSize - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            eof_ = true;
        end_ += static_cast<size_t>(n);
        return true;
    }
}

bool LineBlockReader::Next(std::string_view &block) {
    block = {};
    while (begin_ == end_ || !std::memchr(buffer_ + begin_, '\n', end_ - begin_)) {
        if (eof_) {
            // The file's last line, without a newline (or nothing at all).
            block = std::string_view(buffer_ + begin_, end_ - begin_);
            begin_ = end_;
            return true;
        }
        if (begin_ == 0 && end_ == kBufferSize)
            return NextLongLine(block);
        if (!Fill())
            return false;
    }
    // Up to the last line end held; what follows it is the start of the next block.
    const char *held = buffer_ + begin_;
    auto last = static_cast<const char *>(::memrchr(held, '\n', end_ - begin_));
    size_t length = static_cast<size_t>(last - held) + 1;
    block = std::string_view(held, length);
    begin_ += length;
    return true;
}

// The buffer holds the start of a line and no line end: the line is gathered on the heap.
bool LineBlockReader::NextLongLine(std::string_view &block) {
    long_line_.assign(buffer_, end_);
    begin_ = end_ = 0;
    for (;;) {
        if (!Fill())
            return false;
        const void *newline = std::memchr(buffer_, '\n', end_);
        size_t taken =
            newline ? static_cast<size_t>(static_cast<const char *>(newline) - buffer_) + 1 : end_;
        long_line_.append(buffer_, taken);
        begin_ = taken;
        if (newline || eof_) {
            block = long_line_;
            return true;
        }
        begin_ = end_ = 0;
    }
}

} // namespace varn
