/*
 * Pins the JSON of the run records and the arithmetic of the provenance tally. The two shapes of
 * Observed and RunPlan are tested from tables of named cases, each comparing the complete text,
 * and the full shape is decoded and compared with the original. The last test writes one session's
 * run and one child run, which together cover the flat lineage keys, the boxed parts and the keys
 * that stay when empty. MustJSON does the encoding throughout.
 */
#include "wire/run_records.h"

#include <gtest/gtest.h>

#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

// Whole seconds, so that records holding these times are equal to their decoded copies.
const Time kRunRecordsT = FromCivil(2026, 5, 1, 9, 30, 0);
// Half an hour later than the first time, so two time fields written in each other's place would
// change the expected text.
const Time kT2 = FromCivil(2026, 5, 1, 10, 0, 0);

// The choice between shapes depends on why. The first two inputs set it and expect the short
// object; the other two leave it empty and expect the full one.
TEST(ObservedTest, WritesOneOfTwoShapes) {
  Observed unread;
  unread.read_at = kRunRecordsT;
  unread.stale = true;
  unread.branch = "main";  // set, but not written beside why
  unread.ahead_count = 3;
  unread.dirty = true;
  unread.why = "no worktree seen";

  // read_at is left at zero to show that the short shape keeps the key as null, while stale, being
  // false, is absent.
  Observed zero_why;
  zero_why.final = true;
  zero_why.why = "could not read the folder";

  // Has no commits ahead, so its text must contain "ahead":[] and "ahead_count":0: the list is
  // neither omitted nor null. The empty handed_back and line are left out.
  Observed clean;
  clean.read_at = kRunRecordsT;
  clean.dir = "/w/r";
  clean.dir_by = "cwd";
  clean.branch = "fix";
  clean.dirty = true;
  clean.dirty_files = 2;
  clean.short_ = "0 ↑ · dirty · no tests";

  // Starts from the clean record and adds what that one lacks. short_ is not updated, so the
  // expected text still says "0 ↑" beside an ahead_count of 1: the encoder copies the phrase and
  // does not derive it.
  Observed full = clean;
  full.final = true;
  full.ahead = {ObservedCommit{"abc123", "Fix <it>"}};
  full.ahead_count = 1;
  full.last_test = ObservedTest{"go test ./...", kT2, "passed"};
  full.handed_back = "yes";
  full.line = "1 ahead · dirty";

  struct Case {
    const char* name;
    Observed in;
    std::string want;
  } cases[] = {
      {"why", unread, R"({"read_at":"2026-05-01T09:30:00Z","stale":true,"why":"no worktree seen"})"},
      {"why at zero", zero_why, R"({"read_at":null,"final":true,"why":"could not read the folder"})"},
      {"no commits", clean,
       R"({"read_at":"2026-05-01T09:30:00Z","final":false,"stale":false,"dir":"/w/r",)"
       R"("dir_by":"cwd","branch":"fix","ahead":[],"ahead_count":0,"dirty":true,)"
       R"("dirty_files":2,"short":"0 ↑ · dirty · no tests"})"},
      {"full", full,
       R"({"read_at":"2026-05-01T09:30:00Z","final":true,"stale":false,"dir":"/w/r",)"
       R"("dir_by":"cwd","branch":"fix","ahead":[{"sha":"abc123","subject":"Fix \u003cit\u003e"}],)"
       R"("ahead_count":1,"dirty":true,"dirty_files":2,"last_test":{"command":"go test ./...",)"
       R"("at":"2026-05-01T10:00:00Z","result":"passed"},"handed_back":"yes",)"
       R"("short":"0 ↑ · dirty · no tests","line":"1 ahead · dirty"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustJSON(c.in), c.want);
  }
  // The full shape loses nothing, so whole records can be compared.
  Result<Observed> back = json::Decode<Observed>(MustJSON(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
  // The short shape does lose data: branch, ahead_count and dirty were set but not written. The
  // checks are therefore limited to fields that the short object carries.
  back = json::Decode<Observed>(MustJSON(unread));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->why, "no worktree seen");
  EXPECT_TRUE(back->stale);
}

TEST(RunPlanTest, WritesOneOfTwoShapes) {
  // Apart from done, which is dropped, this plan has nothing but a reason. by, declared_at and
  // final are empty, zero and false, so each is omitted and why stands alone.
  RunPlan none;
  none.why = "no plan declared";
  none.done = 2;  // not written beside why

  // The same shape with its three other keys filled, which also fixes their order before why.
  RunPlan from_brief;
  from_brief.by = "brief";
  from_brief.declared_at = kRunRecordsT;
  from_brief.final = true;
  from_brief.why = "the plan names no parts";

  // A declared plan with no parts yet. done and total are written as 0, and parts and loose as [],
  // while counts, meta, fold and label are omitted.
  RunPlan empty;
  empty.by = "page";
  empty.declared_at = kRunRecordsT;
  empty.header = "Plan";

  RunPlan full;
  full.declared_at = kRunRecordsT;
  full.changed_at = kT2;
  full.final = true;
  full.done = 1;
  full.total = 2;
  full.header = "Ship it";
  // One count with the warning and one without: the second is expected as {"text":"2 parts"}, with
  // no warn key.
  full.counts = {PlanCount{"1 late", true}, PlanCount{"2 parts", false}};
  full.meta = {"from the brief"};
  full.fold = 1;
  full.label = "v1";
  PlanPart a;
  a.key = "a";
  a.title = "Write";
  a.state = "done";
  a.by = "commit";
  a.commits = {"abc"};
  a.at = kT2;
  a.line = "done";
  // Complements part a: its at stays zero and its by and commits empty, so those keys vanish,
  // while now, row and hover appear.
  PlanPart b;
  b.key = "b";
  b.title = "Test";
  b.state = "open";
  b.now = true;
  b.row = "b · Test";
  b.hover = "not started";
  full.parts = {a, b};
  // The first loose commit has an empty key, which is omitted; the second has "c", which is
  // written.
  full.loose = {PlanLoose{"def", "stray", ""}, PlanLoose{"fed", "named", "c"}};

  struct Case {
    const char* name;
    RunPlan in;
    std::string want;
  } cases[] = {
      {"why alone", none, R"({"why":"no plan declared"})"},
      {"why with by", from_brief,
       R"({"by":"brief","declared_at":"2026-05-01T09:30:00Z","final":true,)"
       R"("why":"the plan names no parts"})"},
      {"no parts", empty,
       R"({"by":"page","declared_at":"2026-05-01T09:30:00Z","final":false,"done":0,"total":0,)"
       R"("header":"Plan","parts":[],"loose":[]})"},
      {"full", full,
       R"({"declared_at":"2026-05-01T09:30:00Z","changed_at":"2026-05-01T10:00:00Z",)"
       R"("final":true,"done":1,"total":2,"header":"Ship it","counts":[{"text":"1 late",)"
       R"("warn":true},{"text":"2 parts"}],"meta":["from the brief"],"fold":1,"label":"v1",)"
       R"("parts":[{"key":"a","title":"Write","state":"done","by":"commit","commits":["abc"],)"
       R"("at":"2026-05-01T10:00:00Z","line":"done"},{"key":"b","title":"Test","state":"open",)"
       R"("now":true,"row":"b · Test","hover":"not started"}],"loose":[{"sha":"def",)"
       R"("subject":"stray"},{"sha":"fed","subject":"named","key":"c"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustJSON(c.in), c.want);
  }
  Result<RunPlan> back = json::Decode<RunPlan>(MustJSON(full));
  ASSERT_TRUE(back) << back.error().text();
  // Equality here also shows that omitted keys come back as their defaults, for example the zero
  // at and false now of the parts.
  EXPECT_EQ(*back, full);
}

// The expected tallies are given as declared, observed, derived, unknown and ratio. In the fourth
// row "observed_tool" is observed, "agent_rule" derived, and both "Stated" and "guess" unknown, so
// the ratio is 1 / 4 = 0.25.
TEST(AuthorityTest, TalliesProvenanceWordsByGroup) {
  struct Case {
    std::vector<std::string_view> words;
    Authority want;
  } cases[] = {
      {{"stated", "claim", "lineage", ""}, {1, 1, 1, 1, 0.5}},
      {{"binding", "stated", ""}, {2, 0, 0, 1, 2.0 / 3.0}},
      {{"identify", "owner_act", "spawn_call", "declared_edge"}, {4, 0, 0, 0, 1}},
      {{"observed_tool", "agent_rule", "Stated", "guess"}, {0, 1, 1, 2, 0.25}},
      {{}, {0, 0, 0, 0, 0}},  // nothing counted: no division by zero
  };
  for (const Case& c : cases) {
    // A fresh tally for each row, since Add accumulates. The row with no words leaves it untouched
    // and checks the initial zeros.
    Authority a;
    for (std::string_view w : c.words) a.Add(w);
    SCOPED_TRACE(MustJSON(a));
    EXPECT_EQ(a, c.want);
  }
  // Two declared words out of three give 2 / 3. This checks the written digits,
  // 0.6666666666666666, which the comparison of doubles above does not cover.
  Authority third;
  third.Add("binding");
  third.Add("stated");
  third.Add("");
  EXPECT_EQ(MustJSON(third),
            R"({"declared":2,"observed":0,"derived":0,"unknown":1,"ratio":0.6666666666666666})");
}

// Compares complete runs, so an added, moved or newly omitted key fails here. The first is a
// session's run still going on; the second is a finished child with lineage, a fix and unknown
// tokens.
TEST(RunTest, WritesTheGoldenRecord) {
  wire::Run r;
  r.agent_id = "agt_reviewer";
  // Stored in the lineage box, yet expected in the output between agent_id and id, as if it were a
  // plain field of the run.
  r.lineage.Edit().transcript_session = "ses_0123456789ab";
  r.id = "run_1";
  r.agent = "reviewer";
  r.agent_by = "binding";
  r.step = "tests";
  r.step_by = "stated";
  r.started_at = kRunRecordsT;
  r.state = "running";
  r.live = true;
  r.live_by = "its session is working";
  r.last_seen = kT2;
  r.tokens = Tokens{5, 6, 7, 8};
  r.tokens_known = true;
  r.outputs = 2;
  r.runtime = "claude_code";
  r.native_id = "n-1";
  // Both boxed records set why, so the expected text shows that the short shapes are also used
  // when they are nested in a run.
  r.observed = Observed{};
  r.observed.Edit().read_at = kRunRecordsT;
  r.observed.Edit().why = "no worktree seen";
  r.plan = RunPlan{};
  r.plan.Edit().why = "no plan declared";
  // 10:00 plus an hour gives the 11:00 in the expected at. The third time is zero and its key is
  // left out.
  r.eta = RunETA{"standing", kT2 + kHour, kRunRecordsT, Time{}, "", "", "done by 11:00", "11:00", ""};

  wire::Run child;
  child.id = "run_2";
  child.lineage.Edit().parent = "run_1";
  child.lineage.Edit().parent_agent = "";  // the launcher is known and has no agent name
  child.lineage.Edit().brief = "look";
  child.lineage.Edit().brief_truncated = true;
  child.started_at = kRunRecordsT;
  child.ended_at = kT2;
  child.state = "done";
  child.last_seen = kT2;
  // Set on the child alone: the first run leaves it false and its text has no open_waiting key.
  child.open_waiting = true;
  child.lineage.Edit().tokens_unknown_because = "a Codex child's tokens are not in its transcript";
  child.fix = "name the child";

  // mission_by was not set and is still written as an empty string, whereas the mission itself is
  // omitted. ended_at is null because the run has not ended.
  EXPECT_EQ(MustJSON(r),
            R"({"agent_id":"agt_reviewer","transcript_session":"ses_0123456789ab","id":"run_1",)"
            R"("agent":"reviewer","agent_by":"binding","mission_by":"","step":"tests",)"
            R"("step_by":"stated","started_at":"2026-05-01T09:30:00Z","ended_at":null,)"
            R"("state":"running","live":true,"live_by":"its session is working",)"
            R"("last_seen":"2026-05-01T10:00:00Z","tokens":{"input":5,"output":6,"cache_read":7,)"
            R"("cache_write":8},"tokens_known":true,"outputs":2,"runtime":"claude_code",)"
            R"("native_id":"n-1","observed":{"read_at":"2026-05-01T09:30:00Z",)"
            R"("why":"no worktree seen"},"plan":{"why":"no plan declared"},)"
            R"("eta":{"state":"standing","at":"2026-05-01T11:00:00Z",)"
            R"("stated_at":"2026-05-01T09:30:00Z","line":"done by 11:00","word":"11:00"}})");
  // Keys that survive without a value are visible here: three empty provenance words, live as
  // false, and a tokens object of zeros next to "tokens_known":false, which tells the reader that
  // the zeros are not measurements. The unset where, observed, plan and eta leave no trace.
  EXPECT_EQ(MustJSON(child),
            R"({"id":"run_2","parent":"run_1","parent_agent":"","agent_by":"","mission_by":"",)"
            R"("step_by":"","brief":"look","brief_truncated":true,)"
            R"("started_at":"2026-05-01T09:30:00Z","ended_at":"2026-05-01T10:00:00Z",)"
            R"("state":"done","live":false,"last_seen":"2026-05-01T10:00:00Z","open_waiting":true,)"
            R"("tokens":{"input":0,"output":0,"cache_read":0,"cache_write":0},)"
            R"("tokens_known":false,)"
            R"("tokens_unknown_because":"a Codex child's tokens are not in its transcript",)"
            R"("fix":"name the child"})");
}

}  // namespace
}  // namespace kesh::wire
