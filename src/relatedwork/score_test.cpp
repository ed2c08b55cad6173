/*
 * Checks scoring from both ends: saved files compared with a complete expected report, and small
 * generated boards that land on or beside the pass bars. Board builds a key and a matching sweep
 * in memory, so a case needs only a few counts. The remaining tests cover the saved record's round
 * trip, the comparison of filing times, the ordinals and the errors for unusable keys.
 */
#include "relatedwork/score.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace kesh::relatedwork {
namespace {

// A file that cannot be opened gives an empty string and no error here; the mismatch shows up
// later, in the decoding or the comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Data(const std::string& name) { return std::string(KESH_RELATEDWORK_TESTDATA) + "/" + name; }

SweepResult SavedSweep() {
  auto got = json::Decode<SweepResult>(Slurp(Data("score_sweep.json")));
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. The empty sweep below lets the caller go on after the recorded failure.
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : SweepResult{};
}

TEST(Score, TheSavedSweepAgainstTheKeyReadsAsKept) {
  auto key = LoadKey(Data("score_key.json"));
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_EQ(key->Folds.size(), 6u);
  EXPECT_EQ(key->Folds[4].Survivor, "T-15") << "key names in any case";
  Report r = Score(*key, SavedSweep());
  std::string want = Slurp(Data("score_expected.txt"));
  // Compares the full text, so any change to a heading, wording or sort order needs the expected
  // file updated as well.
  EXPECT_EQ(r.Text(), want);
  EXPECT_EQ(r.Scorable, 5);
  EXPECT_EQ(r.Hits, 2);
  EXPECT_EQ(r.StrictHits, 1);
  EXPECT_EQ(r.Proposed, 4);
  EXPECT_EQ(r.Correct, 2);
  // Both bars are missed: recall 2 of 5 gives 24 against 50, precision 2 of 4 gives 20 against 36.
  EXPECT_FALSE(r.Pass);
}

TEST(Score, TheRecordWrittenAndReadBackScoresTheSame) {
  auto key = LoadKey(Data("score_key.json"));
  ASSERT_TRUE(key);
  SweepResult saved = SavedSweep();
  auto text = json::Encode(saved);
  ASSERT_TRUE(text);
  auto back = json::Decode<SweepResult>(*text);
  ASSERT_TRUE(back) << back.error().text();
  // Compares the two reports as text, so a field lost in the round trip is noticed if it affects a
  // printed line.
  EXPECT_EQ(Score(*key, *back).Text(), Score(*key, saved).Text());
  EXPECT_NE(text->find(R"("rank_ab":1)"), std::string::npos);
  EXPECT_EQ(text->find(R"("cut")"), std::string::npos) << "false flags are left out";

  auto report = json::Encode(Score(*key, saved));
  ASSERT_TRUE(report);
  // Holds the field order as well as the names: SweepID and Repository must open the record, and
  // the check below wants the three verdicts to close it.
  EXPECT_TRUE(report->starts_with(R"({"SweepID":"sweep-20260610T120000Z","Repository":"github.com/octo/app",)"))
      << *report;
  EXPECT_NE(report->find(R"("RecallOK":false,"PrecisionOK":false,"Pass":false})"), std::string::npos) << *report;
}

// k key folds, c of them proposed as the key has them, and f false folds.
std::pair<Key, SweepResult> Board(int k, int c, int f, int retries) {
  // The key's source stays empty, so filedAfter finds no time to compare with and the f extra
  // folds count as false, not as new. No pairs are recorded either, so the lines use the wording
  // for tasks without a direct link.
  Key key;
  SweepResult s;
  s.Retries = retries;
  s.CallCap = 60;
  auto open = [&](const std::string& id) { s.Open.push_back(work::SweepTask{id, "a", "t", "ready", ""}); };
  for (int i = 1; i <= k; ++i) {
    // Fold i takes two neighbouring numbers: i = 1 gives T-2 and T-3, i = 2 gives T-4 and T-5.
    std::string sv = "T-" + std::to_string(2 * i), m = "T-" + std::to_string(2 * i + 1);
    key.Folds.push_back(KeyFold{sv, {m}, "", "", ""});
    open(sv);
    open(m);
    // Key folds after the first c stay open but are not proposed, so they become the misses.
    if (i <= c) {
      work::Suggestion g;
      g.Kind = "fold";
      g.Survivor = sv;
      g.Members.push_back(work::SuggestionMember{m, "a", "same_fix", "", "", sv, 0.5});
      s.Folds.push_back(g);
    }
  }
  for (int i = 1; i <= f; ++i) {
    // Starts at T-1002 and T-1003, clear of the key's tasks as long as k stays at 500 or less.
    std::string sv = "T-" + std::to_string(1000 + 2 * i), m = "T-" + std::to_string(1001 + 2 * i);
    open(sv);
    open(m);
    work::Suggestion g;
    g.Kind = "fold";
    g.Survivor = sv;
    g.Members.push_back(work::SuggestionMember{m, "a", "same_fix", "", "", sv, 0.5});
    s.Folds.push_back(g);
  }
  return {key, s};
}

TEST(Score, TheBars) {
  struct Case {
    int k, c, f, retries;
    std::string recall, precision, verdict, calls;
  };
  // The rows sit at the edges: 5 of 6 and 9 of 10 meet their bars exactly, 4 of 5 and 8 of 9 fall
  // just short. In the last row nothing is proposed, and 0 of 0 must read as below. Retries of 0,
  // 1 and 2 cover the singular and plural wording.
  std::vector<Case> cases = {
      {6, 5, 0, 0, "fold recall 5/6 by group (5 strict, with the key's survivor) — bar 10 of 12: met",
       "fold precision 5/5 — bar 9 in 10: met", "PASS", "0 of 60 calls, 0 of them retries of a timed-out call"},
      {5, 4, 0, 1, "fold recall 4/5 by group (4 strict, with the key's survivor) — bar 10 of 12: below",
       "fold precision 4/4 — bar 9 in 10: met", "BELOW THE BAR", "0 of 60 calls, 1 of them a retry of a timed-out call"},
      {9, 9, 1, 2, "fold recall 9/9 by group (9 strict, with the key's survivor) — bar 10 of 12: met",
       "fold precision 9/10 — bar 9 in 10: met", "PASS", "0 of 60 calls, 2 of them retries of a timed-out call"},
      {8, 8, 1, 0, "fold recall 8/8 by group (8 strict, with the key's survivor) — bar 10 of 12: met",
       "fold precision 8/9 — bar 9 in 10: below", "BELOW THE BAR", ""},
      {1, 0, 0, 0, "fold recall 0/1 by group (0 strict, with the key's survivor) — bar 10 of 12: below",
       "fold precision 0/0 — bar 9 in 10: below", "BELOW THE BAR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recall);
    auto [key, sweep] = Board(c.k, c.c, c.f, c.retries);
    std::string text = Score(key, sweep).Text();
    // The line breaks on both sides demand a whole line, so extra words before or after the
    // expected text fail the check.
    EXPECT_NE(text.find("\n" + c.recall + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.precision + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.verdict + "\n"), std::string::npos) << text;
    // An empty calls text means the row leaves that line unchecked.
    if (!c.calls.empty()) {
      EXPECT_NE(text.find(c.calls), std::string::npos) << text;
    }
  }
  // Goes straight to Score with a key without folds, which LoadKey would have refused.
  auto [key, sweep] = Board(0, 0, 0, 0);
  Report none = Score(key, sweep);
  EXPECT_FALSE(none.RecallOK) << "0/0 is below";
  EXPECT_NE(none.Text().find("\nHits (0)\n\nMisses (0)\n\nFalse folds (0)\n"), std::string::npos) << none.Text();
}

// The teens 11 to 13 and 111 must take "th", while 21 and 101 go by their last digit.
TEST(Score, Ordinals) {
  std::vector<std::pair<int, std::string>> cases = {{0, "—"},    {1, "1st"},   {2, "2nd"},   {3, "3rd"},
                                                    {4, "4th"},  {11, "11th"}, {12, "12th"}, {13, "13th"},
                                                    {21, "21st"}, {101, "101st"}, {111, "111th"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(ordinal(n), want) << n;
}

TEST(Score, FiledAfterADateOnlyKeyStartsAtTheNextDay) {
  Key key;
  key.Source.Written = "2026-06-01";
  std::map<std::string, std::string> created = {{"T-1", "2026-06-01T23:59:59Z"},
                                                {"T-2", "2026-06-02T00:00:00.000000000Z"},
                                                {"T-3", "not a time"}};
  EXPECT_EQ(key.filedAfter("T-1", "T-2", created), (std::vector<std::string>{"T-2 (filed 2026-06-02 00:00Z)"}));
  // T-3 has an unreadable time and T-4 is not in the map; both are passed over.
  EXPECT_TRUE(key.filedAfter("T-3", "T-4", created).empty());
  // With its offset this is 21:00Z, so T-1, filed at 23:59:59Z, now counts as later although the
  // date alone left it out.
  key.Source.WrittenAt = "2026-06-01T23:00:00+02:00";
  EXPECT_EQ(key.filedAfter("T-1", "T-2", created),
            (std::vector<std::string>{"T-1 (filed 2026-06-01 23:59Z)", "T-2 (filed 2026-06-02 00:00Z)"}));
  EXPECT_EQ(key.keyWritten(), "2026-06-01T23:00:00+02:00");
  key.Source.WrittenAt = "soon";
  EXPECT_EQ(key.filedAfter("T-1", "T-2", created), (std::vector<std::string>{"T-2 (filed 2026-06-02 00:00Z)"}))
      << "an unreadable moment falls back to the date";
}

TEST(LoadKey, Refusals) {
  kesh::testing::TempDir dir;
  std::string missing = dir.Sub("absent.json");
  auto none = LoadKey(missing);
  ASSERT_FALSE(none);
  // Only the prefix is compared, because the rest of the message comes from the failed read.
  EXPECT_TRUE(none.error().text().starts_with("reading the answer key: ")) << none.error().text();

  std::string bad = dir.Sub("bad.json"), empty = dir.Sub("empty.json"), nofolds = dir.Sub("nofolds.json");
  // The text breaks off inside the list, so decoding fails before the folds can be counted.
  std::ofstream(bad) << "{\"folds\": [";
  std::ofstream(empty) << R"({"source": {"plan": "p"}, "folds": []})";
  std::ofstream(nofolds) << R"({"related": []})";
  auto unread = LoadKey(bad);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().text().starts_with("the answer key " + bad + " does not read: ")) << unread.error().text();
  // An empty list and an absent one must give the same message.
  for (const std::string& p : {empty, nofolds}) {
    auto got = LoadKey(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "the answer key " + p + " names no folds");
  }
}

}  // namespace
}  // namespace kesh::relatedwork
