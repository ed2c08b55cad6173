/*
 * Pins the exact JSON text of the onboard, workspaces and scopes topic records, so a changed key,
 * key order or empty-value rule fails a string comparison. Each record test fills plain structs,
 * encodes them with MustJSON and compares the whole text; one also decodes the text and compares
 * the structs. The scopes tests cover the two helpers that derive values as well: ScopeLead words
 * the lead sentence, and RailOf turns a scope's kind and counts into an optional rail. The tests
 * share only the constant time below.
 */
#include "wire/topics_workspaces.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

const Time kWsT = FromCivil(2026, 12, 17, 10, 0, 0);

// With nothing but the time set, opening, repos, three and assets must all be left out rather than
// written as null. The key equals the full JSON, generated_at included, so two boards that differ
// only in their time have different keys.
TEST(OnboardTest, OnlyItsTimeWritesGeneratedAtAlone) {
  Onboard o;
  o.generated_at = kWsT;
  EXPECT_EQ(MustJSON(o), R"({"generated_at":"2026-12-17T10:00:00Z"})");
  EXPECT_EQ(MustKey(o), MustJSON(o));
  EXPECT_TRUE(TopicValue::Of(o).TakesHeartbeats() == false);
}

TEST(OnboardTest, WritesSlotsPicksAndOffersFromTheirTables) {
  Onboard o;
  o.generated_at = kWsT;
  // The numbers are positional: 2 read, 1 written_in, 7 sessions. Swapping two of them would still
  // compile, and only the expected text would show it.
  o.opening = OnboardOpening{"Kesh is installed. It read 2 repositories; it will write in 1.", 2, 1,
                             7, kWsT};
  OnboardSlot spend{.slot = "spend", .title = "Your spend", .source = "your transcripts"};
  spend.lines = {"$3 this week"};
  // The facts are given with window_cost first but are expected with open_prs first, so the output
  // follows key order, not insertion order. Raw values go in as JSON, which is why 2 appears
  // without quotes.
  spend.facts = {{"window_cost", json::Raw{R"({"amount":3})"}}, {"open_prs", json::Raw{"2"}}};
  // This slot has an absence and no lines, the reverse of the one above. Its unset source is still
  // written as "", while unset lines, facts and absence are left out of whichever slot lacks them.
  OnboardSlot foryou{.slot = "foryou", .title = "For you",
                     .absence = "Nothing is waiting for you right now."};
  foryou.next = OnboardNext{.kind = "open_dashboard", .label = "Open the dashboard"};
  o.three = {spend, foryou};
  OnboardRepos repos;  // asked_at null; no candidates is an empty list, never null
  // The suggestion's repositories stay unset and come out as null, unlike candidates beside it,
  // which comes out as []. The two lists follow different empty rules.
  repos.suggestion = WorkspaceSuggestion{.id = "sg:1", .evidence = "single", .name = "kesh",
                                         .sentence = "One repository."};
  o.repos = repos;
  o.assets = OnboardAssets{.icons = 2};
  EXPECT_EQ(MustJSON(o),
            R"({"generated_at":"2026-12-17T10:00:00Z",)"
            R"("opening":{"text":"Kesh is installed. It read 2 repositories; it will write in 1.",)"
            R"("read":2,"written_in":1,"sessions":7,"since":"2026-12-17T10:00:00Z"},)"
            R"("repos":{"asked_at":null,"candidates":[],"suggestion":{"id":"sg:1",)"
            R"("evidence":"single","name":"kesh","sentence":"One repository.","repositories":null}},)"
            R"("three":[{"slot":"spend","title":"Your spend","lines":["$3 this week"],)"
            R"("source":"your transcripts","facts":{"open_prs":2,"window_cost":{"amount":3}}},)"
            R"({"slot":"foryou","title":"For you","absence":"Nothing is waiting for you right now.",)"
            R"("next":{"kind":"open_dashboard","label":"Open the dashboard"},"source":""}],)"
            R"("assets":{"icons":2,"charts":0,"for_repos":[]}})");
  EXPECT_TRUE(spend.HasLines());
  EXPECT_FALSE(spend.HasAbsence());
  EXPECT_FALSE(foryou.HasLines());
  EXPECT_TRUE(foryou.HasAbsence());
}

