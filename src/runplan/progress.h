#pragma once
// Run-plan progress: the declared plan joined with the branch's commits and
// their part trailers, the ticks stated with the step verb and the part in
// hand, into the plan record of the runs topic, with a state, words and
// evidence for every part, a header, count chips and meta words.
//
// Pure functions of their arguments; safe from any thread.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "observed/git.h"
#include "outputs/state/steps.h"
#include "runplan/block.h"
#include "wire/run_records.h"

namespace kesh::runplan {

inline constexpr size_t kLooseShown = 20;
// Plans longer than this may fold their finished lead.
inline constexpr size_t kFoldAbove = 12;

// Everything Join is given.
struct Inputs {
  runplan::Plan Plan;
  std::string By;
  Time DeclaredAt;  // zero when unknown
  Time ChangedAt;   // zero when never changed
  std::vector<observed::CommitParts> Commits;  // ahead of the base, newest first
  std::vector<outputs::DoneRecord> Ticks;      // from the run's step records
  std::string InHand;                          // the part in hand; empty for none
  Time InHandAt;
  Time TestPassedAt;  // zero when the last test did not pass or none was seen
  bool HandedBack = false;
  bool Final = false;
  Time FinalAt;  // zero when unknown
  TimeZone Loc;  // the zone of every clock word

  // Takes the last passing test, the handed-back word and the read time
  // from the run's observation; null leaves the inputs as they are.
  void FromObserved(const wire::Observed* observed);
};

wire::RunPlan Join(const Inputs& in);

// The record of a plan that could not be read: by and declared_at as given,
// why the failure's sentence; the caller sets final.
wire::RunPlan NotRead(std::string by, Time declared_at, const Error& failure);

// "1 part", "0 parts", "3 commits".
std::string Plural(int64_t n, std::string_view noun);

}  // namespace kesh::runplan
