/*
 * Exercises the transcript store from outside, through its public methods, against an in-memory
 * backend whose rows, revisions and call counts can be read directly. Most tests follow one path:
 * change states through the store, call Flush, then compare the backend's rows and the number of
 * calls it received with what the change should have cost. Failures, rows written by another
 * process and changes made in the middle of a flush are injected through the backend, while a fake
 * clock drives the reattach schedule. Since the store borrows its backend, clock and notice
 * collector, each test declares those before the store. The last group covers the legacy index
 * file: round trip, other versions, damage and a missing path.
 */
#include "txindex/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strconv.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "txindex/memory_backend.h"

namespace kesh::txindex {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

// Collects the notice lines a store writes.
struct Notices {
  // Kept in the order written, each with its trailing newline, so a test can check both the text
  // and how many lines a failing streak produced.
  std::vector<std::string> lines;
  // The returned options capture this object's address, so it must stay in place and outlive any
  // store opened with them. A null clock leaves the store on the system clock.
  StoreOptions Options(const Clock* clock = nullptr) {
    StoreOptions o;
    o.clock = clock;
    o.notice = [this](std::string_view l) { lines.emplace_back(l); };
    return o;
  }
};

// The number given serves as both the second and the Input, so a test can recognise a sample by
// Input after sorting or pruning. MakeStoreSample(5), for instance, is at 1700000005 with Input 5.
Sample MakeStoreSample(int64_t sec) {
  Sample s;
  s.Runtime = "claude_code";
  s.Model = "m";
  s.At = FromUnix(1700000000 + sec);
  s.Input = sec;
  return s;
}

// Opens with an empty legacy path, so nothing is read from disk. The check is an EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Store> OpenOk(Backend* b, StoreOptions o = {}) {
  Store::Opened opened = Store::Open("", b, std::move(o));
  EXPECT_FALSE(opened.error.has_value());
  return std::move(opened.store);
}

// The smallest real change: it creates the path when unknown, marks it dirty and leaves all other
// fields as they were. Tests use the offset as a visible version number of the state.
void SetOffset(Store& s, const std::string& path, int64_t off) {
  s.Update(path, [&](FileState& st) { st.Offset = off; });
}

TEST(Store, UpdateOfUnknownPathCreatesItAndAnUnchangedFlushWritesNothing) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  StatePtr got = store->Update("/t/a.jsonl", [](FileState& s) {
    EXPECT_EQ(s.Path, "/t/a.jsonl");
    s.Offset = 10;
  });
  EXPECT_EQ(got->Path, "/t/a.jsonl");
  // Compares pointers, not contents: Update returns the very state it installed.
  EXPECT_EQ(store->Get("/t/a.jsonl"), got);
  EXPECT_EQ(store->Len(), 1u);

  ASSERT_TRUE(store->Flush());
  // WriteSizes has one element for each write that went through, holding the number of files in
  // it. Calls, used below, counts calls by method name.
  EXPECT_EQ(backend.WriteSizes(), std::vector<size_t>{1});
  auto row = backend.Get("/t/a.jsonl");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Rev, 1);
  EXPECT_EQ(row->State->Offset, 10);

  ASSERT_TRUE(store->Flush());
  // Touched again but unchanged: compared, not written.
  store->Update("/t/a.jsonl", [](FileState&) {});
  ASSERT_TRUE(store->Flush());
  // Three flushes, one write: the second had nothing marked, and the third found the marked state
  // equal to the persisted one.
  EXPECT_EQ(backend.Calls("WriteFiles"), 1);

  SetOffset(*store, "/t/a.jsonl", 20);
  ASSERT_TRUE(store->Flush());
  // The revision goes up with each write of the row, which makes a needless write visible even
  // when the content would be the same.
  EXPECT_EQ(backend.Get("/t/a.jsonl")->Rev, 2);
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->Offset, 20);
}

// A store that owes nothing makes no backend call at its next flush; one
// that owes aging, forgetting, writing or attaching says so.
TEST(Store, AFlushIsOwedWheneverItWouldCallTheBackend) {
  struct Case {
    const char* name;
    // Runs after the store has opened on a backend already holding /t/a, so what is owed
    // afterwards comes from this step alone.
    std::function<void(Store&, MemoryBackend&)> then;
    bool owes;
  };
  const std::vector<Case> cases = {
      {"nothing since the open", [](Store&, MemoryBackend&) {}, false},
      {"a state changed", [](Store& s, MemoryBackend&) { SetOffset(s, "/t/a", 9); }, true},
      {"a path made", [](Store& s, MemoryBackend&) { SetOffset(s, "/t/new", 1); }, true},
      {"samples aged", [](Store& s, MemoryBackend&) { s.Prune(FromUnix(1700000002)); }, true},
      {"samples aged by the reads alone",
       [](Store& s, MemoryBackend&) { s.PrunedByReads(FromUnix(1700000002)); }, true},
      {"a file forgotten", [](Store& s, MemoryBackend&) { s.Forget({}, {"/t"}); }, true},
      {"a write that failed",
       [](Store& s, MemoryBackend& b) {
         SetOffset(s, "/t/a", 9);
         b.FailNext("WriteFiles", 1, Error("locked"));
         // The failed flush is part of the setup. The path has to stay marked after it, otherwise
         // FlushOwes would answer false and the change would never be written.
         EXPECT_FALSE(s.Flush());
       },
       true},
      {"a flush since", [](Store& s, MemoryBackend&) {
         SetOffset(s, "/t/a", 9);
         EXPECT_TRUE(s.Flush());
       },
       false},
  };
  // The backend calls that are added up to decide whether a flush did anything. A new kind of call
  // made from Flush has to be listed here, or this test will not notice it.
  const std::vector<std::string> ops = {"DropFiles", "LoadIndex", "PruneSamples", "SeenIDs",
                                        "WriteFiles"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    // Poke stores a row directly in the backend. Being there before the open, it is loaded as
    // persisted and owes nothing. Its sample at second 1 gives the aging case, which prunes up to
    // second 2, something to drop.
    backend.Poke("/t/a", FileState{.Path = "/t/a", .Offset = 1, .Samples = {MakeStoreSample(1)}});
    Notices notices;
    auto store = OpenOk(&backend, notices.Options());
    c.then(*store, backend);
    EXPECT_EQ(store->FlushOwes(), c.owes);
    // The counts are taken after the step because the open has already called LoadIndex and some
    // steps flush by themselves. Only the difference belongs to the flush under test.
    std::map<std::string, int> before;
    for (const std::string& op : ops) before[op] = backend.Calls(op);
    EXPECT_TRUE(store->Flush());
    int called = 0;
    for (const std::string& op : ops) called += backend.Calls(op) - before[op];
    // Checked in both directions: a flush that was owed must reach the backend, and one that was
    // not must leave it alone.
    EXPECT_EQ(called > 0, c.owes);
    EXPECT_FALSE(store->FlushOwes());
  }
}

// Detached, a store owes the attempt to attach while a backend waits, and
// nothing without one.
TEST(Store, ADetachedStoreOwesAFlushOnlyWhileABackendWaits) {
  // With neither a backend attached nor one waiting, there is nowhere to write, so no flush is
  // owed.
  EXPECT_FALSE(Store::Open("", nullptr).store->FlushOwes());
  MemoryBackend backend;
  backend.FailNext("LoadIndex", 1, Error("database is locked"));
  FakeClock clock;
  Notices notices;
  Store::Opened opened = Store::Open("", &backend, notices.Options(&clock));
  ASSERT_TRUE(opened.error);
  // Already true before the interval has passed. FlushOwes tells that a backend is waiting, not
  // that the next attempt is due.
  EXPECT_TRUE(opened.store->FlushOwes());
  // A flush before this point would return Ok without trying to attach, as the failed open started
  // the interval.
  clock.Advance(kReattachEvery);
  ASSERT_TRUE(opened.store->Flush());
  EXPECT_TRUE(opened.store->Attached());
  EXPECT_FALSE(opened.store->FlushOwes());
}

TEST(Store, OpenLoadsTheBackendAndFillsMissingPaths) {
  MemoryBackend backend;
  FileState s;
  s.Offset = 5;
  backend.Poke("/t/a.jsonl", s);  // stored without its path
  backend.Poke("/t/b.jsonl", FileState{.Path = "/t/b.jsonl", .Offset = 6});
  auto store = OpenOk(&backend);
  EXPECT_TRUE(store->Attached());
  ASSERT_TRUE(store->Get("/t/a.jsonl"));
  // The path is filled in from the row's key. Readers such as Each's callers rely on a state's
  // Path being the path it is stored under.
  EXPECT_EQ(store->Get("/t/a.jsonl")->Path, "/t/a.jsonl");
  EXPECT_EQ(store->Get("/t/b.jsonl")->Offset, 6);
  // Loaded states are persisted: nothing to write.
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Calls("WriteFiles"), 0);
}