TEST(WorkspacesTest, UnsetListsAreNullAndOptionalRecordsLeftOutWhenAbsent) {
  // needs_you is written with its zeros even on a default record, whereas setup, unplaced and
  // edit_lead vanish when unset.
  EXPECT_EQ(MustJSON(Workspaces{}),
            R"({"entries":null,"suggestions":null,)"
            R"("needs_you":{"lead":"","count":0,"tier":"","places":0}})");

  Workspaces w;
  // Sets the minimum for an entry: editable, teams, last, mirror and mirel must all be absent from
  // its JSON, but repositories must still appear, as null.
  WorkspaceEntry loose{.key = "loose", .kind = "loose", .section = "loose", .name = "Loose work",
                       .line2 = "no repository"};
  WorkspaceEntry kept{.key = "w1", .kind = "workspace", .section = "kept", .name = "Web",
                      .line2 = "1 repository", .editable = true};
  kept.repositories = {WorkspaceRepository{.id = "git:/src/web", .name = "web", .open = true}};
  kept.teams = {WorkspaceTeam{"t1", "Core"}};
  kept.last = kWsT;
  kept.mirror = WorkspaceMirror{"github", "o/web"};
  kept.mirel = WorkspaceMirel{.tier = "never", .line = "Mirel has not run here yet."};
  // Entries are written in vector order, so kept comes first although it was built second.
  w.entries = {kept, loose};
  w.needs_you = NeedsYou{.lead = "Nothing waits for you.", .tier = "none"};
  w.setup = WorkspaceSetup{.state = "none"};
  w.unplaced = WorkspaceUnplaced{.line = "1 repository with work is not in a workspace"};
  w.edit_lead = "Name a workspace.";
  // One sentence is split across two raw strings near the end; the space before the first one's
  // closing parenthesis belongs to the expected text.
  EXPECT_EQ(MustJSON(w),
            R"({"entries":[{"key":"w1","kind":"workspace","section":"kept","name":"Web",)"
            R"("line2":"1 repository","editable":true,"repositories":[{"id":"git:/src/web",)"
            R"("name":"web","open":true}],"teams":[{"id":"t1","name":"Core"}],)"
            R"("last":"2026-12-17T10:00:00Z","mirror":{"store":"github","target":"o/web"},)"
            R"("mirel":{"tier":"never","line":"Mirel has not run here yet."}},)"
            R"({"key":"loose","kind":"loose","section":"loose","name":"Loose work",)"
            R"("line2":"no repository","repositories":null}],"suggestions":null,)"
            R"("needs_you":{"lead":"Nothing waits for you.","count":0,"tier":"none","places":0},)"
            R"("setup":{"state":"none"},"unplaced":{"line":"1 repository with work is not in a )"
            R"(workspace","repositories":null},"edit_lead":"Name a workspace."})");
}

// The round trip works only if keys left out while writing, such as open and line2, read back as
// the defaults they had.
TEST(WorkspacesTest, SharedRecordsReadBackAsWritten) {
  WorkspaceSetupGroup g{.name = "Web", .evidence = "editor_file", .sentence = "web.code-workspace",
                        .repositories = {WorkspaceRepository{.id = "remote:o/a", .name = "a",
                                                             .moves_here_from = {"Old"}}}};
  std::string got = MustJSON(g);
  EXPECT_EQ(got,
            R"({"name":"Web","evidence":"editor_file","sentence":"web.code-workspace",)"
            R"("repositories":[{"id":"remote:o/a","name":"a","moves_here_from":["Old"]}]})");
  Result<WorkspaceSetupGroup> back = json::Decode<WorkspaceSetupGroup>(got);
  // Must be an ASSERT: the next line dereferences the result, which holds no value if decoding
  // failed.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, g);
}

