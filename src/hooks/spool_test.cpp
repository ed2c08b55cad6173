#include "hooks/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

const Time kSpoolAt = FromUnix(1767225600, 5);

Event Ev(const std::string& session) {
  Event e;
  e.event = "Stop";
  e.runtime = "claude_code";
  e.at = kSpoolAt;
  e.session_id = session;
  return e;
}

std::vector<std::string> Sessions(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.session_id);
  return out;
}

// The claimed batches in a folder, by name, with their sizes.
std::map<std::string, int64_t> Batches(const std::string& dir) {
  std::map<std::string, int64_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("hooks.spool.claimed-", 0) != 0) continue;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0) out[name] = st.st_size;
  }
  ::closedir(d);
  return out;
}

bool SpoolExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("state/hooks.spool"); }
  std::string Dir() const { return dir_.Sub("state"); }
  void AppendWhileHeld(bool marks);
  testing::TempDir dir_;
};

TEST_F(SpoolTest, AFolderRemovedBetweenAppendsIsMadeAgain) {
  Spool spool(Path());
  ASSERT_TRUE(spool.Append(Ev("a")));
  std::filesystem::remove_all(Dir());
  ASSERT_TRUE(spool.Append(Ev("b")));
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::ReadFile(Path()), json::Encode(Ev("b")).value() + "\n");
  // A folder the path cannot be made under is the append's error.
  Spool under_file(Path() + "/hooks.spool");
  Status st2 = under_file.Append(Ev("c"));
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("hooks.spool"), std::string::npos) << st2.error().text();
}

TEST_F(SpoolTest, AppendDrainCommit) {
  Spool spool(Path());
  ASSERT_TRUE(spool.Append(Ev("a")));
  ASSERT_TRUE(spool.Append(Ev("b")));
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(Path()),
            json::Encode(Ev("a")).value() + "\n" + json::Encode(Ev("b")).value() + "\n");

  struct stat live;
  ASSERT_EQ(::stat(Path().c_str(), &live), 0);
  auto d = spool.Drain();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->events[0].at, kSpoolAt);
  // Read in place: until the commit the lines stay where they were.
  EXPECT_EQ(spool.Pending(), live.st_size);
  EXPECT_TRUE(Batches(Dir()).empty());

  d->commit();
  // Emptied, not replaced: the next append writes into the same file.
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_ino, live.st_ino);
  EXPECT_TRUE(Batches(Dir()).empty());
  ASSERT_TRUE(spool.Append(Ev("c")));
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, live.st_ino);
  d = spool.Drain();
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"c"}));
  d->commit();
  EXPECT_TRUE(spool.Drain()->events.empty());
}

// A line appended between a drain's read and its commit is kept: the commit
// moves the live file to a batch named by where its unread lines start,
// marked claimed, and the next drain takes only that line.
TEST_F(SpoolTest, ALineAppendedBeforeTheCommitMovesToABatch) {
  Spool spool(Path());
  ASSERT_TRUE(spool.Append(Ev("a")));
  const int64_t read = spool.Pending();
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(Spool(Path()).Append(Ev("late")));
  d->commit();
  EXPECT_FALSE(SpoolExists(Path()));
  auto batches = Batches(Dir());
  ASSERT_EQ(batches.size(), 1u);
  // hooks.spool.claimed-<pid>-<ns>-<seq>@<offset>
  const std::string name = batches.begin()->first;
  EXPECT_TRUE(name.starts_with(fmt::format("hooks.spool.claimed-{}-", ::getpid()))) << name;
  EXPECT_TRUE(name.ends_with(fmt::format("@{}", read))) << name;
  EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 3);

  char mark[4];
  ssize_t n = ::getxattr((Dir() + "/" + name).c_str(), "user.com.skeld.spool-claimed", mark, 4);
  if (n < 0 && errno == ENOTSUP) {
    GTEST_LOG_(INFO) << "no extended attributes on this file system";
  } else {
    ASSERT_EQ(n, 1);
    EXPECT_EQ(mark[0], '\x01');
  }

  ASSERT_TRUE(spool.Append(Ev("c")));  // a new live file
  d = spool.Drain();
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"late", "c"}));
  d->commit();
  EXPECT_TRUE(Batches(Dir()).empty());
  EXPECT_EQ(spool.Pending(), 0);
}

