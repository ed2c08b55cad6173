/*
 * Exercises the claude and codex calls end to end against fake executables that record how they
 * were started. A test sets the fake's files (its output, exit status or a hold), makes a call
 * through RunAuthoring, RunClaude or RunCodex, and then compares both the answer and the recorded
 * arguments, folder, environment and standard input. The fixtures give a test its own temporary
 * folder, while the model pool is shared by the whole process, which the slot test relies on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/log.h"
#include "runtimes/authoring.h"
#include "runtimes/claude.h"
#include "runtimes/codex.h"
#include "runtimes/testing/fake_runtime.h"
#include "supervise/errors.h"
#include "supervise/pool.h"
#include "testing/temp_dir.h"

namespace kesh::runtimes {
namespace {

using kesh::testing::TempDir;
using testing::FakeCall;
using testing::FakeRuntime;
using V = std::vector<std::string>;

// One JSON object on a single line. Its numbers return in the tests: 3 input and 4 output tokens
// for the usage and again for the model "claude-x", which is what the Spent callback should
// report.
constexpr std::string_view kAnswer =
    R"({"result":"done","is_error":false,"session_id":"ses-c1","structured_output":{"k":1},)"
    R"("usage":{"input_tokens":3,"output_tokens":4},"modelUsage":{"claude-x":{"inputTokens":3,)"
    R"("outputTokens":4}},"duration_ms":12,"duration_api_ms":10})";

// The explicit path makes Resolve settle on the fake rather than on a runtime installed on the
// machine.
Choice ChoiceOf(std::string_view name, const FakeRuntime& fake) {
  Options o;
  o.ExplicitPath = fake.path();
  return Resolve(name, nullptr, o);
}

// Empty both when the flag is missing and when it is the last word, so it is not read past the
// end.
std::string ValueAfter(const V& argv, std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it == argv.end() || it + 1 == argv.end() ? std::string() : *(it + 1);
}

bool Has(const V& argv, std::string_view word) {
  return std::find(argv.begin(), argv.end(), word) != argv.end();
}

// The members' order matters: fake_ is built inside t_, so t_ must be declared first, and it is
// then also destroyed after it.
class ClaudeRuns : public ::testing::Test {
 protected:
  ClaudeRuns() : fake_(t_.Sub("bin"), "claude") {
    children_.Dir = t_.Sub("state/children");
    // Collects what a call reports as spent, with its session id, so that tests can also check
    // that nothing was reported.
    children_.Spent = [this](const std::string& s, const Spend& sp) { spent_.push_back({s, sp}); };
    fake_.Set("stdout", std::string(kAnswer));
  }
  Choice choice() const { return ChoiceOf("claude", fake_); }
  // The opening that RunAuthoring puts before a failure, built from the same Where as the code
  // under test because the fake's path differs by folder.
  std::string Prefix() const { return "claude (" + Where(choice()) + "): "; }

  TempDir t_;
  FakeRuntime fake_;
  Children children_;
  std::vector<std::pair<std::string, Spend>> spent_;
};

TEST_F(ClaudeRuns, ArgumentsInOrderAndEveryChildMarked) {
  AuthoringCall got = RunAuthoring(
      Context::Background(), choice(), "goals", "the prompt",
      {WithModel("opus-x", "gpt-x"), WithEffort("low"), WithSystemPrompt("be brief"),
       WithJSONSchema(R"({"type":"object"})"), WithChildren(&children_)});
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Answer.Text, "done");
  EXPECT_EQ(got.Answer.SessionID, "ses-c1");
  EXPECT_EQ(got.Answer.Structured, R"({"k":1})");
  // The two middle counts do not occur in kAnswer and so must come out as zero.
  EXPECT_EQ(got.Answer.Usage, (Usage{3, 0, 0, 4}));
  EXPECT_EQ(got.Answer.DurationMS, 12);
  EXPECT_EQ(got.Answer.DurationAPIMS, 10);

  std::vector<FakeCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole list is compared, so a flag added, dropped or moved fails here. "gpt-x", the second
  // name given to WithModel, must not appear in a claude call.
  EXPECT_EQ(calls[0].argv,
            (V{fake_.path(), "-p", "--output-format", "json", "--no-session-persistence",
               "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--tools", "",
               "--model", "opus-x", "--effort", "low", "--system-prompt", "be brief",
               "--json-schema", R"({"type":"object"})"}));
  EXPECT_EQ(calls[0].stdin_data, "the prompt");
  EXPECT_EQ(calls[0].cwd, children_.Dir);
  EXPECT_EQ(calls[0].EnvOf("KESH_SPAWNED_BY"), "daemon");
  ASSERT_EQ(spent_.size(), 1u);
  EXPECT_EQ(spent_[0].first, "ses-c1");
  EXPECT_EQ(spent_[0].second, (Spend{{"claude-x", Usage{3, 0, 0, 4}}}));

  // A prompt given to -p goes on the command line, not standard input.
  ClaudeCall usage = RunClaude(Context::Background(), choice(),
                               ClaudeRun{.Prompt = "/usage", .Stdin = "unused", .Purpose = "usage"});
  ASSERT_TRUE(usage.Err) << usage.Err.error().text();
  calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Just the first three words matter here: the prompt must follow -p directly.
  EXPECT_EQ((V{calls[1].argv.begin(), calls[1].argv.begin() + 3}), (V{fake_.path(), "-p", "/usage"}));
  // Stdin was set to "unused" on purpose: with a Prompt given it must not reach the child.
  EXPECT_EQ(calls[1].stdin_data, "");
  EXPECT_EQ(calls[1].EnvOf("KESH_SPAWNED_BY"), "daemon");
}

// The variable is put into this process's own environment, from which a child would normally
// inherit it, and removed again after the run so that later tests do not see it.
TEST_F(ClaudeRuns, AScratchpadCheckRunsIsolated) {
  ::setenv("KESH_RUNS_PROBE", "must not pass", 1);
  AuthoringCall got = RunAuthoring(Context::Background(), choice(), "scratchpad", "check this",
                                   {WithChildren(&children_)});
  ::unsetenv("KESH_RUNS_PROBE");
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  std::vector<FakeCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (V{fake_.path(), "-p", "--output-format", "json", "--no-session-persistence",
               "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--safe-mode",
               "--restricted", "--disable-slash-commands", "--tools", ""}));
  EXPECT_EQ(calls[0].cwd, children_.Dir + "/isolated");
  // Comparing the complete environment catches any extra variable, not just the probe.
  EXPECT_EQ(calls[0].env, IsolatedChildEnv(choice()));
  EXPECT_EQ(calls[0].EnvOf("KESH_RUNS_PROBE"), "<unset>");
}

// Follows one executable through three calls: the first is tried with the flag and then without
// it, the second goes without it at once, and the isolated one is refused because it may not do
// without. The child count therefore goes 2, 3, 3.
TEST_F(ClaudeRuns, AnExecutableThatRefusesNoPersistenceRunsWithoutItFromThenOn) {
  fake_.Set("refuse_flag", "");
  LogCapture log;
  AuthoringCall first =
      RunAuthoring(Context::Background(), choice(), "goals", "p", {WithChildren(&children_)});
  ASSERT_TRUE(first.Err) << first.Err.error().text();
  EXPECT_EQ(first.Answer.Text, "done");
  std::vector<FakeCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(Has(calls[0].argv, "--no-session-persistence"));
  EXPECT_FALSE(Has(calls[1].argv, "--no-session-persistence"));
  EXPECT_TRUE(spent_.empty()) << "a run that kept its session is counted from its transcript";

  AuthoringCall second =
      RunAuthoring(Context::Background(), choice(), "agent_map", "p", {WithChildren(&children_)});
  ASSERT_TRUE(second.Err) << second.Err.error().text();
  calls = fake_.Calls();
  // One child more, not two: the refusal was remembered, so the flag was not tried again.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(Has(calls[2].argv, "--no-session-persistence"));

  AuthoringCall iso =
      RunAuthoring(Context::Background(), choice(), "scratchpad", "p", {WithChildren(&children_)});
  ASSERT_FALSE(iso.Err);
  EXPECT_EQ(iso.Err.error().text(),
            Prefix() + "runtimes: " + fake_.path() +
                " does not know --no-session-persistence, and a scratchpad child never runs "
                "without it");
  EXPECT_TRUE(Is(iso.Err.error(), supervise::kErrNotStarted));
  // Still three, so the refusal came before a child was started.
  EXPECT_EQ(fake_.Calls().size(), 3u);

  std::vector<std::string> lines = log.Messages();
  // One line for all three calls: the discovery is logged once, not at each later run.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("runtimes: " + fake_.path() +
                                   " does not know --no-session-persistence (exit status 1 · "
                                   "stderr: error: unknown option '--no-session-persistence'"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "); its children run without it, and leave transcripts the sweep removes"))
      << lines[0];
}

// Each case is output that reached the caller but must still fail. In the second, the JSON escape
// decodes to a real line break, and the message shows the words on one line. The third holds 300
// KiB, above the 256 KiB an answer may have but below the 2 MiB at which the child itself would be
// ended. The last joins the exit status with the words of the result.
TEST_F(ClaudeRuns, AnswersThatFailTheCall) {
  struct Case {
    const char* name;
    std::string out;
    std::string exit;
    std::string error;  // after the prefix
  } cases[] = {
      {"an error that says nothing", R"({"is_error":true,"result":"","session_id":"s"})", "0",
       "the runtime reported an error and said nothing"},
      {"an error that says something", R"({"is_error":true,"result":"  rate\n limited ","session_id":"s"})",
       "0", "rate limited"},
      {"too much output",
       R"({"result":")" + std::string(300 * 1024, 'x') + R"(","session_id":"s"})", "0",
       "the runtime's output exceeded 256 KiB and was discarded"},
      {"a failed exit", R"({"result":"no credit","session_id":"s"})", "3",
       "exit status 3 · it said: no credit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written in every round, because the fake is shared and would otherwise keep
    // the previous case's values.
    fake_.Set("stdout", c.out);
    fake_.Set("exit", c.exit);
    AuthoringCall got = RunAuthoring(Context::Background(), choice(), "goals", "p");
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Err.error().text(), Prefix() + c.error);
    // The session id survives the failure, even where the output was discarded as too long.
    EXPECT_EQ(got.Answer.SessionID, "s");
    EXPECT_FALSE(IsTimeout(got.Err.error()));
  }
}

// The fake is told to hold, so a call can end only by running into a bound.
TEST_F(ClaudeRuns, AChildThatOutlivesItsBoundTimesOut) {
  fake_.Set("hold", "");
  struct Case {
    const char* name;
    bool caller_deadline;
  } cases[] = {{"the caller's deadline", true}, {"the bound for a call without one", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Either bound prints as "1s": whole seconds from one second up.
    auto [ctx, cancel] = c.caller_deadline ? WithTimeout(Context::Background(), 1400 * kMillisecond)
                                           : WithCancel(Context::Background());
    // Each case moves the other bound out of the way: a context of 1.4 seconds against an option
    // of an hour, then a context without a deadline against an option of one second. The shorter
    // one must win. WithTimeout with two arguments makes a context; with one it makes an authoring
    // option.
    AuthoringCall got = RunAuthoring(ctx, choice(), "goals", "p",
                                     {WithTimeout(c.caller_deadline ? kHour : kSecond)});
    cancel();
    ASSERT_FALSE(got.Err);
    EXPECT_TRUE(IsTimeout(got.Err.error()));
    EXPECT_TRUE(got.Err.error().text().starts_with(
        Prefix() + "timed out — an authoring child was given at most 1s: "))
        << got.Err.error().text();
  }
  // A refusal before any child is never a time-out.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHour);
  AuthoringCall none = RunAuthoring(ctx, choice(), "", "p");
  EXPECT_EQ(none.Err.error().text(),
            "a runtime request must name a purpose — first run states what leaves this machine from "
            "8 rows in runtimes.Purposes, and an unnamed call is not one of them");
  // A Choice with a name but no executable is refused before the purpose or the deadline can
  // matter.
  AuthoringCall missing = RunAuthoring(ctx, Choice{.Name = "claude"}, "goals", "p");
  EXPECT_EQ(missing.Err.error().text(), "no runtime to author with — no runtime");
  cancel();
}

// Fills both model slots with held children, then shows that a call with 20 seconds left runs at
// once while one with five minutes left waits. The line between them is kShortCall, 30 seconds.
TEST(ModelSlots, AShortCallDoesNotWaitForASlotALongOneDoes) {
  TempDir t;
  // Three separate fakes keep separate records, so it is clear which of the calls has started a
  // child.
  FakeRuntime slow(t.Sub("slow"), "claude"), quick(t.Sub("quick"), "claude"),
      waiter(t.Sub("waiter"), "claude");
  slow.Set("hold", "");
  for (const FakeRuntime* f : {&slow, &quick, &waiter}) f->Set("stdout", std::string(kAnswer));
  const ClaudeRun run{.Prompt = "/usage", .Purpose = "usage"};

  std::vector<std::thread> holders;
  // Sized in advance: each thread writes its own element, and the vector does not grow while they
  // run.
  std::vector<Status> held(2);
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kMinute);
      held[i] = RunClaude(ctx, ChoiceOf("claude", slow), run).Err;
      cancel();
    });
  }
  // Wait until both children are really running; before that the slots might not be taken yet and
  // the checks below would prove nothing.
  ASSERT_TRUE(slow.WaitForCalls(2));
  EXPECT_EQ(supervise::ModelPool().InUse(), 2);

  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kSecond);
    ClaudeCall got = RunClaude(ctx, ChoiceOf("claude", quick), run);
    cancel();
    EXPECT_TRUE(got.Err) << got.Err.error().text();
    EXPECT_EQ(quick.Calls().size(), 1u);
  }

  // Starts as a failure, so the check at the end passes only if the thread has stored a success.
  Status waited = Fail(Code::kUnknown, "not run");
  std::thread long_call([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kMinute);
    waited = RunClaude(ctx, ChoiceOf("claude", waiter), run).Err;
    cancel();
  });
  // Gives the long call time to start a child if it were going to. Without the pause an empty
  // record could just mean that the thread had not got that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(waiter.Calls().empty()) << "a call with minutes left waits for a model slot";
  // Ends the held children, which frees their slots and lets the waiting call through.
  slow.Set("release", "");
  for (auto& h : holders) h.join();
  long_call.join();
  EXPECT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(waiter.Calls().size(), 1u);
  for (const Status& s : held) EXPECT_TRUE(s) << s.error().text();
}

// The answer is set as last_message and not as stdout, because RunCodex takes its text from the
// last-message file.
class CodexRuns : public ::testing::Test {
 protected:
  CodexRuns() : fake_(t_.Sub("bin"), "codex") {
    children_.Dir = t_.Sub("state/children");
    fake_.Set("last_message", "the last message");
  }
  Choice choice() const { return ChoiceOf("codex", fake_); }

  TempDir t_;
  FakeRuntime fake_;
  Children children_;
};

// The first two cases fail on the purpose, each with a different loosening. The third has the
// purpose that may loosen, and is stopped by the list of known sandboxes.
TEST_F(CodexRuns, OnlyTheComicStripLoosensTheCall) {
  struct Case {
    const char* name;
    CodexRun run;
    std::string error;
  } cases[] = {
      {"goals naming a folder", {.Purpose = "goals", .Dir = "/work/repo"},
       "runtimes: a \"goals\" codex call keeps the read-only, ephemeral promise; only "
       "\"comic_strip\" may set a sandbox, keep its session, attach pictures or name a folder"},
      {"usage keeping its session", {.Purpose = "usage", .KeepSession = true},
       "runtimes: a \"usage\" codex call keeps the read-only, ephemeral promise; only "
       "\"comic_strip\" may set a sandbox, keep its session, attach pictures or name a folder"},
      {"an unknown sandbox", {.Purpose = "comic_strip", .Sandbox = "danger-full-access"},
       "runtimes: a codex call runs in the \"read-only\" or \"workspace-write\" sandbox; "
       "\"danger-full-access\" is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexCall got = RunCodex(Context::Background(), choice(), c.run);
    ASSERT_FALSE(got.Err);
    EXPECT_EQ(got.Err.error().text(), c.error);
    EXPECT_TRUE(Is(got.Err.error(), supervise::kErrNotStarted));
  }
  // None of the refusals may have started the executable.
  EXPECT_TRUE(fake_.Calls().empty());

  AuthoringCall iso = RunAuthoring(Context::Background(), choice(), "scratchpad", "p");
  EXPECT_EQ(iso.Err.error().text(),
            "runtimes: a scratchpad check runs only in Claude Code, which Kesh starts isolated");
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(CodexRuns, AComicStripKeepsItsSessionAndTheLastMessageFileGoes) {
  // Four lines to choose from: a thread id on another type of event, a line that is not JSON, the
  // wanted event with blanks around it, and a later event of the same type. Only the third may
  // give the id, th_42.
  fake_.Set("stdout",
            "{\"type\":\"turn.note\",\"thread_id\":\"th_wrong\"}\nnot json\n"
            "  {\"type\":\"thread.started\",\"thread_id\":\"th_42\"}  \n"
            "{\"type\":\"thread.started\",\"thread_id\":\"th_later\"}\n");
  CodexRun run{.Stdin = "draw",
               .Purpose = "comic_strip",
               .Children = &children_,
               .Sandbox = "workspace-write",
               .KeepSession = true,
               .Images = {"/pics/a.png"},
               .Dir = t_.Sub("work")};
  ::mkdir(t_.Sub("work").c_str(), 0700);
  CodexCall got = RunCodex(Context::Background(), choice(), run);
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Result.SessionID, "th_42");
  EXPECT_EQ(got.Result.Text, "the last message");

  std::vector<FakeCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The file's name is random, so it is read back from the recorded arguments and then used in the
  // expected list.
  const std::string last = ValueAfter(calls[0].argv, "--output-last-message");
  EXPECT_EQ(calls[0].argv,
            (V{fake_.path(), "exec", "--sandbox", "workspace-write", "--skip-git-repo-check",
               "--json", "--color", "never", "-c", "mcp_servers={}", "--output-last-message", last,
               "-C", t_.Sub("work"), "-i", "/pics/a.png", "-"}));
  EXPECT_TRUE(last.starts_with(runtimes::TempDir() + "/kesh-codex-") && last.ends_with(".txt")) << last;
  // The mode comes from the fake's record, since the file is gone once the call has returned.
  EXPECT_EQ(calls[0].last_mode, "600");
  EXPECT_EQ(calls[0].cwd, t_.Sub("work"));
  EXPECT_EQ(calls[0].stdin_data, "draw");
  EXPECT_EQ(calls[0].EnvOf("KESH_SPAWNED_BY"), "daemon");
  EXPECT_NE(::access(last.c_str(), F_OK), 0) << "the last-message file outlived the call";

  fake_.Set("exit", "4");
  fake_.Set("stderr", "codex: no login\n");
  got = RunCodex(Context::Background(), choice(), run);
  ASSERT_FALSE(got.Err);
  // No "it said" part here: RunCodex passes no words of its own to ChildFailure, and the line
  // break at the end of the standard error is trimmed.
  EXPECT_EQ(got.Err.error().text(), "exit status 4 · stderr: codex: no login");
  calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string failed_last = ValueAfter(calls[1].argv, "--output-last-message");
  // The second call must have made a file of its own, and removed it although the child failed.
  EXPECT_NE(failed_last, last);
  EXPECT_NE(::access(failed_last.c_str(), F_OK), 0) << "the last-message file outlived a failure";
}

TEST_F(CodexRuns, AuthoringAsksForTheLastMessageOnly) {
  AuthoringCall got = RunAuthoring(Context::Background(), choice(), "team_overview", "summary",
                                   {WithModel("opus-x", "gpt-x"), WithEffort("high"),
                                    WithChildren(&children_)});
  ASSERT_TRUE(got.Err) << got.Err.error().text();
  EXPECT_EQ(got.Answer.Text, "the last message");
  std::vector<FakeCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string last = ValueAfter(calls[0].argv, "--output-last-message");
  // Codex gets the second name of WithModel. The effort asked for leaves no trace in the
  // arguments.
  EXPECT_EQ(calls[0].argv,
            (V{fake_.path(), "exec", "--sandbox", "read-only", "--skip-git-repo-check",
               "--ephemeral", "--color", "never", "-c", "mcp_servers={}", "--output-last-message",
               last, "--model", "gpt-x", "-"}));
  EXPECT_EQ(calls[0].cwd, children_.Dir);
  EXPECT_EQ(calls[0].stdin_data, "summary");

  // 257 KiB is just above the 256 KiB an authoring answer may have, and far below the 1 GiB at
  // which RunCodex stops reading, so it is the authoring limit that is tested.
  fake_.Set("last_message", std::string(257 * 1024, 'y'));
  got = RunAuthoring(Context::Background(), choice(), "team_overview", "summary");
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().text(), "codex (" + Where(choice()) +
                                        "): the runtime's output exceeded 256 KiB and was "
                                        "discarded");
}

}  // namespace
}  // namespace kesh::runtimes
