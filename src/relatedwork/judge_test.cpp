/*
 * Tests the judge at three depths: through fake claude and codex executables, through ask with
 * hand-written runners, and through Parse on plain answer text. The fixture tests script what a
 * fake prints or make it hold, then read back the arguments and input it recorded. Runners that
 * must be late wait for the bounded context to end, so their order does not hang on sleeps. State
 * shared with a runner that may outlive its call is held by shared_ptr. A scan of /proc checks
 * that stopped calls leave no child process running.
 */
#include "relatedwork/judge.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/json.h"
#include "relatedwork/prompt.h"
#include "runtimes/testing/fake_runtime.h"
#include "supervise/errors.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::relatedwork {
namespace {

using kesh::testing::ScopedEnv;
using kesh::testing::TempDir;
using runtimes::testing::FakeRuntime;
using V = std::vector<std::string>;

work::Candidate Cand(std::string id, std::string title) {
  work::Candidate c;
  c.Task.ID = std::move(id);
  c.Task.Title = std::move(title);
  return c;
}

// Wraps an answer as the claude fake prints it. AppendString writes the answer as a JSON string,
// so its quotes and line breaks do not break the envelope. The codex fake is given the bare answer
// through "last_message" instead.
std::string Envelope(std::string_view result) {
  std::string out = R"({"type":"result","is_error":false,"session_id":"ses-1","result":)";
  json::AppendString(out, result);
  out += "}";
  return out;
}

// The explicit path gives the choice an executable, which a lookup by name alone does not find in
// a test program.
runtimes::Choice ChoiceOf(std::string_view name, const FakeRuntime& fake) {
  runtimes::Options o;
  o.ExplicitPath = fake.path();
  return runtimes::Resolve(name, nullptr, o);
}

std::string ValueAfter(const V& argv, std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it == argv.end() || it + 1 == argv.end() ? std::string("<none>") : *(it + 1);
}


// Processes whose executable is path, from /proc.
int AliveRunning(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    // Process folders are named by their number; other entries are passed over.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char buf[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
    ssize_t len = ::readlink(link.c_str(), buf, sizeof buf - 1);
    // A process can vanish between the listing and this read, and the links of some processes may
    // not be readable. Such entries are skipped.
    if (len <= 0) continue;
    buf[len] = 0;
    if (std::string(buf) == path) ++n;
  }
  ::closedir(d);
  return n;
}

