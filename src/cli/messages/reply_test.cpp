// `kesh reply` through the real binary, against real thread files.

#include "cli/messages/reply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "messaging/threads.h"
#include "testing/background.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Sets no agent id and no mission on the entry, so the caller decides which thread it lands in.
// The addressee has a name but no session, which lets a test see where an answer's session came
// from.
messaging::Entry Ask(const std::string& id) {
  messaging::Entry e;
  e.kind = "ask";
  e.id = id;
  // A fixed time, so the entry does not depend on when the test runs.
  e.at = FromUnix(1'760'000'000);
  messaging::AskEntry a;
  a.from = "owner";
  a.mode = "question";
  a.text = "is the parser done?";
  a.to.agent = "agt_fenlow";
  a.to.agent_name = "fenlow";
  a.channel = "socket";
  e.ask = a;
  return e;
}

// Keeps the order of the file, which the checks by index below depend on.
std::vector<messaging::Entry> Answers(const messaging::ThreadRead& r) {
  std::vector<messaging::Entry> out;
  for (const auto& e : r.entries) {
    if (e.kind == "answer") out.push_back(e);
  }
  return out;
}

// Runs one thread through every way of replying and counts the answers as it goes: 1 after the
// first reply, 3 after the two spellings of --text, still 3 after the refusals and 4 after the
// tool. The steps therefore cannot be reordered without changing the numbers.
TEST(ReplyVerb, AnAnswerIsAppendedInTheAgentsWordsAndNeverOverwritten) {
  Home h;
  const messaging::Threads threads = messaging::NewThreads(h.state());
  messaging::Entry ask = Ask("m1");
  ask.agent_id = "agt_fenlow";
  ask.agent = "fenlow";
  ASSERT_TRUE(threads.Append(ask));
  messaging::Entry legacy = Ask("m2");
  // Only a mission and no agent id, so this question goes to a mission thread.
  legacy.mission = "tidy-up";
  ASSERT_TRUE(threads.Append(legacy));
  // The question with an agent id made the only agent thread, so position 0 is fenlow's.
  const std::string key = threads.Agents().at(0);

  auto first = h.Kesh({"reply", "m1", "  yes, merged this morning  "});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "recorded: fenlow answered m1\n"
            "  it is in your owner's panel now, in your words — Kesh did not compose it\n"
            "  reply again to correct or add to it; nothing is overwritten\n");
  auto read = threads.Read(key);
  ASSERT_TRUE(read) << read.error().text();
  auto answers = Answers(*read);
  ASSERT_EQ(answers.size(), 1u);
  // A copy, because the vector is read anew after later replies; it is compared then to show that
  // the first record has not changed.
  const messaging::Entry one = answers[0];
  EXPECT_EQ(one.id, "m1");
  EXPECT_EQ(one.agent_id, "agt_fenlow");
  ASSERT_TRUE(one.answer);
  // The blanks around the words on the command line are gone, those between them kept.
  EXPECT_EQ(one.answer->text, "yes, merged this morning");
  EXPECT_EQ(one.answer->evidence, "declared");
  EXPECT_EQ(one.answer->by.agent_name, "fenlow") << "no session: the addressee answers";

  // The prefix and both --text spellings name the same question.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reply", "kesh-msg:m1", "--text", "and the tests pass"},
        std::vector<std::string>{"reply", "--text=and the docs", "m1"}}) {
    // One run puts the id before the flag and the other after it, so the order of the words does
    // not matter.
    auto again = h.Kesh(args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
  read = threads.Read(key);
  ASSERT_TRUE(read);
  answers = Answers(*read);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], one);
  EXPECT_EQ(answers[1].answer->text, "and the tests pass");
  EXPECT_EQ(answers[2].answer->text, "and the docs");

  // A question kept only in a mission thread is answered there.
  auto old = h.Kesh({"reply", "m2", "done"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  // Read through the mission name, as this thread has no agent key.
  auto lr = threads.ReadLegacy("tidy-up");
  ASSERT_TRUE(lr);
  ASSERT_EQ(Answers(*lr).size(), 1u);
  EXPECT_EQ(Answers(*lr)[0].mission, "tidy-up");

  struct Refused {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 1 is for a well-formed reply to a message that is not on record; code 2 is for a command
  // line or an answer that cannot be used. The blank answer and the bare prefix get past the
  // parser and are refused by selfreport::Reply.
  const std::vector<Refused> refusals = {
      {{"reply", "m9", "yes"}, 1,
       "kesh reply: Kesh has no record of a message \"m9\". The id is the one in the message's "
       "first line — kesh-msg:<id>.\n"},
      {{"reply", "m1", "two", "words"}, 2,
       "kesh reply: too many arguments — put your answer in ONE quoted string, so the words "
       "your owner reads are the words you wrote\n"},
      {{"reply", "m1", "   "}, 2,
       "kesh reply: an empty answer is not an answer — say something, or say nothing at all and "
       "let your owner see the honest gap\n"},
      {{"reply", "kesh-msg:", "yes"}, 2,
       "kesh reply: which message? Name it by the id in its first line — kesh-msg:<id>\n"},
      {{"reply", "m1", "--text"}, 2, "kesh reply: flag needs an argument: --text\nRun \"kesh reply --help\" for the usage.\n"},
      {{"reply", "m1", "--force", "yes"}, 2, "kesh reply: flag provided but not defined: --force\nRun \"kesh reply --help\" for the usage.\n"},
  };
  for (const Refused& r : refusals) {
    // The second word and the last one together label each case in a failure message.
    SCOPED_TRACE(r.args[1] + " " + r.args.back());
    auto got = h.Kesh(r.args);
    EXPECT_EQ(got.exit_code, r.code);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.out, "");
  }
  read = threads.Read(key);
  ASSERT_TRUE(read);
  EXPECT_EQ(Answers(*read).size(), 3u) << "a refusal writes nothing";

  // The reply tool records the same answer.
  auto tool = h.Kesh({"mcp"}, e2e::kMCPInitialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reply",)"
                              R"("arguments":{"message":"kesh-msg:m1","text":"from the tool"}}})"
                              "\n");
  EXPECT_EQ(tool.exit_code, 0) << tool.err;
  EXPECT_NE(tool.out.find("recorded: fenlow answered m1"), std::string::npos) << tool.out;
  // A tool call that fails can still be a normal result with an error flag and exit code 0, so the
  // flag's absence is checked as well.
  EXPECT_EQ(tool.out.find("isError"), std::string::npos) << tool.out;
  read = threads.Read(key);
  ASSERT_TRUE(read);
  answers = Answers(*read);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].answer->text, "from the tool");
  EXPECT_EQ(answers[3].answer->evidence, "declared");

  // Bare, the verb lacks its words: a usage error, not its usage as an answer.
  auto usage = h.Kesh({"reply"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "kesh reply: missing the message id and the answer\nRun \"kesh reply --help\" for the usage.\n");
}

