// The agent pages: the state table, the unread share over instances and
// rows, the sessions and outputs of each agent, the built-in, lineage and
// mark of a row, and its activity.
#include "topics/work/agent_pages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/zone.h"
#include "base/json_record.h"

namespace kesh::topics::work::agent_pages_test {
namespace {

// Adds elapsed time to local midnight, so the tests read the same wall clock in whatever zone the
// machine runs.
Time Local(int hour, int minute) {
  return TimeZone::Local().Midnight(2026, 5, 4) + hour * kHour + minute * kMinute;
}
// Mid-afternoon, so the ages the tests subtract, three hours at most, stay on the same local day.
const Time kNow = Local(15, 0);
constexpr Duration kStall = 10 * kMinute;

// A live session by default: its process is alive, it started an hour ago and it has no end time.
// An empty agent leaves the optional unset, which is not the same as holding an empty id; the
// tests of sessions without an agent rely on that.
wire::Session Ses(std::string id, std::string state, std::string agent = "agt_builder") {
  wire::Session s;
  s.id = std::move(id);
  if (!agent.empty()) s.agent = std::move(agent);
  s.key.runtime = "claude_code";
  // Reads s.id, since the parameter id has been moved from.
  s.key.native_session_id = "n-" + s.id;
  s.status.state = std::move(state);
  s.status.evidence.pid_alive = true;
  s.started_at = kNow - kHour;
  return s;
}

// Sets the end time besides the state. The evidence still says the process is alive, so these
// sessions also check that an ended one is not taken for live.
wire::Session Ended(std::string id, std::string agent = "agt_builder") {
  wire::Session s = Ses(std::move(id), "ended", std::move(agent));
  s.ended_at = kNow - kMinute;
  return s;
}

// A live sub-agent run that names no agent. That is enough where a test puts it straight into
// subagents; a test that goes through agentPages has to set agent and agent_id for the run to be
// matched.
wire::Run LiveRun(std::string id) {
  wire::Run r;
  r.id = std::move(id);
  r.runtime = "codex";
  r.live = true;
  r.started_at = kNow - 5 * kMinute;
  r.lineage.Edit().parent = "ses_parent";
  return r;
}

// Inputs whose lookups answer from the two maps: session id to unread answers, and session id to
// the agent that answered. An id that isn't listed gives 0 or an empty string.
InstanceInputs Inputs(std::map<std::string, int64_t> unread = {}, std::map<std::string, std::string> speaker = {}) {
  InstanceInputs in;
  in.Now = kNow;
  in.OfflineAfter = kStall;
  // Captured by value, because the function outlives this call and its parameters.
  in.Unread = [unread](const std::string& id) -> int64_t {
    auto it = unread.find(id);
    return it == unread.end() ? 0 : it->second;
  };
  in.Speaker = [speaker](const std::string& id) {
    auto it = speaker.find(id);
    return it == speaker.end() ? std::string() : it->second;
  };
  return in;
}

// Covers the order in which states win: a session waiting with a question, then a board question,
// then anything producing, then idle for live but resting sessions or a pending review, then
// quiet. Sub-agent runs count as live and producing, so two sessions with one working plus three
// runs read as 5 live, 4 producing.
TEST(AgentPage, StateTable) {
  wire::Session waiting = Ses("ses_a", "waiting");
  waiting.status.evidence.rare.Edit().question = "ship it?";
  waiting.status.since = kNow - 3 * kMinute;
  // Also in state "waiting", but with a permission prompt as its signal and no question. The table
  // expects this to rest as idle instead of waiting on the user.
  wire::Session permission = Ses("ses_p", "waiting");
  permission.status.evidence.rare.Edit().signal = "permission_prompt";
  // One row of the table. runs is how many live sub-agent runs to add, needs_review also decides
  // whether one pending id is passed, and board_asks is credited to the first session.
  struct Case {
    std::string name;
    std::vector<wire::Session> sessions;
    int runs = 0;
    int64_t needs_review = 0;
    int64_t board_asks = 0;
    std::string state, because;
  };
  const std::vector<Case> cases = {
      {"quiet", {}, 0, 0, 0, "quiet", "no live session is bound to builder on this machine"},
      {"review waits", {}, 0, 1, 0, "idle", "no session is live and its outputs are waiting on your review"},
      {"ended is not live", {Ended("ses_e")}, 0, 0, 0, "quiet", "no live session is bound to builder on this machine"},
      {"sessions and runs",
       {Ses("ses_1", "working"), Ses("ses_2", "idle")}, 3, 0, 0, "working", "builder is in 5 live sessions, 4 producing"},
      {"one run", {}, 1, 0, 0, "working", "builder is in a sub-agent session and it is producing"},
      {"two runs, resting session", {Ses("ses_1", "idle")}, 2, 0, 0, "working",
       "builder is in 2 sub-agent sessions and they are producing"},
      {"waiting wins", {Ses("ses_1", "working"), waiting}, 2, 1, 1, "waiting_on_you",
       "a live session bound to builder is waiting on you"},
      {"board question", {Ses("ses_1", "idle")}, 1, 0, 1, "waiting_on_you",
       "a question builder filed on the board is waiting on you"},
      {"permission prompt", {permission}, 0, 0, 0, "idle", "builder is in a live session and it is not producing"},
      {"one producing", {Ses("ses_1", "working")}, 0, 1, 0, "working", "builder is in a live session and it is producing"},
      {"none producing", {Ses("ses_1", "idle"), permission}, 0, 0, 0, "idle",
       "builder is in 2 live sessions and none is producing"},
      {"some producing", {Ses("ses_1", "working"), Ses("ses_2", "idle"), Ses("ses_3", "working")}, 0, 0, 0, "working",
       "builder is in 3 live sessions, 2 producing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since the loop below appends runs to it.
    InstanceInputs in = Inputs();
    for (int i = 0; i < c.runs; i++) in.subagents.push_back(LiveRun("run_" + std::to_string(i)));
    boardIndex board;
    // A board question counts through the session that asked it, so a case without sessions can't
    // have one. In "waiting wins" ses_1 gets the question, and the waiting session's sentence is
    // still the one chosen.
    if (c.board_asks > 0 && !c.sessions.empty()) board.asks[c.sessions.front().id.str()] = c.board_asks;
    // Borrowed, not copied: board has to live until buildAgentPage has returned.
    in.Board = &board;
    std::vector<std::string> pending;
    if (c.needs_review > 0) pending.push_back("out_1");
    // The total is 2 in each case, the quiet ones included, which shows that outputs alone don't
    // lift a page out of quiet; one that needs review does.
    wire::AgentPage p = buildAgentPage("builder", c.sessions, {.total = 2, .needs_review = c.needs_review}, pending, 0, in);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.state_because, c.because);
    EXPECT_EQ(p.pending_outputs, pending);
    EXPECT_EQ(p.outputs.total, 2);
  }
}

TEST(AgentPage, WaitingRunningAndSpend) {
  wire::Session waiting = Ses("ses_b", "waiting");
  waiting.status.evidence.rare.Edit().question = "ship it?";
  waiting.status.since = kNow - 3 * kMinute;
  // Adds up to 116 tokens, with the cache reads and writes counted in full.
  waiting.tokens = {.input = 10, .output = 5, .cache_read = 100, .cache_write = 1};
  wire::Session working = Ses("ses_a", "working");
  working.started_at = kNow - 2 * kHour;
  // This session lists its threads, of which two run; ses_b below carries just a running count.
  // The page has to add up both forms.
  working.rare.Edit().threads = {{.id = "t1", .state = "running"}, {.id = "t2", .state = "done"}, {.id = "t3", .state = "running"}};
  waiting.rare.Edit().threads_running = 1;
  wire::Session ended = Ended("ses_c");
  // An ended session still counts towards spend: 116 + 4 = 120.
  ended.tokens.input = 4;
  InstanceInputs in = Inputs();
  in.subagents = {LiveRun("run_x")};
  // What the run holds on the board, keyed by run id; its instance name is made from this.
  in.helperHolds.byRun["run_x"] = {.tasks = {"T-4"}, .plan = "P-1"};
  // Sessions are passed in session id order, as buildAgentPage expects.
  wire::AgentPage p = buildAgentPage("builder", {working, waiting, ended}, {}, {}, 0, in);
  ASSERT_TRUE(p.waiting);
  EXPECT_EQ(p.waiting->session, "ses_b");
  EXPECT_EQ(p.waiting->question, "ship it?");
  EXPECT_EQ(p.waiting->since, kNow - 3 * kMinute);
  EXPECT_EQ(p.spend.tokens, 120);
  EXPECT_FALSE(p.spend.price_verified);
  ASSERT_TRUE(p.running);
  // Live sessions come first and runs after them; the ended ses_c is absent.
  EXPECT_EQ(p.running->sessions, (std::vector<std::string>{"ses_a", "ses_b", "run_x"}));
  // 2 + 1 = 3, so the live run run_x, though listed among the sessions, adds nothing here.
  EXPECT_EQ(p.running->subagents, 3);  // two running threads counted, then the running count
  // The earliest start of the three: two hours ago for ses_a, against one hour for ses_b and five
  // minutes for run_x.
  EXPECT_EQ(p.running->started_at, kNow - 2 * kHour);
  ASSERT_EQ(p.running->instances.size(), 3u);
  // The ended session has no unread answers: no instance.
  ASSERT_EQ(p.instances.size(), 3u);
  bool named = false;
  // Looks the run up by id, so the test doesn't depend on instance order. named stays false if the
  // run has no instance at all.
  for (const wire::AgentInstance& i : p.instances) {
    if (i.session == "run_x") named = i.display_name == "T-4 — builder worker for P-1" && i.display_name_rung == "tasks";
  }
  EXPECT_TRUE(named);
  EXPECT_FALSE(p.state_sentence.empty());
}

// An empty session list must be encoded as [] and not be left out, so that a reader can count on
// the member being there.
TEST(AgentPage, RunningSessionsAreWrittenAsAList) {
  InstanceInputs in = Inputs();
  wire::AgentPage p = buildAgentPage("builder", {Ses("ses_a", "working")}, {}, {}, 0, in);
  ASSERT_TRUE(p.running);
  // Emptied by hand, because a page without live sessions or runs has no running part to encode.
  p.running->sessions.clear();
  Result<std::string> js = json::Encode(*p.running);
  ASSERT_TRUE(js) << js.error().text();
  EXPECT_NE(js->find("\"sessions\":[]"), std::string::npos) << *js;
}

TEST(AgentPage, UnreadIsSharedOutInInstanceOrder) {
  // Three working sessions, newest first: own unread 2, 2 and 0.
  wire::Session a = Ses("ses_a", "working"), b = Ses("ses_b", "working"), c = Ses("ses_c", "working");
  a.started_at = kNow - kMinute;
  b.started_at = kNow - 2 * kMinute;
  c.started_at = kNow - 3 * kMinute;
  // The sessions' own counts add up to 4, one more than the page's 3 below, so the last answers
  // can't all be shown.
  InstanceInputs in = Inputs({{"ses_a", 2}, {"ses_b", 2}});
  wire::AgentPage p = buildAgentPage("builder", {a, b, c}, {}, {}, 3, in);
  EXPECT_EQ(p.unread, 3);
  ASSERT_EQ(p.instances.size(), 3u);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const wire::AgentInstance& i : p.instances) got.emplace_back(i.session, i.unread);
  // Each instance takes the smaller of its own count and what is left: ses_a takes 2 of 3, ses_b
  // gets the remaining 1 of its 2, and ses_c has none.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"ses_a", 2}, {"ses_b", 1}, {"ses_c", 0}}));
  ASSERT_TRUE(p.running);
  // The running instances must carry the same shares as the page's. A map leaves their order out
  // of the comparison.
  std::map<std::string, int64_t> running;
  for (const wire::AgentInstance& i : p.running->instances) running[i.session] = i.unread;
  EXPECT_EQ(running, (std::map<std::string, int64_t>{{"ses_a", 2}, {"ses_b", 1}, {"ses_c", 0}}));
}

TEST(AgentPage, EndedSessionWithUnreadGetsAnInstanceOnlyWhenThePageHasUnread) {
  InstanceInputs in = Inputs({{"ses_e", 1}});
  // The page's unread count doubles as the expected number of instances: with 0 there is nothing
  // to share out and ses_e gets none, with 1 it gets one. ses_f has no unread answers and is left
  // out both times.
  for (int64_t page_unread : {0, 1}) {
    SCOPED_TRACE(page_unread);
    wire::AgentPage p = buildAgentPage("builder", {Ended("ses_e"), Ended("ses_f")}, {}, {}, page_unread, in);
    EXPECT_EQ(p.instances.size(), static_cast<size_t>(page_unread));
    EXPECT_FALSE(p.running);
    if (page_unread > 0) {
      EXPECT_EQ(p.instances[0].session, "ses_e");
      EXPECT_EQ(p.instances[0].unread, 1);
    }
  }
}

TEST(SessionAgentIDs, RecordThenSpeakerWithUnread) {
  wire::Sessions ses;
  // One session for each path: ses_a is named by its record, ses_b has unread answers and a known
  // speaker, ses_c has a speaker but nothing unread, and ses_d has unread answers but no speaker.
  // The last two stay unbound.
  ses.sessions = {Ses("ses_a", "idle", "agt_x"), Ses("ses_b", "ended", ""), Ses("ses_c", "ended", ""),
                  Ses("ses_d", "idle", "")};
  InstanceInputs in = Inputs({{"ses_b", 1}, {"ses_d", 2}}, {{"ses_b", "agt_y"}, {"ses_c", "agt_z"}});
  EXPECT_EQ(sessionAgentIDs(&ses, in), (boundSessions{{"ses_a", "agt_x"}, {"ses_b", "agt_y"}}));
  EXPECT_TRUE(sessionAgentIDs(nullptr, in).empty());
}

// Without a repository id both definition fields stay unset, so the row has no scope. With one,
// the owner is acme, which together with the name gives scopes such as "acme-alpha".
wire::FlowchartRow Row(std::string name, std::string id, std::string repo_id = "", std::string repo_name = "") {
  wire::FlowchartRow r;
  r.agent = std::move(name);
  r.id = std::move(id);
  if (!repo_id.empty()) {
    r.definition_repository = wire::RepositoryName{.id = repo_id, .name = repo_name};
    r.definition_ref = wire::RepositoryRef{.id = repo_id, .name = repo_name, .owner = "acme"};
  }
  return r;
}

TEST(AgentIDForRow, CandidatesAndScopes) {
  wire::FlowchartRow a = Row("builder", "agt_builder@acme-alpha", "remote:github.com/acme/alpha", "alpha");
  const std::string scope = rowScope(a);
  ASSERT_EQ(scope, "acme-alpha");
  // A lone candidate is taken even though its scope differs from the row's; the scope decides just
  // when several agents share the name.
  const std::vector<std::string> one = {"agt_builder@else"};
  const std::vector<std::string> two = {"agt_builder@acme-alpha", "agt_builder@else"};
  const std::vector<std::string> neither = {"agt_builder@one", "agt_builder@two"};
  EXPECT_EQ(agentIDForRow(nullptr, a), "");
  EXPECT_EQ(agentIDForRow(&one, a), "agt_builder@else");
  EXPECT_EQ(agentIDForRow(&two, a), "agt_builder@acme-alpha");
  // With several candidates and none in the row's scope the answer is empty, not a guess at the
  // first.
  EXPECT_EQ(agentIDForRow(&neither, a), "");
}

// Returns a pointer to const, as the registry map holds it. A test that needs more fields set
// makes its own copy with make_shared.
std::shared_ptr<const registry::Agent> Agent(std::string id, std::string name) {
  auto a = std::make_shared<registry::Agent>();
  a->ID = std::move(id);
  a->Name = std::move(name);
  return a;
}

TEST(AgentPages, UnreadOfRowsNamedAlike) {
  registry::State reg;
  reg.Agents["agt_builder@acme-alpha"] = Agent("agt_builder@acme-alpha", "builder");
  reg.Agents["agt_builder@acme-beta"] = Agent("agt_builder@acme-beta", "builder");
  reg.Agents["agt_solo"] = Agent("agt_solo", "solo");
  const std::vector<wire::FlowchartRow> rows = {
      Row("builder", "agt_builder@acme-alpha", "remote:github.com/acme/alpha", "alpha"),
      Row("builder", "agt_builder@acme-beta", "remote:github.com/acme/beta", "beta"),
      Row("solo", "agt_solo")};
  // The thread parties explain 1 + 2 of builder's 5; the other 2 go to both.
  const std::map<std::string, int64_t> unread = {
      {"agt_builder@acme-alpha", 1}, {"agt_builder@acme-beta", 2}, {"builder", 5}, {"agt_solo", 1}, {"solo", 4}};
  InstanceInputs in = Inputs();
  // How much of the unread count kept under the name "builder" is already credited to each agent
  // id. Without it the build couldn't tell the 2 unexplained answers from the 3 explained ones.
  in.ThreadPartyUnread = {{"builder", {{"agt_builder@acme-alpha", 1}, {"agt_builder@acme-beta", 2}}}};
  std::vector<wire::FlowchartRow> out = agentPages(rows, &reg, nullptr, nullptr, &unread, in);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0].page && out[1].page && out[2].page);
  // Its own 1 plus the 2 left over; the other row has 2 + 2 = 4.
  EXPECT_EQ(out[0].page->unread, 3);
  EXPECT_EQ(out[1].page->unread, 4);
  EXPECT_EQ(out[2].page->unread, 4);  // the greater of id and name
  // Fully explained: each row keeps its own.
  in.ThreadPartyUnread["builder"]["agt_builder@acme-alpha"] = 3;
  out = agentPages(rows, &reg, nullptr, nullptr, &unread, in);
  EXPECT_EQ(out[0].page->unread, 1);
  EXPECT_EQ(out[1].page->unread, 2);
  // The index follows the order of the rows passed in, not their names or ids.
  EXPECT_EQ(out[0].declaration_index, 0);
  EXPECT_EQ(out[2].declaration_index, 2);
  EXPECT_TRUE(agentPages({}, &reg, nullptr, nullptr, &unread, in).empty());
}

