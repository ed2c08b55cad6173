/*
 * Checks what a Book reports by building small States and reading the results back through its
 * public calls. Fixture sessions and agents are edited as plain values, published as a State and
 * paired with BuildInputs; NewBook then decides every row, and the tests read Topics, Deadlines
 * and PIDProbes. Two tests also move a built book on with Refresh or Update, to see that it still
 * sends full rows and asks the process table no more than once per pid. Times are set relative to
 * kNow, so expected orders and deadlines are exact values rather than ranges.
 */
#include "registry/book.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "hooks/liveness.h"
#include "registry/testing/book_fixture.h"
#include "registry/status.h"

namespace kesh::registry {
namespace {

using namespace bookfix;

// Keeps the topic's own order, so comparing the result checks the ordering as well as which rows
// were sent.
std::vector<std::string> IDs(const wire::Sessions& t) {
  std::vector<std::string> out;
  for (const auto& s : t.sessions) out.push_back(s.id.str());
  return out;
}

// The session id of a native id made by the fixture.
std::string Sid(const std::string& native) { return SessionID(kMachine, "claude_code", native); }

// An ended session with work pending, which keeps it in the shown half.
Session EndedPending(const std::string& native, Duration ago, BuildInputs& in) {
  // The pending work is stored in the inputs under the session's id, not in the record, so the row
  // counts as pending only in a book built from this same BuildInputs or a copy of it.
  Session s = Ended(native, ago);
  in.Inputs.PendingWork[s.ID] = wire::PendingWork{.items = 1, .source = "work"};
  return s;
}

// Sessions are capped half by half: live and kept rows go first and use up places in the window,
// and the most recently active of the rest fill what remains. With window 3, l1 and l2 take two
// places and e1 the third, while the hidden half sends h0, h1 and h2 on its own count.
TEST(BookTest, WindowCapsEachHalf) {
  // Shown: two live rows and five ended rows with work pending; e1 is more
  // recently active than l2. Hidden: four ended rows and one empty one.
  BuildInputs base = In();
  std::vector<Session> ss = {
      Live("l1", 10 * kSecond),          EndedPending("e1", kMinute, base),
      Live("l2", 5 * kMinute),           EndedPending("e2", 10 * kMinute, base),
      EndedPending("e3", 20 * kMinute, base), EndedPending("e4", 30 * kMinute, base),
      EndedPending("e5", 40 * kMinute, base), Ended("h1", kMinute),
      Ended("h2", 2 * kMinute),          Ended("h3", 3 * kMinute),
      Ended("h4", 4 * kMinute),
  };
  // With its model cleared this row is hidden for a different reason than h1 to h4, which gives
  // the reason counts a second entry. At 30 seconds it is also the most recent hidden row, so it
  // heads that half.
  Session empty = Ended("h0", 30 * kSecond);
  empty.Model.clear();
  ss.push_back(empty);
  const auto st = Publish(ss);

  struct Case {
    std::string name;
    int64_t window;
    std::map<std::string, int64_t> keep;
    // The expected rows in the order sent, the shown half before the hidden; hidden_rows is how
    // many of them come from the hidden half.
    std::vector<std::string> sent;  // natives
    int64_t hidden_rows;
  };
  // A half sent whole stays in plain recency order, so e1 stands between l1 and l2 here. Once a
  // half is capped its live rows move to the front, which is why window 6 expects l1, l2, e1 but
  // window 7 expects l1, e1, l2.
  const std::vector<std::string> all_shown = {"l1", "e1", "l2", "e2", "e3", "e4", "e5"};
  const std::vector<std::string> all_hidden = {"h0", "h1", "h2", "h3", "h4"};
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The windows sit on both sides of each half's length (7 shown, 5 hidden), since the order
  // changes at that boundary. In the keep cases a kept row takes a place from a more recent one:
  // with window 3, e5 displaces e1, and h4 displaces h2. A keep count of zero or less gives no
  // such right.
  Case cases[] = {
      {"window 3: the live rows, then the most recent ended", 3, {},
       {"l1", "l2", "e1", "h0", "h1", "h2"}, 3},
      {"window 1: both live rows all the same", 1, {}, {"l1", "l2", "h0"}, 1},
      {"window 0 sends all", 0, {}, cat(all_shown, all_hidden), 5},
      {"window -2 sends all", -2, {}, cat(all_shown, all_hidden), 5},
      {"a window as long as the shown half sends it whole", 7, {},
       cat(all_shown, all_hidden), 5},
      {"one short of the shown half", 6, {},
       {"l1", "l2", "e1", "e2", "e3", "e4", "h0", "h1", "h2", "h3", "h4"}, 5},
      {"a window as long as the hidden half", 5, {},
       {"l1", "l2", "e1", "e2", "e3", "h0", "h1", "h2", "h3", "h4"}, 5},
      {"a kept ended row is always sent", 3, {{Sid("e5"), 1}, {Sid("h4"), 2}},
       {"l1", "l2", "e5", "h4", "h0", "h1"}, 3},
      {"a keep of 0 competes", 3, {{Sid("e5"), 0}, {Sid("h4"), -1}},
       {"l1", "l2", "e1", "h0", "h1", "h2"}, 3},
      {"a kept session that does not exist", 3, {{"ses_missing", 4}},
       {"l1", "l2", "e1", "h0", "h1", "h2"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so one case's window and keep list do not reach the next,
    // while the pending work in base carries over to all of them.
    BuildInputs in = base;
    in.SessionWindow = c.window;
    in.Keep = c.keep;
    Book b = NewBook(st, in);
    wire::Sessions t = b.Topics().second;
    std::vector<std::string> want;
    for (const std::string& n : c.sent) want.push_back(Sid(n));
    EXPECT_EQ(IDs(t), want);
    // The totals describe the whole halves whatever the window: 2 live and 5 pending rows make 7
    // shown, and with 5 hidden that is 12. Only rows and hidden_rows follow what was sent.
    EXPECT_EQ(t.total, 12);
    EXPECT_EQ(t.live, 2);
    EXPECT_EQ(t.shown, 7);
    EXPECT_EQ(t.hidden, 5);
    EXPECT_EQ(t.rows, static_cast<int64_t>(c.sent.size()));
    EXPECT_EQ(t.hidden_rows, c.hidden_rows);
    EXPECT_EQ(t.window, c.window);
    EXPECT_EQ(t.rule, kSessionsRule);
    std::vector<wire::ReasonCount> reasons = {{"finished with nothing pending", 4},
                                              {std::string(kHiddenNothing), 1}};
    EXPECT_EQ(t.hidden_by_reason, reasons) << "every hidden row counts, sent or not";
  }
}

// A session with every fact a row takes from its record and own inputs.
Session Storied(const std::string& native, Duration ago, std::map<std::string, wire::Tokens>& tokens,
                std::map<std::string, std::map<std::string, wire::Tokens>>& thread_tokens,
                std::map<std::string, wire::Activity>& activity,
                std::map<std::string, std::vector<wire::RowRepository>>& repos) {
  // Adds this session's entries to the caller's maps under its generated id. The maps become
  // inputs only when they are wrapped later, so every call has to come before that.
  Session s = Ended(native, ago);
  s.AgentID = "agt_scout";
  s.Cwd = "/src/" + native;
  s.Brief = "brief of " + native;
  s.BriefSource = "title";
  s.Goal = Goal{"goal of " + native, kNow - kHour, "summary", "claude_code", "opus", ""};
  // Three threads are one more than the thread window of 2 used below, and their differing token
  // counts (10, 11, 12) would show a thread given another's numbers.
  for (int i = 0; i < 3; ++i) {
    const std::string id = native + "-t" + std::to_string(i);
    s.Threads[id] = Thread{id, "explore", "thread " + id, s.StartedAt + i * kMinute, {}, ""};
    thread_tokens[s.ID][id] = wire::Tokens{.input = 10 + i, .output = 1};
  }
  tokens[s.ID] = wire::Tokens{.input = 100, .output = 20, .cache_read = 3, .cache_write = 4};
  activity[s.ID] = wire::Activity{"Edit", "/src/" + native + "/a.cc", kNow - ago};
  repos[s.ID] = {wire::RowRepository{"git:/src/" + native, native, "started_in", kNow - ago}};
  return s;
}

// A new book may put off filling a row's facts until the row is sent or the book moves on. This
// compares the rows sent on each of those paths with rows built directly from the record, so a
// fact left out or taken from the wrong inputs shows as a difference.
TEST(BookTest, SentRowsAreTheWholeRowsOfTheirRecordsFromANewBookAndAfterItMoves) {
  BuildInputs in = In(std::make_shared<const std::set<int64_t>>(std::set<int64_t>{4242}));
  std::map<std::string, wire::Tokens> tokens;
  std::map<std::string, std::map<std::string, wire::Tokens>> thread_tokens;
  std::map<std::string, wire::Activity> activity;
  std::map<std::string, std::vector<wire::RowRepository>> repos;
  std::vector<Session> ss;
  for (int i = 0; i < 6; ++i)
    ss.push_back(
        Storied("s" + std::to_string(i), (i + 1) * kMinute, tokens, thread_tokens, activity, repos));
  ss[0].PID = 77;  // ended with its process known
  // This session has no entry in the token, activity or repository maps, so it covers the row
  // whose facts are absent.
  ss.push_back(Live("bare", 10 * kSecond));
  // Ended by each rule whose status says why in words of its own.
  ss.push_back(Live("quiet-too-long", 5 * kHour));
  ss.push_back(Live("process-gone", 20 * kMinute, 4242));
  // A blind period named after the source and starting at the last activity
  // given, so that a row restated from the wrong one reads differently.
  in.Blind = [](Time at, std::string_view source) {
    return std::vector<wire::BlindRef>{
        {.id = "blind " + std::string(source), .from = at, .to = at + kMinute, .cause = "gap"}};
  };
  in.Tokens = Shared(tokens);
  in.ThreadTokens = Shared(thread_tokens);
  in.Activity = Shared(activity);
  in.Repositories = Shared(repos);
  in.ThreadWindow = 2;
  // Two rows of each half are sent: most rows are not, at first.
  in.SessionWindow = 2;
  const auto st = Publish(ss);
  // The reference row: decided and built from the record alone, without a Book, then encoded so
  // that all encoded fields are compared at once. A missing record or failed encoding comes back
  // as text, which makes the comparison fail instead of stopping the test here.
  auto whole = [&](const wire::Session& row) {
    const Session* s = st->FindSession(row.id.str());
    if (s == nullptr) return std::string("no record");
    Result<std::string> j = json::Encode(BuildSession(*s, Decide(*s, in.Inputs), in));
    return j ? *j : j.error().text();
  };
  // The ASSERT macros return from this lambda only, so a failed count skips the row checks for
  // that stage and the test goes on to the next one.
  auto check = [&](const Book& b, const std::string& at, size_t want_rows) {
    SCOPED_TRACE(at);
    const wire::Sessions t = b.Topics().second;
    ASSERT_EQ(t.sessions.size(), want_rows);
    for (const wire::Session& row : t.sessions) {
      Result<std::string> got = json::Encode(row);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, whole(row));
      // Checked against a literal as well, because a token count lost by both the book and the
      // reference row would still compare equal.
      EXPECT_EQ(row.tokens.input, tokens.contains(row.id.str()) ? 100 : 0);
    }
  };
  // Sent again over an earlier topic's rows: the facts go over them too.
  {
    Book b = NewBook(st, in);
    // Three rows of nine: the live one is alone in the shown half, and the window lets two of the
    // hidden rows through.
    check(b, "a new book", 3);
    std::vector<wire::Session> reuse = b.Topics().second.sessions;
    const wire::Sessions again = b.Topics(std::move(reuse)).second;
    // The two fallbacks differ on purpose: if both encodings failed, equal fallbacks would let the
    // check pass.
    EXPECT_EQ(json::Encode(again).value_or("a"), json::Encode(b.Topics().second).value_or("b"));
  }
  // Rows not sent yet take their facts at the book's first refresh or
  // update, which then send them.
  BuildInputs keep = in;
  // Keeping every session gets past the window of 2, so rows the first topic would have left out
  // are sent and their facts can be looked at.
  for (const Session& s : ss) keep.Keep[s.ID] = 1;
  {
    Book b = NewBook(st, keep);
    check(b, "a new book sending every row", ss.size());
  }
  {
    Book b = NewBook(st, in);
    // Refresh moves from its inputs when it succeeds, so it is given a copy; keep is needed again
    // by the update below.
    ASSERT_TRUE(b.Refresh(st, BuildInputs(keep)));
    check(b, "after a refresh", ss.size());
  }
  {
    Book b = NewBook(st, in);
    // The empty marks name no session, so the rows must get their facts from the update itself
    // rather than from being decided again.
    ASSERT_TRUE(b.Update(st, keep, {}).second);
    check(b, "after an update naming no session", ss.size());
  }
}

// An unanswered question holds an ended row in the topic for 96 hours, and the two sessions fall
// one hour either side of that limit. The window of 1 leaves no spare place: q95 takes it although
// "recent" ended far later.
TEST(BookTest, LostQuestionKeepsAnEndedRowSent) {
  auto asking = [](const std::string& native, Duration ended_ago) {
    Session s = Ended(native, ended_ago);
    s.InFlight["ask"] = ToolCall{.ID = "ask", .Tool = "AskUserQuestion",
                                 .StartedAt = s.EndedAt - kMinute, .Question = "which one?"};
    return s;
  };
  BuildInputs in = In();
  in.SessionWindow = 1;
  const Session q95 = asking("q95", 95 * kHour);
  const Session q97 = asking("q97", 97 * kHour);
  Book b = NewBook(Publish({Ended("recent", kMinute), Ended("older", kHour), q95, q97}), in);
  EXPECT_EQ(IDs(b.Topics().second), (std::vector<std::string>{q95.ID}))
      << "the question 95 hours old is sent; the one 97 hours old competes and loses";
  Deadlines d = b.Deadlines();
  // At exactly 96 hours the question still counts, so the row first reads differently one
  // nanosecond later. For q97 that instant has passed, and no deadline remains.
  EXPECT_EQ(d.Sessions.Get(q95.ID), q95.EndedAt + 96 * kHour + kNanosecond);
  EXPECT_FALSE(d.Sessions.contains(q97.ID));
  EXPECT_FALSE(d.Sessions.contains(Sid("recent"))) << "ended rows have no deadline";
}

// Ordering goes by last activity, then by later start, then by session id. All four rows share
// their last activity; d differs in its start, leaving a, b and c to be settled by id.
TEST(BookTest, EqualActivityOrdersBySessionID) {
  std::vector<Session> ss;
  for (const char* n : {"c", "a", "b", "d"}) {
    Session s = Live(n);
    s.StartedAt = kNow - kHour;
    s.LastEventAt = kNow - kMinute;
    ss.push_back(s);
  }
  ss[3].StartedAt = kNow - 30 * kMinute;  // a later start wins the tie
  std::vector<std::string> want = {ss[3].ID};
  std::vector<std::string> rest = {ss[0].ID, ss[1].ID, ss[2].ID};
  // The expected order is sorted from the generated ids, since those are what the book compares,
  // not the native names.
  std::sort(rest.begin(), rest.end());
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(IDs(NewBook(Publish(ss), In()).Topics().second), want);
}

// Covers an agent with two live sessions and agents with none. The agents are published out of
// order to show that the topic sorts them by id.
TEST(BookTest, AgentLiveRowAndDeadline) {
  Agent a = MakeAgent("pair");
  Session x = Live("x");
  Session y = Live("y");
  Session done = Ended("done", 10 * kMinute);
  done.StartedAt = kNow;  // the newest start, but ended
  for (Session* s : {&x, &y, &done}) s->AgentID = a.ID;
  y.StartedAt = x.StartedAt;
  Agent lonely = MakeAgent("lonely");
  lonely.WrapperSchedule = "daily";
  lonely.WrapperNextWakeAt = kNow + 3 * kHour;
  Agent due = MakeAgent("due");
  // This wake time is already past, so nothing lies ahead to wait for and the agent gets no
  // deadline, unlike lonely, which wakes in three hours.
  due.WrapperNextWakeAt = kNow - kHour;

  Book b = NewBook(Publish({x, y, done}, {lonely, a, due}), In());
  auto [agents, sessions] = b.Topics();
  ASSERT_EQ(agents.agents.size(), 3u);
  EXPECT_EQ(agents.agents[0].id, due.ID) << "agents in id order";
  EXPECT_EQ(agents.agents[1].id, lonely.ID);
  const wire::Agent& pair = agents.agents[2];
  EXPECT_EQ(pair.current_session, std::min(x.ID, y.ID)) << "equal starts: the smaller id is live";
  const wire::Agent& l = agents.agents[1];
  EXPECT_FALSE(l.current_session.has_value());
  EXPECT_TRUE(l.model_history.empty());
  EXPECT_EQ(l.status, AgentStatus(lonely, nullptr, In().Inputs));
  EXPECT_EQ(l.status.state, "asleep");
  Deadlines d = b.Deadlines();
  EXPECT_EQ(d.Agents, (KeyTimes{{lonely.ID, lonely.WrapperNextWakeAt}}))
      << "only an agent whose wake time lies ahead has a deadline";
}

// Among sessions of one runtime claiming the same pid, the most recently active owns the process
// and the others end as superseded, dated at their own last event. The codex session is newer than
// both but claims under another runtime, so it neither supersedes them nor is superseded.
TEST(BookTest, NewerClaimOwnsTheProcess) {
  Session older = Live("older", 5 * kMinute, 4242);
  Session newer = Live("newer", kMinute, 4242);
  Session codex = Live("codex", 30 * kSecond, 4242);  // newest of all
  codex.Runtime = "codex";
  // The runtime is part of the session id, so the id has to be made again after the runtime
  // changes.
  codex.ID = SessionID(kMachine, "codex", "codex");
  Book b = NewBook(Publish({older, newer, codex}), In());
  std::map<std::string, wire::Session> rows;
  for (const auto& s : b.Topics().second.sessions) rows[s.id.str()] = s;
  EXPECT_EQ(rows.at(older.ID).status.state, "ended");
  EXPECT_EQ(rows.at(older.ID).status.evidence.ended_by_rule, "superseded");
  EXPECT_EQ(rows.at(older.ID).ended_at, older.LastEventAt);
  EXPECT_EQ(rows.at(newer.ID).status.state, "working");
  EXPECT_EQ(rows.at(codex.ID).status.state, "working") << "the same pid under codex is another process";

  // Every known, alive process is probed, superseded claimants included.
  auto [probes, probe] = b.PIDProbes();
  std::vector<PIDProbe> want = {{older.ID, 4242, older.LastEventAt},
                                {newer.ID, 4242, newer.LastEventAt},
                                {codex.ID, 4242, codex.LastEventAt}};
  std::sort(want.begin(), want.end(),
            [](const PIDProbe& a, const PIDProbe& b) { return a.Session < b.Session; });
  EXPECT_EQ(probes, want);
  // The empty anchor does not matter here because the Alive given in the inputs is asked by pid
  // alone.
  EXPECT_TRUE(probe(4242, Time{})) << "the inputs' Alive answers";
}

// A row has a deadline only if time alone can change how it reads. The working row was last active
// 30 seconds ago and turns after 120, so it is due 90 seconds from kNow.
TEST(BookTest, DeadlinesOnlyForRowsThatFlip) {
  Session working = Live("working", 30 * kSecond);  // working until the gap passes
  Session ended = Ended("ended", kHour);
  Session future = Live("future", 0 * kSecond);
  future.LastEventAt = kNow + 5 * kMinute;  // a clock ahead of ours
  BuildInputs in = In();
  // Having a blind function set is what matters here, even one that reports no periods: the future
  // row is then due at its last activity, five minutes ahead.
  in.Blind = [](Time, std::string_view) { return std::vector<wire::BlindRef>{}; };
  Book b = NewBook(Publish({working, ended, future}), in);
  Deadlines d = b.Deadlines();
  EXPECT_EQ(d.Sessions.Get(working.ID), working.LastEventAt + 120 * kSecond);
  EXPECT_FALSE(d.Sessions.contains(ended.ID));
  EXPECT_EQ(d.Sessions.Get(future.ID), future.LastEventAt)
      << "with blind periods, a future last activity is looked at when it arrives";
  EXPECT_TRUE(d.Agents.empty());
}

// Counts the process-table questions asked while alive.
struct CountedLiveness {
  // Constructed before the constructor body below replaces the two process functions, so it meets
  // them as they were.
  hooks::ScopedLiveness saved;
  std::map<int64_t, int> asked;
  std::map<int64_t, int> started;
  // Both functions capture this object's address, so it must stay in place and outlive any book or
  // probe that asks through them.
  CountedLiveness() {
    hooks::Liveness().alive = [this](int64_t pid) {
      ++asked[pid];
      return pid != 13;
    };
    hooks::Liveness().proc_started_at = [this](int64_t pid) -> std::optional<Time> {
      ++started[pid];
      return kNow - 2 * kHour;
    };
  }
};

// Building, updating and the returned probe function each count as a separate pass, and within a
// pass a pid is asked about once, however many sessions or runtimes claim it.
TEST(BookTest, EachPidProbedOncePerPass) {
  CountedLiveness counted;
  std::vector<Session> ss;
  int n = 0;
  for (int64_t pid : {11, 11, 12, 12, 12, 13, 13}) {
    ss.push_back(Live("p" + std::to_string(n++), kMinute, pid));
    // n has already been increased, so the first session is claude_code and the second codex. Each
    // pid thus gets both runtimes, and pid 12 also has two claude_code sessions competing for it.
    ss.back().Runtime = n % 2 == 0 ? "codex" : "claude_code";  // two claims per pid
  }
  BuildInputs in = In();
  in.Inputs.Alive = nullptr;  // the real probe, over the counted table
  const auto st = Publish(ss);
  Book b = NewBook(st, in);
  const std::map<int64_t, int> once = {{11, 1}, {12, 1}, {13, 1}};
  EXPECT_EQ(counted.asked, once);
  // Pid 13 is missing because a process found dead is not asked when it started.
  EXPECT_EQ(counted.started, (std::map<int64_t, int>{{11, 1}, {12, 1}}));

  counted.asked.clear();
  BookUpdate all;
  for (const Session& s : ss) all.Sessions.push_back(s.ID);
  auto [changes, current] = b.Update(st, in, all);
  ASSERT_TRUE(current);
  EXPECT_EQ(changes.Decided, 7);
  EXPECT_EQ(counted.asked, once) << "an update is one pass too";

  counted.asked.clear();
  auto [probes, probe] = b.PIDProbes();
  // Two rows for pid 11 and three for pid 12 make five.
  EXPECT_EQ(probes.size(), 5u) << "the rows of the dead pid are not probed";
  for (const PIDProbe& p : probes) EXPECT_TRUE(probe(p.PID, p.Anchor));
  EXPECT_FALSE(probe(13, Time{}));
  // The five calls in the loop come down to one question each for 11 and 12, and the direct call
  // above adds the one for 13.
  EXPECT_EQ(counted.asked, once) << "the probe function asks each pid once";
}

// A null state must give a usable book: empty topics that still carry their rule text, and no
// deadlines.
TEST(BookTest, EmptyState) {
  Book b = NewBook(nullptr, In());
  auto [agents, sessions] = b.Topics();
  EXPECT_TRUE(agents.agents.empty());
  EXPECT_TRUE(sessions.sessions.empty());
  EXPECT_EQ(sessions.total, 0);
  EXPECT_EQ(sessions.rule, kSessionsRule);
  EXPECT_EQ(b.Deadlines(), Deadlines{});
}

TEST(BookTest, OursFromTheStateUnlessGiven) {
  Session s = Live("refresh");
  // A published State is not to be changed, so Ours is set on a copy before any book is given it.
  auto st = std::make_shared<State>(*Publish({s}));
  st->Ours["refresh"] = true;
  Book from_state = NewBook(st, In());
  EXPECT_EQ(from_state.Topics().second.sessions.at(0).visibility.hidden_because, kHiddenOurs);
  BuildInputs in = In();
  // An empty map still counts as given: only a null pointer falls back to the State's Ours, so
  // here the session is no longer hidden.
  in.Ours = std::make_shared<const std::map<std::string, bool>>();
  Book given = NewBook(st, in);
  EXPECT_TRUE(given.Topics().second.sessions.at(0).visibility.shown);
}

}  // namespace
}  // namespace kesh::registry
