/*
 * Checks Join by building small inputs by hand and comparing the words, states and counts it
 * returns. Inputs start from Base, which fixes the zone to UTC so that clock words match the hours
 * given to At, and each test then sets the fields it is about. Commit lists are written newest
 * first, the order Join expects. Tables cover the tick evidence, the header rules and the fold;
 * the other tests cover the JSON form, the cap on loose commits, and the small helpers around
 * Join.
 */
#include "runplan/progress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace kesh::runplan {
namespace {

// 14:00 UTC on 1 March 2026, plus minutes.
Time At(int hour, int minute) { return FromCivil(2026, 3, 1, hour, minute); }

// Parts keep the order of the keys, which is also the order of the parts in the record, so tests
// can index them by position.
Plan MakePlan(std::vector<std::string> keys) {
  Plan p;
  for (std::string& k : keys) p.Parts.push_back({k, "title of " + k});
  return p;
}

// Without values a commit names no part, so Join files it as loose.
observed::CommitParts Commit(std::string sha, std::string subject, Time at,
                             std::vector<std::string> values = {}) {
  return {std::move(sha), std::move(subject), at, std::move(values)};
}

// Times stay zero and both flags false, so with nothing more set the header is the bare count,
// such as "0 of 2".
Inputs Base(std::vector<std::string> keys) {
  Inputs in;
  in.Plan = MakePlan(std::move(keys));
  in.By = "brief";
  in.Loc = TimeZone::UTC();
  return in;
}

// One part is closed, one begun and in hand, one untouched, and one commit names nothing. The
// begun part shows its commit's time, 14:20, and not 14:15, when it was taken in hand. The loose
// commit is missing from the header because the declared time ranks above it.
TEST(PlanJoin, WorkedCase) {
  Inputs in = Base({"schema", "api", "docs"});
  in.DeclaredAt = At(13, 58);
  in.Commits = {Commit("c3c3c3c", "api: handlers", At(14, 20), {"api wip"}),
                Commit("b2b2b2b", "notes", At(14, 10)),
                Commit("a1a1a1a", "schema: tables", At(14, 2), {"schema"})};
  in.InHand = "api";
  in.InHandAt = At(14, 15);

  wire::RunPlan want;
  want.by = "brief";
  want.declared_at = At(13, 58);
  want.done = 1;
  want.total = 3;
  want.header = "1 of 3 · declared 13:58";
  // The api part is tallied as in hand and therefore not as begun, so there is no begun chip.
  want.counts = {{"1 of 3 done", false}, {"1 in hand", false}, {"1 not yet", false}};
  want.meta = {"declared 13:58"};
  want.label = "3 parts";
  want.parts = {
      {.key = "schema", .title = "title of schema", .state = "done", .by = "commit",
       .commits = {"a1a1a1a"}, .at = At(14, 2), .line = "a1a1a1a 14:02", .row = "14:02",
       .hover = "done by commit · a1a1a1a 14:02"},
      {.key = "api", .title = "title of api", .state = "wip", .commits = {"c3c3c3c"},
       .at = At(14, 20), .now = true, .line = "in hand · wip c3c3c3c 14:20", .row = "14:20",
       .hover = "in hand · wip c3c3c3c 14:20"},
      {.key = "docs", .title = "title of docs", .state = "open"},
  };
  want.loose = {{"b2b2b2b", "notes", ""}};
  const wire::RunPlan got = Join(in);
  EXPECT_EQ(got, want);

  // The same record as the runs topic carries it.
  Result<std::string> json = json::Encode(got);
  // The text is dereferenced next, so a failed encoding has to end the test here.
  ASSERT_TRUE(json) << json.error().text();
  // Some fields at their defaults are left out of the text, such as a chip's false warning flag or
  // the empty commit list of docs, but final is written even when false.
  EXPECT_EQ(*json,
            R"({"by":"brief","declared_at":"2026-03-01T13:58:00Z","final":false,"done":1,)"
            R"("total":3,"header":"1 of 3 · declared 13:58","counts":[{"text":"1 of 3 done"},)"
            R"({"text":"1 in hand"},{"text":"1 not yet"}],"meta":["declared 13:58"],)"
            R"("label":"3 parts","parts":[{"key":"schema","title":"title of schema",)"
            R"("state":"done","by":"commit","commits":["a1a1a1a"],"at":"2026-03-01T14:02:00Z",)"
            R"("line":"a1a1a1a 14:02","row":"14:02","hover":"done by commit · a1a1a1a 14:02"},)"
            R"({"key":"api","title":"title of api","state":"wip","commits":["c3c3c3c"],)"
            R"("at":"2026-03-01T14:20:00Z","now":true,"line":"in hand · wip c3c3c3c 14:20",)"
            R"("row":"14:20","hover":"in hand · wip c3c3c3c 14:20"},{"key":"docs",)"
            R"("title":"title of docs","state":"open"}],"loose":[{"sha":"b2b2b2b",)"
            R"("subject":"notes"}]})");
}

// Two values of one commit match the part. The closing one decides the state although the wip one
// comes first, and the SHA is listed once.
TEST(PlanJoin, OneCommitBothWipAndClosed) {
  Inputs in = Base({"api"});
  in.Commits = {Commit("abc1234", "api", At(14, 0), {"api wip", "API", "api"})};
  wire::RunPlan got = Join(in);
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].state, "done");
  EXPECT_EQ(got.parts[0].by, "commit");
  EXPECT_EQ(got.parts[0].commits, std::vector<std::string>{"abc1234"});
  EXPECT_EQ(got.parts[0].line, "abc1234 14:00");
  // "API" names no part of the plan, but the commit names one, so it is not loose.
  EXPECT_TRUE(got.loose.empty());
}

