/*
 * Drives the transcript index of a real registry database through its backend, then checks what a
 * later load, the journal and the traced SQL say happened. A typical test opens a handle, takes a
 * backend from it, calls LoadIndex and hands WriteFiles the old and new state of a file, with the
 * id and revision it believes are stored. The builders at the top give states with telling values,
 * and the fixture adds the legacy file, journal filters and a whole-index comparison. Opening a
 * second handle shows that data reached the database and not just the first handle. Where two
 * handles stay open together, they play two writers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "base/thread.h"
#include "store/db.h"
#include "testing/refused_threads.h"
#include "txindex/backend.h"
#include "txindex/store.h"

namespace kesh::registry {
namespace {

using txindex::FileState;
using txindex::FileWrite;
using txindex::Sample;
using txindex::StatePtr;

// Samples lie one second apart from the base time, which is what the pruning test cuts between.
// Two of the counts follow i, so Smp(5) carries 5 and 10 beside the fixed 3 and 4, and a sample
// that comes back in the wrong place no longer compares equal.
Sample Smp(int i, Time at = FromUnix(1'800'000'000)) {
  return Sample{"claude", "opus", "s1", at + i * kSecond, i, 2 * i, 3, 4};
}

// Builds a state with most fields set to something other than their default, so that a column or
// key lost on the way to the database shows up in txindex::Same. Calling it twice with the same
// arguments gives equal states, and tests rely on that to rebuild what they expect after a
// restart.
FileState Full(const std::string& path, int samples, int seen) {
  FileState s;
  s.Path = path;
  s.Inode = 0x8000'0000'0000'0042ull;  // the high bit survives the signed column
  s.Size = 900;
  s.Offset = 880;
  // The nanosecond part makes a store that rounds times to seconds or milliseconds fail the
  // comparison.
  s.ModTime = FromUnix(1'800'000'000, 123456789);
  s.SessionID = "abc";
  s.Cwd = "/src/acme";
  s.MetaVersion = txindex::kMetaVersion;
  for (int i = 0; i < samples; ++i) s.Samples.push_back(Smp(i));
  // These ids have the high bit set as well, and they run upwards from one base, so both their
  // value and their order can be checked.
  for (int i = 0; i < seen; ++i) s.SeenIDs.push_back(0xF000'0000'0000'0000ull + i);
  return s;
}

// Takes the state by value, so the caller can go on changing its own copy while the write holds an
// immutable one.
StatePtr Ptr(FileState s) { return std::make_shared<const FileState>(std::move(s)); }

// Handles opened within one test share the same state directory, so a second Open() sees what the
// first one committed. Notices and the clock belong to the fixture too and carry over from handle
// to handle, which is why a test can count notices across several opens.
class TxIndexTables : public testutil::StoreTest {
 protected:
  TxIndexTables() : StoreTest("state") {}

  // Only a path: the file does not exist until WriteLegacy saves it, and the test of a new
  // database depends on its absence.
  std::string Legacy() const { return tmp_.Sub("index.gob"); }

  // A failed read is recorded as a test failure and gives an empty list, so the calling test runs
  // on to its own checks.
  std::vector<journal::Row> Rows(Registry& r) {
    auto rows = r.Journal(0, 1000);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<journal::Row>{};
  }
  std::vector<journal::Row> RowsOf(Registry& r, std::string_view kind) {
    std::vector<journal::Row> out;
    for (auto& row : Rows(r))
      if (row.kind == kind) out.push_back(row);
    return out;
  }
  // A legacy index file holding these states.
  void WriteLegacy(const std::vector<FileState>& states) {
    // With no backend the store works on the gob file alone, so this produces a legacy file
    // through the store's own Save.
    auto opened = txindex::Store::Open(Legacy(), nullptr);
    for (const FileState& s : states) opened.store->Put(s.Path, s);
    // A fatal assertion in a helper leaves only the helper; the test that called it continues, and
    // its later checks on the load would then fail.
    ASSERT_TRUE(opened.store->Save());
  }
  // A fresh open loads exactly these states; the load, for more checks.
  std::map<std::string, txindex::Persisted> ExpectLoads(
      const std::map<std::string, FileState>& want) {
    // The temporaries live until the end of this statement, and the backend goes before the handle
    // it borrows. The loaded map is used after both are gone, so it must not depend on either.
    auto loaded = Open()->TranscriptIndex()->LoadIndex("", txindex::kParserVersion);
    EXPECT_TRUE(loaded) << loaded.error().text();
    if (!loaded) return {};
    // Equal sizes plus a lookup of each wanted path rule out extra rows as well as missing ones.
    EXPECT_EQ(loaded->size(), want.size());
    for (const auto& [p, s] : want) {
      SCOPED_TRACE(p);
      EXPECT_EQ(loaded->count(p), 1u);
      if (loaded->count(p) == 1) {
        EXPECT_TRUE(txindex::Same(loaded->at(p).State.get(), &s));
      }
    }
    // After a failed load the result is empty, so a caller must check count() before it uses at().
    return std::move(*loaded);
  }
  std::vector<std::string> Copies() {
    std::vector<std::string> out;
    // Directory order is unspecified and the names are not sorted. That is enough while the tests
    // expect one copy or none; a test with several would have to sort them.
    for (auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("index.gob.migrated-")) out.push_back(name);
    }
    return out;
  }
};

// Importing from a missing legacy file still counts as an import: the first load journals it with
// zero counts, and the second finds it done and adds no row. Neither load drops anything or prints
// a notice.
TEST_F(TxIndexTables, ANewDatabaseImportsNothingOnceAndJournalsIt) {
  auto r = Open();
  auto backend = r->TranscriptIndex();
  auto loaded = backend->LoadIndex(Legacy(), txindex::kParserVersion);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
  auto imports = RowsOf(*r, "registry.transcripts_imported");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].detail.bytes, R"({"files":0,"samples":0})");
  ASSERT_TRUE(backend->LoadIndex(Legacy(), txindex::kParserVersion));
  EXPECT_EQ(RowsOf(*r, "registry.transcripts_imported").size(), 1u);
  EXPECT_TRUE(RowsOf(*r, "registry.transcripts_dropped").empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(TxIndexTables, StatesRoundTripThroughARestartAndUpdatesWriteOnlyTheirTail) {
  const std::string p = "/h/.claude/projects/a.jsonl";
  {
    auto r = Open();
    auto b = r->TranscriptIndex();
    ASSERT_TRUE(b->LoadIndex("", txindex::kParserVersion));
    // Id 0, revision 0 and a null old state describe a file the writer believes is not stored yet.
    // The row that results starts at revision 1.
    auto res = b->WriteFiles({FileWrite{p, 0, 0, nullptr, Ptr(Full(p, 3, 2))}});
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->size(), 1u);
    EXPECT_FALSE((*res)[0].Conflict);
    EXPECT_EQ((*res)[0].Rev, 1);
  }
  auto r = Open();
  auto b = r->TranscriptIndex();
  auto loaded = b->LoadIndex("", txindex::kParserVersion);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->count(p), 1u);
  const txindex::Persisted& got = loaded->at(p);
  EXPECT_EQ(got.Rev, 1);
  FileState want = Full(p, 3, 2);
  EXPECT_TRUE(txindex::Same(got.State.get(), &want));

  // Cases of one update each: what the statements did to the children.
  struct Case {
    const char* name;
    FileState next;
    int sample_inserts;  // statements
    bool sample_clear;
    bool seen_clear;
  };
  // Each case builds on the one before, because the row keeps what the last update wrote. The
  // sample count goes from 3 to 36 and stays there; the seen ids go from 2 to 3 and back to 2.
  FileState grown = want;
  for (int i = 3; i < 36; ++i) grown.Samples.push_back(Smp(i));
  grown.SeenIDs.push_back(7);
  FileState rewritten = grown;
  rewritten.Samples[0].Input = 999;
  FileState shrunk = rewritten;
  shrunk.SeenIDs.pop_back();
  // Inserts take up to 32 rows, then smaller powers of two. The 33 appended samples need 32 + 1,
  // two statements, with no delete. A changed first sample makes the tail useless, so all 36 are
  // deleted and written again as 32 + 4, also two. Dropping a seen id clears only the seen ids and
  // leaves the samples untouched, hence 0.
  std::vector<Case> cases = {
      {"33 appended samples", grown, 2, false, false},
      {"an old sample changed", rewritten, 2, true, false},
      {"seen ids shrank", shrunk, 0, false, true},
  };
  StatePtr old = got.State;
  int64_t rev = got.Rev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trace;
    // The trace is set around this one write alone and taken off before the vector it captures
    // goes out of scope.
    r->SetStatementTrace([&](std::string_view sql) { trace.emplace_back(sql); });
    StatePtr next = Ptr(c.next);
    auto res = b->WriteFiles({FileWrite{p, got.ID, rev, old, next}});
    r->SetStatementTrace(nullptr);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)[0].Rev, rev + 1);
    int inserts = 0;
    bool sample_clear = false, seen_clear = false;
    for (const std::string& s : trace) {
      if (s.starts_with("INSERT INTO usage_samples")) ++inserts;
      // Matching the WHERE clause as well picks out the delete of one file's rows, not some other
      // delete on the table.
      if (s.starts_with("DELETE FROM usage_samples WHERE file_id")) sample_clear = true;
      if (s.starts_with("DELETE FROM transcript_seen WHERE file_id")) seen_clear = true;
    }
    EXPECT_EQ(inserts, c.sample_inserts);
    EXPECT_EQ(sample_clear, c.sample_clear);
    EXPECT_EQ(seen_clear, c.seen_clear);
    // The next write must name the state and revision now stored: the old state is what decides
    // between an append and a rewrite, and a stale revision would not match the row. The revision
    // goes 1, 2, 3, 4 over the three cases.
    old = next;
    rev = (*res)[0].Rev;
  }
  auto again = Open()->TranscriptIndex()->LoadIndex("", txindex::kParserVersion);
  ASSERT_TRUE(again);
  EXPECT_TRUE(txindex::Same(again->at(p).State.get(), &shrunk));
  EXPECT_EQ(again->at(p).Rev, rev);
}

// A load this large decodes its rows on several workers: each row must
// still come back whole and under its own path.
TEST_F(TxIndexTables, SeenIdsLeftOutAtTheOpenComeBackForAChangeAndAreNotWrittenTwice) {
  const std::string p = "/h/.claude/projects/a.jsonl";
  const std::string q = "/h/.claude/projects/b.jsonl";
  {
    auto r = Open();
    auto b = r->TranscriptIndex();
    ASSERT_TRUE(b->LoadIndex("", txindex::kParserVersion));
    ASSERT_TRUE(b->WriteFiles({FileWrite{p, 0, 0, nullptr, Ptr(Full(p, 2, 3))},
                               FileWrite{q, 0, 0, nullptr, Ptr(Full(q, 1, 2))}}));
  }
  {
    auto r = Open();
    auto b = r->TranscriptIndex();
    // This load marks the file SeenLater and gives it no seen ids, while its samples are there as
    // usual. An empty list here therefore means not loaded, not that none are stored, and SeenIDs
    // fetches them by row id.
    auto light = b->LoadIndexSeenLater("", txindex::kParserVersion);
    ASSERT_TRUE(light) << light.error().text();
    ASSERT_EQ(light->count(p), 1u);
    EXPECT_TRUE(light->at(p).SeenLater);
    EXPECT_TRUE(light->at(p).State->SeenIDs.empty());
    EXPECT_EQ(light->at(p).State->Samples.size(), 2u);
    auto ids = b->SeenIDs(light->at(p).ID);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, Full(p, 0, 3).SeenIDs);

    // The store borrows the backend, and the backend the handle; being declared last, the store is
    // destroyed first.
    auto opened = txindex::Store::Open("", b.get());
    ASSERT_FALSE(opened.error.has_value());
    txindex::Store& store = *opened.store;
    store.Update(p, [](FileState& s) {
      // The callback must be given the three stored ids before it appends. If it saw an empty
      // list, the new id would look like the file's only one.
      EXPECT_EQ(s.SeenIDs.size(), 3u);
      s.SeenIDs.push_back(0x42);
      s.Offset = 890;
    });
    // Only the metadata changes: the ids the open left out stay stored.
    store.Update(q, [](FileState& s) { s.Title = "renamed"; });
    ASSERT_TRUE(store.Flush());
  }
  auto r = Open();
  auto b = r->TranscriptIndex();
  auto loaded = b->LoadIndex("", txindex::kParserVersion);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Comparing the whole vector catches ids stored twice, lost or reordered: the result must be
  // exactly the three old ids followed by 0x42.
  std::vector<uint64_t> want = Full(p, 0, 3).SeenIDs;
  want.push_back(0x42);
  EXPECT_EQ(loaded->at(p).State->SeenIDs, want);
  EXPECT_EQ(loaded->at(p).State->Offset, 890);
  EXPECT_FALSE(loaded->at(p).SeenLater);
  // The update of this file never touched its seen ids, so an empty list here would mean that the
  // ones left out at the open had been taken for deleted.
  EXPECT_EQ(loaded->at(q).State->SeenIDs, Full(q, 0, 2).SeenIDs);
  EXPECT_EQ(loaded->at(q).State->Title, "renamed");
}

TEST_F(TxIndexTables, ALargeIndexLoadsEveryRowAsWritten) {
  const int n = 1500;
  auto path = [](int i) {
    return "/h/.claude/projects/p" + std::to_string(i % 9) + "/" + std::to_string(i) + ".jsonl";
  };
  auto state = [&](int i) {
    // The remainders 4 and 3 give twelve mixes of sample and seen-id counts, among them files with
    // neither, so rows with children and rows without sit side by side in the load.
    FileState s = Full(path(i), i % 4, i % 3);
    s.SessionID = "ses-" + std::to_string(i);
    s.Size = 1000 + i;
    // About 9 MB of metadata in all: enough for the load to decode on workers.
    s.Recap = std::string(6000, static_cast<char>('a' + i % 26));
    return s;
  };
  {
    auto r = Open();
    auto b = r->TranscriptIndex();
    ASSERT_TRUE(b->LoadIndex("", txindex::kParserVersion));
    std::vector<FileWrite> writes;
    for (int i = 0; i < n; ++i) writes.push_back(FileWrite{path(i), 0, 0, nullptr, Ptr(state(i))});
    ASSERT_TRUE(b->WriteFiles(writes));
  }
  auto loaded = Open()->TranscriptIndex()->LoadIndex("", txindex::kParserVersion);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), static_cast<size_t>(n));
  // Differences are counted and checked once, so a fault that hits every row gives one failure and
  // not 1500.
  int differ = 0;
  for (int i = 0; i < n; ++i) {
    const FileState want = state(i);
    auto it = loaded->find(path(i));
    if (it == loaded->end() || !txindex::Same(it->second.State.get(), &want)) ++differ;
  }
  EXPECT_EQ(differ, 0);
}

// The sample and seen-id rows of the files of one write share full
// multi-row inserts, up to a file whose stored row is changed; every row
// still comes back under its own file and in its order.
TEST_F(TxIndexTables, RowsOfManyFilesShareInsertsAndComeBackUnderTheirOwnFiles) {
  auto path = [](int i) { return "/h/.claude/projects/m/" + std::to_string(i) + ".jsonl"; };
  auto state = [&](int i, int samples, int seen) {
    FileState s = Full(path(i), 0, 0);
    // Offsets of 100 per file keep the samples of different files apart, since no file here has
    // 100 of them. A row stored under its neighbour's id would therefore fail the comparison. The
    // seen ids use steps of 1000 for the same reason.
    for (int k = 0; k < samples; ++k) s.Samples.push_back(Smp(k + 100 * i));
    for (int k = 0; k < seen; ++k) s.SeenIDs.push_back(1000u * static_cast<uint64_t>(i) + k);
    return s;
  };
  // Insert statements for n rows in batches of 32, 16, ... 1.
  auto batches = [](int n) { return n / 32 + std::popcount(static_cast<unsigned>(n % 32)); };
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", txindex::kParserVersion));
  const FileState stored = state(99, 3, 2);
  auto first = b->WriteFiles({FileWrite{path(99), 0, 0, nullptr, Ptr(stored)}});
  ASSERT_TRUE(first) << first.error().text();
  FileState grown = stored;
  // The index goes on from 9903, where the samples of state(99, 3, 2) end, so the old samples are
  // a prefix of the new ones and only five rows are added.
  for (int k = 3; k < 8; ++k) grown.Samples.push_back(Smp(k + 9900));
  grown.SeenIDs.push_back(99'999);

  std::vector<FileWrite> writes;
  std::map<std::string, FileState> want;
  // The changed file comes after six new ones and its own 5 samples and 1 seen id go out with the
  // files that follow it, so the second pair of totals starts from those numbers.
  int samples_before = 0, seen_before = 0, samples_after = 5, seen_after = 1;
  for (int i = 0; i < 12; ++i) {
    // Placed in the middle so that the new files fall on both sides of the update, which splits
    // the shared inserts into two runs.
    if (i == 6) writes.push_back(FileWrite{path(99), (*first)[0].ID, 1, Ptr(stored), Ptr(grown)});
    const FileState s = state(i, (i * 7) % 40, (i * 5) % 37);
    (i < 6 ? samples_before : samples_after) += static_cast<int>(s.Samples.size());
    (i < 6 ? seen_before : seen_after) += static_cast<int>(s.SeenIDs.size());
    writes.push_back(FileWrite{path(i), 0, 0, nullptr, Ptr(s)});
    want[path(i)] = s;
  }
  want[path(99)] = grown;
  std::vector<std::string> trace;
  r->SetStatementTrace([&](std::string_view sql) { trace.emplace_back(sql); });
  auto res = b->WriteFiles(writes);
  r->SetStatementTrace(nullptr);
  ASSERT_TRUE(res) << res.error().text();
  int sample_inserts = 0, seen_inserts = 0;
  for (const std::string& sql : trace) {
    if (sql.starts_with("INSERT INTO usage_samples")) ++sample_inserts;
    if (sql.starts_with("INSERT INTO transcript_seen")) ++seen_inserts;
  }
  // The totals are 105 samples before and 122 after, which makes 5 + 6 = 11 statements; separate
  // inserts for each file would take 32. For the seen ids, 75 and 108 rows make 5 + 5 = 10.
  EXPECT_EQ(sample_inserts, batches(samples_before) + batches(samples_after));
  EXPECT_EQ(seen_inserts, batches(seen_before) + batches(seen_after));

  auto loaded = ExpectLoads(want);
  ASSERT_EQ(loaded.count(path(99)), 1u);
  // The stored file was written once on its own and once in the shared write, so its revision is
  // 2.
  EXPECT_EQ(loaded.at(path(99)).Rev, 2);
}

TEST_F(TxIndexTables, AnotherWritersRowIsAConflictAndNothingIsWritten) {
  const std::string p = "/t/a.jsonl";
  auto theirs = Open();
  ASSERT_TRUE(theirs->TranscriptIndex()->LoadIndex("", 2));
  ASSERT_TRUE(theirs->TranscriptIndex()->WriteFiles(
      {FileWrite{p, 0, 0, nullptr, Ptr(Full(p, 2, 1))}}));
  auto ours = Open();
  auto b = ours->TranscriptIndex();
  // Taken after the other writer's rows are in, so that only a row added by the refused write
  // could change the count.
  const int64_t before = Rows(*ours).size();
  // This writer believes the path is new, but the other handle has stored it. The call itself
  // succeeds; the conflict is reported in that file's result, with the stored revision and state
  // so that the caller can go on from them.
  auto res = b->WriteFiles({FileWrite{p, 0, 0, nullptr, Ptr(Full(p, 5, 5))}});
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_TRUE((*res)[0].Conflict);
  EXPECT_EQ((*res)[0].Rev, 1);
  FileState want = Full(p, 2, 1);
  EXPECT_TRUE(txindex::Same((*res)[0].Current.get(), &want));
  EXPECT_EQ(static_cast<int64_t>(Rows(*ours).size()), before);
}

TEST_F(TxIndexTables, AStoredOrRepeatedPathAmongNewFilesIsAConflict) {
  auto path = [](int i) { return "/t/n/" + std::to_string(i) + ".jsonl"; };
  auto theirs = Open();
  ASSERT_TRUE(theirs->TranscriptIndex()->LoadIndex("", txindex::kParserVersion));
  const FileState stored = Full(path(3), 2, 1);
  ASSERT_TRUE(theirs->TranscriptIndex()->WriteFiles(
      {FileWrite{path(3), 0, 0, nullptr, Ptr(stored)}}));

  auto r = Open();
  auto b = r->TranscriptIndex();
  std::vector<FileWrite> writes;
  // Path 3 is expected to keep the other writer's state, so the loop below leaves it out when it
  // records what should be stored.
  std::map<std::string, FileState> want = {{path(3), stored}};
  for (int i = 0; i < 40; ++i) {
    FileState s = Full(path(i), i % 4, i % 3);
    s.Title = "file " + std::to_string(i);
    writes.push_back(FileWrite{path(i), 0, 0, nullptr, Ptr(s)});
    if (i != 3) want[path(i)] = s;
  }
  // The same path twice in one write: the first wins, the second is told.
  writes.push_back(FileWrite{path(7), 0, 0, nullptr, Ptr(Full(path(7), 9, 9))});
  auto res = b->WriteFiles(writes);
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(res->size(), writes.size());

  std::set<int64_t> ids;
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].Path);
    const txindex::FileResult& got = (*res)[i];
    // Index 3 meets the other writer's row. Index 40 repeats path 7, whose row was added earlier
    // in this same write.
    const bool conflict = i == 3 || i == 40;
    EXPECT_EQ(got.Conflict, conflict);
    // Conflicts report 1 too, because the row they ran into has been written once.
    EXPECT_EQ(got.Rev, 1);
    if (!conflict) {
      // The 39 files that were added must each get an id of their own, which would fail if ids
      // were matched to the wrong files of a shared insert.
      EXPECT_TRUE(ids.insert(got.ID).second);
    }
  }
  EXPECT_TRUE(txindex::Same((*res)[3].Current.get(), &stored));
  EXPECT_EQ((*res)[40].ID, (*res)[7].ID);
  // The state returned is the one with the title "file 7" from earlier in the write, so a conflict
  // can be answered from rows that are not committed yet.
  EXPECT_TRUE(txindex::Same((*res)[40].Current.get(), &want[path(7)]));

  ExpectLoads(want);
}

// A write of many files (past the count whose metadata is encoded on
// workers beside the write) stores what one of a few files does: each
// file's own document, for new rows, an updated row, an empty state and
// another writer's row alike, and so when no worker starts.
TEST_F(TxIndexTables, EveryFileOfAWriteSmallOrLargeGetsItsOwnMetadata) {
  // One database: the second write's load holds the first's files too.
  std::map<std::string, FileState> want;
  // One case is a small write, one is large enough to use workers, and the last repeats the large
  // one with thread starts refused.
  struct Case {
    int n;
    bool refused;
  };
  for (const Case& c : {Case{40, false}, Case{1100, false}, Case{1100, true}}) {
    const int n = c.n;
    SCOPED_TRACE(::testing::Message() << n << (c.refused ? " without workers" : ""));
    // The refusal lasts until the end of the iteration, so the load in ExpectLoads must manage
    // without new threads as well.
    std::optional<ScopedThreadStarter> seam;
    if (c.refused) seam.emplace(kesh::testing::RefusingStarter());
    // Each case has its own directory, so its files are new to the database although the earlier
    // cases' files are still there.
    const std::string dir = "/t/w" + std::to_string(n) + (c.refused ? "r" : "") + "/";
    auto path = [&](int i) { return dir + std::to_string(i) + ".jsonl"; };
    auto state = [&](int i) {
      FileState s = Full(path(i), i % 3, i % 2);
      s.Title = "file " + std::to_string(i);
      s.Size = 1000 + i;
      return s;
    };
    auto theirs = Open();
    auto tb = theirs->TranscriptIndex();
    ASSERT_TRUE(tb->LoadIndex("", txindex::kParserVersion));
    const FileState stored = state(5);
    auto first = tb->WriteFiles({FileWrite{path(5), 0, 0, nullptr, Ptr(stored)}});
    ASSERT_TRUE(first) << first.error().text();
    const FileState other = state(9);
    ASSERT_TRUE(tb->WriteFiles({FileWrite{path(9), 0, 0, nullptr, Ptr(other)}}));

    auto r = Open();
    auto b = r->TranscriptIndex();
    std::vector<FileWrite> writes;
    for (int i = 0; i < n; ++i) {
      FileState s = state(i);
      // Changes the title from what the first writer stored, so that for files 5 and 9 it is
      // visible which of the two versions the row holds.
      s.Title += " again";
      if (i == 5) {
        writes.push_back(FileWrite{path(i), (*first)[0].ID, 1, Ptr(stored), Ptr(s)});
      } else if (i == 7) {
        // A null next state is stored as an empty state. It loads back with its path filled in and
        // nothing else, which is what the expectation is reset to.
        writes.push_back(FileWrite{path(i), 0, 0, nullptr, nullptr});
        s = FileState{};
        s.Path = path(i);
      } else {
        writes.push_back(FileWrite{path(i), 0, 0, nullptr, Ptr(s)});
      }
      // File 9 was stored by the other handle and is written here as new, so it conflicts and
      // keeps the other writer's state. One conflict must not stop the remaining files of the
      // write from being stored.
      want[path(i)] = i == 9 ? other : s;
    }
    auto res = b->WriteFiles(writes);
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_EQ(res->size(), writes.size());
    EXPECT_TRUE((*res)[9].Conflict);
    EXPECT_FALSE((*res)[5].Conflict);
    EXPECT_EQ((*res)[5].Rev, 2);
    // The expected map grows over the cases, to 40, 1140 and then 2240 files, so each check also
    // shows that a later write left the earlier files alone.
    ExpectLoads(want);
  }
}

TEST_F(TxIndexTables, JournalRowsNameTheFilesWritten) {
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", 2));
  std::vector<FileWrite> many;
  for (int i = 0; i < 21; ++i) {
    // Two digits keep the names in numeric order, so /t/19 is the twentieth file and /t/20 the
    // last under either order.
    std::string p = fmt::format("/t/{:02}.jsonl", i);
    many.push_back(FileWrite{p, 0, 0, nullptr, Ptr(Full(p, 1, 0))});
  }
  ASSERT_TRUE(b->WriteFiles(many));
  ASSERT_TRUE(b->WriteFiles({FileWrite{"/t/one", 0, 0, nullptr, Ptr(Full("/t/one", 0, 0))}}));
  // An empty write succeeds with no results and leaves no journal row, which is why three calls
  // give two rows below.
  auto empty = b->WriteFiles({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto rows = RowsOf(*r, "registry.transcript");
  ASSERT_EQ(rows.size(), 2u);
  // The row counts all 21 files but names only the first 20, which bounds its size for a large
  // write.
  EXPECT_NE(rows[0].detail.bytes.find(R"("transcript_count":21)"), std::string::npos);
  EXPECT_NE(rows[0].detail.bytes.find("/t/19.jsonl"), std::string::npos);
  EXPECT_EQ(rows[0].detail.bytes.find("/t/20.jsonl"), std::string::npos);
  // A write of a single file names it as the row's entity.
  EXPECT_EQ(rows[1].entity, "/t/one");

  const size_t before = Rows(*r).size();
  ASSERT_TRUE(b->DropFiles({"/t/none"}));
  EXPECT_EQ(Rows(*r).size(), before);
  // Dropping an unknown path is no error, but only a path that was stored reaches the journal.
  ASSERT_TRUE(b->DropFiles({"/t/one", "/t/none"}));
  auto drops = RowsOf(*r, "registry.transcripts_dropped");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].entity, "/t/one");
  auto stats = r->TranscriptStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->files, 21);
  EXPECT_EQ(stats->samples, 21);
}

TEST_F(TxIndexTables, PruningTakesSamplesAtOrBeforeTheHorizonAndMovesTheirRevision) {
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", 2));
  ASSERT_TRUE(b->WriteFiles({FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 3, 0))},
                             FileWrite{"/t/b", 0, 0, nullptr, Ptr(Full("/t/b", 0, 0))}}));
  const size_t before = Rows(*r).size();
  // One second before the first sample, the horizon covers nothing, so no revision moves and no
  // journal row is added.
  auto none = b->PruneSamples(Smp(0).At - kSecond);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Rows(*r).size(), before);

  // The samples lie at 0, 1 and 2 seconds from the base. A horizon at 1 second includes the sample
  // exactly on it, so two go and the last stays. The file without samples is not in the result,
  // since its row did not change.
  auto moved = b->PruneSamples(Smp(1).At);
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->at("/t/a").Old, 1);
  // Pruning changes the row behind its writer's back. The old and new revisions let a holder of
  // revision 1 move to 2 instead of meeting a conflict on its next write.
  EXPECT_EQ(moved->at("/t/a").New, 2);
  auto loaded = b->LoadIndex("", 2);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->at("/t/a").State->Samples.size(), 1u);
  EXPECT_EQ(loaded->at("/t/a").State->Samples[0].At, Smp(2).At);
  EXPECT_EQ(loaded->at("/t/a").Rev, 2);
  EXPECT_EQ(RowsOf(*r, "registry.usage_pruned").size(), 1u);
}

TEST_F(TxIndexTables, TheLegacyFileIsImportedOnceAndOneDatedCopyIsKept) {
  WriteLegacy({Full("/t/a", 2, 1), Full("/t/b", 1, 0), Full("/t/c", 0, 3)});
  // Set before the load, because the copy's name takes its date from this clock.
  clock_.Set(FromCivil(2026, 12, 17, 10, 0, 0));
  auto loaded = Open()->TranscriptIndex()->LoadIndex(Legacy(), 2);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 3u);
  FileState want = Full("/t/c", 0, 3);
  EXPECT_TRUE(txindex::Same(loaded->at("/t/c").State.get(), &want));
  EXPECT_EQ(Copies(), std::vector<std::string>{"index.gob.migrated-20261217"});

  // Even after the import marks are lost, a later day keeps no second copy.
  ASSERT_TRUE(Raw()->Exec("DELETE FROM meta WHERE key = 'transcripts_imported'"));
  clock_.Set(FromCivil(2026, 12, 19, 10, 0, 0));
  ASSERT_TRUE(Open()->TranscriptIndex()->LoadIndex(Legacy(), 2));
  EXPECT_EQ(Copies(), std::vector<std::string>{"index.gob.migrated-20261217"});
  EXPECT_TRUE(notices_.empty()) << notices_[0];
}

TEST_F(TxIndexTables, ALegacyFileOfAnotherParserIsNotImportedAndNotAskedAgain) {
  WriteLegacy({Full("/t/a", 1, 0)});
  auto r = Open();
  auto loaded = r->TranscriptIndex()->LoadIndex(Legacy(), 3);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "kesh: " + Legacy() +
                             " was written by parser v2 and this is v3 — not imported; the next "
                             "scan re-indexes once\n");
  EXPECT_TRUE(Copies().empty());
  auto raw = Raw();
  // The new version is recorded although nothing was imported. That mark keeps the next open from
  // looking at the file again and repeating the notice.
  auto version = raw->QueryInt64("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'transcripts_version'");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 3);
  ASSERT_TRUE(Open()->TranscriptIndex()->LoadIndex(Legacy(), 3));
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(TxIndexTables, ANewParserVersionEmptiesTheIndexOnceAndIdsGoOnAbove) {
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", 1));
  auto first = b->WriteFiles({FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 2, 2))}});
  ASSERT_TRUE(first);
  auto loaded = b->LoadIndex("", 2);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "kesh: the transcript index was written by parser v1 and this is v2 — re-indexing once\n");
  EXPECT_EQ(RowsOf(*r, "registry.transcripts_dropped").size(), 1u);
  auto again = b->WriteFiles({FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 0, 0))}});
  ASSERT_TRUE(again);
  // Ids are not reused after the index is emptied. A writer still holding the old id can then
  // never hit the new row by mistake.
  EXPECT_GT((*again)[0].ID, (*first)[0].ID);
  auto stats = r->TranscriptStats();
  ASSERT_TRUE(stats);
  // The file was written again without samples, so any count above zero would be left over from
  // before the index was emptied.
  EXPECT_EQ(stats->samples, 0);
}

TEST_F(TxIndexTables, AnUnreadableRowIsLeftOutAndReplacedByTheNextWrite) {
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", 2));
  auto res = b->WriteFiles({FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 2, 1))},
                            FileWrite{"/t/b", 0, 0, nullptr, Ptr(Full("/t/b", 0, 0))}});
  ASSERT_TRUE(res);
  // Damages the metadata behind the backend's back and leaves the row's id, revision and children
  // in place.
  ASSERT_TRUE(Raw()->Exec("UPDATE transcript_files SET meta = 'not json' WHERE path = '/t/a'"));
  auto loaded = b->LoadIndex("", 2);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->count("/t/a"), 0u);
  EXPECT_EQ(loaded->count("/t/b"), 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "kesh: 1 transcript index rows could not be read; those files are read "
                         "again and their rows replaced\n");
  // The store no longer knows the row: its write names the old id's
  // revision it never saw, and the row is replaced with its children.
  auto rewrote = b->WriteFiles({FileWrite{"/t/a", (*res)[0].ID, 7, nullptr, Ptr(Full("/t/a", 1, 0))}});
  ASSERT_TRUE(rewrote) << rewrote.error().text();
  EXPECT_FALSE((*rewrote)[0].Conflict);
  EXPECT_EQ((*rewrote)[0].Rev, 1);
  EXPECT_NE((*rewrote)[0].ID, (*res)[0].ID);
  auto stats = r->TranscriptStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->samples, 1);
  // TranscriptStats counts only samples and leaves out those without a file row, so seen ids left
  // behind by the old row have to be looked for directly. Neither file has any now, so the table
  // must be empty.
  auto orphans = Raw()->QueryInt64("SELECT count(*) FROM transcript_seen");
  ASSERT_TRUE(orphans);
  EXPECT_EQ(*orphans, 0);
}

TEST_F(TxIndexTables, AFileFromBeforeTheTablesGetsThemWithItsRowsIntact) {
  {
    auto r = Open();
    ASSERT_TRUE(
        r->Model().Update([](State& st) { st.MarkOursAt("native-1", FromUnix(1'800'000'000)); }));
  }
  {
    auto raw = Raw();
    // Recreates a database that has model rows but no index tables.
    ASSERT_TRUE(raw->Exec("DROP TABLE transcript_seen; DROP TABLE usage_samples; DROP TABLE transcript_files"));
  }
  // A reader cannot create the tables, so it must treat their absence as an empty index in both
  // the counts and the load, while a write is refused.
  auto reader = Open(true);
  auto none = reader->TranscriptStats();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->files, 0);
  auto empty = reader->TranscriptIndex()->LoadIndex("", 2);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  auto w = reader->TranscriptIndex()->WriteFiles(
      {FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 0, 0))}});
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrReadOnly));

  // A writer's open adds the tables, after which the index works as usual; the last check shows
  // that the model row from before is still there.
  auto r = Open();
  auto b = r->TranscriptIndex();
  ASSERT_TRUE(b->LoadIndex("", 2));
  ASSERT_TRUE(b->WriteFiles({FileWrite{"/t/a", 0, 0, nullptr, Ptr(Full("/t/a", 1, 1))}}));
  EXPECT_EQ(r->Model().Snapshot()->Ours.count("native-1"), 1u);
}

// How many of this process's descriptors name the file.
int OpenHandlesOn(const std::string& path) {
  int n = 0;
  // The links in /proc hold resolved paths, so the name is resolved too before the two are
  // compared. The file must exist, or canonical() throws.
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can close between the listing and this read; the error code lets such an entry
    // be skipped instead of throwing.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) ++n;
  }
  return n;
}

// Each part prepares its own statements on the connection it runs on, and
// they go before that connection: a statement left would keep the file open
// past the close and run the next open's writes on the old connection. So a
// close leaves no descriptor on the file, each reopen makes them anew, and
// a handle dropped while open lets go of the file as well.
TEST_F(TxIndexTables, EachPartsStatementsGoBeforeTheConnectionTheyRanOn) {
  const std::string file = state_ + "/registry.db";
  // Through every part's statements: the model's row writer and ours mark,
  // the meta upsert, and the index's file row and multi-row inserts.
  auto write = [&](Registry& r, int round) {
    const std::string id = fmt::format("ses_{:012}", round + 1);
    const std::string path = fmt::format("/t/{}", round);
    ASSERT_TRUE(r.Model().Update([&](State& st) {
      st.PutSession(testutil::FullSession(id, ""));
      st.Touch(id);
      st.MarkOursAt(fmt::format("native-{}", round), FromUnix(1'800'000'000));
      st.MarksComplete();
    }));
    auto b = r.TranscriptIndex();
    ASSERT_TRUE(b->LoadIndex("", txindex::kParserVersion));
    // The 40 samples go out as 32 + 8 and the 3 seen ids as 2 + 1, so insert statements of several
    // sizes are prepared on the connection.
    ASSERT_TRUE(b->WriteFiles({FileWrite{path, 0, 0, nullptr, Ptr(Full(path, 40, 3))}}));
  };

  auto r = Open();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write(*r, round);
    // Shows that the count can find the file while it is open; without this, the zero after the
    // close would prove nothing.
    ASSERT_GT(OpenHandlesOn(file), 0);
    ASSERT_TRUE(r->Close());
    EXPECT_EQ(OpenHandlesOn(file), 0);
  }
  // Used again after Close, the handle opens the file anew. This time it is destroyed without a
  // Close, the other way for its statements and connection to end.
  write(*r, 3);
  r.reset();
  EXPECT_EQ(OpenHandlesOn(file), 0);

  // Every round's writes reached the file.
  auto reader = Open(true);
  EXPECT_EQ(reader->Model().Snapshot()->Sessions.size(), 4u);
  EXPECT_EQ(reader->Model().Snapshot()->Ours.size(), 4u);
  auto stats = reader->TranscriptStats();
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->files, 4);
  // Four rounds of 40 samples each, the last of them written just before the handle was dropped.
  EXPECT_EQ(stats->samples, 160);
}

}  // namespace
}  // namespace kesh::registry
