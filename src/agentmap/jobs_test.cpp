/*
 * Tests the job record edits against real files and the queue against a fake clock and a
 * generation that blocks on demand. HeldGenerate is the meeting point: AwaitCall shows that the
 * worker has reached a generation, and Finish lets it go on. Because the worker writes an order's
 * end before it starts the next, tests await the following call before they read the previous
 * result. Process liveness is checked with real ids: this process, its parent and a stopped child.
 */
#include "agentmap/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "base/time.h"
#include "hooks/liveness.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// The path need not exist: HeldGenerate records it as text, which lets a test tell a replaced
// order from the first one.
RepoInput Repo(const std::string& id) {
  RepoInput r;
  r.ID = id;
  r.Name = id;
  r.Path = "/nowhere/" + id;
  return r;
}

Job StoredJob(const std::string& state, const std::string& id) {
  Result<Stored> s = Load(state, id);
  EXPECT_TRUE(s) << s.error().text();
  if (!s || !s->job) return Job{};
  return *s->job;
}

bool HasJob(const std::string& state, const std::string& id) {
  Result<Stored> s = Load(state, id);
  return s && s->job.has_value();
}

// A generation that waits until the test lets each call finish, and ends
// with the outcome the test chose for it.
class HeldGenerate {
 public:
  Generated operator()(const Context&, const Request& req) {
    // Reported before the call is recorded, so the source count has already been written when
    // AwaitCall returns. It also runs outside mu_, since it calls back into the queue.
    if (req.OnCollected) req.OnCollected(7);
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(req.Repo.ID + " " + req.Repo.Path);
    const size_t mine = calls_.size();
    cv_.notify_all();
    // released_ is a high-water mark, not a count of permits: with released_ at 3, calls 1, 2 and
    // 3 may all finish.
    cv_.wait(lock, [&] { return released_ >= mine; });
    Generated g;
    // Calls beyond the chosen outcomes return a default Generated, which the queue takes as a
    // success.
    if (mine <= outcomes_.size()) g = outcomes_[mine - 1];
    // Set just before returning, so the worker may not yet have written the outcome when Finish
    // wakes.
    done_ = mine;
    cv_.notify_all();
    return g;
  }
  // Blocks until call n (from 1) has started.
  void AwaitCall(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // Lets call n finish and waits until it returned.
  void Finish(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Raises the mark but does not lower it, so a Finish after ReleaseAll cannot block calls
    // again.
    if (released_ < n) released_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= n; });
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    // 1048576, far above the number of calls a test makes.
    released_ = 1 << 20;
    cv_.notify_all();
  }
  void SetOutcomes(std::vector<Generated> o) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_ = std::move(o);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Generated> outcomes_;
  size_t released_ = 0;
  size_t done_ = 0;
};

// Member order matters: jobs is declared last because it borrows clock and its generation uses
// held, so it must be destroyed before them.
struct QueueFixture {
  testing::TempDir dir;
  testing::FakeClock clock;
  HeldGenerate held;
  std::unique_ptr<Jobs> jobs =
      NewJobs(dir.path(), nullptr, nullptr, clock,
              [this](const Context& ctx, const Request& req) { return held(ctx, req); });
  ~QueueFixture() {
    // The release must come first: Close joins the worker, which could otherwise still be blocked
    // inside held, and the test would hang.
    held.ReleaseAll();
    jobs->Close();
  }
  std::string state() const { return dir.path(); }
};

