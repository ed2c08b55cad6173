// The engine hands each build's due reminder notes to its writer only when
// it is the daemon's (its first-build waiter is set); a one-time engine of
// a terminal command writes and removes nothing. A serving daemon stages
// plan notes for long quiet root runs and explore notes for explorer
// sessions that talk without joining a round, and ETA notes that the real
// `kesh hook` speaks once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/zone.h"
#include "config/testing/state_config.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/assembly/full_run.h"
#include "engine/reminder_notes.h"
#include "engine/stores.h"
#include "hooks/reminders.h"
#include "outputs/store.h"
#include "runplan/eta.h"
#include "engine/assembly/unit_run.h"
#include "engine/family_needs.h"
#include "wire/topics_runs.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "topics/work/explorations_topic.h"
#include "work/explorations/explore.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

// Records one plan note in every build that has a due set open, while due.
struct NoteProbe {
  std::atomic<bool> due{true};
};

void probeNote(engine::Engine& e, const NoteProbe& p) {
  std::optional<engine::noteDueSet>& set = e.Needs().StateOf<engine::ReminderNotesState>().due;
  if (set && p.due.load()) (*set)[engine::noteKey{&engine::planNotes(), "probe1"}] = engine::note{"", "run-probe"};
}

engine::Feature ProbeFeature(NoteProbe* p) {
  engine::Feature f;
  f.name = "note_probe";
  f.units = {{.topics = {"note_probe"},
              .build = [p](engine::UnitRun& run) { probeNote(run.engine(), *p); },
              .stage = wire::BuildStage::kWhere,
              .full = [p](engine::FullRun& run) { probeNote(run.engine(), *p); }}};
  return f;
}

class ReminderWiring : public ::testing::Test {
 public:
  std::unique_ptr<engine::Engine> Make(const Clock* clock = nullptr) {
    std::vector<engine::Feature> features = Features();
    features.push_back(ProbeFeature(&probe_));
    auto catalog = engine::Catalog::Make(std::move(features));
    EXPECT_TRUE(catalog) << catalog.error().text();
    engine::EngineOptions o;
    o.catalog = *catalog;
    o.clock = clock;
    return engine::Engine::New(kesh::testing::StateConfig(dir_.path()), std::move(o));
  }
  // Until the writer has written every set handed to it.
  static void WaitWritten(engine::Engine& e) {
    engine::ReminderNotesState& st = e.Needs().StateOf<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    ASSERT_NE(w, nullptr);
    kesh::CondVar cv;
    kesh::MutexLock lock(w->planHand.mu);
    w->planHand.cond = &cv;
    while (w->planHand.applied < w->planHand.handed) cv.Wait(w->planHand.mu);
    w->planHand.cond = nullptr;
  }
  std::string Note(const std::string& stem) { return dir_.path() + "/plan-reminders/" + stem + ".due"; }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // A live root session of a named agent, started `ago` before now.
  static void PutRootRun(engine::Engine& e, const std::string& native, Duration ago) {
    ASSERT_NE(e.Reg(), nullptr);
    ASSERT_TRUE(e.Reg()->Model().Update([&](registry::State& st) {
      registry::Agent a;
      a.ID = "agt_quiet";
      a.Name = "quiet";
      st.Touch(a.ID);
      st.PutAgent(a);
      registry::Session s;
      s.Runtime = "claude_code";
      s.NativeID = native;
      s.ID = "ses_quiet";
      s.AgentID = a.ID;
      s.Provenance = "observed";
      s.Discovery = "hook";
      s.TurnOpen = true;
      s.LastEventAt = Now() - 5 * kSecond;
      s.StartedAt = Now() - ago;
      st.Touch(s.ID);
      st.PutSession(s);
    }));
  }
  // Until the writer has written a set in which pred holds; false when
  // none came within a long bound.
  static bool WaitUntil(engine::Engine& e, const std::function<bool()>& pred) {
    engine::ReminderNotesState& st = e.Needs().StateOf<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    if (w == nullptr) return false;
    kesh::CondVar cv;
    kesh::MutexLock lock(w->planHand.mu);
    w->planHand.cond = &cv;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!pred() && cv.WaitUntil(w->planHand.mu, until)) {
    }
    const bool ok = pred();
    w->planHand.cond = nullptr;
    return ok;
  }

  // Until the writer has written a set in which pred holds, moving clock on
  // a second at a time while none comes (a wake waits on it for its
  // coalescing and its clocks); false after two minutes of it.
  static bool WaitUntilMoving(engine::Engine& e, kesh::testing::FakeClock& clock,
                              const std::function<bool()>& pred) {
    engine::ReminderNotesState& st = e.Needs().StateOf<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    if (w == nullptr) return false;
    for (int i = 0; i < 120; ++i) {
      {
        kesh::CondVar cv;
        kesh::MutexLock lock(w->planHand.mu);
        w->planHand.cond = &cv;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!pred() && cv.WaitUntil(w->planHand.mu, until)) {
        }
        const bool ok = pred();
        w->planHand.cond = nullptr;
        if (ok) return true;
      }
      clock.Advance(kSecond);
    }
    return false;
  }

  kesh::testing::TempDir dir_;
  NoteProbe probe_;
};

