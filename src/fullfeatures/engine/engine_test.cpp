/*
 * Runs the engine on a temporary state folder and checks what it opens, what its tail reads and
 * how it closes. RegistryWriter writes to a real registry.db beside the engine; a tail pass,
 * called by hand or from the tail's own thread, turns the new journal rows into marks for the
 * journal's observers. Tests about closing, scopes and the blind log put fakes in through
 * EngineOptions instead, and the fakes write what happens to them into objects the test owns.
 * Stores close in the order work, outputs, registry. The last tests cover the rulebook fixes and
 * the scratchpad's deadline.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/path.h"
#include "base/thread.h"
#include "blindlog/log.h"
#include "engine/tables.h"
#include "daemon/testing/engine_features.h"
#include "journal/journal.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/refused_threads.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/pass.h"
#include "txindex/store.h"

namespace kesh::engine {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// An empty dir stands for an engine without a state folder: the state and index paths are empty
// and the price path names a file that does not exist, so the built-in prices are used.
config::Config EngineConfigIn(const std::string& dir) {
  config::Config c;
  c.StateDir = dir;
  c.Index = dir.empty() ? "" : dir + "/index.gob";
  c.Prices = dir.empty() ? "/nonexistent/prices.toml" : dir + "/prices.toml";
  return c;
}

// A writer of a real registry.db through the registry's own handle, as
// another process (a verb, the hook intake) writes it beside the engine.
class RegistryWriter {
 public:
  // The opening is a method of its own because ASSERT macros return from the function they stand
  // in and cannot be used in a constructor. It also lets a test open the writer again after the
  // file was replaced.
  explicit RegistryWriter(std::string dir) : dir_(std::move(dir)) { Open(); }
  void Open() {
    reg_ = registry::Registry::New(dir_);
    // Durability is not under test; hundreds of fsyncs would only slow it.
    ASSERT_TRUE(reg_->WithStore([](store::Db& db) { return db.Exec("PRAGMA synchronous=OFF"); }));
  }
  // n updates, each marking one of the daemon's own sessions: one
  // "registry.ours" row each.
  void Ours(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // The counter is shared with Unknown and lives as long as the writer, so no native id is
      // used twice. Tests count on the numbers: after Ours(5) the next id is native-5.
      std::string native = "native-" + std::to_string(next_++);
      Status st = reg_->Model().Update([&](registry::State& s) { s.MarkOursAt(native, Now()); });
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  // A write whose journal kind no table knows.
  void Unknown(const std::string& kind) {
    std::string native = "native-" + std::to_string(next_++);
    // The callback writes its row and returns the change to journal for it, which is how a kind of
    // the test's choosing gets into the journal.
    Status st = reg_->WriteTx("a test write", [&](store::Db& db) -> Result<journal::Change> {
      KESH_TRY(db.Run("INSERT INTO ours(native_id, at) VALUES(?, ?)", native,
                      FormatRFC3339Nano9(Now())));
      journal::Change c;
      c.kind = kind;
      return c;
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // Both ends are included, as BETWEEN takes them in.
  void DeleteJournal(int64_t from, int64_t to) {
    ASSERT_TRUE(reg_->WithStore([&](store::Db& db) -> Status {
      KESH_TRY(db.Run("DELETE FROM journal WHERE seq BETWEEN ? AND ?", from, to));
      return Ok();
    }));
  }
  int64_t Last() {
    int64_t last = 0;
    // EXPECT and not ASSERT, as the method returns a value. If the read fails, the test is marked
    // failed and the caller gets 0.
    EXPECT_TRUE(reg_->WithStore([&](store::Db& db) -> Status {
      KESH_ASSIGN_OR_RETURN(last, journal::Last(db));
      return Ok();
    }));
    return last;
  }
  // Has to be called before registry.db is renamed or replaced, so that this handle no longer has
  // the file open.
  void Close() { ASSERT_TRUE(reg_->Close()); }

 private:
  std::string dir_;
  std::unique_ptr<registry::Registry> reg_;
  int next_ = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> NewEngine(EngineOptions opts = {}) {
    // Replaces any notice callback the caller had set. It writes into the fixture, so the engine
    // must not outlive the test.
    opts.notice = [this](std::string_view line) { notices_.emplace_back(line); };
    return Engine::New(EngineConfigIn(dir_.path()), WithFeatures(std::move(opts)));
  }
  TempDir dir_;
  std::vector<std::string> notices_;
};

TEST_F(EngineTest, WithoutAStateFolderNothingIsTailed) {
  auto e = Engine::New(EngineConfigIn(""), WithFeatures());
  EXPECT_EQ(e->Tail().Pass(), 0);
  EXPECT_EQ(e->Journal().Looks(), 0);
  // Without a folder there are no stores at all, which differs from a store whose journal is
  // empty: that one is listed with the number 0.
  EXPECT_TRUE(e->Tail().SeqsAfterALook().empty());
  EXPECT_EQ(e->Index().Len(), 0u);
  EXPECT_EQ(e->Prices().Source(), "built-in@2026-08-18");
  EXPECT_FALSE(e->PricesErr());
  EXPECT_EQ(e->Work(), nullptr);
  // Starting a tail that has no stores must not leave a thread running.
  e->Tail().Start();
  EXPECT_FALSE(e->Journal().Running());
  EXPECT_TRUE(e->Close());
  EXPECT_TRUE(e->Life().IsDone());
}

// The stores that open beside the index open in turn when no thread starts:
// the engine holds the same stores either way.
TEST_F(EngineTest, StoresOpenWithOrWithoutAThreadBesideTheIndex) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread" : "a thread");
    // The refusing starter is in place while the engine is built and taken away straight after, so
    // the passes and the close run with threads as usual.
    std::optional<ScopedThreadStarter> seam;
    if (refused) seam.emplace(kesh::testing::RefusingStarter());
    auto e = NewEngine();
    seam.reset();
    EXPECT_NE(e->Work(), nullptr);
    EXPECT_EQ(e->Tail().Pass(), 0);
    std::vector<std::string> tailed;
    for (const auto& [store, seq] : e->Tail().SeqsAfterALook()) tailed.push_back(store);
    // All three stores must be tailed whether or not a thread could be had, so a refused thread
    // costs no store.
    EXPECT_EQ(tailed, (std::vector<std::string>{"outputs", "registry", "work"}));
    EXPECT_TRUE(e->Close());
  }
}

TEST_F(EngineTest, PriceTableAndItsFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string source;
    bool notice;
  } cases[] = {
      {"no file: the built-in table, quietly", std::nullopt, "built-in@2026-08-18", false},
      {"the owner's file", "effective = \"2026-01-02\"\n[[model]]\nruntime = \"claude\"\nmodel = \"m\"\n",
       "prices.toml@2026-01-02", false},
      {"a broken file: the built-in table, and the owner is told", "[[model]\n",
       "built-in@2026-08-18", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    // Clears away the file of the case before. On the first round there is none, and the failed
    // removal does not matter.
    std::remove((dir_.path() + "/prices.toml").c_str());
    if (c.file) WriteFile(dir_.Sub("prices.toml"), *c.file);
    auto e = NewEngine();
    EXPECT_EQ(e->Prices().Source(), c.source);
    // Falling back to the built-in table is not an error of the engine, even for the broken file;
    // the owner learns of it from the notice alone.
    EXPECT_FALSE(e->PricesErr());
    ASSERT_EQ(notices_.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      // A search that may match at place 0 alone is a test of the beginning. The parser's own
      // words after "toml:" are left open, and the end of the line is checked separately.
      EXPECT_EQ(notices_[0].rfind("kesh: the price table " + dir_.Sub("prices.toml") +
                                      " could not be read (" + dir_.Sub("prices.toml") + ": toml:",
                                  0),
                0u)
          << notices_[0];
      EXPECT_TRUE(notices_[0].ends_with("; the built-in prices are used instead\n"));
    }
    EXPECT_TRUE(e->Close());
  }
}

TEST_F(EngineTest, RegistryJournalBecomesMarks) {
  LogCapture log;
  RegistryWriter reg(dir_.path());
  // These five rows are in the journal before the engine opens and must not come out as marks.
  // They also use up native-0 to native-4.
  reg.Ours(5);
  auto e = NewEngine();
  // Opening the transcript index journals its first load.
  int64_t start = reg.Last();
  std::vector<size_t> polls;
  // The observer hears about every store that is polled; the registry's row counts alone are kept.
  e->Journal().SetPollObserverForTesting([&](std::string_view store, size_t rows, bool) {
    if (store == "registry") polls.push_back(rows);
  });
  std::vector<Mark> seen;
  // The list is replaced at each call, so it holds the marks of the last call. That all 600 are
  // found in it later shows that a pass hands over its marks at once and not poll by poll.
  e->Journal().SetOnRecord([&](int64_t, const std::vector<Mark>& m) { seen = m; });

  // The first pass starts at the journal's end.
  EXPECT_EQ(e->Tail().Pass(), 0);
  // The new work and outputs stores' journals are tailed too, still empty:
  // both are open once the engine is.
  EXPECT_EQ(e->Tail().SeqsAfterALook(),
            (StoreSeqs{{"outputs", 0}, {"registry", start}, {"work", 0}}));

  // 600 new rows: three polls in one pass, marks in order.
  reg.Ours(600);
  // Drops what the first pass recorded, so that the sizes below belong to this pass.
  polls.clear();
  EXPECT_EQ(e->Tail().Pass({"registry"}), 600);
  // 600 rows are read as 256, 256 and 88. The poll that comes back short of 256 ends the pass.
  EXPECT_EQ(polls, (std::vector<size_t>{256, 256, 88}));
  ASSERT_EQ(seen.size(), 600u);
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].Seq, start + 1 + static_cast<int64_t>(i));
    ASSERT_EQ(seen[i].Group, "registry.ours");
    // The first new row carries native-5, after the five written before the engine opened, so mark
    // i names native-(5 + i).
    ASSERT_EQ(seen[i].Entities, std::vector<std::string>{"native-" + std::to_string(5 + i)});
  }
  // Paying gathers what has been marked since the last build: the 600 marks of one group become
  // one entry that still counts 600 and lists every entity.
  EXPECT_EQ(e->Tail().PayMarksForBuild(), 600);
  ASSERT_EQ(e->Journal().LastPaidMarks().size(), 1u);
  EXPECT_EQ(e->Journal().LastPaidMarks()[0].Marks, 600);
  EXPECT_EQ(e->Journal().LastPaidMarks()[0].Entities.size(), 600u);

  // Rows deleted behind the tail: one resync mark, then the rows left.
  int64_t at = reg.Last();
  reg.Ours(4);
  // Of the four new rows, at + 1 and at + 2 are deleted and at + 3 and at + 4 are left. The next
  // number the tail expects is missing, which is how the gap is noticed.
  reg.DeleteJournal(at + 1, at + 2);
  EXPECT_EQ(e->Tail().Pass(), 3);
  ASSERT_EQ(seen.size(), 3u);
  // The resync mark comes first but carries at + 4, the journal's end at that moment, and it marks
  // the whole store. The two rows left are still reported after it, so the pass counts 3.
  EXPECT_EQ(seen[0], (Mark{"registry", "resync", {}, at + 4, true}));
  EXPECT_EQ(seen[1].Seq, at + 3);
  EXPECT_EQ(seen[2].Seq, at + 4);
  EXPECT_TRUE(log.Contains("journal gap store=registry reason=behind seq=" + std::to_string(at + 4) +
                           " (the whole store is marked)"));

  // An unknown kind: one whole mark each time, logged once.
  reg.Unknown("registry.brand_new");
  reg.Unknown("registry.brand_new");
  EXPECT_EQ(e->Tail().Pass(), 2);
  // A kind that is not known cannot say which entities it touched, so the mark covers the whole
  // store.
  EXPECT_TRUE(seen[0].Unknown && seen[0].Whole);
  reg.Unknown("registry.brand_new");
  EXPECT_EQ(e->Tail().Pass(), 1);
  int unknown_lines = 0;
  // Each comparison adds 1 for a matching message and 0 otherwise. Three such rows were read in
  // two passes, and one line is expected for them all.
  for (const std::string& m : log.Messages())
    unknown_lines += m.find("reason=unknown-kind kind=registry.brand_new") != std::string::npos;
  EXPECT_EQ(unknown_lines, 1);

  // A replaced file: a replaced gap at the new file's end, then its rows.
  TempDir other_dir;
  int64_t other_last = 0;
  {
    RegistryWriter other(other_dir.path());
    other.Ours(3);
    other_last = other.Last();
    // The other registry has to be closed before its file is moved: registry.db alone is renamed,
    // and SQLite brings the write-ahead log into the main file when the last connection closes.
    other.Close();
  }
  reg.Close();
  // The side files belong to the old database. Left in place, they would be taken for those of the
  // file that is moved in under the same name.
  std::remove(dir_.Sub("registry.db-wal").c_str());
  std::remove(dir_.Sub("registry.db-shm").c_str());
  ASSERT_EQ(std::rename(other_dir.Sub("registry.db").c_str(), dir_.Sub("registry.db").c_str()), 0);
  // The three rows in the new file do not come out as marks of their own. The tail takes its place
  // at the end of that file and gives one resync mark for all that may differ.
  EXPECT_EQ(e->Tail().Pass(), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Mark{"registry", "resync", {}, other_last, true}));
  EXPECT_TRUE(log.Contains("journal gap store=registry reason=replaced seq=" + std::to_string(other_last)));
  // The writer is opened again on the file now in place, so its next row gets the number after
  // other_last.
  reg.Open();
  reg.Ours();
  EXPECT_EQ(e->Tail().Pass(), 1);
  EXPECT_EQ(seen[0].Seq, other_last + 1);
  EXPECT_TRUE(e->Close());
  // A pass on a closed engine reads nothing and returns 0.
  EXPECT_EQ(e->Tail().Pass(), 0);
}

TEST_F(EngineTest, AnIdleTailReadsOneChangeCounterPerStore) {
  RegistryWriter reg(dir_.path());
  // The outputs store's file, with its journal (the outputs component is not
  // in this program yet).
  {
    auto out = store::Db::Open(dir_.Sub("outputs.db"), store::StoreOptions());
    ASSERT_TRUE(out);
    ASSERT_TRUE(journal::Ensure(**out));
  }
  auto e = NewEngine();
  std::mutex mu;
  std::map<std::string, int> counts;
  e->Journal().SetTailTraceForTesting([&](std::string_view sql) {
    std::lock_guard lock(mu);
    counts[std::string(sql)]++;
  });
  e->Tail().Pass();
  // One real write comes first, so the idle passes are measured after the tail has had something
  // to read.
  reg.Ours();
  EXPECT_EQ(e->Tail().Pass(), 1);
  for (int pass = 0; pass < 10; ++pass) {
    // Cleared for each pass, so the count must hold for every single one and not on average.
    counts.clear();
    // SQLite changes data_version on a connection when another connection commits. An unchanged
    // value is enough to know there are no new rows, so an idle pass never queries the journal
    // table.
    EXPECT_EQ(e->Tail().Pass(), 0);
    // Three stores with files: the registry, outputs and the work store.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"PRAGMA data_version", 3}})) << "pass " << pass;
  }
  EXPECT_TRUE(e->Close());
}

TEST_F(EngineTest, RealWritesBecomeMarksWithinTheCadence) {
  RegistryWriter reg(dir_.path());
  auto e = NewEngine();
  // The first pass just takes its place at the journal's end. Made by hand before the thread
  // starts, it leaves every later write to be timed as a new row.
  e->Tail().Pass();
  KickWatch kicks(e->Journal());
  e->Tail().Start(kTailEvery);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    // The write runs inside the measured call, so its own time counts as well. A negative result
    // means that no kick came in time.
    ms.push_back(kicks.MsToKick([&] { reg.Ours(); }));
    ASSERT_GE(ms.back(), 0) << "no mark within 5 s";
  }
  // Sorted so that the middle and the last entry can be read off: of ten times, index 5 is taken
  // as the median and index 9 is the worst.
  std::sort(ms.begin(), ms.end());
  // Within one period plus a pass; the worst case is left loose for a
  // loaded machine, the median is not.
  EXPECT_LT(ms[ms.size() / 2], 100.0 + 50.0);
  EXPECT_LT(ms.back(), 1000.0);
  RecordProperty("median_commit_to_mark_ms", std::to_string(ms[ms.size() / 2]));
  RecordProperty("worst_commit_to_mark_ms", std::to_string(ms.back()));
  EXPECT_TRUE(e->Close());
  // Closing the engine also stops the tail thread that the test started.
  EXPECT_FALSE(e->Journal().Running());
}

// ---- Close ----

struct Closes {
  // One list shared by all the fakes, so it gives the order across the stores.
  std::vector<std::string> order;
  std::map<std::string, std::optional<std::string>> fail;
  Status Result(const std::string& name) {
    // The name is noted before the failure is looked up, so a close that fails still counts as
    // tried.
    order.push_back(name);
    auto it = fail.find(name);
    if (it != fail.end() && it->second) return Fail(Code::kIoError, *it->second);
    return Ok();
  }
};

class FakeRegistry : public RegistryHandle {
 public:
  explicit FakeRegistry(Closes* c) : c_(c) {}
  // The fakes have no file, and this error tells the engine that there is no journal to tail.
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override { return Fail(Error(tail::kErrNoFile)); }
  Status Close() override { return c_->Result("registry"); }
  // The function the engine installs is kept, so that a test can call it as the registry would.
  void SetScopeOf(std::function<std::string(const std::string&)> fn) override { scope_of = std::move(fn); }
  std::function<std::string(const std::string&)> scope_of;

 private:
  // Not owned. The Closes object belongs to the test and must outlive the engine, which closes its
  // handles through this pointer.
  Closes* c_;
};
class FakeOutputs : public OutputsHandle {
 public:
  explicit FakeOutputs(Closes* c) : c_(c) {}
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override { return Fail(Error(tail::kErrNoFile)); }
  Status Close() override { return c_->Result("outputs"); }

 private:
  Closes* c_;
};
class EngineFakeWork : public WorkHandle, public StoreCloser {
 public:
  explicit EngineFakeWork(Closes* c) : c_(c) {}
  // The work handle offers its close as a capability and not as part of WorkHandle. The fake
  // offers itself and nothing else, so the engine reaches Close by way of closer.
  WorkCapabilities Capabilities() override { return {.closer = this}; }
  Status Close() override { return c_->Result("work"); }

 private:
  Closes* c_;
};

EngineOptions WithFakes(Closes* c, bool work) {
  EngineOptions o;
  o.open_registry = [c](const config::Config&) { return std::make_unique<FakeRegistry>(c); };
  o.open_outputs = [c](const config::Config&) { return std::make_unique<FakeOutputs>(c); };
  // With work false the opener stays unset, and the tests then expect no close under the name
  // "work".
  if (work) o.open_work = [c](const config::Config&, const WorkHooks&) { return WorkOpened{std::make_unique<EngineFakeWork>(c), {}}; };
  return o;
}

TEST_F(EngineTest, CloseKeepsTheFirstFailureAndLogsTheRest) {
  LogCapture log;
  Closes c;
  // All three fail, so the test can tell whether a failed close keeps the later ones from being
  // tried.
  c.fail = {{"work", "w broke"}, {"outputs", "o broke"}, {"registry", "r broke"}};
  auto e = NewEngine(WithFakes(&c, true));
  Status st = e->Close();
  ASSERT_FALSE(st);
  // The error that is returned belongs to the store closed first, with the store's name put in
  // front and its code kept. The later failures reach the log alone, so none is lost.
  EXPECT_EQ(st.error().text(), "work store: w broke");
  EXPECT_EQ(st.error().code(), Code::kIoError);
  EXPECT_EQ(c.order, (std::vector<std::string>{"work", "outputs", "registry"}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"engine close: outputs store: o broke",
                                                      "engine close: registry: r broke"}));
}

// Closed in two parts, the registry stays open until Close, which closes
// it alone and still reports the first part's first failure.
TEST_F(EngineTest, ClosingAllButTheRegistryFirstLeavesItToClose) {
  LogCapture log;
  Closes c;
  c.fail = {{"outputs", "o broke"}, {"registry", "r broke"}};
  auto e = NewEngine(WithFakes(&c, true));
  e->CloseAllButTheRegistry();
  EXPECT_EQ(c.order, (std::vector<std::string>{"work", "outputs"}));
  // A second call changes nothing: work and outputs are not closed again.
  e->CloseAllButTheRegistry();
  EXPECT_EQ(c.order, (std::vector<std::string>{"work", "outputs"}));
  Status st = e->Close();
  ASSERT_FALSE(st);
  // The failure was met in the earlier call and is kept until Close can return it. The registry's
  // own failure comes second and so goes to the log.
  EXPECT_EQ(st.error().text(), "outputs store: o broke");
  EXPECT_EQ(c.order, (std::vector<std::string>{"work", "outputs", "registry"}));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"engine close: registry: r broke"}));
}

TEST_F(EngineTest, CloseWithoutAWorkStore) {
  Closes c;
  c.fail = {{"registry", "r broke"}};
  auto e = NewEngine(WithFakes(&c, false));
  Status st = e->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "registry: r broke");
  EXPECT_EQ(c.order, (std::vector<std::string>{"outputs", "registry"}));
}

TEST_F(EngineTest, AStoreThatCannotBeOpenedLeavesItsError) {
  EngineOptions o;
  // A null handle together with an error is how an opener says that it failed. The engine is still
  // built, and callers find the reason in WorkErr.
  o.open_work = [](const config::Config&, const WorkHooks&) {
    return WorkOpened{nullptr, Error(Code::kUnavailable, "work: the file is locked")};
  };
  auto e = NewEngine(std::move(o));
  EXPECT_EQ(e->Work(), nullptr);
  ASSERT_TRUE(e->WorkErr());
  EXPECT_EQ(e->WorkErr()->text(), "work: the file is locked");
  EXPECT_TRUE(e->Close());
}

TEST_F(EngineTest, ScopesComeFromTheWorkingRepository) {
  Closes c;
  EngineOptions o = WithFakes(&c, false);
  // Knows a single folder. The scope is the owner and the repository's name joined by a dash, so
  // acme and kesh give acme-kesh, and a folder without a repository gives an empty scope.
  o.resolve_repository = [](const std::string& folder) -> std::optional<RepositoryRef> {
    if (folder == "/src/kesh") return RepositoryRef{"remote:github.com/acme/kesh", "kesh", "acme"};
    return std::nullopt;
  };
  FakeRegistry* reg = nullptr;
  // Takes the place of the opener from WithFakes to get hold of the fake itself. The engine owns
  // it, so the plain pointer is good for as long as the engine lives.
  o.open_registry = [&](const config::Config&) {
    auto r = std::make_unique<FakeRegistry>(&c);
    reg = r.get();
    return r;
  };
  auto e = NewEngine(std::move(o));
  ASSERT_TRUE(reg && reg->scope_of);
  EXPECT_EQ(reg->scope_of("/src/kesh"), "acme-kesh");
  EXPECT_EQ(reg->scope_of("/tmp"), "");
  EXPECT_TRUE(e->Close());
}

TEST_F(EngineTest, TheBlindLogKeepsTheConfiguredRetentionAndStopsOnTheWayOut) {
  // The engine owns the log, so what the log is told is written through pointers into variables of
  // the test.
  struct Log : BlindLog {
    Duration* retention;
    std::vector<Time>* stops;
    void SetRetention(Duration d) override { *retention = d; }
    void Stop(Time at) override { stops->push_back(at); }
  };
  Duration retention{};
  std::vector<Time> stops;
  config::Config cfg = EngineConfigIn(dir_.path());
  cfg.Retention = 72 * kHour;
  EngineOptions o;
  o.open_blind_log = [&](const config::Config&) {
    auto l = std::make_unique<Log>();
    l->retention = &retention;
    l->stops = &stops;
    return l;
  };
  auto e = Engine::New(cfg, WithFeatures(std::move(o)));
  EXPECT_EQ(retention, 72 * kHour);
  // The time given is passed on as it is and exactly once; the single entry in stops shows both.
  e->BlindPeriods().HeartbeatOnTheWayOut(FromUnix(42));
  EXPECT_EQ(stops, std::vector<Time>{FromUnix(42)});
  EXPECT_TRUE(e->Close());
}

TEST_F(EngineTest, TheDefaultBlindLogRecordsTheLastBeatInTheStateFolder) {
  auto e = NewEngine();
  // The time comes from the caller and not from the clock, so the text in the file can be checked
  // to the second: 1,800,000,043 is 2027-01-15 08:00:43 UTC.
  e->BlindPeriods().HeartbeatOnTheWayOut(FromUnix(1'800'000'043));
  const std::string text = ReadFile(dir_.Sub(std::string(blindlog::kFileName)));
  EXPECT_NE(text.find("\"last_beat\": \"2027-01-15T08:00:43Z\""), std::string::npos) << text;
  EXPECT_TRUE(e->Close());
}

// ---- Rulebook facts ----

TEST_F(EngineTest, RulebookFixes) {
  int reads = 0;
  RulebookRecords records;
  EngineOptions o;
  // Stands in for the reading of rulebook.json. It returns the test's records as they are at that
  // moment, and the count shows when the engine chose to read.
  o.read_rulebook = [&](const std::string&) -> Result<RulebookRecords> {
    reads++;
    return records;
  };
  auto e = NewEngine(std::move(o));
  const std::string file = dir_.Sub("rulebook.json");
  WriteFile(file, "{}");
  Time noted = FromUnix(1'700'000'000);
  RulebookFix a{.Note = "a", .Home = "/home/a", .At = noted, .CodexNote = "codex note A"};
  RulebookFix b{.Note = "b", .Home = "/home/b", .At = noted, .CodexNote = "codex note B"};
  auto fix = [&] { return e->Rulebook().RulebookFixLocked(); };

  EXPECT_FALSE(fix());  // none held
  // Of several fixes the last in the list is shown, so b comes before a.
  e->Rulebook().SetRulebookStart({{"codex", "codex note B"}, {"claude", "c"}}, {a, b}, 2);
  EXPECT_EQ(fix(), b);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(fix(), b);  // the file did not change: not read again
  EXPECT_EQ(reads, 1);
  e->Rulebook().SetRulebookStart({{"codex", "codex note B"}}, {a, b}, 2);
  EXPECT_EQ(fix(), b);  // a new start compares the file again
  EXPECT_EQ(reads, 2);

  // A Codex install in b's home after b was noted drops b.
  records["codex"]["/home/b"] = RulebookRecord{.Home = "/home/b", .At = noted + kSecond, .State = "installed"};
  // The records come from the fake reader, so the content does not matter; the file just has to
  // differ from before. The three texts are 2, 12 and 13 bytes long, so the size changes even if
  // two writes share a modification time.
  WriteFile(file, "{\"codex\": 1}");
  EXPECT_EQ(fix(), a);
  // And in a's home too: no fix left; the matching note goes.
  records["codex"]["/home/a"] = RulebookRecord{.Home = "/home/a", .At = noted + kSecond, .State = "installed"};
  WriteFile(file, "{\"codex\": 22}");
  EXPECT_FALSE(fix());
  EXPECT_TRUE(e->Close());
}

TEST(RulebookFactsTest, NotesStayUnlessTheyMatchADroppedFix) {
  TempDir dir;
  WriteFile(dir.Sub("rulebook.json"), "{}");
  Time noted = FromUnix(1'700'000'000);
  RulebookRecords installed;
  installed["codex"]["/h"] = RulebookRecord{.Home = "/h", .At = noted + kSecond, .State = "installed"};
  RulebookReader read = [&](const std::string&) -> Result<RulebookRecords> { return installed; };
  RulebookFix fix{.Home = "/h", .At = noted, .CodexNote = "fixed it"};
  struct Case {
    std::string note;
    bool kept;
  } cases[] = {{"fixed it", false}, {"something else", true}};
  // The install is one second later than the fix, so the fix is dropped in both rounds. The codex
  // note goes with it if its text equals the fix's CodexNote; any other text stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    RulebookFacts f;
    f.SetStartLocked({{"codex", c.note}}, {fix}, 0);
    // A start just stores the fixes. Dropping one happens when FixLocked compares them with the
    // records, so the fix is still held here and gone two lines on.
    EXPECT_TRUE(f.FixHeld());
    EXPECT_FALSE(f.FixLocked(dir.path(), read));
    EXPECT_FALSE(f.FixHeld());
    EXPECT_EQ(f.NotesLocked().contains("codex"), c.kept);
  }
  // An install before the fix, or a removal, keeps it.
  RulebookFacts f;
  // The record's time is still later than the fix. It is the state that keeps the fix, as a
  // removal does not count as an install.
  installed["codex"]["/h"].State = "removed";
  f.SetStartLocked({}, {fix}, 0);
  EXPECT_EQ(f.FixLocked(dir.path(), read), fix);
  RulebookFacts g;
  // An install at the very moment of the fix is not later than it, so the fix stays: the
  // comparison is strict.
  installed["codex"]["/h"] = RulebookRecord{.At = noted, .State = "installed"};
  g.SetStartLocked({}, {fix}, 0);
  EXPECT_EQ(g.FixLocked(dir.path(), read), fix);
  // Without a state folder the last fix shows.
  EXPECT_EQ(g.FixLocked("", read), fix);
}

// ---- Scratchpad clock ----

TEST_F(EngineTest, ScratchpadWaitPlansItsTopic) {
  kesh::testing::FakeClock clock(FromCivil(2025, 6, 2, 12, 0, 0));
  EngineOptions o;
  o.clock = &clock;
  auto e = NewEngine(std::move(o));
  Time now = clock.Now();
  // Started and finished times differ by a second, so the check can tell which of the two the wait
  // is counted from.
  EnrichStamp st{.computedAt = now, .finishedAt = now + kSecond};
  topics::scratchpad::scratchpadPlanWait(*e, st);
  // The wait runs from the finish: with the clock at 12:00:00 the deadline is 12:00:01 plus
  // kEnrichWait. The last entry is looked at, as it is the one just planned.
  EXPECT_EQ(e->Journal().ClockDeadlines().back(), (ClockDeadline{"scratchpad", "", "", now + kSecond + kEnrichWait}));
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
