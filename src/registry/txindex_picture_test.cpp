#include "registry/txindex_picture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/path.h"
#include "registry/store.h"
#include "registry/txindex_ahead.h"
#include "registry/testing/store_fixture.h"
#include "testing/refused_threads.h"
#include "txindex/backend.h"
#include "txindex/state.h"

namespace kesh::registry::picture_test {
namespace {

using txindex::FileState;
using txindex::FileWrite;
using txindex::Persisted;
using txindex::StatePtr;
using Index = std::map<std::string, Persisted>;

// Every field set, so a field the copy dropped shows.
FileState Rich(const std::string& path, int samples) {
  FileState s;
  s.Path = path;
  s.Inode = 0x8000'0000'0000'0042ull;
  s.Size = 900;
  s.Offset = 880;
  s.ModTime = FromUnix(1'800'000'000, 123456789);
  for (int i = 0; i < samples; ++i)
    s.Samples.push_back({"claude", "claude-opus-4-1-20250805", "0bd3d08a-b2a1-4a63-9066-a90db2aa7222",
                         FromUnix(1'800'000'000 + i, 7), i, 2 * i, 3 * i, 4 * i});
  s.LastModel = "opus";
  s.Unparsed = 2;
  s.SessionID = "0bd3d08a";
  s.Cwd = "/src/acme";
  s.Model = "sonnet";
  s.ThreadID = "t1";
  s.ThreadType = "sub";
  s.ThreadPath = "/x/t1";
  s.ThreadStartOrdinal = 3;
  s.Brief = "a brief long enough to leave the small string buffer";
  s.Title = "title";
  s.FirstPrompt = "first prompt";
  s.Agent = "builder";
  s.AgentSource = "plugin";
  s.FirstAt = FromUnix(1'700'000'000, 1);
  s.LastConvAt = FromUnix(1'700'000'100, 2);
  s.LimitHitAt = FromUnix(1'700'000'200, 3);
  s.Recap = "recap";
  s.RecapAt = FromUnix(1'700'000'300, 4);
  s.RecapSession = "r1";
  s.AITitle = "ai title";
  s.AITitleSession = "a1";
  s.MetaTried = true;
  s.OwnerWordsLiveAt = 77;
  s.MetaVersion = txindex::kMetaVersion;
  return s;
}

StatePtr Ptr(FileState s) { return std::make_shared<const FileState>(std::move(s)); }

void ExpectSame(const Index& got, const Index& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [path, w] : want) {
    SCOPED_TRACE(path);
    ASSERT_EQ(got.count(path), 1u);
    const Persisted& g = got.at(path);
    EXPECT_EQ(g.ID, w.ID);
    EXPECT_EQ(g.Rev, w.Rev);
    EXPECT_EQ(g.SeenLater, w.SeenLater);
    EXPECT_TRUE(txindex::Same(g.State, w.State));
  }
}

class TxIndexPicture : public testutil::StoreTest {
 protected:
  TxIndexPicture() : StoreTest("state") {}

  std::string File() const { return path::Join(state_, std::string(txpicture::kFileName)); }
  std::string Bytes() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Put(const std::string& bytes) const {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // What a start of the engine loads (the seen ids left for later).
  Index Load(Registry& r) {
    auto got = r.TranscriptIndex()->LoadIndexSeenLater("", txindex::kParserVersion);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : Index{};
  }
  // The same load with no saved copy to use.
  Index Truth(Registry& r) {
    const std::string kept = Bytes();
    std::filesystem::remove(File());
    Index out = Load(r);
    Put(kept);
    return out;
  }
  void Write(Registry& r, const std::string& path, FileState s) {
    auto b = r.TranscriptIndex();
    int64_t id = 0, rev = 0;
    StatePtr old;
    auto loaded = b->LoadIndex("", txindex::kParserVersion);
    ASSERT_TRUE(loaded) << loaded.error().text();
    if (auto it = loaded->find(path); it != loaded->end()) {
      id = it->second.ID;
      rev = it->second.Rev;
      old = it->second.State;
    }
    auto res = b->WriteFiles({FileWrite{path, id, rev, old, Ptr(std::move(s))}});
    ASSERT_TRUE(res) << res.error().text();
    ASSERT_FALSE((*res)[0].Conflict);
  }
};

TEST_F(TxIndexPicture, EncodeDecodeKeepsEveryField) {
  Index rows;
  rows["/p/a.jsonl"] = Persisted{Ptr(Rich("/p/a.jsonl", 3)), 4, 9, true};
  FileState seen = Rich("/p/b.jsonl", 0);
  seen.SeenIDs = {1, 0xF000'0000'0000'0000ull};
  rows["/p/b.jsonl"] = Persisted{Ptr(seen), 5, 1, false};
  rows["/p/c.jsonl"] = Persisted{nullptr, 6, 2, true};
  // A state whose path is not its row's keeps its own.
  rows["/p/d.jsonl"] = Persisted{Ptr(Rich("", 1)), 7, 1, true};
  rows["/p/e.jsonl"] = Persisted{Ptr(Rich("/p/elsewhere.jsonl", 1)), 8, 1, true};
  // Samples whose names change one at a time, and come back.
  FileState mixed = Rich("/p/f.jsonl", 0);
  const std::vector<std::array<const char*, 3>> names = {
      {"claude", "opus", "s1"}, {"claude", "opus", "s1"}, {"codex", "opus", "s1"},
      {"codex", "gpt", "s1"},   {"codex", "gpt", "s2"},   {"claude", "opus", "s1"},
      {"", "", ""}};
  for (size_t i = 0; i < names.size(); ++i)
    mixed.Samples.push_back({names[i][0], names[i][1], names[i][2],
                             FromUnix(1'800'000'000 + int64_t(i), 0), 1, 2, 3, 4});
  rows["/p/f.jsonl"] = Persisted{Ptr(mixed), 9, 1, true};
  const txpicture::Stamp stamp{"build-1", 10, 6, 40, 2};
  auto back = txpicture::Decode(txpicture::Encode(stamp, rows), stamp);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->at("/p/c.jsonl").State, nullptr);
  ExpectSame(*back, rows);
}

TEST_F(TxIndexPicture, OnlyAnIntactCopyOfTheSameStampDecodes) {
  Index rows;
  rows["/p/a.jsonl"] = Persisted{Ptr(Rich("/p/a.jsonl", 2)), 1, 1, true};
  const txpicture::Stamp stamp{"build-1", 10, 1, 2, 0};
  const std::string good = txpicture::Encode(stamp, rows);
  ASSERT_TRUE(txpicture::Decode(good, stamp));
  auto with = [](txpicture::Stamp s, const std::function<void(txpicture::Stamp&)>& f) {
    f(s);
    return s;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string zeroed = good;
  std::fill(zeroed.begin() + 40, zeroed.begin() + 200, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    txpicture::Stamp want;
  };
  const std::vector<Case> cases = {
      {"empty", "", stamp},
      {"cut in the header", good.substr(0, 12), stamp},
      {"cut in the body", good.substr(0, good.size() - 9), stamp},
      {"one byte longer", good + "x", stamp},
      {"one bit flipped", flipped, stamp},
      {"a page of zeros", zeroed, stamp},
      {"another magic", "KESHTXP0" + good.substr(8), stamp},
      {"another build", good, with(stamp, [](auto& s) { s.build = "build-2"; })},
      {"a newer journal", good, with(stamp, [](auto& s) { s.journal_seq = 11; })},
      {"a new file row", good, with(stamp, [](auto& s) { s.max_file_id = 2; })},
      {"a new sample row", good, with(stamp, [](auto& s) { s.max_sample_id = 3; })},
      {"a new seen row", good, with(stamp, [](auto& s) { s.max_seen_id = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(txpicture::Decode(c.bytes, c.want));
  }
  // The check reads the body in interleaved chains and a tail: a damaged
  // byte anywhere, in any chain or in the tail, fails it.
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] ^= 0x01;
    SCOPED_TRACE(at);
    EXPECT_FALSE(txpicture::Decode(bad, stamp));
  }
}

// A copy in parts is decoded while its hash is checked: a damaged byte in
// any part, in the table of parts or in the stamp still gives nothing, with
// threads for the parts and without.
TEST_F(TxIndexPicture, AnyDamagedByteOfACopyInPartsGivesNothing) {
  const txpicture::Stamp stamp{"build-1", 3, 1, 1, 1};
  Index rows;
  for (int i = 0; i < 2048; ++i) {
    const std::string path = "/p/" + std::to_string(100000 + i) + ".jsonl";
    rows[path] = Persisted{i % 7 == 0 ? nullptr : Ptr(Rich(path, i % 3)), i + 1, 1, i % 2 == 0};
  }
  const std::string good = txpicture::Encode(stamp, rows);
  ASSERT_TRUE(txpicture::Decode(good, stamp));
  for (bool refused : {false, true}) {
    std::optional<ScopedThreadStarter> refuse;
    if (refused) refuse.emplace(kesh::testing::RefusingStarter());
    // Every third byte of the frame, the stamp and the part table (the
    // first 128), then bytes spread through the parts, and the last.
    std::vector<size_t> at;
    for (size_t i = 0; i < 128; i += 3) at.push_back(i);
    for (size_t i = 128; i < good.size(); i += good.size() / 30 + 1) at.push_back(i);
    at.push_back(good.size() - 1);
    for (size_t i : at) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << ", threads refused: " << refused);
      std::string bad = good;
      bad[i] ^= 0x01;
      EXPECT_FALSE(txpicture::Decode(bad, stamp));
      EXPECT_FALSE(txpicture::DecodeAny(bad));
    }
  }
}

// A large index is written in parts decoded side by side; every size, at
// and around where a part is added, decodes to the rows it was made of,
// with threads and without.
TEST_F(TxIndexPicture, AnIndexOfAnySizeComesBackWholeFromItsParts) {
  const txpicture::Stamp stamp{"build-1", 3, 1, 1, 1};
  for (bool refused : {false, true}) {
    std::optional<ScopedThreadStarter> refuse;
    if (refused) refuse.emplace(kesh::testing::RefusingStarter());
    for (int n : {0, 1, 511, 1023, 1024, 1537, 2048, 2049, 5000}) {
      SCOPED_TRACE(::testing::Message() << n << " rows, threads refused: " << refused);
      Index rows;
      for (int i = 0; i < n; ++i) {
        const std::string path = "/p/" + std::to_string(100000 + i) + ".jsonl";
        rows[path] = Persisted{i % 7 == 0 ? nullptr : Ptr(Rich(path, i % 3)), i + 1, 1, i % 2 == 0};
      }
      auto back = txpicture::Decode(txpicture::Encode(stamp, rows), stamp);
      ASSERT_TRUE(back);
      ExpectSame(*back, rows);
    }
  }
}

// A copy whose hash holds but whose part table disagrees with its rows (as
// a faulty writer would leave it) is read past like a damaged one.
TEST_F(TxIndexPicture, APartTableThatDisagreesWithItsRowsIsRefused) {
  const txpicture::Stamp stamp{"b", 1, 1, 1, 1};
  auto row = [](const std::string& path) {
    ByteWriter w;
    w.S(path);
    w.I(1);
    w.I(1);
    w.U(0);
    w.U(0);
    return w.Out();
  };
  // The stamp, the row count, then the part table and the parts as given.
  auto copy = [&](uint64_t count, std::vector<uint64_t> counts, std::vector<std::string> parts) {
    ByteWriter w;
    w.Out().resize(kSealHead);
    w.S(stamp.build);
    for (int64_t v : {stamp.journal_seq, stamp.max_file_id, stamp.max_sample_id, stamp.max_seen_id})
      w.I(v);
    w.U(count);
    w.U(counts.size());
    for (uint64_t c : counts) w.U(c);
    for (const std::string& p : parts) w.S(p);
    return SealInPlace("KESHTXP5", std::move(w.Out()));
  };
  const std::string a = row("/p/a"), b = row("/p/b");
  ASSERT_TRUE(txpicture::Decode(copy(2, {1, 1}, {a, b}), stamp));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"no parts", copy(0, {}, {})},
      {"more parts than are ever written", copy(5, {1, 1, 1, 1, 1}, {a, a, a, a, a})},
      {"parts that hold fewer rows than the count", copy(3, {1, 1}, {a, b})},
      {"a part with fewer rows than its count", copy(3, {1, 2}, {a, b})},
      {"a part with more bytes than its rows", copy(2, {1, 1}, {a + b, b})},
      {"a part missing", copy(2, {1, 1}, {a})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(txpicture::Decode(c.bytes, stamp));
  }
}

// The load through the saved copy against the load from the tables, after
// each kind of change: a copy stamped for the present tables is used (a
// marked copy shows it), and after any write to the tables, by this handle
// or another, the load is the tables' again.
// With and without the thread that decodes the copy while the store opens.
class TxIndexPictureEarly : public TxIndexPicture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TxIndexPicture::SetUp();
    if (GetParam()) refuse_.emplace(kesh::testing::RefusingStarter());
  }
  std::optional<ScopedThreadStarter> refuse_;
};

INSTANTIATE_TEST_SUITE_P(Threads, TxIndexPictureEarly, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Refused" : "Started"; });

TEST_P(TxIndexPictureEarly, ALoadUsesTheCopyOnlyWhileTheTablesAreUnchanged) {
  const std::string a = "/h/.claude/projects/p/a.jsonl";
  const std::string b = "/h/.claude/projects/p/b.jsonl";
  auto r = Open();
  Write(*r, a, Rich(a, 2));
  Write(*r, b, Rich(b, 1));
  const Index first = Load(*r);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_FALSE(Bytes().empty()) << "the first load leaves a copy";
  ExpectSame(Load(*r), first);

  // A copy with the present stamp and one altered row: the load returns it.
  auto stamp_now = [&] {
    auto db = Raw();
    auto s = txpicture::ReadStamp(*db, txpicture::BuildMark());
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : txpicture::Stamp{};
  };
  Index marked = first;
  FileState m = *marked.at(a).State;
  m.Title = "marked";
  marked.at(a).State = Ptr(m);
  Put(txpicture::Encode(stamp_now(), marked));
  ExpectSame(Load(*r), marked);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"an appended line",
       [&] {
         FileState s = Rich(a, 3);
         s.Size = s.Offset = 1200;
         Write(*r, a, s);
       }},
      {"a changed transcript",
       [&] {
         FileState s = Rich(b, 1);
         s.Title = "renamed";
         Write(*r, b, s);
       }},
      {"a new session file", [&] { Write(*r, "/h/.claude/projects/p/c.jsonl", Rich("/h/.claude/projects/p/c.jsonl", 1)); }},
      {"another writer",
       [&] {
         auto other = Open();
         FileState s = Rich(a, 4);
         s.Cwd = "/elsewhere";
         Write(*other, a, s);
       }},
      {"a forgotten file", [&] { ASSERT_TRUE(r->TranscriptIndex()->DropFiles({b})); }},
      {"aged samples",
       [&] { ASSERT_TRUE(r->TranscriptIndex()->PruneSamples(FromUnix(1'800'000'000, 10))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marked copy stamped for the tables before the change.
    Index before = Truth(*r);
    ASSERT_FALSE(before.empty());
    FileState mk = *before.begin()->second.State;
    mk.Title = "marked";
    before.begin()->second.State = Ptr(mk);
    Put(txpicture::Encode(stamp_now(), before));
    c.change();
    const Index got = Load(*r);
    ExpectSame(got, Truth(*r));
    for (const auto& [path, p] : got) EXPECT_NE(p.State->Title, "marked") << path;
  }
}

// At the close, a copy is made again of the rows this process wrote since
// its load, but not once another connection committed: its rows may differ
// from what this process holds. It is written beside the registry's close,
// or in its place when no thread starts, and is whole once the close is.
TEST_F(TxIndexPicture, TheCopyAtTheCloseIsMadeOnlyOfThisProcesssOwnWrites) {
  const std::string a = "/h/.claude/projects/p/a.jsonl";
  const std::string b = "/h/.claude/projects/p/b.jsonl";
  auto stamp_now = [&] {
    auto db = Raw();
    auto s = txpicture::ReadStamp(*db, txpicture::BuildMark());
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : txpicture::Stamp{};
  };
  struct Case {
    const char* name;
    bool other_writer;
    bool refused;
  };
  for (const Case& c : {Case{"only this process wrote", false, false},
                        Case{"only this process wrote, no thread", false, true},
                        Case{"another writer too", true, false}}) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedThreadStarter> refuse;
    if (c.refused) refuse.emplace(kesh::testing::RefusingStarter());
    std::filesystem::remove_all(state_);
    auto r = Open();
    Write(*r, a, Rich(a, 2));
    auto backend = r->TranscriptIndex();
    auto loaded = backend->LoadIndexSeenLater("", txindex::kParserVersion);
    ASSERT_TRUE(loaded) << loaded.error().text();
    Index held = *loaded;
    auto res = backend->WriteFiles({FileWrite{b, 0, 0, nullptr, Ptr(Rich(b, 1))}});
    ASSERT_TRUE(res) << res.error().text();
    held[b] = Persisted{Ptr(Rich(b, 1)), (*res)[0].ID, (*res)[0].Rev, false};
    if (c.other_writer) {
      auto other = Open();
      FileState moved = Rich(a, 3);
      moved.Cwd = "/elsewhere";
      Write(*other, a, moved);
    }
    backend->KeepCopy([&] { return held; });
    ASSERT_TRUE(r->Close());
    std::optional<Index> copy = txpicture::Decode(Bytes(), stamp_now());
    if (c.other_writer) {
      EXPECT_FALSE(copy) << "a copy stamped for rows this process never read";
      ExpectSame(Load(*r), Truth(*r));
      EXPECT_EQ(Load(*r).at(a).State->Cwd, "/elsewhere");
      continue;
    }
    ASSERT_TRUE(copy) << "the close left no copy of the present tables";
    ExpectSame(*copy, held);
  }
}

// A copy read ahead is taken by the next load of its own file, and counts
// only while its stamp is the tables' at the load: one read before a write
// gives the tables. A read ahead of another file is left where it is, and
// one whose hold ended, or whose thread was refused, waits for no load.
TEST_F(TxIndexPicture, ALoadTakesTheCopyReadAheadOfItsFileAndChecksItsStamp) {
  const std::string a = "/h/.claude/projects/p/a.jsonl";
  const std::string b = "/h/.claude/projects/p/b.jsonl";
  const std::string elsewhere = File() + ".elsewhere";
  auto r = Open();
  Write(*r, a, Rich(a, 2));
  Write(*r, b, Rich(b, 1));
  ASSERT_EQ(Load(*r).size(), 2u);
  auto stamp_now = [&] {
    auto db = Raw();
    auto s = txpicture::ReadStamp(*db, txpicture::BuildMark());
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : txpicture::Stamp{};
  };
  // The tables' rows with one title marked, stamped for the tables now.
  auto marked_copy = [&] {
    Index rows = Truth(*r);
    FileState m = *rows.at(a).State;
    m.Title = "marked";
    rows.at(a).State = Ptr(m);
    return txpicture::Encode(stamp_now(), rows);
  };
  struct Case {
    const char* name;
    bool other_file;     // read ahead of elsewhere, the marked copy there
    bool write_between;  // the tables written after the read ahead
    bool refused;        // no thread starts
    bool marked;         // the load gives the marked copy
  };
  for (const Case& c : {Case{"its file, tables unchanged", false, false, false, true},
                        Case{"its file, a write after it", false, true, false, false},
                        Case{"another file", true, false, false, false},
                        Case{"no thread", false, false, true, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedThreadStarter> refuse;
    if (c.refused) refuse.emplace(kesh::testing::RefusingStarter());
    const std::string copy = marked_copy();
    if (c.other_file) {
      std::ofstream(elsewhere, std::ios::binary | std::ios::trunc) << copy;
    } else {
      Put(copy);
    }
    {
      txpicture::ReadAhead ahead(c.other_file ? elsewhere : File());
      if (c.write_between) {
        FileState s = Rich(b, 2);
        s.Title = "written after";
        Write(*r, b, s);
      }
      const Index got = Load(*r);
      EXPECT_EQ(got.at(a).State->Title == "marked", c.marked);
      if (!c.marked) ExpectSame(got, Truth(*r));
      // The load took its own file's, and left another's.
      EXPECT_EQ(txpicture::TakeReadAhead(File()), nullptr);
      EXPECT_EQ(txpicture::TakeReadAhead(elsewhere) != nullptr, c.other_file && !c.refused);
    }
    // Nothing waits once the hold is gone.
    { txpicture::ReadAhead ended(File()); }
    EXPECT_EQ(txpicture::TakeReadAhead(File()), nullptr);
  }
  // A missing copy, a cold start's, starts no read.
  const std::string missing = File() + ".missing";
  txpicture::ReadAhead none(missing);
  EXPECT_EQ(txpicture::TakeReadAhead(missing), nullptr);
}

TEST_F(TxIndexPicture, ADamagedCopyGivesTheTablesAndIsReplaced) {
  const std::string a = "/h/.claude/projects/p/a.jsonl";
  auto r = Open();
  Write(*r, a, Rich(a, 2));
  const Index first = Load(*r);
  const std::string good = Bytes();
  ASSERT_FALSE(good.empty());
  for (const std::string& bad : {good.substr(0, good.size() / 2), std::string("junk"),
                                 std::string(good.size(), '\0')}) {
    Put(bad);
    ExpectSame(Load(*r), first);
    EXPECT_EQ(Bytes(), good);
  }
}

}  // namespace
}  // namespace kesh::registry::picture_test

namespace kesh::registry::picture_test {
namespace {

TEST(TxPictureCopy, AMappedCopyKeepsItsBytesWhenANewCopyIsSavedOverIt) {
  const std::string dir = ::testing::TempDir() + "/copybytes-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/copy";
  const std::string first(100'000, 'a');
  ASSERT_TRUE(txpicture::Save(file, first));
  std::optional<txpicture::CopyBytes> held = txpicture::ReadCopy(file);
  ASSERT_TRUE(held);
  ASSERT_TRUE(txpicture::Save(file, "b"));
  EXPECT_EQ(held->view(), first);
  std::optional<txpicture::CopyBytes> now = txpicture::ReadCopy(file);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->view(), "b");
  // Moved, the bytes go with the mapping and are unmapped once.
  txpicture::CopyBytes moved = std::move(*held);
  held.reset();
  EXPECT_EQ(moved.view(), first);

  ASSERT_TRUE(txpicture::Save(file, ""));
  std::optional<txpicture::CopyBytes> empty = txpicture::ReadCopy(file);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
  std::filesystem::create_directory(dir + "/folder");
  EXPECT_FALSE(txpicture::ReadCopy(dir + "/folder"));
  EXPECT_FALSE(txpicture::ReadCopy(dir + "/missing"));
  std::filesystem::create_symlink(file, dir + "/link");
  EXPECT_FALSE(txpicture::ReadCopy(dir + "/link"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kesh::registry::picture_test
