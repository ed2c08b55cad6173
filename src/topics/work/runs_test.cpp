/*
 * Drives the runs topic through hand-built stores and compares the rows that come out with the
 * exact words, order and counts expected. Tests that need a build fill a Fixture, whose build()
 * hands its members to runsWith, and mostly look rows up with find(). RootFacts, stepFor and
 * windowRuns are also called directly. keptEqualsFresh takes the other path: it carries the last
 * topic and a RunsRead from step to step through runsOverRead and demands what runsWith makes of
 * the same inputs. Times are offsets from one fixed instant, so no result depends on the wall
 * clock.
 */
#include "topics/work/runs.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace kesh::topics::work {
namespace {

using std::chrono::seconds;

const Time kT0 = FromUnix(1'700'000'000);

// A session whose process is alive. Left at its default, activity means none is recorded; when
// given, it has no tool, so it moves the time last seen without supplying a step.
wire::Session session(std::string id, std::string state, Time started, Time activity = Time{}) {
  wire::Session s;
  s.id = std::move(id);
  s.key.runtime = "claude_code";
  // Built from s.id, because the id parameter has already been moved from.
  s.key.native_session_id = "n-" + s.id;
  s.status.state = std::move(state);
  s.status.evidence.pid_alive = true;
  s.started_at = started;
  if (!IsZero(activity)) s.activity = wire::Activity{.tool = "", .target = "", .at = activity};
  return s;
}

// A launch that states both its type and its step, so a test has to clear or replace them to reach
// the fallbacks.
outputs::SpawnRecord spawn(std::string receipt, std::string parent, Time at, bool background = false) {
  outputs::SpawnRecord sp;
  sp.Receipt = std::move(receipt);
  sp.Parent = std::move(parent);
  sp.Type = "builder";
  sp.Step = "build it";
  sp.At = at;
  sp.Background = background;
  return sp;
}

// The stores a test fills and the settings of its builds. The launches, steps and outputs are
// gathered in plain maps and reach outs when build() is called, so a test may add to them, or
// change the window, between two builds.
struct Fixture {
  wire::Sessions ses;
  registry::State reg;
  std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
  std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>> steps;
  std::map<std::string, outputs::Ref<outputs::Detected>, std::less<>> detected;
  outputs::State outs;
  int64_t window = 200;
  bool no_outputs = false;
  RootFacts facts;
  std::optional<std::map<std::string, std::string>> credits;

  void agent(std::string id, std::string name) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = id;
    a->Name = std::move(name);
    reg.Agents[id] = a;
  }
  // Keyed by receipt, so adding a receipt again replaces the launch.
  void add(outputs::SpawnRecord sp) { spawns[sp.Receipt] = std::make_shared<outputs::SpawnRecord>(sp); }
  // The key is a session id in some tests and a launched thread's id in others.
  void step(std::string key, std::string text) {
    auto r = std::make_shared<outputs::StepRecord>();
    r->Text = std::move(text);
    steps[key] = r;
  }
  // The inputs point into the fixture and last for this call; the topic is returned by value.
  wire::Runs build(Time now) {
    outs.Spawns = spawns;
    outs.Steps = steps;
    outs.Detected = detected;
    RunsInputs in;
    in.now = now;
    in.sessions = &ses;
    in.reg = &reg;
    in.outs = no_outputs ? nullptr : &outs;
    in.stall_after = std::chrono::minutes(10);
    in.window = window;
    in.root_facts = &facts;
    // Without credits the pointer stays null, which is the no-credits input, rather than pointing
    // at an empty map.
    if (credits) in.spawn_credits = &*credits;
    return runsWith(in);
  }
};

// Looks in the rows sent, not in the tree, so a row left out by the window is not found. The
// pointer leads into r: a caller must keep the topic in a variable, not pass a temporary.
const wire::Run* find(const wire::Runs& r, std::string_view id) {
  for (const auto& row : r.runs) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

TEST(Runs, BoundWorkingSessionAndItsForegroundLaunch) {
  Fixture f;
  f.agent("agt_builder", "Builder");
  auto s = session("ses_a", "working", kT0, kT0 + seconds(10));
  s.agent = "agt_builder";
  s.rare.Edit().threads.push_back(wire::Thread{.id = "th1"});
  f.ses.sessions.push_back(s);
  // One second before the parent's last activity, which is near enough for a foreground launch to
  // count as still running; ChildLiveness checks both sides of that margin.
  auto sp = spawn("r1", "ses_a", kT0 + seconds(9));
  sp.Brief = "do the thing";
  f.add(sp);
  f.add(spawn("r2", "ses_missing", kT0));
  auto d = std::make_shared<outputs::Detected>();
  // Names the launch by its receipt; this is what makes the child's output count 1 below.
  d->Thread = "r1";
  f.detected["d1"] = d;
  const wire::Runs r = f.build(kT0 + seconds(11));
  ASSERT_EQ(r.runs.size(), 2u);  // the spawn without a parent row gives none
  EXPECT_EQ(r.runs[0].id, "ses_a");
  const wire::Run& root = r.runs[0];
  EXPECT_TRUE(root.live);
  EXPECT_EQ(root.live_by, "its session is working");
  EXPECT_EQ(root.agent_by, "binding");
  EXPECT_EQ(root.agent, "Builder");
  EXPECT_EQ(root.agent_id, "agt_builder");
  // The instant of the last activity, neither the start (kT0) nor the time of the build (kT0 + 11
  // s).
  EXPECT_EQ(root.last_seen, kT0 + seconds(10));
  EXPECT_FALSE(root.lineage.has_value()) << "a session's own run holds no sub-agent's parts";
  const wire::Run& child = r.runs[1];
  EXPECT_EQ(child.agent_by, "spawn_call");
  EXPECT_EQ(child.lineage->parent, "ses_a");
  // Presence and content are checked apart: an unbound parent gives a value that is present but
  // empty, as FixesAndEvidence shows.
  ASSERT_TRUE(child.lineage->parent_agent.has_value());
  EXPECT_EQ(*child.lineage->parent_agent, "Builder");
  EXPECT_EQ(child.agent_id, "agt_builder");
  EXPECT_EQ(child.lineage->brief, "do the thing");
  EXPECT_EQ(child.lineage->tokens_unknown_because, "a sub-agent that runs inside its parent's turn reports no cost of its own");
  EXPECT_EQ(child.lineage->transcript_because, "transcript not found yet — Kesh has not seen this sub-agent's file");
  EXPECT_EQ(child.outputs, 1);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.window, 200);
  EXPECT_TRUE(r.rule.empty());
  ASSERT_TRUE(r.authority.has_value());
  // root: binding, observed? no tool → unknown step, unknown mission;
  // child: spawn_call, spawn_call, unknown mission.
  EXPECT_EQ(r.authority->declared, 3);
  // Two rows with three graded parts each make six, and the three declared and three unknown
  // account for all of them.
  EXPECT_EQ(r.authority->unknown, 3);
  // Every run is sent, so the list is the tree: held once.
  EXPECT_FALSE(r.tree);
  EXPECT_EQ(r.All().size(), 2u);
}

TEST(Runs, RootFactsOfEverySession) {
  struct Case {
    std::string name, state, signal;
    bool ended;
    rootFact want;
  };
  const std::vector<Case> cases = {
      {"working", "working", "", false, {.waiting = false, .native = "n-working", .ended = false}},
      {"asks", "waiting", "question", false, {.waiting = true, .native = "n-asks", .ended = false}},
      // A permission prompt grades as a look, not as waiting on the owner.
      {"prompt", "waiting", "permission_prompt", false,
       {.waiting = false, .native = "n-prompt", .ended = false}},
      {"gone", "ended", "", true, {.waiting = false, .native = "n-gone", .ended = true}},
  };
  Fixture f;
  // The case's name serves as the session id, so the native id wanted is that name with the n-
  // that session() puts before it.
  for (const Case& c : cases) {
    auto s = session(c.name, c.state, kT0);
    s.status.evidence.rare.Edit().signal = c.signal;
    if (c.ended) s.ended_at = kT0 + seconds(5);
    f.ses.sessions.push_back(s);
  }
  (void)f.build(kT0 + seconds(10));
  // The topic was dropped above; the facts are the build's side effect, written through
  // in.root_facts, one row for each session.
  ASSERT_EQ(f.facts.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.facts.contains(c.name));
    EXPECT_EQ(f.facts.find(c.name)->second, c.want);
  }
}

