// The messages verbs through the daemon as wired: a real engine on a temp
// state folder with real thread and operations files, and a real socket
// client speaking the app's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "messaging/operations.h"
#include "messaging/threads.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::ReadUntil;

// An upper bound for one wait: ReadUntil returns as soon as its predicate holds, so a passing run
// does not spend it.
constexpr Duration kLineWait = 60 * kSecond;

// An ask opens a message under its id. The answer built by AnswerEntry with the same id belongs to
// that message.
messaging::Entry AskEntry(const std::string& agent_id, const std::string& id, Time at) {
  messaging::Entry e{.kind = "ask", .agent_id = agent_id, .agent = "ada", .id = id, .at = at};
  e.ask = messaging::AskEntry{.from = "owner", .mode = "ask", .text = "done?",
                              .to = {.session = "ses_ada", .agent_name = "ada"},
                              .channel = "socket"};
  return e;
}

// The time goes into both the entry and the answer inside it, so the two agree.
messaging::Entry AnswerEntry(const std::string& agent_id, const std::string& id, Time at) {
  messaging::Entry e{.kind = "answer", .agent_id = agent_id, .id = id, .at = at};
  e.answer = wire::MessageAnswer{.at = at, .by = {.agent = agent_id, .session = "ses_ada"},
                                 .text = "yes", .evidence = "declared"};
  return e;
}

// A thread that can't be read gives an empty list, so a check for one read entry fails on it
// rather than passing.
std::vector<messaging::Entry> ReadsIn(const std::string& path) {
  std::vector<messaging::Entry> out;
  Result<messaging::ThreadRead> r = messaging::ReadPath(path);
  if (r)
    for (const messaging::Entry& e : r->entries)
      if (e.kind == "read") out.push_back(e);
  return out;
}

// Renders a top-level string, boolean or integer as text, so a JSON true compares equal to "true".
// A line that does not parse, or a value of another kind, gives an empty string.
std::string Field(std::string_view line, const char* key) {
  auto doc = json::Document::Parse(line);
  if (!doc) return {};
  json::Value v = doc->root().Get(key);
  if (auto s = v.String()) return std::string(*s);
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto n = v.Int()) return std::to_string(*n);
  return {};
}

// Sends line and reads until the reply of type with the request id.
std::string Roundtrip(::kesh::testing::SocketClient& c, const std::string& line,
                      const std::string& type, const std::string& id) {
  // EXPECT is used because the ASSERT macros return void and can't stand in a function that
  // returns a string.
  EXPECT_TRUE(c.Send(line));
  auto got = ReadUntil(
      c,
      [&](std::string_view l) {
        // The type must open the line, while the id may stand anywhere in it. Topic updates and
        // replies to other requests that arrive first are read and dropped.
        return l.starts_with(R"({"type":")" + type + "\"") &&
               l.find(R"("id":")" + id + "\"") != l.npos;
      },
      kLineWait);
  EXPECT_TRUE(got) << line;
  // A timeout yields an empty string, from which Field reads empty values, so the caller's checks
  // on expected values fail as well.
  return got.value_or("");
}