TEST_F(ReminderWiring, TheDaemonsEngineWritesEachBuildsNotesAndRemovesThoseNoLongerDue) {
  auto e = Make();
  e->FastPath().SetAwaitFirstBuild([] { return true; });
  std::function<void()> stop = e->Notes().StartPlanNotes();
  ASSERT_TRUE(stop);
  e->Snapshot(Now());
  WaitWritten(*e);
  ASSERT_TRUE(Exists(Note("probe1")));
  Result<std::string> text = ReadFileBounded(Note("probe1"), 4096);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find(R"("run":"run-probe")"), std::string::npos) << *text;

  probe_.due = false;
  e->Snapshot(Now());
  WaitWritten(*e);
  EXPECT_FALSE(Exists(Note("probe1")));
  stop();
  stop();  // a second call does nothing
  ASSERT_TRUE(e->Close());
}

TEST_F(ReminderWiring, AOneTimeEngineWritesAndRemovesNothing) {
  ASSERT_TRUE(MkdirAll(dir_.path() + "/plan-reminders", 0755));
  { std::ofstream(Note("old")) << "{}"; }
  auto e = Make();
  EXPECT_EQ(e->Notes().SweepReminders(), 1);
  std::function<void()> stop = e->Notes().StartPlanNotes();
  ASSERT_TRUE(e->Topics().ReadTopics(Now()));  // a terminal command's whole build
  e->Snapshot(Now());
  stop();
  EXPECT_FALSE(Exists(Note("probe1")));
  EXPECT_TRUE(Exists(Note("old")));
  ASSERT_TRUE(e->Close());
}

TEST_F(ReminderWiring, AServingDaemonStagesAPlanNoteForALongQuietRootRun) {
  probe_.due = false;
  auto e = Make();
  PutRootRun(*e, "abc/def:1", 11 * kMinute);
  EngineAdapter port(*e);
  EXPECT_EQ(port.SweepReminders(), 0);
  std::function<void()> stop = port.StartPlanNotes();
  ASSERT_TRUE(stop);
  {
    auto d = kesh::testing::DaemonHarness::Start(port, {.verbs = e->Features().VerbsOf(*e)});
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
    EXPECT_TRUE(WaitUntil(*e, [&] { return Exists(Note("abcdef1")); }));
  }
  stop();
  Result<std::string> text = ReadFileBounded(Note("abcdef1"), 4096);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find(R"("run":"ses_quiet")"), std::string::npos) << *text;
  ASSERT_TRUE(e->Close());
}

TEST_F(ReminderWiring, ATerminalCommandsBuildOverTheSameRunWritesNothing) {
  probe_.due = false;
  auto e = Make();
  PutRootRun(*e, "abc/def:1", 11 * kMinute);
  std::function<void()> stop = e->Notes().StartPlanNotes();
  Result<wire::Snapshot> snap = e->Topics().ReadTopics(Now());
  ASSERT_TRUE(snap);
  ASSERT_NE(snap->Get<wire::Runs>(), nullptr);
  ASSERT_FALSE(snap->Get<wire::Runs>()->runs.empty());  // the run was considered
  stop();
  EXPECT_FALSE(Exists(Note("abcdef1")));
  EXPECT_FALSE(Exists(dir_.path() + "/plan-reminders"));
  ASSERT_TRUE(e->Close());
}

