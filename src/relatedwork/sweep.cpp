/*
 * Builds a list of task pairs from the store's ranking, has a model label the near ones in
 * batches, and writes the resulting suggestions back to the store. Sweep fixes the order of
 * res.Pairs first; from then on the batches name pairs by index, and Caller writes a label or a
 * skip reason into that shared list. JudgePairs and ParsePairs turn one prompt into labels or an
 * unjudged failure, which costs its own batch but does not end the sweep. Only after the last
 * batch are the pairs grouped and, unless it is a dry run or nothing asked was judged, written.
 */
#include "relatedwork/sweep.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "base/strings.h"
#include "relatedwork/prompt.h"
#include "runtimes/model.h"

namespace kesh::relatedwork {
namespace {

// PairsInstructions takes sizeof this array as the length of the text, so each element of the
// included list ends up in the prompt and no terminator is dropped.
constexpr char kPairsInstructionsFile[] = {
#include "relatedwork/sweep_instructions.inc"
};

constexpr char kSweepPurpose[] = "related_work_sweep";
constexpr int64_t kNoPracticalCeiling = 2147483647;

struct PairIn {
  int64_t Pair = 0;
  std::string Label;
  std::string Broader;
  std::string Sentence;
};
KESH_JSON_RECORD(PairIn, KESH_F(Pair, "pair"), KESH_F(Label, "label"), KESH_F(Broader, "broader"),
                 KESH_F(Sentence, "sentence"));

struct PairsAnswerIn {
  std::vector<PairIn> Judgments;
};
KESH_JSON_RECORD(PairsAnswerIn, KESH_F(Judgments, "judgments"));

// The "unjudged: " prefix is the one unjudgedWhy strips, so the two must change together.
Result<std::vector<PairLabel>> PairsUnjudged(Code code, const std::string& reason) {
  return Fail(WrapAll(code, "unjudged: " + reason, {Error(ErrUnjudged)}));
}

// Resolution is one second, so two sweeps within the same second get the same id. The zero padding
// keeps ids in time order when sorted as text.
std::string SweepIDOf(Time t) {
  Civil c = ToCivil(t);
  return fmt::format("sweep-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// A Status tests true when it holds no error, so the fixed text covers a context that is done but
// gives no reason.
std::string StoppedBy(const Context& ctx) {
  Status err = ctx.Err();
  return err ? std::string("context ended") : err.error().text();
}

// The running state of one sweep's calls.
class Caller {
 public:
  // A stop that is not empty makes each later batch skip with that text, without a model call or a
  // counted attempt. Everything but stop is held by reference and must outlive the Caller.
  Caller(const Context& ctx, SweepStore& store, const SweepOptions& opts, SweepResult& res,
         const std::map<std::string, work::CandidateTask>& texts, std::string stop)
      : ctx_(ctx), store_(store), opts_(opts), res_(res), texts_(texts), stop_(std::move(stop)) {}

  // Asks one batch, halving it once when the whole call timed out.
  void Batch(const std::vector<size_t>& batch) {
    // Call returns true only for a timeout, so other failures are not retried. A batch of 7 splits
    // into 4 and 3; a single pair cannot be split. The halves' results are ignored, which limits
    // one batch to three calls.
    if (!Call(batch, false) || batch.size() < 2) return;
    size_t first = (batch.size() + 1) / 2;
    Call(std::vector<size_t>(batch.begin(), batch.begin() + first), true);
    Call(std::vector<size_t>(batch.begin() + first, batch.end()), true);
  }

 private:
  // Whether the call ran out of its bound.
  bool Call(const std::vector<size_t>& batch, bool half) {
    // Once stop_ is set it stays set, and the first reason found is the one reported. The store is
    // asked last because TakeModelAttempt uses up an attempt, which must not happen for a call the
    // context or the cap already rules out.
    if (stop_.empty() && ctx_.IsDone()) stop_ = "the sweep was stopped: " + StoppedBy(ctx_);
    if (stop_.empty() && res_.Calls >= kCallCap) {
      res_.CapReached = true;
      stop_ = fmt::format("the run's {} calls were spent", kCallCap);
    }
    if (stop_.empty()) {
      Result<bool> allowed = store_.TakeModelAttempt(ctx_, kSweepPurpose, kNoPracticalCeiling);
      if (!allowed)
        stop_ = "the attempt could not be counted: " + allowed.error().text();
      else if (!*allowed)
        stop_ = "the day's attempts are spent";
    }
    if (!stop_.empty()) {
      // False keeps Batch from halving a batch that was never sent.
      for (size_t i : batch) res_.Pairs[i].Skipped = stop_;
      return false;
    }
    // Counted before the outcome is known, so failed calls and halves use up the cap too.
    ++res_.Calls;
    if (half) ++res_.Retries;

    std::vector<std::pair<work::CandidateTask, work::CandidateTask>> shown;
    // The prompt numbers pairs in batch order, which is what lets answer k be written to batch[k]
    // below.
    for (size_t i : batch) shown.emplace_back(TextOf(res_.Pairs[i].A), TextOf(res_.Pairs[i].B));
    auto started = std::chrono::steady_clock::now();
    Result<std::vector<PairLabel>> got =
        JudgePairs(ctx_, opts_.Choice, PairsInput(shown), static_cast<int>(batch.size()), opts_.Config);
    Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    if (opts_.Log)
      opts_.Log(fmt::format("kesh work sweep: call {}, {} pairs{}, {} ({})\n", res_.Calls, batch.size(),
                            half ? ", a retry of a timed-out call" : "",
                            got ? std::string("answered") : "not judged: " + unjudgedWhy(got.error()),
                            FormatDuration(RoundDuration(took, 100 * kMillisecond))));
    if (!got) {
      std::string why = unjudgedWhy(got.error());
      if (half)
        why += fmt::format(" — retried in a half of {} pairs after the whole call timed out", batch.size());
      // For a timed-out whole batch this reason is provisional: each half then overwrites it with
      // its own result or clears it.
      for (size_t i : batch) res_.Pairs[i].Skipped = why;
      return As<LateError>(got.error()) != nullptr;
    }
    for (size_t k = 0; k < batch.size(); ++k) {
      SweepPair& p = res_.Pairs[batch[k]];
      const PairLabel& l = (*got)[k];
      p.Judged = true;
      // A half that succeeds must remove the timeout reason left by the whole call.
      p.Skipped.clear();
      p.Label = l.Label;
      p.Sentence = l.Sentence;
      // The model answers by position, so "a" and "b" are turned into task ids here; "neither"
      // becomes an empty string.
      p.Broader = l.Broader == "a" ? p.A : l.Broader == "b" ? p.B : "";
    }
    return false;
  }

  // An id without a known text still yields a task carrying that id, so the pair keeps its place
  // and number in the prompt.
  work::CandidateTask TextOf(const std::string& id) const {
    auto it = texts_.find(id);
    if (it != texts_.end()) return it->second;
    work::CandidateTask t;
    t.ID = id;
    return t;
  }

  const Context& ctx_;
  SweepStore& store_;
  const SweepOptions& opts_;
  SweepResult& res_;
  const std::map<std::string, work::CandidateTask>& texts_;
  std::string stop_;
};

}  // namespace

std::string_view PairsInstructions() { return std::string_view(kPairsInstructionsFile, sizeof kPairsInstructionsFile); }

// Numbering starts at 1, matching the range ParsePairs accepts, and the first task of a pair is
// the one the model calls "a".
std::string PairsInput(const std::vector<std::pair<work::CandidateTask, work::CandidateTask>>& pairs) {
  std::string out(PairsInstructions());
  int n = 0;
  for (const auto& [a, b] : pairs) {
    out += fmt::format("\n## Pair {} (quoted data)\n\n", ++n);
    writeTask(out, a.ID, a.Title, a.Summary, a.Description, a.Acceptance);
    writeTask(out, b.ID, b.Title, b.Summary, b.Description, b.Acceptance);
  }
  out += fmt::format("\nAnswer now with the JSON object only, one entry per pair above ({}), in the same order.\n",
                     pairs.size());
  return out;
}

std::string unjudgedWhy(const Error& err) {
  std::string text = err.text();
  constexpr std::string_view kPrefix = "unjudged: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

Result<std::vector<PairLabel>> JudgePairs(const Context& ctx, const runtimes::Choice& c,
                                          const std::string& prompt, int n, const Config& cfg) {
  if (!runtimes::Found(c)) return PairsUnjudged(Code::kNotFound, runtimes::Absent(c));
  KESH_ASSIGN_OR_RETURN(std::string answer, ask(ctx, c, prompt, cfg));
  return ParsePairs(answer, n);
}

// All or nothing: one bad entry rejects the answers for the whole batch. Labels are placed by
// their pair number, so the model may list them in another order.
Result<std::vector<PairLabel>> ParsePairs(std::string_view answer, int n) {
  runtimes::Extracted found = runtimes::ExtractJSON(answer);
  if (found.refusal == runtimes::JSONRefusal::kJSONNoObject)
    return PairsUnjudged(Code::kInvalidArgument, "the model's answer was not a JSON object");
  std::string_view object = found.bytes;
  // Takes everything from the first opening brace to the last closing one and leaves the verdict
  // to Decode. Two objects with words between them become one span, words included.
  if (found.refusal != runtimes::JSONRefusal::kJSONFound) {
    size_t from = answer.find('{'), to = answer.rfind('}');
    object = answer.substr(from, to - from + 1);
  }
  Result<PairsAnswerIn> read = json::Decode<PairsAnswerIn>(object);
  if (!read)
    return PairsUnjudged(Code::kInvalidArgument, "the model's answer did not parse: " + read.error().text());
  // The right count, numbers within 1 to n and no repeats together guarantee that each slot of out
  // is filled. For n = 3, the numbers 1, 2, 2 pass the count but fail on the repeat.
  if (read->Judgments.size() != static_cast<size_t>(n))
    return PairsUnjudged(Code::kInvalidArgument, fmt::format("the model labelled {} of the {} pairs it was shown",
                                                        read->Judgments.size(), n));
  std::vector<PairLabel> out(static_cast<size_t>(n));
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (const PairIn& j : read->Judgments) {
    if (j.Pair < 1 || j.Pair > n)
      return PairsUnjudged(Code::kInvalidArgument,
                      fmt::format("the model labelled pair {}, which it was not shown", j.Pair));
    size_t at = static_cast<size_t>(j.Pair - 1);
    if (seen[at])
      return PairsUnjudged(Code::kInvalidArgument, fmt::format("the model labelled pair {} twice", j.Pair));
    seen[at] = true;
    // Case and outer spaces are forgiven, so " Related " counts as related, while the error quotes
    // the model's own spelling.
    std::string label = ToLower(TrimSpace(j.Label));
    if (label != "same_fix" && label != "part_of" && label != "related" && label != "different")
      return PairsUnjudged(Code::kInvalidArgument, "the model answered " + Quote(j.Label) + ", which is not a label");
    std::string broader = ToLower(TrimSpace(j.Broader));
    if (broader != "a" && broader != "b" && broader != "neither")
      return PairsUnjudged(Code::kInvalidArgument,
                      "the model called " + Quote(j.Broader) + " broader, which is not a, b or neither");
    out[at] = PairLabel{label, broader, sentence(j.Sentence)};
  }
  return out;
}

SweepOutcome Sweep(const Context& ctx, SweepStore& store, const SweepOptions& opts) {
  SweepOutcome out;
  SweepResult& res = out.Result;
  Time now = opts.Now ? opts.Now() : Now();
  res.Repository = opts.Repository;
  res.SweepID = SweepIDOf(now);
  res.At = now;
  // Depth limits what is asked and ReportDepth what is ranked. With depth 5 the report depth is
  // 10, so pairs ranked 6 to 10 are listed with a skip reason; with depth 12 both are 12.
  res.Depth = opts.Depth < 1 ? 5 : opts.Depth;
  res.ReportDepth = res.Depth < 10 ? 10 : res.Depth;
  res.CallCap = kCallCap;
  res.DryRun = opts.DryRun;

  Result<work::BoardRanking> ranking = store.RankBoard(ctx, opts.Repository, res.ReportDepth);
  if (!ranking) {
    out.Err = Fail(ranking.error());
    return out;
  }
  Result<work::SweepExclusions> ex = store.SweepExclusions(ctx, opts.Repository);
  if (!ex) {
    out.Err = Fail(ex.error());
    return out;
  }
  res.Open = ranking->Tasks;
  std::map<std::string, work::SweepTask> facts;
  std::map<std::string, work::CandidateTask> texts;
  for (const work::SweepTask& t : ranking->Tasks) {
    facts[t.ID] = t;
    work::CandidateTask c;
    c.ID = t.ID;
    c.Title = t.Title;
    c.Assignment = t.Assignment;
    c.State = t.State;
    texts[t.ID] = c;
  }
  // The fuller texts replace the bare entries made above, so this must come after that loop.
  for (const auto& [id, text] : ranking->Texts) texts[id] = text;

  // Holds indexes, not pointers, because res.Pairs grows while it is filled. The sort below makes
  // these indexes stale.
  std::map<work::Pair, size_t> at;
  for (const work::SweepTask& t : ranking->Tasks) {
    auto ranked = ranking->Ranked.find(t.ID);
    if (ranked == ranking->Ranked.end()) continue;
    int place = 0;
    for (const work::Candidate& c : ranked->second) {
      ++place;
      // Both directions of a pair meet in one entry: T-2 found third from T-1 sets RankAB to 3,
      // and T-1 found first from T-2 sets RankBA to 1. The higher score is kept.
      work::Pair key = work::PairOf(t.ID, c.Task.ID);
      auto [it, made] = at.try_emplace(key, res.Pairs.size());
      if (made) {
        SweepPair p;
        p.A = key.A;
        p.B = key.B;
        res.Pairs.push_back(std::move(p));
      }
      SweepPair& p = res.Pairs[it->second];
      if (t.ID == p.A)
        p.RankAB = place;
      else
        p.RankBA = place;
      if (c.Score > p.Score) p.Score = c.Score;
      if (!texts.contains(c.Task.ID)) texts[c.Task.ID] = c.Task;
    }
  }
  // Must run before asking is filled, since that list and the batches refer to pairs by their
  // index in this order.
  std::stable_sort(res.Pairs.begin(), res.Pairs.end(), pairLess);

  std::vector<size_t> asking;
  for (size_t i = 0; i < res.Pairs.size(); ++i) {
    SweepPair& p = res.Pairs[i];
    work::Pair key{p.A, p.B};
    // The better direction decides: ranks 7 and 3 give 3, which is within a depth of 5. Rank is
    // tested first, so a distant pair reports its rank even if it was also separated or dismissed.
    if (p.BestRank() > res.Depth) {
      p.Skipped = fmt::format("ranked {}, beyond the {} judged", p.BestRank(), res.Depth);
    } else if (auto sep = ex->Separate.find(key); sep != ex->Separate.end()) {
      p.Skipped = "separated: " +
                  (TrimSpace(sep->second).empty() ? std::string("someone said they are different") : sep->second);
    } else if (ex->Dismissed.contains(key)) {
      p.Skipped = "dismissed: a suggestion holding this pair was dismissed as not the same";
    } else {
      asking.push_back(i);
    }
  }

  std::string stop;
  // A missing runtime is not an error of the sweep: the pairs get this reason and the flow reaches
  // the check for nothing judged.
  if (!asking.empty() && !runtimes::Found(opts.Choice)) stop = "no runtime to ask: " + runtimes::Absent(opts.Choice);
  Caller caller(ctx, store, opts, res, texts, stop);
  for (size_t from = 0; from < asking.size(); from += kBatch) {
    size_t to = std::min(asking.size(), from + kBatch);
    caller.Batch(std::vector<size_t>(asking.begin() + from, asking.begin() + to));
  }

  Grouped grouped = group(res.Pairs, facts, *ex);
  std::vector<work::Pair> judged;
  std::vector<work::RelatedPair> related;
  for (const SweepPair& p : res.Pairs) {
    if (!p.Judged) continue;
    judged.push_back(work::Pair{p.A, p.B});
    if (p.Label == "related") related.push_back(work::RelatedPair{p.A, p.B, p.Sentence});
  }
  // The list holds pointers so that the stamps land in grouped itself, before it is copied into
  // the result.
  for (std::vector<work::Suggestion>* list : {&grouped.Folds, &grouped.Related})
    for (work::Suggestion& s : *list) {
      s.Repository = opts.Repository;
      s.SweepID = res.SweepID;
      s.MadeAt = now;
    }
  res.Folds = grouped.Folds;
  res.Related = grouped.Related;
  // Comes after the model calls, so a dry run spends attempts like a real one.
  if (opts.DryRun) return out;
  // Applies only when pairs were asked and none was answered. With nothing to ask, the write still
  // goes ahead with empty lists.
  if (!asking.empty() && judged.empty()) {
    res.NotWritten = "no pair was judged, so the standing suggestions were left as they were";
    return out;
  }
  std::vector<work::Suggestion> made = res.Folds;
  made.insert(made.end(), res.Related.begin(), res.Related.end());
  // The judged pairs go along with the suggestions because a standing suggestion whose pair was
  // not judged this time has to stay.
  Status wrote = store.ReplaceSuggestions(ctx, opts.Repository, res.SweepID, made, related, judged);
  if (!wrote) {
    out.Err = wrote;
    return out;
  }
  res.Written = true;
  return out;
}

}  // namespace kesh::relatedwork
