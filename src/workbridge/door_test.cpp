/*
 * Exercises the door against real files in temporary folders. The WorkDoorTest cases open the
 * process-wide store and reset it before and after, so they can run in any order; the hook cases
 * need no store and only write a registry, ask and compare. DoorSession and PutDoorSessions build
 * the registry on disk, and AgeRegistryFiles backdates it where a test needs a kept read.
 * DoorConfig supplies a folder and an end time with a fraction of a second, which the hooks cut to
 * whole seconds.
 */
#include "workbridge/door.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "registry/model.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/questions.h"
#include "work/asks/rules.h"

namespace kesh::workbridge {
namespace {

using testing::TempDir;

// A process id no process has.
constexpr int64_t kGonePID = 999'999'999;

// Start and last event are the same moment and no process id is set, so how long the session has
// been quiet decides whether it is live, unless a test adds an end or a process.
registry::Session DoorSession(const std::string& id, Time last_event) {
  registry::Session s;
  s.ID = id;
  s.Runtime = "claude_code";
  s.NativeID = "native-" + id;
  s.Cwd = "/nowhere";
  s.StartedAt = last_event;
  s.LastEventAt = last_event;
  return s;
}

// Writes the sessions into the folder's registry.db through the registry.
void PutDoorSessions(const std::string& dir, const std::vector<registry::Session>& sessions) {
  // Goes through the registry's own writer and closes it, so the hooks that follow find the
  // sessions on disk. A failed assertion ends only this helper, not the test that called it.
  auto r = registry::Registry::New(dir);
  Status st = r->Model().Update([&](registry::State& state) {
    for (const registry::Session& s : sessions) {
      state.PutSession(s);
      state.Touch(s.ID);
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(r->Close());
}

// Moves the registry files' times an hour back, so the door may keep
// what it read of them.
void AgeRegistryFiles(const std::string& dir) {
  // The same three names NewestRegistryChange looks at; a file left out here would keep the view
  // racy and break the read counts.
  for (const char* name : {"registry.db", "registry.db-wal", "registry.json"}) {
    const std::string p = path::Join({dir, name});
    struct stat sb{};
    if (::stat(p.c_str(), &sb) != 0) continue;
    timespec times[2];
    // An hour is far beyond the two-second window. The nanoseconds are carried over unchanged, so
    // only whole seconds move.
    times[0].tv_sec = times[1].tv_sec = sb.st_mtim.tv_sec - 3600;
    times[0].tv_nsec = times[1].tv_nsec = sb.st_mtim.tv_nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
}

// The default of 2900 ms is not a whole number of seconds on purpose: the hooks must treat it as 2
// s.
config::Config DoorConfig(const std::string& dir, Duration end_after = 2900 * kMillisecond) {
  config::Config cfg;
  cfg.StateDir = dir;
  cfg.EndAfter = end_after;
  return cfg;
}

// Every test leaves the process's store unopened again.
class WorkDoorTest : public ::testing::Test {
 protected:
  // Clears the rule lookup as well as the store, so a test may rely on no rules being set at its
  // start.
  void SetUp() override { internal::ResetForTests(); }
  void TearDown() override { internal::ResetForTests(); }
};

// The second call names another folder, yet gets the first store back and leaves its own folder
// unmade.
TEST_F(WorkDoorTest, TheFirstOpeningIsTheProcesssStoreForGood) {
  TempDir a, b;
  Result<work::SQLite*> first = OpenWorkStore(DoorConfig(a.Sub("state")));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->core().Path(), a.Sub("state") + "/work.db");
  Result<work::SQLite*> second = OpenWorkStore(DoorConfig(b.Sub("state")));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(std::filesystem::exists(b.Sub("state")));
  EXPECT_TRUE(WorkStoreExists(DoorConfig(a.Sub("state"))));
  EXPECT_FALSE(WorkStoreExists(DoorConfig(b.Sub("state"))));
}

// Six threads each ask for a folder of their own, so the number of folders made shows how many
// openings took place.
TEST_F(WorkDoorTest, ConcurrentFirstCallsShareTheOneOpening) {
  TempDir dir;
  // Each thread writes only its own slot and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<work::SQLite*> got(6, nullptr);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      Result<work::SQLite*> s = OpenWorkStore(DoorConfig(dir.Sub("state-" + std::to_string(i))));
      if (s) got[i] = *s;
    });
  }
  for (std::thread& t : callers) t.join();
  // Checked first because six failed calls would leave six null pointers, which would pass the
  // equality test below.
  ASSERT_NE(got[0], nullptr);
  for (work::SQLite* s : got) EXPECT_EQ(s, got[0]);
  int folders = 0;
  for (size_t i = 0; i < got.size(); ++i)
    folders += std::filesystem::exists(dir.Sub("state-" + std::to_string(i))) ? 1 : 0;
  // Which thread wins is left open; only the count of one is fixed.
  EXPECT_EQ(folders, 1);
}

// Walks through a failure, the same failure again, and a success after the cause is removed, all
// within one process.
TEST_F(WorkDoorTest, AFailedFirstOpeningIsTriedAgainOnceTheCauseIsGone) {
  TempDir dir;
  {
    // A proper store is made and closed first, so the only thing wrong with the file is the
    // version row added next.
    auto made = work::SQLite::Open(dir.Sub("work.db"));
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->core().Close());
  }
  {
    auto raw = store::Db::Open(dir.Sub("work.db"), store::StoreOptions());
    ASSERT_TRUE(raw) << raw.error().text();
    // Version 9999 stands above any schema this build knows, which makes the opener refuse the
    // file.
    ASSERT_TRUE((*raw)->Exec("INSERT INTO schema_version(version, applied_at) VALUES (9999, 'x')"));
  }
  Result<work::SQLite*> first = OpenWorkStore(DoorConfig(dir.path()));
  ASSERT_FALSE(first);
  // The failure has to be a refusal with a sentence for the user, not a plain database error.
  const Refusal* r = AsRefusal(first.error());
  ASSERT_NE(r, nullptr) << first.error().text();
  EXPECT_NE(r->sentence.find("this work database is at schema version 9999"), std::string::npos);
  EXPECT_NE(r->sentence.find("it was written by a newer Kesh, so upgrade before opening it."),
            std::string::npos);