TEST_F(ReminderWiring, AServingDaemonStagesAnExploreNoteUntilTheSessionJoinsARound) {
  probe_.due = false;
  // The daemon's clock: the young session's grace ends when the test says.
  kesh::testing::FakeClock clock(Now());
  auto store = work::SQLite::Open(dir_.path() + "/work.db", work::Options{});
  ASSERT_TRUE(store) << store.error().text();
  const Context bg = Context::Background();
  auto e1 = (*store)->Capabilities().explorations->OpenExploration(
      bg, {.Title = "Team page", .Repository = "remote:github.com/acme/shop", .Session = "ses_other", .Agent = "wrenfold"});
  ASSERT_TRUE(e1) << e1.error().text();
  auto e = Make(&clock);
  ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_wrenfold";
    a.Name = "wrenfold";
    st.Touch(a.ID);
    st.PutAgent(a);
    registry::Session s;
    s.Runtime = "claude_code";
    s.NativeID = "wren/1:a";
    s.ID = "ses_wren";
    s.AgentID = a.ID;
    s.Provenance = "observed";
    s.Discovery = "hook";
    s.TurnOpen = true;
    s.LastEventAt = clock.Now() - 5 * kSecond;
    s.StartedAt = clock.Now() - 121 * kSecond;
    st.Touch(s.ID);
    st.PutSession(s);
    // Still in its grace at the first build: the explorations clock brings
    // the build that stages its note.
    s.ID = "ses_young";
    s.NativeID = "young";
    s.StartedAt = clock.Now() - 110 * kSecond;
    st.Touch(s.ID);
    st.PutSession(s);
  }));
  const std::string note = dir_.path() + "/explore-reminders/wren1a.due";
  const std::string young = dir_.path() + "/explore-reminders/young.due";
  EngineAdapter port(*e);
  std::function<void()> stop = port.StartPlanNotes();
  ASSERT_TRUE(stop);
  {
    auto d = kesh::testing::DaemonHarness::Start(port, {.clock = &clock, .verbs = e->Features().VerbsOf(*e)});
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
    ASSERT_TRUE(WaitUntilMoving(*e, clock, [&] { return Exists(note); }));
    Result<std::string> text = ReadFileBounded(note, 4096);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find(R"("run":"ses_wren")"), std::string::npos) << *text;
    // The explorations topic of that build lists the session.
    std::shared_ptr<const wire::Explorations> shown = topics::work::ExplorationsPublished(*e);
    ASSERT_NE(shown, nullptr);
    ASSERT_FALSE(shown->untied_sessions.empty());
    EXPECT_EQ(shown->untied_sessions[0].session, "ses_wren");
    ASSERT_TRUE(WaitUntilMoving(*e, clock, [&] { return Exists(young); }));
    // The session joins a round: the daemon sees the store move and the
    // note goes.
    auto round = (*store)->Capabilities().explorations->StartRound(bg, {.Exploration = e1->ID, .Session = "ses_wren", .Agent = "wrenfold"});
    ASSERT_TRUE(round) << round.error().text();
    EXPECT_TRUE(WaitUntilMoving(*e, clock, [&] { return !Exists(note); }));
    EXPECT_TRUE(Exists(young));
    // The build that removed the note is the one whose topic lists only
    // the young session: wait for that topic rather than read it once.
    for (int i = 0; i < 100; ++i) {
      shown = topics::work::ExplorationsPublished(*e);
      if (shown && shown->untied_sessions.size() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->untied_sessions.size(), 1u);
    EXPECT_EQ(shown->untied_sessions[0].session, "ses_young");
  }
  stop();
  EXPECT_FALSE(Exists(note));
  ASSERT_TRUE(e->Close());
}

