// `kesh ask` through the real binary: a question to a session a fake
// runtime started and bound, over a stand-in Claude Code messaging socket
// or a fake `codex queue`, with the daemon's view, without a daemon, and
// with a daemon that gives no sessions; and the addressee's `kesh reply`
// to the id the frame carried.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "messaging/testing/session.h"
#include "messaging/threads.h"
#include "testing/background.h"
#include "testing/git_repo.h"

namespace kesh::cli {
namespace {

using e2e::Home;

const std::string kKesh = "'" KESH_BINARY "'";

constexpr std::string_view kNoReceipt =
    "     written to the session's socket. No receipt came back inside the wait.\n"
    "     That is the good case AND the bad case: the runtime answers only when\n"
    "     something HAPPENS to a message — held, denied, dropped — so a message the\n"
    "     session simply accepted is silent, and so is one that never arrived.\n"
    "     Kesh wrote the bytes; it cannot prove more than that. Look at the session.\n";

testing::ProgramResult AskFrom(const Home& h, const std::string& dir, std::vector<std::string> args,
                               std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, KESH_BINARY, "ask"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

// The message id of a "SENT <id> · …" line.
std::string SentID(const std::string& out) {
  const size_t at = out.find("SENT ");
  if (at == std::string::npos) return "";
  const size_t end = out.find(' ', at + 5);
  return out.substr(at + 5, end - at - 5);
}

// What a connection to the stand-in socket carried: the auth line and the
// one frame's priority and message text.
struct Carried {
  std::string auth;
  std::string priority;
  std::string content;
  size_t lines = 0;
};
Carried Decoded(const std::string& bytes) {
  Carried c;
  const std::vector<std::string> lines = Split(std::string(TrimRight(bytes, "\n")), "\n");
  c.lines = lines.size();
  if (lines.size() < 2) return c;
  c.auth = lines[0];
  Result<json::Document> doc = json::Document::Parse(lines[1]);
  EXPECT_TRUE(doc) << lines[1];
  if (!doc) return c;
  c.priority = std::string(doc->root().Get("priority").String().value_or(""));
  c.content = std::string(doc->root().Get("message").Get("content").String().value_or(""));
  return c;
}

std::vector<messaging::Entry> Kinds(const messaging::Threads& threads, std::string_view kind) {
  std::vector<messaging::Entry> out;
  for (const std::string& key : threads.Agents()) {
    Result<messaging::ThreadRead> r = threads.Read(key);
    if (!r) continue;
    for (const messaging::Entry& e : r->entries) {
      if (e.kind == kind) out.push_back(e);
    }
  }
  return out;
}

// Puts a file the fake runtime waits for in place whole: the runtime reads
// it as soon as it exists, and a file written where it stands exists, empty,
// before its bytes are in.
void PutWhole(const std::string& path, const std::string& content) {
  testing::WriteFile(path + ".part", content);
  std::filesystem::rename(path + ".part", path);
}

std::string SnapshotLine(std::string_view data) {
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":)" + std::string(data) + "}\n";
}

// A daemon serving a temp HOME, a subscriber to its sessions, and the
// folder the sessions work in (in no checkout: the agent is plain fenlow).
class AskVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    serving_ = e2e::StartServing(h);
    ASSERT_TRUE(serving_);
    std::filesystem::create_directories(shop);
    // fenlow is declared where the sessions work: a session is bound only
    // to an agent somebody declared.
    testing::WriteFile(shop + "/.kesh/agent.toml", "[[agent]]\nname = \"fenlow\"\n");
  }
  Home h;
  e2e::Serving serving_;
  const std::string shop = h.home() + "/shop";
};

TEST_F(AskVerb, AQuestionReachesABoundClaudeSessionAndItsReplyLands) {
  testing::TempDir sockets;
  messaging::testing::FakeSession session(sockets.path(), 4242);
  const std::string reply1 = h.home() + "/reply-1", reply2 = h.home() + "/reply-2",
                    stop = h.home() + "/stop";
  auto wait_for = [](const std::string& f) {
    return "while [ ! -e '" + f + "' ]; do sleep 0.05; done\n";
  };
  const e2e::FakeRuntime claude = e2e::WriteFakeRuntime(
      h, "claude", "cc-ask-1", shop,
      kKesh + " session bind fenlow >/dev/null 2>&1 || exit 7\n" + wait_for(reply1) + kKesh +
          " reply \"$(cat '" + reply1 + "')\" 'merged, and the tests pass'; echo \"@@first=$?\"\n" +
          wait_for(reply2) + kKesh + " reply \"$(cat '" + reply2 +
          "')\" 'and the docs are in'; echo \"@@second=$?\"\n" + wait_for(stop));
  testing::Background fake({claude.path},
                           h.Env({"CLAUDE_CODE_MESSAGING_SOCKET=" + session.socket(),
                                  "CLAUDE_CODE_MESSAGING_TOKEN=tok-ask"}));
  ASSERT_TRUE(serving_.watcher->WaitSession("cc-ask-1", nullptr, 10 * kSecond))
      << fake.Err() << serving_.daemon->Err();
  claude.Go();
  auto bound = serving_.watcher->WaitSession(
      "cc-ask-1", [](const wire::Session& s) { return s.agent == "agt_fenlow"; }, 10 * kSecond);
  ASSERT_TRUE(bound) << fake.Err();
  const std::string ses = bound->row.id.str();
  const std::string to = "TO   fenlow · session " + ses + " · pid 4242\n";
  const std::string kept = "     kept in fenlow's thread — `kesh messages fenlow`\n";
  const messaging::Threads threads = messaging::NewThreads(h.state());

  // The question, the frame that carried it, and the thread that keeps it.
  testing::ProgramResult r = AskFrom(h, shop, {"--wait", "0", "fenlow", "is the parser done?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = SentID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_EQ(r.out, to + "SENT " + id + " · socket · from_mode prompting\n" + kept +
                       std::string(kNoReceipt));
  EXPECT_EQ(r.err, "");
  std::optional<std::string> got = session.Received(0);
  ASSERT_TRUE(got);
  Carried first = Decoded(*got);
  EXPECT_EQ(first.lines, 2u) << *got;
  EXPECT_EQ(first.auth, R"({"type":"auth","token":"tok-ask"})");
  EXPECT_EQ(first.priority, "next");
  const std::vector<std::string> content = Split(first.content, "\n");
  ASSERT_GE(content.size(), 2u);
  // The message's own first line, inside the envelope's tag.
  EXPECT_TRUE(content[1].starts_with("[Kesh relay")) << first.content;
  EXPECT_TRUE(content[1].ends_with("kesh-msg:" + id + "]")) << content[1];
  EXPECT_TRUE(Contains(first.content, "is the parser done?"));
  std::vector<messaging::Entry> asks = Kinds(threads, "ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].id, id);
  EXPECT_EQ(asks[0].agent_id, "agt_fenlow");
  ASSERT_TRUE(asks[0].ask);
  EXPECT_EQ(asks[0].ask->text, "is the parser done?");
  EXPECT_EQ(asks[0].ask->mode, "ask");
  EXPECT_EQ(asks[0].ask->to.session, ses);

  // The addressee answers with the id its frame carried; a second answer
  // adds to the first.
  PutWhole(reply1, id);
  ASSERT_TRUE(fake.WaitOut("@@first=", 20 * kSecond)) << fake.Out() << fake.Err();
  EXPECT_TRUE(Contains(fake.Out(), "recorded: fenlow answered " + id + "\n")) << fake.Out();
  EXPECT_TRUE(Contains(fake.Out(), "@@first=0")) << fake.Out();
  std::vector<messaging::Entry> answers = Kinds(threads, "answer");
  ASSERT_EQ(answers.size(), 1u);
  const messaging::Entry one = answers[0];
  EXPECT_EQ(one.id, id);
  ASSERT_TRUE(one.answer);
  EXPECT_EQ(one.answer->text, "merged, and the tests pass");
  EXPECT_EQ(one.answer->evidence, "declared");
  EXPECT_EQ(one.answer->by.session, ses);
  EXPECT_EQ(one.answer->by.agent, "agt_fenlow");
  PutWhole(reply2, id);
  ASSERT_TRUE(fake.WaitOut("@@second=", 20 * kSecond)) << fake.Out() << fake.Err();
  EXPECT_TRUE(Contains(fake.Out(), "@@second=0")) << fake.Out();
  answers = Kinds(threads, "answer");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], one);
  EXPECT_EQ(answers[1].answer->text, "and the docs are in");

  // --json: the result record.
  r = AskFrom(h, shop, {"--json", "--wait", "0", "fenlow", "and the tests?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"resolution\": {\n    \"Query\": {\n")) << r.out;
  Result<json::Document> doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  const json::Value root = doc->root();
  EXPECT_EQ(root.Get("resolution").Get("Outcome").String(), "addressed");
  EXPECT_EQ(root.Get("resolution").Get("Query").Get("Agent").String(), "fenlow");
  EXPECT_EQ(root.Get("resolution").Get("Addressee").Get("Session").String(), ses);
  EXPECT_EQ(root.Get("resolution").Get("Addressee").Get("PID").Int(), 4242);
  EXPECT_EQ(root.Get("delivery").Get("Channel").String(), "socket");
  EXPECT_TRUE(Contains(root.Get("thread").String().value_or(""), "kept in fenlow's thread"));
  EXPECT_FALSE(root.GetExact("error").valid());
  EXPECT_FALSE(root.GetExact("receipt").valid());
  const std::string json_id(root.Get("delivery").Get("MessageID").String().value_or(""));
  EXPECT_FALSE(json_id.empty());
  got = session.Received(1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(Contains(Decoded(*got).content, "kesh-msg:" + json_id + "]"));

  // A flag after the words is sent as typed, with the note; a flag between
  // the agent and the words is honoured.
  r = AskFrom(h, shop, {"--wait", "0", "fenlow", "stop", "what", "you", "are", "doing", "--interrupt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "note: the question contains \"--interrupt\". Flags go BEFORE the question; "
                   "this one is being sent as part of the text, exactly as typed.\n");
  got = session.Received(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(Decoded(*got).priority, "next");
  EXPECT_TRUE(Contains(Decoded(*got).content, "stop what you are doing --interrupt"));
  r = AskFrom(h, shop, {"fenlow", "--wait", "0", "--interrupt", "now", "please"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  got = session.Received(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(Decoded(*got).priority, "now");
  asks = Kinds(threads, "ask");
  ASSERT_EQ(asks.size(), 4u);
  EXPECT_EQ(asks[2].ask->text, "stop what you are doing --interrupt");
  EXPECT_EQ(asks[3].ask->text, "now please");
  EXPECT_EQ(asks[3].ask->mode, "send");

  // Usage errors and an agent nobody runs send nothing.
  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const std::vector<Refused> refused = {
      {{"fenlow", "   "}, 2, "kesh ask: there is no question to send.\n"},
      {{"fenlow", "--wait", "0"}, 2, "kesh ask: there is no question to send.\n"},
      {{}, 2, "kesh ask: missing the agent and the question\nRun \"kesh ask --help\" for the usage.\n"},
      {{"--bogus", "fenlow", "hi"}, 2,
       "kesh ask: flag provided but not defined: --bogus\nRun \"kesh ask --help\" for the usage.\n"},
      {{"fenlow", "--wait", "soon", "hi"}, 2,
       "kesh ask: invalid value \"soon\" for flag --wait: parse error\nRun \"kesh ask --help\" for the usage.\n"},
      {{"--wait", "0", "ostra", "hello?"}, 1, "NO ADDRESSEE — "},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(Join(c.args, " "));
    r = AskFrom(h, shop, c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  r = AskFrom(h, shop, {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("  kesh ask <agent> ")) << r.out;
  EXPECT_NE(r.out.find("\n        Sends a question"), std::string::npos) << r.out;
  EXPECT_EQ(session.Connections(), 4u);
  EXPECT_EQ(Kinds(threads, "ask").size(), 4u);

  // Where git does not answer, a name cannot be placed and nothing is
  // sent; the agent's id goes without placing.
  const std::string elsewhere = h.home() + "/elsewhere";
  testing::InitRepo(elsewhere);
  const std::string fakes = h.home() + "/fakes";
  std::filesystem::create_directories(fakes);
  testing::WriteFile(fakes + "/git", "#!/bin/sh\necho 'fatal: stuck' >&2\nexit 128\n");
  std::filesystem::permissions(fakes + "/git", std::filesystem::perms::owner_all);
  const std::vector<std::string> stuck = {"PATH=" + fakes + ":/usr/bin:/bin", "KESH_TEST_PROGRAM=1",
                                          "KESH_TEST_ASK_PLACE_PAUSE=10ms"};
  const std::string unplaced =
      "Kesh could not read which workspace you are in (git did not answer in 10 seconds), so it "
      "cannot tell which fenlow you mean. Nothing was sent — try again.";
  r = AskFrom(h, elsewhere, {"--wait", "0", "fenlow", "where am I?"}, stuck);
  EXPECT_EQ(r.exit_code, 1);
  // After the resolver's own log line.
  EXPECT_TRUE(r.err.ends_with("\nkesh ask: Kesh cannot read which workspace you are in yet — "
                              "reading it again for up to 10 seconds…\nkesh ask: " + unplaced + "\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  r = AskFrom(h, elsewhere, {"--json", "--wait", "0", "fenlow", "where am I?"}, stuck);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\n  \"resolution\": null,\n  \"error\": \"" + unplaced + "\"\n}\n");
  r = AskFrom(h, elsewhere, {"--wait", "0", " AGT_fenlow ", "from anywhere"}, stuck);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(to)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(session.Received(4));

  // Without the daemon the same ask is built here.
  e2e::StopAndExpectDrain(*serving_.daemon);
  r = AskFrom(h, shop, {"--wait", "0", "fenlow", "still there?"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(to)) << r.out;
  EXPECT_TRUE(session.Received(5));

  // A daemon that answers without sessions: built here too.
  e2e::StandInDaemon stand({SnapshotLine(R"({"agents":{"agents":[]}})")},
                           e2e::StandInDaemon::End::kHold);
  r = AskFrom(h, shop, {"--wait", "0", "fenlow", "and now?"}, {"KESH_SOCKET=" + stand.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(to)) << r.out;
  EXPECT_EQ(stand.request(), R"({"type":"subscribe","topics":["agents","sessions"]})" "\n");
  EXPECT_TRUE(session.Received(6));
  // One connection for each ask sent, none for those refused.
  EXPECT_FALSE(session.Received(7, std::chrono::milliseconds(300)));
  EXPECT_EQ(session.Connections(), 7u);

  testing::WriteFile(stop, "");
  std::optional<int> code = fake.Wait(20 * kSecond);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << fake.Err();
}

TEST_F(AskVerb, ACodexSessionIsAskedThroughCodexQueue) {
  const std::string thread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string log = h.home() + "/codex.log", stop = h.home() + "/stop";
  // The same script is the session and the `codex` the ask runs.
  const e2e::FakeRuntime codex = e2e::WriteFakeRuntime(
      h, "codex", thread, shop,
      kKesh + " session bind fenlow >/dev/null 2>&1 || exit 7\n"
              "while [ ! -e '" + stop + "' ]; do sleep 0.05; done\n",
      "if [ \"$1\" = queue ]; then printf '%s\\n' \"$@\" > '" + log + "'; exit 0; fi\n");
  testing::Background fake({codex.path}, h.Env());
  ASSERT_TRUE(serving_.watcher->WaitSession(thread, nullptr, 10 * kSecond))
      << fake.Err() << serving_.daemon->Err();
  codex.Go();
  auto bound = serving_.watcher->WaitSession(
      thread, [](const wire::Session& s) { return s.agent == "agt_fenlow"; }, 10 * kSecond);
  ASSERT_TRUE(bound) << fake.Err();
  const std::vector<std::string> env = {"KESH_CODEX=" + codex.path};

  testing::ProgramResult r = AskFrom(h, shop, {"fenlow", "is the parser done?"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string id = SentID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_TRUE(r.out.starts_with("TO   fenlow · session " + bound->row.id)) << r.out;
  EXPECT_TRUE(Contains(
      r.out,
      "\nSENT " + id + " · queue\n"
      "     kept in fenlow's thread — `kesh messages fenlow`\n"
      "     queued to the session's Codex thread. It is read at the session's next\n"
      "     turn boundary — which may be minutes away if the agent is mid-task.\n"
      "     `codex queue` exits 0 for a finished thread as cheerfully as for a live\n"
      "     one, so this proves a command ran and nothing more. The row stays `asked`\n"
      "     until Kesh finds the question in the session's own rollout, and ages to\n"
      "     `unanswered` in public if it never does. `kesh messages <agent>` shows it.\n"))
      << r.out;
  const std::string logged = testing::ReadFile(log);
  EXPECT_TRUE(logged.starts_with("queue\n--thread\n" + thread + "\n--message\n")) << logged;
  EXPECT_TRUE(Contains(logged, "kesh-msg:" + id)) << logged;
  EXPECT_TRUE(Contains(logged, "is the parser done?")) << logged;

  // Files go with the question: a ref in place, an attachment copied; the
  // flags repeat, and their lines come first.
  testing::WriteFile(shop + "/notes.md", "the plan\n");
  testing::WriteFile(shop + "/shot.txt", "what it looked like\n");
  r = AskFrom(h, shop, {"--ref", "notes.md", "--attach", "shot.txt", "--ref", " ", "fenlow", "look"},
              env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ref = "FILE " + shop + "/notes.md\n"
                          "     referenced in place — the agent reads it as it stands; nothing is "
                          "copied\nFILE ";
  EXPECT_TRUE(r.out.starts_with(ref)) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n     frozen copy of " + shop +
                                  "/shot.txt — the answer stays about the file as it is now\nTO   "))
      << r.out;

  // Codex cannot be interrupted: the addressee, and why nothing was sent.
  std::filesystem::remove(log);
  r = AskFrom(h, shop, {"--interrupt", "fenlow", "stop now"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("TO   fenlow · session " + bound->row.id)) << r.out;
  EXPECT_EQ(r.err, "\nkesh ask: Codex takes a queued message at its next turn boundary, so Kesh "
                   "cannot interrupt that session — ask instead, and it will be read when the "
                   "current turn ends\nNothing was sent.\n");
  EXPECT_FALSE(std::filesystem::exists(log));

  testing::WriteFile(stop, "");
  std::optional<int> code = fake.Wait(20 * kSecond);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << fake.Err();
  e2e::StopAndExpectDrain(*serving_.daemon);
}

}  // namespace
}  // namespace kesh::cli