TEST(AgentPages, SessionsOutputsBuiltInLineageAndRepositories) {
  registry::State reg;
  auto builder = std::make_shared<registry::Agent>(*Agent("agt_builder", "builder"));
  // The row's built-in below is the file name of this path without its extension.
  builder->CharterRef = "/plugins/kesh-protocol/agents/wrenfold.md";
  reg.Agents["agt_builder"] = builder;
  reg.Agents["agt_plain"] = Agent("agt_plain", "plain");
  wire::Sessions ses;
  // Out of id order on purpose: the running list checked below must come back as ses_a, ses_b.
  // ses_u names no agent.
  ses.sessions = {Ses("ses_b", "working"), Ses("ses_a", "idle"), Ended("ses_u", "")};
  wire::Outputs outs;
  auto out_of = [](std::string id, std::optional<std::string> agent, std::string session, std::string cls, bool pending) {
    wire::Output o;
    o.id = std::move(id);
    o.agent = std::move(agent);
    o.session = std::move(session);
    o.class_ = std::move(cls);
    o.pending = pending;
    return o;
  };
  // out_1 and out_4 reach builder by agent id, out_2 through ses_a and out_3 through ses_u, which
  // is bound by its speaker. out_5 names an unlisted session and belongs to no row, so the total
  // is 4.
  outs.outputs = {out_of("out_1", "agt_builder", "", "review", true), out_of("out_2", std::nullopt, "ses_a", "review", false),
                  out_of("out_3", std::nullopt, "ses_u", "working", false), out_of("out_4", "agt_builder", "", "document", false),
                  out_of("out_5", std::nullopt, "ses_none", "review", true)};
  wire::FlowchartRow b = Row("builder", "agt_builder");
  b.split_from = "maker";
  b.formerly = "old-builder";
  wire::FlowchartRow plain = Row("plain", "agt_plain");
  // A value left from before must be overwritten: plain's registry agent has no charter, so its
  // built-in ends up empty.
  plain.built_in = "stale";
  // ses_u has no agent of its own but builder answered from it.
  InstanceInputs in = Inputs({{"ses_u", 1}}, {{"ses_u", "agt_builder"}});
  std::vector<wire::FlowchartRow> got = agentPages({b, plain}, &reg, &ses, &outs, nullptr, in);
  ASSERT_EQ(got.size(), 2u);
  const wire::AgentPage& p = *got[0].page;
  EXPECT_EQ(p.outputs.total, 4);
  // out_2 is of class review too but not pending, so out_1 alone needs review.
  EXPECT_EQ(p.outputs.needs_review, 1);
  // out_3 and out_4: "working" counts as a document just as "document" does.
  EXPECT_EQ(p.outputs.documents, 2);
  EXPECT_EQ(p.pending_outputs, std::vector<std::string>{"out_1"});
  EXPECT_EQ(p.state, "working");
  // ses_u is bound to builder but has ended, so it adds an output and no live session.
  EXPECT_EQ(p.state_because, "builder is in 2 live sessions, 1 producing");
  ASSERT_TRUE(p.running);
  EXPECT_EQ(p.running->sessions, (std::vector<std::string>{"ses_a", "ses_b"}));
  EXPECT_EQ(got[0].built_in, "wrenfold");
  EXPECT_EQ(got[1].built_in, "");
  EXPECT_EQ(got[0].lineage, "split from maker, formerly old-builder");
  // A row without a definition repository still gets one entry, which carries the state.
  ASSERT_EQ(got[0].repositories.size(), 1u);
  EXPECT_EQ(got[0].repositories[0].state, "working");
  ASSERT_EQ(got[1].repositories.size(), 1u);
  EXPECT_EQ(got[1].repositories[0].state, "quiet");
  EXPECT_EQ(got[1].page->state, "quiet");
  // Without a registry no row has an agent: every page is empty.
  got = agentPages({b}, nullptr, &ses, &outs, nullptr, in);
  EXPECT_EQ(got[0].page->state, "quiet");
  EXPECT_EQ(got[0].page->outputs.total, 0);
}

