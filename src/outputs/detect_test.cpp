#include "outputs/detect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/json_record.h"
#include "outputs/state/references.h"
#include "outputs/state/state_ops.h"
#include "wire/transcript.h"

namespace kesh::outputs {
namespace {

constexpr const char* kSession = "sess-1";
constexpr const char* kCwd = "/w/app";

std::vector<wire::TxEvent> Spine(const std::string& name) {
  std::ifstream in(std::string(KESH_OUTPUTS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  Result<std::vector<wire::TxEvent>> events = json::Decode<std::vector<wire::TxEvent>>(ss.str());
  EXPECT_TRUE(events) << name << ": " << (events ? "" : events.error().text());
  return events ? *events : std::vector<wire::TxEvent>{};
}

// A row as the golden lists give it.
struct Row {
  std::string kind;
  std::string ref;
  std::string tool_call_id;
  int64_t inner = 0;
  std::string rule;
  friend bool operator==(const Row&, const Row&) = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.kind << " " << r.ref << " " << r.tool_call_id << "#" << r.inner << " " << r.rule << "}";
}

std::vector<Row> Rows(const Detection& d) {
  std::vector<Row> out;
  for (const Detected& r : d.Detected) out.push_back({r.Kind, r.Ref, r.ToolCallID, r.InnerCall, r.Rule});
  return out;
}

Time At(int second) { return FromCivil(2026, 3, 2, 10, 0, second); }

TEST(DetectWith, FixtureSpines) {
  struct Case {
    const char* file;
    std::vector<Row> rows;
    std::function<void(const Detection&)> more;
  };
  const std::string pr = "https://github.com/octo/app/pull/";
  const Case cases[] = {
      {"detect_files.json",
       {{"file", "/w/app/notes/plan.md", "toolu_w1"}, {"file", "/w/app/main.go", ""}, {"file", "/w/app/old.go", ""}},
       [](const Detection& d) {
         EXPECT_EQ(d.Detected[0].Detail, "written by a Write tool call");
         EXPECT_EQ(d.Detected[1].Tool, "patch_apply");
         EXPECT_EQ(d.Detected[1].Detail, "the runtime reported this file changed when the patch was applied");
         EXPECT_EQ(d.Detected[0].ID, ID(Resolve(kCwd, "/w/app/notes/plan.md")));
         EXPECT_EQ(d.LastSeq, 5);
       }},
      {"detect_commits.json", {{"commit", "1a2b3c4", "toolu_c1"}}, nullptr},
      {"detect_creates.json",
       {{"pull_request", pr + "5", "toolu_p1"}, {"pull_request", pr + "7", "toolu_p3"}, {"pull_request", pr + "8", "toolu_p3"}},
       [](const Detection& d) {
         EXPECT_TRUE(d.PRPending.empty());  // the piped create printed an address
         EXPECT_EQ(d.Detected[0].Detail, "the `gh pr create` call in this session returned this URL");
       }},
      {"detect_background_create.json", {{"pull_request", pr + "21", "toolu_b1", 0, "pr_correlated"}},
       [](const Detection& d) {
         ASSERT_EQ(d.PRPending.size(), 1u);
         const PendingPRCreate& p = d.PRPending[0];
         EXPECT_EQ(p.TaskID, "bash_1");
         EXPECT_EQ(p.OutputFile, "/tmp/tasks/bash_1.output");
         EXPECT_EQ(p.Outcome, "minted");
         EXPECT_EQ(p.URL, "https://github.com/octo/app/pull/21");
         EXPECT_EQ(p.ResultAt, At(2));
         EXPECT_EQ(d.Detected[0].At, At(1));  // the create's own call
       }},
      {"detect_shared_output.json", {},
       [](const Detection& d) {
         ASSERT_EQ(d.PRPending.size(), 2u);
         for (const PendingPRCreate& p : d.PRPending) EXPECT_EQ(p.Outcome, "");
       }},
      {"detect_agents_goals.json", {},
       [](const Detection& d) {
         ASSERT_EQ(d.Spawns.size(), 1u);
         const DetectSpawn& s = d.Spawns[0];
         EXPECT_TRUE(s.Background);
         EXPECT_EQ(s.Type, "code-reviewer");
         EXPECT_EQ(s.Step, "Review the change");
         EXPECT_EQ(s.Thread, "a77");
         EXPECT_EQ(s.EndedAt, At(3));
         ASSERT_EQ(d.SpawnEnds.size(), 1u);
         EXPECT_TRUE(d.SpawnEnds[0].Finished);
         EXPECT_EQ(d.SpawnEnds[0].OutputFile, "/tmp/a77.out");
         EXPECT_EQ(d.SubagentRuns, (std::map<std::string, int64_t>{{"code-reviewer", 1}}));
         ASSERT_EQ(d.Claims.size(), 1u);
         EXPECT_EQ(d.Claims[0], (Claim{"cart-00ff11", "kg-abc1234", kSession, "reach", "toolu_g1", At(4)}));
         EXPECT_EQ(d.ActivityTool, "Bash");
         EXPECT_EQ(d.ActivityTarget, "echo kesh goal reach kg-abc1234");
       }},
      {"detect_codex_yield.json", {{"pull_request", pr + "31", "call_x1", 0, "pr_correlated"}},
       [](const Detection& d) {
         ASSERT_EQ(d.PRPending.size(), 1u);
         EXPECT_EQ(d.PRPending[0].ProcessID, "42");
         EXPECT_EQ(d.PRPending[0].EndStatus, "completed");
         EXPECT_EQ(d.PRPending[0].Outcome, "minted");
       }},
      {"detect_codex_reuse_exit.json", {},
       [](const Detection& d) {
         ASSERT_EQ(d.PRPending.size(), 2u);
         EXPECT_EQ(d.PRPending[0].ToolCallID, "call_y1");
         EXPECT_TRUE(d.PRPending[0].ProcessClosed);
         const PendingPRCreate& z = d.PRPending[1];
         EXPECT_EQ(z.Head, "z");
         EXPECT_EQ(z.EndStatus, "exited 1");
         EXPECT_EQ(z.Outcome, "ended_unsuccessfully");
         EXPECT_EQ(z.OutcomeDetail, "the process exited with code 1, and a call that failed produced nothing");
       }},
      {"wrapper_single_create.json", {{"pull_request", "https://github.com/octo/app/pull/12", "call_W1", 1, "pr_exec_command"}},
       nullptr},
      {"detect_codex_spawn_shell.json", {{"commit", "abc1234", "call_sh1"}},
       [](const Detection& d) {
         ASSERT_EQ(d.Spawns.size(), 1u);
         EXPECT_EQ(d.Spawns[0].Brief, "fix-the-bug");
         EXPECT_EQ(d.Spawns[0].Type, "worker");
         EXPECT_EQ(d.Spawns[0].Thread, "agent-9");
         EXPECT_EQ(d.Spawns[0].ChildPath, "/root/fix-the-bug");
         EXPECT_TRUE(d.Spawns[0].Codex);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<wire::TxEvent> events = Spine(c.file);
    ASSERT_FALSE(events.empty());
    const Detection d = DetectWith(kSession, kCwd, events, {});
    EXPECT_EQ(Rows(d), c.rows);
    if (c.more) c.more(d);
  }
}

wire::TxEvent Call(int64_t seq, std::string id, std::string name, std::string input) {
  wire::TxEvent e;
  e.seq = seq;
  e.at = At(static_cast<int>(seq));
  e.kind = "tool_call";
  e.tool = wire::TxTool{.name = std::move(name), .input = json::Raw{std::move(input)}, .tool_use_id = std::move(id)};
  return e;
}

wire::TxEvent Answer(int64_t seq, std::string id, std::string output, bool ok = true) {
  wire::TxEvent e;
  e.seq = seq;
  e.at = At(static_cast<int>(seq));
  e.kind = "tool_result";
  e.result = wire::TxResult{.ok = ok, .output = std::move(output), .tool_use_id = std::move(id)};
  return e;
}

TEST(DetectWith, TheCursorWaitsForACallsResult) {
  EXPECT_EQ(DetectWith(kSession, kCwd, {}, {}).LastSeq, -1);
  const std::vector<wire::TxEvent> events = {
      Call(1, "t1", "Write", R"({"file_path":"a.txt"})"), Answer(2, "t1", "ok"),
      Call(3, "t2", "Bash", R"({"command":"sleep 100"})"),  // still running
      Call(4, "", "Write", R"({"file_path":"b.txt"})"),      // no id: never waited for
      Call(5, "t3", "Write", R"({"file_path":"c.txt"})"), Answer(6, "t3", "ok")};
  const Detection d = DetectWith(kSession, kCwd, events, {});
  EXPECT_EQ(d.LastSeq, 2);
  EXPECT_EQ(d.LastAt, At(2));
  EXPECT_EQ(d.Detected.size(), 3u);  // later events still give rows

  // Read again from the cursor: the same rows with the same ids.
  const std::vector<wire::TxEvent> again(events.begin() + 2, events.end());
  const Detection d2 = DetectWith(kSession, kCwd, again, {});
  ASSERT_EQ(d2.Detected.size(), 2u);
  EXPECT_EQ(d2.Detected[0], d.Detected[1]);
  EXPECT_EQ(d2.Detected[1], d.Detected[2]);
  EXPECT_EQ(d2.LastSeq, -1);  // nothing may pass the waiting call

  const Detection no_id = DetectWith(kSession, kCwd, {Call(1, "", "Bash", R"({"command":"ls"})"), Call(2, "x", "Write", R"({"file_path":"/a"})"), Answer(3, "x", "")}, {});
  EXPECT_EQ(no_id.LastSeq, 3);
}

TEST(DetectWith, ANoURLCreateThatFailedIsHeldAsFailed) {
  const Detection d = DetectWith(kSession, kCwd,
                                 {Call(1, "t1", "Bash", R"({"command":"gh pr create --fill"})"),
                                  [] {
                                    wire::TxEvent e = Answer(2, "t1", "could not create\n", false);
                                    e.result->error_stated = true;
                                    return e;
                                  }()},
                                 {});
  ASSERT_EQ(d.PRPending.size(), 1u);
  EXPECT_EQ(d.PRPending[0].ResultKind, "no_url");
  EXPECT_EQ(d.PRPending[0].EndStatus, "failed");
  EXPECT_EQ(d.PRPending[0].OutcomeDetail,
            "the create wrapper reported failure; no child completion or pull request is proven");
  EXPECT_EQ(d.PRPending[0].ResultAt, At(2));
}

TEST(DetectWith, HeldCreatesAreMintedByALaterReadAndOthersSessionsIgnored) {
  PendingPRCreate held;
  held.Session = kSession;
  held.ToolCallID = "old";
  held.At = At(0);
  held.TaskID = "bash_9";
  PendingPRCreate other = held;
  other.Session = "someone-else";
  const Detection d = DetectWith(kSession, kCwd,
                                 {Call(1, "r1", "TaskOutput", R"({"TASK_ID":"bash_9"})"),
                                  Answer(2, "r1", "https://github.com/octo/app/pull/77")},
                                 {held, other});
  ASSERT_EQ(d.PRPending.size(), 1u);
  EXPECT_EQ(d.PRPending[0].Session, kSession);
  EXPECT_EQ(d.PRPending[0].Outcome, "minted");
  ASSERT_EQ(d.Detected.size(), 1u);
  EXPECT_EQ(d.Detected[0].ToolCallID, "old");
  EXPECT_EQ(held.Outcome, "");  // the caller's copy is untouched
}

TEST(DetectReaders, InputsTargetsAndClaims) {
  EXPECT_EQ(FilePathOf(json::Raw{R"({"PATH":"x","notebook_path":"y"})"}), "x");
  EXPECT_EQ(CommandOf(json::Raw{R"({"Cmd":"ls"})"}), "ls");
  EXPECT_EQ(CommandOf(json::Raw{R"("echo hi")"}), "echo hi");
  EXPECT_EQ(CommandOf(json::Raw{R"({"command":["ls"]})"}), "");
  EXPECT_EQ(SubagentTypeOf(json::Raw{R"({"subagent_type":" x "})"}), "x");

  const std::string long_cmd = "echo " + std::string(100, 'a');
  const std::string target = ActivityTarget("Bash", json::Raw{"{\"command\":\"" + long_cmd + "\"}"});
  EXPECT_EQ(target, long_cmd.substr(0, 72) + "…");
  EXPECT_EQ(ActivityTarget("Grep", json::Raw{R"({"pattern":"  a   b  ","description":"d"})"}), "a b");
  EXPECT_EQ(ActivityTarget("Task", json::Raw{R"({"subagent_type":"rev","command":"x"})"}), "rev");
  EXPECT_EQ(ActivityTarget("X", json::Raw{"not json"}), "");

  struct ClaimCase {
    const char* command;
    std::string want;
  };
  const ClaimCase claims[] = {
      {"kesh goal start kg-1", "goal:start"},
      {"cd /w && /usr/local/bin/kesh goals create x", "goal:create"},
      {"true; kesh goal abandon kg-1", "goal:abandon"},
      {"echo kesh goal reach kg-1", ""},
      {"kesh goal list now", ""},
      {"kesh goal", ""},
  };
  for (const ClaimCase& c : claims)
    EXPECT_EQ(CartAct("Bash", json::Raw{std::string(R"({"command":")") + c.command + "\"}"}), c.want) << c.command;

  EXPECT_TRUE(SealedCodexMessage("gAAAAABxyz"));
  EXPECT_TRUE(SealedCodexMessage("gAAAAA"));
  EXPECT_FALSE(SealedCodexMessage("gAAAA"));
  EXPECT_FALSE(SealedCodexMessage("gAAAAAB xyz"));
  EXPECT_FALSE(SealedCodexMessage("please fix"));

  std::optional<PlanSave> p = PlanSaveIn("saved plan to ledger: /w/ledger/my-plan/\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Slug, "my-plan");
  EXPECT_EQ(p->Dir, "/w/ledger/my-plan");
  p = PlanSaveIn("next: mo plan review other.plan");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Slug, "other.plan");
  EXPECT_EQ(p->Dir, "");
  EXPECT_FALSE(PlanSaveIn("nothing"));

  EXPECT_TRUE(OnlyPrintedAddresses("https://github.com/o/r/pull/1\nhttps://github.com/o/r/pull/2\n"));
  EXPECT_FALSE(OnlyPrintedAddresses("see https://github.com/o/r/pull/1\n"));
  EXPECT_FALSE(OnlyPrintedAddresses("a pull request already exists: https://github.com/o/r/pull/1"));

  EXPECT_EQ(AnnounceKey({.Session = "s", .ToolCallID = "t"}), "t");
  EXPECT_EQ(AnnounceKey({.Session = "s", .At = FromUnix(1, 500'000'000)}), "s@1970-01-01T00:00:01.5Z");
}

}  // namespace
}  // namespace kesh::outputs
