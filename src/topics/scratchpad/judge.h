#pragma once
// The model's stored verdicts as a page build reads them: the index built
// once per pass over the stored judgement rows, the line key and input
// hash that name a line's checks, and the numbers that bound the checks.
// The builder's side (judging each line, the note about checks) lives on
// scratchBuild in judge.cpp.
//
// An index is a plain value, never changed after it is built: the pass
// shares one read-only across its parallel builds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "base/zone.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::topics::scratchpad {

// A reservation older than this is a check that never finished.
inline constexpr Duration scratchJudgeInFlight = 4 * kMinute;
// The daily budget of model checks for all repositories.
inline constexpr int64_t scratchJudgeCap = 40;

struct scratchJudgeIndex {
  // The rows the maps point into, in the order given.
  std::vector<ScratchpadJudgement> rows;
  std::unordered_map<std::string, const ScratchpadJudgement*> bySHA;
  std::unordered_map<std::string, const ScratchpadJudgement*> verdict;
  std::unordered_map<std::string, int64_t> answered;
  std::unordered_map<std::string, std::string> lineDay;
  std::unordered_map<std::string, std::string> failDay;
  std::unordered_map<std::string, std::string> sentence;
  std::unordered_map<std::string, std::string> sentenceOf;
  std::string today;
  int64_t used = 0;
  const ScratchpadJudgement* last = nullptr;

  scratchJudgeIndex() = default;
  // The maps point into rows: copies would point into the original.
  scratchJudgeIndex(const scratchJudgeIndex&) = delete;
  scratchJudgeIndex& operator=(const scratchJudgeIndex&) = delete;
  scratchJudgeIndex(scratchJudgeIndex&&) = default;
  scratchJudgeIndex& operator=(scratchJudgeIndex&&) = default;
};

// The index of rows given in the order of their at, at now in loc.
scratchJudgeIndex newScratchJudgeIndex(std::vector<ScratchpadJudgement> rows, Time now,
                                       const TimeZone& loc);

// The repository id, a zero byte and the line's id.
std::string scratchLineKey(std::string_view repo, std::string_view id);
// SHA-256 of text as 64 lower-case hex digits.
std::string scratchSHA(std::string_view text);
// The hash a second look at the input of key0 is asked under.
std::string scratchSecondLookSHA(std::string_view key0);

// Whether a row's "pending" reservation is older than the in-flight bound.
bool scratchPendingStopped(const ScratchpadJudgement& row, Time now);
// Whether the index's last row counts as a failed call at now.
bool scratchLastFailed(const scratchJudgeIndex& idx, Time now);

}  // namespace kesh::topics::scratchpad
