// Plan reminders decided per run and written by the engine's note writer
// into a real state folder, spoken by the hook side's own code.
#include "topics/work/plan_notes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "hooks/event.h"
#include "hooks/reminders.h"
#include "outputs/store.h"
#include "testing/temp_dir.h"
#include "topics/work/untied.h"

namespace kesh::topics::work {
namespace {

namespace pnfs = std::filesystem;

Time PnT0() { return FromCivil(2026, 9, 6, 9, 0, 0); }

// A live root run of a named agent. Decisions in these tests are taken at PnT0, so age is exactly
// the age they see, and a test changes one field to make the run fail one check.
wire::Run PnRun(std::string id, Duration age) {
  wire::Run r;
  r.id = std::move(id);
  r.agent = "builder";
  r.live = true;
  r.state = "working";
  r.started_at = PnT0() - age;
  return r;
}

// The store and the note writer share one real state folder, and the writer's clock stands still
// at PnT0, so the due_at it writes can be compared as text. plans_ lasts through all the builds of
// a test, as it does between real builds.
class PlanNotesReal : public ::testing::Test {
 public:
  void SetUp() override {
    state_ = tmp_.Sub("state");
    auto o = outputs::Store::Open(state_);
    ASSERT_TRUE(o) << o.error().text();
    outs_ = std::move(*o);
    writer_ = std::make_unique<engine::reminderNotes>(
        state_, [] { return PnT0(); }, [this](std::string_view line) { logged_.emplace_back(line); });
  }
  // One build: the decisions for the runs, then the hand-over and the write.
  engine::noteDueSet Build(const std::vector<std::pair<wire::Run, std::string>>& runs) {
    engine::noteDueSet due;
    // One snapshot serves all runs of the build; a plan declared later is seen by the next Build.
    auto snap = outs_->Snapshot();
    for (const auto& [run, native] : runs) notePlanDecisionLocked(&due, plans_, snap.get(), run, nullptr, native, PnT0());
    writer_->handOver(due);
    // Applied on the calling thread, so the files can be checked as soon as Build returns.
    writer_->applyPlanNotes();
    return due;
  }
  std::string Note(const std::string& stem, const std::string& state) {
    return state_ + "/plan-reminders/" + stem + "." + state;
  }
  bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so even a link that leads nowhere counts as present.
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Read(const std::string& path) {
    Result<std::string> r = ReadFileBounded(path, 4096);
    // An error comes back in angle brackets, so it cannot pass for the expected text and shows up
    // in the failure message.
    return r ? *r : "<" + r.error().text() + ">";
  }

