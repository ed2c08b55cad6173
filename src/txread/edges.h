#pragma once
// The plain reads the transcript scanners make of an open file: a piece at
// an offset, its tail, and the lines of what was read.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::txread {

// read(2) with EINTR retried: bytes read, 0 at the end, -1 with errno.
ssize_t ReadSome(int fd, char* p, size_t n);
// Up to n bytes at offset; shorter at the end of the file or on an error.
std::string ReadAt(int fd, int64_t offset, size_t n);
// The last n bytes (the whole file when shorter); *from_start tells whether
// they begin at offset 0.
std::string ReadTail(int fd, size_t n, bool* from_start);
// Splits at "\n" as Go's strings.Split does: a last piece without one is
// kept (it may be empty).
std::vector<std::string_view> SplitLines(std::string_view s);

}  // namespace kesh::txread
