#pragma once
// A FILE* that collects what a function under test writes to it (a memory
// stream), read back whole.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kesh::testing {

class CapturedFile {
 public:
  CapturedFile() : f_(::open_memstream(&buf_, &len_)) {}
  ~CapturedFile() {
    std::fclose(f_);
    std::free(buf_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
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

// What was written to a FILE* the test opened itself (a tmpfile), read back
// whole from its start.
inline std::string Drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace kesh::testing
