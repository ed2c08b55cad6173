// `kesh step` and the step tool through the real binary, run inside a fake
// Claude Code whose session the hook registered with a real daemon.

#include "cli/messages/step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "testing/background.h"
#include "testing/git_repo.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// The output of each numbered command of the script, and its exit code.
struct Ran {
  std::string out;
  // No shell exit status is negative, so an unset code cannot pass for a real one.
  int code = -1;
};
// Cuts the script's output at the "@@rc=" markers. "step: x\n@@rc=0\n" gives the text "step: x\n"
// with code 0; text after the last marker is dropped.
std::vector<Ran> Split(const std::string& all) {
  std::vector<Ran> out;
  size_t start = 0;
  for (size_t end; (end = all.find("@@rc=", start)) != std::string::npos;) {
    // Relies on the newline that echo writes after the code; the next command's output starts
    // right behind it.
    const size_t nl = all.find('\n', end);
    Ran r;
    r.out = all.substr(start, end - start);
    // Five is the length of "@@rc=". With the marker at 10 and the newline at 16, one digit is
    // read from position 15.
    r.code = std::stoi(all.substr(end + 5, nl - end - 5));
    out.push_back(std::move(r));
    start = nl + 1;
  }
  return out;
}

// Builds one request per line. args is spliced in as it stands, so it must be a JSON object
// without a raw line break.
std::string ToolCall(int id, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"step","arguments":)" + args + "}}\n";
}