// Facts set out of order, one id twice and one again after a settle read
// as a map assigned in the same order would.
TEST(Runs, RootFactsKeepTheLastSetOfEachId) {
  RootFacts facts;
  facts.Set("b", rootFact{.native = "b1"});
  facts.Set("a", rootFact{.native = "a1"});
  facts.Set("b", rootFact{.native = "b2", .ended = true});
  facts.Settle();
  // Adding after a settle is allowed, but reads must wait for the next one. Here a replaces the
  // settled a1 while b keeps b2 from the first round.
  facts.Set("a", rootFact{.waiting = true, .native = "a2"});
  facts.Set("c", rootFact{.native = "c1"});
  facts.Settle();
  ASSERT_EQ(facts.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& [id, _] : facts) ids.emplace_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(facts.find("a")->second, (rootFact{.waiting = true, .native = "a2"}));
  EXPECT_EQ(facts.find("b")->second, (rootFact{.native = "b2", .ended = true}));
  // The id ab sorts between a and b, so a search for the first id not below it stops at b and must
  // still compare for equality. The empty id likewise stops at a.
  EXPECT_FALSE(facts.contains("ab"));
  EXPECT_FALSE(facts.contains(""));
}

// Each row's flags and texts read back as they were set, whatever their
// neighbours: the flags share their words with the sizes, and the texts one
// buffer.
TEST(Runs, RootFactsReadBackEachRowWhole) {
  // The first row joins an empty native id with the ended flag, so that size word is nothing but
  // its top bit. The 300-byte and 200-byte texts would throw the neighbours' views far off if an
  // offset or a masked size were wrong.
  const std::vector<std::pair<std::string, rootFact>> rows = {
      {"ses_0000000000000001", {.waiting = true, .native = "", .ended = true}},
      {"ses_0000000000000002", {.waiting = false, .native = std::string(300, 'n'), .ended = true}},
      {"ses_0000000000000003", {.waiting = true, .native = "n3", .ended = false}},
      {std::string(200, 's'), {.waiting = false, .native = "n4", .ended = false}},
      {"x", {}},
  };
  RootFacts facts;
  // Set in reverse, each twice: the first of each pair is replaced.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The value to be replaced has both flags reversed and another native id, so anything left
    // over from it shows in the comparison.
    facts.Set(it->first, rootFact{.waiting = !it->second.waiting, .native = "old", .ended = !it->second.ended});
    facts.Set(it->first, it->second);
  }
  facts.Settle();
  ASSERT_EQ(facts.size(), rows.size());
  for (const auto& [id, want] : rows) {
    // Shortened because one of the ids is 200 characters long.
    SCOPED_TRACE(id.substr(0, 24));
    auto found = facts.find(id);
    ASSERT_TRUE(found != facts.end());
    EXPECT_EQ(found->first, id);
    EXPECT_EQ(found->second, want);
  }
  // One character short of the first three ids, so a match by prefix would wrongly find it.
  EXPECT_FALSE(facts.contains("ses_000000000000000"));
}