// A drain takes at most its bounds: the slice stops before the line that
// would pass either, the rest of a batch read in part is named by its
// offset once committed, and a drain dropped before its commit gives the
// same slice again. Every event comes out once, in order, over the slices.
TEST_F(SpoolTest, ABoundedDrainTakesTheSpoolASliceAtATime) {
  const size_t line = json::Encode(Ev("s00")).value().size() + 1;
  struct Case {
    const char* name;
    DrainBounds bounds;
    std::vector<size_t> slices;  // events per committed drain
  };
  const Case cases[] = {
      {"three events", {.events = 3}, {3, 3, 3, 3, 2}},
      {"two lines of bytes", {.bytes = 2 * line + line / 2}, {2, 2, 2, 2, 2, 2, 2}},
      {"a bound below one line takes one", {.bytes = 1}, std::vector<size_t>(14, 1)},
      {"unbounded", {}, {14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    Spool spool(Path());
    std::vector<std::string> want;
    // Nine events, a drain that reads one and commits nothing, five more.
    for (int i = 0; i < 9; ++i) {
      want.push_back(fmt::format("s{:02}", i));
      ASSERT_TRUE(spool.Append(Ev(want.back())));
    }
    { auto read_only = spool.Drain({.events = 0}); }
    for (int i = 9; i < 14; ++i) {
      want.push_back(fmt::format("s{:02}", i));
      ASSERT_TRUE(spool.Append(Ev(want.back())));
    }
    std::vector<std::string> got;
    std::vector<size_t> slices;
    for (int round = 0; round < 40; ++round) {
      auto again = spool.Drain(c.bounds);
      ASSERT_TRUE(again) << again.error().text();
      if (again->events.empty()) break;
      std::vector<std::string> first = Sessions(again->events);
      again = Result<Drained>();  // dropped: its locks go, nothing is removed
      auto d = spool.Drain(c.bounds);
      ASSERT_TRUE(d) << d.error().text();
      ASSERT_EQ(Sessions(d->events), first) << "an uncommitted slice comes back whole";
      EXPECT_LE(d->events.size(), std::max<size_t>(c.bounds.events, 1));
      slices.push_back(d->events.size());
      for (const std::string& s : first) got.push_back(s);
      const bool more = d->more;
      d->commit();
      EXPECT_EQ(more, got.size() < want.size()) << "after " << got.size();
      if (more) {
        // What is left is in a batch named by where its rest starts.
        bool named = false;
        for (const auto& [name, size] : Batches(Dir())) named = named || name.find('@') != std::string::npos;
        EXPECT_TRUE(named);
        EXPECT_FALSE(SpoolExists(Path()));
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(slices, c.slices);
    EXPECT_TRUE(Batches(Dir()).empty());
  }
}

TEST_F(SpoolTest, NothingToDrain) {
  Spool missing_folder(dir_.Sub("nowhere/hooks.spool"));
  auto d = missing_folder.Drain();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->events.empty());
  d->commit();

  ::mkdir(Dir().c_str(), 0700);
  Spool spool(Path());
  d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->events.empty());
  d->commit();
  EXPECT_EQ(spool.Pending(), 0);
}

// A writer killed mid-line leaves a line without its end: the next append
// starts a line of its own, so only the torn fragment is lost.
TEST_F(SpoolTest, AppendAfterATornLineKeepsTheNewEvent) {
  const std::string whole = json::Encode(Ev("a")).value() + "\n";
  const std::string torn = json::Encode(Ev("torn")).value().substr(0, 30);
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a torn only line", torn, {"b"}},
      {"a torn line after a whole one", whole + torn, {"a", "b"}},
      {"whole lines", whole, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(Dir().c_str(), 0700);
    testing::WriteFile(Path(), c.before);
    Spool spool(Path());
    ASSERT_TRUE(spool.Append(Ev("b")));
    auto d = spool.Drain();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(Sessions(d->events), c.want);
    EXPECT_EQ(d->dropped, c.before.ends_with('\n') ? 0 : 1);
    d->commit();
  }
}

TEST_F(SpoolTest, EmptyLiveFileIsNotClaimed) {
  testing::WriteFile(Path(), "");
  testing::WriteFile(Dir() + "/hooks.spool.claimed-1-2-3", json::Encode(Ev("old")).value() + "\n");
  Spool spool(Path());
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"old"}));
  EXPECT_TRUE(SpoolExists(Path()));
  EXPECT_EQ(Batches(Dir()).size(), 1u);
}

