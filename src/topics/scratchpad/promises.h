#pragma once
// Whether later work kept a promise, decided without a model: a task the
// same session or agent filed within a day, or a later task or merged pull
// request whose words overlap the promise strongly enough; a weaker overlap
// marks the promise as one that may be kept. The scans are methods of the
// build record (build.h), defined in promises.cpp over the build's token
// index; this header holds their outcome.
//
// Plain values; the scans run on their build's thread.

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/time.h"

namespace kesh::topics::scratchpad {

// What a keep scan found.
struct scratchKeepOutcome {
  enum class Kind : uint8_t { notKept, kept, mayBeKept };
  Kind kind = Kind::notKept;
  std::string by;  // a task id, or "#" and a pull request's number
  Time at;         // when the keeper was created or merged; zero for may be kept
  friend bool operator==(const scratchKeepOutcome&, const scratchKeepOutcome&) = default;
};

// The least overlap that keeps a promise, that marks it as maybe kept (and
// that a same-filer task or a best task needs), and how soon the same filer
// must file.
inline constexpr double kScratchKeptOverlap = 0.5;
inline constexpr double kScratchMayBeKeptOverlap = 0.2;
inline constexpr Duration kScratchSameFilerWithin = 24 * kHour;

}  // namespace kesh::topics::scratchpad
