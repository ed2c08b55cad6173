/*
 * Pins the exact JSON of the watch, outputs and definitions records, the change key of outputs,
 * and the wording of two sentence builders. The golden tests fill a record, encode it with
 * MustJSON and compare the whole string, so field order, nulls and left-out fields are all part of
 * the contract. The outputs record is also decoded and compared with its source. TwoOutputs builds
 * a new value on every call, so a test can alter its copy and still compare with an unaltered one.
 */
#include "wire/topics_outputs.h"

#include <gtest/gtest.h>

#include "wire/topic_test_util.h"

namespace kesh::wire {
namespace {

// Half an hour separates the two times, so a row that uses both shows in the golden text if two
// time fields were swapped. They are written as UTC, 09:30:00Z and 10:00:00Z.
const Time kTopicsOutputsT = FromCivil(2026, 5, 1, 9, 30, 0);
const Time kTopicsOutputsT2 = FromCivil(2026, 5, 1, 10, 0, 0);

TEST(WatchTest, WritesTheGoldenRecord) {
  Watch w;
  w.observed_at = kTopicsOutputsT;
  // These initialisers are positional and follow the declaration order of Source. Swapping two
  // neighbouring strings or integers still compiles, and only the golden text shows it. The empty
  // string before 2 and 1 is `reason`, which is left out of the JSON when empty.
  w.sources = {Source{"transcripts:claude_code", "transcripts", "Claude Code", "claude_code",
                      "/h/.claude/projects", "readable", kTopicsOutputsT, "reading", "", 2, 1}};
  w.watching_since = kTopicsOutputsT - kHour;
  // The two periods cover both open ends: bp_1 goes on, so its zero `to` is written as null, and
  // bp_0 has a zero `from`, also null, with unbounded set. A false `ongoing` is still written,
  // while a false `unbounded` and an empty `source` are left out.
  w.blind_periods = {
      BlindPeriod{"bp_1", kTopicsOutputsT - kHour, Time{}, "the daemon was not running", "", 3600, true,
                  "not running since 08:30", false},
      BlindPeriod{"bp_0", Time{}, kTopicsOutputsT - 90 * kMinute, "source unreadable", "transcripts:codex",
                  1800, false, "codex unreadable", true}};
  w.blind_total = 2;
  // Set by hand as the sum of the two durations above, 3600 + 1800; encoding does not work it out.
  w.blind_s = 5400;
  w.retention_s = 604800;
  // `undetectable` stays empty on purpose: here an empty list is written as null, not as [] and
  // not left out.
  w.detectable = {"sessions"};
  EXPECT_EQ(MustJSON(w),
            R"({"observed_at":"2026-05-01T09:30:00Z","sources":[{"id":"transcripts:claude_code",)"
            R"("kind":"transcripts","label":"Claude Code","runtime":"claude_code",)"
            R"("path":"/h/.claude/projects","state":"readable","since":"2026-05-01T09:30:00Z",)"
            R"("detail":"reading","sessions":2,"live":1}],"watching_since":"2026-05-01T08:30:00Z",)"
            R"("blind_periods":[{"id":"bp_1","from":"2026-05-01T08:30:00Z","to":null,)"
            R"("cause":"the daemon was not running","duration_s":3600,"ongoing":true,)"
            R"("detail":"not running since 08:30"},{"id":"bp_0","from":null,)"
            R"("to":"2026-05-01T08:00:00Z","cause":"source unreadable","source":"transcripts:codex",)"
            R"("duration_s":1800,"ongoing":false,"detail":"codex unreadable","unbounded":true}],)"
            R"("blind_total":2,"blind_s":5400,"retention_s":604800,"detectable":["sessions"],)"
            R"("undetectable":null})");
}

// The first row fills most optional parts and the second leaves them unset, which shows the two
// ways of writing an absent value. In the second row agent, version, evidence and reviewed_at
// appear as null, while task, decision_check, verdict, family, in_review and producer vanish
// altogether.
Outputs TwoOutputs() {
  Output a;
  a.id = "out_0123456789ab";
  a.agent = "reviewer";
  a.agent_by = "session";
  a.session = "ses_0123456789ab";
  a.kind = "pull_request";
  a.ref = "https://github.com/o/r/pull/7";
  a.title = "Fix & test";
  a.task = OutputTask{"T-3", "Flaky test"};
  a.fresh = true;
  a.announced = true;
  a.detected = true;
  a.state = "announced_and_detected";
  a.version = OutputVersion{"commit", "abc123", ""};
  a.created_at = kTopicsOutputsT;
  a.observed_at = kTopicsOutputsT2;
  a.evidence = OutputEvidence{"tu_9", "ses_0123456789ab", kTopicsOutputsT, 41, "", "Bash", "gh pr create"};
  a.pr_state = "open";
  a.pr_url = "https://github.com/o/r/pull/7";
  // The trailing 1 and 0 are `aligned` and `other`. The zero is left out of the JSON here, unlike
  // the zeros in OutputCounts, which are written.
  a.decision_check = DecisionCheck{"conflicts", "mirel", {{"D-1", "reverses it", "api"}}, 1, 0};
  a.pr_reviewers = {"ann"};
  a.pr_reviewers_known = true;
  a.verdict = OutputVerdict{"approve", "ann", "", "", kTopicsOutputsT, "looks right"};
  a.pending = true;
  a.pending_because = "open pull request";
  a.class_ = "review";
  a.class_because = "an open pull request";
  a.family = OutputFamily{"fam_1", "Nightly reports", 4, "four reports", true};
  // An optional holding false is not the same as an unset one: this row writes "in_review":false,
  // and the second row has no such field.
  a.in_review = false;
  // Built by the real function, so a change to its wording breaks the golden record as well as the
  // table test at the end.
  a.not_in_review_because = NotInReviewAged(3);
  a.producer = OutputProducer{"cron:nightly", "nightly"};
  a.producer_total = 4;
  a.repositories = {RowRepository{"remote:https://github.com/o/r", "r", "worked_in", kTopicsOutputsT2}};
  a.whose = "mine";

  Output b;
  b.id = "out_ba9876543210";
  b.session = "ses_x";
  b.kind = "file";
  b.ref = "/w/notes.md";
  b.detected = true;
  b.state = "detected_only";
  b.created_at = kTopicsOutputsT;
  b.observed_at = kTopicsOutputsT;
  b.class_ = "working";
  b.class_because = "an unannounced working file";

  Outputs t;
  t.outputs = {a, b};
  // In declaration order, and in agreement with the rows: 2 in total, 1 detected only (the
  // second), 0 announced only, 1 pending (the first), 1 needing review, 0 documents, 0 routine, 1
  // working.
  t.counts = OutputCounts{2, 1, 0, 1, 1, 0, 0, 1};
  t.rows = 2;
  t.window = 50;
  t.rule = "newest first";
  t.scanned = OutputScan{3, 4, 5000, 86400, kTopicsOutputsT - 24 * kHour, "read 3 sessions"};
  t.fresh_window_hours = 24;
  return t;
}

TEST(OutputsTest, WritesTheGoldenRecord) {
  EXPECT_EQ(MustJSON(TwoOutputs()),
            R"({"outputs":[{"id":"out_0123456789ab","agent":"reviewer","agent_by":"session",)"
            R"("session":"ses_0123456789ab","kind":"pull_request",)"
            R"("ref":"https://github.com/o/r/pull/7","title":"Fix \u0026 test",)"
            R"("task":{"id":"T-3","title":"Flaky test"},"fresh":true,"announced":true,)"
            R"("detected":true,"state":"announced_and_detected",)"
            R"("version":{"kind":"commit","value":"abc123"},"created_at":"2026-05-01T09:30:00Z",)"
            R"("observed_at":"2026-05-01T10:00:00Z","evidence":{"tool_call_id":"tu_9",)"
            R"("session":"ses_0123456789ab","at":"2026-05-01T09:30:00Z","seq":41,"tool":"Bash",)"
            R"("detail":"gh pr create"},"pr_state":"open","pr_url":"https://github.com/o/r/pull/7",)"
            R"("decision_check":{"state":"conflicts","by":"mirel","conflicts":[{"with":"D-1",)"
            R"("why":"reverses it","section":"api"}],"aligned":1},"pr_reviewers":["ann"],)"
            R"("pr_reviewers_known":true,"reviewed":false,"reviewed_at":null,)"
            R"("verdict":{"verdict":"approve","by":"ann","at":"2026-05-01T09:30:00Z",)"
            R"("because":"looks right"},"pending":true,"pending_because":"open pull request",)"
            R"("class":"review","class_because":"an open pull request","family":{"id":"fam_1",)"
            R"("title":"Nightly reports","count":4,"said":"four reports","routine":true},)"
            R"("in_review":false,)"
            R"("not_in_review_because":"announced 3 days ago — a review is counted for a day",)"
            R"("producer":{"key":"cron:nightly","name":"nightly"},"producer_total":4,)"
            R"("repositories":[{"id":"remote:https://github.com/o/r","name":"r",)"
            R"("relation":"worked_in","last":"2026-05-01T10:00:00Z"}],"whose":"mine"},)"
            R"({"id":"out_ba9876543210","agent":null,"session":"ses_x","kind":"file",)"
            R"("ref":"/w/notes.md","announced":false,"detected":true,"state":"detected_only",)"
            R"("version":null,"created_at":"2026-05-01T09:30:00Z",)"
            R"("observed_at":"2026-05-01T09:30:00Z","evidence":null,"reviewed":false,)"
            R"("reviewed_at":null,"pending":false,"class":"working",)"
            R"("class_because":"an unannounced working file"}],"counts":{"total":2,)"
            R"("detected_only":1,"announced_only":0,"pending":1,"needs_review":1,"documents":0,)"
            R"("routine":0,"working":1},"rows":2,"window":50,"rule":"newest first",)"
            R"("scanned":{"sessions":3,"files":4,"bytes":5000,"horizon_s":86400,)"
            R"("since":"2026-04-30T09:30:00Z","detail":"read 3 sessions"},"fresh_window_hours":24})");
  // The round trip shows that what the encoder leaves out or writes as null comes back as the
  // default: the second row's missing title as an empty string, its null reviewed_at as a zero
  // time. Otherwise the memberwise comparison would fail.
  Result<Outputs> back = json::Decode<Outputs>(MustJSON(TwoOutputs()));
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
  // after a failed decode.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, TwoOutputs());
}

TEST(OutputsTest, KeyIgnoresObservationTimesOnly) {
  Outputs base = TwoOutputs();
  std::string key = MustKey(base);
  EXPECT_NE(key.find(R"("observed_at":null)"), std::string::npos);
  // observed_at and since are the only blanked fields; matching horizon_s along with it ties this
  // null to the scan's own since.
  EXPECT_NE(key.find(R"("horizon_s":86400,"since":null)"), std::string::npos);
  // Rows are patched by id, so the key must keep the same ids as the full JSON.
  EXPECT_EQ(IdsUnder(key, "outputs"), IdsUnder(MustJSON(base), "outputs"));

  Outputs later = TwoOutputs();
  // Each row moves by a different amount, so the equal keys below prove that both are blanked; the
  // search for a null above could be met by one row alone.
  later.outputs[0].observed_at += kHour;
  later.outputs[1].observed_at += 2 * kHour;
  later.scanned->since += kHour;
  EXPECT_EQ(MustKey(later), key);
  // Guards the check before it: the shifted times do reach the JSON, so the keys are not equal
  // merely because nothing changed.
  EXPECT_NE(MustJSON(later), MustJSON(base));

  // The times are still shifted here, but they do not count, so `reviewed` alone must change the
  // key.
  later.outputs[1].reviewed = true;
  EXPECT_NE(MustKey(later), key);
  Outputs unscanned = TwoOutputs();
  // Only the scan's since is ignored, not the scan itself; losing the whole object is a real
  // change.
  unscanned.scanned.reset();
  EXPECT_NE(MustKey(unscanned), key);

  TopicValue v = TopicValue::Of(base);
  EXPECT_TRUE(v.Steady());
  EXPECT_FALSE(v.TakesHeartbeats());
  EXPECT_EQ(Outputs::kPatchLevel, 2);
}

TEST(DefinitionsTest, WritesTheGoldenRecord) {
  Definitions d;
  // The second definition covers the empty cases: found_in becomes null, description and model are
  // left out, yet suggest_because is written even when empty. tracked_as is null for the first and
  // an agent id for the second.
  d.definitions = {
      Definition{"reviewer", "claude_code", "reviews code", "sonnet",
                 {"/h/.claude/agents/reviewer.md"}, "user", false, 12, kTopicsOutputsT - 7 * 24 * kHour, false,
                 std::nullopt, true, "ran 12 times this week"},
      Definition{"tester", "codex", "", "", {}, "git:/w/repo", true, 0, Time{}, true, "agt_tester",
                 false, ""}};
  d.counts = DefinitionCounts{2, 1, 1, 2};
  d.not_scanned = {NotScanned{"codex", "no codex folder"}};
  d.runs_seen_covers = "the last 7 days";
  EXPECT_EQ(MustJSON(d),
            R"({"definitions":[{"name":"reviewer","runtime":"claude_code",)"
            R"("description":"reviews code","model":"sonnet",)"
            R"("found_in":["/h/.claude/agents/reviewer.md"],"scope":"user","conflicting":false,)"
            R"("runs_seen":12,"runs_since":"2026-04-24T09:30:00Z","tracked":false,)"
            R"("tracked_as":null,"suggest":true,"suggest_because":"ran 12 times this week"},)"
            R"({"name":"tester","runtime":"codex","found_in":null,"scope":"git:/w/repo",)"
            R"("conflicting":true,"runs_seen":0,"runs_since":null,"tracked":true,)"
            R"("tracked_as":"agt_tester","suggest":false,"suggest_because":""}],)"
            R"("counts":{"total":2,"suggested":1,"tracked":1,"runtimes":2},"scanned":null,)"
            R"("not_scanned":[{"runtime":"codex","why":"no codex folder"}],)"
            R"("runs_seen_covers":"the last 7 days"})");
  // The golden text above covers an unset scan, written as null; this second encoding covers the
  // filled object.
  d.scanned = DefinitionScan{3, 7, "read 3 repositories"};
  EXPECT_NE(MustJSON(d).find(R"("scanned":{"repos":3,"files":7,"detail":"read 3 repositories"})"),
            std::string::npos);
}

TEST(OutputOrderRuleForTest, Table) {
  // Ends at an open bracket, so each expected text starts with the review cap itself, either a
  // number or "no cap".
  const std::string head =
      "four shelves, each with its own limit and none able to take another's places: pull "
      "requests that are open, or not yet known to be closed (";
  const std::string tail =
      ". Newest first by created_at inside every shelf, and newest first across them in this "
      "list";
  const std::string verified = "what Kesh verified on disk or saw itself";
  const std::string announced = "what an agent announced and Kesh cannot see";
  // The review cap picks the wording. 5 splits into 3 and 2 with the odd place going to the
  // verified half, 4 into 2 and 2, and 2 into 1 and 1 with a singular "place". 1 cannot be split
  // and has its own sentence, and 0 or less means no cap. The working cap is printed twice, for
  // working files and for everything else.
  struct Case {
    int64_t review, working;
    std::string want;
  } cases[] = {
      {5, 10,
       "5); everything else announced for review (5, filled half and half — 3 places guaranteed "
       "to " + verified + " and 2 to " + announced +
           ", the odd place going to the verified half; the places one half does not use go to "
           "the other); unannounced working files and documents (10); everything else (10)"},
      {2, 0,
       "2); everything else announced for review (2, filled half and half — 1 place guaranteed "
       "to " + verified + " and 1 to " + announced +
           "; the places one half does not use go to the other); unannounced working files and "
           "documents (no cap); everything else (no cap)"},
      {4, 1,
       "4); everything else announced for review (4, filled half and half — 2 places guaranteed "
       "to " + verified + " and 2 to " + announced +
           "; the places one half does not use go to the other); unannounced working files and "
           "documents (1); everything else (1)"},
      {1, 3,
       "1); everything else announced for review (1, too few places for two halves — the one "
       "place goes to " + verified + ", and to " + announced +
           " only when there is no such row to send); unannounced working files and documents "
           "(3); everything else (3)"},
      {0, -2,
       "no cap); everything else announced for review (no cap, so both halves are sent in "
       "full); unannounced working files and documents (no cap); everything else (no cap)"},
      {-1, 7,
       "no cap); everything else announced for review (no cap, so both halves are sent in "
       "full); unannounced working files and documents (7); everything else (7)"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its caps, such as "5/10", since the long sentences are hard to tell
    // apart.
    SCOPED_TRACE(std::to_string(c.review) + "/" + std::to_string(c.working));
    EXPECT_EQ(OutputOrderRuleFor(c.review, c.working), head + c.want + tail);
  }
}

TEST(NotInReviewAgedTest, Table) {
  // Only 1 takes the singular "day". 0 is plural, and 21 would catch a rule that looked at the
  // last digit alone.
  struct Case {
    int64_t days;
    std::string want;
  } cases[] = {
      {1, "announced 1 day ago — a review is counted for a day"},
      {3, "announced 3 days ago — a review is counted for a day"},
      {0, "announced 0 days ago — a review is counted for a day"},
      {21, "announced 21 days ago — a review is counted for a day"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotInReviewAged(c.days), c.want) << c.days;
}

}  // namespace
}  // namespace kesh::wire
