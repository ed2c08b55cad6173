/*
 * Exercises Sweep, ParsePairs and PairsInput with an in-memory store and a lambda in place of the
 * model call. Board or DisjointPairs builds a ranking, MemoryStore hands it to Sweep, and Sweep
 * turns it into pairs that it sends out in batches of up to ten. The lambda in Config.Run reads
 * the batch size back out of the prompt with PairsIn and usually replies with AnswerFor, so prompt
 * wording, answer format and batching are tied together here. The checks then compare the
 * SweepResult with the counters MemoryStore kept. Pair i of DisjointPairs, counted from 1, is made
 * of tasks T-(2i-1) and T-(2i), which is how the expected skip keys are worked out.
 */
#include "relatedwork/sweep.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/temp_dir.h"
#include "work/testdata/store_fixture.h"

namespace kesh::relatedwork {
namespace {

using runtimes::testing::FakeRuntime;
using V = std::vector<std::string>;

// n judgments: pair k gets labels[k-1] when given, else "different".
std::string AnswerFor(int n, const std::map<int, std::string>& labels = {}) {
  // Keys of labels are pair numbers from 1, matching the numbering in the prompt. An n of zero or
  // less gives a well-formed object with an empty judgments list.
  std::string out = R"({"judgments":[)";
  for (int k = 1; k <= n; ++k) {
    auto it = labels.find(k);
    std::string label = it == labels.end() ? "different" : it->second;
    // The std::string around the raw literal is needed, because two plain character pointers
    // cannot be added. The comma goes before every entry but the first, so no trailing comma
    // breaks the JSON.
    out += (k > 1 ? "," : "") + std::string(R"({"pair":)") + std::to_string(k) + R"(,"label":")" + label +
           R"(","broader":"neither","sentence":"pair )" + std::to_string(k) + R"( reason"})";
  }
  return out + "]}";
}

// Reads the count from the closing sentence that PairsInput writes, so "one entry per pair above
// (10)" gives 10. Changing that sentence makes this return -1, and the size checks in the table
// then fail.
int PairsIn(const std::string& prompt) {
  std::smatch m;
  static const std::regex count(R"(one entry per pair above \((\d+)\))");
  if (!std::regex_search(prompt, m, count)) return -1;
  return std::stoi(m[1]);
}

// Fills in just the id, title and score; the other task fields keep their defaults.
work::Candidate Cand(const std::string& id, double score) {
  work::Candidate c;
  c.Task.ID = id;
  c.Task.Title = "title of " + id;
  c.Score = score;
  return c;
}

std::string Id(int n) { return "T-" + std::to_string(n); }

// A board whose every listed task ranks the given others in order.
work::BoardRanking Board(const std::vector<std::pair<int, std::vector<int>>>& lists, int tasks) {
  // A candidate's place in its list is its rank, counted from 1. The score restarts at 0.9 for
  // each list and drops before use, so the first candidate gets 0.89 and the second 0.88, which
  // keeps scores in the same order as the list.
  work::BoardRanking b;
  for (int i = 1; i <= tasks; ++i) b.Tasks.push_back(work::SweepTask{Id(i), "claude", "title of " + Id(i), "ready", ""});
  for (const auto& [t, others] : lists) {
    double score = 0.9;
    for (int o : others) b.Ranked[Id(t)].push_back(Cand(Id(o), score -= 0.01));
  }
  return b;
}

// n disjoint pairs, all ranked first.
work::BoardRanking DisjointPairs(int n) {
  // For n = 25 this gives T-1 T-2 up to T-49 T-50 over 50 tasks. Only the odd task of a pair lists
  // its partner, so a ranking from one side must be enough for the pair to be asked.
  std::vector<std::pair<int, std::vector<int>>> lists;
  for (int i = 0; i < n; ++i) lists.push_back({2 * i + 1, {2 * i + 2}});
  return Board(lists, 2 * n);
}

