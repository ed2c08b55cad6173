// The engine hands each build's due reminder notes to its writer only when
// it is the daemon's (its first-build waiter is set); a one-time engine of
// a terminal command writes and removes nothing. A serving daemon stages
// plan notes for long quiet root runs and explore notes for explorer
// sessions that talk without joining a round.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "config/testing/state_config.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/full_run.h"
#include "engine/reminder_notes.h"
#include "engine/unit_run.h"
#include "wire/topics_runs.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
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
  std::optional<engine::noteDueSet>& set = e.States().Of<engine::ReminderNotesState>().due;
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
    engine::ReminderNotesState& st = e.States().Of<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    ASSERT_NE(w, nullptr);
    std::condition_variable cv;
    std::unique_lock lock(w->planHand.mu);
    w->planHand.cond = &cv;
    cv.wait(lock, [&] { return w->planHand.applied >= w->planHand.handed; });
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
    ASSERT_TRUE(e.Reg()->Update([&](registry::State& st) {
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
    engine::ReminderNotesState& st = e.States().Of<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    if (w == nullptr) return false;
    std::condition_variable cv;
    std::unique_lock lock(w->planHand.mu);
    w->planHand.cond = &cv;
    const bool ok = cv.wait_for(lock, std::chrono::minutes(2), pred);
    w->planHand.cond = nullptr;
    return ok;
  }

  // Until the writer has written a set in which pred holds, moving clock on
  // a second at a time while none comes (a wake waits on it for its
  // coalescing and its clocks); false after two minutes of it.
  static bool WaitUntilMoving(engine::Engine& e, kesh::testing::FakeClock& clock,
                              const std::function<bool()>& pred) {
    engine::ReminderNotesState& st = e.States().Of<engine::ReminderNotesState>();
    engine::reminderNotes* w = nullptr;
    {
      std::lock_guard lock(st.mu);
      w = st.writer.get();
    }
    if (w == nullptr) return false;
    for (int i = 0; i < 120; ++i) {
      {
        std::condition_variable cv;
        std::unique_lock lock(w->planHand.mu);
        w->planHand.cond = &cv;
        const bool ok = cv.wait_for(lock, std::chrono::milliseconds(200), pred);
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
  ASSERT_TRUE(e->ReadTopics(Now()));  // a terminal command's whole build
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
  Result<wire::Snapshot> snap = e->ReadTopics(Now());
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
  auto e1 = (*store)->OpenExploration(
      bg, {.Title = "Team page", .Repository = "remote:github.com/acme/shop", .Session = "ses_other", .Agent = "wrenfold"});
  ASSERT_TRUE(e1) << e1.error().text();
  auto e = Make(&clock);
  ASSERT_TRUE(e->Reg()->Update([&](registry::State& st) {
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
    auto round = (*store)->StartRound(bg, {.Exploration = e1->ID, .Session = "ses_wren", .Agent = "wrenfold"});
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

}  // namespace
}  // namespace kesh::daemon