  // The second try meets the same file and gives the same text; the door has not kept a
  // half-opened store.
  Result<work::SQLite*> still = OpenWorkStore(DoorConfig(dir.path()));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().text(), first.error().text());

  // The two side files go as well, since SQLite would otherwise find a log belonging to the
  // deleted database beside the new one.
  for (const char* f : {"work.db", "work.db-wal", "work.db-shm"}) std::remove(dir.Sub(f).c_str());
  Result<work::SQLite*> again = OpenWorkStore(DoorConfig(dir.path()));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("work.db")));
  // Once an opening has worked, the retrying stops and the same pointer comes back.
  Result<work::SQLite*> kept = OpenWorkStore(DoorConfig(dir.path()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *again) << "the store that opened is kept";
}

// An empty folder name has to give the same sentinel from both doors, though the writable one gets
// there through a null store.
TEST_F(WorkDoorTest, WithoutAStateFolderBothDoorsSayThereIsNone) {
  const config::Config cfg = DoorConfig("");
  EXPECT_FALSE(WorkStoreExists(cfg));
  Result<std::unique_ptr<work::SQLite>> ro = OpenWorkStoreReader(cfg);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(Is(ro.error(), kErrNoStateDir));
  EXPECT_EQ(ro.error().text(), "this machine has no Kesh state directory");
  Result<work::SQLite*> rw = OpenWorkStore(cfg);
  ASSERT_FALSE(rw);
  EXPECT_TRUE(Is(rw.error(), kErrNoStateDir));
}

// The state folder does not exist beforehand, so its absence at the end shows that the refusal
// came before anything was created.
TEST_F(WorkDoorTest, TheRetiredSharedBoardIsRefusedAndNothingIsMade) {
  TempDir dir;
  config::Config cfg = DoorConfig(dir.Sub("state"));
  cfg.RetiredWorkServiceURL = "http://w";
  Result<std::unique_ptr<work::SQLite>> ro = OpenWorkStoreReader(cfg);
  ASSERT_FALSE(ro);
  ASSERT_NE(AsRefusal(ro.error()), nullptr);
  EXPECT_EQ(AsRefusal(ro.error())->sentence, workbridge::SharedBoardRetired());
  Result<work::SQLite*> rw = OpenWorkStore(cfg);
  ASSERT_FALSE(rw);
  ASSERT_NE(AsRefusal(rw.error()), nullptr);
  EXPECT_EQ(AsRefusal(rw.error())->sentence, workbridge::SharedBoardRetired());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("state")));
}