// A drain dropped before its commit leaves its lines for the next drain,
// whose events come older first: a batch a crash left, then the live file.
// A commit made after its drain was dropped removes nothing.
TEST_F(SpoolTest, UncommittedLinesComeBackOlderFirst) {
  testing::WriteFile(Dir() + "/hooks.spool.claimed-1-1-1", json::Encode(Ev("0")).value() + "\n");
  Spool spool(Path());
  ASSERT_TRUE(spool.Append(Ev("1")));
  std::function<void()> stale_commit;
  {
    auto first = spool.Drain();  // dropped without a commit: its locks go with it
    ASSERT_TRUE(first);
    EXPECT_EQ(Sessions(first->events), (std::vector<std::string>{"0", "1"}));
    stale_commit = first->commit;
  }
  ASSERT_TRUE(spool.Append(Ev("2")));
  ASSERT_TRUE(spool.Append(Ev("3")));
  auto second = spool.Drain();
  ASSERT_TRUE(second);
  EXPECT_EQ(Sessions(second->events), (std::vector<std::string>{"0", "1", "2", "3"}));
  ASSERT_TRUE(spool.Append(Ev("4")));
  stale_commit();  // a dropped drain removes nothing, not even what another holds
  EXPECT_EQ(Batches(Dir()).size(), 1u);
  std::string live;
  for (const char* s : {"1", "2", "3", "4"}) live += json::Encode(Ev(s)).value() + "\n";
  EXPECT_EQ(testing::ReadFile(Path()), live);
  second->commit();
  EXPECT_EQ(Sessions(spool.Drain()->events), (std::vector<std::string>{"4"}));
}

// Two drainers (a one-shot verb's and the daemon's) never both read a line:
// what one holds (the live file it read, a batch) the other passes over
// until it commits or lets go. Lines appended to a held live file wait for
// that commit, which moves them to a batch.
TEST_F(SpoolTest, HeldLinesArePassedOverByAnotherDrainer) {
  Spool daemon(Path()), verb(Path());
  ASSERT_TRUE(daemon.Append(Ev("a")));
  auto held = daemon.Drain();
  ASSERT_TRUE(held);
  EXPECT_EQ(Sessions(held->events), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(verb.Append(Ev("b")));
  auto other = verb.Drain();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->events.empty());
  EXPECT_EQ(other->skipped, 1);
  other->commit();
  held->commit();
  auto next = verb.Drain();
  ASSERT_TRUE(next);
  EXPECT_EQ(Sessions(next->events), (std::vector<std::string>{"b"}));
  // The batch the verb now holds is passed over; the new live file is not.
  ASSERT_TRUE(daemon.Append(Ev("c")));
  auto beside = daemon.Drain();
  ASSERT_TRUE(beside);
  EXPECT_EQ(Sessions(beside->events), (std::vector<std::string>{"c"}));
  EXPECT_EQ(beside->skipped, 1);
  beside->commit();
  next->commit();
  EXPECT_TRUE(Batches(Dir()).empty());
  auto none = verb.Drain();
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->skipped, 0);

  // Let go without a commit: the next drainer takes it.
  ASSERT_TRUE(daemon.Append(Ev("d")));
  { auto dropped = daemon.Drain(); }
  EXPECT_EQ(Sessions(verb.Drain()->events), (std::vector<std::string>{"d"}));
}

