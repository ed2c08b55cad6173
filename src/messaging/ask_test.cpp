/*
 * Runs PerformAsk against a fake session listening on a socket, with a temporary state folder, one
 * agent and one session bound to it. The fixture captures the session's socket so that an ask can
 * be resolved and delivered, and the tests then look at both ends: the text the session received
 * and the entries kept in the agent's thread. The refusal and failure cases check that nothing is
 * left behind, neither a thread entry nor an attachment copy, where the ask got that far.
 * RecordAsk and RecordReceipt are also called directly for the sentences they return and the
 * entries they keep.
 */
#include "messaging/ask.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "messaging/testing/session.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;
using testing::AnswerReceipt;
using testing::FakeSession;

// Gives an empty string when the line does not parse or has no msg_id.
std::string MsgID(const std::string& frame_line) {
  auto doc = json::Document::Parse(frame_line);
  return doc ? std::string(doc->root().Get("msg_id").String().value_or("")) : std::string();
}

class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire::Agent a;
    a.id = "agt_solo@main";
    a.name = "solo";
    a.owner = wire::Owner{.type = "person", .id = "u1", .display = "Ana"};
    agents_.agents.push_back(a);
    wire::Session s;
    s.id = "ses_000000000003";
    s.agent = "agt_solo@main";
    s.key.runtime = "claude_code";
    s.key.native_session_id = "cc-1";
    s.cwd = work_.path();
    sessions_.sessions.push_back(s);

    Store store = NewStore(state_.path());
    // Socket and token come from a map instead of the process's environment, so the test does not
    // depend on where it is run. The capture below uses the same runtime and native id as the
    // session row above.
    store.Env = platform::MapEnv(
        {{std::string(kSocketEnv), session_.socket()}, {std::string(kTokenEnv), "tok-1"}});
    store.Capture("SessionStart", "cc-1", "claude_code", work_.path(), FromUnix(1767225600));
  }
  Topics topics() const { return {&agents_, &sessions_}; }

  TempDir state_, work_, sockets_, own_;
  // Declared after sockets_, whose path it is built from. Members are destroyed in reverse, so the
  // session goes before its folder.
  FakeSession session_{sockets_.path(), 4242};
  wire::Agents agents_;
  wire::Sessions sessions_;
};

