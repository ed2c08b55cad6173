// The goals pass over a real registry.db in a temp state folder and real
// transcript files; the model is the pass's replaceable runner.
#include "topics/agents/goals_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/fake_work.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "topics/health/assembly.h"
#include "topics/runtimes/limits.h"

namespace kesh::topics::agents {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// One transcript line in the claude form. The text is pasted in without JSON escaping, so it must
// hold no quotes or backslashes.
std::string UserLine(std::string_view text, std::string_view at = "") {
  std::string s = R"({"type":"user")";
  if (!at.empty()) s += R"(,"timestamp":")" + std::string(at) + R"(")";
  return s + R"(,"message":{"role":"user","content":")" + std::string(text) + R"("}})" + "\n";
}

// Reads the whole file and writes it back with the text added; a missing file counts as empty.
void Append(const std::string& path, const std::string& text) {
  std::string was;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) was.append(buf, n);
    std::fclose(f);
  }
  WriteFile(path, was + text);
}

// ---- Which sessions are due ----

struct DueCase {
  const char* name;
  // Each session: id, last goal's age (none when negative), its memory's
  // size (-1: the file's own size, so it has not grown), inherited.
  struct S {
    std::string id;
    // A negative age leaves the goal unset, so the session's last goal time is zero and it sorts
    // ahead of sessions that have one.
    Duration goal_age{-1};
    int64_t remembered = 0;
    bool inherited = false;
    // When false, the session still has a process id but the probe says that process is gone.
    bool alive = true;
    // The age of the newest stated step; negative for none.
    Duration step_age{-1};
  };
  std::vector<S> sessions;
  std::vector<std::string> due;
};

// The interval is five minutes. In the second case the step puts ses_a's last time two minutes
// back, so only ses_b is due. In the third, ses_d has no goal and comes first, ses_b and ses_c tie
// at 30 minutes, and ses_a, due at six minutes, is the seventh and falls to the limit of six.
TEST(GoalsDue, Table) {
  const Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  const DueCase cases[] = {
      {"a transcript that has not grown is never due, however old its goal",
       {{"ses_a", 24 * kHour, -1}}, {}},
      {"a step stated two minutes ago keeps an hour-old goal from being due",
       {{"ses_a", kHour, 0, false, true, 2 * kMinute}, {"ses_b", kHour}}, {"ses_b"}},
      {"seven due sessions give the six with the oldest last goal, ties by id",
       {{"ses_g", 10 * kMinute},
        {"ses_f", 20 * kMinute},
        {"ses_c", 30 * kMinute},
        {"ses_b", 30 * kMinute},
        {"ses_a", 6 * kMinute},
        {"ses_d"},
        {"ses_e", 40 * kMinute}},
       {"ses_d", "ses_e", "ses_b", "ses_c", "ses_f", "ses_g"}},
      {"a session whose process is gone is not due", {{"ses_a", kHour, 0, false, false}}, {}},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    registry::State st;
    std::map<std::string, Time> steps, ran;
    std::map<std::string, int64_t> sizes;
    std::set<int64_t> alive;
    int64_t pid = 100;
    for (const DueCase::S& s : c.sessions) {
      registry::Session ses;
      ses.ID = s.id;
      ses.Runtime = "claude_code";
      ses.NativeID = "n-" + s.id;
      ses.TranscriptPath = dir.path() + "/" + s.id + ".jsonl";
      WriteFile(ses.TranscriptPath, UserLine("work"));
      // Each session has its own process id, from 101 up, so sessions do not compete for one
      // process and each can be dead or alive on its own.
      ses.PID = ++pid;
      if (s.alive) alive.insert(pid);
      ses.StartedAt = now - 2 * kHour;
      ses.LastEventAt = now - kSecond;
      if (s.goal_age >= Duration::zero()) ses.Goal = registry::Goal{.Text = "old", .At = now - s.goal_age};
      if (s.step_age >= Duration::zero()) steps[s.id] = now - s.step_age;
      // A remembered size of 0 makes every written file look grown; the file's own size makes it
      // look unchanged.
      sizes[s.id] = s.remembered < 0 ? transcriptSize(ses.TranscriptPath) : s.remembered;
      st.Sessions[s.id] = std::make_shared<const registry::Session>(ses);
    }
    registry::Inputs in;
    in.Now = now;
    // Replaces the real process check, so the made-up ids never reach the system.
    in.Alive = [&](int64_t p) { return alive.contains(p); };
    goals::Config cfg;
    cfg.On = true;
    cfg.Every = 5 * kMinute;
    cfg.PerPass = kGoalsPerPass;
    std::vector<std::string> got;
    for (const dueSession& d : goalsDue(st, steps, ran, sizes, now, in, cfg)) got.push_back(d.id);
    EXPECT_EQ(got, c.due);
  }
}