// The run's row in a runs line (snapshot or update), or none.
std::optional<nlohmann::json> RunIn(std::string_view line, const std::string& id) {
  std::optional<nlohmann::json> t = kesh::testing::TopicOfLine(line, "runs");
  if (!t || !t->contains("runs")) return std::nullopt;
  for (const nlohmann::json& r : (*t)["runs"]) {
    if (r.value("id", "") == id) return r;
  }
  return std::nullopt;
}

TEST_F(ReminderWiring, AStepWithoutAnETAIsRemindedOnceThroughTheRealHookAndAgainOnlyWhenItChanges) {
  probe_.due = false;
  // The daemon's clock starts at the wall clock (the hook's events are
  // stamped by it) and moves only when the test moves it.
  kesh::testing::FakeClock clock(Now());
  const std::string native = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  const std::string due = dir_.path() + "/eta-reminders/" + native + ".due";
  const std::string said = dir_.path() + "/eta-reminders/" + native + ".said";
  const Time step_at = clock.Now() - 90 * kSecond;
  kesh::testing::TempDir home;
  std::string id;  // the session's run
  auto putStep = [&](engine::Engine& e, const std::string& text, Time at) {
    auto* o = engine::OutputsDb(e.Outputs());
    ASSERT_NE(o, nullptr);
    outputs::StepRecord rec;
    rec.Text = text;
    rec.At = at;
    rec.Since = at;
    rec.By = "stated";
    ASSERT_TRUE(o->Update([&](outputs::State& s) {
      if (!s.Steps) s.Steps.emplace();
      (*s.Steps)[id] = std::make_shared<const outputs::StepRecord>(rec);
    }));
  };
  // One hook call of the session through the real `kesh hook`: what it
  // answered.
  auto fire = [&](const std::string& socket, const std::string& event, const std::string& extra) {
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {KESH_BINARY, "hook", event, "--runtime", "claude_code"},
        {"HOME=" + home.path(), "KESH_STATE_DIR=" + dir_.path(), "KESH_SOCKET=" + socket, "PATH=/usr/bin:/bin"},
        R"({"session_id":")" + native + R"(","cwd":")" + home.path() + R"(","hook_event_name":")" + event +
            R"(")" + extra + "}");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  // A tool call's answer.
  auto hook = [&](const std::string& socket) {
    return fire(socket, "PostToolUse",
                R"(,"tool_name":"Read","tool_use_id":"tu_read","tool_input":{"file_path":"a.txt"})");
  };
  // As the daemon's drain: the hook's poke may still be scanning the work
  // store when the engine closes it.
  auto drain = [](kesh::testing::DaemonHarness& d) {
    d.server().BeginShutdown();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    (void)d.server().DrainWork(ctx);
    cancel();
    d.Stop();
  };
  kesh::testing::DaemonHarnessOptions opts;
  opts.clock = &clock;
  // No scan of its own brings a build: only the runs' clock does.
  opts.scan_fast = opts.scan_quiet = opts.scan_slow = 10 * kHour;
  opts.repos_every = opts.repos_idle = 10 * kHour;
  const std::string words = "you said you are on 'build the parser' at " +
                            runplan::ClockWord(step_at, TimeZone::Local()) + " with no ETA";
  {
    auto e = Make(&clock);
    ASSERT_NE(e->Reg(), nullptr);
    id = registry::SessionID(e->Reg()->Model().Snapshot()->MachineID, "claude_code", native);
    putStep(*e, "build the parser", step_at);
    EngineAdapter port(*e);
    std::function<void()> stop = port.StartPlanNotes();
    ASSERT_TRUE(stop);
    opts.verbs = e->Features().VerbsOf(*e);
    auto d = kesh::testing::DaemonHarness::Start(port, opts);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
    auto c = (*d)->Connect();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->Send(R"({"type":"subscribe","topics":["runs"]})"));
    // The session starts and works: a tool call in flight.
    fire((*d)->socket(), "SessionStart", R"(,"source":"startup")");
    fire((*d)->socket(), "UserPromptSubmit", R"(,"prompt":"go")");
    fire((*d)->socket(), "PreToolUse",
         R"(,"tool_name":"Bash","tool_use_id":"tu_make","tool_input":{"command":"make"})");
    // The hooks' pokes are served on the daemon's workers, and the build
    // that follows them waits on the clock, which only the test moves:
    // apply what the hooks spooled here, so the full build sees the tool
    // call in flight.
    port.ApplyHooks(clock.Now());
    (*d)->paths().RequestFull();
    std::optional<std::string> shown = kesh::testing::ReadUntil(
        *c,
        [&](std::string_view l) {
          std::optional<nlohmann::json> r = RunIn(l, id);
          return r && r->contains("eta") && (*r)["eta"].value("line", "") == "no ETA";
        },
        10 * kSecond);
    ASSERT_TRUE(shown) << "the live run showed no \"no ETA\" line";
    EXPECT_FALSE(Exists(due));

    // Only the clock moves: the runs are built again at the two-minute mark
    // and the note is written then.
    ASSERT_TRUE(WaitUntilMoving(*e, clock, [&] { return Exists(due); }));
    EXPECT_GT(clock.Now(), step_at + 2 * kMinute);
    Result<std::string> text = ReadFileBounded(due, 4096);
    ASSERT_TRUE(text) << text.error().text();
    Result<std::vector<hooks::ETANote>> notes = json::Decode<std::vector<hooks::ETANote>>(*text);
    ASSERT_TRUE(notes) << *text;
    ASSERT_EQ(notes->size(), 1u) << *text;
    EXPECT_EQ((*notes)[0].Run, id);
    EXPECT_EQ((*notes)[0].Kind, "missing");
    EXPECT_EQ((*notes)[0].Step, "build the parser");
    EXPECT_EQ((*notes)[0].StepWord, runplan::ClockWord(step_at, TimeZone::Local()));
    EXPECT_FALSE((*notes)[0].Said);

    // The session's next tool call speaks it and marks it said.
    EXPECT_NE(hook((*d)->socket()).find(words), std::string::npos);
    EXPECT_FALSE(Exists(due));
    EXPECT_TRUE(Exists(said));
    // The daemon builds again over the same note: it stays said.
    engine::reminderNotes* w = nullptr;
    {
      engine::ReminderNotesState& st = e->Needs().StateOf<engine::ReminderNotesState>();
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    ASSERT_NE(w, nullptr);
    int64_t applied = 0;
    {
      std::lock_guard lock(w->planHand.mu);
      applied = w->planHand.applied;
    }
    (*d)->paths().RequestFull();
    // The predicate runs with the hand-over's lock held.
    ASSERT_TRUE(WaitUntilMoving(*e, clock, [&] { return w->planHand.applied > applied; }));
    EXPECT_TRUE(Exists(said));
    EXPECT_FALSE(Exists(due));
    EXPECT_EQ(hook((*d)->socket()), "");
    drain(**d);
    stop();
    ASSERT_TRUE(e->Close());
  }

  // A restart adopts the spoken file with its signature and leaves it said.
  auto e = Make(&clock);
  EngineAdapter port(*e);
  EXPECT_EQ(port.SweepReminders(), 1);
  std::function<void()> stop = port.StartPlanNotes();
  ASSERT_TRUE(stop);
  opts.verbs = e->Features().VerbsOf(*e);
  {
    auto d = kesh::testing::DaemonHarness::Start(port, opts);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
    WaitWritten(*e);
    EXPECT_TRUE(Exists(said));
    EXPECT_FALSE(Exists(due));
    EXPECT_EQ(hook((*d)->socket()), "");

    // A new step is a new note: spoken again, once.
    putStep(*e, "run the tests", clock.Now() - 3 * kMinute);
    (*d)->paths().RequestFull();
    ASSERT_TRUE(WaitUntilMoving(*e, clock, [&] { return Exists(due); }));
    EXPECT_NE(hook((*d)->socket()).find("you said you are on 'run the tests'"), std::string::npos);
    EXPECT_EQ(hook((*d)->socket()), "");
    drain(**d);
  }
  stop();
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::daemon