TEST_F(AskTest, DeliveredEndToEnd) {
  WriteFile(work_.Sub("main.go"), "package main");
  // Two attachments with the same file name, to show that one copy does not replace the other.
  std::filesystem::create_directories(own_.Sub("a"));
  std::filesystem::create_directories(own_.Sub("b"));
  WriteFile(own_.Sub("a/notes.txt"), "from a");
  WriteFile(own_.Sub("b/notes.txt"), "from b");

  // Plays the session's side on its own thread, because PerformAsk blocks for up to five seconds
  // waiting for the receipt.
  std::thread runtime([&] {
    auto got = session_.Received();
    ASSERT_TRUE(got);
    // The frame is what follows the first line. Without a newline, npos + 1 wraps to 0 and the
    // whole text is taken.
    std::string frame = got->substr(got->find('\n') + 1);
    // The receipt names the id read from the frame, which ties it to this message.
    AnswerReceipt(frame, R"({"type":"receipt","orig_msg_id":")" + MsgID(frame) +
                             R"(","status":"delivered"})" "\n");
  });
  std::string sending;
  // AgentID wins over an Agent that does not exist, and both it and the text carry outer spaces to
  // show that they are trimmed.
  AskRequest req{.Agent = "nobody", .AgentID = " agt_solo@main ", .Text = "  what now?\n",
                 .RefPaths = {"main.go"}, .AttachPaths = {"a/notes.txt", "b/notes.txt"},
                 .OwnCwd = own_.path(), .Wait = 5 * kSecond,
                 .OnSending = [&](const std::string&, const std::string& agent) { sending = agent; }};
  AskOutcome out = PerformAsk(topics(), state_.path(), req);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable ends the process.
  runtime.join();
  ASSERT_TRUE(out.OK) << out.Err;
  EXPECT_EQ(sending, "solo");
  ASSERT_TRUE(out.Delivery);
  EXPECT_EQ(out.Delivery->Channel, "socket");
  ASSERT_TRUE(out.Receipt);
  EXPECT_EQ(out.Receipt->State, "delivered");
  EXPECT_EQ(out.Thread, "kept in solo's thread (main) — `kesh messages agt_solo@main`");

  // Refs come first and attachments after them, each in the order given.
  ASSERT_EQ(out.Refs.size(), 3u);
  EXPECT_EQ(out.Refs[0].kind, "path");
  // A ref points at the addressee's own file, while the attachments below are copies, readable and
  // writable by the owner only.
  EXPECT_EQ(out.Refs[0].path, work_.Sub("main.go"));
  EXPECT_EQ(ReadFile(out.Refs[1].path), "from a");
  EXPECT_EQ(ReadFile(out.Refs[2].path), "from b");
  struct stat st {};
  ASSERT_EQ(::stat(out.Refs[1].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The question reached the session inside the relay text, owner named.
  auto got = session_.Received();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("kesh-msg:" + out.Delivery->MessageID), std::string::npos);
  EXPECT_NE(got->find("Ana typed this"), std::string::npos);
  // The sent text has > as a JSON escape, so this matches the question as an indented quoted line.
  EXPECT_NE(got->find("  \\u003e what now?"), std::string::npos) << *got;

  auto r = NewThreads(state_.path()).Read("agt_solo@main");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 2u);
  const Entry& ask = r->entries[0];
  EXPECT_EQ(ask.kind, "ask");
  EXPECT_EQ(ask.id, out.Delivery->MessageID);
  ASSERT_TRUE(ask.ask);
  EXPECT_EQ(ask.ask->text, "what now?");
  EXPECT_EQ(ask.ask->mode, "ask");
  EXPECT_EQ(ask.ask->to.session, "ses_000000000003");
  EXPECT_EQ(ask.ask->to.native_session_id, "cc-1");
  EXPECT_EQ(ask.ask->refs, out.Refs);
  const Entry& rec = r->entries[1];
  EXPECT_EQ(rec.kind, "receipt");
  ASSERT_TRUE(rec.receipt);
  EXPECT_EQ(rec.receipt->source, "runtime");
  EXPECT_EQ(rec.receipt->state, "delivered");
  EXPECT_TRUE(rec.receipt->understood);
  // The raw line is kept only for a state that is not understood, as the RecordAsk test shows with
  // its odd receipt.
  EXPECT_EQ(rec.receipt->raw, "");
}

// Claims to be reachable so that the ask gets as far as Send, and fails there.
class FailingSend : public Transport {
 public:
  Reach CanReach(const Addressee*) const override { return {true, ""}; }
  std::string Channel() const override { return "socket"; }
  Result<Delivery> Send(const Message&) override {
    return Fail(Code::kUnavailable, "the session hung up");
  }
};

TEST_F(AskTest, FailedSendLeavesNoLineAndNoCopy) {
  WriteFile(own_.Sub("f.txt"), "x");
  // Picker is shared state outside the fixture, so the saved function is put back right after the
  // ask, before any check.
  PickFunc saved = Picker();
  Picker() = [](const Addressee*) { return std::make_unique<FailingSend>(); };
  AskOutcome out = PerformAsk(topics(), state_.path(),
                              {.Agent = "solo", .Text = "q", .AttachPaths = {own_.Sub("f.txt")}});
  Picker() = saved;
  EXPECT_FALSE(out.OK);
  EXPECT_EQ(out.Err, "the session hung up");
  EXPECT_FALSE(out.Delivery);
  // The ask is recorded only once a send has succeeded, and the copy made for it does not outlive
  // the failure.
  EXPECT_TRUE(NewThreads(state_.path()).Read("agt_solo@main")->entries.empty());
  std::string att = NewAttachments(state_.path()).Dir;
  EXPECT_TRUE(!std::filesystem::exists(att) || std::filesystem::is_empty(att));
}