// Both sessions are due and both carry their stored goal, but only the heir gets a start time to
// read from; the other keeps the zero time and its transcript is read without that limit.
TEST(GoalsDue, AnInheritingSessionReadsFromItsOwnStart) {
  const Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  TempDir dir;
  registry::State st;
  for (const bool inherited : {false, true}) {
    registry::Session s;
    s.ID = inherited ? "ses_heir" : "ses_first";
    s.Runtime = "claude_code";
    s.TranscriptPath = dir.path() + "/" + s.ID + ".jsonl";
    WriteFile(s.TranscriptPath, UserLine("x"));
    s.PID = inherited ? 7 : 8;
    s.StartedAt = now - kMinute;
    if (inherited) s.Rare.Edit().InheritedFrom = "ses_first";
    s.Goal = registry::Goal{.Text = "the old goal", .At = now - kHour};
    st.Sessions[s.ID] = std::make_shared<const registry::Session>(s);
  }
  registry::Inputs in;
  in.Alive = [](int64_t) { return true; };
  goals::Config cfg;
  cfg.On = true;
  // With no memory passed in, both remembered sizes are 0 and both transcripts count as grown.
  std::vector<dueSession> due = goalsDue(st, {}, {}, {}, now, in, cfg);
  ASSERT_EQ(due.size(), 2u);
  for (const dueSession& d : due) {
    EXPECT_EQ(d.previous, "the old goal");
    EXPECT_EQ(d.since, d.id == "ses_heir" ? now - kMinute : Time{}) << d.id;
  }
}

// ---- The pass ----

struct Call {
  // What the model runner was given in one call, in call order.
  std::string runtime, model, prompt;
};

// Runs GoalsTick against a real engine whose model runner and runtime resolver are replaced.
// Session writes a transcript and a registry record, Tick runs one pass at a chosen time, and the
// helpers read back what was stored. A test steers the model through answer_, err_ and absent_,
// which the replaced functions read at each call.
class GoalsPass : public ::testing::Test {
 public:
  void SetUp() override { Open(true); }
  void TearDown() override { Close(); }

  // Does nothing when no engine is open, so Open can call it first and TearDown can call it again.
  void Close() {
    if (e_) {
      EXPECT_TRUE(e_->Close());
    }
    e_.reset();
  }
  // A fresh engine, in a fresh state folder unless `same` is set.
  void Open(bool on, std::string model = "", bool same = false) {
    // The old engine has to be closed before dir_ is replaced, because its registry.db lives in
    // that folder.
    Close();
    // Keeping the folder keeps the registry and its goals, while the pass's memory and status
    // start empty with the new engine.
    if (!same) {
      dir_ = std::make_unique<TempDir>();
      paths_.clear();
    }
    // Child names are numbered from the length of this list, so each engine starts again at
    // "child-1".
    calls_.clear();
    config::Config cfg = engine::ConfigIn(dir_->path());
    cfg.Goals = on;
    cfg.GoalInterval = 5 * kMinute;
    cfg.GoalModel = std::move(model);
    e_ = engine::Engine::New(std::move(cfg));
    // Must be set before the first tick, or the pass would run the real model command.
    GoalsOf(*e_).runner = [this](const Context&, const kesh::runtimes::Choice& c, const std::string& model,
                                 const std::string& prompt) {
      std::lock_guard lock(mu_);
      calls_.push_back({c.Name, model, prompt});
      goals::Answered a;
      a.answer.Text = answer_;
      // The child is named even when err_ is a failure, as for a call that opened a session and
      // then failed.
      a.answer.SessionID = "child-" + std::to_string(calls_.size());
      a.err = err_;
      return a;
    };
    topics::runtimes::SetRuntimeResolver(*e_, [this](std::string_view name, const kesh::runtimes::SeenSessions*,
                                                      Time) {
      kesh::runtimes::Choice c;
      c.Name = std::string(name);
      // Without a path the choice counts as a runtime that was not found. With one, the path and
      // How appear in the text of a failed call.
      if (!absent_) {
        c.Exe = "/opt/bin/" + c.Name;
        c.How = "on PATH";
      }
      return c;
    });
    // Tick calls GoalsTick directly and does not go through GoalsPasses, so the memo key and the
    // health hook are installed here.
    InstallGoals(*e_);
  }

