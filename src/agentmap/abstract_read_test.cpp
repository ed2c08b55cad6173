/*
 * Checks the reading step against scripted answers, so no real runtime is started. A small
 * repository is built in memory, an earlier record may be saved to a temporary folder, and a fake
 * runner hands out its results in order while keeping the prompts it was given. The tests climb
 * from time arithmetic and prompt text to one reading with its tries, and then to the stored
 * record. The number and wording of the kept prompts show which tries were made. Tests that swap
 * the budget change a global, so they must not overlap with another reading in the process.
 */
#include "agentmap/abstract_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agentmap/abstract_record.h"
#include "agentmap/folder.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "runtimes/purposes.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace abstract_read_test {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

constexpr std::string_view kRepo = "repo";

// Two agents, one hand-off between them, three fact lines of x.md.
struct Fixture {
  Facts facts;
  Map flat;
  Closure closure;

  // The pieces have to agree with kGood: its flow runs from a to b and covers r1, and its
  // citations name lines of x.md. Changing an id or a path here alone would leave kGood pointing
  // at something the fixture does not hold.
  Fixture() {
    facts.repository_id = std::string(kRepo);
    facts.input_revision = "sha256:new";
    facts.roster = {FactAgent{.id = "a", .name = "Alpha"}, FactAgent{.id = "b", .name = "Beta"}};
    for (int64_t n = 1; n <= 3; ++n)
      facts.lines.push_back(FactLine{.path = "x.md", .line = n, .text = "line " + std::to_string(n)});
    flat.repository_id = std::string(kRepo);
    flat.relations = {wire::RepositoryMapRelation{.id = "r1",
                                                  .from = "a",
                                                  .to = "b",
                                                  .kind = "handoff",
                                                  .label = "",
                                                  .sources = {{"x.md", 1, 1, ""}}}};
    File f;
    f.Path = "x.md";
    f.Text = "line 1\nline 2\nline 3\n";
    closure.Files = {f};
  }
};

// A reading the fixture's checks accept.
constexpr std::string_view kGood = R"({"roles": [
  {"id": "plan", "name": "plan", "description": "Plans.", "sources": [{"path": "x.md", "line": 1}]},
  {"id": "build", "name": "build", "description": "Builds.", "sources": [{"path": "x.md", "line": 2}]}],
 "agents": [{"id": "a", "role": "plan", "sentence": "Plans the work."},
            {"id": "b", "role": "build", "sentence": "Builds it."}],
 "spine": {"order": ["plan", "build"]},
 "flows": [{"from": "a", "to": ["b"], "tier": "primary", "label": "plans go to build",
            "covers": ["r1"], "sources": [{"path": "x.md", "line": 1}]}],
 "unresolved": [], "contradictions": []})";

// A previous reading: the good one under other words.
Abstract Previous() {
  Abstract a = *json::Decode<Abstract>(kGood);
  a.schema = kAbstractSchema;
  a.repository_id = std::string(kRepo);
  return a;
}

// Each call takes the next step; past the script it fails. Records every
// prompt and whether its context had a deadline.
struct Steps {
  using Step = std::function<Result<std::string>(const Context&)>;
  std::vector<Step> steps;
  std::vector<std::string> prompts;

  // The returned function holds a pointer to this object, so a Steps must outlive its runner and
  // stay where it is. The prompt is recorded before the script is consulted, so a call past the
  // end still counts: two steps and three calls give prompts.size() 3.
  Runner runner() {
    return [this](const Context& ctx, const runtimes::Choice&, std::string_view prompt) {
      prompts.emplace_back(prompt);
      if (prompts.size() > steps.size()) return Result<std::string>(Fail(Code::kInternal, "no more"));
      return steps[prompts.size() - 1](ctx);
    };
  }
};

Steps::Step Answer(std::string text) {
  return [text](const Context&) { return Result<std::string>(text); };
}

// The time-out sits beneath an outer message, so the code under test has to recognize it through
// the wrapping.
Steps::Step TimedOut() {
  return [](const Context&) {
    return Result<std::string>(Fail(Wrap(Error(runtimes::kErrTimedOut), "claude (x)")));
  };
}

