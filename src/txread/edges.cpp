/*
 * Reads an open descriptor in two ways. ReadAt and ReadTail use pread, which leaves the file
 * position alone, while ScanLines consumes the descriptor from its current position through
 * ReadSome. SplitLines cuts text already in memory and returns views into it, so that text must
 * outlive them.
 */
#include "txread/edges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"

namespace kesh::txread {

ssize_t ReadSome(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string ReadAt(int fd, int64_t offset, size_t n) {
  std::string buf;
  // Not cleared first: a file shorter than n leaves the rest untouched.
  buf.resize_and_overwrite(n, [&](char* p, size_t cap) {
    size_t got = 0;
    while (got < cap) {
      // pread may return fewer bytes than asked, so each pass resumes at offset + got until the
      // buffer is full.
      const ssize_t r = ::pread(fd, p + got, cap - got, offset + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  return buf;
}

std::string ReadTail(int fd, size_t n, bool* from_start) {
  *from_start = true;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return "";
  const int64_t size = sb.st_size;
  // With n = 4, a 10-byte file starts at 6 and a 3-byte file at 0.
  const int64_t start = size > static_cast<int64_t>(n) ? size - static_cast<int64_t>(n) : 0;
  *from_start = start == 0;
  return ReadAt(fd, start, n);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // "a\nb\n" gives "a", "b" and "", and empty input gives one empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

Status ScanLines(int fd, const std::string& path, size_t initial, size_t max_line,
                 const std::function<bool(std::string_view)>& fn) {
  // Left uninitialised: a search that stops early (or a file that ends
  // soon) touches only the bytes it reads, not the whole first buffer.
  size_t cap = initial;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t start = 0, end = 0;
  bool eof = false;
  for (;;) {
    if (start < end) {
      const char* p = buf.get() + start;
      const void* nl = std::memchr(p, '\n', end - start);
      if (nl != nullptr || eof) {
        size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) : end - start;
        // Steps past the line end before n loses its "\r", so the next line starts in the right
        // place.
        start += nl != nullptr ? n + 1 : n;
        if (n > 0 && p[n - 1] == '\r') --n;
        // The view points into buf, which later passes shift or replace, so fn must copy what it
        // keeps.
        if (!fn(std::string_view(p, n))) return Ok();
        continue;
      }
    }
    if (eof) return Ok();
    // Moves the unfinished line to the front, so a full buffer below means that one line fills it.
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == cap) {
      if (cap >= max_line) return Fail(Code::kInvalidArgument, std::string(kTokenTooLong));
      // From 4 bytes with a limit of 10, the buffer grows to 8, then 10.
      const size_t grown = std::min(cap * 2, max_line);
      std::unique_ptr<char[]> next(new char[grown]);
      std::memcpy(next.get(), buf.get(), end);
      buf = std::move(next);
      cap = grown;
    }
    const ssize_t n = ReadSome(fd, buf.get() + end, cap - end);
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) {
      eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
}

}  // namespace kesh::txread