// Seeds two threads for one agent, marks them read through a request naming one of the ids, then
// adds an answer to see the unread count rise again.
TEST(MessagesSocket, MarkReadMarksBothOfTheAgentsThreadsAndTheTopicIsRepublished) {
  // A day back leaves room for the seeded entries: the last pair is at t0 plus 249 minutes, still
  // well before the mark is written.
  const Time t0 = Now() - 24 * kHour;
  testing::DaemonHarnessOptions o;
  // A failed ASSERT in this lambda leaves the lambda, not the test, but the test is still reported
  // as failed.
  o.configure = [&](config::Config& cfg) {
    const messaging::Threads th = messaging::NewThreads(cfg.StateDir);
    // Each ask and its answer share an id and count as one message, so these 500 entries are 250
    // messages.
    for (int i = 0; i < 250; ++i) {
      const std::string id = "m-" + std::to_string(i);
      ASSERT_TRUE(th.Append(AskEntry("agt_ada@web", id, t0 + i * kMinute)));
      ASSERT_TRUE(th.Append(AnswerEntry("agt_ada@web", id, t0 + i * kMinute + kSecond)));
    }
    // The id without "@web" has a thread file of its own. It makes the second thread and the 251st
    // message in the counts below.
    ASSERT_TRUE(th.Append(AskEntry("agt_ada", "old-1", t0 - kHour)));
    ASSERT_TRUE(th.Append(AnswerEntry("agt_ada", "old-1", t0 - kHour + kSecond)));
  };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  auto sub = (*d)->Subscribe({"messages"});
  ASSERT_TRUE(sub) << sub.error().text();
  const messaging::Threads th = messaging::NewThreads((*d)->state());
  const std::string scoped = th.KeyPath(messaging::IDKeyOf("agt_ada@web"));
  const std::string unscoped = th.KeyPath(messaging::IDKeyOf("agt_ada"));

  ASSERT_TRUE(sub->Send(R"({"type":"mark_read","agent_id":"agt_ada@web","id":"mr1"})"));
  std::string reply;
  bool republished = false;
  // The reply and the topic update may come in either order, so one read loop collects both.
  // Waiting for the reply alone could discard an update that came before it.
  auto done = ReadUntil(
      *sub,
      [&](std::string_view l) {
        if (l.starts_with(R"({"type":"mark_read_result")")) reply = std::string(l);
        // Matching the exact counts skips any update that still shows unread messages.
        if (testing::IsUpdate(l, "messages") &&
            l.find(R"("counts":{"threads":2,"messages":251,"unread":0)") != l.npos)
          republished = true;
        return !reply.empty() && republished;
      },
      kLineWait);
  ASSERT_TRUE(done) << "reply: " << reply << " republished: " << republished;
  EXPECT_EQ(Field(reply, "ok"), "true") << reply;
  EXPECT_EQ(Field(reply, "unread"), "0") << reply;
  EXPECT_EQ(Field(reply, "agent"), "ada") << reply;
  EXPECT_EQ(Field(reply, "id"), "mr1") << reply;
  // One read entry covers a whole thread, however many answers it holds, and the unscoped thread
  // gets one though the request did not name it.
  EXPECT_EQ(ReadsIn(scoped).size(), 1u);
  EXPECT_EQ(ReadsIn(unscoped).size(), 1u);

  // The session answers a later question: one unread again.
  const Time later = Now() + kMinute;
  // The new pair is stamped a minute ahead, so it falls after the read entries just written. The
  // total goes from 251 to 252 and the one new answer is unread.
  ASSERT_TRUE(th.Append(AskEntry("agt_ada@web", "m-late", later)));
  ASSERT_TRUE(th.Append(AnswerEntry("agt_ada@web", "m-late", later + kSecond)));
  (*d)->engine()->Needs().MarkInteractive({"messages"});
  EXPECT_TRUE(ReadUntil(
      *sub,
      [](std::string_view l) {
        return testing::IsUpdate(l, "messages") &&
               l.find(R"("counts":{"threads":2,"messages":252,"unread":1)") != l.npos;
      },
      kLineWait));
}

// Covers both refusals, an agent with no thread and a request with no target, and compares the
// existing thread's bytes before and after.
TEST(MessagesSocket, AMarkReadNamingNoConversationIsRefusedAndWritesNothing) {
  testing::DaemonHarnessOptions o;
  o.configure = [&](config::Config& cfg) {
    ASSERT_TRUE(messaging::NewThreads(cfg.StateDir).Append(AskEntry("agt_ada@web", "m-1", Now())));
  };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  const std::string path =
      messaging::NewThreads((*d)->state()).KeyPath(messaging::IDKeyOf("agt_ada@web"));
  const std::string before = kesh::testing::ReadFile(path);
  // The error text takes its names from the id: "agt_bob@web" is told as bob in web.
  std::string reply = Roundtrip(*c, R"({"type":"mark_read","agent_id":"agt_bob@web","id":"b1"})",
                                "mark_read_result", "b1");
  EXPECT_EQ(Field(reply, "ok"), "false") << reply;
  EXPECT_EQ(Field(reply, "error"),
            "there is no conversation with bob in web on this machine, so there is nothing to "
            "mark read");
  reply = Roundtrip(*c, R"({"type":"mark_read","id":"b2"})", "mark_read_result", "b2");
  EXPECT_EQ(Field(reply, "error"),
            "this request names neither an agent nor a mission, so there is no conversation to "
            "mark read");
  EXPECT_EQ(kesh::testing::ReadFile(path), before);
}

