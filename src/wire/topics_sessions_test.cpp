/*
 * Two small fixtures, one of agents and one of sessions, are run through the topics' JSON, change
 * keys, decoding, row dropping and publishing. In each fixture one row fills parts that the other
 * leaves unset, so the expected strings pin both the written and the null or left-out form of a
 * field. The tests take a fresh fixture, alter it where needed, and compare MustJSON (what is
 * sent) with MustKey (what decides whether anything changed). Many cases come in pairs: something
 * the clock alone moves must leave the key as it was, and a real change must move it.
 */
#include "wire/topics_sessions.h"

#include <gtest/gtest.h>

#include "wire/snapshot.h"
#include "wire/steady.h"
#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

// The two times lie half an hour apart and stand spelled out in the expected JSON as 09:30:00Z and
// 10:00:00Z, so moving either one means editing those strings too.
const Time kTopicsSessionsT = FromCivil(2026, 5, 1, 9, 30, 0);
const Time kTopicsSessionsT2 = FromCivil(2026, 5, 1, 10, 0, 0);

// Built anew on each call, so a test may change its copy freely. The first agent has a charter, a
// spend and a model history but no owner, wrapper or cursor; the second is the other way round,
// which puts both the object and the null of these members into one expected record.
Agents TwoAgents() {
  Agent a;
  a.id = "agt_reviewer";
  a.name = "reviewer";
  a.purpose = "reviews <PRs>";
  a.kind = "declared";
  a.charter = Charter{"charters/reviewer.md", "3", "current"};
  a.first_seen_at = kTopicsSessionsT;
  a.last_seen_at = kTopicsSessionsT2;
  a.session_count = 2;
  a.current_session = "ses_0123456789ab";
  a.status.state = "quiet";
  a.status.since = kTopicsSessionsT;
  // The age stands twice in the evidence, as 300 seconds here and as "5m" inside the detail
  // sentence below. The key has to lose both, or the sentence would still move it with the clock.
  a.status.evidence.quiet_for_s = 300;
  a.status.evidence.detail = "quiet for 5m; last tool Bash";
  // The last member, ended_by, is empty, which marks a segment still open. It is written as null
  // even though the segment has a `to` time.
  a.model_history = {Segment{"claude_code", "opus", kTopicsSessionsT, kTopicsSessionsT2, {"ses_0123456789ab"}, std::nullopt}};
  a.bound_by = "declaration";
  a.declared = true;
  a.declared_in = ".kesh/agent.toml";
  AgentSpend sp;
  sp.window = "7d";
  // Seven days back from 2026-05-01 09:30 is 2026-04-24 09:30, the `from` in the expected JSON.
  sp.from = kTopicsSessionsT - 7 * 24 * kHour;
  sp.to = kTopicsSessionsT;
  // The tokens are a quarter of machine_tokens in each of the four counts (1 of 4, 2 of 8, 3 of
  // 12, 4 of 16), in keeping with the share of 0.25, which is set by hand. The three costs stay
  // unset and are left out of the JSON, while the untouched `today` is written with four zeros and
  // the empty `models` as null.
  sp.tokens = Tokens{1, 2, 3, 4};
  sp.share = 0.25;
  sp.machine_tokens = Tokens{4, 8, 12, 16};
  sp.sessions = 2;
  sp.source = "transcripts";
  a.spend = sp;
  // The visibility is worked out from the state, so the status has to be filled in first. The
  // quiet agent is shown because it is named, the working one below because it is running and
  // producing.
  a.visibility = VisibleAgent(a.status.state, nullptr, "");

  Agent b;
  b.id = "agt_scratch";
  b.name = "scratch";
  b.kind = "adhoc";
  b.owner = Owner{"person", "me", "Me"};
  b.wrapper = Wrapper{"unknown", "hourly", kTopicsSessionsT2, 1, RunEnd{kTopicsSessionsT, "unknown"}};
  b.cursor = Cursor{"left at step 2", kTopicsSessionsT};
  // This assignment replaces the whole status, evidence included, so the in-flight call has to be
  // added after it.
  b.status = Status{"working", kTopicsSessionsT, {}};
  b.status.evidence.in_flight = InFlight{"Bash", "tu_1", kTopicsSessionsT, 12, ""};
  b.bound_by = "adhoc";
  b.visibility = VisibleAgent(b.status.state, nullptr, "");
  return Agents{{a, b}};
}

