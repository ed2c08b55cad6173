/*
 * Checks the overlap finder and its strength rules from hand-built summaries and a fixed instant.
 * A finder test fills OverlapInputs with this person's summary, points the people list at a local
 * vector of teammates, runs Overlaps and compares the kind, strength, source and sides of the
 * result. Two tests need no board: one sorts bare overlaps with byStrength, the other calls
 * HoldToCeiling and StrengthCounted on plain words. The people vector has to outlive the calls,
 * because the inputs borrow it.
 */
#include "topics/team/page/overlaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "team/words.h"
#include "work/core/strength.h"

namespace kesh::team {
namespace {

// The one instant used as now and as the base of the row times, so no expected value depends on
// the wall clock.
const Time kOverlapNow = FromCivil(2026, 5, 1, 12, 0, 0);
constexpr std::string_view kOverlapApp = "github.com/acme/app";

BoardPerson overlapMate(std::string login, Summary s) {
  BoardPerson p;
  p.login = login;
  p.name = login + " Smith";
  p.summary.decoded = std::move(s);
  return p;
}

// The task is active and an hour old, in the shared repository. It starts with no refs, touched
// paths or machine, so a test adds just the evidence it is about.
SummaryTask overlapTask(std::string id, std::string agent, std::vector<std::string> paths = {}) {
  return SummaryTask{.id = id, .agent = agent, .state = "active", .repo = std::string(kOverlapApp), .paths = std::move(paths),
                     .since = kOverlapNow - std::chrono::hours(1)};
}

TEST(PageOrder, OverlapsStrongThenLikelyThenAnyOtherWord) {
  auto of = [](std::string with, std::string strength) {
    Overlap o;
    o.with = std::move(with);
    o.strength = std::move(strength);
    return o;
  };
  std::vector<Overlap> overlaps = {of("w1", "weak"), of("odd", "surely"), of("l", "likely"),
                                   of("s", "strong"), of("w2", "weak"), of("none", "")};
  std::stable_sort(overlaps.begin(), overlaps.end(), byStrength);
  std::vector<std::string> names;
  for (const Overlap& o : overlaps) names.push_back(o.with);
  // "weak", "surely" and "" share the last rank, so the stable sort keeps them in input order: w1,
  // odd, w2, none. An unstable sort could shuffle them.
  EXPECT_EQ(names, (std::vector<std::string>{"s", "l", "w1", "odd", "w2", "none"}));
  EXPECT_EQ(work::StrengthRank("strong"), 0);
  EXPECT_EQ(work::StrengthRank("likely"), 1);
  // The rank is case-sensitive: "Strong" falls in with the unknown words at 2.
  EXPECT_EQ(work::StrengthRank("Strong"), 2);
}

TEST(HoldToCeiling, TheWeakerOfStrengthAndCeiling) {
  // No strength of its own: the finding takes the ceiling as it is.
  EXPECT_EQ(HoldToCeiling("", "likely"), "likely");
  EXPECT_EQ(HoldToCeiling("strong", "likely"), "likely");
  // The ceiling only lowers: a weak finding is not raised to "likely".
  EXPECT_EQ(HoldToCeiling("weak", "likely"), "weak");
  EXPECT_EQ(HoldToCeiling("likely", "strong"), "likely");
  EXPECT_TRUE(StrengthCounted("likely"));
  EXPECT_FALSE(StrengthCounted("weak"));
}

TEST(Overlaps, SharedPullRequestBeatsTheSameRepository) {
  OverlapInputs in{.now = kOverlapNow};
  in.me = "ann";
  SummaryTask mine = overlapTask("T-1", "build");
  mine.refs = {Ref{.kind = "pull_request", .repo = "github.com/acme/app", .id = "12", .source = "session"}};
  in.mine.root_tasks = {mine};
  in.mine.agents = {SummaryAgent{.name = "build", .repo = std::string(kOverlapApp)}};
  Summary theirs;
  SummaryTask tt = overlapTask("T-7", "scout");
  // The repository differs from this person's in case alone and must still match. The source is
  // "text" here and "session" on the other side; the overlap is expected to be strong, with source
  // "session".
  tt.refs = {Ref{.kind = "pull_request", .repo = "GitHub.com/Acme/App", .id = "12", .source = "text"}};
  tt.machine = "m-bo";
  theirs.root_tasks = {tt};
  theirs.agents = {SummaryAgent{.name = "scout", .repo = std::string(kOverlapApp)}};
  std::vector<BoardPerson> people = {overlapMate("bo", theirs)};
  in.people = people;
  const std::vector<Overlap> got = Overlaps(in);
  ASSERT_EQ(got.size(), 1u);
  const Overlap& o = got[0];
  EXPECT_EQ(o.kind, "same_pr");
  EXPECT_EQ(o.strength, "strong");
  EXPECT_EQ(o.source, "session");
  // Both agents work in the same repository, so the weaker kind matches too and is listed here
  // instead of making a second overlap for bo.
  EXPECT_EQ(o.also, (std::vector<std::string>{"same_repo"}));
  EXPECT_TRUE(o.detail.ends_with("also same repository")) << o.detail;
  EXPECT_EQ(o.url, "https://github.com/acme/app/pull/12");
  EXPECT_EQ(o.theirs.task, "T-7");
  EXPECT_EQ(o.theirs.machine, "m-bo");
  EXPECT_EQ(o.yours.task, "T-1");
  EXPECT_FALSE(o.yours.phrase.empty());

  // Another case of the kind, or an id in another case, is no match.
  people[0].summary.decoded.Edit().root_tasks[0].refs[0].kind = "Pull_Request";
  // The inputs borrow the people vector, so this second call sees the edited ref without a new
  // assignment. With the pull request gone, the shared repository is what remains.
  EXPECT_EQ(Overlaps(in)[0].kind, "same_repo");
}

// The table varies only the sources. Sessions on both sides give strong, a session on one side
// gives likely, and text alone gives likely with source "text".
TEST(Overlaps, SameFilesByWhatEachSideSaw) {
  struct Case {
    std::string name;
    std::string your_source, their_source;
    std::string strength, source;
  };
  const Case cases[] = {
      {"seen on both sides", "session", "session", "strong", "session"},
      {"seen on one side", "", "session", "likely", "session"},
      {"named on both sides", "", "", "likely", "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlapInputs in{.now = kOverlapNow};
    in.me = "ann";
    SummaryTask mine = overlapTask("T-1", "build", {"app/user.rb", "app/x.rb"});
    // An empty source means no touched row at all on this side, so the path is then known just
    // from the task's list. The second path, app/x.rb, is never shared and must not be reported.
    if (!c.your_source.empty()) mine.touched = {SummaryPath{.path = "app/user.rb", .source = c.your_source,
                                                            .seen_at = kOverlapNow - std::chrono::minutes(5)}};
    in.mine.root_tasks = {mine};
    // Their path counts from the touched list alone.
    SummaryTask tt = overlapTask("T-2", "scout");
    // On the teammate's side an empty source becomes "text" instead of dropping the row, since
    // without it there would be no shared path to find.
    tt.touched = {SummaryPath{.path = "app/user.rb", .source = c.their_source.empty() ? "text" : c.their_source,
                              .seen_at = kOverlapNow - std::chrono::minutes(2)}};
    Summary theirs;
    theirs.root_tasks = {tt};
    const std::vector<BoardPerson> people = {overlapMate("bo", theirs)};
    in.people = people;
    const std::vector<Overlap> got = Overlaps(in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "same_files");
    EXPECT_EQ(got[0].strength, c.strength);
    EXPECT_EQ(got[0].source, c.source);
    EXPECT_EQ(got[0].yours.path, "app/user.rb");
    // No other kind matched, so the detail adds nothing to the evidence, unlike the pull request
    // case above.
    EXPECT_EQ(got[0].detail, got[0].evidence);
  }
}

TEST(Overlaps, StrongestFirstBoardOrderWithinAndMeSkippedByExactCase) {
  OverlapInputs in{.now = kOverlapNow};
  in.me = "ann";
  in.mine.agents = {SummaryAgent{.name = "build", .repo = std::string(kOverlapApp)}};
  SummaryTask mine = overlapTask("T-1", "build", {"a.rb"});
  in.mine.root_tasks = {mine};
  Summary weak;
  weak.agents = {SummaryAgent{.name = "scout", .repo = std::string(kOverlapApp)}};
  Summary likely;
  // "Build" against this person's "build": agent names match whatever their case, while logins do
  // not.
  likely.agents = {SummaryAgent{.name = "Build", .repo = std::string(kOverlapApp)}};
  Summary strong;
  SummaryTask st = overlapTask("T-3", "x");
  st.touched = {SummaryPath{.path = "a.rb", .source = "session"}};
  strong.root_tasks = {st};
  // Set through in.mine because the task was already copied into it; a change to the local would
  // not reach the finder.
  in.mine.root_tasks[0].touched = {SummaryPath{.path = "a.rb", .source = "session"}};
  // "ann" equals me and is skipped, while "Ann" is another person. fay has no summary and so
  // yields nothing. eve stands last among those with a finding, yet must come out first.
  const std::vector<BoardPerson> people = {overlapMate("cy", weak), overlapMate("ann", likely), overlapMate("Ann", likely), overlapMate("dee", likely), overlapMate("eve", strong),
               BoardPerson{.login = "fay"}};
  in.people = people;
  const std::vector<Overlap> got = Overlaps(in);
  std::vector<std::string> order;
  for (const Overlap& o : got) order.push_back(o.with + ":" + o.strength);
  // Ann and dee tie at likely and keep their board order.
  EXPECT_EQ(order, (std::vector<std::string>{"eve:strong", "Ann:likely", "dee:likely", "cy:weak"}));
  EXPECT_EQ(got[1].kind, "same_agent");
  EXPECT_TRUE(Counted(got[1]));
  EXPECT_FALSE(Counted(got[3]));
}

TEST(Overlaps, LeadPrefixesEveryPhraseButTheSameRepository) {
  OverlapInputs in{.now = kOverlapNow, .lead = "Core"};
  in.me = "ann";
  in.mine.agents = {SummaryAgent{.name = "build", .repo = std::string(kOverlapApp)}};
  Summary same;
  same.agents = {SummaryAgent{.name = "build", .repo = std::string(kOverlapApp)}};
  Summary repo;
  repo.agents = {SummaryAgent{.name = "scout", .repo = std::string(kOverlapApp)}};
  const std::vector<BoardPerson> people = {overlapMate("bo", same), overlapMate("cy", repo)};
  in.people = people;
  const std::vector<Overlap> got = Overlaps(in);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].yours.phrase.starts_with("Core: ")) << got[0].yours.phrase;
  // A shared repository alone gives no phrase, so there is nothing for the lead to prefix.
  EXPECT_EQ(got[1].yours.phrase, "");
}

TEST(Overlaps, TheWorkLedgerNamesATeammateWithAnAgentInTheRepository) {
  OverlapInputs in{.now = kOverlapNow};
  in.me = "ann";
  in.mine.root_tasks = {overlapTask("T-1", "build", {"lib/x.rb"})};
  // The answer is keyed by this person's own task id. Its two collisions write the teammate's name
  // and login in another case, and together they must still give one overlap.
  in.mo.tasks["T-1"] = MoAnswer{
      .at = kOverlapNow,
      .collisions = {MoCollision{.who = "bo smith", .artifacts = {}},
                     MoCollision{.who = "BO", .artifacts = {MoArtifactRef{.kind = "PR", .ref = "#4", .at = Time{}}}}}};
  Summary theirs;
  theirs.agents = {SummaryAgent{.name = "scout", .repo = std::string(kOverlapApp)}};
  BoardPerson p = overlapMate("bo", theirs);
  // Entry i of this list is the machine of agent i in the summary, which is where the expected
  // theirs.machine comes from.
  p.on.agents = {"m-bo"};
  std::vector<BoardPerson> people = {p};
  in.people = people;
  const std::vector<Overlap> got = Overlaps(in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "same_topic");
  EXPECT_EQ(got[0].strength, "likely");
  EXPECT_EQ(got[0].source, "mo");
  EXPECT_EQ(got[0].theirs.machine, "m-bo");
  EXPECT_EQ(got[0].yours.path, "lib/x.rb");

  // No agent of theirs in the repository: passed over.
  people[0].summary.decoded.Edit().agents[0].repo = "github.com/acme/other";
  // The ledger still names bo, but a collision counts only with an agent in the task's repository,
  // and no other kind matches either.
  EXPECT_TRUE(Overlaps(in).empty());
}

}  // namespace
}  // namespace kesh::team