// Polls every 20 ms, because a killed child may take a moment to disappear. It returns as soon as
// none is left, so the 30 seconds are spent only on a failure.
bool NoneAliveWithin30s(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (AliveRunning(path) > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class JudgeThroughFake : public ::testing::Test {
 protected:
  JudgeThroughFake() : claude_(t_.Sub("bin"), "claude"), codex_(t_.Sub("bin-codex"), "codex") {
    // Setting the variable through env_ first puts it under the scoped object's care. The unset
    // that follows then makes it absent for the test, so the runtimes' default models apply.
    env_.Set("KESH_RELATED_MODEL", "");
    ::unsetenv("KESH_RELATED_MODEL");
  }
  // Must stay ahead of the fakes: members are built in declaration order, and both fakes are
  // constructed in subfolders of t_.
  TempDir t_;
  FakeRuntime claude_;
  FakeRuntime codex_;
  ScopedEnv env_;
  std::vector<work::Candidate> two_{Cand(" T-3 ", "Retry uploads"), Cand("T-5", "Blurry images")};
};

TEST_F(JudgeThroughFake, LabelsComeBackUnderTheTrimmedIdsLowerCased) {
  // Longer than the 240 characters a sentence may keep, so the second label shows the shortening.
  std::string long_why(300, 'w');
  // The answer strays in ways that must be accepted: talk around a fenced block, keys in mixed
  // case, an unknown key, spaces around an id and a label in capitals.
  claude_.Set("stdout",
              Envelope("Hello! Here is my answer:\n```json\n{\"Judgments\": ["
                       "{\"TASK\": \" T-3 \", \"label\": \"Same_Fix\", \"broader\": \"New\", "
                       "\"sentence\": \"Both  retry\\nuploads.\", \"extra\": 1},"
                       "{\"task\": \"T-5\", \"Label\": \"related\", \"broader\": \"sideways\", "
                       "\"sentence\": \"" + long_why + "\"}]}\n```\nBye."));
  std::vector<work::Candidate> cands{Cand("T-3", "Retry uploads"), Cand("T-5", "Blurry images")};
  std::string prompt = JudgeInput(DraftText{.Title = "Retry failed uploads"}, cands);
  Result<work::Judgment> got =
      Judge(Context::Background(), ChoiceOf("claude", claude_), prompt, cands, ConfigFromEnv());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Labels.size(), 2u);
  // "New" has become "draft", and the double space and the line break in the sentence have each
  // become one space.
  EXPECT_EQ(got->Labels[0], (work::Label{"T-3", "same_fix", "draft", "Both retry uploads."}));
  EXPECT_EQ(got->Labels[1].Task, "T-5");
  EXPECT_EQ(got->Labels[1].Label, "related");
  EXPECT_EQ(got->Labels[1].Broader, "neither");
  // 300 characters come back as the first 240 and an ellipsis.
  EXPECT_EQ(got->Labels[1].Sentence, std::string(240, 'w') + "…");
  EXPECT_EQ(got->Unjudged, "");

  std::vector<runtimes::testing::FakeCall> calls = claude_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(ValueAfter(calls[0].argv, "--tools"), "");
  EXPECT_EQ(ValueAfter(calls[0].argv, "--model"), "haiku");
  // The prompt reaches the runtime on standard input, unchanged.
  EXPECT_EQ(calls[0].stdin_data, prompt);
}

TEST_F(JudgeThroughFake, TheModelSettingReachesBothRuntimes) {
  // Leaves out "broader" and "sentence", which a valid answer may do.
  std::string answer = R"({"judgments":[{"task":"T-3","label":"different"}]})";
  claude_.Set("stdout", Envelope(answer));
  codex_.Set("last_message", answer);
  std::vector<work::Candidate> one{Cand("T-3", "x")};
  {
    // Lives only in this block, so the checks after it run with the variable absent again.
    ScopedEnv model("KESH_RELATED_MODEL", " sonnet ");
    EXPECT_EQ(ConfigFromEnv().Model, "sonnet");
    for (FakeRuntime* fake : {&claude_, &codex_}) {
      SCOPED_TRACE(fake->path());
      Result<work::Judgment> got = Judge(Context::Background(),
                                         ChoiceOf(fake == &claude_ ? "claude" : "codex", *fake),
                                         "p", one, ConfigFromEnv());
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(fake->Calls().size(), 1u);
      EXPECT_EQ(ValueAfter(fake->Calls()[0].argv, "--model"), "sonnet");
    }
  }
  EXPECT_EQ(ConfigFromEnv().Model, "");
  EXPECT_EQ(SweepConfigFromEnv().Model, "sonnet");
  Result<work::Judgment> got =
      Judge(Context::Background(), ChoiceOf("codex", codex_), "p", one, ConfigFromEnv());
  ASSERT_TRUE(got) << got.error().text();
  // The codex fake has already recorded one call in the loop above, so the call that shows the
  // default model is the second, at index 1.
  ASSERT_EQ(codex_.Calls().size(), 2u);
  EXPECT_EQ(ValueAfter(codex_.Calls()[1].argv, "--model"), "gpt-5.6-luna");
}

TEST_F(JudgeThroughFake, AChoiceWithoutAnExecutableIsRefusedEvenForAnEmptyList) {
  runtimes::Choice none = runtimes::Resolve("claude", nullptr);
  ASSERT_FALSE(runtimes::Found(none));
  // With no candidates the missing runtime must still be reported, which holds only while Judge
  // checks the choice before the list.
  for (size_t n : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(n);
    std::vector<work::Candidate> cands(two_.begin(), two_.begin() + n);
    Result<work::Judgment> got = Judge(Context::Background(), none, "p", cands, Config{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
    EXPECT_EQ(got.error().text(), "unjudged: " + runtimes::Absent(none));
    EXPECT_TRUE(got.error().text().ends_with(
        " — a test program never finds a real runtime; set KESH_LIVE_RUNTIMES=1 to allow it"));
  }
  // A runtime that is there is not asked about nothing.
  Result<work::Judgment> empty =
      Judge(Context::Background(), ChoiceOf("claude", claude_), "p", {}, Config{});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, work::Judgment{});
  EXPECT_TRUE(claude_.Calls().empty());
  // No folder of recorded calls exists either, so the fake was not even started.
  EXPECT_FALSE(std::filesystem::exists(claude_.dir() + "/calls"));
}

// Each answer breaks one rule of Parse, and valid labels beside the bad one do not save it. The
// second " T-3" is a repeat because ids are trimmed first, and a repeat fails even when T-4 is
// labelled too. The message for " dupe " quotes the label as the model wrote it, spaces included.
TEST(Parse, EveryDeviationFailsTheWholeAnswer) {
  std::vector<work::Candidate> shown{Cand("T-3", "a"), Cand("T-4", "b")};
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {"I cannot judge these.", "unjudged: the model's answer was not a JSON object"},
      {"} backwards {", "unjudged: the model's answer was not a JSON object"},
      {R"({"judgments":[{"task":"T-9","label":"related"},{"task":"T-3","label":"related"}]})",
       "unjudged: the model labelled \"T-9\", which it was not shown"},
      {R"({"judgments":[{"task":"T-3","label":"related"},{"task":" T-3","label":"part_of"}]})",
       "unjudged: the model labelled T-3 twice"},
      {R"({"judgments":[{"task":"T-3","label":"related"},{"task":"T-3","label":"related"},)"
       R"({"task":"T-4","label":"related"}]})",
       "unjudged: the model labelled T-3 twice"},
      {R"({"judgments":[{"task":"T-3","label":" dupe "},{"task":"T-4","label":"related"}]})",
       "unjudged: the model answered \" dupe \", which is not a label"},
      {R"({"judgments":[{"task":"T-4","label":"part_of","broader":"candidate"}]})",
       "unjudged: the model labelled 1 of the 2 tasks it was shown"},
      {R"({"verdicts":[]})", "unjudged: the model labelled 0 of the 2 tasks it was shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<work::Judgment> got = Parse(c.answer, shown);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
    EXPECT_EQ(got.error().text(), c.text);
  }
  // These contain an object but do not decode: a number in place of an id, a syntax error between
  // other words, and a string in place of the list.
  for (const char* broken : {R"({"judgments": [{"task": 3}]})", R"(ok {"judgments": [,]} ok)",
                             R"({"judgments": "all same"})"}) {
    SCOPED_TRACE(broken);
    Result<work::Judgment> got = Parse(broken, shown);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
    // Only the opening is fixed here, because the rest is the decoder's own wording; the size
    // check below makes sure some reason follows.
    const std::string lead = "unjudged: the model's answer did not parse: ";
    EXPECT_TRUE(got.error().text().starts_with(lead)) << got.error().text();
    EXPECT_GT(got.error().text().size(), lead.size());
  }
}

// Three candidates carry two distinct ids, so two labels are complete. The labels come back in the
// order of the answer, T-4 first, and a sentence of blanks becomes empty.
TEST(Parse, AnIdShownTwiceCountsOnceAndBroaderWordsMap) {
  std::vector<work::Candidate> shown{Cand("T-3", "a"), Cand("T-3", "a again"), Cand("T-4", "b")};
  Result<work::Judgment> got = Parse(
      R"({"judgments":[{"task":"T-4","label":"PART_OF","broader":" candidate "},)"
      R"({"task":"T-3","label":"different","broader":"DRAFT","sentence":"  "}]})",
      shown);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Labels, (std::vector<work::Label>{{"T-4", "part_of", "candidate", ""},
                                                   {"T-3", "different", "draft", ""}}));
}

// ---- the bound ----

runtimes::Choice StandIn(std::string name = "claude") {
  runtimes::Choice c;
  c.Name = std::move(name);
  // Nothing exists at this path. It fits only tests that bring their own runner, since ask itself
  // does not look at the executable.
  c.Exe = "/nonexistent/stand-in";
  return c;
}

// The real runner and the held fake, with one change: the child's context
// ends once the bound has passed and the child has recorded its call, so a
// loaded machine's slow start cannot let the bound pass before a child runs.
TEST_F(JudgeThroughFake, AHeldRuntimeIsLateAndItsChildIsKilled) {
  // A valid answer is set, so only the hold stands between this call and a success.
  claude_.Set("stdout", Envelope(R"({"judgments":[{"task":"T-3","label":"related"}]})"));
  claude_.Set("hold", "");
  struct Ran {
    Signal done;
    bool answered = false;
  };
  // Shared with the runner, because Judge returns while the runner may still be ending its child.
  auto ran = std::make_shared<Ran>();
  Config cfg;
  cfg.Timeout = 300 * kMillisecond;
  cfg.Run = [ran, fake = claude_, real = Exec(nullptr)](
                const Context& bounded, const runtimes::Choice& c, const std::string& model,
                const std::string& prompt) -> Result<std::string> {
    // Starts from Background, so the bound alone does not end the child; the relay passes the end
    // on once the call is recorded.
    ContextAndCancel child = WithCancel(Context::Background());
    std::thread relay([&] {
      bounded.Done().Wait();
      fake.WaitForCalls(1);
      child.cancel();
    });
    Result<std::string> got = real(child.ctx, c, model, prompt);
    // The relay refers to locals of this runner, so it must finish before they go out of scope.
    relay.join();
    ran->answered = static_cast<bool>(got);
    // Closed only after answered is written. The test waits for this signal before it reads the
    // flag, so the two threads never touch it at the same time.
    ran->done.Close();
    return got;
  };
  Result<work::Judgment> got =
      Judge(Context::Background(), ChoiceOf("claude", claude_), "p", {Cand("T-3", "x")}, cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unjudged: the model did not answer within 300ms");
  EXPECT_TRUE(Is(got.error(), ErrUnjudged));
  // The detail must still be found behind the "unjudged" wrapping.
  const LateError* late = As<LateError>(got.error());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->Limit, 300 * kMillisecond);
  // The fake holds for a minute: a runner done sooner ended its child.
  ASSERT_TRUE(ran->done.WaitFor(30 * kSecond));
  EXPECT_FALSE(ran->answered);
  EXPECT_TRUE(NoneAliveWithin30s(claude_.path()));
  ASSERT_EQ(claude_.Calls().size(), 1u);
}

// The caller cancels only after the fake has recorded its call, so the stop meets a running child.
// With a bound of 60 seconds, the stop and not the clock must end the wait, and the error must
// carry no LateError. Config names no runner, so the default one is used.
TEST_F(JudgeThroughFake, ACallerThatStopsGetsTheStoppedReason) {
  claude_.Set("hold", "");
  ContextAndCancel caller = WithCancel(Context::Background());
  std::thread stopper([&] {
    if (claude_.WaitForCalls(1)) caller.cancel();
  });
  Result<std::string> got =
      ask(caller.ctx, ChoiceOf("claude", claude_), "p", Config{.Timeout = 60 * kSecond});
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unjudged: the call was stopped: context canceled");
  EXPECT_TRUE(Is(got.error(), ErrUnjudged));
  EXPECT_EQ(As<LateError>(got.error()), nullptr);
  EXPECT_TRUE(NoneAliveWithin30s(claude_.path()));
}

// What a runner saw and did, shared with a worker that may outlive the test.
struct Held {
  // Closed by the test once ask has returned; until then the runner holds its answer back.
  Signal release;
  Signal finished;
};

TEST(Ask, AnAnswerAfterTheBoundIsNeverUsed) {
  auto held = std::make_shared<Held>();
  Config cfg;
  cfg.Timeout = 50 * kMillisecond;
  cfg.Run = [held](const Context& ctx, const runtimes::Choice&, const std::string&,
                   const std::string&) -> Result<std::string> {
    // Waits out the bound, then waits for the release as well. The answer is therefore later than
    // the 50 ms bound and the 250 ms grace together, and ask has to return without it.
    ctx.Done().Wait();
    held->release.Wait();
    held->finished.Close();
    return std::string(R"({"judgments":[]})");
  };
  Result<std::string> got = ask(Context::Background(), StandIn(), "p", cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unjudged: the model did not answer within 50ms");
  held->release.Close();
  // Lets the runner get past its last use of held before the test ends.
  held->finished.Wait();
}

// The cases marked after_bound return as soon as the context ends, so their result may meet ask in
// its first wait or in the grace. Both paths must give the same text: "nothing was started" keeps
// its reason, while "killed" is reported as late.
TEST(Ask, NothingStartedIsNotLateWithinTheGrace) {
  struct Case {
    const char* name;
    bool after_bound;
    Error err;
    const char* text;
  } cases[] = {
      {"not started, just after the bound", true, Error(supervise::kErrNotStarted),
       "unjudged: nothing was started"},
      {"not started, before the bound", false, Error(supervise::kErrNotStarted),
       "unjudged: nothing was started"},
      {"another failure, before the bound", false, Error(Code::kInternal, "exit status 3"),
       "unjudged: exit status 3"},
      {"another failure, after the bound", true, Error(Code::kInternal, "killed"),
       "unjudged: the model did not answer within 40ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // A bound of 60 seconds keeps the early failures clear of the deadline; 40 ms makes the late
    // ones quick.
    cfg.Timeout = c.after_bound ? 40 * kMillisecond : 60 * kSecond;
    // Copied for the lambda, so the worker does not refer to the loop's case.
    Error err = c.err;
    bool after = c.after_bound;
    cfg.Run = [err, after](const Context& ctx, const runtimes::Choice&, const std::string&,
                           const std::string&) -> Result<std::string> {
      if (after) ctx.Done().Wait();
      return Fail(err);
    };
    Result<std::string> got = ask(Context::Background(), StandIn(), "p", cfg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_TRUE(Is(got.error(), ErrUnjudged));
    // Wrapping must neither lose the not-started sentinel nor add it to other failures.
    EXPECT_EQ(Is(got.error(), supervise::kErrNotStarted), Is(c.err, supervise::kErrNotStarted));
  }
}

TEST(Ask, TheModelIsPickedPerRuntimeAndTheBoundReachesTheRunner) {
  struct Case {
    const char* runtime;
    const char* setting;
    const char* model;
  } cases[] = {{"claude", "", "haiku"},
               {"codex", "", "gpt-5.6-luna"},
               {"codex", "  opus\t", "opus"},
               {"claude", " sonnet ", "sonnet"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + "/" + c.setting);
    // Written on the worker's thread and read after ask returns. The delivery under the slot's
    // lock comes in between, so the values are complete by then.
    auto seen = std::make_shared<std::string>();
    auto left = std::make_shared<Duration>();
    Config cfg;
    cfg.Model = c.setting;
    cfg.Run = [seen, left](const Context& ctx, const runtimes::Choice&, const std::string& model,
                           const std::string& prompt) -> Result<std::string> {
      *seen = model;
      *left = *ctx.Deadline() - Now();
      return "answer to " + prompt;
    };
    Result<std::string> got = ask(Context::Background(), StandIn(c.runtime), "p", cfg);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "answer to p");
    EXPECT_EQ(*seen, c.model);
    // No Timeout is set, so the default of 60 seconds applies. The runner sees a little less than
    // that, and the lower limit of 50 leaves room for a slow start.
    EXPECT_GT(*left, 50 * kSecond);
    EXPECT_LE(*left, 60 * kSecond);
  }
  EXPECT_EQ(MakeLateError(kDefaultTimeout).text(), "the model did not answer within 1m0s");
}

}  // namespace
}  // namespace kesh::relatedwork
