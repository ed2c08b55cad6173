/*
 * Runs a server in-process and talks to it over a socket to pin down what shutdown does to each
 * kind of request. Handlers are registered first, then the server starts, a client connects and
 * BeginShutdown is called, so the requests arrive on a connection that was already open. Two tests
 * compare the replies sent while stopping with the expected JSON, one by sample requests and one
 * by walking the verb table. The other two hold work or output back on purpose, to check the
 * numbers DrainWork and Flush return when their deadline passes and once the backlog clears.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"

namespace kesh::server {
namespace {

// The team requests these tests send; the team family declares the rest.
constexpr TeamVerb kStoppingTeamVerbs[] = {{"team_join"}, {"team_mode"}, {"team_leave"},
                                           {"team_rename"}, {"team_invite", true}};

using testing::SocketClient;
// Upper bound for reading one reply and for drains expected to finish. A read that yields nothing
// becomes an empty string through value_or, which then fails the text checks instead of hanging
// the test.
constexpr Duration kStoppingWait = 3 * kSecond;
// Spelled out rather than taken from wire::kShuttingDown, which Refuse passes on, so a change to
// the wording clients see fails here.
const std::string kSentence =
    "Kesh is shutting down, so this was not done. Send it again once Kesh is back.";

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Lines of this many bytes come back about as long ("unknown type ...").
std::string HugeRequest(size_t n) { return R"({"type":")" + std::string(n, 'x') + R"("})"; }

// Waits until Flush sees a connection with output waiting.
bool AwaitUnwritten(Server& s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    // Flush returns 0 at once when nothing is waiting, and a positive count only after its context
    // has ended. Each probe therefore needs a short deadline of its own: output must stay
    // unwritten for about 20 ms to count, and a reply not yet queued is caught by a later round.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kMillisecond);
    if (s.Flush(ctx) > 0) return true;
  }
  return false;
}

TEST(Stopping, ReadsAreAnsweredNudgesDroppedAndChangesRefusedWithTheirOwnReplies) {
  Served s;
  // Shared by all the handlers below and atomic because they may run on server threads while the
  // test thread reads it. One counter is enough, since the expected total is zero.
  std::atomic<int> ran{0};
  AddTeamCommands(s.server(), kStoppingTeamVerbs, [&](const wire::TeamRequest&) -> wire::VerbReply {
    ran.fetch_add(1);
    return std::monostate{};
  });
  HandlePoke(s.server(), nullptr, [&] { ran.fetch_add(1); });
  s.server().HandleOnce("ask", AskAction([&](const wire::Ask&) {
    ran.fetch_add(1);
    return wire::AskResult{};
  }));
  // The outputs family's review, with an action that must not run.
  ASSERT_TRUE(s.server().verbs().Add(ReviewOutputCommand([&](const wire::ReviewOutput&, journal::Pending*) {
    ran.fetch_add(1);
    return wire::ReviewOutputResult{.ok = true};
  })));
  s.Start();
  SocketClient c = s.Connect();
  s.server().BeginShutdown();
  EXPECT_TRUE(s.server().Stopping());

  struct Case {
    const char* line;
    std::vector<std::string> want;  // parts of the reply; empty: no reply
  };
  // The wanted parts are matched as substrings. Where a reply carries "at", whose value varies,
  // the text stops at its opening quote and a further part picks up after it.
  const Case cases[] = {
      {R"({"type":"ping"})", {R"({"type":"pong")"}},
      {R"({"type":"poke"})", {}},
      {R"({"type":"refresh_limits"})", {}},
      {R"({"type":"ask","agent":"solo","mission":"m","text":"hi","id":"q1"})",
       {R"({"type":"ask_result","at":")", R"("agent":"solo")", R"("mission":"m")",
        R"("error":")" + kSentence + R"(","id":"q1"})"}},
      {R"({"type":"team_mode","mode":"solo","id":"q2"})",
       {R"({"type":"team_refused","request":"team_mode","sentence":")" + kSentence +
        R"(","id":"q2"})"}},
      {R"({"type":"suggestion_dismiss","id":"sg:4"})",
       {R"({"type":"workspace_refused","request":"suggestion_dismiss","sentence":")" + kSentence +
        R"("})"}},
      {R"({"type":"mark_read","agent":"solo","mission":"m","id":"q3"})",
       {R"({"type":"mark_read_result","at":")", R"("agent":"solo","mission":"m")",
        R"("error":")" + kSentence + R"(","id":"q3"})"}},
      // The request does not decode (verb is a number): members stay empty,
      // the id is still echoed.
      {R"({"type":"rules","verb":5,"rule":"r","id":"q4"})",
       {R"({"type":"rules_result","ok":false,"verb":"","detail":")" + kSentence +
        R"(","id":"q4"})"}},
      {R"({"type":"track_agent","name":"ana","id":"q5"})",
       {R"({"type":"track_agent_result","ok":false,"name":"ana")",
        R"("detail":")" + kSentence + "\""}},
      {R"({"type":"review_output","ids":["a"],"id":"q6"})",
       {R"("type":"error")", R"("topic":"review_output")", R"("id":"q6")",
        R"("error":")" + kSentence + "\""}},
      {R"({"type":"repository_map","request_id":"m1","repo_id":"r1","action":"generate"})",
       {R"({"type":"repository_map_result","request_id":"m1","repo_id":"r1",)"
        R"("status":"unavailable","reason":")" + kSentence + R"("})"}},
      {R"({"type":"frobnicate","id":"q7"})", {R"("error":"unknown type frobnicate")"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    if (tc.want.empty()) {
      // Nothing comes back: the next ping's pong is the next line.
      ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
      // A reply to the nudge would be read here in place of the pong and fail the check. Reading
      // the pong also keeps the connection in step, so the next case reads its own reply.
      EXPECT_TRUE(c.ReadLine(kStoppingWait).value_or("").starts_with(R"({"type":"pong")"));
      continue;
    }
    std::string got = c.ReadLine(kStoppingWait).value_or("");
    for (const std::string& part : tc.want) EXPECT_TRUE(Has(got, part)) << got;
    if (std::string_view(tc.line).find("frobnicate") != std::string_view::npos) {
      EXPECT_FALSE(Has(got, "\"topic\"")) << got;
    }
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(Stopping, EveryCommandOfTheTableGetsItsOwnRefusal) {
  Served s;
  AddTeamCommands(s.server(), kStoppingTeamVerbs, nullptr);  // the team family's, without an action
  ASSERT_TRUE(s.server().verbs().Add(ScratchpadCommand()));  // the scratchpad family's, likewise
  ASSERT_TRUE(s.server().verbs().Add(ReviewOutputCommand()));  // and the outputs family's
  s.Start();
  SocketClient c = s.Connect();
  s.server().BeginShutdown();
  // The reply's head per command; a verb added to the table without one
  // here fails the test.
  const std::string error = R"({"type":"error","at":")";
  std::map<std::string, std::string> heads = {
      {"ask", R"({"type":"ask_result","at":")"},
      {"rules", R"({"type":"rules_result","ok":false,"verb":"","detail":")"},
      {"looked", R"({"type":"looked_result","ok":false,"mark":null,"detail":")"},
      {"mark_read", R"({"type":"mark_read_result","at":")"},
      {"work_fold", R"({"type":"work_fold_result","ok":false,"suggestion":0,"sentence":")"},
      {"work_fold_dismiss", R"({"type":"work_fold_dismiss_result","ok":false,"suggestion":0,"sentence":")"},
      {"track_agent", R"({"type":"track_agent_result","ok":false,"name":"","created":false,"agent_id":null,"detail":")"},
      {"untrack_agent", R"({"type":"track_agent_result","ok":false,"name":"","created":false,"agent_id":null,"detail":")"},
      {"scratchpad", R"({"type":"scratchpad_result","ok":false,"verb":"","detail":")"},
      {"team_invite", R"({"type":"invite_result","ok":false,"login":"","sentence":")"},
      {"review_output", error},
      {"assign_mission", error},
      {"accept_loss", error},
      {"repository_map", R"({"type":"repository_map_result",)"},
  };
  // Fills in the heads that follow a family pattern. Verbs already listed are skipped first, which
  // is how team_invite keeps its invite_result head instead of getting team_refused from the
  // prefix rule.
  for (const std::string& v : s.server().verbs().Names()) {
    const verbs::Entry* e = s.server().verbs().Find(v);
    if (e->kind != verbs::Kind::kCommand || heads.contains(v)) continue;
    if (v.starts_with("team_")) {
      heads[v] = R"({"type":"team_refused","request":")" + v + R"(","sentence":")";
    } else if (v.starts_with("workspace_") || v == "folder_check" || v == "suggestion_dismiss") {
      heads[v] = R"({"type":"workspace_refused","request":")" + v + R"(","sentence":")";
    } else {
      ADD_FAILURE() << "no refusal expected for " << v;
    }
  }
  // Walks the expected heads rather than the table, so a listed verb that is no longer registered
  // fails too, at the Find check.
  for (const auto& [verb, head] : heads) {
    SCOPED_TRACE(verb);
    const verbs::Entry* e = s.server().verbs().Find(verb);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, verbs::Kind::kCommand);
    // Only type and id are sent, which is why the heads above show empty strings, zeros and nulls
    // for the request's other members.
    ASSERT_TRUE(c.Send(R"({"type":")" + verb + R"(","id":"z1"})"));
    std::string got = c.ReadLine(kStoppingWait).value_or("");
    EXPECT_TRUE(got.starts_with(head)) << got;
    EXPECT_TRUE(Has(got, kSentence)) << got;
    const bool echoes = verb != "suggestion_dismiss" && verb != "repository_map";
    // Checked both ways: the two exceptions must not contain this id, and every other refusal
    // must.
    EXPECT_EQ(Has(got, R"("id":"z1")"), echoes) << got;
  }
}

TEST(Stopping, DrainWorkCountsAnAdmittedCommandAndItsReplyStillGoesOut) {
  Served s;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  AddTeamCommands(s.server(), kStoppingTeamVerbs, [&](const wire::TeamRequest&) -> wire::VerbReply {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    // The wait releases mu, so the test thread can take it to see entered and later to set open.
    // Until then the command stays admitted and unfinished.
    cv.wait(l, [&] { return open; });
    return std::monostate{};
  });
  s.Start();
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"team_leave","id":"w1"})"));
  {
    std::unique_lock l(mu);
    // Shutdown must not begin before the handler is running, or the command could be refused
    // instead of admitted and there would be nothing to drain.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(3), [&] { return entered; }));
  }
  s.server().BeginShutdown();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
    // The handler is still blocked, so the drain runs into its 100 ms deadline and returns the one
    // command left.
    EXPECT_EQ(s.server().DrainWork(ctx), 1);
  }
  {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The command was admitted before shutdown, so it gets its normal result, not the refusal.
  EXPECT_EQ(c.ReadLine(kStoppingWait).value_or(""),
            R"({"type":"command_result","id":"w1","verb":"team_leave","ok":true})");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStoppingWait);
    EXPECT_EQ(s.server().DrainWork(ctx), 0);
  }
  // The counter is closed: a background job no longer runs.
  EXPECT_FALSE(s.server().Tracked([] {}));
}

TEST(Stopping, FlushCountsAClientThatStopsReadingUntilItsLinesAreWritten) {
  Settings st = FastSettings();
  st.outbox.dead_reader_window = 20 * kSecond;  // the stuck writer must not give up
  Served s(st);
  s.Start();
  {
    // Nobody connected: nothing to wait for.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStoppingWait);
    EXPECT_EQ(s.server().Flush(ctx), 0);
  }
  SocketClient idle = s.Connect();  // connected, never sent anything
  SocketClient c = s.Connect();
  constexpr int kLines = 3;
  // Each request is a little over 900 KiB and its error reply is about as long. The client reads
  // none of them yet, so some output stays unwritten on the server's side.
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(c.Send(HugeRequest(900 << 10)));
  ASSERT_TRUE(AwaitUnwritten(s.server()));
  {
    auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 150 * kMillisecond);
    // Flush counts connections, not lines: three replies to one client give 1, and the idle client
    // adds nothing.
    EXPECT_EQ(s.server().Flush(ctx), 1);
    // Shows that Flush waited for its deadline instead of returning early; 140 against 150 leaves
    // 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  }
  for (int i = 0; i < kLines; ++i) {
    std::optional<std::string> got = c.ReadLine(kStoppingWait);
    ASSERT_TRUE(got);
    EXPECT_TRUE(Has(*got, "unknown type xxx"));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStoppingWait);
  // Reading the replies let the writer go on. The last one may reach the client just before the
  // server counts it as written, so Flush gets time to see zero.
  EXPECT_EQ(s.server().Flush(ctx), 0);
}

}  // namespace
}  // namespace kesh::server