  ::kesh::testing::TempDir tmp_;
  std::string state_;
  std::unique_ptr<outputs::Store> outs_;
  std::unique_ptr<engine::reminderNotes> writer_;
  runPlanStates plans_;
  std::vector<std::string> logged_;
};

TEST_F(PlanNotesReal, OnlyLongRootRunsOfNamedAgentsWithoutAPlanAreDue) {
  wire::Run child = PnRun("toolu_1", kHour);
  child.lineage.Edit().parent = "ses_root";
  wire::Run agentless = PnRun("ses_2", kHour);
  agentless.agent.clear();
  wire::Run done = PnRun("ses_3", kHour);
  done.state = "done";
  wire::Run ended = PnRun("ses_4", kHour);
  ended.ended_at = PnT0() - kMinute;
  // The native ids matter as well: "abc/def:1" loses its slash and colon and gives the stem
  // abcdef1, while "/:." leaves no stem, so that run gets no note although it is an hour old.
  struct Case {
    std::string name;
    wire::Run run;
    std::string native;
    bool due;
  } cases[] = {
      {"exactly 600 s", PnRun("ses_a", std::chrono::seconds(600)), "a600", false},
      {"601 s", PnRun("ses_b", std::chrono::seconds(601)), "abc/def:1", true},
      {"a sub-agent", child, "c1", false},
      {"no agent", agentless, "c2", false},
      {"done", done, "c3", false},
      {"ended", ended, "c4", false},
      {"no allowed character", PnRun("ses_c", kHour), "/:.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::noteDueSet due;
    // Without an outputs state or a page there is no declared plan to find, so the run and its
    // native id decide alone.
    notePlanDecisionLocked(&due, plans_, nullptr, c.run, nullptr, c.native, PnT0());
    EXPECT_EQ(due.size(), c.due ? 1u : 0u);
  }
  // Outside a build nothing is recorded.
  notePlanDecisionLocked(nullptr, plans_, nullptr, PnRun("ses_d", kHour), nullptr, "d", PnT0());

  Build({{PnRun("ses_b", std::chrono::seconds(601)), "abc/def:1"}});
  EXPECT_EQ(Read(Note("abcdef1", "due")), "{\"run\":\"ses_b\",\"due_at\":\"2026-09-06T09:00:00Z\"}");
  // The mask can be read only by setting it, so it is set to 0 and put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(Note("abcdef1", "due").c_str(), &st), 0);
  // Follows whatever mask the test runs under: 022 leaves 0644, 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat((state_ + "/plan-reminders").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // Stems are cut at 128 characters.
  EXPECT_EQ(engine::noteStem(std::string(200, 'x')).size(), 128u);
}

TEST_F(PlanNotesReal, DeclaringAPlanRemovesTheStemsFilesInEveryState) {
  const wire::Run run = PnRun("ses_b", kHour);
  // The run has no plan yet, so this build writes the due file that the later one has to remove.
  Build({{run, "ses-b"}});
  ASSERT_TRUE(Exists(Note("ses-b", "due")));
  ::kesh::testing::WriteFile(Note("ses-b", "said-2"), "x");
  Status s = outs_->Update([&](outputs::State& st) {
    auto r = std::make_shared<outputs::StepRecord>();
    r->At = PnT0();
    r->Plan = outputs::PlanRecord{"<kesh-plan>\na first\n</kesh-plan>", PnT0(), PnT0(), "stated"};
    if (!st.Steps) st.Steps.emplace();
    (*st.Steps)["ses_b"] = r;
  });
  ASSERT_TRUE(s) << s.error().text();
  // The plan is stored under the run id ses_b, while the files are named after the native id
  // ses-b. The new snapshot holds the plan, so nothing is due and the files of that stem go.
  EXPECT_TRUE(Build({{run, "ses-b"}}).empty());
  // Covers said-2 too, which the test wrote itself and the writer never did.
  for (const char* state : {"due", "said-1", "said-2"}) EXPECT_FALSE(Exists(Note("ses-b", state))) << state;
}

TEST_F(PlanNotesReal, ASpokenNoteIsNotWrittenAgainAndGoesWhenNoLongerDue) {
  const wire::Run run = PnRun("ses_b", kHour);
  Build({{run, "native-1"}});
  hooks::Payload p;
  // The hook side knows the native session id; it leads to the same stem the writer used, which is
  // how the two meet.
  p.session_id = "native-1";
  p.source = "compact";
  // Speaking the note turns its due file into said-1, as the next two checks show.
  EXPECT_FALSE(hooks::SpeakReminders(state_, hooks::kSessionStart, p).empty());
  ASSERT_TRUE(Exists(Note("native-1", "said-1")));
  ASSERT_FALSE(Exists(Note("native-1", "due")));
  // Still due: the writer keeps it as written, and a fresh writer that
  // adopted it from the folder writes no new "due" beside it.
  Build({{run, "native-1"}});
  EXPECT_FALSE(Exists(Note("native-1", "due")));
  engine::reminderNotes fresh(state_, [] { return PnT0(); }, nullptr);
  // The count is of adopted notes: the spoken one is all the folder holds.
  EXPECT_EQ(fresh.SweepReminders(), 1);
  engine::noteDueSet due;
  notePlanDecisionLocked(&due, plans_, nullptr, run, nullptr, "native-1", PnT0());
  fresh.writeNotes(due);
  EXPECT_FALSE(Exists(Note("native-1", "due")));
  // An empty set means that nothing is due any more, and this removes a note that was already
  // spoken as well.
  fresh.writeNotes({});
  EXPECT_FALSE(Exists(Note("native-1", "said-1")));
}

TEST_F(PlanNotesReal, ARestartAdoptsTheDueFileUntouchedAndRemovesItWhenNoLongerDue) {
  ::kesh::testing::WriteFile(Note("ses-r", "due"), "{\"run\":\"ses_r\",\"due_at\":\"2026-09-06T08:00:00Z\"}");
  ::kesh::testing::WriteFile(state_ + "/explore-reminders/e1.said-1", "x");
  // A folder named like a note; the sweep below must not count it.
  pnfs::create_directories(state_ + "/plan-reminders/folder.due");
  const auto before = pnfs::last_write_time(Note("ses-r", "due"));
  // The clock is an hour ahead, so a rewritten note would say 10:00 instead of the 08:00 planted
  // above.
  engine::reminderNotes restarted(state_, [] { return PnT0() + kHour; }, nullptr);
  // The plan note and the explore note; both kinds are adopted by one sweep.
  EXPECT_EQ(restarted.SweepReminders(), 2);
  engine::noteDueSet due;
  notePlanDecisionLocked(&due, plans_, nullptr, PnRun("ses_r", kHour), nullptr, "ses-r", PnT0());
  restarted.handOver(due);
  restarted.applyPlanNotes();
  EXPECT_EQ(Read(Note("ses-r", "due")), "{\"run\":\"ses_r\",\"due_at\":\"2026-09-06T08:00:00Z\"}");
  // An equal time shows that the file was left alone, not written again with the same text.
  EXPECT_EQ(pnfs::last_write_time(Note("ses-r", "due")), before);
  // Nothing is due now, so the adopted files of both kinds have to go.
  restarted.handOver({});
  restarted.applyPlanNotes();
  EXPECT_FALSE(Exists(Note("ses-r", "due")));
  EXPECT_FALSE(Exists(state_ + "/explore-reminders/e1.said-1"));
  // An unreadable folder adopts nothing.
  engine::reminderNotes none(tmp_.Sub("missing"), [] { return PnT0(); }, nullptr);
  EXPECT_EQ(none.SweepReminders(), 0);
}

TEST_F(PlanNotesReal, OnlyTheLatestHandedSetIsWrittenByTheWriterThread) {
  kesh::CondVar cond;
  {
    // The condition variable is set under the mutex that guards the hand-over, before the writer
    // thread exists.
    kesh::MutexLock lock(writer_->planHand.mu);
    writer_->planHand.cond = &cond;
  }
  engine::noteDueSet first, second;
  first[engine::noteKey{&engine::planNotes(), "one"}] = engine::note{"", "ses_1"};
  second[engine::noteKey{&engine::planNotes(), "two"}] = engine::note{"", "ses_2"};
  // Both sets are handed over before the writer runs: only the second is written.
  writer_->handOver(first);
  // Replaces the first set, which no writer has picked up yet.
  writer_->handOver(second);
  std::function<void()> stop = writer_->StartPlanNotes();
  {
    // The wait is for the second hand-over to be applied. It sits in a loop because a condition
    // variable can wake without cause, and Wait gives up the mutex meanwhile so that the writer
    // can move on.
    kesh::MutexLock lock(writer_->planHand.mu);
    while (writer_->planHand.applied < 2) cond.Wait(writer_->planHand.mu);
    // cond is local to the test while the writer lives on in the fixture, so the pointer is taken
    // back under the lock.
    writer_->planHand.cond = nullptr;
  }
  stop();
  // Stopping a second time has to be harmless.
  stop();
  EXPECT_FALSE(Exists(Note("one", "due")));
  EXPECT_TRUE(Exists(Note("two", "due")));
}

TEST_F(PlanNotesReal, AFailedWriteIsLoggedAndTriedAgain) {
  ::kesh::testing::WriteFile(tmp_.Sub("blocked"), "a file where the state folder would be");
  // The state folder's path is a regular file, so no folder can be made beneath it and the write
  // fails whatever rights the test runs with.
  engine::reminderNotes blocked(tmp_.Sub("blocked"), [] { return PnT0(); },
                                [this](std::string_view line) { logged_.emplace_back(line); });
  engine::noteDueSet due;
  const engine::noteKey key{&engine::planNotes(), "stem1"};
  due[key] = engine::note{"", "ses_1"};
  blocked.writeNotes(due);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("kesh: plan reminder note for stem1: ")) << logged_[0];
  // The key is not marked as sent after the failure, so a later write will take it up again.
  EXPECT_FALSE(blocked.sent(key));
  // No state folder: nothing at all.
  engine::reminderNotes nowhere("", [] { return PnT0(); }, nullptr);
  nowhere.writeNotes(due);
  EXPECT_EQ(nowhere.SweepReminders(), 0);
}

// Sets agent_id but leaves agent empty, so planDecisionMayNote would turn this run away: it can
// get an explore note but no plan note.
wire::Run PnExplorer(std::string id, Duration age) {
  wire::Run r;
  r.id = std::move(id);
  r.agent_id = "agt_wrenfold";
  r.state = "working";
  r.live = true;
  r.started_at = PnT0() - age;
  return r;
}

wire::Session PnSession(std::string id, std::string native) {
  wire::Session s;
  s.id = std::move(id);
  s.key.native_session_id = std::move(native);
  return s;
}

TEST_F(PlanNotesReal, ExplorerSessionsWithoutARoundGetExploreNotes) {
  registry::State reg;
  // The limit is strict here too: at 121 s ses_a gets a note, at 120 s ses_b does not.
  std::vector<wire::Run> runs = {PnExplorer("ses_a", std::chrono::seconds(121)),
                                 PnExplorer("ses_b", std::chrono::seconds(120)),
                                 PnExplorer("ses_c", kHour)};
  // "x/y:z-1" gives the stem xyz-1. The id of ses_c has 204 characters, and the cut at 128 drops
  // its tail, so the stem is all c.
  wire::Sessions sessions;
  sessions.sessions = {PnSession("ses_a", "x/y:z-1"), PnSession("ses_b", "b"),
                       PnSession("ses_c", std::string(200, 'c') + "tail")};
  // The one round belongs to another session, which leaves all three runs without a round at
  // first.
  ExplorationRead read;
  read.views.resize(1);
  read.views[0].Rounds.resize(1);
  read.views[0].Rounds[0].Session = "ses_other";
  exploreDueSet kept;
  const std::string dir = state_ + "/explore-reminders/";
  // One build of explore notes. A null read stands for explorations that could not be read: the
  // untied list is then undecided and the notes in kept are renewed instead. kept lives outside
  // the lambda, so it carries over from build to build.
  auto build = [&](const ExplorationRead* r) {
    engine::noteDueSet due;
    Untied u = untiedWrenfold(reg, runs, r, PnT0());
    if (u.decided) {
      noteExploreDecisionsLocked(&due, kept, u.sessions, &sessions);
    } else {
      keepExploreNotesLocked(&due, kept, runs);
    }
    writer_->handOver(due);
    writer_->applyPlanNotes();
  };
  build(&read);
  const std::string long_stem(128, 'c');
  EXPECT_TRUE(Exists(dir + "xyz-1.due"));
  EXPECT_FALSE(Exists(dir + "b.due"));
  EXPECT_TRUE(Exists(dir + long_stem + ".due"));
  EXPECT_EQ(Read(dir + "xyz-1.due"), "{\"run\":\"ses_a\",\"due_at\":\"2026-09-06T09:00:00Z\"}");

  // ses_a joins a round: its note goes.
  read.views[0].Rounds[0].Session = "ses_a";
  // The decision is made afresh, so ses_a drops out of kept while ses_c is noted again.
  build(&read);
  EXPECT_FALSE(Exists(dir + "xyz-1.due"));
  EXPECT_TRUE(Exists(dir + long_stem + ".due"));

  // The explorations cannot be read: the note stays while its run is live.
  build(nullptr);
  EXPECT_TRUE(Exists(dir + long_stem + ".due"));
  // An ended run is no longer live, so the next undecided build drops its note from kept and the
  // file goes with it.
  runs[2].ended_at = PnT0();
  build(nullptr);
  EXPECT_FALSE(Exists(dir + long_stem + ".due"));
  EXPECT_TRUE(kept.empty());

  // A build with no untied session removes every explore note.
  runs[2].ended_at = Time{};
  build(&read);
  EXPECT_TRUE(Exists(dir + long_stem + ".due"));
  // With ses_a and ses_c both in rounds and ses_b still at the limit, the untied list is empty,
  // and kept must be emptied all the same.
  read.views[0].Rounds.resize(2);
  read.views[0].Rounds[1].Session = "ses_c";
  build(&read);
  EXPECT_FALSE(Exists(dir + long_stem + ".due"));
  EXPECT_TRUE(kept.empty());
  // No build in progress: nothing is decided.
  noteExploreDecisionsLocked(nullptr, kept, {wire::UntiedSession{"ses_a", "", PnT0()}}, &sessions);
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace kesh::topics::work
