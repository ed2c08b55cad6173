// The app's "ask" end to end: a real socket server with the ask handler
// installed, a socket client speaking the request line like the app, and a
// stand-in Claude Code session socket.

#include "messaging/ask_verb.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_read.h"
#include "messaging/credentials.h"
#include "messaging/relay.h"
#include "messaging/testing/session.h"
#include "messaging/threads.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;
using testing::AnswerReceipt;
using testing::FakeSession;

constexpr Duration kWait = 5 * kSecond;
// How long the handler listens for a session's receipt: far past any read
// of an answer here, so an answer that waited for a receipt never comes in
// time, while such a fault still ends the test within the suite's bound.
constexpr Duration kReceiptWait = 2 * kMinute;

std::string Member(const std::string& line, const char* key) {
  auto doc = json::Document::Parse(line);
  if (!doc) return {};
  json::Value v = doc->root().Get(key);
  if (auto s = v.String()) return std::string(*s);
  if (auto b = v.Bool()) return *b ? "true" : "false";
  return {};
}

// A socket file nobody listens on: what a session leaves after an unclean exit.
void StaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

class AskVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddSession("solo", "ses_000000000003", "cc-1", session_.socket());
    StaleSocket(sockets_.Sub("4343.sock"));
    AddSession("dead", "ses_000000000004", "cc-2", sockets_.Sub("4343.sock"));
    served_.server().HandleOnce("ask", server::AskAction(AskHandler(state_.path(), [this]() -> Result<LiveTopics> {
      if (!topics_error_.empty()) return Fail(Code::kUnavailable, topics_error_);
      wire::Snapshot snap;
      snap.Set(std::make_shared<const wire::Agents>(agents_));
      snap.Set(std::make_shared<const wire::Sessions>(sessions_));
      return LiveTopicsOf(snap);
    }, kReceiptWait)));
    served_.Start();
  }

  void AddSession(const std::string& name, const std::string& ses, const std::string& native,
                  const std::string& socket) {
    wire::Agent a;
    a.id = "agt_" + name + "@main";
    a.name = name;
    a.owner = wire::Owner{.type = "person", .id = "u1", .display = "Ana"};
    agents_.agents.push_back(a);
    wire::Session s;
    s.id = ses;
    s.agent = a.id;
    s.key.runtime = "claude_code";
    s.key.native_session_id = native;
    s.cwd = work_.path();
    sessions_.sessions.push_back(s);
    Store store = NewStore(state_.path());
    store.Env = platform::MapEnv({{std::string(kSocketEnv), socket},
                                  {std::string(kTokenEnv), "tok-" + name}});
    store.Capture("SessionStart", native, "claude_code", work_.path(), FromUnix(1767225600));
  }

  std::string AskLine(const std::string& line) {
    ::kesh::testing::SocketClient c = served_.Connect();
    EXPECT_TRUE(c.Send(line));
    std::optional<std::string> got = c.ReadLine(kWait);
    EXPECT_TRUE(got) << "no answer to " << line;
    return got.value_or("");
  }

  bool NoCopies() {
    std::string dir = NewAttachments(state_.path()).Dir;
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
  }

  TempDir state_, work_, sockets_, own_;
  FakeSession session_{sockets_.path(), 4242};
  wire::Agents agents_;
  wire::Sessions sessions_;
  std::string topics_error_;
  server::Served served_;
};

TEST_F(AskVerbTest, DeliveredWithTheAskAndReceiptLinesAndPrivateCopies) {
  WriteFile(work_.Sub("main.go"), "package main");
  // Two attachments with one base name: each keeps its own contents.
  WriteFile(own_.Sub("a/notes.txt"), "from a");
  WriteFile(own_.Sub("b/notes.txt"), "from b");
  std::string reply = AskLine(
      R"({"type":"ask","agent_id":"agt_solo@main","text":"what now?","mode":"ask",)"
      R"("refs":[{"kind":"path","path":"main.go"},)"
      R"({"kind":"attachment","origin":")" + own_.Sub("a/notes.txt") + R"("},)"
      R"({"kind":"attachment","path":")" + own_.Sub("b/notes.txt") + R"("}],"id":"q1"})");

  // The answer came as soon as the frame was written, before any receipt.
  EXPECT_TRUE(reply.starts_with(R"({"type":"ask_result","at":")")) << reply;
  EXPECT_TRUE(reply.ends_with(
      R"(","ok":true,"mission":"","agent":"solo","session":"ses_000000000003",)"
      R"("agent_id":"agt_solo@main","delivered":true,)"
      R"("receipt":"delivered to the session's socket; no receipt from the session yet",)"
      R"("channel":"socket","thread":"kept in solo's thread (main) — `kesh messages agt_solo@main`",)"
      R"("id":"q1"})"))
      << reply;

  auto got = session_.Received();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("what now?"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("token":"tok-solo")"), std::string::npos);

  // A receipt that comes after the answer still reaches the thread.
  std::string frame = got->substr(got->find('\n') + 1);
  AnswerReceipt(frame, R"({"type":"receipt","orig_msg_id":")" + Member(frame, "msg_id") +
                           R"(","status":"delivered","reason":"shown at the next prompt"})"
                           "\n");
  Result<ThreadRead> thread;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    thread = NewThreads(state_.path()).Read("agt_solo@main");
    if (thread && thread->entries.size() >= 2) break;
  }
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->entries.size(), 2u);
  const Entry& ask = thread->entries[0];
  EXPECT_EQ(ask.kind, "ask");
  ASSERT_TRUE(ask.ask);
  EXPECT_EQ(ask.ask->text, "what now?");
  EXPECT_EQ(ask.ask->mode, "ask");
  EXPECT_EQ(thread->entries[1].kind, "receipt");
  EXPECT_EQ(thread->entries[1].id, ask.id);
  ASSERT_TRUE(thread->entries[1].receipt);
  EXPECT_EQ(thread->entries[1].receipt->state, "delivered");
  EXPECT_EQ(thread->entries[1].receipt->sentence, "shown at the next prompt");

  ASSERT_EQ(ask.ask->refs.size(), 3u);
  EXPECT_EQ(ask.ask->refs[0].kind, "path");
  EXPECT_EQ(ask.ask->refs[0].path, work_.Sub("main.go"));
  const wire::MessageRef& a = ask.ask->refs[1];
  const wire::MessageRef& b = ask.ask->refs[2];
  EXPECT_EQ(a.kind, "attachment");
  EXPECT_EQ(a.origin, own_.Sub("a/notes.txt"));
  EXPECT_EQ(b.origin, own_.Sub("b/notes.txt"));
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(ReadFile(a.path), "from a");
  EXPECT_EQ(ReadFile(b.path), "from b");
  for (const wire::MessageRef* r : {&a, &b}) {
    struct stat st {};
    ASSERT_EQ(::stat(r->path.c_str(), &st), 0) << r->path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << r->path;
  }
}

