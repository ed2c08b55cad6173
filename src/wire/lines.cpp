/*
 * Cuts a byte stream into lines inside one reused buffer. The bytes from start_ to end_ are still
 * to be returned, and scan_ tells how many of them are known to hold no line feed. Next() searches
 * first and reads only when no whole line is held, so a read error surfaces after the complete
 * lines and then stays in err_. FdReader supplies the bytes from a descriptor.
 */
#include "wire/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kesh::wire {

LineReader::LineReader(ReadFn read, size_t max_line, size_t initial_buffer)
    : read_(std::move(read)), max_line_(max_line), buf_(std::min(initial_buffer, max_line)) {}

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    if (err_) return Fail(*err_);
    // Look for a line feed in the bytes not yet scanned.
    const char* base = buf_.data();
    if (const void* lf = std::memchr(base + start_ + scan_, '\n', end_ - start_ - scan_)) {
      size_t at = static_cast<const char*>(lf) - base;
      size_t from = start_;
      size_t len = at - from;
      if (len > 0 && base[at - 1] == '\r') --len;
      start_ = at + 1;
      scan_ = 0;
      if (len == 0) continue;
      return std::optional<std::string_view>(std::string_view(base + from, len));
    }
    // Counted from start_, so it still holds after the partial line is moved, and a long line is
    // not searched from its beginning after every read.
    scan_ = end_ - start_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      size_t from = start_;
      size_t len = end_ - start_;
      if (base[from + len - 1] == '\r') --len;
      start_ = end_ = scan_ = 0;
      if (len == 0) return std::optional<std::string_view>();
      // The bytes stay in place until the next call, which finds the end.
      return std::optional<std::string_view>(std::string_view(base + from, len));
    }
    // Make room: move the partial line to the front, then grow if it fills
    // the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A full buffer here holds no line feed: with the default bound, 1,048,575 bytes and their
      // feed fit, one byte more does not.
      if (buf_.size() >= max_line_) {
        err_ = Error(kErrLineTooLong);
        continue;
      }
      buf_.resize(std::min(buf_.size() * 2, max_line_));
    }
    Result<size_t> n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      err_ = std::move(n).error();
      continue;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

LineReader::ReadFn FdReader(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return Fail(Code::kIoError, std::string("wire: read: ") + std::strerror(errno));
    }
  };
}

}  // namespace kesh::wire