// Holds what Sweep reads (board, ex), switches that make calls fail or be refused, and counters of
// what Sweep did. A test sets the former before the sweep and reads the latter after it.
class MemoryStore : public SweepStore {
 public:
  Result<work::BoardRanking> RankBoard(const Context&, std::string_view, int depth) override {
    // Recorded before the failure check, so the requested depth is known even when the ranking
    // fails.
    rankedAt = depth;
    if (rankFails) return Fail(Code::kInternal, "work: the ranking broke");
    return board;
  }
  Result<work::SweepExclusions> SweepExclusions(const Context&, std::string_view) override { return ex; }
  Status ReplaceSuggestions(const Context&, std::string_view, std::string_view, const std::vector<work::Suggestion>& made,
                            const std::vector<work::RelatedPair>&, const std::vector<work::Pair>&) override {
    ++writes;
    wrote = made;
    return Ok();
  }
  Result<bool> TakeModelAttempt(const Context&, std::string_view purpose, int64_t ceiling) override {
    EXPECT_EQ(purpose, "related_work_sweep");
    EXPECT_EQ(ceiling, 2147483647);
    if (attemptFails) return Fail(Code::kInternal, "work: the count broke");
    // A refused attempt is counted too: with allowed = 1 the second request returns false and
    // leaves attempts at 2. A failing count returns earlier and leaves attempts unchanged.
    return ++attempts <= allowed;
  }
  bool attemptFails = false;
  work::BoardRanking board;
  work::SweepExclusions ex;
  bool rankFails = false;
  int rankedAt = 0;
  int attempts = 0;
  int allowed = 1000;
  int writes = 0;
  std::vector<work::Suggestion> wrote;
};

// Exe is what sets this apart from the choice in the test without a runtime, which has a name
// alone. The path is not launched, since Config.Run takes the place of the call.
runtimes::Choice Present() {
  runtimes::Choice c;
  c.Name = "claude";
  c.Exe = "/nonexistent/claude";
  return c;
}

// Maps "A B" to the reason a pair was not judged. Pairs without a reason are left out, so an empty
// map means nothing was skipped.
std::map<std::string, std::string> Skips(const SweepResult& r) {
  std::map<std::string, std::string> out;
  for (const SweepPair& p : r.Pairs)
    if (!p.Skipped.empty()) out[p.A + " " + p.B] = p.Skipped;
  return out;
}

