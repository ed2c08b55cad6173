#pragma once
// The board sweep: every open task of one repository set against its
// closest neighbours, the close pairs asked of a model in batches, and the
// pairs judged the same work grouped into fold suggestions (one survivor)
// and related groups, written for the owner's word and never folded.
//
// Sweep runs its calls one after another on the caller's thread and keeps
// no state between runs. The grouping is pure.

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "relatedwork/judge.h"
#include "runtimes/choice.h"
#include "work/tasks/related.h"
#include "work/tasks/sweep.h"
#include "work/verbs.h"

namespace kesh::relatedwork {

// The store already names this seam; the sweep uses it as it stands.
using SweepStore = work::SweepStore;

inline constexpr int kCallCap = 60;
inline constexpr int kBatch = 10;
inline constexpr size_t kGroupLimit = 8;

// One unordered pair of open tasks the ranking put near each other.
struct SweepPair {
  std::string A;
  std::string B;
  double Score = 0;
  int RankAB = 0;
  int RankBA = 0;
  bool Judged = false;
  std::string Label;
  std::string Broader;
  std::string Sentence;
  std::string Skipped;
  bool Cut = false;
  std::string CutWhy;

  // The smaller of the ranks that are not 0.
  int BestRank() const;
  friend bool operator==(const SweepPair&, const SweepPair&) = default;
};
KESH_JSON_RECORD(SweepPair, KESH_F(A, "a"), KESH_F(B, "b"), KESH_F(Score, "score"),
                 KESH_F(RankAB, "rank_ab", json::kOmitEmpty), KESH_F(RankBA, "rank_ba", json::kOmitEmpty),
                 KESH_F(Judged, "judged"), KESH_F(Label, "label", json::kOmitEmpty),
                 KESH_F(Broader, "broader", json::kOmitEmpty), KESH_F(Sentence, "sentence", json::kOmitEmpty),
                 KESH_F(Skipped, "skipped", json::kOmitEmpty), KESH_F(Cut, "cut", json::kOmitEmpty),
                 KESH_F(CutWhy, "cut_why", json::kOmitEmpty));

// One parsed answer for one pair; Broader is "a", "b" or "neither".
struct PairLabel {
  std::string Label;
  std::string Broader;
  std::string Sentence;
  friend bool operator==(const PairLabel&, const PairLabel&) = default;
};

// By the work store's id number, then by plain text.
bool idLess(std::string_view a, std::string_view b);
// By A, then B, each by idLess.
bool pairLess(const SweepPair& x, const SweepPair& y);

// What the caller passes.
struct SweepOptions {
  std::string Repository;
  int Depth = 0;  // below 1: 5
  bool DryRun = false;
  runtimes::Choice Choice;
  relatedwork::Config Config;
  std::function<Time()> Now;                  // empty: the system clock
  std::function<void(std::string_view)> Log;  // empty: no progress lines
};

// The whole record of one sweep, also saved as JSON and read back to score.
struct SweepResult {
  std::string Repository;
  std::string SweepID;
  Time At;
  int Depth = 0;
  int ReportDepth = 0;
  std::vector<work::SweepTask> Open;
  std::vector<SweepPair> Pairs;
  std::vector<work::Suggestion> Folds;
  std::vector<work::Suggestion> Related;
  int Calls = 0;
  int Retries = 0;
  int CallCap = kCallCap;
  bool CapReached = false;
  bool DryRun = false;
  bool Written = false;
  std::string NotWritten;
};
KESH_JSON_RECORD(SweepResult, KESH_F(Repository, "repository"), KESH_F(SweepID, "sweep_id"),
                 KESH_F(At, "at", json::kTimeNano), KESH_F(Depth, "depth"), KESH_F(ReportDepth, "report_depth"),
                 KESH_F(Open, "open"), KESH_F(Pairs, "pairs"), KESH_F(Folds, "folds"),
                 KESH_F(Related, "related"), KESH_F(Calls, "calls"), KESH_F(Retries, "retries"),
                 KESH_F(CallCap, "call_cap"), KESH_F(CapReached, "cap_reached"), KESH_F(DryRun, "dry_run"),
                 KESH_F(Written, "written"), KESH_F(NotWritten, "not_written", json::kOmitEmpty));

// The sweep, with the store's failure and the result as far as it was built.
struct SweepOutcome {
  SweepResult Result;
  Status Err;
};
SweepOutcome Sweep(const Context& ctx, SweepStore& store, const SweepOptions& opts);

// The pair prompt's fixed instructions.
std::string_view PairsInstructions();
// The prompt of one call: A's block, then B's, per numbered pair.
std::string PairsInput(const std::vector<std::pair<work::CandidateTask, work::CandidateTask>>& pairs);
// One bounded call for n pairs, read strictly; failures wrap ErrUnjudged.
Result<std::vector<PairLabel>> JudgePairs(const Context& ctx, const runtimes::Choice& c,
                                          const std::string& prompt, int n, const Config& cfg);
Result<std::vector<PairLabel>> ParsePairs(std::string_view answer, int n);
// The failure's text without a leading "unjudged: ".
std::string unjudgedWhy(const Error& err);

// ---- grouping ----

// Must two ids stay apart?
using Apart = std::function<bool(const std::string&, const std::string&)>;

// A partition of task ids; an id enters as a group of its own when first met.
class unionFind {
 public:
  // Empty when x and y now share a group, else why they were not joined.
  std::string join(const std::string& x, const std::string& y, const Apart& apart = nullptr);
  // Every group of two or more ids, each sorted by idLess, the groups by
  // their first ids.
  std::vector<std::vector<std::string>> groups() const;

 private:
  std::string find(const std::string& id);
  std::map<std::string, std::string> parent_;
  std::map<std::string, std::vector<std::string>> members_;
};

// Links point into the sweep's pairs so that a refusal can mark them.
using Links = std::vector<SweepPair*>;

// Strongest first; equal scores by pair order; stable.
void byStrength(Links& links);
// Whether a is older: by creation stamp when both have one and they differ,
// else by idLess.
bool older(const work::SweepTask& a, const work::SweepTask& b);
// More than one assignment among the group's tasks, letter case aside.
bool acrossAgents(const std::vector<std::string>& group,
                  const std::map<std::string, work::SweepTask>& tasks);
// One member described by its link, the preferred other task first.
work::SuggestionMember member(const std::string& task, const std::string& preferred,
                              const Links& links,
                              const std::map<std::string, work::SweepTask>& tasks);
work::Suggestion foldSuggestion(const std::vector<std::string>& group,
                                const Links& foldLinks,
                                const std::map<std::string, work::SweepTask>& tasks);
work::Suggestion relatedSuggestion(const std::vector<std::string>& group,
                                   const Links& used,
                                   const std::map<std::string, work::SweepTask>& tasks);

struct Grouped {
  std::vector<work::Suggestion> Folds;
  std::vector<work::Suggestion> Related;
};
// The judged pairs as fold suggestions and related groups; marks Cut and
// CutWhy on the fold links it refuses.
Grouped group(std::vector<SweepPair>& pairs, const std::map<std::string, work::SweepTask>& tasks,
              const work::SweepExclusions& ex);

}  // namespace kesh::relatedwork