// Current Claude Code takes the frame, queues it for the model and writes
// no receipt: the answer must not wait for one. The handler listens for
// minutes, so an answer at all is one that did not wait.
TEST_F(AskVerbTest, ASessionThatNeverAnswersIsDeliveredAtOnce) {
  std::string reply =
      AskLine(R"({"type":"ask","agent":"solo","text":"are you there?","mode":"ask","id":"q3"})");
  ASSERT_FALSE(reply.empty()) << "the answer waited for a receipt";
  EXPECT_EQ(Member(reply, "ok"), "true") << reply;
  EXPECT_EQ(Member(reply, "delivered"), "true");
  EXPECT_EQ(Member(reply, "channel"), "socket");
  EXPECT_EQ(Member(reply, "receipt"), kDeliveredToSocket);
  auto got = session_.Received();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("are you there?"), std::string::npos) << *got;
  auto thread = NewThreads(state_.path()).Read("agt_solo@main");
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->entries.size(), 1u);
  EXPECT_EQ(thread->entries[0].kind, "ask");
}

TEST_F(AskVerbTest, AFailedSendLeavesNoAskLineAndNoCopy) {
  WriteFile(own_.Sub("f.txt"), "x");
  std::string reply = AskLine(R"({"type":"ask","agent":"dead","text":"still there?","mode":"send",)"
                              R"("refs":[{"kind":"attachment","origin":")" +
                              own_.Sub("f.txt") + R"("}],"id":"q2"})");
  EXPECT_EQ(Member(reply, "ok"), "false") << reply;
  EXPECT_EQ(Member(reply, "delivered"), "false");
  EXPECT_EQ(Member(reply, "agent"), "dead");
  EXPECT_EQ(Member(reply, "session"), "ses_000000000004");
  EXPECT_EQ(Member(reply, "id"), "q2");
  EXPECT_TRUE(Member(reply, "error").starts_with(
      "the session did not answer on its socket — it has probably ended"))
      << reply;
  EXPECT_EQ(Member(reply, "channel"), "");
  EXPECT_TRUE(NewThreads(state_.path()).Read("agt_dead@main")->entries.empty());
  EXPECT_TRUE(NoCopies());
}

TEST_F(AskVerbTest, RefusalsCarryTheirSentence) {
  WriteFile(own_.Sub("f.txt"), "x");
  struct Case {
    std::string line;
    std::string error;
    std::string agent;
  };
  const Case cases[] = {
      {R"({"type":"ask","mission":"m1","text":"q"})",
       "missions are retired in this Kesh — a message is addressed to an AGENT. Upgrade the app, "
       "or `kesh ask <agent> \"…\"`.",
       ""},
      {R"({"type":"ask","agent":"solo","text":"   "})", "there is no question to send", "solo"},
      // The agent named by the id's name part when the request gave no name.
      {R"({"type":"ask","agent_id":"agt_solo@main","text":"q","refs":[{"kind":"attachment","origin":"rel.txt"}]})",
       "attach rel.txt: \"rel.txt\" is relative and a relative path needs a working directory to "
       "resolve against",
       "solo"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    std::string reply = AskLine(tc.line);
    EXPECT_EQ(Member(reply, "ok"), "false");
    EXPECT_EQ(Member(reply, "error"), tc.error);
    EXPECT_EQ(Member(reply, "agent"), tc.agent);
  }
  topics_error_ = std::string(kNoFirstBuild);
  std::string reply = AskLine(R"({"type":"ask","agent":"solo","agent_id":"agt_solo@main","text":"q"})");
  EXPECT_EQ(Member(reply, "error"), kNoFirstBuild);
  EXPECT_EQ(Member(reply, "agent"), "solo");
  EXPECT_EQ(Member(reply, "agent_id"), "agt_solo@main");
  EXPECT_EQ(session_.Connections(), 0u);
  EXPECT_TRUE(NoCopies());
}

}  // namespace
}  // namespace kesh::messaging
