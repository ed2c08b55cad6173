/*
 * Answers blind-period reads from a list fixed at construction, taking a period with a zero end as
 * lasting until now. Stop does nothing, and the retention is stored and given back without
 * dropping a period.
 */
#pragma once
// A blind-period log of fixed periods, for tests of what reads the log.

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "blindlog/log.h"
#include "engine/stores.h"

namespace kesh::engine {

// A blind log of fixed periods.
class FixedBlind : public BlindLog {
 public:
  explicit FixedBlind(std::vector<blindlog::Period> periods) : periods_(std::move(periods)) {}
  void SetRetention(Duration d) override { retention_ = d; }
  void Stop(Time) override {}
  std::vector<blindlog::Period> Periods(Time now) override {
    std::vector<blindlog::Period> out = periods_;
    // Latest end first; periods with equal ends keep the order they were given in.
    std::stable_sort(out.begin(), out.end(),
                     [now](const blindlog::Period& x, const blindlog::Period& y) {
                       return (IsZero(x.to) ? now : x.to) > (IsZero(y.to) ? now : y.to);
                     });
    return out;
  }
  std::vector<blindlog::Period> CoveringSpan(Time from, Time to, std::string_view source,
                                             Time now) override {
    std::vector<blindlog::Period> out;
    for (const blindlog::Period& p : periods_) {
      // A period that names no source covers every source.
      if (!p.source.empty() && p.source != source) continue;
      // Both bounds are inclusive: a period that ends exactly at from or starts exactly at to is
      // kept. The start of an unbounded period is not tested.
      if ((IsZero(p.to) ? now : p.to) < from || (!p.unbounded && p.from > to)) continue;
      out.push_back(p);
    }
    return out;
  }
  Duration Retention() override { return retention_; }

 private:
  std::vector<blindlog::Period> periods_;
  Duration retention_{};
};

}  // namespace kesh::engine