TEST(Runs, ChildLiveness) {
  // The parent's last activity, against which each case places its launch.
  const Time parent_seen = kT0 + seconds(100);
  struct Case {
    const char* name;
    std::string parent_state;
    bool parent_ended;
    Time launched;
    bool background;
    bool live;
    std::string live_by;
    Time last_seen;
  };
  // The two foreground cases under a working parent bracket the margin: launched 1 s before the
  // parent's last activity the child is still in its call, 3 s before it the call has returned. A
  // background launch is not ended by its parent moving on or going idle, but is by the parent's
  // end.
  const Case cases[] = {
      {"foreground 1 s before", "working", false, parent_seen - seconds(1), false, true,
       "the session that launched it is working and has not moved on", parent_seen},
      {"foreground 3 s before", "working", false, parent_seen - seconds(3), false, false,
       "its parent has worked since launching it, so the call returned — Kesh did not see the result, so the "
       "exact end is unknown",
       parent_seen - seconds(3)},
      {"background, parent done", "ended", true, parent_seen - seconds(50), true, false,
       "the session that launched it has ended, so its finish can no longer be reported", parent_seen},
      {"background, parent idle", "idle", false, parent_seen - seconds(50), true, true,
       "launched in the background and has not reported finishing", parent_seen},
      {"foreground, parent idle", "idle", false, parent_seen - seconds(50), false, false,
       "a sub-agent runs inside its parent's turn, and its session is idle", parent_seen},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = session("ses_p", c.parent_state, kT0, parent_seen);
    if (c.parent_ended) s.ended_at = parent_seen;
    f.ses.sessions.push_back(s);
    f.add(spawn("r", "ses_p", c.launched, c.background));
    // One second on, far inside the ten-minute stall_after, so the passing of time decides none of
    // these cases.
    const wire::Runs r = f.build(parent_seen + seconds(1));
    const wire::Run* child = find(r, "r");
    ASSERT_NE(child, nullptr) << c.name;
    EXPECT_EQ(child->live, c.live) << c.name;
    EXPECT_EQ(child->live_by, c.live_by) << c.name;
    // In the case where the call has returned, the child was last seen at its own launch; in the
    // others it goes by its parent's last activity.
    EXPECT_EQ(child->last_seen, c.last_seen) << c.name;
  }
  Fixture f;
  f.ses.sessions.push_back(session("ses_p", "working", kT0, parent_seen));
  // A background launch under a working parent would count as live, so the end recorded next is
  // what makes it finished.
  auto done = spawn("r", "ses_p", parent_seen, true);
  done.EndedAt = parent_seen;
  f.add(done);
  const wire::Runs built = f.build(parent_seen);
  const wire::Run* child = find(built, "r");
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->live);
  EXPECT_EQ(child->live_by, "it finished");
  EXPECT_EQ(child->state, "done");
  // The foreground launch of the first test gets a different reason, because a call inside its
  // parent's turn reports no cost of its own.
  EXPECT_EQ(child->lineage->tokens_unknown_because, "no spend records read yet for this sub-agent");
}

