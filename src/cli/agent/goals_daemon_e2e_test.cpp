// Session goals through the real daemon: live sessions made by the verb
// tests' fake runtime (whose process stays alive), real transcripts under
// the test's own transcript folders, and the compiled model stand-in
// reached through KESH_CLAUDE and KESH_CODEX; read back with `kesh sessions
// --json` and the health topic the daemon publishes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "registry/store.h"
#include "runtimes/testing/fake_runtime.h"
#include "store/db.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli::e2e {
namespace {

using kesh::testing::WriteFile;

// The limit handed to both topic waits, for session goals and for the health card's line. Their
// callbacks return true once the wanted data is there.
constexpr Duration kGoalWait = 60 * kSecond;
// The first line of the fake claude's answer. The fixture sends a second line after it, so
// comparing a goal with this text also checks that the extra line was dropped.
constexpr std::string_view kGoalText = "Fixing the importer's trailing-comma bug";

// Builds the JSON result a model call prints. The text goes through Quote, so a line break in it
// stays inside the JSON string; the session id is spliced in as it is and must need no escaping.
std::string ClaudeSays(std::string_view text, std::string_view session) {
  return R"({"type":"result","subtype":"success","is_error":false,"result":)" + Quote(text) +
         R"(,"session_id":")" + std::string(session) + R"("})";
}

// One transcript line. content is raw JSON, not plain text, so a caller passes either a quoted
// string or an array of blocks. type serves as both the record type and the message role, and the
// closing newline lets turns be joined with +.
std::string ClaudeTurn(const std::string& native, std::string_view type, std::string_view content,
                       bool sidechain = false) {
  return R"({"type":")" + std::string(type) + R"(","sessionId":")" + native +
         R"(","timestamp":"2026-05-01T10:00:00Z","isSidechain":)" + (sidechain ? "true" : "false") +
         R"(,"message":{"role":")" + std::string(type) + R"(","content":)" + std::string(content) + "}}\n";
}

// The conversation of the first claim: a question, an answer, a sidechain
// line and a tool result (neither of which may reach the model).
std::string ImporterTranscript(const std::string& native) {
  // Both lines that must be left out carry the type "user", like the real question, so filtering
  // by role would not be enough. Their capitalised words occur nowhere else, which lets a test
  // search the prompt for them.
  return ClaudeTurn(native, "user", R"("The CSV importer fails on a trailing comma; please fix it")") +
         ClaudeTurn(native, "assistant", R"([{"type":"text","text":"I will look at the importer."}])") +
         ClaudeTurn(native, "user", R"("SIDECHAIN-WORDS from a sub-agent")", true) +
         ClaudeTurn(native, "user",
                    R"([{"type":"tool_result","tool_use_id":"t1","content":"TOOL-RESULT-WORDS"}])") +
         ClaudeTurn(native, "assistant",
                    R"([{"type":"text","text":"Found it: the split keeps an empty last field."}])");
}

std::string CodexTranscript() {
  // The id in the meta line is the same for each session that uses this text; the session's own
  // native id goes into the file name that Live builds.
  return R"({"type":"session_meta","payload":{"id":"cx-rollout"}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"add a --json flag to the exporter"}]}})"
         "\n";
}

