#pragma once
// What a step printed, for the tests of the install's steps: a memory
// stream the step writes to, read back whole.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kesh::cli::testing_out {

class Captured {
 public:
  Captured() : f_(::open_memstream(&buf_, &len_)) {}
  ~Captured() {
    std::fclose(f_);
    std::free(buf_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

}  // namespace kesh::cli::testing_out