  // A live session (this test's own process) whose transcript is under the
  // runtime's folder.
  std::string Session(const std::string& native, std::string_view runtime = "claude_code",
                      const std::string& inherited = "", Time started = {}) {
    const config::Config cfg = e_->Config();
    // The transcript goes under the folder of its runtime because summarizeOne reads transcripts
    // with these two folders as its roots.
    const std::string root = runtime == "codex" ? cfg.CodexSessions : cfg.ClaudeProjects;
    const std::string path = root + "/p/" + native + ".jsonl";
    WriteFile(path, runtime == "codex" ? CodexLine("user", "add the flag") : UserLine("fix the importer"));
    std::string id;
    EXPECT_TRUE(e_->Reg()->Model().Update([&](registry::State& st) {
      registry::Session s;
      // The id depends on the machine id held in the state, so it is worked out inside the update
      // and handed out through the captured variable.
      s.ID = id = registry::SessionID(st.MachineID, runtime, native);
      s.Runtime = std::string(runtime);
      s.NativeID = native;
      s.TranscriptPath = path;
      // The pass asks the system whether the process lives, and the test's own process does for as
      // long as the test runs.
      s.PID = ::getpid();
      s.StartedAt = IsZero(started) ? SystemClock().Now() : started;
      s.LastEventAt = SystemClock().Now();
      s.Rare.Edit().InheritedFrom = inherited;
      st.PutSession(s);
      st.Touch(s.ID);
    }));
    paths_[id] = path;
    return id;
  }
  static std::string CodexLine(std::string_view role, std::string_view text) {
    return R"({"type":"response_item","payload":{"type":"message","role":")" + std::string(role) +
           R"(","content":[{"type":"input_text","text":")" + std::string(text) + R"("}]}})" + "\n";
  }
  // Adds a claude line, enough to make the transcript larger than the size remembered at the last
  // attempt.
  void Grow(const std::string& id, const std::string& text = "and the quoted fields") {
    Append(paths_[id], UserLine(text));
  }
  std::shared_ptr<const registry::Session> Stored(const std::string& id) {
    // Read from the state folder and not from the engine's model, so a goal seen here has reached
    // the database.
    std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(dir_->path());
    auto it = st->Sessions.find(id);
    return it == st->Sessions.end() ? nullptr : it->second;
  }
  bool Ours(const std::string& child) {
    return registry::Registry::ReadSnapshotOf(dir_->path())->Ours.contains(child);
  }
  GoalsByRuntime Statuses() {
    // Copied under the engine's lock, which guards the status.
    return e_->WithLock([&] { return GoalsOf(*e_).status; });
  }
  uint64_t Published() {
    return e_->WithLock([&] { return GoalsOf(*e_).published; });
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  bool Tick(Time at) { return GoalsTick(*e_, Context::Background(), at); }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<engine::Engine> e_;
  std::mutex mu_;
  std::vector<Call> calls_;
  // Two lines on purpose: only the first may end up as the stored goal.
  std::string answer_ = "Fixing the importer's trailing-comma bug\nand more";
  Status err_ = Ok();
  bool absent_ = false;
  std::map<std::string, std::string> paths_;
  // The real time, because Session stamps its records with the system clock; the tests then add
  // minutes to it instead of waiting.
  const Time t0_ = SystemClock().Now();
};

