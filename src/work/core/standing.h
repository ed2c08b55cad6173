#pragma once
// The work store's names for the standing-line records: a task's standing,
// its pull request and working run, what its session last said and the
// finish estimate. They are the contract's own records, so the store fills
// them in place and the board and the task detail write them unchanged.
//
// Beside them, the rules that say where a task stands: pure functions over
// the caller's values, safe for concurrent use.
//
// Plain data; copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "work/core/records.h"
#include "wire/topics_work.h"

namespace kesh::work {

// wire::Said keeps its contract name: work::Said is already the words of an
// answer (records.h).
using Standing = wire::Standing;
using StandingPR = wire::StandingPR;
using StandingRun = wire::StandingRun;
using SaidProgress = wire::SaidProgress;
using WorkingETA = wire::WorkingETA;

struct Detail;

// The open question a standing reads.
struct StandingQuestion {
  std::string Text;
  Time AskedAt;
};

// What a task's standing is judged from.
struct StandingFacts {
  std::string State;
  std::vector<Attempt> Attempts;
  std::vector<std::string> OpenBlockers;
  std::optional<StandingQuestion> Question;
  std::vector<StandingPR> OpenPRs;
  std::string Agent;    // the task's assignment
  std::string TakenBy;  // who holds its mirrored issue
  std::optional<Time> TakenAt;
  std::string Answer;  // of the latest answered question
  std::optional<wire::Said> Said;
};

// The run working a task.
struct WorkingRun {
  std::string Session;
  std::string ID;
  std::string Agent;
  std::string Line;
  int64_t PartsDone = 0;
  int64_t PartsTotal = 0;
  bool NeedsLook = false;  // it stopped and needs the owner's look
  Time Started;
  std::optional<Time> EndedAt;
  std::optional<WorkingETA> ETA;
  std::string Part;
};

// Where the task stands; an attempt whose end is the zero time counts as
// not ended.
Standing TaskStanding(const std::optional<WorkingRun>& run, const StandingFacts& facts);

// The facts of a detail's task, without Said (the caller adds it).
StandingFacts DetailStandingFacts(const std::vector<StandingPR>& open_prs, const Detail& d);

// The word and line alone.
Standing taskStanding(const std::optional<WorkingRun>& run, const StandingFacts& f);
// A task handed off with a checkpoint that a run took up.
Standing runStanding(const WorkingRun& run, const StandingFacts& f, const Attempt& last);
// The run's first line and its part counts, joined by " · ".
std::string inHandLine(const WorkingRun& run);
// "last said: " and the first line, then " · " and When; empty without a line.
std::string lastSaidLine(const std::optional<wire::Said>& said);
// The first non-blank line, trimmed.
std::string firstLine(std::string_view text);
// "n:outcome" of the highest-numbered attempt; empty without one.
std::string attemptBasis(const std::vector<Attempt>& attempts);
// "checks running", "checks failed", "checks passed", else empty.
std::string checksWords(std::string_view checks);

}  // namespace kesh::work