// Swaps the budget function for one test.
struct BudgetOf {
  // Initialized before the constructor body runs, so this holds the function in force before the
  // swap. The destructor puts it back even when a failed ASSERT leaves the test early.
  AbstractBudgetFunc saved = abstractBudget;
  explicit BudgetOf(Duration d) {
    abstractBudget = [d](std::string_view, const Facts&, const Map&, const Abstract*) { return d; };
  }
  ~BudgetOf() { abstractBudget = saved; }
};

runtimes::Choice Claude() {
  runtimes::Choice c;
  c.Name = "claude";
  return c;
}

// A state folder whose abstract.json holds previous with these hashes.
struct StoredBefore {
  TempDir t;
  StoredAbstract rec;
  explicit StoredBefore(std::optional<Abstract> previous) {
    rec.schema = kAbstractSchema;
    rec.repository_id = std::string(kRepo);
    rec.revision = "sha256:old";
    rec.abstract = std::move(previous);
    // The value is no hex digest, so finding it again proves that the old hashes were carried over
    // and not computed anew from the closure.
    rec.hashes = {{"x.md:1", "sha256:kept"}};
    EXPECT_TRUE(SaveAbstract(t.path(), rec));
  }
};

// The cases sit on both sides of the block borders: 102400 bytes are one started block, 180 + 90 =
// 270 s, and one byte more starts a second, 360 s. 409600 bytes are four blocks and 540 s; a fifth
// would make 630 s, which the ceiling cuts to 600.
TEST(AbstractBudget, NinetySecondsPerStartedBlockPlusThreeMinutesAtMostTen) {
  struct Case {
    size_t bytes;
    Duration want;
  } cases[] = {
      {0, 180 * kSecond},       {1, 270 * kSecond},      {102400, 270 * kSecond},
      {102401, 360 * kSecond},  {204800, 360 * kSecond}, {409600, 540 * kSecond},
      {409601, 600 * kSecond},  {500000, 600 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Without a deadline the child is bounded by the same rule.
    auto [d, usable] = childDeadline(Context::Background(), c.bytes);
    EXPECT_TRUE(usable);
    EXPECT_EQ(d, c.want);
  }
  Fixture f;
  const Abstract prev = Previous();
  const size_t n = AbstractPrompt(kRepo, f.facts, f.flat).size() + anchorBlock(&prev).size();
  EXPECT_EQ(AbstractBudget(kRepo, f.facts, f.flat, &prev), childDeadline(Context::Background(), n).first);
}

// With 29 s left the duration is still returned, so a caller has to look at the flag and not at
// the number. WithTimeout and childDeadline must share the fake clock, or the time left would not
// come out exact.
TEST(AbstractBudget, ChildDeadlineIsTheTimeLeftFromThirtySeconds) {
  FakeClock clock;
  for (int64_t left : {29, 30, 200}) {
    SCOPED_TRACE(left);
    auto [ctx, cancel] = WithTimeout(Context::Background(), left * kSecond, clock);
    auto [d, usable] = childDeadline(ctx, 10, clock);
    EXPECT_EQ(usable, left >= 30);
    EXPECT_EQ(d, left * kSecond);
    cancel();
  }
}

// The 300 s deadline has not passed when outOfTime is asked: what counts is that the context has
// one and that the error is the runtime's time-out. Another error, or the same time-out without a
// deadline, keeps its text.
TEST(AbstractBudget, OutOfTimeOnlyForATimeOutUnderADeadline) {
  const Error timedOut = Wrap(Error(runtimes::kErrTimedOut), "claude (x)");
  auto [bounded, cancel] = WithTimeout(Context::Background(), 300 * kSecond);
  EXPECT_TRUE(Is(outOfTime(bounded, timedOut), ErrAbstractOutOfTime));
  EXPECT_EQ(outOfTime(bounded, timedOut).text(), "the reading ran out of the time the step is given");
  EXPECT_EQ(outOfTime(bounded, Error(Code::kInternal, "boom")).text(), "boom");
  EXPECT_EQ(outOfTime(Context::Background(), timedOut).text(), timedOut.text());
  cancel();
  EXPECT_EQ(outOfTimeSentence(270 * kSecond),
            "reading this map did not finish inside 4m30s; regenerate to try again");
  EXPECT_EQ(outOfTimeSentence(600 * kSecond),
            "reading this map did not finish inside 10m0s; regenerate to try again");
}

// Runs of blanks and the newline in the summary fold into single spaces, and Beta, without a
// summary, gets no purpose. A source of one line is written y.md:4, a longer one x.md:1-3, and a
// blank label leaves no empty quotes. The totals name a kind even when no relation has it, here
// prohibited.
TEST(AbstractPrompt, RosterOwnerRelationsCountsAndExcerpts) {
  Fixture f;
  f.facts.roster[0].summary = "  Plans   the\nwork.  ";
  f.flat.relations = {
      wire::RepositoryMapRelation{.id = "r1", .from = "a", .to = "b", .kind = "handoff",
                                  .label = std::string(200, 'x') + "\"",
                                  .sources = {{"x.md", 1, 3, ""}, {"y.md", 4, 4, ""}}},
      wire::RepositoryMapRelation{.id = "r2", .from = "b", .to = "owner:repo", .kind = "approval",
                                  .label = "  ", .sources = {}},
      wire::RepositoryMapRelation{.id = "r3", .from = "b", .to = "a", .kind = "handoff"},
  };
  const std::string p = AbstractPrompt(kRepo, f.facts, f.flat);
  for (std::string_view want : {
           "THE AGENTS ARE FIXED.",
           "  - id: a   name: Alpha   declared purpose: Plans the work.\n  - id: b   name: Beta\n\n"
           "The human who owns this repository is a node too, with the id owner:repo.",
           "THE RELATIONS ARE FIXED",
           "\n  r1  handoff  a -> b  \"xxxx",
           "xxx\u2026\"\n        stated at x.md:1-3\n        stated at y.md:4\n"
           "  r2  approval  b -> owner:repo\n  r3  handoff  b -> a\n",
           "\n  That is 3 relations in total: 2 of kind \"handoff\", 1 of kind \"approval\" and 0 "
           "of kind \"prohibited\".\n",
           "ANOTHER READER IS BEING ASKED THIS EXACT QUESTION FROM THIS EXACT INPUT",
           "OUTPUT SHAPE", "\"primary|secondary|detail\"", "THE RULES\n1. ", "\n13. ",
           "\"unclassified\"", "===== x.md",
       }) {
    EXPECT_NE(p.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(p.find("(there are none)"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\nOutput ONLY the JSON object.\n"));
  // The label is cut to 160 bytes before it is quoted.
  EXPECT_NE(p.find("\"" + std::string(160, 'x') + "\u2026\""), std::string::npos);

  f.flat.relations.clear();
  const std::string none = AbstractPrompt(kRepo, f.facts, f.flat);
  EXPECT_NE(none.find("left out.\n  (there are none)\n"), std::string::npos);
  EXPECT_EQ(none.find("That is"), std::string::npos);
}

// Agent z is given before a, yet the block lists a first: agents come by id within their role. An
// agent without a sentence is shown by its id alone, a role with a blank description by its name
// alone, and unclassified gets a group of its own although it is not among the roles. The second
// flow has a blank label and so is missing from what moves.
TEST(AbstractAnchor, RolesAgentsOrderAndWhatMoves) {
  EXPECT_EQ(anchorBlock(nullptr), "");
  Abstract roleless = Previous();
  roleless.roles.clear();
  EXPECT_EQ(anchorBlock(&roleless), "");

  Abstract a = Previous();
  a.roles[0].description = "Decides\n what to build.";
  a.roles[1].description = " ";
  a.agents = {AbstractAgent{.id = "z", .role = "plan", .sentence = "Zeds."},
              AbstractAgent{.id = "b", .role = "build", .sentence = ""},
              AbstractAgent{.id = "c", .role = "unclassified", .sentence = "Cees."},
              AbstractAgent{.id = "a", .role = "plan", .sentence = "Plans the work."}};
  a.flows.push_back(AbstractFlow{.from = "b", .to = {"a"}, .tier = "primary", .label = " "});
  std::string got = anchorBlock(&a);
  ASSERT_TRUE(got.starts_with("THIS REPOSITORY HAS BEEN READ BEFORE"));
  EXPECT_NE(got.find("\n\n  - \"plan\" \u2014 Decides what to build.\n      a: Plans the work.\n"
                     "      z: Zeds.\n  - \"build\"\n      b\n  - \"unclassified\"\n      c: Cees.\n"
                     "\n  order: plan -> build\n\n  what moves:\n      a: plans go to build\n\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("\n\nOutput ONLY the JSON object.\n"));
  EXPECT_NE(got.find("\"changed_because\""), std::string::npos);

  a.spine.order = {"build", "gone"};
  EXPECT_NE(anchorBlock(&a).find("\n  order: build -> \n"), std::string::npos);
  a.spine.order.clear();
  a.spine.absent = "No hand-offs\nchain them.";
  a.flows.clear();
  got = anchorBlock(&a);
  EXPECT_NE(got.find("\n  order: none was stated \u2014 No hand-offs chain them.\n"), std::string::npos);
  EXPECT_EQ(got.find("what moves"), std::string::npos);
}

// Two refusals with different wording show which one goes where: the second prompt is the first
// one unchanged plus the first refusal, while the final error quotes the second.
TEST(AbstractReadOnce, OnlyTheFirstRefusalIsCarriedAndTheLastIsSaid) {
  Fixture f;
  Steps s;
  s.steps = {Answer("no object"), Answer("{not json}")};
  Result<Abstract> got = abstractRead(Context::Background(), s.runner(), Claude(), "", f.facts,
                                      f.flat, nullptr, 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "the runtime's abstraction was refused twice: the JSON object does not parse; output "
            "ONLY one valid JSON object");
  ASSERT_EQ(s.prompts.size(), 2u);
  EXPECT_EQ(s.prompts[1], s.prompts[0] +
                              "\n\nYour previous answer was refused: your answer contained no JSON "
                              "object; output ONLY the JSON object\nFix exactly that and output "
                              "ONLY the corrected JSON object.");

  // One try says the same words.
  Steps one;
  one.steps = {Answer("{\"roles\": 3}")};
  got = abstractRead(Context::Background(), one.runner(), Claude(), "", f.facts, f.flat, nullptr, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(
      "the runtime's abstraction was refused twice: the JSON object could not be read: "))
      << got.error().text();
  EXPECT_EQ(one.prompts.size(), 1u);
}

// The repeat after a time-out sends the same prompt and uses up no try: with tries = 2 there are
// three calls, the time-out, the refused answer and the good one, and the correction first appears
// in the third prompt.
TEST(AbstractReadOnce, ATimedOutFirstTryIsRepeatedOnceWithoutCounting) {
  Fixture f;
  Steps s;
  s.steps = {TimedOut(), Answer("nothing"), Answer(std::string(kGood))};
  FakeClock clock;
  Result<Abstract> got = abstractRead(Context::Background(), s.runner(), Claude(), "sonnet",
                                      f.facts, f.flat, nullptr, 2, clock);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(s.prompts.size(), 3u);
  EXPECT_EQ(s.prompts[1], s.prompts[0]);
  EXPECT_NE(s.prompts[2], s.prompts[0]);
  EXPECT_EQ(got->derived_by, (AbstractDerivedBy{"claude", "sonnet"}));
  EXPECT_EQ(got->facts_revision, "sha256:new");
  EXPECT_EQ(got->authored_at, clock.Now());

  // A repeat that fails too ends the reading with that failure.
  Steps twice;
  twice.steps = {TimedOut(), [](const Context&) {
                   return Result<std::string>(Fail(Code::kUnavailable, "claude (x): exit 1"));
                 }};
  got = abstractRead(Context::Background(), twice.runner(), Claude(), "", f.facts, f.flat, nullptr, 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "claude (x): exit 1");
  EXPECT_EQ(twice.prompts.size(), 2u);

  // An empty roster is caught before the runner is called; a call would have left a prompt behind.
  Steps none;
  got = abstractRead(Context::Background(), none.runner(), Claude(), "", Facts{}, f.flat, nullptr, 2);
  EXPECT_EQ(got.error().text(), "this repository declares no agents \u2014 nothing to abstract");
  EXPECT_TRUE(none.prompts.empty());
}

TEST(DeriveAbstract, SuccessStoresTheReadingAndItsHashes) {
  Fixture f;
  StoredBefore before(std::nullopt);
  Steps s;
  s.steps = {Answer("Here it is: " + std::string(kGood))};
  StoredAbstract rec = DeriveAbstract(Context::Background(), s.runner(), Claude(), "", before.t.path(),
                                      kRepo, f.facts, f.flat, f.closure);
  EXPECT_EQ(rec.refused, "");
  EXPECT_EQ(rec.revision, "sha256:new");
  ASSERT_TRUE(rec.abstract);
  EXPECT_EQ(rec.abstract->roles.size(), 2u);
  EXPECT_EQ(rec.hashes, (std::map<std::string, std::string>{
                            {"x.md:1", "sha256:" + Sha256Hex("line 1")},
                            {"x.md:2", "sha256:" + Sha256Hex("line 2")}}));
}

// In these cases the record takes the new revision while the reading and its hashes stay those
// saved before. A fresh revision therefore does not mean a fresh reading.
TEST(DeriveAbstract, WhatIsStoredWhenNoNewReadingIsMade) {
  const Abstract prev = Previous();
  const std::string refusedNoObject =
      "the runtime's abstraction was refused twice: your answer contained no JSON object; output "
      "ONLY the JSON object";
  struct Case {
    const char* name;
    std::optional<Abstract> previous;
    std::vector<Steps::Step> steps;
    bool runner = true;
    std::string refused;
    size_t calls;
    bool anchoredLast = false;  // the last prompt carries the anchor block
  };
  // Two refusals with an anchor lead to one more try without it, hence 2 + 1 = 3 calls and a last
  // prompt lacking the block. The time-out row makes two calls, the first attempt and its repeat,
  // and stops there, so its last prompt still carries the anchor.
  std::vector<Case> cases = {
      {"no runner", prev, {}, false, "this machine has no runtime to read the map with", 0},
      {"anchored refused twice, then unanchored refused",
       prev,
       {Answer("a"), Answer("b"), Answer("c")},
       true,
       refusedNoObject,
       3,
       false},
      {"a failing runner without an anchor is said as it is",
       std::nullopt,
       {[](const Context&) { return Result<std::string>(Fail(Code::kUnavailable, "exit 2")); }},
       true,
       "exit 2",
       1},
      {"a time-out with an anchor is not retried without it",
       prev,
       {TimedOut(), TimedOut()},
       true,
       outOfTimeSentence(270 * kSecond),
       2,
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    BudgetOf budget(270 * kSecond);
    StoredBefore before(c.previous);
    Steps s;
    s.steps = c.steps;
    StoredAbstract rec =
        DeriveAbstract(Context::Background(), c.runner ? s.runner() : Runner(), Claude(), "",
                       before.t.path(), kRepo, f.facts, f.flat, f.closure);
    EXPECT_EQ(rec.refused, c.refused);
    EXPECT_EQ(rec.revision, "sha256:new");
    EXPECT_EQ(rec.abstract, c.previous);
    EXPECT_EQ(rec.hashes, before.rec.hashes);
    ASSERT_EQ(s.prompts.size(), c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(s.prompts.back().find("THIS REPOSITORY HAS BEEN READ BEFORE") != std::string::npos,
                c.anchoredLast);
    }
  }
}

// The first call uses up 241 of the 270 s and leaves 29, one less than a call needs to start. The
// refused answer would otherwise earn a second try; instead the reading ends with the out-of-time
// sentence. DeriveAbstract must be given the clock that the step advances.
TEST(DeriveAbstract, TwentyNineSecondsLeftStartsNoChild) {
  Fixture f;
  FakeClock clock;
  BudgetOf budget(270 * kSecond);
  StoredBefore before(std::nullopt);
  Steps s;
  s.steps = {[&](const Context&) {
    clock.Advance(241 * kSecond);
    return Result<std::string>("no object here");
  }};
  StoredAbstract rec = DeriveAbstract(Context::Background(), s.runner(), Claude(), "",
                                      before.t.path(), kRepo, f.facts, f.flat, f.closure, clock);
  EXPECT_EQ(s.prompts.size(), 1u);
  EXPECT_EQ(rec.refused, "reading this map did not finish inside 4m30s; regenerate to try again");
  EXPECT_FALSE(rec.abstract);
}

// The step cancels the context from within and returns the cancel error. A cancel is told apart
// from a failure, so refused stays blank; the rest is as for a failed reading, with the new
// revision and the old abstract and hashes.
TEST(DeriveAbstract, ACancelMidReadingKeepsThePreviousAndSaysNothing) {
  Fixture f;
  StoredBefore before(Previous());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Steps s;
  s.steps = {[&](const Context&) {
    cancel();
    return Result<std::string>(Fail(Error(kErrCanceled)));
  }};
  StoredAbstract rec = DeriveAbstract(ctx, s.runner(), Claude(), "", before.t.path(), kRepo,
                                      f.facts, f.flat, f.closure);
  EXPECT_EQ(s.prompts.size(), 1u);
  EXPECT_EQ(rec.revision, "sha256:new");
  EXPECT_EQ(rec.refused, "");
  EXPECT_EQ(rec.abstract, Previous());
  EXPECT_EQ(rec.hashes, before.rec.hashes);
}

// A reading without roles adds nothing to the prompt, yet it counts as the previous one: it still
// leads to the additional unanchored try, hence three calls and not two, and it is kept with its
// hashes when they are refused.
TEST(DeriveAbstract, APreviousWithoutRolesIsNoBlockYetStillTheAnchor) {
  Fixture f;
  Abstract roleless = Previous();
  roleless.roles.clear();
  roleless.agents.clear();
  roleless.spine = {};
  StoredBefore before(roleless);
  Steps s;
  s.steps = {Answer("x"), Answer("y"), Answer("z")};
  StoredAbstract rec = DeriveAbstract(Context::Background(), s.runner(), Claude(), "",
                                      before.t.path(), kRepo, f.facts, f.flat, f.closure);
  ASSERT_EQ(s.prompts.size(), 3u);
  EXPECT_EQ(s.prompts[0].find("HAS BEEN READ BEFORE"), std::string::npos);
  EXPECT_EQ(rec.abstract, roleless);
  EXPECT_EQ(rec.hashes, before.rec.hashes);
  EXPECT_TRUE(rec.refused.starts_with("the runtime's abstraction was refused twice: "));

  // Compared against: a new reading that changes the shape unexplained is
  // refused, so the unanchored try is the one that lands.
  Steps shaped;
  // The same answer is given three times, so the different outcome of the third comes from
  // dropping the anchor.
  shaped.steps = {Answer(std::string(kGood)), Answer(std::string(kGood)), Answer(std::string(kGood))};
  rec = DeriveAbstract(Context::Background(), shaped.runner(), Claude(), "", before.t.path(), kRepo,
                       f.facts, f.flat, f.closure);
  EXPECT_EQ(shaped.prompts.size(), 3u);
  EXPECT_EQ(rec.refused, "");
  EXPECT_TRUE(rec.abstract && !rec.abstract->roles.empty());
}

// The broken file is put where LoadAbstract looks. Its load error does not reach refused: the
// reading goes ahead without an anchor, as for a repository with no earlier record.
TEST(DeriveAbstract, AnUnreadablePreviousRecordCountsAsNone) {
  Fixture f;
  TempDir t;
  ASSERT_TRUE(writeShaped(DirFor(t.path(), kRepo), kAbstractFile, "{not json", stateFile));
  Steps s;
  s.steps = {Answer(std::string(kGood))};
  StoredAbstract rec = DeriveAbstract(Context::Background(), s.runner(), Claude(), "", t.path(),
                                      kRepo, f.facts, f.flat, f.closure);
  EXPECT_EQ(rec.refused, "");
  EXPECT_EQ(s.prompts[0].find("HAS BEEN READ BEFORE"), std::string::npos);
  EXPECT_TRUE(rec.abstract);
}

}  // namespace
}  // namespace abstract_read_test
}  // namespace kesh::agentmap