// Runs a whole session in order: a plan is stored, a script of commands is written, the fake
// runtime is started and its session awaited, and then the script is let go. The commands share
// one session's record, so later expectations depend on what earlier commands left behind.
TEST(StepVerb, AFakeClaudeStatesItsStepPlanAndTicks) {
  Home h;
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  std::unique_ptr<testing::Background>& daemon = serving.daemon;
  e2e::SessionsWatcher& watcher = *serving.watcher;
  const std::string repo = h.home() + "/shop";
  testing::InitRepo(repo);
  // Single quotes keep a binary path with spaces as one word in the shell script.
  const std::string k = "'" KESH_BINARY "'";
  // The plan the step serves, held by the machine's work board.
  std::string plan_id;
  {
    auto store = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(store) << store.error().text();
    auto plan = (*store)->Capabilities().plans->CreatePlan(
        Context::Background(),
        work::CreatePlanReq{.Title = "Tidy", .Repository = "remote:github.com/acme/shop",
                            .Session = "ses_000000000001", .Agent = "mirel"});
    ASSERT_TRUE(plan) << plan.error().text();
    plan_id = plan->ID;
    // Closed before any command runs; from here on the test needs just the plan's id.
    ASSERT_TRUE((*store)->core().Close());
  }
  // Each command's output (both streams) is followed by its exit code.
  const std::vector<std::string> commands = {
      k + " step 'build the parser'",
      k + " step --eta +20m",
      k + " step write tests",
      "printf 'a one\\nb two\\nc three\\n' | " + k + " step --plan",
      "printf 'a one\\nb two\\nc three\\n' | " + k + " step --plan",
      k + " step --done tests green",
      k + " step --serving " + plan_id + " 'serving the plan'",
      k + " step --eta 25:00 'late work'",
      k + " step 'late work' --eta --",
      k + " step --part aaaaaaaaaaaaaaaaaaaaaaaaa 'too long a key'",
      k + " step --nope",
      k + " step",
      k + " mcp < '" + h.home() + "/tool.jsonl'",
      k + " step --for ' codex-child:/root/worker ' 'reading the parser'",
  };
  // If the cd fails, no marker is printed, and the check on the number of results fails.
  std::string script = "cd '" + repo + "' || exit 9\n";
  // Merging the streams puts refusals into the captured text. For a piped command $? is the status
  // of kesh, the last one in the pipe.
  for (const std::string& c : commands) script += c + " 2>&1; echo \"@@rc=$?\"\n";
  testing::WriteFile(h.home() + "/steps.sh", script);
  const e2e::FakeRuntime claude = e2e::WriteFakeRuntime(
      h, "claude", "cc-step-1", repo, "exec /bin/sh '" + h.home() + "/steps.sh'\n");
  testing::Background fake({claude.path}, h.Env());
  auto seen = watcher.WaitSession("cc-step-1", nullptr, 10 * kSecond);
  ASSERT_TRUE(seen) << fake.Err() << daemon->Err();
  // The id is known just now, and both the helper's record and the expected texts need it.
  const std::string ses = seen->row.id.str();

  // A helper started in the background 11 minutes ago with no plan.
  {
    auto s = outputs::Store::Open(h.state());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->Update([&](outputs::State& st) {
      outputs::SpawnRecord r;
      r.Receipt = "toolu_helper1";
      r.Parent = ses;
      // The tool's reply is checked for "11 minutes ago", so this age and that text must change
      // together.
      r.At = Now() - std::chrono::minutes(11);
      r.Background = true;
      r.Brief = "look into the flaky test";
      // The map may be absent in a fresh state and has to exist before it is written through.
      if (!st.Spawns) st.Spawns.emplace();
      (*st.Spawns)[r.Receipt] = std::make_shared<outputs::SpawnRecord>(r);
      st.Mark("spawns", r.Receipt);
    }));
    (void)(*s)->Close();
  }
  // Three calls: a plan with a part, an ETA alone, and a part alone, of which the last must be
  // refused. The raw strings keep \n as a JSON escape, so each request stays on one line.
  testing::WriteFile(h.home() + "/tool.jsonl",
                     e2e::kMCPInitialize + ToolCall(1, R"({"plan":"a one\nb two","part":"b"})") +
                         ToolCall(2, R"({"eta":"+30m"})") + ToolCall(3, R"({"part":"b"})"));
  // Must follow the helper's record and tool.jsonl, because the script's commands use both.
  claude.Go();
  std::optional<int> code = fake.Wait(60 * kSecond);
  ASSERT_TRUE(code.has_value());
  // The script ends with an echo, so it exits 0 even when commands in it fail; their own codes are
  // checked below.
  EXPECT_EQ(*code, 0) << fake.Err();
  const std::vector<Ran> ran = Split(fake.Out());
  // Guards the fixed indexes used from here on.
  ASSERT_EQ(ran.size(), commands.size()) << fake.Out();
  const std::string where = "\n  recorded for session " + ses + " (process_tree)\n";
  const std::string no_eta =
      "\n  no ETA given — say by when: eta HH:MM (or +20m), so your owner knows when to check "
      "back.";

  EXPECT_EQ(ran[0].code, 0);
  EXPECT_TRUE(ran[0].out.starts_with("step: build the parser" + no_eta + where)) << ran[0].out;
  EXPECT_TRUE(ran[1].out.starts_with("ETA set for the step: build the parser · ETA "))
      << ran[1].out;
  // The ETA set by the command before must be gone, since a new step without one drops it.
  EXPECT_EQ(ran[2].out.find(" · ETA "), std::string::npos) << ran[2].out;
  EXPECT_TRUE(ran[2].out.starts_with("step: write tests" + no_eta + where)) << ran[2].out;
  EXPECT_TRUE(ran[3].out.starts_with("plan declared: 3 parts" + where)) << ran[3].out;
  // The same three lines sent twice count as no change.
  EXPECT_TRUE(ran[4].out.starts_with("plan unchanged: 3 parts" + where)) << ran[4].out;
  // The key tests is not among the declared parts a, b and c, yet the tick is accepted.
  EXPECT_TRUE(ran[5].out.starts_with("part tests ticked" + where)) << ran[5].out;
  EXPECT_TRUE(ran[6].out.starts_with("step: serving the plan · serving " + plan_id + no_eta + where))
      << ran[6].out;
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(ran[i].code, 0) << i << ": " << ran[i].out;

  // The hour 25 is a well-formed flag value, so it passes the parser and is refused later, with 1
  // and not 2.
  EXPECT_EQ(ran[7].code, 1);
  EXPECT_TRUE(ran[7].out.starts_with("kesh step: ")) << ran[7].out;
  EXPECT_EQ(ran[8].code, 2);
  EXPECT_EQ(ran[8].out, "kesh step: --eta cannot take -- as its value; nothing was recorded\n");
  // The key has 25 letters, one more than the usage allows.
  EXPECT_EQ(ran[9].code, 1);
  EXPECT_TRUE(ran[9].out.starts_with("kesh step: ")) << ran[9].out;
  EXPECT_EQ(ran[10].code, 2);
  EXPECT_EQ(ran[10].out, "kesh step: flag provided but not defined: --nope\nRun \"kesh step --help\" for the usage.\n");
  EXPECT_EQ(ran[11].code, 2);
  EXPECT_EQ(ran[11].out, "kesh step: missing what the run is doing now\nRun \"kesh step --help\" for the usage.\n");

  // The tool, from a tool server the same session runs.
  EXPECT_EQ(ran[12].code, 0) << ran[12].out;
  const std::string& tool = ran[12].out;
  // The reply is JSON, so its line break appears as a backslash and an n. Two parts replace the
  // three declared earlier, hence "changed".
  EXPECT_NE(tool.find("plan changed: 2 parts\\n  recorded for session " + ses), std::string::npos)
      << tool;
  EXPECT_NE(tool.find("It shows on the agent page, beside what Kesh observes."),
            std::string::npos);
  EXPECT_NE(tool.find("Kesh cannot see a plan for 1 helper started in the background 11 minutes "
                      "ago (run toolu_helper1)."),
            std::string::npos)
      << tool;
  // The step from command 6 is still current: the refused commands after it must not have replaced
  // it.
  EXPECT_NE(tool.find("ETA set for the step: serving the plan"), std::string::npos) << tool;
  EXPECT_NE(tool.find("Call it again when the work changes phase."), std::string::npos);
  // A part alone is no statement for the tool.
  EXPECT_NE(tool.find(R"x("text":"step needs one line saying what you are doing now (or `plan`, )x"
                      R"x(or `done`)","type":"text"}],"isError":true}})x"),
            std::string::npos)
      << tool;
  // The first and last match being the same proves that exactly one of the three calls failed.
  EXPECT_EQ(tool.find(R"("isError":true)"), tool.rfind(R"("isError":true)")) << tool;

  // A helper named by its agent path, padded and prefixed, is that path's.
  EXPECT_EQ(ran[13].code, 0) << ran[13].out;
  EXPECT_NE(ran[13].out.find("recorded for the Codex helper at /root/worker, written by its launcher"),
            std::string::npos)
      << ran[13].out;

  // The record as the store keeps it, and its JSON keys.
  auto reader = outputs::Store::NewReader(h.state());
  auto snap = reader->Snapshot();
  ASSERT_TRUE(snap->Steps);
  auto it = snap->Steps->find(ses);
  ASSERT_NE(it, snap->Steps->end());
  const outputs::StepRecord& rec = *it->second;
  EXPECT_EQ(rec.Text, "serving the plan");
  // The refused third call named b as well, so this also shows that a refusal stores nothing.
  EXPECT_EQ(rec.Part, "") << "a plan call drops the part";
  EXPECT_EQ(rec.Serving, plan_id);
  EXPECT_EQ(rec.By, "stated");
  ASSERT_TRUE(rec.Plan);
  EXPECT_EQ(rec.Plan->Text, "a one\nb two");
  // The tick outlives the replacement of the plan it was made under.
  ASSERT_EQ(rec.Done.size(), 1u);
  EXPECT_EQ(rec.Done[0].Note, "green");
  // The helper's step has its own key, built from the launching session and the agent path, so it
  // does not overwrite the launcher's step.
  auto helper = snap->Steps->find("codex-path:" + ses + ":/root/worker");
  ASSERT_NE(helper, snap->Steps->end());
  EXPECT_EQ(helper->second->Text, "reading the parser");
  auto json = reader->ExportJSON();
  ASSERT_TRUE(json) << json.error().text();
  // Looks for the keys anywhere in the export, not in one particular record.
  for (const char* key : {"\"text\"", "\"at\"", "\"done\"", "\"plan\"", "\"since\"",
                          "\"by\"", "\"serving\"", "\"changed_at\"", "\"note\""}) {
    EXPECT_NE(json->find(key), std::string::npos) << key;
  }
  (void)reader->Close();
  e2e::StopAndExpectDrain(*daemon);
}