// A state changed while its write is on its way is written again.
class UpdatingBackend : public MemoryBackend {
 public:
  // Runs inside the next WriteFiles, before the rows are stored, on the flushing thread with the
  // store's flush mutex held. The hook may Update or Forget, but a Flush or Delete from it would
  // wait for a mutex its own thread holds.
  std::function<void()> during_write;
  Result<std::vector<FileResult>> WriteFiles(const std::vector<FileWrite>& w) override {
    // The hook is taken out before it is called, so it runs for one write and later flushes behave
    // normally. The batch was built earlier, so what the hook changes in the store does not alter
    // what this call writes.
    if (during_write) std::exchange(during_write, nullptr)();
    return MemoryBackend::WriteFiles(w);
  }
};

// A path forgotten while a flush holds its mark (here, while the flush
// drops another path) leaves the flush the mark's entry as its only owner:
// the flush passes it, and the path is neither written nor left marked.
TEST(Store, AFlushPassesAMarkedPathForgottenAfterItTookTheMarks) {
  class DroppingBackend : public MemoryBackend {
   public:
    // A one-shot hook like the one for writes, run before the paths are dropped. It gives a test a
    // moment inside the flush after the marks were taken and before the files are written.
    std::function<void()> during_drop;
    Status DropFiles(const std::vector<std::string>& paths) override {
      if (during_drop) std::exchange(during_drop, nullptr)();
      return MemoryBackend::DropFiles(paths);
    }
  };
  DroppingBackend backend;
  auto store = OpenOk(&backend);
  SetOffset(*store, "/t/b.jsonl", 1);
  ASSERT_TRUE(store->Flush());
  // Makes the coming flush owe a drop of /t/b.jsonl. Without something to drop, DropFiles would
  // not be called and the hook would never run.
  store->Forget({}, {"/t"});
  SetOffset(*store, "/t/a.jsonl", 1);
  // Forgets /t/a.jsonl, changed just above but not yet written, while the flush is still dropping
  // the other path. The write step that follows finds the entry gone.
  backend.during_drop = [&] { store->Forget({}, {"/t"}); };
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(backend.Get("/t/a.jsonl"));
  EXPECT_FALSE(backend.Get("/t/b.jsonl"));
  EXPECT_FALSE(store->Get("/t/a.jsonl"));
  // The count is compared over one more flush: a mark left behind for the forgotten path would
  // show as another write or bring back its row.
  const int writes = backend.Calls("WriteFiles");
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Calls("WriteFiles"), writes);
  EXPECT_FALSE(backend.Get("/t/a.jsonl"));
}

TEST(Store, StateChangedDuringItsFlushIsWrittenAtTheNext) {
  UpdatingBackend backend;
  auto store = OpenOk(&backend);
  SetOffset(*store, "/t/a.jsonl", 1);
  // The change lands after the batch with offset 1 was built. The entry must be marked again by
  // this update, and finishing the first write must not clear that mark.
  backend.during_write = [&] { SetOffset(*store, "/t/a.jsonl", 2); };
  ASSERT_TRUE(store->Flush());
  // Offset 1, though the store already holds 2: the backend received the state as it was when the
  // batch was made.
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->Offset, 1);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->Offset, 2);
  ASSERT_TRUE(store->Flush());
  // Two writes for three flushes. The third finds the current state and the persisted one both at
  // offset 2.
  EXPECT_EQ(backend.Calls("WriteFiles"), 2);
}

TEST(Store, GenerationsCountChangesAndOwnershipMoves) {
  auto store = Store::Open("", nullptr).store;
  struct Step {
    const char* name;
    std::function<void(FileState&)> change;
    // How much each counter must rise in this one step, not its total.
    uint64_t gen, owner;
  };
  const std::vector<Step> steps = {
      {"new file without a thread", [](FileState& s) { s.Offset = 1; }, 1, 0},
      {"thread appears", [](FileState& s) { s.ThreadID = "th"; }, 1, 1},
      {"title only", [](FileState& s) { s.Title = "x"; }, 1, 0},
      {"session moves", [](FileState& s) { s.SessionID = "other"; }, 1, 1},
      {"thread moves", [](FileState& s) { s.ThreadID = "th2"; }, 1, 1},
      {"offset only", [](FileState& s) { s.Offset = 9; }, 1, 0},
  };
  // The steps run in order on the same file, each starting from the state the last one left. That
  // is why "title only" expects no ownership change: the thread is still "th" from the step
  // before.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const uint64_t g = store->Gen(), o = store->OwnerGen();
    store->Update("/t/a.jsonl", st.change);
    EXPECT_EQ(store->Gen() - g, st.gen);
    EXPECT_EQ(store->OwnerGen() - o, st.owner);
  }
  const uint64_t g = store->Gen(), o = store->OwnerGen();
  store->Delete("/t/a.jsonl");
  EXPECT_EQ(store->Gen() - g, 1u);
  // Removing a file that belongs to a thread also counts as an ownership move, since views grouped
  // by thread lose it.
  EXPECT_EQ(store->OwnerGen() - o, 1u);  // it had a thread
  store->Delete("/t/a.jsonl");           // unknown now: no change
  EXPECT_EQ(store->Gen() - g, 1u);
}

TEST(Store, ForgetDropsOnlyMissingFilesUnderReadableRoots) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  // The last path is the root itself, as a file, and the third shares the root's first characters
  // without lying under it. Together they check both sides of the prefix rule: equal to the root,
  // or the root followed by a slash.
  const std::vector<std::string> paths = {"/c/p/a.jsonl", "/c/p/b.jsonl", "/cx/p/c.jsonl",
                                          "/x/d.jsonl", "/c"};
  for (const auto& p : paths) SetOffset(*store, p, 1);
  ASSERT_TRUE(store->Flush());
  ASSERT_EQ(backend.Size(), paths.size());

  const uint64_t g = store->Gen();
  // "/x" could not be read: its file stays although absent. "/cx/..." only
  // starts with the text of "/c".
  store->Forget({"/c/p/a.jsonl"}, {"/c"});
  EXPECT_EQ(store->Paths(), (std::vector<std::string>{"/c/p/a.jsonl", "/cx/p/c.jsonl",
                                                       "/x/d.jsonl"}));
  // One call that forgets two files, /c/p/b.jsonl and /c, counts as one change.
  EXPECT_EQ(store->Gen() - g, 1u);
  ASSERT_TRUE(store->Flush());
  // Both forgotten paths go to the backend in a single DropFiles call.
  EXPECT_EQ(backend.Calls("DropFiles"), 1);
  EXPECT_FALSE(backend.Get("/c/p/b.jsonl"));
  EXPECT_FALSE(backend.Get("/c"));
  EXPECT_TRUE(backend.Get("/x/d.jsonl"));
  EXPECT_TRUE(backend.Get("/cx/p/c.jsonl"));

  // An empty present set alone must not clear the index. When no root could be read, absence
  // proves nothing.
  store->Forget({}, {});  // nothing readable: nothing forgotten
  EXPECT_EQ(store->Len(), 3u);
}

TEST(Store, LargeFlushesAreCutIntoChunks) {
  struct Case {
    const char* name;
    std::function<void(Store&)> fill;
    // The expected number of files in each write, in order.
    std::vector<size_t> chunks;
  };
  const std::vector<Case> cases = {
      {"two chunks' worth of files and 952 more, without samples",
       [](Store& s) {
         // 2 * 4096 + 952 = 9144 files. With no samples to count, the file limit cuts the chunks
         // at 4096, 4096 and the remaining 952.
         for (size_t i = 0; i < 2 * kChunkFiles + 952; ++i)
           SetOffset(s, "/t/" + Itoa(static_cast<int64_t>(100000 + i)), 1);
       },
       {kChunkFiles, kChunkFiles, 952}},
      {"a file with more samples than a chunk's rows first",
       [](Store& s) {
         s.Update("/t/a", [](FileState& st) {
           // 32768 + 1808 = 34576 samples in a single file, over the row limit by itself. A file
           // is not split: it forms a chunk alone. It comes first because dirty paths are taken in
           // byte order and /t/a sorts before /t/b0.
           for (int64_t i = 0; i < kChunkRows + 1808; ++i) st.Samples.push_back(MakeStoreSample(i));
         });
         for (int i = 0; i < 5; ++i) SetOffset(s, "/t/b" + Itoa(i), 1);
       },
       {1, 5}},
      {"seen ids count as rows",
       [](Store& s) {
         for (int i = 0; i < 4; ++i) {
           s.Update("/t/" + Itoa(i), [](FileState& st) {
             // 32768 * 3 / 8 = 12288 ids per file. Two files make 24576, still under 32768, so a
             // third is taken; that makes 36864, the chunk closes and the fourth file is left for
             // the next.
             st.SeenIDs.assign(static_cast<size_t>(kChunkRows * 3 / 8), 1);
           });
         }
       },
       {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    auto store = OpenOk(&backend);
    c.fill(*store);
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(backend.WriteSizes(), c.chunks);
  }
}

TEST(Store, GrowingSampleListsCountOnlyTheirNewRows) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  for (int f = 0; f < 3; ++f) {
    store->Update("/t/" + Itoa(f), [](FileState& st) {
      // 20480 samples per file. One file is below the limit of 32768, two reach 40960, so the
      // first flush is cut into two files and one.
      for (int64_t i = 0; i < kChunkRows * 5 / 8; ++i) st.Samples.push_back(MakeStoreSample(i));
    });
  }
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.WriteSizes(), (std::vector<size_t>{2, 1}));
  // Each file grows by one sample: three small rows, one chunk.
  for (int f = 0; f < 3; ++f) {
    // If the estimate counted whole sample lists, 20481 rows per file would again cut the flush
    // into two and one. Only the rows added since the persisted state count.
    store->Update("/t/" + Itoa(f), [](FileState& st) { st.Samples.push_back(MakeStoreSample(9999)); });
  }
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.WriteSizes(), (std::vector<size_t>{2, 1, 3}));
}