// A state folder with transcript folders of its own, the model stand-ins
// behind wrappers (which answer the usage and sign-in checks themselves,
// so the stand-ins see only model calls), and live sessions.
class GoalsDaemon : public ::testing::Test {
 protected:
  // The paths come from h_ and tools_, which are declared before the members built from them.
  // Everything a daemon reads at start, such as folders, wrappers and the usage file, is in place
  // before a test calls Start.
  GoalsDaemon()
      : projects_(h_.home() + "/claude-projects"),
        rollouts_(h_.home() + "/codex-sessions"),
        claude_(tools_.Sub("fake-claude"), "claude"),
        codex_(tools_.Sub("fake-codex"), "codex") {
    std::filesystem::create_directories(projects_ + "/importer");
    std::filesystem::create_directories(rollouts_ + "/2026/05/01");
    claude_bin_ = tools_.Sub("bin/claude");
    codex_bin_ = tools_.Sub("bin/codex");
    // Looks for /usage among the arguments and answers it with a blank line and status 0. Other
    // calls are handed over with exec, so the fake sees the same arguments and stdin and its exit
    // status comes back unchanged. Without this, usage checks would add to the call counts the
    // tests compare.
    WriteFile(claude_bin_, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = /usage ] && { printf '  \\n'; exit 0; }; "
                           "done\nexec '" + claude_.path() + "' \"$@\"\n");
    // Passes on a call whose first argument is exec; others, such as a sign-in check, end with
    // status 1 and leave no recorded call.
    WriteFile(codex_bin_, "#!/bin/sh\n[ \"$1\" = exec ] || exit 1\nexec '" + codex_.path() + "' \"$@\"\n");
    EXPECT_EQ(::chmod(claude_bin_.c_str(), 0755), 0);
    EXPECT_EQ(::chmod(codex_bin_.c_str(), 0755), 0);
    // goal-child-1 is the session id of the model call itself, not of a session under test; the
    // registry test looks it up afterwards.
    claude_.Set("stdout", ClaudeSays(std::string(kGoalText) + "\nand a second line", "goal-child-1"));
    // The trailing newline is deliberate input: the goal is expected without it.
    codex_.Set("last_message", "Adding a JSON flag to the exporter\n");
    std::filesystem::create_directories(h_.home() + "/work");
    // A Claude usage reading, without which the Claude Code card carries no
    // notes.
    WriteFile(h_.home() + "/.claude.json",
              R"({"cachedUsageUtilization":{"fetchedAtMs":)" + std::to_string(UnixMilli(Now())) +
                  R"(,"utilization":{"limits":[{"kind":"session","percent":12,"resets_at":")" +
                  FormatRFC3339(Now() + 3 * kHour) + R"("}]}}})");
  }

  // Used for the daemon, the fake sessions and the one-shot verbs, so they agree on binaries and
  // transcript folders. extra is added at the end and holds what one test changes, such as
  // KESH_GOALS=off.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"KESH_CLAUDE=" + claude_bin_, "KESH_CODEX=" + codex_bin_,
                                    "KESH_CLAUDE_PROJECTS=" + projects_, "KESH_CODEX_SESSIONS=" + rollouts_,
                                    "KESH_TEST_GOALS_TICK=200ms"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Call this before Live, which waits through watcher_. A second call replaces the watcher, so it
  // follows the new daemon's socket. Checks here are EXPECT because gtest's ASSERT needs a
  // function returning void.
  std::unique_ptr<Background> Start(std::vector<std::string> extra = {}) {
    auto d = h_.Daemon({}, Env(std::move(extra)));
    // The watcher connects to the socket, so the daemon must have reported that it is serving
    // first.
    EXPECT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
    watcher_ = std::make_unique<SessionsWatcher>(h_.socket());
    return d;
  }
  // A live session of `runtime` ("claude" or "codex") whose transcript
  // holds text.
  std::string Live(std::string_view runtime, const std::string& native, const std::string& text) {
    // For example, codex with cx-model-1 gives rollouts_/2026/05/01/rollout-cx-model-1.jsonl, and
    // claude with cc-goal-1 gives projects_/importer/cc-goal-1.jsonl.
    const std::string path = runtime == "codex" ? rollouts_ + "/2026/05/01/rollout-" + native + ".jsonl"
                                                : projects_ + "/importer/" + native + ".jsonl";
    // The transcript exists before the process that names it starts. The returned path lets a test
    // write more to it later.
    WriteFile(path, text);
    FakeRuntime f = WriteFakeRuntime(h_, runtime, native, h_.home() + "/work", "", "", path);
    // The process object is kept in live_ so the session stays alive after this function returns,
    // also across a daemon restart.
    live_.push_back(std::make_unique<Background>(std::vector<std::string>{f.path}, h_.Env(Env())));
    EXPECT_TRUE(watcher_->WaitSession(native, nullptr, 20 * kSecond)) << live_.back()->Err();
    return path;
  }
  // The rows of the sessions once each shows a goal, from a subscription
  // of its own (its snapshot holds what was published before it).
  std::map<std::string, wire::Session> WaitGoals(const std::vector<std::string>& natives) {
    // Rows gather over several publications, so two goals need not arrive in the same one; a later
    // row for the same session replaces the earlier. If time runs out the map holds what was
    // found, and callers test it with contains.
    std::map<std::string, wire::Session> got;
    auto c = testing::SocketClient::Connect(h_.socket());
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return got;
    }
    c->Send(R"({"type":"subscribe","topics":["sessions"],"client":"e2e"})");
    ReadTopic(*c, "sessions", kGoalWait, [&](const std::string& data) {
      auto ses = json::Decode<wire::Sessions>(data);
      if (!ses) return false;
      for (const wire::Session& row : ses->sessions)
        if (!row.rare->goal.empty()) got[row.key.native_session_id.str()] = row;
      return std::all_of(natives.begin(), natives.end(), [&](const std::string& n) { return got.contains(n); });
    });
    return got;
  }
  bool WaitGoal(const std::string& native) { return WaitGoals({native}).contains(native); }
  // The session's row as `kesh sessions --json` prints it.
  std::optional<wire::Session> Printed(const std::string& native, std::vector<std::string> extra = {}) {
    testing::ProgramResult r = h_.Kesh({"sessions", "--json", "--no-refresh"}, "", Env(std::move(extra)));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto env = wire::DecodeLine<wire::Envelope>(TrimSpace(r.out));
    EXPECT_TRUE(env) << r.out;
    if (!env) return std::nullopt;
    auto ses = json::Decode<wire::Sessions>(env->data.bytes);
    EXPECT_TRUE(ses) << r.out;
    if (!ses) return std::nullopt;
    for (const wire::Session& s : ses->sessions)
      if (s.key.native_session_id == native) return s;
    return std::nullopt;
  }
  // The goals line of a card of the published health topic once it passes
  // want.
  std::string WaitGoalsLine(std::string_view card, const std::function<bool(const std::string&)>& want) {
    auto c = testing::SocketClient::Connect(h_.socket());
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return "";
    }
    c->Send(R"({"type":"subscribe","topics":["health"],"client":"e2e"})");
    // seen records how far the wait got: no topic, a decode error, no such card, or the card's
    // notes. It goes into the failure message, so a timeout shows which step was missing.
    std::string line, seen = "no health topic read";
    ReadTopic(*c, wire::Health::kTopic, kGoalWait, [&](const std::string& data) {
      auto hl = json::Decode<wire::Health>(data);
      if (!hl) {
        seen = hl.error().text();
        return false;
      }
      seen = "no " + std::string(card) + " card";
      for (const wire::Card& k : hl->cards) {
        if (k.id != card) continue;
        seen = "its notes: ";
        for (const std::string& n : k.notes) {
          seen += n + " | ";
          // The prefix picks the goals note out of the card's other notes, and want then decides
          // whether it is in the awaited state. An earlier state, such as one before the first
          // run, is passed over and reading goes on.
          if (n.starts_with("goal summaries:") && want(n)) line = n;
        }
      }
      return !line.empty();
    });
    if (line.empty()) ADD_FAILURE() << "the goals line never came; last seen: " << seen;
    return line;
  }
  // True when value directly follows flag, as in "--model" "haiku". Writing the bound as i + 1 <
  // size keeps an empty argv from wrapping the unsigned size below zero.
  static bool Has(const std::vector<std::string>& argv, std::string_view flag, std::string_view value) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the session processes in live_ and the watcher go
  // before the folders they use. Keep h_ and tools_ first, since the later members' initialisers
  // read them.
  Home h_;
  testing::TempDir tools_;
  std::string projects_, rollouts_;
  runtimes::testing::FakeRuntime claude_, codex_;
  std::string claude_bin_, codex_bin_;
  std::unique_ptr<SessionsWatcher> watcher_;
  std::vector<std::unique_ptr<Background>> live_;
};