TEST(ScopesTest, WritesScopesWithRailRulesAndNeverNullTeammates) {
  Scope machine{.key = "machine", .kind = "machine", .lead = ScopeLead(0, 0)};
  // Assigning an empty record is enough to make needs_you appear, with its zeros and with
  // teammates as []. The repository scope never sets it and so has no such key.
  machine.counts.needs_you = ScopeNeedsYou{};
  RuleRow rule{.id = "R1", .agent = "builder", .repository = "git:/r", .key = "k", .kind = "choice",
               .made_at = kWsT};
  // The zero is set explicitly and is expected in the output as "uses":0.
  rule.uses = 0;
  rule.labels = {{"a", "Yes"}};
  machine.rules = ScopeRules{.rules = {rule}, .offer_after = 3};
  Scope repo{.key = "git:/r", .kind = "repository", .name = "r", .repositories = {"git:/r"}};
  // An explicit false is written, while the machine scope, which leaves kept unset, has no such
  // key.
  repo.kept = false;
  repo.counts.reviews_agents = 1;
  repo.counts.team_plans_waiting = 4;
  repo.counts.tier = "review";
  // Gives count 1 with tier "review": the one agent review counts, the 4 waiting team plans do
  // not.
  repo.rail = RailOf(repo.kind, repo.counts);
  // Reads counts.reviews, which is still 0, not reviews_agents, which is 1. That is why the lead
  // says nothing needs review while the rail shows 1.
  repo.lead = ScopeLead(repo.counts.running, repo.counts.reviews);
  repo.flow = ScopeFlow{.window = "7d", .created = 2};
  Scopes s;
  s.scopes = {machine, repo};
  // A nonzero value that must not show up anywhere in the expected JSON.
  s.UnplacedWaiting = 9;
  // The run of zero counts both scopes share, ending in a comma so that reviews_agents can follow
  // it directly.
  const std::string zeros =
      R"("waiting":0,"queue":0,"running":0,"pull_requests":0,"reviews":0,"reviews_routine":0,)"
      R"("adhoc_sessions":0,"plans_total":0,"decision_checked":0,"decision_unchecked":0,)"
      R"("waiting_agents":0,)";
  EXPECT_EQ(MustJSON(s),
            R"({"scopes":[{"key":"machine","kind":"machine","repositories":[],)"
            R"("lead":"Nothing is running · nothing needs your review.","counts":{)" + zeros +
                R"("reviews_agents":0,"fold_suggestions":0,"needs_you":{"yours":{"questions":0,)"
                R"("handoffs":0,"to_start":0,"pull_requests":0,"to_read":0,"all":0},)"
                R"("team":{"pull_requests":0,"to_read":0,"all":0},"teammates":[]}},)"
                R"("rules":{"rules":[{"id":"R1","agent":"builder","repository":"git:/r","key":"k",)"
                R"("kind":"choice","option_ids":null,"answer":null,"made_at":"2026-12-17T10:00:00Z",)"
                R"("uses":0,"labels":{"a":"Yes"}}],"offer_after":3}},)"
                R"({"key":"git:/r","kind":"repository","name":"r","repositories":["git:/r"],)"
                R"("kept":false,"lead":"Nothing is running · nothing needs your review.","counts":{)" +
                zeros +
                R"("reviews_agents":1,"fold_suggestions":0,"team_plans_waiting":4,"tier":"review"},)"
                R"("rail":{"count":1,"tier":"review"},"flow":{"window":"7d","created":2,)"
                R"("addenda":0,"finished":0,"folded":0}}]})");
}

TEST(ScopesTest, ScopeLeadWordsRunsAndReviews) {
  struct Case {
    int64_t running, reviews;
    std::string want;
  };
  // The pairs select the "nothing", singular and plural wordings, where the verb changes along
  // with the noun.
  for (const Case& c : std::vector<Case>{
           {0, 0, "Nothing is running · nothing needs your review."},
           {1, 1, "1 run is going · 1 item needs your review."},
           {3, 2, "3 runs are going · 2 items need your review."},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ScopeLead(c.running, c.reviews), c.want);
  }
}

TEST(ScopesTest, RailOfCountsByKind) {
  // The same counts go through three kinds: no rail for the machine, 2 + 5 = 7 for loose work, and
  // 0 for a workspace, which looks at neither field.
  ScopeCounts own;  // what loose work counts
  own.waiting = 2;
  own.reviews = 5;
  ScopeCounts agents;  // what every other scope counts
  agents.reviews_agents = 2;
  // Expected count is 1 plan + 1 agent review = 2; the 7 team plans are ignored. The tier is
  // "waiting" although a review is present too, so waiting outranks review.
  ScopeCounts waiting_plans;
  waiting_plans.plans_waiting = 1;
  waiting_plans.team_plans_waiting = 7;
  waiting_plans.reviews_agents = 1;
  ScopeCounts team_only;
  team_only.team_plans_waiting = 3;
  struct Case {
    std::string name;
    std::string kind;
    ScopeCounts counts;
    std::string want;  // the rail's JSON; "" for none
  };
  for (const Case& c : std::vector<Case>{
           {"machine has none", "machine", own, ""},
           {"loose counts its own", "loose", own, R"({"count":7,"tier":"waiting"})"},
           {"workspace ignores the owner's own", "workspace", own, R"({"count":0})"},
           {"two agent reviews", "workspace", agents, R"({"count":2,"tier":"review"})"},
           {"nothing at all", "workspace", ScopeCounts{}, R"({"count":0})"},
           {"plan gates wait, team plans do not count", "repository", waiting_plans,
            R"({"count":2,"tier":"waiting"})"},
           {"team plans alone", "repository", team_only, R"({"count":0})"},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<ScopeRail> rail = RailOf(c.kind, c.counts);
    // An empty want means RailOf returned no value, which differs from a rail with count 0. A zero
    // rail also carries no tier key.
    EXPECT_EQ(rail ? MustJSON(*rail) : "", c.want);
  }
  Scope machine{.key = "machine", .kind = "machine"};
  // Checks that the missing rail drops its key from the scope's JSON altogether, rather than
  // writing null.
  machine.rail = RailOf("machine", own);
  EXPECT_EQ(MustJSON(machine).find("\"rail\""), std::string::npos);
}

}  // namespace
}  // namespace kesh::wire