TEST(Store, FailingBackendIsReportedOncePerStreakAndNothingIsLost) {
  MemoryBackend backend;
  Notices notices;
  auto store = OpenOk(&backend, notices.Options());
  SetOffset(*store, "/t/a", 1);
  SetOffset(*store, "/t/b", 1);
  // Fails the next two write calls, which are the two flushes below. The third goes through
  // without any further setup.
  backend.FailNext("WriteFiles", 2, Error("disk I/O error"));

  Status first = store->Flush();
  ASSERT_FALSE(first);
  // The returned error counts the files that failed in this flush. It comes back at every failing
  // flush, while the notice is written once per streak.
  EXPECT_EQ(first.error().text(), "txindex: could not record 2 files: disk I/O error");
  SetOffset(*store, "/t/c", 1);
  EXPECT_FALSE(store->Flush());
  // Still one line after the second failure, and it still speaks of 2 files: /t/c was added to a
  // streak already reported.
  EXPECT_EQ(notices.lines,
            std::vector<std::string>{"kesh: the transcript index could not record 2 files (disk "
                                     "I/O error); it is tried again on the next pass\n"});
  // Nothing reached the backend, so all three files must still be marked for the next flush.
  EXPECT_EQ(backend.Size(), 0u);

  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(notices.lines.size(), 2u);
  EXPECT_EQ(notices.lines.back(), "kesh: the transcript index is recording again\n");
  EXPECT_EQ(backend.Size(), 3u);
  // Failed calls leave no element here, so the single 3 shows that the two retried files and the
  // new one went out together.
  EXPECT_EQ(backend.WriteSizes(), std::vector<size_t>{3});

  // A broken answer is a failure too, and starts a new streak.
  SetOffset(*store, "/t/a", 2);
  // The backend now returns a different number of results than files it was given. Results are
  // matched to files by the store, so it must take such an answer as a failure of the whole chunk.
  backend.SetShortAnswers(true);
  Status short_answer = store->Flush();
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(short_answer.error().text(),
            "txindex: could not record 1 files: the backend answered the wrong number of files");
  ASSERT_EQ(notices.lines.size(), 3u);
  backend.SetShortAnswers(false);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Get("/t/a")->State->Offset, 2);
  // The earlier streak's two lines, then one for this failure and one for this recovery.
  EXPECT_EQ(notices.lines.size(), 4u);
}

TEST(Store, AgingAndForgettingFailuresAreRetried) {
  MemoryBackend backend;
  Notices notices;
  auto store = OpenOk(&backend, notices.Options());
  store->Update("/t/a", [](FileState& s) { s.Samples = {MakeStoreSample(1), MakeStoreSample(5)}; });
  SetOffset(*store, "/t/b", 1);
  ASSERT_TRUE(store->Flush());

  // Drops the sample at second 1 and keeps the one at second 5, in the store at once and in the
  // backend at the next flush.
  store->Prune(FromUnix(1700000002));
  store->Forget({"/t/a"}, {"/t"});
  // Every backend call now fails, until the function is taken away again. Aging and forgetting are
  // therefore both refused in the same flush.
  backend.SetFail([](std::string_view) -> std::optional<Error> { return Error("locked"); });
  EXPECT_FALSE(store->Flush());
  // Aging comes first in a flush, so its failure is the one that starts the streak. The failed
  // drop that follows adds no second line.
  EXPECT_EQ(notices.lines,
            std::vector<std::string>{"kesh: the transcript index could not age its usage samples "
                                     "(locked); it is tried again on the next pass\n"});
  EXPECT_EQ(backend.Get("/t/a")->State->Samples.size(), 2u);
  EXPECT_TRUE(backend.Get("/t/b"));

  backend.SetFail(nullptr);
  // Counted after the failed flush, so any write that flush tried is not held against the next
  // one.
  const int writes = backend.Calls("WriteFiles");
  ASSERT_TRUE(store->Flush());
  // No file needed writing, yet every call succeeded: the streak is over.
  EXPECT_EQ(notices.lines.size(), 2u);
  EXPECT_EQ(notices.lines.back(), "kesh: the transcript index is recording again\n");
  ASSERT_TRUE(backend.Get("/t/a"));
  EXPECT_EQ(backend.Get("/t/a")->State->Samples.size(), 1u);
  // The backend's own aging raised the revision from 1 to 2. The store has to take over that
  // revision, or its next write of this file would be seen as a conflict.
  EXPECT_EQ(backend.Get("/t/a")->Rev, 2);
  EXPECT_FALSE(backend.Get("/t/b"));
  // The backend aged its own copy: the states agree without a write.
  EXPECT_EQ(backend.Calls("WriteFiles"), writes);
  EXPECT_EQ(store->Get("/t/a")->Samples.size(), 1u);
  EXPECT_EQ(store->Get("/t/a")->Samples[0].At, FromUnix(1700000005));
}

// The copy a backend keeps is of what it stores: persisted states, never a
// change still to write, and none while a forgotten file's row may remain.
class CopyingBackend : public MemoryBackend {
 public:
  // Empty until the store hands over a copy, which lets a test tell "no copy given" from a copy
  // without rows.
  std::optional<std::map<std::string, Persisted>> kept;
  // The rows come as a function, so the map is built only when a backend asks for it.
  void KeepCopy(const std::function<std::map<std::string, Persisted>()>& rows) override {
    kept = rows();
  }
};

TEST(Store, TheCopyAtTheCloseHoldsWhatTheBackendStores) {
  CopyingBackend backend;
  auto store = OpenOk(&backend);
  SetOffset(*store, "/t/a", 1);
  SetOffset(*store, "/t/b", 1);
  ASSERT_TRUE(store->Flush());
  SetOffset(*store, "/t/a", 2);  // not yet written
  SetOffset(*store, "/t/c", 1);  // never written
  store->KeepCopy();
  ASSERT_TRUE(backend.kept);
  // /t/c has no row yet, so it is left out, and /t/a appears with its written state rather than
  // the newer one.
  ASSERT_EQ(backend.kept->size(), 2u);
  for (const std::string p : {"/t/a", "/t/b"}) {
    SCOPED_TRACE(p);
    const Persisted& k = backend.kept->at(p);
    const auto row = backend.Get(p);
    ASSERT_TRUE(row);
    // The id and revision go into the copy with the state and must be those of the stored row,
    // since the store uses them to detect a conflicting write.
    EXPECT_EQ(k.ID, row->ID);
    EXPECT_EQ(k.Rev, row->Rev);
    ASSERT_TRUE(k.State);
    EXPECT_EQ(k.State->Offset, 1);
  }

  // Cleared so that a copy left from the first call cannot be mistaken for one given after the
  // failed drop.
  backend.kept.reset();
  backend.FailNext("DropFiles", 1, Error("busy"));
  // Delete calls the backend at once. The refused drop leaves the path waiting to be forgotten
  // while its row is still stored, the one condition under which KeepCopy must hand over nothing.
  store->Delete("/t/b");
  store->KeepCopy();
  EXPECT_FALSE(backend.kept) << "a row still to forget would come back from the copy";
}

TEST(Store, DeleteDropsAtOnceAndRetriesAFailure) {
  MemoryBackend backend;
  Notices notices;
  auto store = OpenOk(&backend, notices.Options());
  SetOffset(*store, "/t/a", 1);
  SetOffset(*store, "/t/b", 1);
  ASSERT_TRUE(store->Flush());

  store->Delete("/t/a");
  // The row is gone with no Flush in between.
  EXPECT_FALSE(backend.Get("/t/a"));
  EXPECT_FALSE(store->Get("/t/a"));

  backend.FailNext("DropFiles", 1, Error("busy"));
  store->Delete("/t/b");
  // Delete returns nothing, so the notice is the caller's only sign that the backend refused. The
  // store itself has forgotten the file already.
  EXPECT_EQ(notices.lines, std::vector<std::string>{
                               "kesh: the transcript index could not forget /t/b (busy); it is "
                               "tried again on the next pass\n"});
  EXPECT_TRUE(backend.Get("/t/b"));
  ASSERT_TRUE(store->Flush());
  EXPECT_FALSE(backend.Get("/t/b"));
  EXPECT_EQ(notices.lines.back(), "kesh: the transcript index is recording again\n");
}

