#pragma once
// What every transcript scanner's line shares: the raw bytes, the marker
// bits found in them before anything is decoded, and the outcome of the one
// decode of its record, done at most once and only when a step asks. Each
// scanner derives its Line, with its own markers, record and fields.
//
// A line borrows the raw bytes and this thread's jsonl decoder: it lives for
// the handling of one line, and nothing it hands out outlives the next line
// made on the same thread.

#include <cstdint>
#include <string_view>

#include "txread/jsonl.h"

namespace kesh::txread {

class MarkedLine {
 public:
  std::string_view raw() const { return raw_; }
  bool Has(uint32_t markers) const { return (markers_ & markers) == markers; }
  bool HasAny(uint32_t markers) const { return (markers_ & markers) != 0; }
  uint32_t markers() const { return markers_; }
  jsonl::Decoder& decoder() { return *dec_; }
  // Whether the record was decoded already (a later decode costs nothing).
  bool decoded() const { return decoded_; }

 protected:
  // Resets this thread's decoder: views from an earlier line end here.
  MarkedLine(std::string_view raw, uint32_t markers)
      : raw_(raw), markers_(markers), dec_(&jsonl::Decoder::Local()) {
    dec_->Reset();
  }
  MarkedLine(const MarkedLine&) = delete;
  MarkedLine& operator=(const MarkedLine&) = delete;

  // Whether the record decodes to `shape`; decode(decoder, raw) reads it
  // into the derived line's record the first time only.
  template <class DecodeFn>
  bool DecodedAs(uint32_t shape, DecodeFn&& decode) {
    if (!decoded_) {
      decoded_ = true;
      outcome_ = decode(*dec_, raw_);
    }
    return outcome_.Ok(shape);
  }

 private:
  std::string_view raw_;
  uint32_t markers_;
  jsonl::Decoder* dec_;
  bool decoded_ = false;
  jsonl::Outcome outcome_;
};

}  // namespace kesh::txread