// Seeds three unfinished operations, one for each way of settling, then checks the journal, the
// replies to resends and the receipts.
TEST(MessagesSocket, TheLastDaemonsAsksAreSettledBeforeServingAndNeverResent) {
  const Time t0 = Now() - kHour;
  testing::DaemonHarnessOptions o;
  o.configure = [&](config::Config& cfg) {
    // The message of "found" reached the thread before the last daemon died.
    ASSERT_TRUE(messaging::NewThreads(cfg.StateDir).Append(AskEntry("agt_ada@web", "msg-found", t0)));
    // "found" and "lost" are both running and differ in whether their message is in the thread.
    // "taken" is accepted and has no message id.
    const messaging::Operations ops = messaging::NewOperations(cfg.StateDir);
    ASSERT_TRUE(ops.Record({.id = "found", .verb = "ask", .agent = "agt_ada@web",
                            .message = "msg-found", .state = "running", .at = t0}));
    ASSERT_TRUE(ops.Record({.id = "lost", .verb = "ask", .agent = "agt_ada@web",
                            .message = "msg-lost", .state = "running", .at = t0}));
    ASSERT_TRUE(ops.Record({.id = "taken", .verb = "ask", .agent = "agt_ada@web",
                            .state = "accepted", .at = t0}));
  };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  const std::vector<std::string> log = (*d)->Logged();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "operations: 3 left unfinished by the last daemon, settled (none resent)"),
            log.end());

  messaging::OperationMap all;
  ASSERT_TRUE(messaging::NewOperations((*d)->state()).All(all));
  // Settling updates the records under their ids and adds none. The size is asserted before the
  // lookups, since indexing a map with an absent key would insert an empty record.
  ASSERT_EQ(all.size(), 3u);
  // A message found in the thread proves the send, so "found" completes. For "lost" nothing shows
  // whether it went out, so it stays unknown, while "taken" had not begun sending and fails.
  EXPECT_EQ(all["found"].state, "completed");
  EXPECT_EQ(all["found"].error, "");
  EXPECT_EQ(all["lost"].state, "unknown");
  EXPECT_EQ(all["lost"].error, messaging::kRestartedWhileSending);
  EXPECT_EQ(all["taken"].state, "failed");
  EXPECT_EQ(all["taken"].error, messaging::kRestartedBeforeSending);

  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  // A resend of the unknown one is not sent again, nor is the completed one.
  std::string reply = Roundtrip(
      *c, R"({"type":"ask","agent_id":"agt_ada@web","text":"done?","mode":"ask","id":"lost"})",
      "ask_result", "lost");
  EXPECT_EQ(Field(reply, "ok"), "false") << reply;
  EXPECT_EQ(Field(reply, "error"),
            "This message may already have been sent — Kesh stopped while sending it — so it was "
            "not sent again.");
  reply = Roundtrip(
      *c, R"({"type":"ask","agent_id":"agt_ada@web","text":"done?","mode":"ask","id":"found"})",
      "ask_result", "found");
  // The resend of a completed operation is answered as a success, so the client sees it as
  // delivered.
  EXPECT_EQ(Field(reply, "ok"), "true") << reply;
  EXPECT_EQ(Field(reply, "delivered"), "true") << reply;
  // The journal is read again to show that neither resend changed the settled states.
  ASSERT_TRUE(messaging::NewOperations((*d)->state()).All(all));
  EXPECT_EQ(all["lost"].state, "unknown");
  EXPECT_EQ(all["found"].state, "completed");

  // The server's operation reader answers the journalled states, and
  // leaves an id the journal does not hold out.
  reply = Roundtrip(*c, R"({"type":"receipts","ids":["found","lost","nope"],"id":"q1"})",
                    "receipts_result", "q1");
  // The states are nested under their ids, where Field does not reach, so the raw line is
  // searched.
  EXPECT_NE(reply.find(R"("found":{)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("state":"completed")"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("state":"unknown")"), std::string::npos) << reply;
  EXPECT_EQ(reply.find(R"("nope")"), std::string::npos) << reply;
}

}  // namespace
}  // namespace kesh::daemon