TEST(Store, AFlushWritesThePathsEntryAsItIsNotTheOneThatMarkedIt) {
  // Each path is marked dirty with its entry; a removal, a forgetting or a
  // new entry for the path since must be what the flush sees.
  struct Case {
    const char* name;
    // Leaves /t/a in the condition the case is named after. The flush that is checked comes after
    // it.
    std::function<void(Store&)> steps;
    std::optional<int64_t> stored;  // the row's offset; nullopt: no row
  };
  const std::vector<Case> cases = {
      {"changed", [](Store& s) { SetOffset(s, "/t/a", 5); }, 5},
      {"changed, then deleted",
       [](Store& s) {
         SetOffset(s, "/t/a", 5);
         s.Delete("/t/a");
       },
       std::nullopt},
      {"changed, deleted, then made again",
       [](Store& s) {
         SetOffset(s, "/t/a", 5);
         s.Delete("/t/a");
         SetOffset(s, "/t/a", 9);
       },
       9},
      {"changed, then forgotten",
       [](Store& s) {
         SetOffset(s, "/t/a", 5);
         // Forgets /t/a by leaving it out of the present set. /t/other is listed, so it survives
         // and must still be written.
         s.Forget({"/t/other"}, {"/t"});
       },
       std::nullopt},
      {"changed, forgotten, then made again",
       [](Store& s) {
         SetOffset(s, "/t/a", 5);
         s.Forget({"/t/other"}, {"/t"});
         SetOffset(s, "/t/a", 9);
       },
       9},
      {"written, changed, deleted, then made again as it was written",
       [](Store& s) {
         SetOffset(s, "/t/a", 5);
         // Gives the entry a persisted state with offset 5. After the delete drops the row, the
         // entry made anew at offset 5 must not be compared with that old state: they would look
         // equal, the write would be skipped and the file would have no row.
         ASSERT_TRUE(s.Flush());
         SetOffset(s, "/t/a", 7);
         s.Delete("/t/a");
         SetOffset(s, "/t/a", 5);
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    auto store = OpenOk(&backend);
    // A second dirty path in every case, so the flush has work to do beside /t/a and must not lose
    // it when /t/a is gone.
    SetOffset(*store, "/t/other", 1);
    c.steps(*store);
    ASSERT_TRUE(store->Flush());
    std::optional<MemoryBackend::Row> row = backend.Get("/t/a");
    ASSERT_EQ(row.has_value(), c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ(row->State->Offset, *c.stored);
      EXPECT_EQ(store->Get("/t/a")->Offset, *c.stored);
    }
    ASSERT_TRUE(backend.Get("/t/other"));
    // Nothing is left marked: a second flush writes nothing.
    const int writes = backend.Calls("WriteFiles");
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(backend.Calls("WriteFiles"), writes);
  }
}

TEST(Store, AWriteSettlesThePathsEntryAsItIsAfterTheCommit) {
  // The path's entry may leave the map while its write is on its way; the
  // row's id must go to the entry the map holds then, or the next write of
  // it conflicts and its newer state is lost to the backend's.
  struct Case {
    const char* name;
    // Runs while the first write of /t/a, with offset 5, is on its way.
    std::function<void(Store&)> during;
    std::optional<int64_t> stored;  // the row's offset at the end; nullopt: no row
  };
  const std::vector<Case> cases = {
      {"changed", [](Store& s) { SetOffset(s, "/t/a", 9); }, 9},
      {"forgotten", [](Store& s) { s.Forget({"/t/other"}, {"/t"}); }, std::nullopt},
      {"forgotten, then made again",
       [](Store& s) {
         s.Forget({"/t/other"}, {"/t"});
         SetOffset(s, "/t/a", 9);
       },
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatingBackend backend;
    auto store = OpenOk(&backend);
    SetOffset(*store, "/t/other", 1);
    SetOffset(*store, "/t/a", 5);
    // The hook uses Forget rather than Delete in its cases: a Delete would wait for the flush
    // mutex that this same thread holds.
    backend.during_write = [&] { c.during(*store); };
    ASSERT_TRUE(store->Flush());
    ASSERT_TRUE(backend.Get("/t/a"));
    // Offset 5 in all cases, since the batch was complete before the hook ran. What the hook did
    // is settled by the second flush, which rewrites or drops this row.
    EXPECT_EQ(backend.Get("/t/a")->State->Offset, 5);
    ASSERT_TRUE(store->Flush());
    std::optional<MemoryBackend::Row> row = backend.Get("/t/a");
    ASSERT_EQ(row.has_value(), c.stored.has_value());
    if (c.stored) {
      // In the "made again" case, offset 9 arrives only if the new entry was given the row's id.
      // Otherwise its write would be refused as a conflict and the store would take back offset 5.
      EXPECT_EQ(row->State->Offset, *c.stored);
      ASSERT_TRUE(store->Get("/t/a"));
      EXPECT_EQ(store->Get("/t/a")->Offset, *c.stored);
    } else {
      EXPECT_FALSE(store->Get("/t/a"));
    }
    // Nothing is left marked: a third flush calls the backend for nothing.
    const int writes = backend.Calls("WriteFiles");
    const int drops = backend.Calls("DropFiles");
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(backend.Calls("WriteFiles"), writes);
    EXPECT_EQ(backend.Calls("DropFiles"), drops);
  }
}

TEST(Store, ConflictGivesTheBackendsState) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  store->Update("/t/a", [](FileState& s) {
    s.Offset = 1;
    s.SessionID = "mine";
    s.ThreadID = "th";
  });
  ASSERT_TRUE(store->Flush());

  // Another process writes the row; this one changes its own copy.
  backend.Poke("/t/a", FileState{.Path = "/t/a", .Offset = 50, .SessionID = "theirs",
                                 .ThreadID = "th"});
  SetOffset(*store, "/t/a", 2);
  // Taken after the local change, so the differences below count only what the conflict did.
  const uint64_t g = store->Gen(), o = store->OwnerGen();
  ASSERT_TRUE(store->Flush());  // a conflict is not a failure
  StatePtr now = store->Get("/t/a");
  EXPECT_EQ(now->Offset, 50);
  EXPECT_EQ(now->SessionID, "theirs");
  // Replacing the local state by the backend's is one change, and it moves the file from session
  // "mine" to "theirs", so the owner counter rises too.
  EXPECT_EQ(store->Gen() - g, 1u);
  EXPECT_EQ(store->OwnerGen() - o, 1u);
  // The first write made revision 1 and the other process's row revision 2. The refused write left
  // the row as it was.
  EXPECT_EQ(backend.Get("/t/a")->Rev, 2);

  // Persisted now matches: nothing to write; the next change goes through.
  ASSERT_TRUE(store->Flush());
  SetOffset(*store, "/t/a", 60);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Get("/t/a")->State->Offset, 60);
  EXPECT_EQ(backend.Get("/t/a")->Rev, 3);
  // The first write, the refused one and the one with offset 60. The flush right after the
  // conflict wrote nothing, because the state taken from the backend counts as persisted.
  EXPECT_EQ(backend.Calls("WriteFiles"), 3);
}

TEST(Store, ConflictWithARemovedRowEmptiesTheState) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  SetOffset(*store, "/t/a", 1);
  ASSERT_TRUE(store->Flush());
  ASSERT_TRUE(backend.DropFiles({"/t/a"}));  // another process forgot it
  SetOffset(*store, "/t/a", 2);
  ASSERT_TRUE(store->Flush());
  ASSERT_TRUE(store->Get("/t/a"));
  // With no row left to take over, the state goes back to an empty one holding only its path.
  // Offset 0 makes the next scan read the file from its beginning, so nothing the lost row
  // described is missed.
  EXPECT_EQ(store->Get("/t/a")->Offset, 0);
  EXPECT_EQ(store->Get("/t/a")->Path, "/t/a");
  // Re-read from the start, it is a new row.
  SetOffset(*store, "/t/a", 3);
  ASSERT_TRUE(store->Flush());
  ASSERT_TRUE(backend.Get("/t/a"));
  EXPECT_EQ(backend.Get("/t/a")->State->Offset, 3);
}

