/*
 * Drives AskOperation against a real log in a temporary folder, with a fake sending step in place
 * of a session for most cases. The tests compare three things: how often the step was called, the
 * rows the log holds for an id in order, and the result handed back. Failures are brought about
 * from outside, by filling the pool, shutting the supervisor down in the middle of a send, or
 * making the log's path unusable. The helpers AnsweredBefore, LoggableOperationID and
 * CommandOperations are also checked directly.
 */
#include "messaging/ask_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "supervise/pool.h"
#include "supervise/runner.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::FakeClock;
using ::kesh::testing::TempDir;

wire::Ask AskOf(std::string id, std::string agent = "ada") {
  wire::Ask req;
  req.agent = std::move(agent);
  req.text = "is it done?";
  req.mode = "ask";
  req.correlated.id = std::move(id);
  return req;
}

// A sending step that counts its calls and says it began sending.
struct FakeSend {
  std::atomic<int> calls{0};
  bool ok = true;
  std::function<void()> while_sending;
  AskStep Step() {
    // The step keeps a pointer to this object, so the FakeSend must outlive the operation, and
    // fields such as ok can be changed between asks.
    return [this](const wire::Ask& req, const OnSending& on_sending) {
      calls++;
      // The call count numbers the message ids, so msg-2 in a row shows that it came from the
      // second send.
      if (on_sending) on_sending("msg-" + std::to_string(calls.load()), "ada@web");
      // Runs after the message id has been announced, which puts whatever the hook does in the
      // middle of a send.
      if (while_sending) while_sending();
      wire::AskResult r;
      r.ok = ok;
      r.agent = req.agent;
      r.delivered = ok;
      if (!ok) r.error = "the session closed its socket";
      return r;
    };
  }
};

// Collects log lines under a lock. The sink points back at this object, which must outlive the
// operation using it.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

// Reads the file itself because a lookup by id gives just the latest row, while these tests need
// the whole sequence.
std::vector<std::string> States(const std::string& state_dir, const std::string& id) {
  // Every line of the id, in order, as "state" or "state(message)".
  std::vector<std::string> out;
  const std::string text =
      kesh::testing::ReadFile(state_dir + "/messages/operations/operations.jsonl");
  for (const std::string& line : Split(text, "\n")) {
    Result<Operation> op = json::Decode<Operation>(line);
    // The empty piece after the last newline does not decode and is skipped here, along with rows
    // of other ids.
    if (!op || op->id != id) continue;
    out.push_back(op->message.empty() ? op->state : op->state + "(" + op->message + ")");
  }
  return out;
}

TEST(AskOperation, ARequestIDIsSentOnceAndAnsweredFromTheLogAfter) {
  TempDir dir;
  FakeSend send;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  AskOperation ask{.state_dir = dir.path(), .ask = send.Step(), .supervisor = &sup, .pool = &pool};

  wire::AskResult first = ask(AskOf("r1"));
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(send.calls, 1);
  // One row before the slot, one inside it, one when the step announces msg-1, and the closing
  // row, which keeps the message id.
  EXPECT_EQ(States(dir.path(), "r1"),
            (std::vector<std::string>{"accepted", "running", "running(msg-1)", "completed(msg-1)"}));
  Result<std::optional<Operation>> op = NewOperations(dir.path()).Get("r1");
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->agent, "ada@web");  // the addressee's name replaced the request's
  EXPECT_EQ((*op)->verb, "ask");

  wire::AskResult again = ask(AskOf("r1"));
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.delivered);
  EXPECT_EQ(again.agent, "ada@web");
  EXPECT_EQ(send.calls, 1);
  // The repeat was answered before any row was written, so the count stays at four.
  EXPECT_EQ(States(dir.path(), "r1").size(), 4u);
  EXPECT_EQ(pool.InUse(), 0);

  // Without an id each request is its own operation.
  ask(AskOf(""));
  ask(AskOf(""));
  // One send for r1 and one for each of the two requests without an id.
  EXPECT_EQ(send.calls, 3);
  OperationMap all;
  ASSERT_TRUE(NewOperations(dir.path()).All(all));
  ASSERT_EQ(all.size(), 3u);
  for (const auto& [id, o] : all) {
    if (id == "r1") continue;
    EXPECT_TRUE(HasPrefix(id, "op-")) << id;
    // Three characters for "op-" and 36 for the generated id.
    EXPECT_EQ(id.size(), 3u + 36u) << id;
    EXPECT_EQ(o.state, "completed");
  }
}