// The wip commit at 14:30 is newer than the closing one, yet the part stays done and shows 14:20.
// That is the newest closing time: the 14:10 of the oldest commit was overwritten on the way, and
// the wip time is kept apart.
TEST(PlanJoin, CommitsRunOldestFirstAndTheNewestTimesWin) {
  Inputs in = Base({"api"});
  in.Commits = {Commit("ccc", "", At(14, 30), {"api wip"}), Commit("bbb", "", At(14, 20), {"api"}),
                Commit("aaa", "", At(14, 10), {"api", "api"})};
  wire::RunPlan got = Join(in);
  EXPECT_EQ(got.parts[0].commits, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
  EXPECT_EQ(got.parts[0].at, At(14, 20));
  EXPECT_EQ(got.parts[0].line, "aaa + bbb + ccc 14:20");
}

// Each row gives one tick for the only part. The branch commits carry no part values, so the tick
// is the sole evidence and the commits serve only to be matched by SHA.
TEST(PlanJoin, TicksTable) {
  // Upper case and ten characters let the rows try letter case and a prefix in both directions.
  // The commit abc is present so that the three-character tie fails by its length and not for want
  // of a commit.
  const std::vector<observed::CommitParts> branch = {Commit("DEADBEEF12", "x", At(14, 0)),
                                                     Commit("abc", "y", At(13, 0))};
  struct Case {
    std::string name;
    outputs::DoneRecord tick;
    Time test_passed;
    std::string state, line, row;
    std::vector<std::string> commits;
  };
  const std::vector<Case> cases = {
      {"a tie to a commit on the branch",
       {.Key = "k", .Commit = " deadbeef ", .At = At(15, 0), .By = "launcher"}, {}, "done",
       "tied by launcher DEADBEEF12 15:00", "15:00", {"DEADBEEF12"}},
      {"a longer SHA than the branch lists",
       {.Key = "k", .Commit = "deadbeef1234567", .At = At(15, 0), .By = "launcher"}, {}, "done",
       "tied by launcher DEADBEEF12 15:00", "15:00", {"DEADBEEF12"}},
      {"a tie of 3 characters never matches",
       {.Key = "k", .Commit = "abc", .At = At(15, 0), .By = "launcher"}, {}, "stated_not_seen",
       "stated by launcher · commit not on branch 15:00", "not seen 15:00", {}},
      {"a tie to a commit not on the branch",
       {.Key = "k", .Commit = "0123456", .At = At(15, 0), .By = "launcher"}, {}, "stated_not_seen",
       "stated by launcher · commit not on branch 15:00", "not seen 15:00", {}},
      {"a tick seen by a test that passed before it", {.Key = "k", .At = At(15, 0), .By = "run"},
       At(14, 59), "stated_seen", "stated · seen 15:00", "15:00", {}},
      {"a tick at the test's own time", {.Key = "k", .At = At(15, 0), .By = "run"}, At(15, 0),
       "stated_seen", "stated · seen 15:00", "15:00", {}},
      {"a tick the test passed only after", {.Key = "k", .At = At(15, 0), .By = "run"},
       At(15, 1), "stated_not_seen", "stated · not seen 15:00", "not seen 15:00", {}},
      {"a tick without any passing test", {.Key = "k", .At = At(15, 0), .By = "run"}, {},
       "stated_not_seen", "stated · not seen 15:00", "not seen 15:00", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = Base({"k"});
    in.Commits = branch;
    in.Ticks = {c.tick};
    in.TestPassedAt = c.test_passed;
    wire::RunPlan got = Join(in);
    const wire::PlanPart& p = got.parts[0];
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.line, c.line);
    // Only a part closed by a commit gets a longer hover; the ones here repeat the line.
    EXPECT_EQ(p.hover, c.line);
    EXPECT_EQ(p.row, c.row);
    EXPECT_EQ(p.by, c.tick.By);
    EXPECT_EQ(p.at, c.tick.At);
    EXPECT_EQ(p.commits, c.commits);
    // Holds for every row, since a part stated but not seen counts as done too.
    EXPECT_EQ(got.done, 1);
  }
}

// Two ticks share 15:00 and the later in the list wins. The 14:00 tick stands last and still
// loses, so position decides only between equal times. The tick for zz is the newest of all but
// belongs to no part of the plan.
TEST(PlanJoin, TheNewestTickWinsAndTicksForNoPartDrop) {
  Inputs in = Base({"k"});
  in.Ticks = {{.Key = "k", .At = At(15, 0), .By = "first"},
              {.Key = "zz", .At = At(16, 0), .By = "elsewhere"},
              {.Key = "k", .At = At(15, 0), .By = "second"},
              {.Key = "k", .At = At(14, 0), .By = "older"}};
  wire::RunPlan got = Join(in);
  EXPECT_EQ(got.parts[0].by, "second");
  // The same part is counted twice on purpose: as done, and as stated without a passing test.
  EXPECT_EQ(got.header, "1 of 1 · 1 stated, not seen");
  EXPECT_EQ(got.counts, (std::vector<wire::PlanCount>{{"1 of 1 done", false},
                                                      {"1 stated, not seen", true}}));
}

// One set of inputs grows step by step: a part in hand without a time, then with one, then a wip
// commit for the other part.
TEST(PlanJoin, InHandWords) {
  Inputs in = Base({"a", "b"});
  in.InHand = "b";
  wire::RunPlan got = Join(in);
  EXPECT_EQ(got.parts[1].state, "in_hand");
  EXPECT_TRUE(got.parts[1].now);
  EXPECT_EQ(got.parts[1].line, "in hand");
  // With no time known there is no clock word to show, so the row stays empty.
  EXPECT_EQ(got.parts[1].row, "");
  in.InHandAt = At(9, 7);
  got = Join(in);
  EXPECT_EQ(got.parts[1].line, "in hand 09:07");
  EXPECT_EQ(got.parts[1].row, "09:07");
  EXPECT_EQ(got.parts[1].at, At(9, 7));

  // A part begun by a wip commit while another is in hand is begun, not now.
  in.Commits = {Commit("f00d", "", At(9, 0), {"a wip"})};
  got = Join(in);
  EXPECT_EQ(got.parts[0].line, "wip f00d 09:00");
  EXPECT_FALSE(got.parts[0].now);
  // Part a is begun and part b in hand, which leaves nothing for "not yet", and a count of zero
  // gives no chip.
  EXPECT_EQ(got.counts, (std::vector<wire::PlanCount>{
                            {"0 of 2 done", false}, {"1 in hand", false}, {"1 begun", false}}));
}

// Twelve parts are not above the limit, a lead of one is too short, and 15 of 15 leaves nothing
// outside the fold. Thirteen parts with two finished is the smallest plan that folds. In the last
// row the third part is only stated, which ends the lead at 2.
TEST(PlanJoin, Fold) {
  struct Case {
    size_t parts;
    size_t done;
    bool last_not_seen;  // the last finished part only ticked, with no test seen
    int64_t fold;
  };
  const std::vector<Case> cases = {
      {15, 3, false, 3}, {12, 3, false, 0}, {15, 1, false, 0},
      {15, 15, false, 0}, {13, 2, false, 2}, {15, 3, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.done, c.parts));
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.parts; ++i) keys.push_back(fmt::format("p{}", i));
    Inputs in = Base(keys);
    // Each commit goes in at the front to keep the list newest first: sha2 at 10:02 ends up before
    // sha1 at 10:01.
    for (size_t i = 0; i < c.done; ++i)
      in.Commits.insert(in.Commits.begin(),
                        Commit(fmt::format("sha{}", i), "", At(10, i), {keys[i]}));
    if (c.last_not_seen) {
      // The front commit is the one that closed the last finished part. With it gone the tick is
      // that part's only evidence, and without a passing test it is not seen.
      in.Commits.erase(in.Commits.begin());
      in.Ticks = {{.Key = keys[c.done - 1], .At = At(11, 0)}};
    }
    EXPECT_EQ(Join(in).fold, c.fold);
  }
}