TEST(Store, DetachedStoreStartsFromTheLegacyFileAndReattachesAfterTheInterval) {
  TempDir dir;
  const std::string legacy = dir.Sub("state/index.gob");
  {
    // The file does not exist yet. Load gives an empty store that remembers the path, which is
    // what Save needs.
    auto seed = Store::Load(legacy);
    SetOffset(*seed, "/t/old", 7);
    SetOffset(*seed, "/t/gone", 7);
    ASSERT_TRUE(seed->Save());
  }
  MemoryBackend backend;
  backend.Poke("/t/gone", FileState{.Offset = 1});
  backend.Poke("/t/elsewhere", FileState{.Offset = 3});
  // Two failures: one for the open and one for the first attempt to reattach.
  backend.FailNext("LoadIndex", 2, Error("database is locked"));

  FakeClock clock;
  Notices notices;
  Store::Opened opened = Store::Open(legacy, &backend, notices.Options(&clock));
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->text(), "database is locked");
  EXPECT_EQ(OpenNotice(*opened.error),
            "kesh: the transcript index could not be opened (database is locked); it starts from "
            "index.gob if there is one, and is opened again later\n");
  Store& store = *opened.store;
  EXPECT_FALSE(store.Attached());
  EXPECT_EQ(store.Get("/t/old")->Offset, 7);

  SetOffset(store, "/t/new", 4);
  // No backend is attached, so the drop cannot happen now. The path has to be remembered, because
  // the backend's row for it would otherwise return when the store attaches.
  store.Delete("/t/gone");
  // Returns Ok although nothing was written: an attempt that is not yet due is not a failure, and
  // the changes stay in memory.
  ASSERT_TRUE(store.Flush());  // too early: not even tried
  EXPECT_EQ(backend.Calls("LoadIndex"), 1);

  clock.Advance(kReattachEvery);
  Status failed = store.Flush();  // tried, fails again
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "txindex: opening the index: database is locked");
  EXPECT_EQ(backend.Calls("LoadIndex"), 2);
  // One second short of the interval, counted from the failed attempt rather than from the open.
  clock.Advance(kReattachEvery - kSecond);
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(backend.Calls("LoadIndex"), 2);
  // Failing to attach writes no notice of its own. The line for a failed open is left to the
  // caller, through OpenNotice.
  EXPECT_TRUE(notices.lines.empty());

  clock.Advance(kSecond);
  ASSERT_TRUE(store.Flush());
  EXPECT_TRUE(store.Attached());
  // A recovery line without a failure line before it here: the failed open already counts as the
  // start of a streak.
  EXPECT_EQ(notices.lines,
            std::vector<std::string>{"kesh: the transcript index is recording again\n"});
  EXPECT_EQ(backend.Get("/t/old")->State->Offset, 7);
  EXPECT_EQ(backend.Get("/t/new")->State->Offset, 4);
  EXPECT_FALSE(backend.Get("/t/gone"));  // dropped while detached
  // What only the backend knew is current now.
  ASSERT_TRUE(store.Get("/t/elsewhere"));
  EXPECT_EQ(store.Get("/t/elsewhere")->Offset, 3);
  EXPECT_EQ(store.Paths(),
            (std::vector<std::string>{"/t/elsewhere", "/t/new", "/t/old"}));
  ASSERT_TRUE(store.Flush());
  // One write carried both /t/old and /t/new. /t/elsewhere came from the backend and is equal to
  // its row, so it was compared and not written.
  EXPECT_EQ(backend.Calls("WriteFiles"), 1);
}

// At a reattach, the paths the detached store marked as it changed them and
// the ones it holds unmarked (read from the legacy file) are told apart
// among many: each is written once, with its own state, and nothing is owed
// after.
TEST(Store, AReattachWritesEveryPathOnceWhetherItWasMarkedOrNot) {
  TempDir dir;
  const std::string legacy = dir.Sub("state/index.gob");
  // Numbers below ten are padded with a zero, so that the byte order of the paths is also their
  // numeric order.
  auto path = [](int i) { return std::string(i < 10 ? "/t/p0" : "/t/p") + std::to_string(i); };
  constexpr int kPaths = 40;
  {
    auto seed = Store::Load(legacy);
    // The even paths go into the legacy file with offset 100 + i. Read back from there, they are
    // held by the store without being marked as changed.
    for (int i = 0; i < kPaths; i += 2) SetOffset(*seed, path(i), 100 + i);
    ASSERT_TRUE(seed->Save());
  }
  MemoryBackend backend;
  backend.FailNext("LoadIndex", 1, Error("database is locked"));
  FakeClock clock;
  Notices notices;
  Store::Opened opened = Store::Open(legacy, &backend, notices.Options(&clock));
  ASSERT_TRUE(opened.error);
  Store& store = *opened.store;
  // Odd paths are new; every fourth legacy path changes too.
  for (int i = kPaths - 1; i >= 0; --i) {
    // Runs from the highest number down, so paths are not marked in the order in which they sort.
    if (i % 2 == 1) SetOffset(store, path(i), i);
    if (i % 4 == 0) SetOffset(store, path(i), 200 + i);
  }
  clock.Advance(kReattachEvery);
  ASSERT_TRUE(store.Flush());
  ASSERT_TRUE(store.Attached());
  for (int i = 0; i < kPaths; ++i) {
    SCOPED_TRACE(path(i));
    // Path 3 was new and has 3, path 8 was in the file and then changed to 208, and path 10 was
    // only in the file and keeps 110.
    const int64_t want = i % 2 == 1 ? i : i % 4 == 0 ? 200 + i : 100 + i;
    ASSERT_TRUE(backend.Get(path(i)));
    EXPECT_EQ(backend.Get(path(i))->State->Offset, want);
    // Revision 1 means one write per row. A path taken both as marked and as unmarked would show
    // up here with a higher one.
    EXPECT_EQ(backend.Get(path(i))->Rev, 1);
  }
  EXPECT_FALSE(store.FlushOwes());
  const int writes = backend.Calls("WriteFiles");
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(backend.Calls("WriteFiles"), writes);
}

TEST(Store, ReattachKeepsTheDetachedStateOverTheBackendsOlderRow) {
  MemoryBackend backend;
  backend.Poke("/t/a", FileState{.Offset = 1});
  backend.FailNext("LoadIndex", 1, Error("locked"));
  FakeClock clock;
  Notices notices;
  auto store = std::move(Store::Open("", &backend, notices.Options(&clock)).store);
  SetOffset(*store, "/t/a", 9);  // learned while detached
  clock.Advance(kReattachEvery);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(store->Get("/t/a")->Offset, 9);
  EXPECT_EQ(backend.Get("/t/a")->State->Offset, 9);
  // The poked row was revision 1 and this write made it 2. The store had taken the row's id and
  // revision at the reattach, so its newer state replaced the row instead of running into a
  // conflict.
  EXPECT_EQ(backend.Get("/t/a")->Rev, 2);
}

// A store opened without a backend and attached later to a load made
// meanwhile (on another thread, say): an empty load leaves what the store
// learned to be written whole, as a fresh backend's would; a load that
// found rows is made again with their seen ids and joined as a reattach
// is, the store's own states current; a failed one leaves the store
// waiting to reattach. None of them says anything.
TEST(Store, AStoreAttachedToALoadMadeMeanwhileWritesWhatItLearned) {
  enum class Load { kEmpty, kRows, kFails };
  for (Load load : {Load::kEmpty, Load::kRows, Load::kFails}) {
    SCOPED_TRACE(static_cast<int>(load));
    MemoryBackend backend;
    // Seen ids now stay out of the load and are fetched separately, which is why a load that found
    // rows has to be made again before its rows are joined.
    backend.SetSeenLater(true);
    if (load == Load::kRows) {
      backend.Poke("/t/a", FileState{.Offset = 1, .SeenIDs = {7}});
      backend.Poke("/t/other", FileState{.Offset = 3, .SeenIDs = {8, 9}});
    }
    if (load == Load::kFails) backend.FailNext("LoadIndex", 1, Error("database is locked"));
    FakeClock clock;
    Notices notices;
    Store::Opened opened = Store::Open("", nullptr, notices.Options(&clock));
    ASSERT_FALSE(opened.error);
    Store& store = *opened.store;
    // Loaded before the store learns anything, so the result is older than the updates that
    // follow. In the failing case this call uses up the one injected failure.
    Result<std::map<std::string, Persisted>> loaded = Store::LoadFrom(backend, "");
    store.Update("/t/a", [](FileState& st) {
      st.Offset = 9;
      st.SeenIDs = {1, 2};
    });
    SetOffset(store, "/t/b", 4);
    EXPECT_FALSE(store.Attached());
    // Hands over the earlier result. From here the store owns the decision: join it, load again,
    // or wait to reattach.
    std::optional<Error> err = store.AttachLoaded(&backend, std::move(loaded));
    if (load == Load::kFails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), "database is locked");
      EXPECT_FALSE(store.Attached());
      ASSERT_TRUE(store.Flush());  // not before the interval
      EXPECT_FALSE(backend.Get("/t/a"));
      clock.Advance(kReattachEvery);
      ASSERT_TRUE(store.Flush());
      EXPECT_EQ(notices.lines,
                std::vector<std::string>{"kesh: the transcript index is recording again\n"});
    } else {
      EXPECT_FALSE(err);
      EXPECT_TRUE(notices.lines.empty());
      EXPECT_TRUE(store.Attached());
      ASSERT_TRUE(store.Flush());
    }
    EXPECT_TRUE(store.Attached());
    // An empty load is used as it is. Rows cause a second, whole load, and after a failure the
    // reattach makes the second call.
    EXPECT_EQ(backend.Calls("LoadIndex"), load == Load::kEmpty ? 1 : 2);
    EXPECT_EQ(backend.Get("/t/a")->State->Offset, 9);
    // The store's own ids, in the case with rows too: they replace the 7 stored there and are not
    // merged with it.
    EXPECT_EQ(backend.Get("/t/a")->State->SeenIDs, (std::vector<uint64_t>{1, 2}));
    // Over an existing row the write makes revision 2, otherwise the row is new and starts at 1.
    EXPECT_EQ(backend.Get("/t/a")->Rev, load == Load::kRows ? 2 : 1);
    EXPECT_EQ(backend.Get("/t/b")->State->Offset, 4);
    const std::vector<std::string> paths =
        load == Load::kRows ? std::vector<std::string>{"/t/a", "/t/b", "/t/other"}
                            : std::vector<std::string>{"/t/a", "/t/b"};
    EXPECT_EQ(store.Paths(), paths);
    if (load == Load::kRows) {
      // What only the backend knew is current, seen ids and all.
      EXPECT_EQ(store.Get("/t/other")->Offset, 3);
      EXPECT_EQ(store.Get("/t/other")->SeenIDs, (std::vector<uint64_t>{8, 9}));
    }
    const int writes = backend.Calls("WriteFiles");
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(backend.Calls("WriteFiles"), writes);
  }
}