TEST_F(WorkDoorTest, TheReadOnlyDoorIsFreshEachTimeAndClosable) {
  TempDir dir;
  const config::Config cfg = DoorConfig(dir.path());
  // Before a writable opening there is no database. The reader must fail and must not create one,
  // which the next check confirms.
  Result<std::unique_ptr<work::SQLite>> missing = OpenWorkStoreReader(cfg);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(WorkStoreExists(cfg));
  // This call creates work.db; the two readers after it have something to open.
  ASSERT_TRUE(OpenWorkStore(cfg));
  Result<std::unique_ptr<work::SQLite>> a = OpenWorkStoreReader(cfg);
  Result<std::unique_ptr<work::SQLite>> b = OpenWorkStoreReader(cfg);
  ASSERT_TRUE(a && b);
  // Two calls give two handles, unlike the writable door, which would return one pointer twice.
  EXPECT_NE(a->get(), b->get());
  EXPECT_TRUE((*a)->core().ReadOnly());
  // The unique_ptrs still own both objects after this; CloseStore only shuts their databases.
  CloseStore(a->get());
  CloseStore(b->get());
  CloseStore(nullptr);
}

// Checks which hooks are present, not what they answer; the answers are tested in SessionHooks.
TEST_F(WorkDoorTest, TheHooksRecordRunsNoJudgeAndFiresRulesOnlyWhenSet) {
  TempDir dir;
  const config::Config cfg = DoorConfig(dir.path());
  workbridge::WorkHooks h = DoorHooks(cfg);
  EXPECT_FALSE(h.Judge);
  EXPECT_FALSE(h.SessionVerdicts);
  EXPECT_FALSE(h.HelperVerdicts);
  EXPECT_FALSE(h.Declared);
  // Absent because the fixture's reset cleared the lookup.
  EXPECT_FALSE(h.RuleFor);
  for (bool set : {h.Sponsor != nullptr, h.ObservedCapped != nullptr, h.SessionEnded != nullptr,
                   h.SessionLive != nullptr, h.SessionQuiet != nullptr, h.SessionSeen != nullptr,
                   h.SessionStartedSince != nullptr})
    EXPECT_TRUE(set);
  SetWorkStoreRules([](const work::RuleFacts& f, work::Rule* r) { return ToolRules().For(f, r); });
  // DoorHooks reads the lookup at each call, so a record made now carries it although the earlier
  // record h did not.
  EXPECT_TRUE(DoorHooks(cfg).RuleFor);
}