TEST(Runs, FixesAndEvidence) {
  Fixture f;
  auto unbound = session("ses_u", "idle", kT0);
  f.ses.sessions.push_back(unbound);
  auto stranger = session("ses_b", "idle", kT0 + seconds(1));
  // No registry agent has this name. The row still shows it as a binding, with no agent id.
  stranger.agent = "ghost";
  f.ses.sessions.push_back(stranger);
  auto generic = spawn("r_gen", "ses_u", kT0 + seconds(2));
  // Spaces and capitals do not hide a generic type, yet the fix below quotes the type exactly as
  // it was given.
  generic.Type = " General-Purpose ";
  f.add(generic);
  auto untyped = spawn("r_none", "ses_u", kT0 + seconds(3));
  // With neither a type nor a step of its own, this launch must take its step from the record kept
  // under its thread, th9.
  untyped.Type = "";
  untyped.Step = "";
  untyped.Thread = "th9";
  f.add(untyped);
  f.step("th9", "  reading files");
  const wire::Runs r = f.build(kT0 + seconds(5));
  const wire::Run* u = find(r, "ses_u");
  ASSERT_NE(u, nullptr);
  // This session lacks a step as well, but a row carries one fix and the missing agent comes
  // first. The next session has an agent, so its fix is about the step.
  EXPECT_EQ(u->fix, "this session names no agent — `identify` names it, or declare it in .kesh/agent.toml");
  EXPECT_EQ(u->step_by, "unknown");
  EXPECT_TRUE(u->open_waiting);
  const wire::Run* b = find(r, "ses_b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->agent_by, "binding");
  EXPECT_EQ(b->agent, "ghost");
  EXPECT_EQ(b->agent_id, "");
  EXPECT_EQ(b->fix, "no step stated — `kesh step \"…\"` says what this run is doing");
  EXPECT_EQ(u->live_by, "its session is idle");
  // Compares the addresses of the characters, not the texts, which the line above already covers
  // for one of them.
  EXPECT_EQ(u->live_by.data(), b->live_by.data()) << "the roots' sentences are held once, not per row";
  const wire::Run* g = find(r, "r_gen");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->agent_by, "unknown");
  EXPECT_EQ(g->fix,
            "this run was launched as ` General-Purpose `, a generic type, so Kesh has no name for it — give the "
            "agent a charter in `.claude/agents/` and launch it with that `subagent_type`");
  ASSERT_TRUE(g->lineage->parent_agent.has_value());
  EXPECT_EQ(*g->lineage->parent_agent, "");
  const wire::Run* n = find(r, "r_none");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->agent_by, "unknown");
  EXPECT_EQ(n->fix, "the spawner did not name this run — pass `subagent_type` when launching it");
  // The two leading spaces are kept: a stated step is tested for being blank but not trimmed.
  EXPECT_EQ(n->step, "  reading files");
  EXPECT_EQ(n->step_by, "stated");
  EXPECT_EQ(n->lineage->transcript_session, "claude-child:th9");
  // Parentless first, later start first.
  ASSERT_EQ(r.runs.size(), 4u);
  // Among the roots ses_b started a second after ses_u and so comes first; among the children
  // r_none, at 3 s, comes before r_gen, at 2 s.
  EXPECT_EQ(r.runs[0].id, "ses_b");
  EXPECT_EQ(r.runs[1].id, "ses_u");
  EXPECT_EQ(r.runs[2].id, "r_none");
  EXPECT_EQ(r.runs[3].id, "r_gen");
}