// The question names no session, so the ids in the answer can only come from the session that ran
// the command. The daemon has to be serving, the question on file and the agent declared before
// the runtime starts.
TEST(ReplyVerb, TheAnsweringSessionIsTheParty) {
  Home h;
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  // References into serving, which owns both and must outlive them.
  std::unique_ptr<testing::Background>& daemon = serving.daemon;
  e2e::SessionsWatcher& watcher = *serving.watcher;
  const messaging::Threads threads = messaging::NewThreads(h.state());
  messaging::Entry ask = Ask("m1");
  ask.agent_id = "agt_fenlow";
  ask.agent = "fenlow";
  ASSERT_TRUE(threads.Append(ask));
  const std::string repo = h.home() + "/shop";
  std::filesystem::create_directories(repo);
  // fenlow is declared where the session works: only a declared agent binds.
  testing::WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"fenlow\"\n");
  // The script binds the session to fenlow and then replies from inside it. Bind output is
  // discarded so that the reply's text comes first, 7 marks a failed bind, and exec makes the
  // reply's exit status that of the runtime.
  const e2e::FakeRuntime claude = e2e::WriteFakeRuntime(
      h, "claude", "cc-reply-1", repo,
      "'" KESH_BINARY "' session bind fenlow >/dev/null || exit 7\n"
      "exec '" KESH_BINARY "' reply m1 'merged, and the tests pass'\n");
  testing::Background fake({claude.path}, h.Env());
  // The session must be known to the daemon before the script goes on, or the bind could come too
  // early.
  auto seen = watcher.WaitSession("cc-reply-1", nullptr, 10 * kSecond);
  ASSERT_TRUE(seen) << fake.Err() << daemon->Err();
  claude.Go();
  std::optional<int> code = fake.Wait(20 * kSecond);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << fake.Err();
  EXPECT_TRUE(fake.Out().starts_with("recorded: fenlow answered m1\n")) << fake.Out();
  auto read = threads.Read(threads.Agents().at(0));
  ASSERT_TRUE(read);
  auto answers = Answers(*read);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].answer);
  const wire::MessageParty& by = answers[0].answer->by;
  // Two different ids: the first is the one in the daemon's row, the next the runtime's own, given
  // to the fake above.
  EXPECT_EQ(by.session, seen->row.id);
  EXPECT_EQ(by.native_session_id, "cc-reply-1");
  EXPECT_EQ(by.agent, "agt_fenlow");
  EXPECT_EQ(by.agent_name, "fenlow");
  e2e::StopAndExpectDrain(*daemon);
}

}  // namespace
}  // namespace kesh::cli