TEST_F(GoalsDaemon, ALiveClaudeSessionGetsItsGoalFromItsOwnRuntime) {
  auto d = Start();
  Live("claude", "cc-goal-1", ImporterTranscript("cc-goal-1"));
  ASSERT_TRUE(WaitGoal("cc-goal-1")) << d->Err();
  std::optional<wire::Session> row = Printed("cc-goal-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rare->goal, kGoalText);
  EXPECT_EQ(row->rare->goal_source, "summary");
  EXPECT_EQ(row->rare->goal_runtime, "claude");
  EXPECT_EQ(row->rare->goal_model, "haiku");

  std::vector<runtimes::testing::FakeCall> calls = claude_.Calls();
  // One call although the goals tick comes round every 200ms: an unchanged transcript gives no
  // reason to ask again. The size is asserted because calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  const std::string& prompt = calls[0].stdin_data;
  EXPECT_TRUE(prompt.starts_with("You are reading one coding session's transcript.")) << prompt;
  EXPECT_TRUE(prompt.ends_with("Answer with the line and nothing else.")) << prompt;
  EXPECT_NE(prompt.find("user: The CSV importer fails on a trailing comma"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("SIDECHAIN-WORDS"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("TOOL-RESULT-WORDS"), std::string::npos) << prompt;
  EXPECT_TRUE(Has(calls[0].argv, "--model", "haiku"));
  // A claude session must not be summarised through the other runtime.
  EXPECT_TRUE(codex_.Calls().empty());
  StopAndExpectDrain(*d);
}

// The model each runtime's child is asked for, by the override.
TEST_F(GoalsDaemon, EachRuntimeAsksItsOwnModelUnlessOverridden) {
  // The second case sets the override to blanks, which must count as no override. The third gives
  // one name to both runtimes.
  struct Case {
    std::vector<std::string> env;
    std::string claude, codex;
  } cases[] = {
      {{}, "haiku", "gpt-5.6-luna"},
      {{"KESH_GOAL_MODEL=   "}, "haiku", "gpt-5.6-luna"},
      {{"KESH_GOAL_MODEL=sonnet"}, "sonnet", "sonnet"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "no override" : c.env[0]);
    ++n;
    auto d = Start(c.env);
    // The home and its registry are shared by the three rounds, so the session names carry the
    // round number. Otherwise a goal left by an earlier daemon would satisfy the wait.
    const std::string cc = "cc-model-" + std::to_string(n), cx = "cx-model-" + std::to_string(n);
    Live("claude", cc, ImporterTranscript(cc));
    Live("codex", cx, CodexTranscript());
    std::map<std::string, wire::Session> rows = WaitGoals({cc, cx});
    ASSERT_TRUE(rows.contains(cc) && rows.contains(cx)) << d->Err();
    EXPECT_EQ(rows[cc].rare->goal_model, c.claude);
    EXPECT_EQ(rows[cx].rare->goal_model, c.codex);
    EXPECT_EQ(rows[cx].rare->goal, "Adding a JSON flag to the exporter");
    EXPECT_EQ(rows[cx].rare->goal_runtime, "codex");
    std::vector<runtimes::testing::FakeCall> cx_calls = codex_.Calls();
    // The fake's call list grows over the rounds: 1, 2, then 3 calls. An exact count also shows
    // that a restarted daemon did not ask again about an earlier round's session, and back() is
    // this round's call.
    ASSERT_EQ(cx_calls.size(), static_cast<size_t>(n));
    EXPECT_TRUE(Has(cx_calls.back().argv, "--model", c.codex));
    EXPECT_NE(cx_calls.back().stdin_data.find("user: add a --json flag to the exporter"), std::string::npos);
    EXPECT_TRUE(Has(claude_.Calls().back().argv, "--model", c.claude));
    StopAndExpectDrain(*d);
    // Ends this round's sessions, so the next daemon finds just its own pair alive.
    live_.clear();
  }
}

TEST_F(GoalsDaemon, AFailingChildIsReportedOnTheClaudeCard) {
  // The failure is set up before the daemon starts, so the first model call already meets it.
  claude_.Set("exit", "1");
  claude_.Set("stderr", "the model is not available to this account\n");
  auto d = Start();
  Live("claude", "cc-fail-1", ImporterTranscript("cc-fail-1"));
  const std::string line =
      WaitGoalsLine("claude_code", [](const std::string& n) { return Contains(n, " · 1 failed: "); });
  ASSERT_FALSE(line.empty()) << d->Err();
  EXPECT_TRUE(line.starts_with("goal summaries: 0 sessions · last run ")) << line;
  // The message names the binary that ran and the variable that chose it, then the child's own
  // stderr, so a user can tell which program failed.
  EXPECT_NE(line.find(claude_bin_ + " (KESH_CLAUDE): "), std::string::npos) << line;
  EXPECT_NE(line.find("the model is not available to this account"), std::string::npos) << line;
  // By the time the failure is published, the failed call has not been repeated.
  EXPECT_EQ(claude_.Calls().size(), 1u);
  std::optional<wire::Session> row = Printed("cc-fail-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rare->goal, "");
  StopAndExpectDrain(*d);
}

TEST_F(GoalsDaemon, SwitchedOffNothingIsAskedAndTheGoalsStay) {
  {
    // The first daemon records a goal and stops, and the transcript grows while no daemon runs.
    // The session process lives on in live_, so the second daemon meets a live, grown session that
    // it would ask about if it were switched on.
    auto d = Start();
    const std::string path = Live("claude", "cc-off-1", ImporterTranscript("cc-off-1"));
    ASSERT_TRUE(WaitGoal("cc-off-1")) << d->Err();
    StopAndExpectDrain(*d);
    WriteFile(path, ImporterTranscript("cc-off-1") + ClaudeTurn("cc-off-1", "user", R"("and the header row")"));
  }
  const std::string off = "goal summaries: off — `kesh goals on` turns them back on";
  auto d = Start({"KESH_GOALS=off"});
  EXPECT_EQ(WaitGoalsLine("claude_code", [&](const std::string& n) { return n == off; }), off) << d->Err();
  EXPECT_EQ(WaitGoalsLine("codex", [&](const std::string& n) { return n == off; }), off) << d->Err();
  // A few ticks with the transcript grown: still nothing asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // At a 200ms tick the one-second sleep spans about five ticks. The single call is the first
  // daemon's.
  EXPECT_EQ(claude_.Calls().size(), 1u);
  std::optional<wire::Session> row = Printed("cc-off-1", {"KESH_GOALS=off"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rare->goal, kGoalText);
  // The one-shot health verb reads the same switch.
  testing::ProgramResult r = h_.Kesh({"health", "--json", "--no-refresh"}, "", Env({"KESH_GOALS=off"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = wire::DecodeLine<wire::Envelope>(TrimSpace(r.out));
  ASSERT_TRUE(env) << r.out;
  auto health = json::Decode<wire::Health>(env->data.bytes);
  ASSERT_TRUE(health) << r.out;
  // Stays false when the card is missing as well as when its notes lack the line, so both cases
  // fail the check.
  bool card_off = false;
  for (const wire::Card& c : health->cards)
    if (c.id == "claude_code") card_off = std::find(c.notes.begin(), c.notes.end(), off) != c.notes.end();
  EXPECT_TRUE(card_off) << r.out;
  EXPECT_EQ(claude_.Calls().size(), 1u);
  StopAndExpectDrain(*d);
}

TEST_F(GoalsDaemon, AFailedRegistryWriteIsReportedAndRecordsNothing) {
  auto d = Start();
  // The transcript is empty until the registry refuses goals, so no pass
  // finds the session grown before that.
  const std::string path = Live("claude", "cc-refused-1", "");
  {
    // A second connection to the running daemon's registry. The block closes it before the
    // transcript is written, while the trigger stays in the database.
    auto db = store::Db::Open(h_.state() + "/registry.db", store::StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    // Fires when an update would change the goal, here from empty to the summary, and aborts that
    // statement with a recognisable message. Updates that keep the goal pass, so the session's
    // other fields can still be written.
    ASSERT_TRUE((*db)->Exec("CREATE TRIGGER refuse_goals BEFORE UPDATE OF goal ON sessions "
                            "WHEN NEW.goal <> OLD.goal BEGIN SELECT RAISE(ABORT, 'the disk refused'); END"));
  }
  WriteFile(path, ImporterTranscript("cc-refused-1"));
  const std::string line =
      WaitGoalsLine("claude_code", [](const std::string& n) { return Contains(n, " failed: "); });
  ASSERT_FALSE(line.empty()) << d->Err();
  EXPECT_NE(line.find("goal summaries: 0 sessions · last run "), std::string::npos) << line;
  EXPECT_NE(line.find(" · 1 failed: the pass's one registry write failed, so none of its goals were recorded: "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("the disk refused"), std::string::npos) << line;
  // The model was asked and answered; the failure lies in the write after it.
  EXPECT_EQ(claude_.Calls().size(), 1u);
  std::optional<wire::Session> row = Printed("cc-refused-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rare->goal, "");
  // The child's session id must be absent too: a failed write leaves neither the goal nor a record
  // of the call's own session.
  EXPECT_FALSE(registry::Registry::ReadSnapshotOf(h_.state())->Ours.contains("goal-child-1"));
  StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli::e2e