TEST(Runs, StepFromActivityAndRatio) {
  Fixture f;
  f.agent("agt_a", "a");
  for (int i = 0; i < 3; i++) {
    auto s = session("ses_" + std::to_string(i), "idle", kT0 + seconds(i));
    s.agent = "a";
    f.ses.sessions.push_back(s);
    f.step(s.id.str(), "stated step");
  }
  // This session is not added to the fixture, so the build below still has three rows.
  auto tool = session("ses_tool", "idle", kT0);
  tool.activity = wire::Activity{.tool = "Edit", .target = "a.cpp", .at = kT0 + seconds(1)};
  // Without outputs no step can be stated, so the step falls back to the activity's tool and
  // target.
  auto [step, by] = stepFor(nullptr, tool.id.str(), tool);
  EXPECT_EQ(step, "Edit · a.cpp");
  EXPECT_EQ(by, "observed_tool");
  const wire::Runs r = f.build(kT0 + seconds(5));
  ASSERT_TRUE(r.authority.has_value());
  // Each of the three rows has a known agent and step and an unknown mission: 6 parts of 9.
  EXPECT_DOUBLE_EQ(r.authority->ratio, 2.0 / 3.0);
  EXPECT_EQ(r.runs[0].agent_id, "agt_a");  // found by name
  EXPECT_EQ(r.runs[0].step_by, "stated");
}

TEST(Runs, BriefIsCutByRunes) {
  // 240 runes but 480 bytes, so a cut made by bytes would already shorten this brief.
  std::string at240;
  for (int i = 0; i < 240; i++) at240 += "é";
  // Exactly 240 runes stay whole and the 241st is dropped. In the last case the invalid byte
  // counts as one rune: x, that byte and 239 y make 241, so 238 y are left.
  for (const auto& [brief, want, cut] : std::vector<std::tuple<std::string, std::string, bool>>{
           {at240, at240, false},
           {at240 + "ü", at240, true},
           {std::string(241, 'x'), std::string(240, 'x'), true},
           {"x\xff" + std::string(239, 'y'), "x\xff" + std::string(238, 'y'), true}}) {
    Fixture f;
    f.ses.sessions.push_back(session("ses_p", "working", kT0, kT0));
    auto sp = spawn("r", "ses_p", kT0);
    sp.Brief = brief;
    f.add(sp);
    const wire::Runs built = f.build(kT0);
    const wire::Run* child = find(built, "r");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->lineage->brief, want);
    EXPECT_EQ(child->lineage->brief_truncated, cut);
  }
}