TEST(StepFlags, FlagsAndWordsMixInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::string eta;
  };
  const std::vector<Case> cases = {
      {{"--eta", "10:00", "build", "it"}, {"build", "it"}, "10:00"},
      {{"build", "--eta", "10:00", "it"}, {"build", "it"}, "10:00"},
      {{"build", "it", "--eta=10:00"}, {"build", "it"}, "10:00"},
      {{"build", "--", "--eta", "10:00"}, {"build", "--eta", "10:00"}, ""},
  };
  for (const Case& c : cases) {
    // Flag values persist between Parse calls, so each case gets a fresh set.
    FlagSet flags("step", nullptr);
    std::string* eta = flags.String("eta", "", "");
    auto words = ParseFlagsAnywhere(flags, c.args, {{"eta", eta}});
    ASSERT_TRUE(words) << words.error().text();
    EXPECT_EQ(*words, c.words);
    EXPECT_EQ(*eta, c.eta);
  }
  FlagSet flags("step", nullptr);
  std::string* eta = flags.String("eta", "", "");
  // The second pass consumes --eta with "--" as its value; no word is left, and the check on
  // values refuses it.
  auto dash = ParseFlagsAnywhere(flags, {"w", "--eta", "--"}, {{"eta", eta}});
  ASSERT_FALSE(dash);
  EXPECT_TRUE(Is(dash.error(), ErrDashDashValue));
  EXPECT_EQ(dash.error().text(), "--eta cannot take -- as its value");
}

}  // namespace
}  // namespace kesh::cli