// The live file a drain reads stays locked from its look to its commit: a
// drainer that lists the folder in between passes over it, and the drain
// reads it through the descriptor its look locked, without opening it again.
TEST_F(SpoolTest, TheLiveFileStaysWithItsDrainerUntilCommitted) {
  testing::RecordingFileSystem fs;
  SpoolSteps steps = DefaultSpoolSteps();
  steps.fs = &fs;
  int opens = 0;
  steps.open_live = [&opens, open = steps.open_live](const std::string& p) {
    ++opens;
    return open(p);
  };
  Spool daemon(Path(), steps), verb(Path());
  std::optional<Result<Drained>> between;
  fs.After([&](const testing::RecordingFileSystem::Call& c) {
    if (c.step == testing::RecordingFileSystem::Step::kList && !between) between = verb.Drain();
  });
  ASSERT_TRUE(daemon.Append(Ev("a")));
  auto d = daemon.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"a"}));
  EXPECT_EQ(opens, 1);
  ASSERT_TRUE(between.has_value() && *between);
  EXPECT_TRUE((*between)->events.empty());
  EXPECT_EQ((*between)->skipped, 1);
  d->commit();
  EXPECT_TRUE(Batches(Dir()).empty());
  EXPECT_EQ(daemon.Pending(), 0);
}

// A drainer that opened a batch just before another drainer committed and
// unlinked it must not read the removed file once it gets the lock.
TEST_F(SpoolTest, BatchRemovedBeforeItsLockIsNotRead) {
  testing::WriteFile(Dir() + "/hooks.spool.claimed-1-1-1", json::Encode(Ev("gone")).value() + "\n");
  Spool spool(Path());
  auto lock = spool.steps().try_lock_batch;
  int calls = 0;
  spool.steps().try_lock_batch = [&, lock](int fd) -> Result<bool> {
    if (calls++ == 0) {
      for (const auto& [name, size] : Batches(Dir())) ::unlink((Dir() + "/" + name).c_str());
    }
    return lock(fd);
  };
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(d->events.empty());
  EXPECT_EQ(d->skipped, 0);
}

// An appender that opened the live file just before a drain read it must
// not wait for that drain's commit; its line is kept past the commit.
TEST_F(SpoolTest, AppenderDoesNotWaitOnAHeldDrain) {
  for (bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "with claim marks" : "on a file system without marks");
    AppendWhileHeld(marks);
  }
}

void SpoolTest::AppendWhileHeld(bool marks) {
  Spool drainer(Path());
  if (!marks) drainer.steps().mark_claimed = [](int) { return Ok(); };
  ASSERT_TRUE(drainer.Append(Ev("a")));
  Spool appender(Path());
  std::atomic<bool> opened{false}, claimed{false};
  SpoolSteps& st = appender.steps();
  auto open = st.open_spool;
  st.open_spool = [&, open](const std::string& p) -> Result<int> {
    auto fd = open(p);
    if (!opened.exchange(true)) {
      while (!claimed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fd;
  };
  std::atomic<bool> appended{false};
  std::vector<std::string> held_sessions;
  std::thread t([&] {
    while (!opened.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto d = drainer.Drain();
    claimed = true;
    // Holds the batch as a slow registry write would; commits after 3 s at
    // the latest so a waiting appender cannot hang the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!appended.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held_sessions = Sessions(d->events);
    d->commit();
  });
  auto started = std::chrono::steady_clock::now();
  Status st_append = appender.Append(Ev("b"));
  auto took = std::chrono::steady_clock::now() - started;
  appended = true;
  t.join();
  ASSERT_TRUE(st_append) << st_append.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(held_sessions, (std::vector<std::string>{"a"}));
  auto last = drainer.Drain();
  EXPECT_EQ(Sessions(last->events), (std::vector<std::string>{"b"}));
  last->commit();
}

TEST_F(SpoolTest, BadLinesAreDroppedWithTheirBatch) {
  testing::WriteFile(Dir() + "/hooks.spool.claimed-9-1-1",
                     "\n   \n" + json::Encode(Ev("good")).value() + "\n{not json\n" +
                         R"({"event":"Stop","at":"yesterday"})" + "\n  " +
                         json::Encode(Ev("last")).value());
  testing::WriteFile(Dir() + "/hooks.spool.claimed-anything", json::Encode(Ev("any")).value());
  ::mkdir((Dir() + "/hooks.spool.claimed-folder").c_str(), 0700);
  testing::WriteFile(Dir() + "/other.spool.claimed-1-1-1", json::Encode(Ev("other")).value());
  testing::WriteFile(Dir() + "/hooks.spool.bak", json::Encode(Ev("bak")).value());
  Spool spool(Path());
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"good", "last", "any"}));
  d->commit();
  EXPECT_FALSE(SpoolExists(Dir() + "/hooks.spool.claimed-9-1-1"));
  EXPECT_FALSE(SpoolExists(Dir() + "/hooks.spool.claimed-anything"));
  EXPECT_TRUE(SpoolExists(Dir() + "/hooks.spool.claimed-folder"));
  EXPECT_TRUE(SpoolExists(Dir() + "/other.spool.claimed-1-1-1"));
}