TEST(Store, SeenIdsKeptBackAreFilledBeforeAChangeAndEveryWrite) {
  MemoryBackend backend;
  FileState a;
  a.Offset = 10;
  a.SeenIDs = {1, 2};
  backend.Poke("/t/a.jsonl", a);
  FileState b;
  b.SeenIDs = {7};
  b.Samples = {MakeStoreSample(1), MakeStoreSample(100)};
  backend.Poke("/t/b.jsonl", b);
  backend.Poke("/t/c.jsonl", b);
  // Set after the rows are stored and before the open, so the load gives states without their ids
  // and the store knows that it still owes them.
  backend.SetSeenLater(true);
  auto store = OpenOk(&backend);
  EXPECT_TRUE(store->Get("/t/a.jsonl")->SeenIDs.empty());
  // Opening and reading do not fetch the ids. That cost falls on the first change of a file.
  EXPECT_EQ(backend.Calls("SeenIDs"), 0);

  store->Update("/t/a.jsonl", [](FileState& s) {
    // The ids must be there when the function runs. If it appended to an empty list, the write
    // would replace 1 and 2 by 3 alone.
    EXPECT_EQ(s.SeenIDs, (std::vector<uint64_t>{1, 2}));
    s.SeenIDs.push_back(3);
    s.Offset = 20;
  });
  // The aging changes b and c without reading them; their writes still
  // carry their ids.
  store->Prune(FromUnix(1700000000 + 50));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->SeenIDs, (std::vector<uint64_t>{1, 2, 3}));
  for (const char* p : {"/t/b.jsonl", "/t/c.jsonl"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(backend.Get(p)->State->SeenIDs, (std::vector<uint64_t>{7}));
    EXPECT_EQ(backend.Get(p)->State->Samples.size(), 1u);
  }
  // One call for each file: /t/a.jsonl at its update, the other two during the flush, before their
  // pruned states are written.
  EXPECT_EQ(backend.Calls("SeenIDs"), 3);
  // Filled once: the next change asks no more.
  SetOffset(*store, "/t/a.jsonl", 30);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Calls("SeenIDs"), 3);
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->SeenIDs, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Store, SeenIdsThatCannotBeReadLeaveTheFileForTheNextChange) {
  MemoryBackend backend;
  FileState a;
  a.Offset = 10;
  a.SeenIDs = {1};
  backend.Poke("/t/a.jsonl", a);
  backend.SetSeenLater(true);
  Notices n;
  auto store = OpenOk(&backend, n.Options());
  // Refuses the single fetch that the first update makes.
  backend.FailNext("SeenIDs", 1, Error(Code::kIoError, "disk gone"));
  bool ran = false;
  store->Update("/t/a.jsonl", [&](FileState& s) {
    ran = true;
    s.Offset = 99;
  });
  // The function is not run without the ids: its change would otherwise be written with an empty
  // list and erase the stored one. The state stays at offset 10, so the same stretch of the file
  // is read again at the next change.
  EXPECT_FALSE(ran);
  EXPECT_EQ(store->Get("/t/a.jsonl")->Offset, 10);
  ASSERT_EQ(n.lines.size(), 1u);
  EXPECT_NE(n.lines[0].find("could not read the seen message ids of /t/a.jsonl (disk gone)"),
            std::string::npos)
      << n.lines[0];
  // The fetch is tried again and works, so the update goes on as if the first one had never been
  // asked for.
  store->Update("/t/a.jsonl", [&](FileState& s) {
    ran = true;
    EXPECT_EQ(s.SeenIDs, (std::vector<uint64_t>{1}));
    s.Offset = 99;
  });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->Offset, 99);
  EXPECT_EQ(backend.Get("/t/a.jsonl")->State->SeenIDs, (std::vector<uint64_t>{1}));
}

TEST(Store, PruneDropsOldSamplesEverywhere) {
  auto store = Store::Open("", nullptr).store;
  // Newest first on purpose: neither Prune nor Samples may count on a file's samples being in
  // order of time.
  store->Update("/t/a", [](FileState& s) { s.Samples = {MakeStoreSample(3), MakeStoreSample(1)}; });
  store->Update("/t/b", [](FileState& s) { s.Samples = {MakeStoreSample(2)}; });
  const uint64_t g = store->Gen();
  store->Prune(FromUnix(1700000001));
  // The sample at exactly the given time is dropped, and only /t/a held one. The same prune again
  // finds nothing and counts no change.
  EXPECT_EQ(store->Gen() - g, 1u);
  store->Prune(FromUnix(1700000001));
  EXPECT_EQ(store->Gen() - g, 1u);
  std::vector<Sample> all = store->Samples();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Input, 2);
  EXPECT_EQ(all[1].Input, 3);
}