// Runs one table of sweeps through the same fake store and runner. Each row gives the board, the
// depth, an optional change to the store, the runner's replies, the expected batch sizes and its
// own checks.
TEST(Sweep, CallsAndSkips) {
  const std::string late = "the model did not answer within 1m0s";
  struct Case {
    std::string name;
    work::BoardRanking board;
    int depth;
    std::function<void(MemoryStore&)> setup;
    // The runner's answer for call k (from 1) of n pairs; may cancel the sweep.
    std::function<Result<std::string>(int k, int n, const CancelFunc& cancel)> answer;
    // Expected number of pairs in each call, in call order and written as text. An empty list
    // means no call is expected, except in the row for the 61st call, where the sizes are not
    // compared.
    V sizes;
    std::function<void(const SweepResult&, const MemoryStore&)> check;
  };
  std::vector<Case> cases = {
      {"a timed-out batch of ten is asked again in halves",
       DisjointPairs(25), 5, nullptr,
       [](int k, int n, const CancelFunc&) -> Result<std::string> {
         // 25 pairs make batches of 10, 10 and 5. The second one times out here and comes back as
         // two calls of 5 before the last batch is sent.
         if (k == 2) return Fail(MakeLateError(kMinute));
         return AnswerFor(n);
       },
       {"10", "10", "5", "5", "5"},
       [](const SweepResult& r, const MemoryStore& s) {
         // Three batches plus two halves make 5 calls, and Retries counts the two halves. Each
         // call took one attempt from the store, retries included.
         EXPECT_EQ(r.Calls, 5);
         EXPECT_EQ(r.Retries, 2);
         EXPECT_EQ(s.attempts, 5);
         EXPECT_TRUE(Skips(r).empty());
         EXPECT_TRUE(r.Written);
       }},
      {"a timed-out single pair is not asked again; a half's failure is final",
       DisjointPairs(11), 5, nullptr,
       [](int, int, const CancelFunc&) -> Result<std::string> { return Fail(MakeLateError(kMinute)); },
       {"10", "5", "5", "1"},
       [&](const SweepResult& r, const MemoryStore& s) {
         // 11 pairs make batches of 10 and 1. The ten time out and are asked as 5 and 5, which
         // time out and are not split further; the single pair has nothing to split, so there are
         // 4 calls.
         EXPECT_EQ(r.Calls, 4);
         EXPECT_EQ(r.Retries, 2);
         auto skips = Skips(r);
         // A failed ASSERT inside a check leaves just that lambda; the loop over the table carries
         // on with the next row.
         ASSERT_EQ(skips.size(), 11u);
         EXPECT_EQ(skips["T-1 T-2"], late + " — retried in a half of 5 pairs after the whole call timed out");
         EXPECT_EQ(skips["T-19 T-20"], late + " — retried in a half of 5 pairs after the whole call timed out");
         // The eleventh pair was in a batch of its own, so its reason lacks the suffix about
         // halves.
         EXPECT_EQ(skips["T-21 T-22"], late);
         EXPECT_EQ(s.writes, 0) << "nothing was judged";
         EXPECT_EQ(r.NotWritten, "no pair was judged, so the standing suggestions were left as they were");
       }},
      {"the 61st call is not made",
       DisjointPairs(605), 5, nullptr,
       [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
       {},
       [](const SweepResult& r, const MemoryStore& s) {
         // 605 pairs need 61 batches: 60 of ten and one of five. The cap falls before the last, so
         // its five pairs are skipped while the 600 judged ones are still written.
         EXPECT_EQ(r.Calls, 60);
         EXPECT_TRUE(r.CapReached);
         // Equal to the calls made, so the cap is checked before an attempt is taken and the
         // unmade call does not use one up.
         EXPECT_EQ(s.attempts, 60);
         auto skips = Skips(r);
         ASSERT_EQ(skips.size(), 5u);
         for (const auto& [pair, why] : skips) EXPECT_EQ(why, "the run's 60 calls were spent") << pair;
         EXPECT_TRUE(r.Written);
       }},
      {"a refused attempt stops the rest of the run",
       DisjointPairs(25), 5, [](MemoryStore& s) { s.allowed = 1; },
       [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
       {"10"},
       [](const SweepResult& r, const MemoryStore& s) {
         EXPECT_EQ(r.Calls, 1);
         // The first attempt is granted and the second refused. The third batch reuses the stop
         // reason without going to the store, or this would be 3.
         EXPECT_EQ(s.attempts, 2) << "a stop reason is never asked again";
         auto skips = Skips(r);
         // The refused batch of 10 and the batch of 5 after it.
         EXPECT_EQ(skips.size(), 15u);
         EXPECT_EQ(skips["T-21 T-22"], "the day's attempts are spent");
         EXPECT_EQ(skips["T-49 T-50"], "the day's attempts are spent");
         EXPECT_FALSE(r.CapReached);
         EXPECT_TRUE(r.Written) << "ten pairs were judged";
       }},
      {"an attempt that cannot be counted stops the run before any call",
       DisjointPairs(12), 5, [](MemoryStore& s) { s.attemptFails = true; },
       [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
       {},
       [](const SweepResult& r, const MemoryStore& s) {
         EXPECT_EQ(r.Calls, 0);
         auto skips = Skips(r);
         // Both batches, 10 and 2, carry the reason of the one failed count, and the store's own
         // error text is kept at its end.
         EXPECT_EQ(skips.size(), 12u);
         EXPECT_EQ(skips["T-23 T-24"], "the attempt could not be counted: work: the count broke");
         EXPECT_EQ(s.writes, 0);
       }},
      {"cancelling stops the running call and every later one",
       DisjointPairs(15), 5, nullptr,
       [](int, int, const CancelFunc& cancel) -> Result<std::string> {
         // Cancels from inside the running call, so the sweep sees both a failed call and a
         // finished context.
         cancel();
         return Fail(Code::kCancelled, "the child was stopped");
       },
       {"10"},
       [](const SweepResult& r, const MemoryStore&) {
         auto skips = Skips(r);
         // The two reasons differ on purpose: pairs of the call that was running say the call was
         // stopped, and pairs of batches not yet sent say the sweep was. T-21 T-22 is the eleventh
         // pair, first in the second batch.
         EXPECT_EQ(skips["T-1 T-2"], "the call was stopped: context canceled");
         EXPECT_EQ(skips["T-21 T-22"], "the sweep was stopped: context canceled");
         EXPECT_EQ(r.Calls, 1) << "a stopped call is not halved";
       }},
      {"ranks beyond the depth are listed but not asked; separations and dismissals are skipped",
       Board({{1, {5, 6, 7, 8, 9, 10, 2}}, {2, {3, 4, 11, 12, 13, 14, 15, 1}},
              {3, {4, 2}}, {4, {16}}, {5, {17}}},
             17),
       5,
       [](MemoryStore& s) {
         // A blank reason selects the stock wording, checked below. The reason on the next line
         // begins with a space, which must survive as it is.
         s.ex.Separate[work::PairOf("T-3", "T-4")] = "  ";
         s.ex.Separate[work::PairOf("T-4", "T-16")] = " kept apart by the owner";
         s.ex.Dismissed.insert(work::PairOf("T-5", "T-17"));
       },
       [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
       {"10"},
       [](const SweepResult& r, const MemoryStore& s) {
         // The store is asked for 10 ranks while 5 are judged, so a pair just past the judged
         // depth can be listed with its rank. Ten pairs are asked: T-1 with its first five, and
         // T-2 with its first five. T-3 T-4, T-4 T-16 and T-5 T-17 also rank first but are held
         // back.
         EXPECT_EQ(s.rankedAt, 10) << "ranks are recorded to the report depth";
         EXPECT_EQ(r.ReportDepth, 10);
         // Matches A and B in the order the result stores them, and returns null when the pair is
         // not listed. The pointer refers into r.Pairs and is good as long as r is.
         auto find = [&](const std::string& a, const std::string& b) -> const SweepPair* {
           for (const SweepPair& p : r.Pairs)
             if (p.A == a && p.B == b) return &p;
           return nullptr;
         };
         const SweepPair* far = find("T-1", "T-10");
         ASSERT_NE(far, nullptr);
         EXPECT_EQ(far->Skipped, "ranked 6, beyond the 5 judged");
         const SweepPair* both = find("T-1", "T-2");
         ASSERT_NE(both, nullptr);
         // RankAB is the place of B in A's list and RankBA the place of A in B's: T-2 is seventh
         // for T-1, and T-1 is eighth for T-2. The skip reason quotes the better of the two.
         EXPECT_EQ(both->RankAB, 7);
         EXPECT_EQ(both->RankBA, 8);
         EXPECT_EQ(both->Skipped, "ranked 7, beyond the 5 judged");
         const SweepPair* mixed = find("T-2", "T-3");
         ASSERT_NE(mixed, nullptr);
         EXPECT_EQ(mixed->RankAB, 1);
         EXPECT_EQ(mixed->RankBA, 2);
         // Both sides rank this pair, yet it is one entry holding both ranks and is asked once.
         EXPECT_TRUE(mixed->Judged);
         EXPECT_EQ(find("T-3", "T-4")->Skipped, "separated: someone said they are different");
         // Two spaces: one from the stock prefix and one from the stored reason, which is not
         // trimmed.
         EXPECT_EQ(find("T-4", "T-16")->Skipped, "separated:  kept apart by the owner");
         EXPECT_EQ(find("T-5", "T-17")->Skipped,
                   "dismissed: a suggestion holding this pair was dismissed as not the same");
         // Compares neighbours, which is enough to show that the whole list is in pairLess order.
         for (size_t i = 1; i < r.Pairs.size(); ++i) EXPECT_TRUE(pairLess(r.Pairs[i - 1], r.Pairs[i]));
       }},
      {"fewer than two open tasks: nothing to ask, still written",
       Board({{1, {}}}, 1), 0, nullptr,
       [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
       {},
       [](const SweepResult& r, const MemoryStore& s) {
         EXPECT_TRUE(r.Pairs.empty());
         // A depth of 0 in the options means the default, 5.
         EXPECT_EQ(r.Depth, 5);
         // With nothing to ask, the suggestions are still replaced. That differs from the rows
         // where pairs existed but none was judged, which leave the standing suggestions alone.
         EXPECT_EQ(s.writes, 1);
         EXPECT_TRUE(r.Written);
         EXPECT_EQ(r.NotWritten, "");
       }},
  };
  // A pair ranked 7th by one side and 3rd by the other is asked at depth 5.
  cases.push_back({"the best of the two ranks decides",
                   Board({{1, {3, 4, 5, 6, 7, 8, 2}}, {2, {9, 1}}}, 9), 5, nullptr,
                   [](int, int n, const CancelFunc&) -> Result<std::string> { return AnswerFor(n); },
                   {"7"},
                   [](const SweepResult& r, const MemoryStore&) {
                     // T-1 lists seven tasks and T-2 adds T-9, while T-1 T-2 counts once, giving 8
                     // pairs. T-1 ranks T-2 seventh but T-2 ranks T-1 second, so the pair is
                     // within depth 5. Just T-1 T-8, ranked sixth by one side alone, is left out,
                     // hence the batch of 7.
                     EXPECT_EQ(r.Pairs.size(), 8u);
                     auto skips = Skips(r);
                     EXPECT_EQ(skips.size(), 1u);
                     EXPECT_EQ(skips["T-1 T-8"], "ranked 6, beyond the 5 judged");
                     EXPECT_EQ(r.Pairs[0].A + r.Pairs[0].B, "T-1T-2");
                     EXPECT_TRUE(r.Pairs[0].Judged);
                   }});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextAndCancel running = WithCancel(Context::Background());
    MemoryStore store;
    store.board = c.board;
    // Rows that need no change to the store pass nullptr, and calling an empty std::function would
    // throw.
    if (c.setup) c.setup(store);
    V sizes;
    SweepOptions o;
    o.Repository = "remote:github.com/acme/shop";
    o.Depth = c.depth;
    o.Choice = Present();
    // A fixed clock makes the sweep id checked below predictable.
    o.Now = [] { return FromCivil(2026, 3, 14, 9, 15, 2); };
    // The worker keeps its own copy of the cancel, which may outlive this
    // iteration's context.
    o.Config.Run = [&sizes, &c, cancel = running.cancel](const Context&, const runtimes::Choice&,
                                                         const std::string&,
                                                         const std::string& prompt) -> Result<std::string> {
      int n = PairsIn(prompt);
      // Pushed before answering, so sizes.size() is the number of the current call, counted from 1
      // as the answer functions expect.
      sizes.push_back(std::to_string(n));
      return c.answer(static_cast<int>(sizes.size()), n, cancel);
    };
    SweepOutcome got = Sweep(running.ctx, store, o);
    // Err tests true on success, and error() is evaluated just when the assertion fails. A failure
    // here ends the whole test, so later rows do not run.
    ASSERT_TRUE(got.Err) << got.Err.error().text();
    EXPECT_EQ(got.Result.SweepID, "sweep-20260314T091502Z");
    // The row for the 61st call is recognised by its name and left out of this comparison.
    // Renaming it without "61st" would compare 60 recorded sizes with an empty list.
    if (!c.sizes.empty() || c.name.find("61st") == std::string::npos) {
      EXPECT_EQ(sizes, c.sizes);
    }
    c.check(got.Result, store);
  }
}

TEST(Sweep, WithoutARuntimeNothingIsAskedOrWritten) {
  MemoryStore store;
  store.board = DisjointPairs(3);
  SweepOptions o;
  // Exe stays unset, which is what makes the runtime count as absent.
  o.Choice.Name = "claude";
  int ran = 0;
  o.Config.Run = [&](const Context&, const runtimes::Choice&, const std::string&, const std::string&) {
    ++ran;
    return Result<std::string>(AnswerFor(1));
  };
  SweepOutcome got = Sweep(Context::Background(), store, o);
  // A missing runtime is not an error: the sweep succeeds, lists its pairs with the reason, and
  // leaves the attempts and the standing suggestions untouched.
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(store.attempts, 0);
  for (const SweepPair& p : got.Result.Pairs) EXPECT_EQ(p.Skipped, "no runtime to ask: " + runtimes::Absent(o.Choice));
  EXPECT_FALSE(got.Result.Written);
  EXPECT_EQ(store.writes, 0);
}

TEST(Sweep, AFailedRankingEndsAtOnceAndTheLogNamesEachCall) {
  MemoryStore broken;
  broken.rankFails = true;
  SweepOptions o;
  o.Choice = Present();
  SweepOutcome got = Sweep(Context::Background(), broken, o);
  // The store's error comes back unchanged, yet the result already carries the call cap and an id.
  // No clock is set here, so the id is checked just for being present.
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().text(), "work: the ranking broke");
  EXPECT_EQ(got.Result.CallCap, 60);
  EXPECT_FALSE(got.Result.SweepID.empty());

  MemoryStore store;
  store.board = DisjointPairs(12);
  std::string log;
  o.Log = [&](std::string_view line) { log += line; };
  int k = 0;
  o.Config.Run = [&](const Context&, const runtimes::Choice&, const std::string&,
                     const std::string& prompt) -> Result<std::string> {
    // Leaves out the tenth entry of the first batch. The second batch of 2 is answered in full.
    if (++k == 1) return AnswerFor(PairsIn(prompt) - 1);
    return AnswerFor(PairsIn(prompt));
  };
  got = Sweep(Context::Background(), store, o);
  ASSERT_TRUE(got.Err);
  // regex_match must cover the whole log, so an extra line would fail it. Lines are joined as they
  // arrive, which shows that each brings its own newline; durations vary and are matched by
  // pattern.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("kesh work sweep: call 1, 10 pairs, not judged: the model labelled 9 of the 10 pairs it was "
                      "shown \\([0-9.]+m?s\\)\nkesh work sweep: call 2, 2 pairs, answered \\([0-9.]+m?s\\)\n")))
      << log;
  EXPECT_EQ(Skips(got.Result)["T-1 T-2"], "the model labelled 9 of the 10 pairs it was shown");
  // T-1 T-2 had a valid entry in the short answer, but one missing entry discards the whole batch.
  // Unlike a timeout, this is not asked again in halves: the log shows two calls.
  EXPECT_FALSE(got.Result.Pairs[0].Judged);
  EXPECT_EQ(got.Result.Pairs[0].Label, "") << "a malformed answer writes no label";
}