TEST_F(SpoolTest, UnreadableBatchStaysForTheNextDrain) {
  ::mkdir(Dir().c_str(), 0700);
  testing::WriteFile(dir_.Sub("elsewhere"), json::Encode(Ev("linked")).value() + "\n");
  ASSERT_EQ(::symlink(dir_.Sub("elsewhere").c_str(), (Dir() + "/hooks.spool.claimed-1-1-1").c_str()), 0);
  Spool spool(Path());
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->events.empty());
  d->commit();
  EXPECT_TRUE(SpoolExists(Dir() + "/hooks.spool.claimed-1-1-1"));
}

TEST_F(SpoolTest, PendingCountsLineBytes) {
  Spool spool(Path());
  EXPECT_EQ(spool.Pending(), 0);
  Event e = Ev("");
  size_t base = json::Encode(e).value().size();
  ASSERT_LT(base, 100u);
  e.session_id = std::string(100 - base, 'x');
  ASSERT_EQ(json::Encode(e).value().size(), 100u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool.Append(e));
  EXPECT_EQ(spool.Pending(), 303);
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_EQ(spool.Pending(), 303);  // read, not yet applied
  ASSERT_TRUE(spool.Append(e));
  d->commit();
  EXPECT_EQ(spool.Pending(), 0);  // the unread line is in a claimed batch, which does not count
  EXPECT_EQ(Batches(Dir()).size(), 1u);
}

TEST_F(SpoolTest, LinksAndFifosAtTheSpoolPathAreRefused) {
  ::mkdir(Dir().c_str(), 0700);
  testing::WriteFile(dir_.Sub("target"), "");
  ASSERT_EQ(::symlink(dir_.Sub("target").c_str(), Path().c_str()), 0);
  Spool spool(Path());
  auto st = spool.Append(Ev("a"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("open " + Path()), std::string::npos) << st.error().text();
  EXPECT_EQ(testing::ReadFile(dir_.Sub("target")), "");

  ::unlink(Path().c_str());
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  st = spool.Append(Ev("a"));  // must not hang waiting for a reader
  ASSERT_FALSE(st);
  auto d = spool.Drain();  // a FIFO is never claimed
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->events.empty());
  EXPECT_TRUE(Batches(Dir()).empty());
}

// An appender that opened the live file just before a drain's commit moved
// it to a batch.
class ClaimRaceTest : public SpoolTest {
 protected:
  // A spool whose open step lets `claimer` drain within `bounds` and commit
  // after the open, for the first `races` opens.
  Spool RacingSpool(Spool& claimer, int races, DrainBounds bounds = {}) {
    SpoolSteps steps = DefaultSpoolSteps();
    auto real_open = steps.open_spool;
    auto left = std::make_shared<int>(races);
    steps.open_spool = [real_open, left, &claimer, bounds, this](const std::string& p) {
      auto fd = real_open(p);
      if (fd && *left > 0) {
        --*left;
        auto d = claimer.Drain(bounds);
        if (d) {
          claimed_.insert(claimed_.end(), d->events.begin(), d->events.end());
          d->commit();
        }
      }
      return fd;
    };
    steps.pause = [this] { ++pauses_; };
    return Spool(Path(), std::move(steps));
  }
  std::vector<Event> claimed_;
  int pauses_ = 0;
};