TEST(AgentPages, SingleRowGetsItsLiveSubagentRuns) {
  registry::State reg;
  reg.Agents["agt_builder"] = Agent("agt_builder", "builder");
  auto runs = std::make_shared<wire::Runs>();
  wire::Run live = LiveRun("run_live");
  live.agent = "builder";
  live.agent_id = "agt_builder";
  // Copied from live, so each of the two variants differs in one respect: this one is over, and
  // the next carries another agent's id under the same name. Both must be kept off the row.
  wire::Run ended = live;
  ended.id = "run_done";
  ended.live = false;
  ended.ended_at = kNow - kMinute;
  wire::Run other = live;
  other.id = "run_other";
  other.agent_id = "agt_other";
  runs->runs = {live, ended, other};
  InstanceInputs in = Inputs();
  in.runs = runs;
  std::vector<wire::FlowchartRow> got = agentPages({Row("builder", "agt_builder")}, &reg, nullptr, nullptr, nullptr, in);
  ASSERT_TRUE(got[0].page && got[0].page->running);
  EXPECT_EQ(got[0].page->running->sessions, std::vector<std::string>{"run_live"});
  EXPECT_EQ(got[0].page->state_because, "builder is in a sub-agent session and it is producing");
  // agentPages fills this member for each row and clears it again; a leftover run would show up on
  // the next page built from the same inputs.
  EXPECT_TRUE(in.subagents.empty());
}

