#pragma once
// The two output captures of a supervised child: a capped buffer for standard
// output and a head-and-tail buffer for standard error. Both accept every
// write in full and drop the excess, so a chatty child's pipes keep draining.
// Not safe for concurrent use; one reader thread owns each.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh::supervise {

class CappedWriter {
 public:
  // max <= 0 keeps everything.
  explicit CappedWriter(int64_t max) : max_(max) {}

  void Write(std::string_view data);
  bool cut() const { return cut_; }
  int64_t max() const { return max_; }
  const std::string& bytes() const { return buf_; }

 private:
  int64_t max_;
  std::string buf_;
  bool cut_ = false;
};

class HeadTailWriter {
 public:
  static constexpr size_t kHalf = 32768;
  static constexpr size_t kMaxStderr = 2 * kHalf;

  void Write(std::string_view data);
  uint64_t dropped() const { return dropped_; }
  // The head, then (when bytes were dropped) the line
  // "\n... omitting N bytes ...\n", then the tail.
  std::string Bytes() const;

 private:
  std::string head_;
  // The tail is a ring of kHalf bytes: a chatty child's many small writes
  // cost a copy each, never a shift of what is held.
  std::string ring_;
  size_t ring_len_ = 0;
  size_t ring_pos_ = 0;  // where the next byte goes
  uint64_t dropped_ = 0;
};

}  // namespace kesh::supervise
