#pragma once
// How fresh the spend totals are: folded from the transcript walk, they are
// only as current as the last walk that finished and the transcript roots
// it could read. The stamps keep the last answer and log its transitions.
//
// Plain values and pure functions, but for SpendStamps, which carries its
// own mutex and is safe for concurrent use.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "engine/enrich.h"

namespace kesh::topics::spend {

using engine::EnrichStamp;
using engine::ZoneFn;

inline constexpr std::string_view kSpendAlgorithm = "spend/1";

struct SpendFreshness {
  bool stale = false;
  std::string because;
  Time statedAt{};  // the minute the totals speak for
  Time next{};
};
// The freshness of spend totals folded up to `newest`, given the walk clock
// and the errors of reading the two transcript roots (a root that does not
// exist is not unread).
SpendFreshness SpendFreshnessOf(Time now, Time newest, Time started, Time ended,
                                const std::optional<Error>& claude_root_err,
                                const std::optional<Error>& codex_root_err,
                                const ZoneFn& zone = {});

// The spend topic's last stamp, with the log lines of its transitions
// between current and stale.
class SpendStamps {
 public:
  void Note(EnrichStamp st);
  EnrichStamp Last() const;

 private:
  mutable std::mutex mu_;
  EnrichStamp last_;  // guarded by mu_
};

}  // namespace kesh::topics::spend