// A prune looks at the states as they are when it runs, whatever walk was
// kept before, and never puts back a change made while it waited.
TEST(Store, APruneDropsTheSamplesOfTheStatesAsTheyAreThen) {
  const struct {
    const char* name;
    // Runs after a walk is kept; the prune runs then.
    std::function<void(Store&)> before;
    // The Input of each sample /t/a must still hold after the prune, in the order stored.
    std::vector<int64_t> a_left;
    uint64_t changed;  // states the prune replaced
  } cases[] = {
      {"nothing changed", [](Store&) {}, {3}, 1},
      {"an old sample put after the walk",
       [](Store& s) {
         s.Put("/t/a", FileState{.Samples = {MakeStoreSample(1), MakeStoreSample(4)}});
       },
       {4},
       2},
      {"an old sample added by an update after the walk",
       [](Store& s) {
         s.Update("/t/a", [](FileState& st) { st.Samples.push_back(MakeStoreSample(0)); });
       },
       {3},
       2},
      {"the old samples dropped by an update after the walk",
       [](Store& s) {
         s.Update("/t/b", [](FileState& st) { st.Samples = {MakeStoreSample(5)}; });
       },
       {3},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    auto store = OpenOk(&backend);
    // At the prune, which reaches up to second 2, /t/a has nothing old and /t/b loses its sample
    // 2. With no step in between, one state is replaced.
    store->Update("/t/a", [](FileState& s) { s.Samples = {MakeStoreSample(3)}; });
    store->Update("/t/b", [](FileState& s) { s.Samples = {MakeStoreSample(2), MakeStoreSample(5)}; });
    ASSERT_TRUE(store->Flush());
    // Makes the store keep its walk of the current states. The step that follows makes that walk
    // outdated, so a prune relying on it would miss or bring back samples.
    store->Each([](const std::string&, const StatePtr&) {});
    c.before(*store);
    // Read after the step, so the step's own change is not counted. When the step already dropped
    // the old sample of /t/b, the prune must count nothing.
    const uint64_t g = store->Gen();
    store->Prune(FromUnix(1700000002));
    EXPECT_EQ(store->Gen() - g, c.changed);
    const auto inputs = [](const FileState& st) {
      std::vector<int64_t> out;
      for (const Sample& x : st.Samples) out.push_back(x.Input);
      return out;
    };
    EXPECT_EQ(inputs(*store->Get("/t/a")), c.a_left);
    EXPECT_EQ(inputs(*store->Get("/t/b")), (std::vector<int64_t>{5}));
    ASSERT_TRUE(store->Flush());
    for (const char* p : {"/t/a", "/t/b"}) {
      // The backend ages its rows by itself, so this checks that its result and the store's states
      // end up the same, sample for sample.
      EXPECT_EQ(inputs(*backend.Get(p)->State), inputs(*store->Get(p))) << p;
    }
  }
}

// A prune that finds a file with old samples while an update of it runs
// looks again at the state the update made: it drops what is still old there
// and keeps the update's change.
TEST(Store, APruneBesideAnUpdateLooksAtTheStateTheUpdateMade) {
  const struct {
    const char* name;
    bool update_drops_old;
    // With the old sample kept, the update is one change and the prune another. With it dropped,
    // the prune finds nothing left and must not replace the state.
    uint64_t changed;  // states replaced, the update's included
  } cases[] = {
      {"the update keeps the old sample", false, 2},
      {"the update drops the old sample", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::Open("", nullptr).store;
    store->Update("/t/a",
                  [](FileState& s) { s.Samples = {MakeStoreSample(1), MakeStoreSample(5)}; });
    const uint64_t g = store->Gen();
    // Two signals order the threads: this one says that the update's function is running, the
    // other lets it go on once the prune has been launched.
    std::promise<void> inside;
    std::promise<void> pruning;
    auto updated = std::async(std::launch::async, [&] {
      store->Update("/t/a", [&](FileState& s) {
        inside.set_value();
        pruning.get_future().wait();
        // Gives the prune time to reach the file; it waits for this update.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.Offset = 77;
        if (c.update_drops_old) s.Samples = {MakeStoreSample(5)};
      });
    });
    inside.get_future().wait();
    // Launched while the update holds the file's change mutex. The prune can see the old sample in
    // the current state, but has to wait before it can change it.
    auto pruned = std::async(std::launch::async, [&] { store->Prune(FromUnix(1700000002)); });
    pruning.set_value();
    updated.get();
    pruned.get();
    StatePtr got = store->Get("/t/a");
    // A prune that had built its state from the one before the update would put back the old
    // offset here.
    EXPECT_EQ(got->Offset, 77);
    ASSERT_EQ(got->Samples.size(), 1u);
    EXPECT_EQ(got->Samples[0].Input, 5);
    EXPECT_EQ(store->Gen() - g, c.changed);
  }
}

// A prune told that samples were already dropped elsewhere (from states
// made since the last flush) still ages the backend's rows, another
// writer's included, though no state here holds an old sample any more.
TEST(Store, APruneToldOfSamplesDroppedElsewhereStillAgesTheBackend) {
  for (const bool aged : {false, true}) {
    SCOPED_TRACE(aged);
    MemoryBackend backend;
    auto store = OpenOk(&backend);
    store->Update("/t/a", [](FileState& s) { s.Samples = {MakeStoreSample(5)}; });
    ASSERT_TRUE(store->Flush());
    FileState theirs;
    theirs.Samples = {MakeStoreSample(1), MakeStoreSample(5)};
    // Stored after the open, so this store holds no entry for /t/b and its samples can be aged by
    // the backend only.
    backend.Poke("/t/b", theirs);
    const int prunes = backend.Calls("PruneSamples");
    store->Prune(FromUnix(1700000002), aged);
    ASSERT_TRUE(store->Flush());
    // The store's one sample is at second 5, after the given time. Without the flag there is thus
    // no reason to call the backend, and /t/b keeps both samples.
    EXPECT_EQ(backend.Calls("PruneSamples") - prunes, aged ? 1 : 0);
    EXPECT_EQ(backend.Get("/t/b")->State->Samples.size(), aged ? 1u : 2u);
    EXPECT_EQ(store->Get("/t/a")->Samples.size(), 1u);
  }
}

TEST(Store, StatsAndSamplesCoverEveryFile) {
  auto store = Store::Open("", nullptr).store;
  store->Update("/t/a", [](FileState& s) {
    s.Samples = {MakeStoreSample(5), MakeStoreSample(1)};
    s.Unparsed = 2;
    s.ModTime = FromUnix(100);
  });
  store->Update("/t/b", [](FileState& s) {
    s.Samples = {MakeStoreSample(3)};
    s.Unparsed = 1;
    s.ModTime = FromUnix(200);
  });
  const txindex::Stats st = store->Stats();
  EXPECT_EQ(st.Files, 2);
  EXPECT_EQ(st.Samples, 3);
  EXPECT_EQ(st.Unparsed, 3);
  EXPECT_EQ(st.LastAt, FromUnix(200));
  std::vector<int64_t> order;
  for (const Sample& s : store->Samples()) order.push_back(s.Input);
  // Sorted across files: the sample of /t/b falls between the two of /t/a, which were stored
  // newest first.
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 5}));
  int seen = 0;
  store->Each([&](const std::string& p, const StatePtr& s) {
    EXPECT_EQ(p, s->Path);
    ++seen;
  });
  EXPECT_EQ(seen, 2);
}

