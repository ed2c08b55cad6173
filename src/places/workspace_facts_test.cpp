// The words shown about repositories and when they next change, where a
// shared repository lands, and the onboarding lead, next step and done
// record.
#include "places/workspace_facts.h"

#include <gtest/gtest.h>

#include "places/workspace_builder.h"

namespace kesh::places {
namespace facts_test {
namespace {

// A fixed build time, so that the nanosecond edges below can be compared exactly.
const Time kNow = FromUnix(1767225600);
constexpr Duration kDay = 24 * kHour;

TEST(WorkspaceFacts, AgoWords) {
  // Values on both sides of the limits: 59 s and 1 min, 59 min and 1 h, 47 h and 48 h. The
  // negative entry is a time ten seconds ahead, which has to read "just now".
  const struct {
    Duration ago;
    std::string words;
  } cases[] = {
      {-10 * kSecond, "just now"}, {59 * kSecond, "just now"}, {kMinute, "1 min ago"},
      {59 * kMinute, "59 min ago"}, {kHour, "1 h ago"},       {23 * kHour, "23 h ago"},
      {47 * kHour, "1 day ago"},   {48 * kHour, "2 days ago"}, {73 * kHour, "3 days ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(AgoWords(kNow - c.ago, kNow), c.words);
  }
}

TEST(WorkspaceFacts, FactsAndTheirNextChange) {
  // Each row gives the fact and the moment it changes, so the two functions are held to the same
  // limits. At 23 h 30 min the change comes in 30 minutes, at 90 s in 30 s, and three days, when
  // not kept, become four in one day. Zero stands for no change by the clock.
  const struct {
    std::string name;
    bool not_here, kept;
    Time last, now;
    std::string fact;
    Time next;
  } cases[] = {
      {"kept at exactly a day", false, true, kNow - kDay, kNow, "work 1 day ago",
       kNow + kNanosecond},
      {"kept a day and 1 ns", false, true, kNow - kDay - kNanosecond, kNow, "kept", Time{}},
      {"kept at 23 h 30", false, true, kNow - 23 * kHour - 30 * kMinute, kNow, "work 23 h ago",
       kNow + 30 * kMinute},
      {"kept 3 days ago", false, true, kNow - 3 * kDay, kNow, "kept", Time{}},
      {"not kept 3 days ago", false, false, kNow - 3 * kDay, kNow, "work 3 days ago",
       kNow + kDay},
      {"not kept at 90 s", false, false, kNow - 90 * kSecond, kNow, "work 1 min ago",
       kNow + 30 * kSecond},
      {"future, not kept", false, false, kNow + 10 * kSecond, kNow, "no work yet",
       kNow + 10 * kSecond},
      {"future, kept", false, true, kNow + 10 * kSecond, kNow, "kept", kNow + 10 * kSecond},
      {"not here", true, true, kNow - kMinute, kNow, "not on this machine", Time{}},
      {"no build time", false, false, kNow, Time{}, "no work yet", Time{}},
      {"never worked, kept", false, true, Time{}, kNow, "kept", Time{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls get the same four values. A limit changed in only one of the functions shows up
    // here.
    EXPECT_EQ(MemberFact(c.not_here, c.kept, c.last, c.now), c.fact);
    EXPECT_EQ(FactNextFlip(c.not_here, c.kept, c.last, c.now), c.next);
  }
  // The kept repository reads "kept" at the moment its flip named.
  EXPECT_EQ(MemberFact(false, true, kNow - kDay, kNow + kNanosecond), "kept");
}

TEST(WorkspaceFacts, CandidatesNextFlipIsTheSoonestAhead) {
  // No topic, and below a topic without a repositories part, both mean that there is nothing to
  // wait for.
  EXPECT_EQ(CandidatesNextFlip(nullptr, kNow), Time{});
  wire::Onboard topic;
  EXPECT_EQ(CandidatesNextFlip(&topic, kNow), Time{});
  topic.repos.emplace();
  // Without a time at which the user was asked, a selected candidate does not count as kept, and
  // /a would then change again a day later.
  topic.repos->asked_at = kNow - kDay;
  // Selected and asked: kept, so 2 days ago never changes again.
  topic.repos->candidates.push_back(
      {.path = "/a", .last_activity = kNow - 2 * kDay, .selected = true});
  EXPECT_EQ(CandidatesNextFlip(&topic, kNow), Time{});
  // /b reads 5 h and changes in one hour; /c reads "just now" and changes in 30 s. The sooner one
  // wins, and the zero from /a does not count as sooner.
  topic.repos->candidates.push_back({.path = "/b", .last_activity = kNow - 5 * kHour});
  topic.repos->candidates.push_back({.path = "/c", .last_activity = kNow - 30 * kSecond});
  EXPECT_EQ(CandidatesNextFlip(&topic, kNow), kNow + 30 * kSecond);
}

// The name is left blank because the landing is worked out from keys, repositories and mirrors
// alone.
WorkspaceDef Def(std::string key, std::vector<std::string> repos,
                 std::optional<workspaces::Mirror> mirror = std::nullopt) {
  return WorkspaceDef{std::move(key), "", std::move(repos), std::move(mirror)};
}

TEST(WorkspaceFacts, OverlapLandingFollowsTheMirror) {
  const std::string shared = "remote:github.com/acme/app";
  // The target is written in other capitals than the shared id, so it matches only when both are
  // turned into keys.
  const workspaces::Mirror to_it{"github", "remote:github.com/Acme/App"};
  // The repository lands at position 1, the mirroring workspace, though ws:a comes first. The
  // second repository of ws:a has one holder and does not show up.
  Landing two = OverlapLanding({Def("ws:a", {shared, "remote:x/y"}), Def("ws:b", {shared}, to_it)});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two.at(1).at(shared), (std::vector<std::string>{"ws:a"}));

  // With no mirror the first holder gets it, and the list names the others but not the holder
  // itself.
  Landing first = OverlapLanding({Def("ws:a", {shared}), Def("ws:b", {shared}), Def("ws:c", {})});
  EXPECT_EQ(first.at(0).at(shared), (std::vector<std::string>{"ws:b"}));

  // Two mirrors on one repository cancel each other out. The result is empty; it does not fall
  // back to the first holder.
  Landing none = OverlapLanding(
      {Def("ws:a", {shared}, to_it), Def("ws:b", {shared}), Def("ws:c", {shared}, to_it)});
  EXPECT_TRUE(none.empty());
  // A mirror that is off lands nothing of its own.
  Landing off = OverlapLanding(
      {Def("ws:a", {shared}), Def("ws:b", {shared}, workspaces::Mirror{"off", shared})});
  // The mirror targets the shared repository, but its store is not github, so the first holder
  // wins as if there were no mirror.
  EXPECT_EQ(off.at(0).at(shared), (std::vector<std::string>{"ws:b"}));
}

TEST(WorkspaceFacts, Sentences) {
  std::vector<SetupGroup> one{{"app", "single", {"remote:a/app"}, ""}};
  EXPECT_EQ(SetupLine({}), "");
  EXPECT_EQ(SetupLine(one),
            "Kesh found 1 repository. Deselect it if you do not want it, or add one Kesh missed.");
  // Three and one repositories in two groups: the sentence has to say 4.
  std::vector<SetupGroup> four{{"t", "team", {"a", "b", "c"}, "t"}, {"d", "single", {"d"}, ""}};
  EXPECT_EQ(SetupLine(four),
            "Kesh found 4 repositories and grouped them where it could tell. Deselect what you do "
            "not want, move a repository to another workspace, or add one Kesh missed.");
  EXPECT_EQ(SetupGroupSentence("team", " Core "), "your team Core shares these");
  // The evidence picks the sentence, not the source, which is the word "team" here on purpose.
  EXPECT_EQ(SetupGroupSentence("editor_file", "team"), "from team.code-workspace");
  EXPECT_EQ(SetupGroupSentence("single", "x"), "");
  // A source of spaces is trimmed to nothing and counts as missing.
  EXPECT_EQ(SetupGroupSentence("team", "  "), "");
  // With no workspace kept the lead stays empty even when there are unplaced repositories.
  EXPECT_EQ(EditLead(0, true), "");
  EXPECT_EQ(EditLead(1, false), "Your 1 workspace. Nothing changes until you save.");
  EXPECT_EQ(EditLead(2, true),
            "Your 2 workspaces, and the repositories with work that are in none. Nothing "
            "changes until you save.");
}

TEST(WorkspaceFacts, OnboardLead) {
  const std::string ask = " Select the ones Kesh should show, or add one Kesh missed.";
  EXPECT_EQ(OnboardLead({}), "");
  // The slash at the end of the second path is ignored, so both fall in ~/src and the short form
  // for one folder is used.
  EXPECT_EQ(OnboardLead({"~/src/a", "~/src/b/"}), "Kesh found 2 in ~/src." + ask);
  // ~/code is met first but holds one path against two, so it is named second.
  EXPECT_EQ(OnboardLead({"~/code/c", "~/src/a", "~/src/b"}),
            "Kesh found 3: 2 in ~/src and 1 in ~/code." + ask);
  // Five folders with one path each tie on count, so names decide: /a and /b are shown and the
  // other three are summed.
  EXPECT_EQ(OnboardLead({"/e/1", "/d/1", "/c/1", "/b/1", "/a/1"}),
            "Kesh found 5: 1 in /a, 1 in /b and 3 elsewhere." + ask);
  // A path without a folder above it counts as its own folder.
  EXPECT_EQ(OnboardLead({"/top"}), "Kesh found 1 in /top." + ask);
}

TEST(WorkspaceFacts, OnboardCandidateFactsKeepAndTag) {
  // Three ways to a fact: /a is kept by what it declares, /b only by being selected once the user
  // was asked, and /c not at all. The old tag on /c shows that a found team replaces it.
  std::vector<wire::OnboardCandidate> cs{
      {.path = "/a", .declared = 1, .last_activity = kNow - 3 * kDay},
      {.path = "/b", .last_activity = kNow - 3 * kDay, .selected = true},
      {.path = "/c", .last_activity = kNow - 30 * kSecond, .tag = "old"},
  };
  std::vector<WorkspaceTeamDef> teams{{"t1", " Core ", {"remote:github.com/acme/c"}}};
  // Only /c has an id, so the other two skip the tag step. Its capitals differ from those in the
  // team's list.
  auto ids = [](const std::string& p) {
    return p == "/c" ? std::string("remote:github.com/Acme/C") : std::string();
  };
  OnboardCandidateFacts(cs, /*asked=*/true, kNow, ids, teams);
  EXPECT_EQ(cs[0].fact, "kept");
  EXPECT_EQ(cs[1].fact, "kept");
  EXPECT_EQ(cs[2].fact, "work just now");
  EXPECT_EQ(cs[2].tag, "team Core");
  // Not asked now, so being selected no longer keeps /b and its three days show. The empty
  // function leaves out the tags altogether.
  OnboardCandidateFacts(cs, /*asked=*/false, kNow, {}, teams);
  EXPECT_EQ(cs[1].fact, "work 3 days ago");
}

TEST(WorkspaceFacts, OnboardSetupNextAndDone) {
  const std::string repo = "remote:github.com/acme/app";
  wire::OnboardRepos repos;
  repos.asked_at = kNow;
  // One selected candidate that declares something and one that is neither selected nor declaring.
  // The second must not be offered, although it has nothing set up.
  repos.candidates = {{.path = "/r/app", .declared = 2, .selected = true},
                      {.path = "/r/other", .declared = 0, .selected = false}};
  SetupNextInputs in{.repos = &repos, .pathIDs = {{"/r/app", repo}}};
  // The plans are not known: an agent-declaring repository gets no step.
  EXPECT_EQ(OnboardSetupNext(in), std::nullopt);
  // A draft does not count as a plan in use, so the step is still offered. The repository is again
  // spelled with other capitals.
  PlanRead drafts{{{"draft", "remote:github.com/Acme/App"}}, ""};
  in.plans = &drafts;
  std::optional<wire::OnboardNext> step = OnboardSetupNext(in);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->command, "kesh run kesh-setup");
  EXPECT_EQ(step->path, "/r/app");
  EXPECT_EQ(step->kind, "setup_repository");
  EXPECT_EQ(step->label, "Set up this repository");
  // One plan past draft for this repository is enough to drop the step.
  PlanRead active{{{"active", repo}}, ""};
  in.plans = &active;
  EXPECT_EQ(OnboardSetupNext(in), std::nullopt);
  // A note means the plans could not be read. The empty list must not be taken for "no plans", so
  // no step comes out.
  PlanRead unreadable{{}, "the plans could not be read"};
  in.plans = &unreadable;
  EXPECT_EQ(OnboardSetupNext(in), std::nullopt);
  // A picked path that is no candidate and declares nothing.
  in.picked = {"/r/app", "", "/r/picked"};
  in.pickFacts = {{"/r/picked", PickFact{0, ""}}};
  step = OnboardSetupNext(in);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->command, "kesh run setup");
  EXPECT_EQ(step->path, "/r/picked");
  wire::OnboardRepos never = repos;
  // Before the user has been asked there is no step, not even for the picked path that gave one
  // just now.
  never.asked_at = Time{};
  in.repos = &never;
  EXPECT_EQ(OnboardSetupNext(in), std::nullopt);

  EXPECT_EQ(OnboardDone({}, nullptr, in), std::nullopt);
  // App is in both workspaces under two spellings, so four entries make three repositories in the
  // title.
  std::vector<WorkspaceDef> kept{
      {"ws:1", "Core", {repo, "remote:github.com/acme/api"}, std::nullopt},
      {"ws:2", "Site", {"remote:github.com/ACME/app", "remote:github.com/acme/web"}, std::nullopt}};
  std::optional<wire::OnboardDone> done = OnboardDone(kept, nullptr, in);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->title, "Kesh is watching 3 repositories in 2 workspaces.");
  EXPECT_EQ(done->lead, "");
  wire::Scopes scopes;
  // The lead adds 1 + 2 from the workspaces. The 5 on the repository scope must stay out of it.
  scopes.scopes = {{.key = "ws:1", .kind = "workspace", .counts = {.waiting = 1}},
                   {.key = "ws:2", .kind = "workspace", .counts = {.waiting = 2}},
                   {.key = repo, .kind = "repository", .counts = {.waiting = 5}}};
  EXPECT_EQ(OnboardDone(kept, &scopes, in)->lead,
            "3 questions are already waiting on you, in 2 workspaces.");
  // A workspace with nothing waiting is not a place, so the count drops to 2 and Site can be
  // named.
  scopes.scopes[0].counts.waiting = 0;
  EXPECT_EQ(OnboardDone(kept, &scopes, in)->lead,
            "2 questions are already waiting on you, in Site.");
  // One question in total has its own sentence, spelled as a word.
  scopes.scopes[1].counts.waiting = 1;
  EXPECT_EQ(OnboardDone(kept, &scopes, in)->lead, "One question is already waiting on you, in Site.");
  // With only the first workspace kept, its own two repositories are counted and the singular
  // "workspace" is used.
  EXPECT_EQ(OnboardDone({kept[0]}, &scopes, in)->title,
            "Kesh is watching 2 repositories in 1 workspace.");
}

}  // namespace
}  // namespace facts_test
}  // namespace kesh::places