TEST_F(AskTest, RefusalsBeforeSending) {
  WriteFile(own_.Sub("f.txt"), "x");
  struct Case {
    AskRequest req;
    std::string err;
  } cases[] = {
      {{.Agent = "solo", .Text = "  \n "}, "there is no question to send"},
      {{.Agent = "solo", .Text = "q", .RefPaths = {"gone.txt"}},
       "ref gone.txt: " + work_.Sub("gone.txt") + " is not there to be read: stat " +
           work_.Sub("gone.txt") + ": no such file or directory"},
      {{.Agent = "solo", .Text = "q", .AttachPaths = {own_.Sub("f.txt"), "rel.txt"}},
       "attach rel.txt: \"rel.txt\" is relative and a relative path needs a working directory "
       "to resolve against"},
  };
  // The missing ref is resolved against the session's folder, and rel.txt has no OwnCwd to resolve
  // against. In that last case f.txt is valid and comes first, so the empty folder below shows
  // that a refused list leaves nothing of its earlier items.
  for (const auto& c : cases) {
    AskOutcome out = PerformAsk(topics(), state_.path(), c.req);
    EXPECT_FALSE(out.OK);
    EXPECT_EQ(out.Err, c.err);
  }
  EXPECT_EQ(session_.Connections(), 0u);
  std::string att = NewAttachments(state_.path()).Dir;
  EXPECT_TRUE(!std::filesystem::exists(att) || std::filesystem::is_empty(att));
}

TEST_F(AskTest, NoWaitMeansNoReceipt) {
  // Wait is left at zero, so no receipt is awaited and the thread holds just the question.
  AskOutcome out = PerformAsk(topics(), state_.path(), {.Agent = "solo", .Text = "q"});
  ASSERT_TRUE(out.OK) << out.Err;
  EXPECT_FALSE(out.Receipt);
  auto got = session_.Received();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("uds:"), std::string::npos);
  EXPECT_EQ(NewThreads(state_.path()).Read("agt_solo@main")->entries.size(), 1u);
}

TEST_F(AskTest, CodexCannotBeInterrupted) {
  sessions_.sessions[0].key.runtime = "codex";
  AskOutcome out = PerformAsk(topics(), state_.path(),
                              {.Agent = "solo", .Text = "q", .Interrupt = true});
  EXPECT_FALSE(out.OK);
  EXPECT_EQ(out.Err,
            "Codex takes a queued message at its next turn boundary, so Kesh cannot interrupt "
            "that session — ask instead, and it will be read when the current turn ends");
  // The refusal comes after the addressee was found, so the resolution is still handed back.
  ASSERT_TRUE(out.Resolution);
  EXPECT_EQ(out.Resolution->Outcome, kAddressed);
}

TEST(RecordAsk, Sentences) {
  TempDir state;
  Threads t = NewThreads(state.path());
  Delivery d{.MessageID = "m", .Channel = "socket", .WroteAt = FromUnix(1)};
  Message m{.ID = "m"};
  std::vector<wire::MessageRef> refs = {{.kind = "attachment", .path = "/s/c.txt", .origin = "/o"}};
  Addressee plain;
  // An id without a scope, so the sentence names no place after the thread.
  plain.AgentID = "agt_ostra";
  plain.Agent = "ostra";
  EXPECT_EQ(RecordAsk(t, m, d, plain, "q", false, {}),
            "kept in ostra's thread — `kesh messages ostra`");
  // Has no agent id, so there is no thread to write to. Refs are passed here to bring out the part
  // about the copy left behind.
  Addressee none;
  EXPECT_EQ(RecordAsk(t, m, d, none, "q", false, refs),
            "not kept: this session is bound to no agent, and a thread belongs to an agent. The "
            "question was sent; nothing is recording it. What was frozen for it — /s/c.txt — "
            "belongs to no thread and will sit there until removed by hand.");
  Addressee lng;
  // 4 bytes of prefix and 220 letters make 224, three over the limit.
  lng.AgentID = "agt_" + std::string(220, 'a');
  lng.Agent = "long";
  EXPECT_EQ(RecordAsk(t, m, d, lng, "q", false, {}),
            "not kept: long's id is 224 bytes, longer than the 221 a conversation file can be "
            "named by. The question was sent; nothing is recording it.");
  // A receipt the runtime's vocabulary does not cover keeps its raw line.
  Receipt odd{.State = "teleported", .At = FromUnix(2), .Raw = "{\"status\":\"teleported\"}"};
  RecordReceipt(t, "agt_ostra", "ostra", "m", odd);
  // Written under agt_ostra and read as agt_ostra@: both forms reach the same thread.
  auto r = t.Read("agt_ostra@");
  ASSERT_TRUE(r);
  // The first question and the odd receipt; the two asks that were not kept added nothing.
  ASSERT_EQ(r->entries.size(), 2u);
  ASSERT_TRUE(r->entries[1].receipt);
  EXPECT_FALSE(r->entries[1].receipt->understood);
  EXPECT_EQ(r->entries[1].receipt->raw, odd.Raw);
}

}  // namespace
}  // namespace kesh::messaging
