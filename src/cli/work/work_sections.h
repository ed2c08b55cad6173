#pragma once
// The sections of `kesh work show`: where the task stands and the progress
// of the run on it, and the task's history as its events record it. Each
// builder is a pure function of its inputs and now, and gives "" when it
// has nothing to say; an event whose data does not decode is passed over.
// Safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/run_records.h"
#include "wire/topics_runs.h"
#include "work/core/detail.h"
#include "work/core/records.h"
#include "work/tasks/slots.h"

namespace kesh::cli {

// The GitHub web host prTarget strips; a setting.
inline constexpr std::string_view kPRWebHost = "github.com";

// The standing as the verb found it, and the flags and reads that shape the
// printing.
struct showStanding {
  std::optional<wire::Standing> standing;
  std::optional<work::Detail> detail;  // the daemon's; none for the store alone
  std::string why;                     // why the standing is the store's alone
  bool all = false;
  std::optional<wire::Run> run;
  bool ascii = false;
  std::optional<Time> judgedAt;
  std::vector<work::Slot> starts;
  bool startsRead = false;
};

std::string standingLines(Time now, const showStanding& s, const work::TaskDetail& d);
std::string runBlockLines(const wire::Standing& st, const std::optional<wire::Run>& run, Time now, bool ascii,
                          const work::DetailWorking& w);
std::string prTarget(std::string_view url, std::string_view host = kPRWebHost);
std::string prStateWords(const work::DetailPR& pr);
std::string workOriginLines(const work::TaskDetail& d);
std::string workPlanStepLine(const work::DetailPlanStep& p);
std::string workBlockedByLines(const work::TaskDetail& d);
std::string workHoldLines(Time now, const work::TaskDetail& d);
std::string workWaitsLines(Time now, const work::TaskDetail& d);
std::string workRerouteLines(Time now, const work::TaskDetail& d);
std::string workAmendedLines(Time now, const work::TaskDetail& d);
std::string relayedByText(std::string_view session, std::string_view agent);
std::string workFoldLines(Time now, const work::TaskDetail& d);
std::string workSeparatedLines(Time now, const work::TaskDetail& d);
std::string workAddendaLines(Time now, const work::TaskDetail& d);
std::string workCompletedByMergeLine(const work::TaskDetail& d);
std::string workSortedLine(const std::optional<work::SortedBy>& s);

// Whole seconds from t to now.
int64_t secondsSince(Time t, Time now);

}  // namespace kesh::cli
