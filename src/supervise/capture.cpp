#include "supervise/capture.h"

#include <fmt/format.h>

namespace kesh::supervise {

void CappedWriter::Write(std::string_view data) {
  if (max_ <= 0) {
    buf_.append(data);
    return;
  }
  const int64_t room = max_ - static_cast<int64_t>(buf_.size());
  if (room <= 0) {
    if (!data.empty()) cut_ = true;
    return;
  }
  if (static_cast<int64_t>(data.size()) > room) {
    buf_.append(data.substr(0, static_cast<size_t>(room)));
    cut_ = true;
    return;
  }
  buf_.append(data);
}

void HeadTailWriter::Write(std::string_view data) {
  if (head_.size() < kHalf) {
    const size_t take = std::min(kHalf - head_.size(), data.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty()) return;
  if (ring_.empty()) ring_.resize(kHalf);
  if (data.size() >= kHalf) {
    dropped_ += ring_len_ + (data.size() - kHalf);
    ring_.assign(data.substr(data.size() - kHalf));
    ring_len_ = kHalf;
    ring_pos_ = 0;
    return;
  }
  const size_t first = std::min(data.size(), kHalf - ring_pos_);
  ring_.replace(ring_pos_, first, data.substr(0, first));
  ring_.replace(0, data.size() - first, data.substr(first));
  ring_pos_ = (ring_pos_ + data.size()) % kHalf;
  const size_t len = ring_len_ + data.size();
  if (len > kHalf) dropped_ += len - kHalf;
  ring_len_ = std::min(len, kHalf);
}

std::string HeadTailWriter::Bytes() const {
  std::string out = head_;
  if (dropped_ > 0) out += fmt::format("\n... omitting {} bytes ...\n", dropped_);
  const size_t start = (ring_pos_ + kHalf - ring_len_) % kHalf;
  const size_t first = std::min(ring_len_, kHalf - start);
  out.append(ring_, start, first);
  out.append(ring_, 0, ring_len_ - first);
  return out;
}

}  // namespace kesh::supervise