TEST(Runs, RootsComeFirstThenEachKindNewestFirst) {
  Fixture f;
  // Start times shuffled so the order moves rows along long cycles.
  const int roots[] = {3, 7, 1, 9, 4, 0, 8, 2, 6, 5};
  for (int i : roots) f.ses.sessions.push_back(session("ses_" + std::to_string(i), "idle", kT0 + seconds(i)));
  const int kids[] = {12, 19, 10, 15, 11, 18, 13, 17, 14, 16};
  // The parent is the last digit, so r12 hangs under ses_2. The children's order wanted below
  // follows their own starts and ignores where their parents stand.
  for (int k : kids) f.add(spawn("r" + std::to_string(k), "ses_" + std::to_string(k % 10), kT0 + seconds(k)));
  const wire::Runs r = f.build(kT0 + seconds(30));
  std::vector<std::string> got;
  for (const auto& row : r.All()) got.push_back(row.id.str());
  std::vector<std::string> want;
  for (int i = 9; i >= 0; i--) want.push_back("ses_" + std::to_string(i));
  for (int k = 19; k >= 10; k--) want.push_back("r" + std::to_string(k));
  EXPECT_EQ(got, want);
}

TEST(Runs, ALaunchCreditedToADeclaredAgentCarriesItsID) {
  Fixture f;
  f.ses.sessions.push_back(session("ses_a", "working", kT0, kT0 + seconds(10)));
  f.add(spawn("r1", "ses_a", kT0 + seconds(1)));
  auto generic = spawn("r2", "ses_a", kT0 + seconds(2));
  generic.Type = "general-purpose";
  f.add(generic);
  // The credit covers r1 alone. It supplies the agent id, while agent_by stays spawn_call: how the
  // agent was named does not change.
  f.credits = std::map<std::string, std::string>{{"r1", "agt_builder@acme-app"}};
  const wire::Runs r = f.build(kT0 + seconds(11));
  ASSERT_EQ(r.runs.size(), 3u);
  EXPECT_EQ(r.runs[0].agent_id, "") << "an unbound session";
  EXPECT_EQ(find(r, "r1")->agent_id, "agt_builder@acme-app");
  EXPECT_EQ(find(r, "r1")->agent_by, "spawn_call");
  EXPECT_EQ(find(r, "r2")->agent_id, "") << "no credit: the parent's";
}

TEST(Runs, MissingOutputsGivesRootRowsOnly) {
  Fixture f;
  f.ses.sessions.push_back(session("ses_p", "working", kT0, kT0));
  f.add(spawn("r", "ses_p", kT0));
  // The launch is in the store and its parent has a row, so the missing child row is due to the
  // null outputs alone.
  f.no_outputs = true;
  const wire::Runs r = f.build(kT0);
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].id, "ses_p");
}