// The comparison is of the exact text, so it fixes the order of members and which empty values are
// written. The second agent shows the difference: its empty purpose is written as "", its missing
// charter as null, while declared, declared_in, built_in and spend do not appear at all.
TEST(AgentsTest, WritesTheGoldenRecord) {
  EXPECT_EQ(MustJSON(TwoAgents()),
            R"({"agents":[{"id":"agt_reviewer","name":"reviewer","purpose":"reviews \u003cPRs\u003e",)"
            R"("kind":"declared","owner":null,"charter":{"ref":"charters/reviewer.md","version":"3",)"
            R"("state":"current"},"first_seen_at":"2026-05-01T09:30:00Z",)"
            R"("last_seen_at":"2026-05-01T10:00:00Z","session_count":2,)"
            R"("current_session":"ses_0123456789ab","status":{"state":"quiet",)"
            R"("since":"2026-05-01T09:30:00Z","evidence":{"quiet_for_s":300,)"
            R"("detail":"quiet for 5m; last tool Bash"}},"model_history":[{"runtime":"claude_code",)"
            R"("model":"opus","from":"2026-05-01T09:30:00Z","to":"2026-05-01T10:00:00Z",)"
            R"("session_ids":["ses_0123456789ab"],"ended_by":null}],"wrapper":null,"cursor":null,)"
            R"("bound_by":"declaration","declared":true,"declared_in":".kesh/agent.toml",)"
            R"("spend":{"window":"7d","from":"2026-04-24T09:30:00Z","to":"2026-05-01T09:30:00Z",)"
            R"("tokens":{"input":1,"output":2,"cache_read":3,"cache_write":4},"share":0.25,)"
            R"("machine_tokens":{"input":4,"output":8,"cache_read":12,"cache_write":16},)"
            R"("today":{"input":0,"output":0,"cache_read":0,"cache_write":0},"models":null,)"
            R"("sessions":2,"source":"transcripts"},"shown":true,)"
            R"("shown_because":"a named agent is always shown"},)"
            R"({"id":"agt_scratch","name":"scratch","purpose":"","kind":"adhoc",)"
            R"("owner":{"type":"person","id":"me","display":"Me"},"charter":null,)"
            R"("first_seen_at":null,"last_seen_at":null,"session_count":0,"current_session":null,)"
            R"("status":{"state":"working","since":"2026-05-01T09:30:00Z","evidence":{)"
            R"("in_flight":{"tool":"Bash","tool_use_id":"tu_1","since":"2026-05-01T09:30:00Z",)"
            R"("for_s":12}}},"model_history":null,"wrapper":{"provenance":"unknown",)"
            R"("schedule":"hourly","next_wake_at":"2026-05-01T10:00:00Z","restart_count":1,)"
            R"("last_run_ended":{"at":"2026-05-01T09:30:00Z","reason":"unknown"}},)"
            R"("cursor":{"summary":"left at step 2","updated_at":"2026-05-01T09:30:00Z"},)"
            R"("bound_by":"adhoc","shown":true,"shown_because":"running and producing"}]})");
}