// One registry holds a session for each way the decision can go, and the table asks the five hooks
// about each of them.
TEST(SessionHooks, EachHookAnswersFromTheRegistryOnDisk) {
  TempDir dir;
  const Time now = Now();
  registry::Session ended = DoorSession("ses_00000000000e", now - kMinute);
  ended.EndedAt = now - 30 * kSecond;
  ended.EndReason = "completed";
  // 2.5 s of quiet lies between the truncated limit of 2 s and the configured 2.9 s, so this
  // session is ended only if the fraction is dropped.
  registry::Session quiet_past = DoorSession("ses_00000000000a", now - 2500 * kMillisecond);
  // Its last event is now and its limit is an hour, so only the missing process can end it.
  registry::Session gone = DoorSession("ses_00000000000b", now);
  gone.PID = kGonePID;
  registry::Session capped = DoorSession("ses_00000000000c", now);
  // The test's own process is certainly running, which keeps this session live while its usage
  // limit is recorded as hit.
  capped.PID = ::getpid();
  capped.Rare.Edit().LimitHitAt = now - kSecond;
  registry::Session young = DoorSession("ses_00000000000d", now - 10 * kMinute);
  PutDoorSessions(dir.path(), {ended, quiet_past, gone, capped, young});

  struct Case {
    const char* name;
    std::string id;
    Duration end_after;
    bool seen, live;
    std::optional<Duration> quiet_at_least;  // none: not quiet
    bool ended, capped;
  };
  const std::vector<Case> cases = {
      {"unknown id", "ses_0000000000ff", 2900 * kMillisecond, false, false, {}, false, false},
      {"recorded end", ended.ID, 2900 * kMillisecond, true, false, {}, true, false},
      // 2.9 s counts as 2 whole seconds, so 2.5 s of quiet ends it.
      {"no process, quiet past EndAfter", quiet_past.ID, 2900 * kMillisecond, true, false, {},
       false, false},
      {"process gone", gone.ID, kHour, true, false, {}, false, false},
      {"capped, own process alive", capped.ID, kHour, true, true, Duration{0}, false, true},
      {"no process, younger than EndAfter", young.ID, kHour, true, true, 10 * kMinute, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end time differs from case to case while the folder stays the same, so cases may share
    // one kept registry read.
    const config::Config cfg = DoorConfig(dir.path(), c.end_after);
    EXPECT_EQ(SeenSessionHook(cfg)(c.id), c.seen);
    EXPECT_EQ(LiveSessionHook(cfg)(c.id), c.live);
    std::optional<Duration> quiet = QuietSessionHook(cfg)(c.id);
    // Fatal on a mismatch, because the lines below read the expected value whenever the hook gave
    // one.
    ASSERT_EQ(quiet.has_value(), c.quiet_at_least.has_value());
    if (quiet) {
      EXPECT_GE(*quiet, *c.quiet_at_least);
      // A live session's quiet time must lie under its end time; for young that means from 10
      // minutes up to an hour.
      EXPECT_LT(*quiet, c.end_after);
    }
    std::optional<work::SessionEnd> end = EndedSessionHook(cfg)(c.id);
    ASSERT_EQ(end.has_value(), c.ended);
    if (end) {
      // Comparing with ended is enough, since it is the only case in the table that expects a
      // recorded end.
      EXPECT_EQ(end->At, ended.EndedAt);
      EXPECT_EQ(end->Proof, "completed");
    }
    EXPECT_EQ(CappedSessionHook(cfg)(c.id), c.capped);
  }
}

TEST(SessionHooks, AnUnreadableRegistryKnowsNoSession) {
  TempDir dir;
  PutDoorSessions(dir.path(), {DoorSession("ses_000000000001", Now())});
  // A good registry is written first and then overwritten, so the session was once there and the
  // empty answers come from the file being unreadable.
  testing::WriteFile(dir.Sub("registry.db"), "this is not a database, and never was one");
  const config::Config cfg = DoorConfig(dir.path(), kHour);
  const std::string id = "ses_000000000001";
  EXPECT_FALSE(SeenSessionHook(cfg)(id));
  EXPECT_FALSE(LiveSessionHook(cfg)(id));
  EXPECT_FALSE(QuietSessionHook(cfg)(id));
  EXPECT_FALSE(EndedSessionHook(cfg)(id));
  EXPECT_FALSE(CappedSessionHook(cfg)(id));
}

TEST(SessionHooks, AKeptReadServesUntilTheFilesChange) {
  TempDir dir;
  registry::Session s = DoorSession("ses_000000000002", Now() - kMinute);
  PutDoorSessions(dir.path(), {s});
  // Without this the files would be under two seconds old and every question would read them
  // again.
  AgeRegistryFiles(dir.path());
  const config::Config cfg = DoorConfig(dir.path(), kHour);
  auto live = LiveSessionHook(cfg);
  // The counter runs for the whole process, so the test works with differences from this value.
  const int64_t before = internal::RegistryReads();
  EXPECT_TRUE(live(s.ID));
  EXPECT_TRUE(live(s.ID));
  EXPECT_TRUE(SeenSessionHook(cfg)(s.ID));
  // Three questions through two separately made hooks cost one read, because views are kept by
  // folder and not by hook.
  EXPECT_EQ(internal::RegistryReads() - before, 1);

  s.EndedAt = Now();
  s.EndReason = "completed";
  // The new write changes the files' key, so the hook made earlier reads once more and sees the
  // end.
  PutDoorSessions(dir.path(), {s});
  EXPECT_FALSE(live(s.ID));
  EXPECT_EQ(internal::RegistryReads() - before, 2);
}

// The registry is freshly written and not aged, so the threads may read it again while others
// still use an earlier view.
TEST(SessionHooks, AnswerFromAnyThread) {
  TempDir dir;
  registry::Session s = DoorSession("ses_000000000006", Now() - kMinute);
  PutDoorSessions(dir.path(), {s});
  const config::Config cfg = DoorConfig(dir.path(), kHour);
  auto live = LiveSessionHook(cfg);
  auto quiet = QuietSessionHook(cfg);
  std::atomic<int> yes{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (live(s.ID) && quiet(s.ID)) ++yes;
      }
    });
  }
  for (std::thread& t : askers) t.join();
  // Four threads asking 20 times each make 80; a single wrong or missing answer would lower the
  // count.
  EXPECT_EQ(yes.load(), 80);
}