// Of commits 25 down to 1 the newest twenty are kept, s25 to s06, while the header still counts
// all 25. No declared time is set, as the header would show that instead.
TEST(PlanJoin, TwentyFiveLooseCommits) {
  Inputs in = Base({"a", "b"});
  for (int i = 25; i >= 1; --i)
    in.Commits.push_back(Commit(fmt::format("s{:02d}", i), fmt::format("commit {}", i), At(10, i),
                                i == 25 ? std::vector<std::string>{"zz", "yy wip"}
                                        : std::vector<std::string>{}));
  wire::RunPlan got = Join(in);
  ASSERT_EQ(got.loose.size(), 20u);
  // Commit 25 names two keys outside the plan, and only the first is reported.
  EXPECT_EQ(got.loose.front(), (wire::PlanLoose{"s25", "commit 25", "zz"}));
  EXPECT_EQ(got.loose.back(), (wire::PlanLoose{"s06", "commit 6", ""}));
  EXPECT_EQ(got.header, "0 of 2 · 25 commits not tied to a part");
  // Leaves s25 alone, which brings out the singular form.
  in.Commits.resize(1);
  EXPECT_EQ(Join(in).header, "0 of 2 · 1 commit not tied to a part");
}

// The header shows one rule, the first that holds, while meta lists every word that applies. So
// "plan changed" hides the declared time in the header, yet both stand in meta.
TEST(PlanJoin, HeaderTable) {
  struct Case {
    std::string name;
    bool final, handed_back;
    Time final_at, changed_at, declared_at;
    bool all_done;
    std::string header;
    std::vector<std::string> meta;
  };
  // The three times run final, changed, declared, and {} is a zero time, meaning unknown.
  const std::vector<Case> cases = {
      {"handed back with parts open", false, true, {}, {}, At(9, 0), false,
       "handed back · 2 parts open", {"declared 09:00", "handed back"}},
      {"handed back with all done takes the next rule", false, true, {}, {}, At(9, 0), true,
       "2 of 2", {"declared 09:00", "handed back"}},
      {"final", true, false, {}, {}, {}, false, "0 of 2 · final reading", {"final reading"}},
      {"final at a time", true, false, At(18, 5), At(12, 0), {}, false,
       "0 of 2 · final reading 18:05", {"plan changed 12:00", "final reading 18:05"}},
      {"plan changed", false, false, {}, At(12, 0), At(9, 0), false, "0 of 2 · plan changed 12:00",
       {"declared 09:00", "plan changed 12:00"}},
      {"declared", false, false, {}, {}, At(9, 0), false, "0 of 2 · declared 09:00",
       {"declared 09:00"}},
      {"all done and declared", false, false, {}, {}, At(9, 0), true, "2 of 2", {"declared 09:00"}},
      {"nothing", false, false, {}, {}, {}, false, "0 of 2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = Base({"a", "b"});
    in.Final = c.final;
    in.HandedBack = c.handed_back;
    in.FinalAt = c.final_at;
    in.ChangedAt = c.changed_at;
    in.DeclaredAt = c.declared_at;
    // Set on every row, so the check of now below shows that an ended run, or a finished part,
    // clears it.
    in.InHand = "a";
    // One commit with two values closes both parts.
    if (c.all_done) in.Commits = {Commit("x1", "", At(10, 0), {"a", "b"})};
    wire::RunPlan got = Join(in);
    EXPECT_EQ(got.header, c.header);
    EXPECT_EQ(got.meta, c.meta);
    EXPECT_EQ(got.final, c.final);
    // A final or handed-back run has no part in hand.
    const bool ended = c.final || c.handed_back;
    EXPECT_EQ(got.parts[0].now, !ended && !c.all_done);
  }
}

TEST(PlanJoin, PluralAndNotRead) {
  EXPECT_EQ(Plural(0, "part"), "0 parts");
  EXPECT_EQ(Plural(1, "part"), "1 part");
  EXPECT_EQ(Plural(40, "commit"), "40 commits");

  // A real failure from a block without its end tag, whose sentence must arrive in why unaltered.
  Error failure = ParseBlock("<kesh-plan>\n").error();
  wire::RunPlan got = NotRead("page", At(9, 0), failure);
  // Comparing the whole record also shows that the header, counts and parts stay at their
  // defaults.
  EXPECT_EQ(got, (wire::RunPlan{.by = "page", .declared_at = At(9, 0),
                                .why = "plan not read: the block has no </kesh-plan>"}));
}

// A null observation must change nothing, a passed test sets its time, and a failed one leaves the
// time at zero.
TEST(PlanJoin, FromObserved) {
  Inputs in = Base({"a"});
  in.FromObserved(nullptr);
  EXPECT_EQ(in.FinalAt, Time{});

  wire::Observed o;
  o.read_at = At(17, 0);
  o.handed_back = "yes";
  o.last_test = wire::ObservedTest{.command = "make test", .at = At(16, 0), .result = "passed"};
  in.FromObserved(&o);
  EXPECT_EQ(in.TestPassedAt, At(16, 0));
  EXPECT_TRUE(in.HandedBack);
  EXPECT_EQ(in.FinalAt, At(17, 0));

  // Fresh inputs are needed here: a failed test writes no time, so the first ones would still hold
  // 16:00.
  Inputs failed = Base({"a"});
  o.last_test->result = "failed";
  // Only the exact word "yes" sets the flag.
  o.handed_back = "not_readable";
  failed.FromObserved(&o);
  EXPECT_EQ(failed.TestPassedAt, Time{});
  EXPECT_FALSE(failed.HandedBack);
}

}  // namespace
}  // namespace kesh::runplan
