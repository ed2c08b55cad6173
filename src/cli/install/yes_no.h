#pragma once
// The install's yes/no questions on a terminal or a pipe.

#include <cstdio>
#include <string>
#include <string_view>

namespace kesh::cli {

// A yes/no answer on fd: on a terminal, what was typed ahead is dropped just
// before the question is shown; yes only for
// "y" or "yes" (trimmed, any case); end of input is no. One reader keeps a
// 4096-byte buffer over fd for all its questions.
class YesNoReader {
 public:
  explicit YesNoReader(int fd) : fd_(fd) {}
  bool Ask(std::FILE* out, std::string_view prompt);

 private:
  int fd_;
  std::string buf_;
};

}  // namespace kesh::cli
