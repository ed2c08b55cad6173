#pragma once
// The fixed table of what the system may ask a runtime for. Every headless
// call names one row, so the first run can state once what leaves the
// machine, and a call for any other reason is refused before a child
// starts. Built once; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::runtimes {

using Purpose = std::string;

struct PurposeRow {
  Purpose ID;
  std::string Phrase;    // completes the first-run statement
  std::string Sentence;  // what leaves the machine
};

// The most comic strips drawn in 24 hours on one machine.
inline constexpr int kComicStripDailyCap = 10;
// Of those, what a backfill leaves for milestones reached meanwhile.
inline constexpr int kBackfillReserve = 2;

// The eight rows, in their order.
const std::vector<PurposeRow>& Purposes();

inline constexpr Sentinel kErrNoPurpose{"a runtime request must name a purpose",
                                        Code::kInvalidArgument};
inline constexpr Sentinel kErrTimedOut{"timed out", Code::kDeadlineExceeded};

// Whether err is or wraps kErrTimedOut.
bool IsTimeout(const Error& err);

// Ok for a purpose in the table; otherwise the refusal, which wraps
// kErrNoPurpose and supervise's kErrNotStarted.
[[nodiscard]] Status CheckPurpose(std::string_view purpose);

}  // namespace kesh::runtimes