// Sets the fixed judgement of a command beside the live hook over the same registry, then ends the
// session and asks both again.
TEST(CliDecideOnce, KeepsItsFirstAnswerWhileTheLiveHookSeesTheEnd) {
  TempDir dir;
  registry::Session s = DoorSession("ses_000000000003", Now() - kMinute);
  registry::Session old = DoorSession("ses_000000000005", Now() - 2 * kHour);
  PutDoorSessions(dir.path(), {s, old});
  const config::Config cfg = DoorConfig(dir.path(), kHour);
  LiveFunc once = CliDecideOnce(registry::Registry::ReadSnapshotOf(dir.path()), cfg);
  auto live = LiveSessionHook(cfg);
  EXPECT_TRUE(once(s.ID));
  EXPECT_TRUE(live(s.ID));
  // Two hours of quiet exceed the one-hour limit, and an id the snapshot lacks counts as not
  // alive.
  EXPECT_FALSE(once(old.ID));
  EXPECT_FALSE(once("ses_0000000000ff"));

  s.EndedAt = Now();
  s.EndReason = "killed";
  PutDoorSessions(dir.path(), {s});
  // Still true: the judge holds the earlier snapshot and has already stored its answer for this
  // id.
  EXPECT_TRUE(once(s.ID));
  EXPECT_FALSE(live(s.ID));
  // A judge over the new snapshot decides afresh.
  EXPECT_FALSE(CliDecideOnce(registry::Registry::ReadSnapshotOf(dir.path()), cfg)(s.ID));
}

TEST(CliRegistryInputs, EndAfterIsTakenInWholeSeconds) {
  registry::Session own = DoorSession("ses_000000000004", FromUnix(1));
  own.PID = 77;
  // The folder is empty and the time is given, so the result depends on the arguments alone and no
  // file is read.
  const registry::Inputs in = CliRegistryInputs(DoorConfig("", 2900 * kMillisecond), {&own}, FromUnix(5));
  // 2900 ms is cut to 2, not rounded to 3.
  EXPECT_EQ(in.EndAfterS, 2);
  EXPECT_EQ(in.Now, FromUnix(5));
  // The fields from here to Alive must stay at their defaults, since a command decides from the
  // time, the limit and the process owners only.
  EXPECT_TRUE(in.Sources.empty());
  EXPECT_TRUE(in.Capped.empty());
  EXPECT_EQ(in.WorkingGapS, 0);
  EXPECT_EQ(in.StallAfterS, 0);
  EXPECT_TRUE(in.RecoveredPID.empty());
  EXPECT_TRUE(in.PendingWork.empty());
  EXPECT_FALSE(in.Alive);
  // One session with a process id gives one claim, and that claim belongs to it.
  ASSERT_EQ(in.PIDOwner.size(), 1u);
  EXPECT_EQ(in.PIDOwner.begin()->second, own.ID);
}

TEST(LoadToolRules, AnUnreadableRulesFileLeavesTheBookEmptyWithANotice) {
  TempDir dir;
  testing::WriteFile(dir.Sub("rules.json"), "{not json");
  // A fixed login replaces the default, so the test does not depend on who is running it.
  ToolLogin() = [] { return std::string("ada"); };
  kesh::LogCapture captured_log;
  LoadToolRules(DoorConfig(dir.path()));
  const std::string err = captured_log.Text();
  ToolLogin() = [] { return std::string(); };
  // A match at position 0 means the notice starts the captured text, with nothing logged before
  // it.
  EXPECT_EQ(err.rfind("kesh: standing rules could not be read (", 0), 0u) << err;
  EXPECT_NE(err.find(") — no rule fires on this question\n"), std::string::npos) << err;
  work::Rule r;
  // An empty book matches no facts, so the failed load leaves no rule that could fire.
  EXPECT_FALSE(ToolRules().For(work::RuleFacts{}, &r));
}

}  // namespace
}  // namespace kesh::workbridge
