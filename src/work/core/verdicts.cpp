#include "work/core/verdicts.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "journal/journal.h"
#include "platform/words.h"
#include "store/db.h"
#include "work/core/additive.h"
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

bool AtUsageLimit(std::string_view proof) {
  std::string_view p = TrimSpace(proof);
  return p.size() > 40 && HasPrefix(p, kUsageLimitProof);
}

std::string EndingWords(std::string_view proof) {
  std::string_view p = TrimSpace(proof);
  return (AtUsageLimit(p) ? "ended at its usage limit: " : "ended with its session: ") + std::string(p);
}

std::string SpanWords(Duration span) {
  if (span >= kHour && span % kHour == Duration::zero()) return fmt::format("{}h", span / kHour);
  if (span >= kMinute) return fmt::format("{}m", RoundDuration(span, kMinute) / kMinute);
  Duration s = RoundDuration(span, kSecond);
  if (s >= kMinute) return "1m0s";
  return fmt::format("{}s", s / kSecond);
}

std::string ClockWords(Time t) { return FormatLayout(t, "15:04", LocalOffset(t)); }

}  // namespace kesh::work