// Three ticks six minutes apart, each past the five-minute interval, with the transcript grown
// before the second and the third.
TEST_F(GoalsPass, AGoalThenAnUnchangedAnswerThenANewOne) {
  const std::string id = Session("cc-1");
  EXPECT_TRUE(Tick(t0_));
  std::shared_ptr<const registry::Session> s = Stored(id);
  ASSERT_TRUE(s && s->Goal);
  EXPECT_EQ(s->Goal->Text, "Fixing the importer's trailing-comma bug");
  EXPECT_EQ(s->Goal->Source, "summary");
  EXPECT_EQ(s->Goal->Runtime, "claude");
  EXPECT_EQ(s->Goal->Model, "haiku");
  EXPECT_EQ(s->Goal->Previous, "");
  // The goal's time is cut to whole seconds when stored, while the status below keeps the exact
  // time.
  EXPECT_EQ(s->Goal->At, Truncate(t0_, kSecond));
  EXPECT_TRUE(Ours("child-1"));
  ASSERT_EQ(Calls(), 1u);
  EXPECT_TRUE(calls_[0].prompt.starts_with("You are reading one coding session's transcript.\n\n"))
      << calls_[0].prompt;
  EXPECT_NE(calls_[0].prompt.find("user: fix the importer"), std::string::npos);
  EXPECT_EQ(Statuses()["claude"].Sessions, 1);
  EXPECT_EQ(Statuses()["claude"].LastRun, t0_);

  // The same answer: no write, yet it counts and its child is marked.
  Grow(id);
  EXPECT_TRUE(Tick(t0_ + 6 * kMinute));
  ASSERT_EQ(Calls(), 2u);
  EXPECT_NE(calls_[1].prompt.find(R"(If the goal has not changed from "Fixing the importer's trailing-comma bug")"),
            std::string::npos)
      << calls_[1].prompt;
  s = Stored(id);
  // The goal still has its first time, which shows that the unchanged answer did not rewrite it.
  EXPECT_EQ(s->Goal->At, Truncate(t0_, kSecond));
  EXPECT_TRUE(Ours("child-2"));
  // The count is per pass and not a running total, so it stays at 1 after the second tick.
  EXPECT_EQ(Statuses()["claude"].Sessions, 1);
  EXPECT_EQ(Statuses()["claude"].Failed, 0);

  // A new answer keeps the old one as its previous.
  Grow(id);
  answer_ = "Adding tests for quoted fields";
  EXPECT_TRUE(Tick(t0_ + 12 * kMinute));
  s = Stored(id);
  EXPECT_EQ(s->Goal->Text, "Adding tests for quoted fields");
  EXPECT_EQ(s->Goal->Previous, "Fixing the importer's trailing-comma bug");
}

// Both conditions are needed. After the failed attempt at t0, ticks at 1 and 10 minutes find no
// growth; once grown, 4 minutes is still inside the interval, and only 10 minutes meets both.
TEST_F(GoalsPass, OnlyGrownSessionsAfterTheIntervalAreTriedAgain) {
  const std::string id = Session("cc-1");
  err_ = Fail(Code::kUnknown, "exit status 1");
  const uint64_t before = Published();
  EXPECT_TRUE(Tick(t0_));
  EXPECT_GT(Published(), before);
  EXPECT_EQ(Statuses()["claude"].Failed, 1);
  EXPECT_EQ(Statuses()["claude"].Failure, "/opt/bin/claude (on PATH): exit status 1");
  EXPECT_FALSE(Stored(id)->Goal);
  // Tried before the call: the next ticks wait for the interval and growth.
  EXPECT_FALSE(Tick(t0_ + kMinute));
  EXPECT_FALSE(Tick(t0_ + 10 * kMinute));
  Grow(id);
  // Ticks that found nothing due left no trace in the memory, so going back to an earlier time is
  // harmless.
  EXPECT_FALSE(Tick(t0_ + 4 * kMinute));
  EXPECT_EQ(Calls(), 1u);
  err_ = Ok();
  EXPECT_TRUE(Tick(t0_ + 10 * kMinute));
  EXPECT_EQ(Calls(), 2u);
  EXPECT_TRUE(Stored(id)->Goal);
  EXPECT_EQ(Statuses()["claude"].Failed, 0);
  EXPECT_EQ(Statuses()["claude"].Sessions, 1);
}

// Each failure of one session is counted on its runtime with its text; the
// other sessions of the pass go on.
TEST_F(GoalsPass, FailuresOfOneSessionAreCounted) {
  struct Case {
    const char* name;
    std::function<void(GoalsPass&, const std::string& id)> arrange;
    std::string failure;
  } cases[] = {
      {"the child answers nothing", [](GoalsPass& t, const std::string&) { t.answer_ = " `` "; },
       "claude answered with nothing"},
      {"the runtime is not found", [](GoalsPass& t, const std::string&) { t.absent_ = true; },
       "no claude found"},
      {"no prose yet",
       [](GoalsPass& t, const std::string& id) {
         // The transcript is not empty, so the session is due, but a tool result is not prose and
         // the prompt cannot be built.
         WriteFile(t.paths_[id], R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
                                 "\n");
       },
       "no user or assistant prose to read yet"},
      {"a line over 4 MiB",
       [](GoalsPass& t, const std::string& id) { t.Grow(id, std::string(goals::kLongestLine, 'x')); },
       "bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case; answer_ and absent_ belong to the fixture and survive this, so
    // they are put back further down.
    Open(true);
    const std::string bad = Session(std::string("bad-") + c.name);
    c.arrange(*this, bad);
    EXPECT_TRUE(Tick(t0_));
    GoalsByRuntime st = Statuses();
    EXPECT_EQ(st["claude"].Failed, 1);
    EXPECT_NE(st["claude"].Failure.find(c.failure), std::string::npos) << st["claude"].Failure;
    EXPECT_EQ(st["claude"].Sessions, 0);
    EXPECT_FALSE(Stored(bad)->Goal);
    // A good session of the same runtime in the next pass is summarised.
    answer_ = "Fixing the importer's trailing-comma bug";
    absent_ = false;
    const std::string good = Session(std::string("good-") + c.name);
    // One second later the bad session is still inside its interval, so the good one is the only
    // session tried and Sessions is 1.
    EXPECT_TRUE(Tick(t0_ + kSecond));
    EXPECT_TRUE(Stored(good)->Goal);
    EXPECT_EQ(Statuses()["claude"].Sessions, 1);
  }
}

// Both model calls succeed and the single update after them fails. Goals and marks share that
// update, so neither child is marked, and each runtime has its one success turned into a failure.
TEST_F(GoalsPass, AFailedRegistryWriteRecordsNoGoalAndNoMark) {
  const std::string claude = Session("cc-1");
  const std::string codex = Session("cx-1", "codex");
  {
    // A second connection adds the trigger and closes with this block, before the tick. The
    // sessions are already stored, so recording a goal updates an existing row and sets the
    // trigger off.
    auto db = store::Db::Open(dir_->path() + "/registry.db", store::StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec("CREATE TRIGGER refuse_goals BEFORE UPDATE OF goal ON sessions "
                            "BEGIN SELECT RAISE(ABORT, 'the disk refused'); END"));
  }
  const uint64_t before = Published();
  EXPECT_TRUE(Tick(t0_));
  EXPECT_EQ(Calls(), 2u);
  EXPECT_FALSE(Stored(claude)->Goal);
  EXPECT_FALSE(Stored(codex)->Goal);
  EXPECT_FALSE(Ours("child-1"));
  EXPECT_FALSE(Ours("child-2"));
  for (const char* rt : {"claude", "codex"}) {
    SCOPED_TRACE(rt);
    const kesh::health::GoalsStatus g = Statuses()[rt];
    EXPECT_EQ(g.Failed, 1);
    EXPECT_EQ(g.Sessions, 0);
    EXPECT_TRUE(g.Failure.starts_with(kGoalWriteFailed)) << g.Failure;
    EXPECT_NE(g.Failure.find("the disk refused"), std::string::npos) << g.Failure;
  }
  // The engine reports the failed write as well, apart from the goals status.
  EXPECT_NE(e_->Reported().RegWriteErr().find("the disk refused"), std::string::npos);
  EXPECT_GT(Published(), before);
}

// An empty or blank override leaves each runtime its own default model; any other value is used
// for both.
TEST_F(GoalsPass, ACodexSessionAndTheModelOverride) {
  struct Case {
    std::string override_model;
    std::string claude, codex;
  } cases[] = {{"", "haiku", "gpt-5.6-luna"}, {"   ", "haiku", "gpt-5.6-luna"}, {"sonnet", "sonnet", "sonnet"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_model);
    Open(true, c.override_model);
    Session("cc-" + c.claude + std::to_string(c.override_model.size()));
    Session("cx-" + c.codex + std::to_string(c.override_model.size()), "codex");
    EXPECT_TRUE(Tick(t0_));
    std::map<std::string, std::string> models;
    // Keyed by runtime, so the comparison also shows that both runtimes were called.
    for (const Call& call : calls_) models[call.runtime] = call.model;
    EXPECT_EQ(models, (std::map<std::string, std::string>{{"claude", c.claude}, {"codex", c.codex}}));
    for (const Call& call : calls_)
      if (call.runtime == "codex") {
        EXPECT_NE(call.prompt.find("user: add the flag"), std::string::npos);
      }
  }
}

// The session started at 10:00:00. The turn of 09:00:00 is left out, the one of 10:00:05 stays,
// and a turn without a time stays too, because it cannot be shown to be earlier.
TEST_F(GoalsPass, AnInheritingSessionsPromptLeavesOutTheTurnsBeforeIt) {
  const Time started = FromCivil(2026, 5, 1, 10, 0, 0);
  const std::string id = Session("cc-heir", "claude_code", "ses_before", started);
  WriteFile(paths_[id], UserLine("the earlier session's words", "2026-05-01T09:00:00Z") +
                            UserLine("untimed words") + UserLine("its own words", "2026-05-01T10:00:05Z"));
  EXPECT_TRUE(Tick(t0_));
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(calls_[0].prompt.find("earlier session"), std::string::npos) << calls_[0].prompt;
  EXPECT_NE(calls_[0].prompt.find("user: untimed words\nuser: its own words"), std::string::npos)
      << calls_[0].prompt;
}

// Goals already stored outlive the switch; only the status changes.
TEST_F(GoalsPass, OffSwitchesTheStatusOffAndLeavesTheGoals) {
  const std::string id = Session("cc-1");
  EXPECT_TRUE(Tick(t0_));
  ASSERT_TRUE(Stored(id)->Goal);
  // The same folder with goals off: the registry keeps the goal, but the new engine's status map
  // is empty, so the first tick creates both entries and returns true.
  Open(false, "", true);
  Grow(id);
  EXPECT_TRUE(Tick(t0_ + kHour));
  EXPECT_FALSE(Tick(t0_ + 2 * kHour));  // nothing moved the second time
  // Growth and a passed interval would make the session due, so the switch alone is what prevents
  // the call.
  EXPECT_EQ(Calls(), 0u);  // since the engine was opened off
  for (const char* rt : {"claude", "codex"}) EXPECT_FALSE(Statuses()[rt].On) << rt;
  EXPECT_EQ(Stored(id)->Goal->Text, "Fixing the importer's trailing-comma bug");
}

// Follows a failure from the pass to the health build through the hook set by InstallGoals.
TEST_F(GoalsPass, TheHealthBuildReadsTheStatus) {
  Session("cc-1");
  err_ = Fail(Code::kUnknown, "exit status 1");
  EXPECT_TRUE(Tick(t0_));
  // The hook reads the status without locking, so the inputs are gathered with the engine's lock
  // held.
  kesh::health::Inputs in = e_->WithLock([&] {
    return topics::health::HealthInputsLocked(*e_, t0_, nullptr, engine::MirrorInputs{}, std::nullopt, {});
  });
  ASSERT_TRUE(in.Goals.contains("claude"));
  EXPECT_EQ(in.Goals["claude"].Failed, 1);
  EXPECT_EQ(in.Goals["claude"].LastRun, t0_);
  // Codex had nothing due: only its switch.
  ASSERT_TRUE(in.Goals.contains("codex"));
  EXPECT_TRUE(in.Goals["codex"].On);
  // A zero time tells a runtime that is switched on but was not tried from one that has run.
  EXPECT_TRUE(IsZero(in.Goals["codex"].LastRun));
  EXPECT_EQ(in.Overview.Ceiling, 0);
  EXPECT_EQ(in.Overview.Why, "");
}

}  // namespace
}  // namespace kesh::topics::agents