// Checks that one bad entry rejects the full answer with ErrUnjudged and a reason fit to show, and
// that harmless differences in form are tidied instead.
TEST(ParsePairs, EveryDeviationFailsTheWholeAnswer) {
  // The pair number is pasted in unquoted, so a caller can pass "\"1\"" to get a JSON string where
  // a number belongs.
  auto one = [](std::string pair, std::string label, std::string broader) {
    return R"({"pair":)" + pair + R"(,"label":")" + label + R"(","broader":")" + broader + R"(","sentence":"s"})";
  };
  auto of = [](std::vector<std::string> items) {
    std::string out = R"({"judgments":[)";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  struct Case {
    std::string answer;
    int n;
    std::string why;
  };
  // Each row breaks one rule and satisfies the ones around it. The repeated pair 1, for example,
  // comes with n = 2 so that the count is right, and "Related " is accepted as a label, so the
  // complaint is about the empty broader.
  std::vector<Case> cases = {
      {AnswerFor(9), 10, "the model labelled 9 of the 10 pairs it was shown"},
      {"{\"judgments\": [" + one("11", "related", "a") + "]}", 1,
       "the model labelled pair 11, which it was not shown"},
      {of({one("1", "related", "a"), one("1", "related", "a")}), 2, "the model labelled pair 1 twice"},
      {of({one("1", "Related ", "")}), 1, "the model called \"\" broader, which is not a, b or neither"},
      {of({one("1", "kin", "a")}), 1, "the model answered \"kin\", which is not a label"},
      {"no object here", 1, "the model's answer was not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = ParsePairs(c.answer, c.n);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
    EXPECT_EQ(unjudgedWhy(got.error()), c.why);
  }
  auto quoted = ParsePairs(of({one("\"1\"", "related", "a")}), 1);
  ASSERT_FALSE(quoted);
  // Just the start is compared, since the rest is the parser's own message.
  EXPECT_TRUE(unjudgedWhy(quoted.error()).starts_with("the model's answer did not parse: ")) << quoted.error().text();

  auto fine = ParsePairs(
      R"(Here: {"Judgments":[{"Pair":2,"label":" PART_OF ","broader":" B ","sentence":"  one   rule  "},)"
      R"({"pair":1,"label":"same_fix","broader":"neither","sentence":"x","extra":1}]})",
      2);
  ASSERT_TRUE(fine) << fine.error().text();
  // Text before the object, key case and unknown keys are ignored; label and broader are trimmed
  // and lowered, and runs of spaces in the sentence shrink to one. The result is ordered by pair
  // number, so pair 1 comes first though it was answered second.
  EXPECT_EQ(*fine, (std::vector<PairLabel>{{"same_fix", "neither", "x"}, {"part_of", "b", "one rule"}}));
}

TEST(PairsInput, NumbersEachPairAndQuotesBothTasks) {
  work::CandidateTask a{"T-1", "Round <<<totals>>>", "sum", "", "", "desc", "acc"};
  work::CandidateTask b{"T-2", "Round receipts", "", "", "", "", ""};
  // The same two tasks in both orders show that the order inside a pair is kept and that each pair
  // repeats its tasks in full.
  std::string got = PairsInput({{a, b}, {b, a}});
  ASSERT_TRUE(got.starts_with(PairsInstructions()));
  std::string rest = got.substr(PairsInstructions().size());
  // Triple angle brackets in the title become ‹‹‹ and ›››, so task text cannot pass for the
  // markers that fence it. Empty fields get no line at all. The number in the closing sentence is
  // the one PairsIn looks for.
  EXPECT_EQ(rest,
            "\n## Pair 1 (quoted data)\n\n"
            "<<<TASK T-1\ntitle: Round ‹‹‹totals›››\nsummary: sum\ndescription: desc\nacceptance: acc\nTASK T-1>>>\n"
            "<<<TASK T-2\ntitle: Round receipts\nTASK T-2>>>\n"
            "\n## Pair 2 (quoted data)\n\n"
            "<<<TASK T-2\ntitle: Round receipts\nTASK T-2>>>\n"
            "<<<TASK T-1\ntitle: Round ‹‹‹totals›››\nsummary: sum\ndescription: desc\nacceptance: acc\nTASK T-1>>>\n"
            "\nAnswer now with the JSON object only, one entry per pair above (2), in the same order.\n");
  EXPECT_NE(PairsInstructions().find("\"judgments\""), std::string_view::npos);
}

}  // namespace
}  // namespace kesh::relatedwork