// Builds kept over what the build before read against fresh builds, over
// random moves of the rows, the stores' states and the clock, under and
// over the instants sessions go offline. Shared, the sessions topic is a
// published record: a move makes a new one, freed first so that its address
// may come back; now and then an equal copy stands in for it.
void keptEqualsFresh(bool shared_sessions) {
  // The fixed seed repeats the same moves on every run. The remainder is used because the standard
  // fixes the generator's numbers but not those of its distributions.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const Duration stall = std::chrono::minutes(10);
  const std::vector<std::string> states = {"working", "idle", "waiting", "ended", "stalled"};
  wire::Sessions ses;
  for (int i = 0; i < 12; i++) {
    auto s = session("ses_" + std::to_string(i), states[size_t(pick(5))], kT0 + seconds(i * 7));
    // Clears what session() sets; move 5 later draws it as unknown, alive or dead.
    s.status.evidence.pid_alive = std::nullopt;
    // Spaced 50 s apart so that the clock passes the sessions' ten-minute marks one by one. At the
    // first now, 12 minutes in, the events of ses_0 to ses_2 are 720, 670 and 620 s old, and that
    // of ses_3 is 570 s.
    s.status.evidence.last_event_at = kT0 + seconds(i * 50);
    if (i % 3 == 0) s.agent = "agt_a";
    s.rare.Edit().threads.push_back(wire::Thread{.id = "th" + std::to_string(i)});
    ses.sessions.push_back(s);
  }
  // Each call makes a new state, even under the same name, so a changed owner with equal contents
  // is among the moves.
  const auto newReg = [](std::string name) {
    auto reg = std::make_shared<registry::State>();
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_a";
    a->Name = std::move(name);
    reg->Agents["agt_a"] = a;
    return std::shared_ptr<const registry::State>(reg);
  };
  std::shared_ptr<const registry::State> reg = newReg("Alpha");
  // The first n launches, alternating background and foreground; with n at 0 the store has none.
  auto outsOf = [](int n) {
    std::map<std::string, outputs::Ref<outputs::SpawnRecord>, std::less<>> spawns;
    for (int i = 0; i < n; i++) {
      auto sp = spawn("r" + std::to_string(i), "ses_" + std::to_string(i % 12), kT0 + seconds(i * 30), i % 2 == 0);
      sp.Thread = "th" + std::to_string(i % 12);
      spawns[sp.Receipt] = std::make_shared<outputs::SpawnRecord>(sp);
    }
    auto o = std::make_shared<outputs::State>();
    o->Spawns = spawns;
    return std::shared_ptr<const outputs::State>(o);
  };
  std::shared_ptr<const outputs::State> outs = outsOf(4);
  std::map<std::string, std::string> credits;
  Time now = kT0 + std::chrono::minutes(12);
  std::shared_ptr<const wire::Runs> before;
  // Carried along with before for the whole walk: it describes the reads behind that topic, so the
  // two must stay a pair.
  RunsRead read;
  int kept = 0;
  std::shared_ptr<const wire::Sessions> shared;
  if (shared_sessions) shared = std::make_shared<const wire::Sessions>(ses);
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    wire::Session& s = ses.sessions[size_t(pick(12))];
    const int move = pick(15);
    switch (move) {
      case 0: now += seconds(pick(90)); break;
      // Jumps the whole stall time at once, so many sessions can pass their marks in a single
      // step.
      case 1: now += stall; break;
      // The clock also runs backwards, which tests the first instant of the kept span and not just
      // its end.
      case 2: now -= seconds(pick(200)); break;
      case 3: s.status.state = states[size_t(pick(5))]; break;
      case 4: s.status.evidence.last_event_at = now - seconds(pick(900)); break;
      case 5: s.status.evidence.pid_alive = pick(3) == 0 ? std::optional<bool>{} : std::optional<bool>{pick(2) == 0}; break;
      case 6: s.ended_at = pick(2) == 0 ? Time{} : now; break;
      case 7: s.rare.Edit().threads[0].tokens.output += 1; break;
      case 8: reg = newReg(pick(2) == 0 ? "Alpha" : "Beta"); break;
      case 9: outs = outsOf(pick(6)); break;
      case 10: s.activity = wire::Activity{.tool = pick(2) == 0 ? "Bash" : "Edit", .target = "", .at = now}; break;
      case 11: s.agent = s.agent ? std::optional<std::string>{} : std::optional<std::string>{"agt_a"}; break;
      case 12:
        // Takes away a drawn credit; if there was none, it draws again and sets one, perhaps for
        // another launch.
        if (!credits.erase("r" + std::to_string(pick(4)))) credits["r" + std::to_string(pick(4))] = "agt_b";
        break;
      // A runtime moved, as its neighbours' stay: rows packed as their
      // previous row's must see it.
      case 14: s.key.runtime = pick(2) == 0 ? "claude_code" : "codex"; break;
      // Move 13 lands here and changes nothing, so a build with equal inputs is also tried.
      default: break;
    }
    // The moves that change a session. The others touch the clock, the registry, the outputs or
    // the credits, and leave the sessions topic as it was.
    const bool rows_moved = (move >= 3 && move <= 7) || move == 10 || move == 11 || move == 14;
    // A published topic must not change in place, so a moved row needs a new record. Otherwise one
    // step in four still swaps in an equal copy.
    if (shared && (rows_moved || pick(4) == 0)) {
      shared.reset();
      // Apart from its count block, which a weak pointer keeps: the freed
      // record's address may then come back.
      shared = std::shared_ptr<const wire::Sessions>(new wire::Sessions(ses));
    }
    RunsInputs in;
    in.now = now;
    // Unshared, the build reads ses itself, which is changed in place, and the owner passed below
    // is null, so the rows' members have to be compared.
    in.sessions = shared ? shared.get() : &ses;
    in.reg = reg.get();
    in.outs = outs.get();
    in.stall_after = stall;
    in.window = 200;
    in.spawn_credits = &credits;
    std::shared_ptr<const wire::Runs> got = runsOverRead(in, before, read, reg, outs, shared);
    // The same object, not just an equal one: this counts the builds that gave back the topic
    // before.
    if (got == before) kept++;
    before = got;
    const wire::Runs fresh = runsWith(in);
    ASSERT_EQ(*got, fresh);
    // The tree hangs on a pointer, so its presence is compared here and its rows through All() on
    // the next line.
    ASSERT_EQ(got->tree == nullptr, fresh.tree == nullptr);
    ASSERT_EQ(got->All(), fresh.All());
  }
  // The keeping was tried, not only the fresh path.
  EXPECT_GT(kept, 100);
}

