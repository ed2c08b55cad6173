// What each scope counts of what waits on the owner and what is theirs to
// review, and the needs-you sentence over the finished scopes.
#include "places/attention.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kesh::places::attention_test {
namespace {

// Each id plays a fixed role in the fixture: A lies in workspace ws-1, R is on the rail, and B and
// N are known but belong to neither. A test that needs work outside any workspace therefore uses B
// or N.
const std::string A = "remote:h.com/o/app", B = "remote:h.com/o/lib", R = "remote:h.com/o/rail",
                  N = "remote:h.com/o/new";

// The constructor gives `in` the same objects the members point to, so a test can fill work, outs,
// plans or charts after construction and Run still sees it. Project-manager sessions,
// explorations, runs, agent items and teammates' steps stay unset until a test assigns them on
// `in`. A copied Fixture would share these objects with its source, which is why the table tests
// build a new one per case.
struct Fixture {
  std::shared_ptr<RowRepositories> rows = std::make_shared<RowRepositories>();
  AttentionInputs in;
  std::shared_ptr<wire::Work> work = std::make_shared<wire::Work>();
  std::shared_ptr<wire::Outputs> outs = std::make_shared<wire::Outputs>();
  std::shared_ptr<wire::Plans> plans = std::make_shared<wire::Plans>();
  std::shared_ptr<wire::Flowcharts> charts = std::make_shared<wire::Flowcharts>();
  Fixture() {
    rows->known = {A, B, R, N};
    rows->rail = {R};
    // The pages made by WaitingRow carry a session but no repository. This map is what lets a page
    // of s-app count in ws-1 and one of s-lib count under B.
    rows->bySession["s-app"] = Repos({A});
    rows->bySession["s-lib"] = Repos({B});
    in.Rows = rows;
    in.Workspaces = {{"ws-1", "App", {A}, {}}};
    in.Work = work;
    in.Outputs = outs;
    in.Plans = plans;
    // The plan list is optional. Making it present but empty lets tests push into it through
    // `plans->plans->` without checking first.
    plans->plans.emplace();
    in.Flowcharts = charts;
  }
  static std::vector<wire::RowRepository> Repos(std::vector<std::string> ids) {
    std::vector<wire::RowRepository> out;
    for (auto& id : ids) out.push_back({.id = id, .relation = "worked_in"});
    return out;
  }
  AttentionCounts Run() { return attention(in); }
};

// The result refers into `c`, so the counts must be held in a variable that outlives it. An
// unknown key records a failure and yields an empty static place, so the caller's remaining
// expectations still run instead of reading a bad reference.
const PlaceAttention& Place(const AttentionCounts& c, std::string_view key) {
  for (const PlaceAttention& p : c.places) {
    if (p.def.key == key) return p;
  }
  static PlaceAttention none;
  ADD_FAILURE() << "no scope " << key;
  return none;
}

// The id is built before the session is moved from; the other order would leave it without the
// session's name. Two questions made for one session share an id.
wire::Question Q(std::string session, std::vector<std::string> repos) {
  wire::Question q;
  q.id = "q-" + session;
  q.question = "Ship it?";
  q.session = std::move(session);
  q.repositories = Fixture::Repos(std::move(repos));
  return q;
}

// The agent name is the same in each row, so rows differ only by session and question words. The
// state and the waiting record are set together, as a page that waits on the owner carries both.
wire::FlowchartRow WaitingRow(std::string session, std::string words) {
  wire::FlowchartRow r;
  r.agent = "builder";
  r.page.emplace();
  r.page->state = "waiting_on_you";
  r.page->waiting = wire::AgentWaiting{.session = std::move(session), .question = std::move(words)};
  return r;
}

TEST(Attention, AnsweredOrLostQuestionsAddNothingAndAskNothing) {
  Fixture f;
  wire::Question answered = Q("s-app", {A});
  answered.answer = wire::QuestionAnswer{.by = "owner"};
  wire::Question lost = Q("s-lib", {B});
  lost.lost = true;
  f.work->live_questions = {answered};
  f.work->agents.push_back({.agent_id = "a-1", .repository = A, .questions = {lost}});
  // Both sessions' pages wait on the owner: neither question stands for
  // them, so each page counts once on its own.
  f.charts->flowcharts = {WaitingRow("s-app", "Ship it?"), WaitingRow("s-lib", "Ship it?")};
  // Neither question counts, so the machine's 2 is the two pages alone, and the queue stays 0
  // because the agent has no active task either. Only the page of s-app lands in ws-1, through its
  // session's repository A.
  AttentionCounts c = f.Run();
  EXPECT_EQ(Place(c, "machine").counts.waiting, 2);
  EXPECT_EQ(Place(c, "machine").counts.queue, 0);
  EXPECT_EQ(Place(c, "ws-1").counts.waiting, 1);
}

TEST(Attention, AWaitingPageCountsOnceAndNotWhenAGateAskAccountsForIt) {
  Fixture f;
  f.work->agents.push_back({.agent_id = "a-1", .repository = A, .active = 1, .questions = {Q("s-app", {A})}});
  // A live prompt stands for its session's page as a queue's question does.
  f.work->live_questions = {Q("s-live", {})};
  wire::PlanRow plan;
  plan.id = "P-1";
  plan.repository = B;
  plan.waiting_on.push_back({.step = "g", .kind = "gate", .asked_by_session = "s-lib"});
  f.plans->plans->push_back(plan);
  // Each page is already spoken for in a different way: s-app by the agent's queued question,
  // s-lib by the gate's asking session, s-live by the live prompt. All three must vanish from the
  // waiting count.
  f.charts->flowcharts = {WaitingRow("s-app", "Ship it?"), WaitingRow("s-lib", "Merge?"),
                          WaitingRow("s-live", "Ship it?")};
  AttentionCounts c = f.Run();
  const wire::ScopeCounts& m = Place(c, "machine").counts;
  EXPECT_EQ(m.waiting, 2);  // the two questions; no page
  EXPECT_EQ(m.plans_waiting, 1);
  // The live prompt raises waiting to 2 but leaves the queue alone: the queue's 2 comes entirely
  // from agent a-1.
  EXPECT_EQ(m.queue, 2);  // one active task and one waiting question
  EXPECT_EQ(Place(c, "ws-1").counts.queue, 2);
  EXPECT_EQ(m.tier, "waiting");
}

// Plan steps that wait on a task ask nothing of the owner. A handoff and a launch each add one
// wait, under their own headings, while a step that carries a question is counted as a question
// instead of by its kind.
TEST(Attention, PlanWaitsByKind) {
  Fixture f;
  wire::PlanRow tasks;
  tasks.repository = A;
  tasks.waiting_on = {{.step = "1", .kind = "task"}, {.step = "2", .kind = "task"}};
  wire::PlanRow hand;
  hand.repository = A;
  hand.waiting_on = {{.step = "3", .kind = "handoff"}, {.step = "4", .kind = "launch"}};
  wire::PlanRow asked;
  asked.repository = A;
  // This handoff gives one plan wait and one question but no handoff, so the same step is not
  // listed twice in the breakdown.
  asked.waiting_on = {{.step = "5", .kind = "handoff", .question = Q("s-x", {A})}};
  struct Case {
    std::string name;
    std::vector<wire::PlanRow> plans;
    int64_t waiting, handoffs, to_start, questions;
  } cases[] = {
      {"all tasks", {tasks}, 0, 0, 0, 0},
      {"handoff and launch without a question", {hand}, 2, 1, 1, 0},
      {"handoff with a question", {asked}, 1, 0, 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture g;
    g.plans->plans = tc.plans;
    AttentionCounts c = g.Run();
    // The plans all name repository A, which ws-1 holds, so the machine and the workspace must
    // agree on each number.
    for (std::string key : {"machine", "ws-1"}) {
      const wire::ScopeCounts& s = Place(c, key).counts;
      EXPECT_EQ(s.plans_waiting, tc.waiting) << key;
      ASSERT_TRUE(s.needs_you);
      EXPECT_EQ(s.needs_you->yours.handoffs, tc.handoffs);
      EXPECT_EQ(s.needs_you->yours.to_start, tc.to_start);
      EXPECT_EQ(s.needs_you->yours.questions, tc.questions);
    }
  }
}

// Outputs start in the review class but not in review; a test sets in_review, family, whose or
// decision_check itself where it matters.
wire::Output Out(std::string kind, std::string pr_state, std::vector<std::string> repos) {
  wire::Output o;
  o.kind = std::move(kind);
  o.pr_state = std::move(pr_state);
  o.class_ = "review";
  o.repositories = Fixture::Repos(std::move(repos));
  return o;
}

// A mixed set is counted in one go, so an output that slips into a second section shows up as a
// wrong total. The breakdown adds up as 1 pull request plus 2 to read, giving 3 in all. The lead
// sentence says 2, matching the reviews without the pull request or the routine file.
TEST(Attention, OutputsBySection) {
  Fixture f;
  wire::Output merged = Out("pull_request", "merged", {A});
  wire::Output no_state = Out("pull_request", "", {A});
  wire::Output no_state_review = Out("pull_request", "", {A});
  no_state_review.in_review = true;
  wire::Output checked = Out("document", "", {A});
  checked.class_ = "review";
  checked.in_review = true;
  checked.decision_check = wire::DecisionCheck{.state = "conflicts"};
  wire::Output unchecked = Out("file", "", {A});
  unchecked.decision_check = wire::DecisionCheck{.state = "unread"};
  wire::Output routine = Out("file", "", {A});
  routine.family = wire::OutputFamily{.id = "f", .routine = true};
  routine.in_review = true;  // the routine test comes first
  f.outs->outputs = {merged, no_state, no_state_review, checked, unchecked, routine};
  AttentionCounts c = f.Run();
  const wire::ScopeCounts& s = Place(c, "ws-1").counts;
  EXPECT_EQ(s.pull_requests, 1);
  EXPECT_EQ(s.reviews, 2);
  EXPECT_EQ(s.reviews_routine, 1);
  EXPECT_EQ(s.plans_total, 2);
  // A check in state "conflicts" counts as done and one in state "unread" as not done, whatever
  // the outcome of the check was.
  EXPECT_EQ(s.decision_checked, 1);
  EXPECT_EQ(s.decision_unchecked, 1);
  ASSERT_TRUE(s.needs_you);
  EXPECT_EQ(s.needs_you->yours.pull_requests, 1);
  EXPECT_EQ(s.needs_you->yours.to_read, 2);
  EXPECT_EQ(s.needs_you->yours.all, 3);
  EXPECT_EQ(s.tier, "review");
  EXPECT_EQ(Place(c, "ws-1").lead, "Nothing is running · 2 items need your review.");
}

// Spellings that differ only in case are one teammate, shown under the spelling that sorts first
// by bytes, where capitals precede small letters. In the last case zed and Zed merge to 2 and
// lead; amy and Cid tie at 1 and are ordered without case, so amy comes first although "C" sorts
// before "a" by bytes.
TEST(Attention, TeamOutputsMergeTeammatesWithoutCase) {
  struct Case {
    std::string name;
    std::vector<std::string> teammates;
    std::vector<wire::ScopeTeammate> want;
  } cases[] = {
      {"later spelling sorts first", {"bob", "Bob"}, {{"Bob", 2}}},
      {"first spelling sorts first", {"Bob", "bob"}, {{"Bob", 2}}},
      {"by count, then name without case", {"zed", "amy", "Zed", "Cid"}, {{"Zed", 2}, {"amy", 1}, {"Cid", 1}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    wire::ScopeCounts counts;
    for (const std::string& t : tc.teammates) {
      wire::Output o = Out("pull_request", "open", {A});
      o.whose = "team";
      o.teammate = t;
      addRow(needsYouOf(counts), o, true);
    }
    // The teammates' order is checked only after this call, since finishing the counts is what
    // sorts them.
    finishCounts("workspace", counts);
    EXPECT_EQ(counts.needs_you->teammates, tc.want);
    EXPECT_EQ(counts.needs_you->team.pull_requests, int64_t(tc.teammates.size()));
    EXPECT_EQ(counts.needs_you->team.all, int64_t(tc.teammates.size()));
    // A team output must leave the owner's own part untouched, or a teammate's pull request would
    // read as the owner's work.
    EXPECT_EQ(counts.needs_you->yours.all, 0);
  }
}

TEST(Attention, AnEmptyScopeIsPublishedWithZeroCounts) {
  wire::ScopeCounts counts;
  auto [lead, rail] = finishCounts("workspace", counts);
  EXPECT_EQ(counts.tier, "");
  EXPECT_EQ(lead, "Nothing is running · nothing needs your review.");
  ASSERT_TRUE(counts.needs_you);
  // The breakdown is present with zeros rather than absent, even though nothing was ever added to
  // these counts.
  EXPECT_EQ(*counts.needs_you, wire::ScopeNeedsYou{});
  // In the encoded form the empty teammates list is still written, while a zero count and an empty
  // tier are left out. A reader of the topic can thus rely on the list but must take a missing
  // count as zero.
  const std::string json = *json::Encode(counts);
  EXPECT_NE(json.find("\"teammates\":[]"), std::string::npos) << json;
  EXPECT_EQ(json.find("plans_waiting"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"tier\""), std::string::npos) << json;
}

// Each half agrees with its own number, and the second half of a joined sentence drops the noun: 2
// and 5 give "2 things wait on you and 5 are yours to review."
TEST(Attention, NeedsYouLeadForms) {
  struct Case {
    int64_t waiting, review;
    std::string want;
  } cases[] = {
      {0, 0, "Nothing needs you."},
      {3, 0, "3 things wait on you."},
      {1, 0, "1 thing waits on you."},
      {0, 1, "1 thing is yours to review."},
      {0, 4, "4 things are yours to review."},
      {1, 1, "1 thing waits on you and 1 is yours to review."},
      {2, 5, "2 things wait on you and 5 are yours to review."},
  };
  for (const Case& tc : cases) EXPECT_EQ(needsYouLead(tc.waiting, tc.review), tc.want);
}

TEST(Attention, NeedsYouWithStraysCountsPlaces) {
  Fixture f;
  f.work->live_questions = {Q("s-app", {A}), Q("s-lib", {B})};  // B is in no workspace
  wire::Output pr = Out("pull_request", "open", {A});
  f.outs->outputs = {pr};
  // The counts are turned into the published record first, because the needs-you sentence is built
  // from finished scopes and not from the inputs.
  wire::Scopes scopes = f.Run().Topic(std::nullopt);
  EXPECT_EQ(scopes.UnplacedWaiting, 1);
  std::vector<wire::WorkspaceEntry> entries = {{.key = "ws-1", .kind = "workspace"},
                                               {.key = B, .kind = "repository"},
                                               {.key = "loose", .kind = "loose"}};
  unplacedWork known{.Known = true};
  // The two waiting questions and the one open pull request make the count of 3. Waiting outranks
  // review, so the tier is "waiting" although both are present.
  wire::NeedsYou n = needsYouWithStrays(scopes, entries, known);
  EXPECT_EQ(n.lead, "2 things wait on you and 1 is yours to review.");
  EXPECT_EQ(n.count, 3);
  EXPECT_EQ(n.tier, "waiting");
  EXPECT_EQ(n.places, 2);  // the workspace and the unplaced waiting
  EXPECT_EQ(n.unplaced_heading, "Not in a workspace");
  // Without Known, the stray question is counted through its repository's entry and the heading
  // stays empty. With Known, all unplaced work stands as one place, so the same entries reach 2 by
  // another route.
  wire::NeedsYou all = needsYouWithStrays(scopes, entries, unplacedWork{});
  EXPECT_EQ(all.places, 2);  // the workspace and the repository entry
  EXPECT_EQ(all.unplaced_heading, "");
  // No scopes at all: zero counts, nothing needs the owner.
  EXPECT_EQ(needsYouWithStrays(wire::Scopes{}, entries, known).lead, "Nothing needs you.");
}

TEST(Attention, UnlistedRepositoryBecomesAScopeWithNoAgentsUnlessDeclared) {
  Fixture f;
  f.work->live_questions = {Q("s-x", {N})};
  f.work->agents.push_back({.agent_id = "a", .repository = B, .ready = 2});
  wire::FlowchartRow declared;
  declared.agent = "libber";
  declared.definition_ref = wire::RepositoryRef{.id = B};
  wire::FlowchartRow builtin = declared;
  // A built-in row does not count as a repository's own agent, so N keeps no_agents while B, with
  // an otherwise equal declared row, loses it.
  builtin.built_in = "scout";
  builtin.definition_ref = wire::RepositoryRef{.id = N};
  f.charts->flowcharts = {declared, builtin};
  AttentionCounts c = f.Run();
  std::vector<std::string> keys;
  for (const PlaceAttention& p : c.places) keys.push_back(p.def.key);
  // Minted in first-landed order, after the loose scope.
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "ws-1", R, "loose", N, B}));
  EXPECT_EQ(Place(c, N).def.kind, "repository");
  EXPECT_TRUE(Place(c, N).counts.no_agents);
  EXPECT_FALSE(Place(c, B).counts.no_agents);
  EXPECT_TRUE(Place(c, R).counts.no_agents);
  // The workspace is not flagged although no row declares an agent in A; the flag is expected on
  // the repository scopes R and N only.
  EXPECT_FALSE(Place(c, "ws-1").counts.no_agents);
  EXPECT_EQ(Place(c, B).counts.queue, 2);
  EXPECT_EQ(Place(c, N).counts.waiting, 1);
}

// One input of each kind goes in, mostly one in A and one in B, so that a source landing in the
// wrong scope changes a row of the table below. The project manager's two items and the two agent
// waits are counted but stay out of the owner's total: 1 fold, 1 session, 1 exploration and 2 team
// steps make 5.
TEST(Attention, EachSourceCountsWhereItsRepositoriesLand) {
  Fixture f;
  // The project manager's items, by their plan's repository first.
  f.work->for_mirel = {{.repository = B, .plan_repository = A}, {.repository = B}};
  // A fold suggestion in B, which no workspace holds: a stray.
  f.work->fold_suggestions = {{.repository = B}};
  auto mirel = std::make_shared<wire::Mirel>();
  // Only the session marked as counted adds a wait, so s-lib leaves B at 0.
  mirel->sessions = {{.session = "s-app", .counted = true}, {.session = "s-lib"}};
  f.in.Mirel = mirel;
  auto xs = std::make_shared<wire::Explorations>();
  wire::ExplorationRow x;
  x.repository = A;
  x.waiting_on = wire::ExplorationWaiting{.step = "E-1/round-1"};
  wire::ExplorationRow quiet;
  quiet.repository = A;
  xs->explorations = {x, quiet};
  f.in.Explorations = xs;
  // Teammates' plan steps name their repository as a team lists it.
  f.in.TeamPlansWaiting = {{.Step = "P-1/1", .Repository = " h.com/o/app "}, {.Step = "P-2/1", .Repository = B}};
  auto runs = std::make_shared<wire::Runs>();
  wire::Run adhoc;
  adhoc.live = true;
  adhoc.repositories = Fixture::Repos({A});
  wire::Run child = adhoc;
  // A run with a parent is running but not ad hoc, and an ended run is neither. The three runs
  // therefore give 2 running and 1 ad hoc.
  child.lineage.Edit().parent = "r-1";
  wire::Run ended = adhoc;
  ended.live = false;
  runs->runs = {adhoc, child, ended};
  f.in.Runs = runs;
  f.in.Agents = std::make_shared<AgentItems>(AgentItems{.AgentWaiting = {{A}, {B}}, .AgentReviews = {{A}}});
  AttentionCounts c = f.Run();

  struct Want {
    std::string key;
    // The rows below are positional, so a new column must be added at the same place in each of
    // them.
    int64_t for_mirel, waiting, folds, mirel, explorations, team, running, adhoc, agents_waiting, agents_review;
  } wants[] = {
      {"machine", 2, 1, 1, 1, 1, 2, 2, 1, 2, 1},
      {"ws-1", 1, 0, 0, 1, 1, 1, 2, 1, 1, 1},
      {B, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    const wire::ScopeCounts& s = Place(c, w.key).counts;
    EXPECT_EQ(s.for_mirel, w.for_mirel);
    EXPECT_EQ(s.waiting, w.waiting);
    EXPECT_EQ(s.fold_suggestions, w.folds);
    EXPECT_EQ(s.waiting_mirel, w.mirel);
    EXPECT_EQ(s.explorations_waiting, w.explorations);
    EXPECT_EQ(s.team_plans_waiting, w.team);
    EXPECT_EQ(s.running, w.running);
    EXPECT_EQ(s.adhoc_sessions, w.adhoc);
    EXPECT_EQ(s.waiting_agents, w.agents_waiting);
    EXPECT_EQ(s.reviews_agents, w.agents_review);
  }
  // The machine's waits on the owner: the fold suggestion, the project
  // manager's session, the exploration and both teammates' steps.
  EXPECT_EQ(waitingOnYou(Place(c, "machine").counts), 5);
  // In no workspace: the fold suggestion alone.
  EXPECT_EQ(c.unplacedWaiting, 1);
}

TEST(Attention, AbsentInputsAddNothing) {
  AttentionInputs in;
  AttentionCounts c = attention(in);
  ASSERT_EQ(c.places.size(), 2u);  // the machine and loose work
  EXPECT_EQ(c.unplacedWaiting, 0);
  // An optional compares equal to a plain value only when it holds one, so this also proves that
  // the breakdown is present.
  EXPECT_EQ(c.places[0].counts.needs_you, wire::ScopeNeedsYou{});
}

}  // namespace
}  // namespace kesh::places::attention_test
