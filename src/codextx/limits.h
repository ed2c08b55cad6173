#pragma once
// The rate limits Codex publishes with its token counts, and the search for
// the newest block among the newest rollouts (what the limits refresh shows
// as Codex's plan windows). Plain values; NewestLimits shares nothing and
// keeps nothing between calls, so it may run beside a scan.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"

namespace kesh::codextx {

// One window of a plan. The dollar values are optional: an absent one is
// not a 0.
struct Limit {
  double UsedPercent = 0;      // used_percent
  int64_t WindowMinutes = 0;   // window_minutes
  int64_t ResetsAt = 0;        // resets_at
  std::optional<double> LimitDollars;  // limit_dollars
  std::optional<double> UsedDollars;   // used_dollars

  friend bool operator==(const Limit&, const Limit&) = default;
};

// The block a token count carries as rate_limits.
struct RateLimits {
  std::string LimitID;   // limit_id
  std::string PlanType;  // plan_type
  std::optional<Limit> Primary;
  std::optional<Limit> Secondary;

  // It has a primary or a secondary window.
  bool Populated() const { return Primary.has_value() || Secondary.has_value(); }
  // Either window has a dollar value, even 0.
  bool PublishesDollars() const;

  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

// The same over a block that may be absent (false for none).
inline bool Populated(const RateLimits* r) { return r != nullptr && r->Populated(); }
inline bool PublishesDollars(const RateLimits* r) { return r != nullptr && r->PublishesDollars(); }

// What NewestLimits found.
struct Observation {
  RateLimits Limits;
  Time ObservedAt{};   // the time of the record that carried it
  std::string Source;  // the base name of its rollout
  int64_t Scanned = 0; // rollouts read to find it, that one included
};

struct LimitsResult {
  std::optional<Observation> Found;
  int64_t Files = 0;         // rollouts listed under the root
  std::optional<Error> Err;  // only when nothing could be listed
};

// The last populated rate-limit block of the newest rollout that has one,
// looking at most at the `count` newest rollouts under root (Files' order).
// Each file is read line by line, so a large rollout is never held whole;
// only lines holding "token_count" are decoded. A file that cannot be read,
// or whose block's record time does not parse, is passed over. Files are
// opened only as regular files inside root. The listing's incomplete-list
// error is returned only when the list is empty. fs (null: the real one)
// lists the tree.
LimitsResult NewestLimits(const std::string& root, int64_t count, fs::FileSystem* fs = nullptr);

}  // namespace kesh::codextx