TEST(AgentPages, ASinglePathIconGivesTheRowItsMark) {
  // Spaces around the view box and the path data must be trimmed from the mark.
  const std::string one =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox=" 0 0 24 24 "><path d=" M4 4 L20 20 "/></svg>)";
  const std::string two =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M4 4 L20 20"/><path d="M1 1 L2 2"/></svg>)";
  std::vector<wire::FlowchartRow> rows = {Row("builder", "agt_builder"), Row("fixer", "agt_fixer"), Row("plain", "agt_plain")};
  rows[0].icon_svg = one;
  rows[1].icon_svg = two;
  InstanceInputs in = Inputs();
  // No registry is passed, as the mark comes from the row's icon alone.
  const std::vector<wire::FlowchartRow> got = agentPages(rows, nullptr, nullptr, nullptr, nullptr, in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mark, "M4 4 L20 20");
  EXPECT_EQ(got[0].mark_view_box, "0 0 24 24");
  EXPECT_EQ(got[0].mark_source, "icon");
  // An icon with two paths can't be reduced to one, and the third row has no icon; both keep an
  // empty mark and source.
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(got[i].agent);
    EXPECT_EQ(got[i].mark, "");
    EXPECT_EQ(got[i].mark_source, "");
  }
}

TEST(AgentActivity, ScopesLivenessAndNextChange) {
  registry::State reg;
  auto here = std::make_shared<registry::Agent>(*Agent("agt_builder@acme-alpha", "builder"));
  // The oldest of the candidate times, so the session times have to win over it.
  here->LastSeenAt = kNow - 3 * kHour;
  reg.Agents[here->ID] = here;
  reg.Agents["agt_lost@elsewhere"] = Agent("agt_lost@elsewhere", "lost");
  auto s1 = std::make_shared<registry::Session>();
  s1->AgentID = "agt_builder@acme-alpha";
  s1->StartedAt = kNow - 2 * kHour;
  s1->LastEventAt = kNow - kHour;
  reg.Sessions["ses_1"] = s1;
  // Bound by the build to builder although its record names none.
  auto s2 = std::make_shared<registry::Session>();
  // Has a start but no event, so its start is what counts as its latest sign of life.
  s2->StartedAt = kNow - 30 * kMinute;
  reg.Sessions["ses_2"] = s2;
  std::vector<wire::FlowchartRow> rows = {
      Row("builder", "agt_builder@acme-alpha", "remote:github.com/acme/alpha", "alpha"),
      Row("lost", "agt_lost@acme-alpha", "remote:github.com/acme/alpha", "alpha"), Row("nobody", "agt_nobody")};
  // Zero means that no change is due.
  EXPECT_TRUE(IsZero(attachAgentActivity(rows, nullptr, {}, kNow)));
  EXPECT_FALSE(rows[0].activity);

  Time next = attachAgentActivity(rows, &reg, {{"ses_2", "agt_builder@acme-alpha"}}, kNow);
  ASSERT_TRUE(rows[0].activity);
  EXPECT_TRUE(rows[0].activity->recent);
  // The latest of 3 hours (last seen), 1 hour (event of ses_1) and 30 minutes (start of ses_2).
  // The last counts because the bindings passed in tie ses_2 to builder.
  EXPECT_EQ(rows[0].activity->last_at, kNow - 30 * kMinute);
  EXPECT_EQ(rows[0].activity->window_s, 86400);
  EXPECT_FALSE(rows[1].activity);  // scoped to another repository
  EXPECT_FALSE(rows[2].activity);  // not in the registry
  // The row stops being recent 24 hours after its last activity, here 23 hours 30 minutes from
  // now.
  EXPECT_EQ(next, kNow - 30 * kMinute + kActivityWindow);

  // A live row does not flip by the clock.
  rows[0].repositories = {wire::AgentRepository{.sessions = {"ses_2"}}};
  EXPECT_TRUE(IsZero(attachAgentActivity(rows, &reg, {{"ses_2", "agt_builder@acme-alpha"}}, kNow)));
}

TEST(WorkFacts, AsksAndRestingHolders) {
  wire::Session resting = Ses("ses_r", "idle"), working = Ses("ses_w", "working");
  boardIndex board;
  // ses_x is not among the live sessions passed, so its 9 questions must not be counted: 2 + 1 =
  // 3.
  board.asks = {{"ses_r", 2}, {"ses_w", 1}, {"ses_x", 9}};
  board.holds["ses_r"] = {{.id = "T-1"}, {.id = "T-2"}};
  // A working session is expected to hold tasks, so T-3 is not reported as unfinished; the resting
  // ses_r yields one group with both of its tasks.
  board.holds["ses_w"] = {{.id = "T-3"}};
  const engine::ownerClock clock{kNow, kStall};
  sentenceExtras got = workFacts({&resting, &working}, &board, clock);
  EXPECT_EQ(got.boardAsks, 3);
  EXPECT_EQ(got.unfinished, (std::vector<std::vector<std::string>>{{"T-1", "T-2"}}));
  // A null board gives no facts and is not an error.
  EXPECT_EQ(workFacts({&resting}, nullptr, clock).boardAsks, 0);
}

}  // namespace
}  // namespace kesh::topics::work::agent_pages_test