// A commit that empties the live file leaves it live, so the late appender
// writes into it at once; one that moves it leaves the late appender to
// find it claimed and write to a new live file.
TEST_F(ClaimRaceTest, LateAppenderWritesToTheLiveFile) {
  const std::string before1 = json::Encode(Ev("before1")).value() + "\n";
  const std::string before2 = json::Encode(Ev("before2")).value() + "\n";
  struct Case {
    const char* name;
    DrainBounds bounds;
    int pauses;
    std::vector<std::string> claimed;
    std::string batch;  // "": none
  };
  const Case cases[] = {
      {"emptied in place", {}, 0, {"before1", "before2"}, ""},
      {"moved to a batch", {.events = 1}, 1, {"before1"}, before1 + before2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    claimed_.clear();
    pauses_ = 0;
    Spool claimer(Path());
    ASSERT_TRUE(claimer.Append(Ev("before1")));
    ASSERT_TRUE(claimer.Append(Ev("before2")));
    Spool appender = RacingSpool(claimer, 1, c.bounds);
    ASSERT_TRUE(appender.Append(Ev("late")));
    EXPECT_EQ(pauses_, c.pauses);
    EXPECT_EQ(Sessions(claimed_), c.claimed);
    auto batches = Batches(Dir());
    if (c.batch.empty()) {
      EXPECT_TRUE(batches.empty());
    } else {
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_EQ(testing::ReadFile(Dir() + "/" + batches.begin()->first), c.batch);
    }
    EXPECT_EQ(testing::ReadFile(Path()), json::Encode(Ev("late")).value() + "\n");
    std::vector<std::string> rest = Sessions(claimer.Drain()->events);
    EXPECT_EQ(rest.back(), "late");
    EXPECT_EQ(rest.size(), c.batch.empty() ? 1u : 2u);
  }
}

TEST_F(ClaimRaceTest, RefusalsAfterEveryTryNameTheLastOne) {
  struct Case {
    const char* name;
    bool marks;
    const char* refusal;
  } cases[] = {
      {"marked batch", true, "the held file is a claimed batch"},
      // Without marks (a file system without extended attributes) the inode
      // check still refuses the moved file.
      {"no marks", false, "the path names another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolSteps steps = DefaultSpoolSteps();
    if (!c.marks) {
      steps.mark_claimed = [](int) -> Status { return Fail(Code::kFailedPrecondition, "no xattrs"); };
      steps.is_claimed = [](int) { return false; };
    }
    Spool claimer(Path(), steps);
    SpoolSteps racing = steps;
    racing.open_spool = [&, real = steps.open_spool](const std::string& p) {
      auto fd = real(p);
      // A blank line in the freshly created file, and another that lands
      // between the drain's read and its commit, which then moves the file
      // to a batch.
      if (fd) (void)!::write(*fd, "\n", 1);
      if (auto d = claimer.Drain()) {
        if (fd) (void)!::write(*fd, "\n", 1);
        d->commit();
      }
      return fd;
    };
    int pauses = 0;
    racing.pause = [&] { ++pauses; };
    Spool appender(Path(), racing);
    auto st = appender.Append(Ev("never"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("hooks: {} refused all 100 tries; the last: {}", Path(), c.refusal));
    EXPECT_EQ(pauses, 99);
    auto d = claimer.Drain();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->events.empty());  // the line went nowhere
    d->commit();
  }
}

TEST_F(ClaimRaceTest, FailedStepsAreReturned) {
  SpoolSteps steps = DefaultSpoolSteps();
  steps.lock_spool = [](int) -> Status { return Fail(Code::kIoError, "flock: no locks"); };
  Spool spool(Path(), steps);
  auto st = spool.Append(Ev("a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "hooks: spool: flock: no locks");
  // A claim that cannot lock leaves the live file in place.
  testing::WriteFile(Path(), json::Encode(Ev("a")).value() + "\n");
  auto d = spool.Drain();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->events.empty());
  EXPECT_TRUE(SpoolExists(Path()));
}

TEST_F(ClaimRaceTest, RenameOntoAnotherFileLeavesItUnmarked) {
  SpoolSteps steps = DefaultSpoolSteps();
  int marks = 0;
  steps.mark_claimed = [&](int) -> Status {
    ++marks;
    return Ok();
  };
  // After the commit's rename the batch name is replaced by another file,
  // whose line starts where the name says the unread lines do.
  testing::RecordingFileSystem fs;
  fs.After([&](const testing::RecordingFileSystem::Call& c) {
    if (c.step != testing::RecordingFileSystem::Step::kRename) return;
    const size_t from = std::stoul(c.to.substr(c.to.rfind('@') + 1));
    ::unlink(c.to.c_str());
    testing::WriteFile(c.to, std::string(from, ' ') + json::Encode(Ev("impostor")).value() + "\n");
  });
  steps.fs = &fs;
  Spool spool(Path(), steps);
  ASSERT_TRUE(spool.Append(Ev("a")));
  ASSERT_TRUE(spool.Append(Ev("b")));
  auto d = spool.Drain({.events = 1});
  ASSERT_TRUE(d);
  EXPECT_EQ(Sessions(d->events), (std::vector<std::string>{"a"}));
  d->commit();
  EXPECT_EQ(marks, 0);
  EXPECT_EQ(Sessions(spool.Drain()->events), (std::vector<std::string>{"impostor"}));
}

// Two processes append while this one keeps draining and committing: every
// line is applied exactly once, in each appender's order, whether the
// commits empty the live file in place or (with small slices) move what is
// left to batches under the appenders' feet.
TEST_F(SpoolTest, TwoAppendersAndADrainer) {
  constexpr int kPerChild = 400;
  struct Case {
    const char* name;
    DrainBounds bounds;
  };
  const Case cases[] = {{"whole drains", {}}, {"slices of three", {.events = 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    ::mkdir(Dir().c_str(), 0700);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Widen the window between opening the live file and locking it,
        // where a commit may move the file away.
        SpoolSteps steps = DefaultSpoolSteps();
        steps.open_spool = [real = steps.open_spool](const std::string& p) {
          auto fd = real(p);
          ::usleep(200);
          return fd;
        };
        Spool spool(Path(), steps);
        for (int i = 0; i < kPerChild; ++i)
          if (!spool.Append(Ev(fmt::format("c{}-{}", child, i)))) _exit(2);
        _exit(0);
      }
      children.push_back(pid);
    }
    Spool drainer(Path());
    std::vector<std::string> sessions;
    int running = 2, moved = 0;
    auto drain = [&] {
      auto d = drainer.Drain(c.bounds);
      ASSERT_TRUE(d);
      for (const auto& e : d->events) sessions.push_back(e.session_id);
      d->commit();
      moved += Batches(Dir()).empty() ? 0 : 1;
    };
    while (running > 0) {
      drain();
      for (pid_t& pid : children) {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          pid = 0;
          --running;
        }
      }
    }
    for (int round = 0; round < 2 * kPerChild && !(Batches(Dir()).empty() && drainer.Pending() == 0); ++round)
      drain();

    std::multiset<std::string> got(sessions.begin(), sessions.end());
    std::multiset<std::string> want;
    for (int child = 0; child < 2; ++child)
      for (int i = 0; i < kPerChild; ++i) want.insert(fmt::format("c{}-{}", child, i));
    EXPECT_EQ(got, want);
    if (c.bounds.events < SIZE_MAX) {
      EXPECT_GT(moved, 0) << "no commit moved the live file";
    }
    // Within each appender the lines keep their order.
    std::map<std::string, int> next;
    for (const auto& s : sessions) {
      std::string child = s.substr(0, 2);
      EXPECT_EQ(s, fmt::format("{}-{}", child, next[child]++));
    }
  }
}

// Threads of one process exclude each other too: each append opens the file
// afresh, and flock holds per open file.
TEST_F(SpoolTest, ThreadsAppendWhileAnotherDrains) {
  constexpr int kThreads = 4, kEach = 200;
  Spool claimer(Path());
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Spool spool(Path());
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(spool.Append(Ev(fmt::format("t{}-{}", t, i))));
      ++done;
    });
  }
  std::multiset<std::string> got;
  while (true) {
    bool finished = done.load() == kThreads;
    auto d = claimer.Drain();
    ASSERT_TRUE(d);
    for (const auto& e : d->events) got.insert(e.session_id);
    d->commit();
    if (finished) break;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.size(), size_t{kThreads * kEach});
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kesh::hooks
