/*
 * Builds session and agent records by hand, passes them through the row functions and compares the
 * results with expected values. The tests of whole session rows take default inputs from In(),
 * change what the case is about, let Decide make the end decision and hand record, decision and
 * inputs to BuildSession; Decide and BuildSession should get the same inputs, or the row could
 * contradict its own end. Model histories, visibilities and reason counts are tested by calling
 * their functions directly. Times are offsets from kNow, so expected times can be compared
 * exactly.
 */
#include "registry/rows.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "registry/status.h"
#include "registry/testing/book_fixture.h"

namespace kesh::registry {
namespace {

using namespace bookfix;

// A finished thread ends one minute after its start, so T("t1", 10 * kMinute, false) ended nine
// minutes before kNow. A running one keeps the default, zero EndedAt, and that alone sets it apart
// from a finished one.
Thread T(std::string id, Duration started_ago, bool running) {
  Thread t;
  t.ID = std::move(id);
  t.Brief = "brief " + t.ID;
  t.StartedAt = kNow - started_ago;
  if (!running) t.EndedAt = kNow - started_ago + kMinute;
  return t;
}

// Five threads; t3 runs; started (newest first) t1, t4, t5, t3, t2.
Session FiveThreads() {
  // Id order and start order differ on purpose, so a test can tell which of the two a row follows.
  // The running t3 is the second oldest: picked by start time alone, it would fall outside a
  // window of 3.
  Session s = Live("threads");
  for (Thread t : {T("t1", 10 * kMinute, false), T("t2", 50 * kMinute, false),
                   T("t3", 40 * kMinute, true), T("t4", 20 * kMinute, false),
                   T("t5", 30 * kMinute, false)}) {
    s.Threads[t.ID] = t;
  }
  return s;
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ThreadIDs(const std::vector<wire::Thread>& rows) {
  std::vector<std::string> out;
  for (const auto& t : rows) out.push_back(t.id);
  return out;
}

TEST(RowsTest, ThreadWindow) {
  struct Case {
    int64_t window;
    std::vector<std::string> ids;
    int64_t total, hidden, running;  // as the row carries them
  };
  const std::vector<std::string> all = {"t1", "t2", "t3", "t4", "t5"};
  // With a window of 3 the running t3 takes the first place despite its age, then t1 and t4, the
  // newest of the rest, fill the other two; t5 and t2 are held back, which makes hidden 2. Once
  // the window holds all five, or is 0 or below, the threads come in id order and the row's counts
  // stay 0, even the running one, though t3 still runs.
  Case cases[] = {
      {3, {"t3", "t1", "t4"}, 5, 2, 1},
      {4, {"t3", "t1", "t4", "t5"}, 5, 1, 1},
      {1, {"t3"}, 5, 4, 1},
      {5, all, 0, 0, 0},
      {6, all, 0, 0, 0},
      {0, all, 0, 0, 0},
      {-1, all, 0, 0, 0},
  };
  const Session s = FiveThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    BuildInputs in = In();
    in.ThreadWindow = c.window;
    // Keyed by session id, then by thread id. Only t3 has an entry, so the other threads show that
    // a missing one reads as zero tokens.
    in.ThreadTokens = Shared<std::map<std::string, wire::Tokens>>({{s.ID, {{"t3", {7, 8, 0, 0}}}}});
    wire::Session row = BuildSession(s, Decide(s, in.Inputs), in);
    EXPECT_EQ(ThreadIDs(row.rare->threads), c.ids);
    EXPECT_EQ(row.rare->threads_total, c.total);
    EXPECT_EQ(row.rare->threads_hidden, c.hidden);
    EXPECT_EQ(row.rare->threads_running, c.running);
    // The rule is worded only on a row that holds threads back; with nothing hidden it stays
    // empty.
    EXPECT_EQ(row.rare->threads_rule, c.hidden > 0 ? std::string(kThreadsRule) : "");
    for (const wire::Thread& t : row.rare->threads) {
      EXPECT_EQ(t.state, t.id == "t3" ? "running" : "done") << t.id;
      const wire::Tokens want = t.id == "t3" ? wire::Tokens{7, 8, 0, 0} : wire::Tokens{};
      EXPECT_EQ(t.tokens, want) << t.id;
      EXPECT_EQ(IsZero(t.ended_at), t.id == "t3") << t.id;
    }
  }
}

// One session of a case, with its times as ages before kNow. Without ended_ago no End is stored
// for it, so the lookup below returns nullptr and the session reads as open.
struct Hist {
  std::string id, runtime, model;
  Duration started_ago;
  std::optional<Duration> ended_ago;  // an end decision of this age
};

TEST(RowsTest, ModelHistory) {
  struct Want {
    std::string runtime, model;
    std::vector<std::string> ids;
    Time from, to;
    std::optional<std::string> ended_by;
  };
  struct Case {
    std::string name;
    std::vector<Hist> sessions;
    bool live;
    std::vector<Want> want;
  };
  // Start times of the first, second and third session. They serve as the expected bounds because
  // a segment runs up to the start of the next one, not to the end of its own last session: in the
  // first case A runs to t6, six hours ago, although s2 ended seven hours ago.
  const Time t10 = kNow - 10 * kHour, t8 = kNow - 8 * kHour, t6 = kNow - 6 * kHour;
  // A change of runtime is a handoff even when the model stays A; a change of model within one
  // runtime is a model_switch. The last segment has no successor to bound it, so it depends on the
  // ends and the live flag: live leaves both to and ended_by unset, while not live with no known
  // end leaves to at zero but still says "end". Its end is the latest one of its sessions, so s1
  // ending two hours ago wins over s2, which started later but ended seven hours ago.
  Case cases[] = {
      {"A, A, B all ended",
       {{"s1", "claude_code", "A", 10 * kHour, 9 * kHour},
        {"s2", "claude_code", "A", 8 * kHour, 7 * kHour},
        {"s3", "claude_code", "B", 6 * kHour, 5 * kHour}},
       false,
       {{"claude_code", "A", {"s1", "s2"}, t10, t6, "model_switch"},
        {"claude_code", "B", {"s3"}, t6, kNow - 5 * kHour, "end"}}},
      {"another runtime is a handoff; a live last segment stays open",
       {{"s1", "claude_code", "A", 10 * kHour, 9 * kHour}, {"s2", "codex", "A", 8 * kHour, {}}},
       true,
       {{"claude_code", "A", {"s1"}, t10, t8, "handoff"}, {"codex", "A", {"s2"}, t8, Time{}, {}}}},
      {"a session without a model neither shows nor splits",
       {{"s1", "claude_code", "A", 10 * kHour, 9 * kHour},
        {"s2", "claude_code", "", 8 * kHour, 7 * kHour},
        {"s3", "claude_code", "A", 6 * kHour, 5 * kHour}},
       false,
       {{"claude_code", "A", {"s1", "s3"}, t10, kNow - 5 * kHour, "end"}}},
      {"A, B, A is three segments",
       {{"s1", "claude_code", "A", 10 * kHour, 9 * kHour},
        {"s2", "claude_code", "B", 8 * kHour, 7 * kHour},
        {"s3", "claude_code", "A", 6 * kHour, {}}},
       false,
       {{"claude_code", "A", {"s1"}, t10, t8, "model_switch"},
        {"claude_code", "B", {"s2"}, t8, t6, "model_switch"},
        {"claude_code", "A", {"s3"}, t6, Time{}, "end"}}},
      {"the last segment ends at its latest end", 
       {{"s1", "claude_code", "A", 10 * kHour, 2 * kHour},
        {"s2", "claude_code", "A", 8 * kHour, 7 * kHour}},
       false,
       {{"claude_code", "A", {"s1", "s2"}, t10, kNow - 2 * kHour, "end"}}},
      {"no sessions", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Session> records;
    std::map<std::string, End> ends;
    for (const Hist& h : c.sessions) {
      Session s;
      s.ID = h.id;
      s.Runtime = h.runtime;
      s.Model = h.model;
      s.StartedAt = kNow - h.started_ago;
      records.push_back(s);
      if (h.ended_ago) ends[h.id] = End{.Ended = true, .At = kNow - *h.ended_ago};
    }
    std::vector<const Session*> ptrs;
    // Pointers are taken only after the last push_back, since a growing vector moves its elements
    // and would leave earlier pointers dangling.
    for (const Session& s : records) ptrs.push_back(&s);
    auto got = ModelHistory(
        ptrs,
        [&](const std::string& id) -> const End* {
          auto it = ends.find(id);
          return it == ends.end() ? nullptr : &it->second;
        },
        c.live);
    // Stops the case on a wrong count, because the loop indexes want by the positions of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].runtime, c.want[i].runtime);
      EXPECT_EQ(got[i].model, c.want[i].model);
      EXPECT_EQ(got[i].session_ids, c.want[i].ids);
      EXPECT_EQ(got[i].from, c.want[i].from);
      EXPECT_EQ(got[i].to, c.want[i].to);
      EXPECT_EQ(got[i].ended_by, c.want[i].ended_by);
    }
  }
}

TEST(RowsTest, SessionVisibility) {
  auto status = [](std::string_view state) {
    wire::Status st;
    st.state = std::string(state);
    return st;
  };
  Session bare = Live("bare");
  // Live gives a session a model, which by itself counts as something recorded. Clearing it leaves
  // a session with nothing counted, and the variants below each add one thing to it.
  bare.Model.clear();
  Session with_call = bare;
  with_call.InFlight["c1"] = ToolCall{.ID = "c1", .Tool = "Bash", .StartedAt = kNow};
  Session with_thread = bare;
  with_thread.Threads["t1"] = T("t1", kMinute, true);
  Session with_tokens = bare;
  // Tokens are looked up by session id, so this copy needs ids of its own; under the ids of bare,
  // its count would apply to the bare cases too.
  with_tokens.NativeID = "tokens";
  with_tokens.ID = "ses_tokens";
  Session ours_by_id = Live("other");
  ours_by_id.ID = "ses_ours";
  Session pending = Live("pending");
  Session pending_none = Live("pending-none");
  // Transcripts written before the window, within it, and unreadable.
  Session old_tx = bare;
  old_tx.TranscriptPath = "/tx/old.jsonl";
  Session fresh_tx = bare;
  fresh_tx.TranscriptPath = "/tx/fresh.jsonl";
  Session gone_tx = bare;
  gone_tx.TranscriptPath = "/tx/gone.jsonl";
  Session old_tokens = with_tokens;
  old_tokens.TranscriptPath = old_tx.TranscriptPath;

  BuildInputs in = In();
  // The window reaches back 14 days from kNow. A transcript written 30 days ago lies before it,
  // one written an hour ago lies within it, and nullopt stands for a file whose time cannot be
  // told, which must not be taken for an old one.
  in.ReadWindow = 14 * 24 * kHour;
  in.WrittenAt = [](const std::string& path) -> std::optional<Time> {
    if (path == "/tx/old.jsonl") return kNow - 30 * 24 * kHour;
    if (path == "/tx/fresh.jsonl") return kNow - kHour;
    return std::nullopt;
  };
  in.Inputs.PendingWork[pending.ID] = wire::PendingWork{.items = 2, .source = "work"};
  in.Inputs.PendingWork[pending_none.ID] = wire::PendingWork{.items = 0, .source = "work"};
  // The first key is a native id, the second a session id. The entry for bare is false, so being
  // in the map is not enough to make a session ours: its cases expect the nothing-recorded reason
  // instead.
  in.Ours = std::make_shared<const std::map<std::string, bool>>(
      std::map<std::string, bool>{{"mine", true}, {"ses_ours", true}, {"bare", false}});
  // The entry for bare holds only zeros and must count the same as no entry, while a single token
  // is enough for ses_tokens.
  in.Tokens = Shared<wire::Tokens>({{"ses_tokens", {1, 0, 0, 0}}, {bare.ID, {}}});

  struct Case {
    std::string name;
    Session s;
    std::string state;
    bool shown;
    std::string hidden_because;
  };
  // The cases fix which reason wins. Ours hides a session in any state, even while working. Next,
  // a session with nothing counted is hidden when ended or quiet, but shown when working or
  // waiting. What remains is judged by its state and pending work, where an entry with 0 items is
  // the same as none.
  Case cases[] = {
      {"ours by native id, even while working", Live("mine"), "working", false,
       std::string(kHiddenOurs)},
      {"ours by session id", ours_by_id, "working", false, std::string(kHiddenOurs)},
      {"nothing recorded, ended", bare, "ended", false, std::string(kHiddenNothing)},
      {"nothing recorded, quiet", bare, "quiet", false, std::string(kHiddenNothing)},
      {"nothing recorded but working", bare, "working", true, ""},
      {"nothing recorded but waiting", bare, "waiting", true, ""},
      {"nothing read, ended", old_tx, "ended", false, std::string(kHiddenOutsideWindow)},
      {"nothing read, quiet", old_tx, "quiet", false, std::string(kHiddenOutsideWindow)},
      {"nothing read but working", old_tx, "working", true, ""},
      {"a transcript within the window", fresh_tx, "ended", false, std::string(kHiddenNothing)},
      {"a transcript that cannot be looked at", gone_tx, "ended", false, std::string(kHiddenNothing)},
      {"tokens count, whatever the transcript's age", old_tokens, "ended", false,
       "finished with nothing pending"},
      {"a call in flight counts", with_call, "quiet", false,
       "quiet, and Kesh cannot show it is stuck; nothing pending"},
      {"a thread counts", with_thread, "ended", false, "finished with nothing pending"},
      {"tokens count", with_tokens, "ended", false, "finished with nothing pending"},
      {"a model counts", Live("model"), "stalled", true, ""},
      {"ours and ended", Live("mine"), "ended", false, std::string(kHiddenOurs)},
      {"ended with work pending", pending, "ended", true, ""},
      {"ended with no item pending", pending_none, "ended", false,
       "finished with nothing pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Visibility v = SessionVisibility(c.s, status(c.state), in);
    EXPECT_EQ(v.shown, c.shown);
    EXPECT_EQ(v.hidden_because, c.hidden_because);
    EXPECT_FALSE(v.wake_at.has_value());
    // The kept one of an ended session is the same in every field.
    if (c.state == "ended") {
      EXPECT_EQ(EndedSessionVisibility(c.s, in), v);
    }
  }
}

TEST(RowsTest, SessionRowFields) {
  Session s = Live("fields", 30 * kSecond);
  s.AgentID = "agt_scout";
  s.Cwd = "/work/repo";
  s.Brief = "fix the build";
  s.BriefSource = "prompt";
  s.Rare.Edit().InheritedFrom = "ses_before";
  s.BoundBy = "runtime";
  // The spaces around the text matter: a goal is tested for being blank, but a goal that is not
  // blank goes into the row as it was recorded.
  s.Goal = registry::Goal{.Text = "  ship it ", .At = kNow - kMinute, .Source = "summary",
                          .Runtime = "codex", .Model = "gpt-5"};
  BuildInputs in = In();
  in.Inputs.RecoveredPID[s.ID] = 4242;
  in.Activity = Shared<wire::Activity>({{s.ID, {"Edit", "main.cpp", kNow - kMinute}}});
  in.Tokens = Shared<wire::Tokens>({{s.ID, {10, 20, 30, 40}}});
  in.Repositories =
      Shared<std::vector<wire::RowRepository>>({{s.ID, {{"remote:x", "x", "started_in", {}}}}});
  // Keeps the arguments of each call, so the test can check that one build asks for blind periods
  // exactly once, with the time of the session's last event and the same source word the row
  // carries.
  std::vector<std::pair<Time, std::string>> asked;
  in.Blind = [&](Time at, std::string_view source) {
    asked.emplace_back(at, std::string(source));
    return std::vector<wire::BlindRef>{{"b1", kNow - kHour, Time{}, "asleep", false}};
  };

  wire::Session row = BuildSession(s, Decide(s, in.Inputs), in);
  EXPECT_EQ(row.id, s.ID);
  EXPECT_EQ(row.agent, "agt_scout");
  EXPECT_EQ(row.key, (wire::SessionKey{kMachine, "claude_code", "fields"}));
  EXPECT_EQ(row.model, "claude-opus-4-1");
  EXPECT_EQ(row.pid, 4242) << "the recovered pid, as the end decision used it";
  EXPECT_EQ(row.rare->goal, "  ship it ") << "copied untrimmed";
  EXPECT_EQ(row.rare->goal_runtime, "codex");
  EXPECT_EQ(row.rare->inherited_from, "ses_before");
  EXPECT_TRUE(IsZero(row.ended_at));
  EXPECT_FALSE(row.end_reason.has_value());
  EXPECT_EQ(row.tokens, (wire::Tokens{10, 20, 30, 40}));
  ASSERT_TRUE(row.activity.has_value());
  EXPECT_EQ(row.activity->tool, "Edit");
  EXPECT_EQ(row.status.state, "working");
  EXPECT_EQ(row.source, "transcripts:claude_code");
  EXPECT_EQ(row.bound_by, "runtime");
  ASSERT_EQ(row.rare->blind.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(s.LastEventAt, std::string("transcripts:claude_code")));
  ASSERT_EQ(row.repositories.size(), 1u);
  EXPECT_FALSE(row.cost.has_value());
  EXPECT_FALSE(row.where.has_value());

  // A blank goal is no goal; an ended session carries its end even with an
  // empty reason; no agent, model or pid leaves them absent.
  Session bare = Ended("bare", kHour);
  bare.Model.clear();
  // Spaces and a tab only, with a time set, so that dropping the goal has to drop its time too.
  bare.Goal = registry::Goal{.Text = " \t", .At = kNow};
  End e = Decide(bare, In().Inputs);
  // Cleared after the decision, so the session is still ended but without words for why. The row
  // must tell this from an open session, whose end_reason is absent.
  e.Reason.clear();
  wire::Session ended = BuildSession(bare, e, In());
  // Reading through -> where there is no box gives default values. It must not create one either,
  // which the has_value check after these two reads would show.
  EXPECT_EQ(ended.rare->goal, "");
  EXPECT_TRUE(IsZero(ended.rare->goal_at));
  EXPECT_FALSE(ended.rare.has_value()) << "a session without a goal, a takeover or hidden threads "
                                          "holds no box for them";
  EXPECT_FALSE(ended.status.evidence.rare.has_value()) << "an ended status holds no box for a wake, a "
                                                          "question or a lock";
  EXPECT_EQ(ended.ended_at, bare.EndedAt);
  // An optional holding an empty string equals "" while an absent one does not, so this fails if
  // the empty reason is dropped.
  EXPECT_EQ(ended.end_reason, "");
  EXPECT_FALSE(ended.agent.has_value());
  EXPECT_FALSE(ended.model.has_value());
  EXPECT_FALSE(ended.pid.has_value());
  EXPECT_TRUE(ended.rare->blind.empty());
  EXPECT_EQ(ended.source, "transcripts:claude_code");
  // Compares addresses, not text: both rows must point at the same characters.
  EXPECT_EQ(ended.source.data(), row.source.data()) << "rows of one runtime hold its source word once";

  // Restated, a row follows its blind periods both ways: the bare row takes
  // one in its box, the full row lets its own go and keeps its other parts.
  BuildInputs blind = In();
  blind.Blind = [](Time, std::string_view) {
    return std::vector<wire::BlindRef>{{"b2", kNow - kHour, Time{}, "asleep", false}};
  };
  // The row has no box at this point, so restating has to make one to hold the blind period.
  RestateSession(ended, bare, e, blind);
  ASSERT_EQ(ended.rare->blind.size(), 1u);
  EXPECT_EQ(ended.rare->blind[0].id, "b2");
  // Copied before row is restated, so that a change written into a part the two rows share would
  // show up here.
  const wire::Session shared = row;
  // In() has no Blind function, which gives no blind periods; the one set by the first build must
  // go, while the goal beside it stays.
  RestateSession(row, s, Decide(s, in.Inputs), In());
  EXPECT_TRUE(row.rare->blind.empty());
  EXPECT_EQ(row.rare->goal, "  ship it ");
  EXPECT_EQ(shared.rare->blind.size(), 1u) << "the copy published before keeps its own";
  // The encoded row must leave the key out altogether; an empty list under it would fail here.
  EXPECT_EQ(json::Encode(row).value().find("\"blind\""), std::string::npos);
}

TEST(RowsTest, AgentRowDefaults) {
  // Each agent has just one part of its record filled in, to show that this is enough for the row
  // to get the matching optional part, with stated defaults for whatever the record lacks.
  Agent owner_only = MakeAgent("owner");
  owner_only.OwnerID = "u1";
  Agent charter = MakeAgent("charter");
  charter.CharterRef = "docs/charter.md";
  charter.CharterVersion = "v2";
  Agent schedule = MakeAgent("schedule");
  schedule.WrapperSchedule = "hourly";
  Agent ran = MakeAgent("ran");
  ran.WrapperProvenance = "reported";
  ran.WrapperRestarts = 3;
  ran.LastRunEndedAt = kNow - kHour;
  Agent plain = MakeAgent("plain");

  const BuildInputs in = In();
  // The agent has no sessions, so there is no end to look up and the empty end_of is not called;
  // calling an empty std::function would throw.
  auto row = [&](const Agent& a) { return BuildAgent(a, {}, nullptr, nullptr, nullptr, in); };

  wire::Agent o = row(owner_only);
  ASSERT_TRUE(o.owner.has_value());
  EXPECT_EQ(*o.owner, (wire::Owner{"person", "u1", ""}));
  wire::Agent c = row(charter);
  ASSERT_TRUE(c.charter.has_value());
  EXPECT_EQ(*c.charter, (wire::Charter{"docs/charter.md", "v2", "unavailable"}));
  wire::Agent s = row(schedule);
  ASSERT_TRUE(s.wrapper.has_value());
  // Only the schedule is recorded, yet the row gets a wrapper, with its provenance given as
  // "unknown" rather than left empty.
  EXPECT_EQ(s.wrapper->provenance, "unknown");
  EXPECT_EQ(s.wrapper->schedule, "hourly");
  EXPECT_FALSE(s.wrapper->last_run_ended.has_value());
  wire::Agent r = row(ran);
  ASSERT_TRUE(r.wrapper.has_value());
  EXPECT_EQ(r.wrapper->provenance, "reported");
  EXPECT_EQ(r.wrapper->restart_count, 3);
  // The record has the time the run ended but no outcome, so the outcome reads "unknown".
  EXPECT_EQ(r.wrapper->last_run_ended, (wire::RunEnd{kNow - kHour, "unknown"}));
  wire::Agent p = row(plain);
  EXPECT_FALSE(p.owner || p.charter || p.wrapper || p.cursor || p.spend || p.current_session);
  EXPECT_TRUE(p.model_history.empty());
  // Without a live session the row works out the status from the agent itself, unlike the next
  // test, where it is handed in.
  EXPECT_EQ(p.status, AgentStatus(plain, nullptr, in.Inputs));
  EXPECT_TRUE(p.visibility.shown);
  EXPECT_EQ(p.built_in, "");
}

TEST(RowsTest, AgentRowWithLiveSession) {
  Agent a = MakeAgent("scout");
  Session old = Ended("old", 3 * kHour);
  old.AgentID = a.ID;
  Session live = Live("live");
  live.AgentID = a.ID;
  BuildInputs in = In();
  // Work is pending on a session that is working. The row's reason below is still that of the
  // working state, so pending work does not displace it.
  in.Inputs.PendingWork[live.ID] = wire::PendingWork{.items = 2, .source = "work"};
  std::map<std::string, End> ends = {{old.ID, Decide(old, in.Inputs)},
                                     {live.ID, Decide(live, in.Inputs)}};
  wire::Status live_status = SessionStatus(live, in.Inputs, ends[live.ID]);
  // Moves since to a time that working out the status again would not give, so the comparison
  // below holds only if the row copies the status it was handed.
  live_status.since = kNow - 7 * kMinute;  // the row's own status is used as given
  wire::Agent row = BuildAgent(
      a, {&old, &live}, &live, &live_status,
      [&](const std::string& id) { return &ends.at(id); }, in);
  EXPECT_EQ(row.current_session, live.ID);
  EXPECT_EQ(row.status, live_status);
  ASSERT_EQ(row.model_history.size(), 1u);
  // The ended and the live session share runtime and model, so they form one segment, which stays
  // open because its last session is live.
  EXPECT_EQ(row.model_history[0].session_ids, (std::vector<std::string>{old.ID, live.ID}));
  EXPECT_TRUE(IsZero(row.model_history[0].to));
  EXPECT_FALSE(row.model_history[0].ended_by.has_value());
  EXPECT_EQ(row.visibility.shown_because, "running and producing");
}

TEST(RowsTest, AgentVisibility) {
  // One wake time lies a minute in the past and the other an hour ahead, with no live session for
  // either. Only the missed one is a reason to call for the user, and only then does the
  // visibility carry the wake time.
  Agent due = MakeAgent("due");
  due.WrapperNextWakeAt = kNow - kMinute;
  Agent asleep = MakeAgent("asleep");
  asleep.WrapperNextWakeAt = kNow + kHour;
  const BuildInputs in = In();

  wire::Visibility v = AgentVisibility(due, nullptr, AgentStatus(due, nullptr, in.Inputs),
                                       nullptr, in.Inputs);
  EXPECT_TRUE(v.shown);
  EXPECT_EQ(v.shown_because, "its declared wake time passed and no session started");
  EXPECT_EQ(v.wake_at, due.WrapperNextWakeAt);

  v = AgentVisibility(asleep, nullptr, AgentStatus(asleep, nullptr, in.Inputs), nullptr,
                      in.Inputs);
  EXPECT_TRUE(v.shown);
  EXPECT_EQ(v.shown_because, "a named agent is always shown");
  EXPECT_FALSE(v.wake_at.has_value());

  // The status is set by hand, so that the pending work passed in is what decides the words for a
  // quiet agent.
  const wire::PendingWork pending{.items = 1, .source = "work"};
  wire::Status quiet;
  quiet.state = "quiet";
  v = AgentVisibility(MakeAgent("busy"), nullptr, quiet, &pending, in.Inputs);
  EXPECT_EQ(v.shown_because, "quiet, but it has work pending");
}

TEST(RowsTest, BuiltInLineage) {
  Agent a = MakeAgent("mirel");
  EXPECT_EQ(BuildAgent(a, {}, nullptr, nullptr, nullptr, In()).built_in, "")
      << "a name alone is no lineage";
  // The same agent under the same name becomes built in once the file it was declared in is known,
  // so the path is what decides.
  a.DeclaredIn = "/plugins/kesh-protocol/agents/mirel.md";
  EXPECT_EQ(BuildAgent(a, {}, nullptr, nullptr, nullptr, In()).built_in, "mirel");
}

TEST(RowsTest, ReasonCounts) {
  // The largest count, c with 5, comes first although it is last by name; a and b tie at 2 and
  // fall back to the order of their names.
  auto got = ReasonCounts({{"b", 2}, {"a", 2}, {"c", 5}});
  std::vector<wire::ReasonCount> want = {{"c", 5}, {"a", 2}, {"b", 2}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ReasonCounts({}).empty());
}

}  // namespace
}  // namespace kesh::registry