TEST(Runs, KeptBuildsEqualFreshBuildsOverRandomMoves) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared sessions topic" : "sessions moved in place");
    keptEqualsFresh(shared);
  }
}

TEST(WindowRuns, KeepsUnfinishedThenRecentThenParents) {
  // 300 rows in topic order: 250 ended roots, then 50 live children of the
  // last roots.
  std::vector<wire::Run> rows;
  for (int i = 0; i < 250; i++) {
    wire::Run r;
    r.id = "ses_" + std::to_string(i);
    r.state = "done";
    r.ended_at = kT0;
    rows.push_back(r);
  }
  for (int i = 0; i < 50; i++) {
    wire::Run r;
    r.id = "r_" + std::to_string(i);
    // Child r_0 belongs to ses_249 and r_49 to ses_200, so every parent lies beyond the 150 roots
    // that fill the window and has to be added on top of it.
    r.lineage.Edit().parent = "ses_" + std::to_string(249 - i);
    r.live = true;
    r.state = "running";
    rows.push_back(r);
  }
  const auto sent = windowRuns(rows, 200);
  // 50 live, then 150 in topic order (ses_0..ses_149), then the 50 parents.
  ASSERT_EQ(sent.size(), 250u);
  EXPECT_EQ(sent.front().id, "ses_0");
  EXPECT_EQ(sent[149].id, "ses_149");
  // The rows sent keep their topic order: after ses_149 come the added parents from ses_200 on,
  // then the children.
  EXPECT_EQ(sent[150].id, "ses_200");
  EXPECT_EQ(sent.back().id, "r_49");
  // A window of 0 sets no limit, and one as large as the list leaves nothing out.
  EXPECT_EQ(windowRuns(rows, 0).size(), 300u);
  EXPECT_EQ(windowRuns(rows, 300).size(), 300u);

  Fixture f;
  for (int i = 0; i < 5; i++) {
    auto s = session("ses_" + std::to_string(i), "idle", kT0 + seconds(i));
    // All five have ended, so no row is exempt from the window and exactly two are sent.
    s.ended_at = kT0 + seconds(10);
    f.ses.sessions.push_back(s);
  }
  f.window = 2;
  wire::Runs r = f.build(kT0 + seconds(20));
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.total, 5);
  EXPECT_EQ(r.rule,
            "every run that is working or was never seen to finish, whatever its age, plus the run that launched "
            "each one; then the most recent of the rest");
  // With rows left out, the tree holds all five beside the two in the list.
  ASSERT_TRUE(r.tree);
  EXPECT_EQ(r.tree->size(), 5u);
  // The same fixture built again without a limit: the list is whole, so the rule and the tree go
  // away and All() gives the list itself.
  f.window = 0;
  r = f.build(kT0 + seconds(20));
  EXPECT_EQ(r.rows, 5);
  EXPECT_TRUE(r.rule.empty());
  EXPECT_FALSE(r.tree);
  EXPECT_EQ(r.All().size(), 5u);
}

}  // namespace
}  // namespace kesh::topics::work