// The two "running" cases differ only in the message id, and that alone decides between answering
// and running again. "failed" runs again even with a message id.
TEST(AnsweredBefore, EachJournalledStateAnswersOrRunsAgain) {
  struct Case {
    const char* state;
    const char* message;
    bool answers;
    bool ok;
    // Compared as a C string. kMaySentAlready views a whole literal, so its data() is
    // null-terminated.
    const char* error;
  } cases[] = {
      {"completed", "m", true, true, ""},
      {"unknown", "m", true, false, kMaySentAlready.data()},
      {"running", "m", true, false, kMaySentAlready.data()},
      {"running", "", false, false, ""},
      {"accepted", "", false, false, ""},
      {"failed", "m", false, false, ""},
  };
  const Time now = FromUnix(1767225600);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.message);
    wire::Ask req = AskOf("r1", "");
    req.agent_id = "agt_ada@web";
    req.mission = "m1";
    Operation op{.id = "r1", .verb = "ask", .message = c.message, .state = c.state};
    std::optional<wire::AskResult> got = AnsweredBefore(req, op, now);
    ASSERT_EQ(got.has_value(), c.answers);
    if (!got) continue;
    EXPECT_EQ(got->ok, c.ok);
    EXPECT_EQ(got->delivered, c.ok);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->at, now);
    EXPECT_EQ(got->agent_id, "agt_ada@web");
    EXPECT_EQ(got->mission, "m1");
  }
  // The journalled agent, else the request's.
  Operation done{.id = "r1", .agent = "ada", .state = "completed"};
  EXPECT_EQ(AnsweredBefore(AskOf("r1", "other"), done, now)->agent, "ada");
  done.agent = "";
  EXPECT_EQ(AnsweredBefore(AskOf("r1", "other"), done, now)->agent, "other");
}

TEST(AskOperation, AFailedOrAnsweredAgainRequestRunsAgainUnderItsID) {
  TempDir dir;
  FakeSend send;
  send.ok = false;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  AskOperation ask{.state_dir = dir.path(), .ask = send.Step(), .supervisor = &sup, .pool = &pool};
  wire::AskResult r = ask(AskOf("r2"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the session closed its socket");
  Result<std::optional<Operation>> op = NewOperations(dir.path()).Get("r2");
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->state, "failed");
  EXPECT_EQ((*op)->error, "the session closed its socket");
  // The step now succeeds. The "failed" row gives no answer, so the same id is sent a second time
  // and closes with msg-2.
  send.ok = true;
  EXPECT_TRUE(ask(AskOf("r2")).ok);
  EXPECT_EQ(send.calls, 2);
  EXPECT_EQ(States(dir.path(), "r2").back(), "completed(msg-2)");
}

TEST(AskOperation, TheFifthAskWaitsForASlotAndFailsUnsent) {
  TempDir dir;
  FakeClock clock;
  FakeSend send;
  // The supervisor and the operation share the fake clock, so the ten seconds pass only when the
  // test advances it.
  supervise::Supervisor sup(supervise::Supervisor::Options{.clock = &clock});
  supervise::Pool pool("message", 4);
  // Four sends that do not end hold the four slots.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TryTake());
  AskOperation ask{.state_dir = dir.path(), .ask = send.Step(), .supervisor = &sup, .pool = &pool,
                   .clock = &clock};
  wire::AskResult r;
  // The ask blocks while it waits for a slot, so it needs a thread of its own.
  std::thread fifth([&] { r = ask(AskOf("r5")); });
  while (pool.Waiting() == 0) std::this_thread::yield();
  // Must follow the loop above: the deadline is counted from the clock's time when the ask starts,
  // so advancing earlier would push the deadline out of reach and the join would hang.
  clock.Advance(kAskSlotWait);
  fifth.join();
  // Given back only after the join, or the fifth ask could take a freed slot and send.
  for (int i = 0; i < 4; ++i) pool.Give();

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Kesh did not send this message: no message call was started: it waited 10s for one "
            "of the 4 message slots and none came free");
  EXPECT_EQ(r.agent, "ada");
  EXPECT_EQ(send.calls, 0);
  // No "running" row, because that is written from inside the slot.
  EXPECT_EQ(States(dir.path(), "r5"), (std::vector<std::string>{"accepted", "failed"}));
  EXPECT_EQ(NewOperations(dir.path()).Get("r5")->value().error, r.error);
}