// Walks one record through failure, start, second failure and success, then checks the exact text
// left on disk.
TEST(JobRecord, InstallEditsAndZeroTimesOnDisk) {
  testing::TempDir dir;
  const Time t = FromUnix(1700000000);
  ASSERT_TRUE(RecordFailure(dir.path(), "git:a", "sha256:old", "it broke", t));
  ASSERT_TRUE(BeginGeneration(dir.path(), "git:a", t + kSecond));
  Job j = StoredJob(dir.path(), "git:a");
  EXPECT_EQ(j.schema, 2);
  EXPECT_EQ(j.state, "generating");
  EXPECT_EQ(j.fingerprint, "");
  EXPECT_EQ(j.started_at, t + kSecond);
  ASSERT_TRUE(j.writer.has_value());
  EXPECT_EQ(*j.writer, ThisWriter());
  EXPECT_EQ(j.writer->pid, ::getpid());
  EXPECT_EQ(j.failed_fingerprint, "sha256:old");  // kept by Begin
  EXPECT_EQ(j.reason, "it broke");

  ASSERT_TRUE(RecordFailure(dir.path(), "git:a", "sha256:new", "again", t + 2 * kSecond));
  j = StoredJob(dir.path(), "git:a");
  EXPECT_EQ(j.state, "");
  EXPECT_FALSE(j.writer.has_value());
  EXPECT_EQ(j.failed_fingerprint, "sha256:new");
  EXPECT_EQ(j.failed_at, t + 2 * kSecond);

  ASSERT_TRUE(EndGeneration(dir.path(), "git:a"));
  const std::string text = ReadFile(DirFor(dir.path(), "git:a") + "/job.json");
  // Empty strings, a zero source count and an absent writer are left out of the file, while zero
  // times are written in full.
  EXPECT_EQ(text,
            "{\n  \"schema\": 2,\n  \"repository_id\": \"git:a\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"failed_at\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST(JobRecord, UnreadableFolderStartsFromEmptyRecord) {
  testing::TempDir dir;
  const std::string folder = DirFor(dir.path(), "git:a");
  // The broken map.json makes Load fail for the whole folder, so editJob starts from an empty
  // record although job.json itself is well formed.
  WriteFile(folder + "/map.json", "{not json");
  WriteFile(folder + "/job.json",
            "{\"schema\": 2, \"repository_id\": \"git:a\", \"reason\": \"x\"}");
  ASSERT_TRUE(editJob(dir.path(), "git:a", [](Job& j) {
    EXPECT_EQ(j.reason, "");  // the stored record was not readable through the folder
    EXPECT_EQ(j.schema, 2);
    EXPECT_EQ(j.repository_id, "git:a");
    j.state = "queued";
    return true;
  }));
  // The edit set just the state; the writer came from editJob because the record was left queued.
  EXPECT_NE(ReadFile(folder + "/job.json").find("\"writer\""), std::string::npos);

  // An edit that declines writes nothing.
  const std::string before = ReadFile(folder + "/job.json");
  ASSERT_TRUE(editJob(dir.path(), "git:a", [](Job& j) {
    j.state = "";
    return false;
  }));
  EXPECT_EQ(ReadFile(folder + "/job.json"), before);

  // Idle records keep the writer as the edit left it.
  ASSERT_TRUE(editJob(dir.path(), "git:b", [](Job& j) {
    // The state stays empty here, so editJob does not replace this writer with the current
    // process.
    j.writer = Writer{42, Time{}};
    return true;
  }));
  Result<std::optional<Job>> b =
      readJSON<Job>(fs::Real(), DirFor(dir.path(), "git:b") + "/job.json");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((**b).writer->pid, 42);
}

TEST(JobRecord, AliveFollowsIdAndStartSecond) {
  testing::IdleChild child;
  ASSERT_GT(child.pid(), 0);
  // Once stopped, the child supplies an id that no longer belongs to a live process. The parent
  // supplies a live id that is not this process, which is needed to reach the start-time
  // comparison.
  child.Stop();
  const int64_t parent = ::getppid();
  std::optional<Time> parent_start = hooks::ProcStartedAt(parent);
  ASSERT_TRUE(parent_start.has_value());
  // Cut to the whole second so the offsets below are exact. A start of 10.4 s becomes 10 s: adding
  // 999 ms gives 10.999, the same second, while adding 1 s gives 11, another one.
  const Time parent_second = Truncate(*parent_start, kSecond);

  struct Case {
    const char* name;
    std::optional<Writer> writer;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"zero id", Writer{0, Time{}}, false},
      {"negative id", Writer{-3, Time{}}, false},
      {"this process, any start", Writer{::getpid(), FromUnix(12345)}, true},
      {"dead child", Writer{child.pid(), Time{}}, false},
      {"parent, same second", Writer{parent, parent_second + 999 * kMillisecond}, true},
      {"parent, start unknown", Writer{parent, Time{}}, true},
      {"parent, another second", Writer{parent, parent_second + kSecond}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Alive(c.writer), c.alive) << c.name;

  // A dead writer leaves the record running by its state but not in flight; removing the writer
  // makes it count as in flight.
  Job queued{.state = "queued", .writer = Writer{child.pid(), Time{}}};
  EXPECT_TRUE(Running(queued));
  EXPECT_FALSE(InFlight(queued));
  queued.writer.reset();
  EXPECT_TRUE(InFlight(queued));
  EXPECT_FALSE(Running(Job{}));
}

// Only "dead" and "reused" should be settled, which gives the count of 2; the other entries each
// cover a reason to be passed over.
TEST(JobRecord, RecoverInterruptedSettlesOnlyDeadGenerators) {
  testing::TempDir dir;
  testing::IdleChild child;
  ASSERT_GT(child.pid(), 0);
  child.Stop();
  const int64_t parent = ::getppid();
  std::optional<Time> parent_start = hooks::ProcStartedAt(parent);
  ASSERT_TRUE(parent_start.has_value());

  auto put = [&](const std::string& id, const std::string& state, Writer w) {
    Job j{.schema = 2,
          .repository_id = id,
          .state = state,
          .fingerprint = "sha256:" + id,
          .writer = w};
    ASSERT_TRUE(SaveJob(dir.path(), j));
  };
  put("dead", "generating", Writer{child.pid(), Time{}});
  // The parent is alive, but a start one second off its real one marks the id as reused, so this
  // record counts as abandoned.
  put("reused", "generating", Writer{parent, *parent_start + kSecond});
  put("queued", "queued", Writer{child.pid(), Time{}});
  // The wrong start time does not matter, because Alive accepts this process by its id alone.
  put("mine", "generating", Writer{::getpid(), FromUnix(1)});
  WriteFile(DirFor(dir.path(), "broken") + "/job.json", "{oops");
  // A plain file beside the record folders must be passed over rather than read as a repository.
  WriteFile(dir.Sub("agent-maps/stray-file"), "x");

  const Time now = FromUnix(1800000000);
  EXPECT_EQ(RecoverInterrupted(dir.path(), now), 2);
  for (const char* id : {"dead", "reused"}) {
    Job j = StoredJob(dir.path(), id);
    EXPECT_EQ(j.state, "") << id;
    EXPECT_FALSE(j.writer.has_value()) << id;
    EXPECT_EQ(j.reason, "interrupted by restart") << id;
    EXPECT_EQ(j.failed_fingerprint, std::string("sha256:") + id);
    EXPECT_EQ(j.failed_at, now);
    EXPECT_EQ(j.repository_id, id);
  }
  EXPECT_EQ(StoredJob(dir.path(), "queued").state, "queued");
  EXPECT_EQ(StoredJob(dir.path(), "mine").state, "generating");
  // The first pass emptied the settled states, so a second one finds nothing left to do.
  EXPECT_EQ(RecoverInterrupted(dir.path(), now), 0);
  EXPECT_EQ(RecoverInterrupted(dir.Sub("no-such-state"), now), 0);
}

TEST(JobQueue, OrdersWhileTheFirstIsHeld) {
  QueueFixture f;
  int changes = 0;
  std::mutex cmu;
  f.jobs->SetOnChange([&] {
    std::lock_guard<std::mutex> l(cmu);
    ++changes;
  });
  auto a = f.jobs->Enqueue(Repo("a"), "fp1");
  EXPECT_EQ(a.first, "queued");
  // The worker writes "generating" before it calls the generation, so the record can be read
  // without a race from here on.
  f.held.AwaitCall(1);
  EXPECT_TRUE(f.jobs->Busy());
  Job ja = StoredJob(f.state(), "a");
  EXPECT_EQ(ja.state, "generating");
  EXPECT_EQ(ja.fingerprint, "fp1");
  EXPECT_EQ(ja.started_at, f.clock.Now());

  // The running inputs: answered, nothing written.
  const std::string before = ReadFile(DirFor(f.state(), "a") + "/job.json");
  EXPECT_EQ(f.jobs->Enqueue(Repo("a"), "fp1").first, "generating");
  EXPECT_EQ(ReadFile(DirFor(f.state(), "a") + "/job.json"), before);

  // Eight waiting: b then r1..r7.
  EXPECT_EQ(f.jobs->Enqueue(Repo("b"), "fpb").first, "queued");
  // The running order for a does not count towards the limit: b and these seven make exactly eight
  // waiting.
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(f.jobs->Enqueue(Repo("r" + std::to_string(i)), "fp").first, "queued");
  }
  auto busy = f.jobs->Enqueue(Repo("ninth"), "fp");
  EXPECT_EQ(busy.first, "busy");
  EXPECT_EQ(busy.second, "the daemon already has 8 maps waiting to be written");
  // A refused order leaves no record behind, since the limit is checked before anything is
  // written.
  EXPECT_FALSE(HasJob(f.state(), "ninth"));

  // Same inputs for a waiting one: no write.
  const std::string b_before = ReadFile(DirFor(f.state(), "b") + "/job.json");
  int changes_before;
  {
    std::lock_guard<std::mutex> l(cmu);
    changes_before = changes;
  }
  EXPECT_EQ(f.jobs->Enqueue(Repo("b"), "fpb").first, "queued");
  EXPECT_EQ(ReadFile(DirFor(f.state(), "b") + "/job.json"), b_before);
  {
    std::lock_guard<std::mutex> l(cmu);
    EXPECT_EQ(changes, changes_before);
  }
  // Other inputs for a waiting one: replaced in place, accepted though full.
  RepoInput b2 = Repo("b");
  b2.Path = "/moved/b";
  EXPECT_EQ(f.jobs->Enqueue(b2, "fpb2").first, "queued");
  EXPECT_EQ(StoredJob(f.state(), "b").fingerprint, "fpb2");
  // a again with new inputs while its own run goes on: appended... but full.
  EXPECT_EQ(f.jobs->Enqueue(Repo("a"), "fp2").first, "busy");

  f.held.Finish(1);
  // The start of call 2 proves that the end of a's first run has been written, which the check of
  // a's empty state relies on.
  f.held.AwaitCall(2);
  EXPECT_EQ(f.held.Calls()[1], "b /moved/b");  // kept its place at the front
  EXPECT_EQ(StoredJob(f.state(), "a").state, "");
  // Now there is room: a queued again during nobody's run.
  EXPECT_EQ(f.jobs->Enqueue(Repo("a"), "fp2").first, "queued");
  // Calls 2 to 9 are b and r1 to r7, so the order for a just appended becomes the tenth.
  for (size_t n = 2; n <= 9; ++n) f.held.Finish(n);
  f.held.AwaitCall(10);
  EXPECT_EQ(f.held.Calls()[9], "a /nowhere/a");
  EXPECT_EQ(StoredJob(f.state(), "a").state, "generating");
  EXPECT_EQ(StoredJob(f.state(), "a").fingerprint, "fp2");
  f.held.Finish(10);
  std::lock_guard<std::mutex> l(cmu);
  EXPECT_GT(changes, 0);
}

// New inputs for a repository that is being generated form a second order instead of being merged
// into the running one.
TEST(JobQueue, QueuedAgainDuringItsOwnRun) {
  QueueFixture f;
  ASSERT_EQ(f.jobs->Enqueue(Repo("a"), "fp1").first, "queued");
  f.held.AwaitCall(1);
  ASSERT_EQ(f.jobs->Enqueue(Repo("a"), "fp2").first, "queued");
  // The second order's mark replaces "generating" on disk although the first run is still held.
  EXPECT_EQ(StoredJob(f.state(), "a").state, "queued");
  f.held.Finish(1);
  f.held.AwaitCall(2);
  Job j = StoredJob(f.state(), "a");
  EXPECT_EQ(j.state, "generating");
  EXPECT_EQ(j.fingerprint, "fp2");
  f.held.Finish(2);
}

TEST(JobQueue, OutcomesOfAGeneration) {
  struct Case {
    const char* name;
    Generated outcome;
    std::string failed_fingerprint;
    std::string reason;
  };
  Generated ok;
  Generated superseded{.fingerprint = "fpX", .status = Fail(Error(ErrSuperseded))};
  Generated failed{.fingerprint = "fpRan", .status = Fail(Code::kUnavailable, "the model said no")};
  // With no fingerprint from the generation, the failure must be filed under "fpQ", the one given
  // to Enqueue.
  Generated failed_bare{.status = Fail(Code::kIoError, "no checkout")};
  const std::vector<Case> cases = {
      {"success", ok, "", ""},
      {"superseded", superseded, "", ""},
      {"failure with its fingerprint", failed, "fpRan", "the model said no"},
      {"failure without one", failed_bare, "fpQ", "no checkout"},
  };
  for (const Case& c : cases) {
    QueueFixture f;
    // A failure already recorded is cleared by success.
    ASSERT_TRUE(RecordFailure(f.state(), "a", "old", "old reason", FromUnix(5)));
    f.held.SetOutcomes({c.outcome});
    ASSERT_EQ(f.jobs->Enqueue(Repo("a"), "fpQ").first, "queued");
    f.held.AwaitCall(1);
    f.held.Finish(1);
    // The worker takes the next order only after writing the first's end.
    ASSERT_EQ(f.jobs->Enqueue(Repo("z"), "fz").first, "queued");
    f.held.AwaitCall(2);
    Job j = StoredJob(f.state(), "a");
    EXPECT_EQ(j.state, "") << c.name;
    EXPECT_EQ(j.fingerprint, "") << c.name;
    EXPECT_EQ(j.sources, 0) << c.name;
    EXPECT_FALSE(j.writer.has_value()) << c.name;
    EXPECT_EQ(j.failed_fingerprint, c.failed_fingerprint) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
    // The fake clock is not advanced here, so its current time still equals the time the failure
    // was recorded.
    EXPECT_EQ(j.failed_at, c.reason.empty() ? Time{} : f.clock.Now()) << c.name;
    f.held.Finish(2);
  }
}

TEST(JobQueue, ProgressIsRecorded) {
  QueueFixture f;
  ASSERT_EQ(f.jobs->Enqueue(Repo("a"), "fp").first, "queued");
  f.held.AwaitCall(1);  // the generation reported 7 sources before it waits
  Job j = StoredJob(f.state(), "a");
  EXPECT_EQ(j.state, "generating");
  EXPECT_EQ(j.sources, 7);
  f.held.Finish(1);
}

TEST(JobQueue, UnwritableRecordIsReportedAndTheQueueGoesOn) {
  QueueFixture f;
  // Holding the worker on a keeps b waiting, so b's failed write comes from Enqueue and can be
  // checked before the worker reaches b.
  ASSERT_EQ(f.jobs->Enqueue(Repo("a"), "fp").first, "queued");
  f.held.AwaitCall(1);
  // b's folder is a file, so every write of its record fails.
  const std::string bdir = DirFor(f.state(), "b");
  WriteFile(bdir, "in the way");
  // The order is accepted although its record could not be written; the failure shows up through
  // WriteError instead.
  EXPECT_EQ(f.jobs->Enqueue(Repo("b"), "fpb").first, "queued");
  const std::string err = f.jobs->WriteError("b");
  EXPECT_EQ(err.rfind("the map state could not be written: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("the map state could not be written: ").size());
  EXPECT_EQ(f.jobs->WriteError("a"), "");

  // With the file gone the folder can be created, so the worker's "generating" mark succeeds and
  // erases the stored error.
  std::filesystem::remove(bdir);
  f.held.Finish(1);
  f.held.AwaitCall(2);  // the worker went on to b, and its write landed
  EXPECT_EQ(f.jobs->WriteError("b"), "");
  EXPECT_EQ(StoredJob(f.state(), "b").state, "generating");
  f.held.Finish(2);
}

TEST(JobQueue, DebounceEnqueuesOncePerWindow) {
  QueueFixture f;
  // Hold the worker on another repository so that the debounced order is
  // seen waiting.
  ASSERT_EQ(f.jobs->Enqueue(Repo("hold"), "h").first, "queued");
  f.held.AwaitCall(1);

  f.jobs->Debounce(Repo("a"), "fp1", 10 * kSecond);
  // The window runs from 0 to 10 s. Repeating the same fingerprint at 6 s must not move its end to
  // 16 s: nothing is queued at 9 s, and the order appears at 10 s.
  f.clock.Advance(6 * kSecond);
  f.jobs->Debounce(Repo("a"), "fp1", 10 * kSecond);  // keeps the running timer
  f.clock.Advance(3 * kSecond);
  EXPECT_FALSE(HasJob(f.state(), "a"));
  f.clock.Advance(1 * kSecond);  // the first call's window ends
  EXPECT_EQ(StoredJob(f.state(), "a").state, "queued");
  EXPECT_EQ(f.clock.PendingTimers(), 0u);

  // A new fingerprint restarts the window.
  f.jobs->Debounce(Repo("c"), "fp1", 10 * kSecond);
  // The first timer is due at 10 s. The new fingerprint at 8 s moves that to 18 s, so at 13 s
  // there is no record and one timer, and at 18 s the order carries "fp2".
  f.clock.Advance(8 * kSecond);
  f.jobs->Debounce(Repo("c"), "fp2", 10 * kSecond);
  f.clock.Advance(5 * kSecond);
  EXPECT_FALSE(HasJob(f.state(), "c"));
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  f.clock.Advance(5 * kSecond);
  EXPECT_EQ(StoredJob(f.state(), "c").fingerprint, "fp2");

  f.held.Finish(1);
  f.held.AwaitCall(2);
  f.held.Finish(2);
  f.held.AwaitCall(3);
  // Both debounced orders waited behind "hold", so they run in the order in which their windows
  // ended.
  std::vector<std::string> calls = f.held.Calls();
  EXPECT_EQ(calls[1], "a /nowhere/a");
  EXPECT_EQ(calls[2], "c /nowhere/c");
  f.held.Finish(3);
}

// The timer discards what Enqueue answers, so a "busy" reply is neither retried nor recorded.
TEST(JobQueue, DebouncedOrderFindingTheQueueFullIsDropped) {
  QueueFixture f;
  ASSERT_EQ(f.jobs->Enqueue(Repo("hold"), "h").first, "queued");
  f.held.AwaitCall(1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(f.jobs->Enqueue(Repo("w" + std::to_string(i)), "fp").first, "queued");
  }
  f.jobs->Debounce(Repo("late"), "fp", 10 * kSecond);
  f.clock.Advance(10 * kSecond);
  EXPECT_FALSE(HasJob(f.state(), "late"));
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  // Re-arming works once room is made.
  f.jobs->Debounce(Repo("late"), "fp", 10 * kSecond);
  // Firing removed the debounce entry; had it stayed, the same fingerprint would be taken for a
  // timer still running and none would be armed.
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
}

// Close has just a timer to stop here, as Debounce alone does not start the worker. Advancing past
// the window afterwards shows that the order is not placed late.
TEST(JobQueue, CloseStopsTimersAndAnIdleWorker) {
  testing::TempDir dir;
  testing::FakeClock clock;
  std::unique_ptr<Jobs> jobs = NewJobs(dir.path(), nullptr, nullptr, clock);
  jobs->Debounce(Repo("a"), "fp", 10 * kSecond);
  jobs->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(20 * kSecond);
  EXPECT_FALSE(HasJob(dir.path(), "a"));
}

TEST(JobQueue, StandInGenerationFailsTheOrder) {
  testing::TempDir dir;
  testing::FakeClock clock;
  std::unique_ptr<Jobs> jobs = NewJobs(dir.path(), nullptr, nullptr, clock);
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  // The callback also runs for the queued and generating marks, so it reads the record and signals
  // once a reason is present.
  jobs->SetOnChange([&] {
    Result<Stored> s = Load(dir.path(), "a");
    if (s && s->job && !s->job->reason.empty()) {
      std::lock_guard<std::mutex> l(mu);
      failed = true;
      cv.notify_all();
    }
  });
  ASSERT_EQ(jobs->Enqueue(Repo("a"), "fp").first, "queued");
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return failed; });
  }
  // Joins the worker while mu, cv and failed still exist; they are declared after jobs and would
  // be destroyed before it.
  jobs->Close();
  Job j = StoredJob(dir.path(), "a");
  EXPECT_EQ(j.reason, "map generation is not available in this build");
  EXPECT_EQ(j.failed_fingerprint, "fp");
}

}  // namespace
}  // namespace kesh::agentmap