// Each walks exactly the states Get gives after every kind of change, the
// walk before it taken and kept: no change leaves it an old state, a
// removed file or a missing one.
TEST(Store, EachAfterEveryKindOfChangeGivesTheStatesGetGives) {
  MemoryBackend backend;
  FileState kept;
  kept.SeenIDs = {7};
  kept.Samples = {MakeStoreSample(1), MakeStoreSample(100)};
  backend.Poke("/t/seen", kept);
  backend.Poke("/t/gone", FileState{});
  backend.Poke("/t/absent", FileState{});
  backend.SetSeenLater(true);
  auto store = OpenOk(&backend);
  // Every path that exists at some step, so the expected walk can be built from Get alone.
  const std::vector<std::string> known = {"/t/seen", "/t/gone", "/t/absent", "/t/new", "/t/put"};

  const struct {
    const char* change;
    std::function<void()> make;
  } steps[] = {
      {"an update of a new file", [&] { SetOffset(*store, "/t/new", 1); }},
      {"an update of a known file", [&] { SetOffset(*store, "/t/new", 2); }},
      {"a put", [&] { store->Put("/t/put", FileState{.Offset = 3}); }},
      {"a delete", [&] { store->Delete("/t/gone"); }},
      {"a forget", [&] {
         // Leaves out /t/absent. /t/gone was deleted one step earlier and is not there to forget.
         store->Forget({"/t/seen", "/t/new", "/t/put"}, {"/t"});
       }},
      // The prune changes a file whose seen ids the backend still holds;
      // the flush then fills them in without any other change.
      {"a prune", [&] { store->Prune(FromUnix(1700000000 + 50)); }},
      {"a flush filling seen ids", [&] { ASSERT_TRUE(store->Flush()); }},
      {"a change another process's row will beat",
       [&] {
         // Raises the row's revision behind the store's back, so the next flush's write of offset
         // 5 is refused and the state with offset 40 comes back.
         backend.Poke("/t/new", FileState{.Path = "/t/new", .Offset = 40});
         SetOffset(*store, "/t/new", 5);
       }},
      {"a flush handing the backend's state", [&] { ASSERT_TRUE(store->Flush()); }},
      {"nothing", [] {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // A walk is taken before each step so that there is a kept one to go stale. Without it, the
    // walk after the step would be made fresh and prove nothing.
    store->Each([](const std::string&, const StatePtr&) {});
    step.make();
    std::map<std::string, StatePtr> walked;
    store->Each([&](const std::string& p, const StatePtr& s) {
      EXPECT_TRUE(walked.emplace(p, s).second) << p << " walked twice";
    });
    std::map<std::string, StatePtr> got;
    for (const std::string& p : known) {
      if (StatePtr s = store->Get(p)) got.emplace(p, s);
    }
    // The maps hold pointers, so an outdated state fails the comparison even when its content
    // equals the current one.
    EXPECT_EQ(walked, got);
  }
  ASSERT_TRUE(store->Get("/t/seen"));
  EXPECT_EQ(store->Get("/t/seen")->SeenIDs, (std::vector<uint64_t>{7}));
  EXPECT_EQ(store->Get("/t/new")->Offset, 40);
}

TEST(Store, PublishedStatesNeverChange) {
  auto store = Store::Open("", nullptr).store;
  SetOffset(*store, "/t/a", 1);
  StatePtr before = store->Get("/t/a");
  SetOffset(*store, "/t/a", 2);
  // The pointer taken before the second update still shows the old offset: an update works on a
  // copy, so readers can use a state without a lock.
  EXPECT_EQ(before->Offset, 1);
  EXPECT_EQ(store->Get("/t/a")->Offset, 2);
}

TEST(Store, ReadersDoNotWaitForAnUpdateAndARemovalWins) {
  auto store = Store::Open("", nullptr).store;
  SetOffset(*store, "/t/a", 1);
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread reader([&] {
    // Stays inside the function until released, holding the change mutex of /t/a but none of the
    // locks readers take.
    store->Update("/t/a", [&](FileState& s) {
      entered.set_value();
      go.wait();  // a slow read of the file
      s.Offset = 2;
    });
  });
  entered.get_future().wait();
  EXPECT_EQ(store->Get("/t/a")->Offset, 1);
  int seen = 0;
  store->Each([&](const std::string&, const StatePtr&) { ++seen; });
  EXPECT_EQ(seen, 1);
  // Returns while the update is still running. If it waited for the update, the test would hang,
  // because the release comes after it.
  store->Forget({}, {"/t"});
  release.set_value();
  reader.join();
  EXPECT_FALSE(store->Get("/t/a"));
  // The finished update must not bring the removed file back, with its new offset or as an empty
  // entry.
  EXPECT_EQ(store->Len(), 0u);
}

TEST(Store, ThreadsAddingTheSamePathsAtOnceShareOneEntryEach) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  constexpr int kThreads = 8, kFiles = 200;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Every thread begins at once, so most paths are made by several.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int f = 0; f < kFiles; ++f) {
        // Each thread adds one to each file. Two entries for one path, or two updates overlapping,
        // would lose additions and leave an offset below 8.
        store->Update("/t/" + Itoa(f), [](FileState& s) { ++s.Offset; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Len(), static_cast<size_t>(kFiles));
  ASSERT_TRUE(store->Flush());
  for (int f = 0; f < kFiles; ++f) {
    const std::string p = "/t/" + Itoa(f);
    ASSERT_TRUE(store->Get(p)) << p;
    EXPECT_EQ(store->Get(p)->Offset, kThreads) << p;
    ASSERT_TRUE(backend.Get(p)) << p;
    EXPECT_EQ(backend.Get(p)->State->Offset, kThreads) << p;
  }
}

TEST(Store, ConcurrentUpdatesFlushesAndReadersAgree) {
  MemoryBackend backend;
  auto store = OpenOk(&backend);
  std::atomic<bool> stop{false};
  constexpr int kWriters = 4, kFiles = 50, kRounds = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; ++r) {
        // Steps by the number of writers, so writer w changes files w, w + 4, w + 8 and so on, and
        // no file has two writers. The last step starts at 48 and reaches file 51, beyond the 50
        // that are checked.
        for (int f = 0; f < kFiles; f += kWriters) {
          // Since one writer goes through the rounds in order, the offset must end at 200 however
          // the flushes fall in between.
          store->Update("/t/" + Itoa(f + w), [&](FileState& s) { s.Offset = r; });
        }
      }
    });
  }
  std::thread flusher([&] {
    while (!stop) (void)store->Flush();
  });
  std::thread reader([&] {
    while (!stop) {
      store->Each([](const std::string& p, const StatePtr& s) { EXPECT_EQ(p, s->Path); });
      (void)store->Stats();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  flusher.join();
  reader.join();
  // The flusher may have ended before taking the last marks, so one more flush is needed before
  // the rows can be compared.
  ASSERT_TRUE(store->Flush());
  for (int f = 0; f < kFiles; ++f) {
    const std::string p = "/t/" + Itoa(f);
    ASSERT_TRUE(backend.Get(p)) << p;
    EXPECT_EQ(backend.Get(p)->State->Offset, kRounds) << p;
    EXPECT_EQ(store->Get(p)->Offset, kRounds) << p;
  }
}

TEST(LegacyIndex, SaveAndLoadAgreeOnEveryField) {
  TempDir dir;
  const std::string path = dir.Sub("deep/er/index.gob");
  FileState full;
  full.Path = "/t/a.jsonl";
  // The largest 64-bit value, which a reader going through a double would round. One of the seen
  // ids below is the same for that reason.
  full.Inode = 18446744073709551615ULL;
  full.Size = 1 << 20;
  full.Offset = 12345;
  full.ModTime = FromUnix(1700000000, 123456789);
  full.Samples = {MakeStoreSample(1), MakeStoreSample(2)};
  full.Samples[0].Session = "s";
  full.Samples[0].CacheWrite = 9;
  full.SeenIDs = {1, 18446744073709551615ULL};
  full.LastModel = "lm";
  full.Unparsed = 3;
  full.SessionID = "sid";
  full.Cwd = "/work";
  full.Model = "model";
  full.ThreadID = "tid";
  full.ThreadType = "sub";
  full.ThreadPath = "/t";
  full.ThreadStartOrdinal = 4;
  full.Brief = "brief";
  // Ends in the Unicode line separator, a character beyond ASCII that has to come back unchanged
  // from the text file.
  full.Title = "title \u2028";
  full.FirstPrompt = "hi";
  full.Agent = "mirel";
  full.AgentSource = "hook";
  full.FirstAt = FromUnix(1);
  full.LastConvAt = FromUnix(2);
  full.LimitHitAt = FromUnix(3);
  full.Recap = "recap";
  full.RecapAt = FromUnix(4);
  full.RecapSession = "rs";
  full.AITitle = "ai";
  full.AITitleSession = "as";
  full.MetaTried = true;
  full.OwnerWordsLiveAt = 5;
  full.MetaVersion = kMetaVersion;
  {
    auto store = Store::Load(path);
    store->Put("/t/a.jsonl", full);
    store->Put("/t/empty", FileState{.Path = "/t/empty"});
    ASSERT_TRUE(store->Save());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("deep/er").c_str(), &st), 0);
  // The folder's mode is reduced by the process's umask, which can only be read by setting it. The
  // lambda sets it to 0 and puts the old value back.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  Notices notices;
  auto back = Store::Load(path, notices.Options());
  EXPECT_TRUE(notices.lines.empty());
  ASSERT_EQ(back->Len(), 2u);
  EXPECT_TRUE(Same(back->Get("/t/a.jsonl").get(), &full));
  // Checked apart from Same, so that a sample's inner fields are known to survive whatever Same
  // compares.
  EXPECT_EQ(back->Get("/t/a.jsonl")->Samples[0].CacheWrite, 9);
  EXPECT_EQ(back->Get("/t/empty")->Path, "/t/empty");

  Result<LegacyIndex> raw = ReadLegacyIndex(path);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Version, 2);
  EXPECT_EQ(raw->Files.size(), 2u);
}

TEST(LegacyIndex, AnotherVersionIsRefusedWithTheReindexNotice) {
  TempDir dir;
  const std::string path = dir.Sub("index.gob");
  kesh::testing::WriteFile(
      path, "{\"Format\":\"kesh transcript index\",\"Version\":1,\"Files\":{\"/a\":{\"Size\":1}}}");
  Notices notices;
  auto store = Store::Load(path, notices.Options());
  // The state of /a is given up, as it was made by another parser. Starting empty makes the next
  // scan read the files again.
  EXPECT_EQ(store->Len(), 0u);
  EXPECT_EQ(notices.lines,
            std::vector<std::string>{
                "kesh: the transcript index was written by parser v1 and this is v2 — "
                "re-indexing once, so every event is described by the code reading it\n"});
  Result<LegacyIndex> raw = ReadLegacyIndex(path);
  ASSERT_TRUE(raw);
  // Reading the raw file is not an error: the version is reported with no files, which lets the
  // caller choose what to say.
  EXPECT_EQ(raw->Version, 1);
  EXPECT_TRUE(raw->Files.empty());
}

TEST(LegacyIndex, DamagedOrMissingFilesGiveAnEmptyStoreSilently) {
  TempDir dir;
  const std::string path = dir.Sub("index.gob");
  Notices notices;
  EXPECT_EQ(Store::Load(path, notices.Options())->Len(), 0u);
  // A missing file has a code of its own, so a caller of ReadLegacyIndex can tell it from a
  // damaged one. Load treats both alike.
  EXPECT_TRUE(HasCode(ReadLegacyIndex(path).error(), Code::kNotFound));
  {
    auto store = Store::Load(path);
    store->Update("/t/a", [](FileState& s) { s.Samples = {MakeStoreSample(1)}; });
    ASSERT_TRUE(store->Save());
  }
  const std::string good = kesh::testing::ReadFile(path);
  ASSERT_FALSE(good.empty());
  // Tries every cut of the file from 0 bytes to one short of the whole. The empty file at 0 counts
  // as damaged too, not as missing.
  for (size_t n = 0; n < good.size(); ++n) {
    kesh::testing::WriteFile(path, good.substr(0, n));
    SCOPED_TRACE(n);
    EXPECT_EQ(Store::Load(path, notices.Options())->Len(), 0u);
    Result<LegacyIndex> raw = ReadLegacyIndex(path);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().code(), Code::kCorruption);
  }
  kesh::testing::WriteFile(path, "{\"Version\":2}");  // JSON, but not ours
  EXPECT_EQ(Store::Load(path, notices.Options())->Len(), 0u);
  // Covers all the loads above. Only a file of another version earns a notice; damage leads
  // quietly to a new scan.
  EXPECT_TRUE(notices.lines.empty());
}

TEST(LegacyIndex, SaveNeedsAPath) {
  // A store opened with an empty legacy path has nowhere to save, so Save must refuse before
  // touching the disk.
  auto store = Store::Open("", nullptr).store;
  Status s = store->Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: no path");
}

}  // namespace
}  // namespace kesh::txindex