TEST(AskOperation, StoppingDuringASendIsUnknownAndBeforeItIsRefused) {
  TempDir dir;
  FakeSend send;
  send.ok = false;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  // Shuts down after msg-1 is announced. With ok false the step then fails while the supervisor is
  // stopping, which is the "unknown" branch.
  send.while_sending = [&] { sup.Shutdown(); };
  AskOperation ask{.state_dir = dir.path(), .ask = send.Step(), .supervisor = &sup, .pool = &pool};
  wire::AskResult r = ask(AskOf("r3"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kShutWhileSending);
  Operation op = NewOperations(dir.path()).Get("r3")->value();
  EXPECT_EQ(op.state, "unknown");
  EXPECT_EQ(op.error, kShutWhileSending);
  // The supervisor is already stopping, yet the answer is the log's and not the shutdown refusal,
  // because the lookup comes before the pool.
  EXPECT_EQ(ask(AskOf("r3")).error, kMaySentAlready);

  // Once stopping, nothing is sent.
  r = ask(AskOf("r4"));
  EXPECT_EQ(r.error, kAskShuttingDown);
  EXPECT_EQ(send.calls, 1);
  EXPECT_EQ(States(dir.path(), "r4"), (std::vector<std::string>{"accepted", "failed"}));
}

TEST(AskOperation, WithoutALogEveryRecordIsLoggedAndTheSendStillRuns) {
  FakeSend send;
  Logged logged;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  AskOperation ask{.state_dir = "", .ask = send.Step(), .supervisor = &sup, .pool = &pool,
                   .log = logged.Sink()};
  EXPECT_TRUE(ask(AskOf("r1")).ok);
  EXPECT_TRUE(ask(AskOf("r1")).ok);  // nothing kept, so sent again
  EXPECT_EQ(send.calls, 2);
  // An id from outside is kept out of the log unless plain.
  EXPECT_TRUE(ask(AskOf("bad id\nkesh: forged")).ok);
  ASSERT_EQ(logged.lines.size(), 12u);
  EXPECT_EQ(logged.lines[0],
            "kesh: the ask's operation row r1 (accepted): no state directory, so there is "
            "nowhere to keep this operation");
  EXPECT_EQ(logged.lines[3].substr(0, 41), "kesh: the ask's operation row r1 (complet");
  EXPECT_TRUE(HasPrefix(logged.lines[8], "kesh: the ask's operation row - (accepted): "))
      << logged.lines[8];
}

TEST(AskOperation, AJournalThatCannotBeReadHoldsNothingForTheID) {
  TempDir dir;
  // The log's path is a folder: reads and writes fail.
  std::filesystem::create_directories(dir.Sub("messages/operations/operations.jsonl"));
  FakeSend send;
  Logged logged;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  AskOperation ask{.state_dir = dir.path(), .ask = send.Step(), .supervisor = &sup, .pool = &pool,
                   .log = logged.Sink()};
  EXPECT_TRUE(ask(AskOf("r1")).ok);
  EXPECT_EQ(send.calls, 1);
  // Only the four failed writes are logged; the failed read before them adds no line.
  EXPECT_EQ(logged.lines.size(), 4u);
  // Here the unreadable log is an error, unlike in the ask, which treats it as holding nothing.
  EXPECT_FALSE(CommandOperations(dir.path(), {"r1"}));
}

// The cases at 64 and 65 bytes pin the limit as inclusive.
TEST(LoggableOperationID, PlainIDsUpTo64Bytes) {
  struct Case {
    std::string id;
    std::string shown;
  } cases[] = {
      {"r1", "r1"},
      {"op-0f1e.a_B", "op-0f1e.a_B"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "-"},
      {"a b", "-"},
      {"a\n", "-"},
      {"é", "-"},
      {"a/b", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableOperationID(c.id), c.shown) << c.id;
}

TEST(AskOperation, AMissionOnlyAskIsRefusedWithTheRetiredMissionsSentence) {
  TempDir dir;
  supervise::Supervisor sup;
  supervise::Pool pool("message", 4);
  // Uses the real sending step, so the refusal comes from AskSender and the operation only records
  // it.
  AskOperation ask{.state_dir = dir.path(), .ask = AskSender(dir.path(), nullptr), .supervisor = &sup,
                   .pool = &pool};
  wire::Ask req = AskOf("m1", "");
  req.mission = "launch";
  wire::AskResult r = ask(req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.mission, "launch");
  EXPECT_EQ(r.error,
            "missions are retired in this Kesh — a message is addressed to an AGENT. Upgrade the "
            "app, or `kesh ask <agent> \"…\"`.");
  EXPECT_EQ(States(dir.path(), "m1").back(), "failed");
}

TEST(CommandOperations, TheLatestStateOfEachIDTheLogHolds) {
  TempDir dir;
  const Operations ops = NewOperations(dir.path());
  // Every row gets the same time, so "completed" has to win by being recorded after "accepted".
  const Time t = FromUnix(1767225600);
  ASSERT_TRUE(ops.Record({.id = "r1", .verb = "ask", .state = "accepted", .at = t}));
  ASSERT_TRUE(ops.Record({.id = "r1", .verb = "ask", .message = "m", .state = "completed", .at = t}));
  ASSERT_TRUE(ops.Record({.id = "r2", .verb = "ask", .state = "failed", .error = "no", .at = t}));
  // r2 is in the log but not asked for, and nope is asked for but not in the log, which leaves one
  // entry.
  Result<OperationMap> got = CommandOperations(dir.path(), {"r1", "nope"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("r1").state, "completed");
  EXPECT_TRUE(CommandOperations(dir.path(), {})->empty());
  // No state folder: an empty log.
  EXPECT_TRUE(CommandOperations("", {"r1"})->empty());
}

}  // namespace
}  // namespace kesh::messaging