TEST(AgentsTest, KeyIgnoresTheClockButNotAChange) {
  Agents base = TwoAgents();
  Result<std::string> key = base.SteadyKey();
  ASSERT_TRUE(key) << key.error().text();
  // The ages and the spend bounds are gone from the key; the rest stays.
  EXPECT_NE(key->find(R"("evidence":{"detail":"quiet for ; last tool Bash"})"), std::string::npos)
      << *key;
  // The bounds are not dropped from the key: a zero time is written as null, so the member stays
  // in its place.
  EXPECT_NE(key->find(R"("spend":{"window":"7d","from":null,"to":null,)"), std::string::npos);
  // The 12 seconds of the running call become 0 but the member remains, unlike quiet_for_s, which
  // is gone from the evidence matched above.
  EXPECT_NE(key->find(R"("for_s":0)"), std::string::npos);
  EXPECT_EQ(MustJSON(base), MustJSON(TwoAgents()));  // the topic itself is untouched

  // Only things that time moves are changed here: 300 to 420 seconds of quiet, "5m" to "7m" in the
  // sentence, both spend bounds by a minute, and the running call from 12 to 72 seconds.
  Agents later = TwoAgents();
  later.agents[0].status.evidence.quiet_for_s = 420;
  later.agents[0].status.evidence.detail = "quiet for 7m; last tool Bash";
  later.agents[0].spend->from += kMinute;
  later.agents[0].spend->to += kMinute;
  later.agents[1].status.evidence.in_flight.Edit().for_s = 72;
  EXPECT_EQ(MustKey(later), *key);
  // Without this check the equal keys would prove little, as they would also be equal if none of
  // the edits had reached the record.
  EXPECT_NE(MustJSON(later), MustJSON(base));

  // Each case makes one real change to a fresh fixture, so a key that stays the same points to a
  // single cause. "detail words" keeps the age of 5m and drops only the words after it, which
  // shows that blanking the age does not blank the sentence; "order" shows that the order of rows
  // counts.
  struct Case {
    const char* name;
    void (*change)(Agents&);
  } cases[] = {
      {"state", [](Agents& t) { t.agents[0].status.state = "working"; }},
      {"detail words", [](Agents& t) { t.agents[0].status.evidence.detail = "quiet for 5m"; }},
      {"spend tokens", [](Agents& t) { t.agents[0].spend->tokens.input = 9; }},
      {"tool", [](Agents& t) { t.agents[1].status.evidence.in_flight.Edit().tool = "Edit"; }},
      {"order", [](Agents& t) { std::swap(t.agents[0], t.agents[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agents changed = TwoAgents();
    c.change(changed);
    EXPECT_NE(MustKey(changed), *key);
  }
}

// The first session fills its boxed parts and the second leaves them empty. The counts of the
// topic are set by hand and are not taken from the two rows: a total of 7 is 1 shown and 6 hidden,
// while rows and hidden_rows speak of the 2 rows sent, 1 of them hidden.
Sessions TwoSessions() {
  Session s;
  s.activity = Activity{"Edit", "src/a.cc", kTopicsSessionsT};
  s.id = "ses_0123456789ab";
  s.agent = "agt_reviewer";
  s.key = SessionKey{"mac_abc123", "claude_code", "n-1"};
  s.provenance = "hook";
  s.model = "opus";
  s.cwd = "/w/repo";
  s.brief = "fix it";
  s.brief_source = "prompt";
  s.pid = 4242;
  // The first Edit() gives this session its rare part, and the later ones go on filling the same
  // one. The second session makes no such call and so stays without it.
  s.rare.Edit().goal = "Fix the flaky test";
  s.rare.Edit().goal_at = kTopicsSessionsT;
  s.rare.Edit().goal_source = "model";
  s.rare.Edit().goal_runtime = "claude";
  s.rare.Edit().goal_model = "haiku";
  s.started_at = kTopicsSessionsT;
  s.tokens = Tokens{10, 20, 30, 40};
  s.cost = Cost{1.25, "USD", "computed", "table", true, "unknown", "no plan"};
  s.status = Status{"working", kTopicsSessionsT, {}};
  s.status.evidence.in_flight = InFlight{"Bash", "tu_1", kTopicsSessionsT, 12, ""};
  s.status.evidence.observer = "daemon";
  // One thread is listed and two are counted as hidden, which makes the total of 3 below. The
  // empty end time of a running thread is written as null.
  s.rare.Edit().threads = {Thread{"th_1", "look around", "running", kTopicsSessionsT, Time{}, Tokens{1, 1, 0, 0}}};
  s.rare.Edit().threads_total = 3;
  s.rare.Edit().threads_hidden = 2;
  s.rare.Edit().threads_running = 1;
  s.rare.Edit().threads_rule = "the newest thread is sent";
  s.bound_by = "hook";
  s.discovery = "hook";
  s.visibility = Visible(s.status.state, nullptr, "");
  s.source = "transcripts:claude_code";
  // An empty second time means the blind period has not ended and is written as "to":null; the
  // false at the end leaves no member behind.
  s.rare.Edit().blind = {BlindRef{"bp_1", kTopicsSessionsT, Time{}, "daemon not running", false}};
  s.repositories = {RowRepository{"git:/w/repo", "repo", "started_in", std::nullopt}};
  s.where = RowWhere{"in repo", {"git:/w/repo"}, {}};

  Session e;
  e.id = "ses_ba9876543210";
  e.key = SessionKey{"mac_abc123", "codex", "n-2"};
  e.provenance = "transcript";
  e.cwd = "/tmp";
  e.started_at = kTopicsSessionsT;
  e.ended_at = kTopicsSessionsT2;
  e.end_reason = "pid_gone";
  e.status = Status{"ended", kTopicsSessionsT2, {}};
  e.status.evidence.ended_by_rule = "pid_gone";
  e.bound_by = "adhoc";
  e.discovery = "transcript";
  e.visibility = Visible(e.status.state, nullptr, "");
  e.source = "transcripts:codex";

  Sessions t;
  t.sessions = {s, e};
  t.total = 7;
  t.live = 1;
  t.shown = 1;
  t.hidden = 6;
  t.hidden_by_reason = {ReasonCount{"finished with nothing pending", 6}};
  t.rows = 2;
  t.hidden_rows = 1;
  t.window = 200;
  t.rule = "live sessions and the newest ended ones";
  return t;
}

// The rare parts have no object of their own in the JSON: the goal follows pid, the threads follow
// status and the blind periods follow source. The bare row still carries "goal_at":null and
// "threads":null, though it has no rare part, while its other rare members are left out.
TEST(SessionsTest, WritesTheGoldenRecord) {
  EXPECT_EQ(MustJSON(TwoSessions()),
            R"({"sessions":[{"activity":{"tool":"Edit","target":"src/a.cc",)"
            R"("at":"2026-05-01T09:30:00Z"},"id":"ses_0123456789ab","agent":"agt_reviewer",)"
            R"("key":{"machine_id":"mac_abc123","runtime":"claude_code","native_session_id":"n-1"},)"
            R"("provenance":"hook","model":"opus","cwd":"/w/repo","brief":"fix it",)"
            R"("brief_source":"prompt","pid":4242,"goal":"Fix the flaky test",)"
            R"("goal_at":"2026-05-01T09:30:00Z","goal_source":"model","goal_runtime":"claude",)"
            R"("goal_model":"haiku","started_at":"2026-05-01T09:30:00Z","ended_at":null,)"
            R"("end_reason":null,"tokens":{"input":10,"output":20,"cache_read":30,"cache_write":40},)"
            R"("cost":{"amount":1.25,"currency":"USD","basis":"computed","price_source":"table",)"
            R"("price_verified":true,"billing_basis":"unknown","billing_note":"no plan"},)"
            R"("status":{"state":"working","since":"2026-05-01T09:30:00Z","evidence":{)"
            R"("observer":"daemon","in_flight":{"tool":"Bash","tool_use_id":"tu_1",)"
            R"("since":"2026-05-01T09:30:00Z","for_s":12}}},"threads":[{"id":"th_1",)"
            R"("brief":"look around","state":"running","started_at":"2026-05-01T09:30:00Z",)"
            R"("ended_at":null,"tokens":{"input":1,"output":1,"cache_read":0,"cache_write":0}}],)"
            R"("threads_total":3,"threads_hidden":2,"threads_running":1,)"
            R"("threads_rule":"the newest thread is sent","bound_by":"hook","discovery":"hook",)"
            R"("shown":true,"shown_because":"running and producing",)"
            R"("source":"transcripts:claude_code","blind":[{"id":"bp_1",)"
            R"("from":"2026-05-01T09:30:00Z","to":null,"cause":"daemon not running"}],)"
            R"("repositories":[{"id":"git:/w/repo","name":"repo","relation":"started_in"}],)"
            R"("where":{"text":"in repo","keys":["git:/w/repo"]}},)"
            R"({"id":"ses_ba9876543210","agent":null,"key":{"machine_id":"mac_abc123",)"
            R"("runtime":"codex","native_session_id":"n-2"},"provenance":"transcript",)"
            R"("model":null,"cwd":"/tmp","pid":null,"goal_at":null,)"
            R"("started_at":"2026-05-01T09:30:00Z","ended_at":"2026-05-01T10:00:00Z",)"
            R"("end_reason":"pid_gone","tokens":{"input":0,"output":0,"cache_read":0,)"
            R"("cache_write":0},"status":{"state":"ended","since":"2026-05-01T10:00:00Z",)"
            R"("evidence":{"ended_by_rule":"pid_gone"}},"threads":null,"bound_by":"adhoc",)"
            R"("discovery":"transcript","shown":false,)"
            R"("hidden_because":"finished with nothing pending","source":"transcripts:codex"}],)"
            R"("total":7,"live":1,"shown":1,"hidden":6,"hidden_by_reason":[{)"
            R"("reason":"finished with nothing pending","count":6}],"rows":2,"hidden_rows":1,)"
            R"("window":200,"rule":"live sessions and the newest ended ones"})");
}

TEST(SessionsTest, ReadsBackWhatItWrites) {
  Sessions t = TwoSessions();
  Result<Sessions> back = json::Decode<Sessions>(MustJSON(t));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
  // The bare row ("goal_at":null, "threads":null) is read without a box for
  // its rare parts; the full one takes its goal, threads and blind periods.
  ASSERT_EQ(back->sessions.size(), 2u);
  EXPECT_FALSE(back->sessions[1].rare.has_value());
  // The evidence has a rare part of its own, and ended_by_rule, the one thing set in this row's
  // evidence, must not bring it into being.
  EXPECT_FALSE(back->sessions[1].status.evidence.rare.has_value());
  EXPECT_EQ(back->sessions[0].rare->goal, "Fix the flaky test");
  EXPECT_EQ(back->sessions[0].rare->threads.size(), 1u);
  EXPECT_EQ(back->sessions[0].rare->blind.size(), 1u);
  Result<Agents> agents = json::Decode<Agents>(MustJSON(TwoAgents()));
  ASSERT_TRUE(agents) << agents.error().text();
  EXPECT_EQ(*agents, TwoAgents());

  // The message is worded as Go's JSON decoder words it, with the path to the member and its type
  // on that side: a string, though the field here is an InlineKey.
  Result<Sessions> wrong = json::Decode<Sessions>(R"({"sessions":[{"id":5}]})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), Code::kInvalidArgument);
  EXPECT_NE(wrong.error().text().find("Go struct field Session.sessions.id of type string"), std::string::npos)
      << wrong.error().text();
  // A string in place of the whole list is reported with the Go name of the slice type instead of
  // a member's type.
  wrong = json::Decode<Sessions>(R"({"sessions":"all"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("[]wire.Session"), std::string::npos)
      << wrong.error().text();
}

// The ended row differs by a day of quiet between the two topics, in the seconds (259200 against
// 345600) and in the bracketed words ("3d" against "4d"). The goal is changed last, when the keys
// are known to be equal, so it alone accounts for the new key.
TEST(SessionsTest, KeyIgnoresAgesAndRunningSeconds) {
  Sessions base = TwoSessions();
  Sessions later = TwoSessions();
  later.sessions[0].status.evidence.in_flight.Edit().for_s = 95;
  later.sessions[1].status.evidence.quiet_for_s = 3 * 24 * 3600;
  later.sessions[1].status.evidence.detail = "ended (quiet 3d)";
  base.sessions[1].status.evidence.quiet_for_s = 4 * 24 * 3600;
  base.sessions[1].status.evidence.detail = "ended (quiet 4d)";
  EXPECT_EQ(MustKey(later), MustKey(base));
  EXPECT_NE(MustJSON(later), MustJSON(base));

  later.sessions[0].rare.Edit().goal = "Fix the flaky test for good";
  EXPECT_NE(MustKey(later), MustKey(base));
}

// The keys are written from the topic in place; they are the JSON of a
// blanked copy byte for byte (steady evidence, spend windows without
// bounds), at any size.
TEST(SessionsTest, KeysWrittenInPlaceAreTheBlankedCopysJSON) {
  // Each round adds both rows of both fixtures, so the larger size makes 4000 sessions and 4000
  // agents.
  for (int rows : {1, 2000}) {
    SCOPED_TRACE(rows);
    Sessions sessions;
    Agents agents;
    for (int i = 0; i < rows; ++i) {
      for (Session s : TwoSessions().sessions) {
        // The counter at the end keeps the ids apart, as they are the keys by which rows are
        // patched.
        s.id = s.id.str() + std::to_string(i);
        sessions.sessions.push_back(std::move(s));
      }
      for (Agent a : TwoAgents().agents) {
        a.id += std::to_string(i);
        agents.agents.push_back(std::move(a));
      }
    }
    // The blanking is done on copies. The topics given to MustKey keep their ages and bounds, so
    // it is the key's own writing that has to take them out.
    Sessions blank_s = sessions;
    for (Session& s : blank_s.sessions) s.status.evidence = SteadyEvidence(s.status.evidence);
    Agents blank_a = agents;
    for (Agent& a : blank_a.agents) {
      a.status.evidence = SteadyEvidence(a.status.evidence);
      if (a.spend) a.spend->from = a.spend->to = Time{};
    }
    EXPECT_EQ(MustKey(sessions), MustJSON(blank_s));
    EXPECT_EQ(MustKey(agents), MustJSON(blank_a));
  }
}

// A status that breaks a rule takes out its row, never the topic: the JSON,
// the change key and the patch records all lack it, in the same order.
TEST(SessionsTest, BrokenRowIsLeftOutOfJsonAndKeyAlike) {
  Sessions t = TwoSessions();
  // A copy of a sound row, so that the status set below is the only thing that can rule it out. It
  // goes in between the two sound rows, which lets the lists of ids also show that the order of
  // the rest is kept.
  Session bad = t.sessions[0];
  bad.id = "ses_badbadbadbad";
  bad.status = Status{"stalled", kTopicsSessionsT, {}};  // stalled without pid_alive
  t.sessions.insert(t.sessions.begin() + 1, bad);

  std::string body = MustJSON(t);
  std::string key = MustKey(t);
  std::vector<std::string> want = {"ses_0123456789ab", "ses_ba9876543210"};
  EXPECT_EQ(IdsUnder(body, "sessions"), want);
  EXPECT_EQ(IdsUnder(key, "sessions"), want);
  EXPECT_EQ(t.sessions.size(), 3u);  // the record itself keeps the row

  Sessions built = t;
  // Dropping the row beforehand gives the very same text, so KeepSoundRows() leaves total, shown
  // and the other counts as they were; correcting them is up to whoever built the topic.
  EXPECT_EQ(built.KeepSoundRows(), 1u);
  EXPECT_EQ(MustJSON(built), body);

  Agents agents = TwoAgents();
  agents.agents[1].status = Status{"asleep", kTopicsSessionsT, {}};  // asleep without a wake time
  EXPECT_EQ(IdsUnder(MustJSON(agents), "agents"), std::vector<std::string>{"agt_reviewer"});
  EXPECT_EQ(IdsUnder(MustKey(agents), "agents"), std::vector<std::string>{"agt_reviewer"});
}

TEST(SessionsTest, PublishedAsSteadyPatchedTopics) {
  Snapshot snap;
  ASSERT_TRUE(snap.Set(std::make_shared<const Sessions>(TwoSessions())));
  ASSERT_TRUE(snap.Set(std::make_shared<const Agents>(TwoAgents())));
  for (const TopicValue* v : {&snap.sessions, &snap.agents}) {
    SCOPED_TRACE(v->topic());
    EXPECT_TRUE(v->Steady());
    EXPECT_TRUE(v->TakesHeartbeats());
    Result<std::string> key = v->ChangeKey();
    // Key and body must differ, since the fixtures carry ages that only the body keeps, yet they
    // must list the same ids in the same order.
    Result<std::string> body = v->JSON();
    ASSERT_TRUE(key && body);
    EXPECT_NE(*key, *body);
    EXPECT_EQ(IdsUnder(*key, v->topic()), IdsUnder(*body, v->topic()));
  }
  EXPECT_EQ(Agents::kPatchLevel, 2);
  EXPECT_EQ(Sessions::kPatchLevel, 2);
}

}  // namespace
}  // namespace kesh::wire
