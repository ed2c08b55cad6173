/*
 * Runs a writable store over a temporary folder and checks what each committed update leaves in
 * the database besides the entries: a journal row, revisions and command receipts. The fixture
 * opens the store and commits one empty update first, so every test begins with the repair row
 * already journaled. Tests then change the state through an update and read the result back
 * through the store's own queries. Where a case needs old receipts or malformed rows, a second
 * connection writes them straight into the same file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "journal/receipts.h"
#include "outputs/store.h"
#include "store/db.h"
#include "tail/tail.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

// The reference is built from the id, so "d1" refers to "d1.go" and entries with different ids
// never encode alike.
Ref<Detected> JDet(const std::string& id) {
  auto d = std::make_shared<Detected>();
  d->ID = id;
  d->Kind = "file";
  d->Ref = id + ".go";
  return d;
}

Ref<Scan> JScan(int64_t seq) {
  auto s = std::make_shared<Scan>();
  s->Session = "s";
  s->Seq = seq;
  return s;
}

// Member order matters here: dir is computed from tmp, and the store keeps a pointer to clock, so
// s is declared last and destroyed first.
class StoreJournalTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.Sub("state");
  FakeClock clock;
  std::unique_ptr<Store> s;

  void SetUp() override {
    StoreSeams seams;
    seams.clock = &clock;
    // An empty function rather than an unset one, because the constructor replaces an unset notice
    // with the daemon's log.
    seams.notice = [](std::string_view) {};
    auto opened = Store::Open(dir, {}, seams);
    ASSERT_TRUE(opened);
    s = std::move(*opened);
    // The first load of a new store repairs it; that update writes the
    // repair, so the tests start after it.
    ASSERT_TRUE(s->Update([](State&) {}));
  }

  // Relies on the journal being returned oldest first, so the newest row is the last of at most
  // 1000. An empty journal fails the expectation and yields a blank row, which keeps back() off an
  // empty vector.
  journal::Row Last() {
    auto rows = s->Journal(0, 1000);
    EXPECT_TRUE(rows) << rows.error().text();
    EXPECT_FALSE(rows->empty());
    return rows->empty() ? journal::Row{} : rows->back();
  }
};

TEST_F(StoreJournalTest, OneKeyRowNamesEntityAndRevision) {
  auto seq0 = s->LastJournalSeq();
  ASSERT_TRUE(seq0);
  // The repair update in SetUp wrote the one row there is so far.
  EXPECT_EQ(*seq0, 1);
  ASSERT_TRUE(s->Update([](State& st) {
    (*st.Detected)["d1"] = JDet("d1");
    st.Mark("detected", "d1");
  }));
  journal::Row r = Last();
  EXPECT_EQ(r.kind, "outputs.detected");
  EXPECT_EQ(r.entity, "d1");
  // The import gives every shelf revision 1, and this first change to "detected" raises it to 2.
  EXPECT_EQ(r.entity_rev, 2);
  EXPECT_EQ(r.detail.bytes, "");
  // A limit of zero is a valid request and gives an empty list, not an error.
  auto none = s->Journal(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreJournalTest, SeveralKeysGiveJoinedKindAndDetail) {
  ASSERT_TRUE(s->Update([](State& st) {
    for (const char* k : {"a", "b", "c"}) {
      (*st.Detected)[k] = JDet(k);
      st.Mark("detected", k);
    }
    (*st.Scanned)["x"] = JScan(1);
    st.Mark("scanned", "x");
  }));
  // With more than one key there is no single entity to name, so entity is blank and its revision
  // 0; the keys move into the detail, grouped by shelf.
  journal::Row r = Last();
  EXPECT_EQ(r.kind, "outputs.detected+scanned");
  EXPECT_EQ(r.entity, "");
  EXPECT_EQ(r.entity_rev, 0);
  EXPECT_EQ(r.detail.bytes, R"({"detected":["a","b","c"],"scanned":["x"]})");

  // Keys k00 to k24 are padded to two digits so that text order is number order. The detail lists
  // the first twenty, ending at k19, and states the full count of 25.
  ASSERT_TRUE(s->Update([](State& st) {
    for (int i = 0; i < 25; ++i) {
      std::string k = "k" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      (*st.Detected)[k] = JDet(k);
      st.Mark("detected", k);
    }
  }));
  r = Last();
  EXPECT_EQ(r.kind, "outputs.detected");
  EXPECT_NE(r.detail.bytes.find(R"("detected_count":25)"), std::string::npos) << r.detail.bytes;
  EXPECT_NE(r.detail.bytes.find(R"("k19"])"), std::string::npos) << r.detail.bytes;
  EXPECT_EQ(r.detail.bytes.find("k20"), std::string::npos) << r.detail.bytes;
}

// A change outside the shelves is journaled under "outputs.meta" with the meta key as its entity,
// and has no revision to report.
TEST_F(StoreJournalTest, MetaOnlyChangeRaisesNoRevision) {
  ASSERT_TRUE(s->Update([](State& st) {
    st.Declare();
    st.PRBackfilledAt = FromUnix(1700000000);
  }));
  journal::Row r = Last();
  EXPECT_EQ(r.kind, "outputs.meta");
  EXPECT_EQ(r.entity, "pr_backfilled_at");
  EXPECT_EQ(r.entity_rev, 0);
  auto db = store::Db::Open(s->Path(), store::StoreOptions(true));
  ASSERT_TRUE(db);
  // Every shelf's revision must still hold the 1 written at import, which also shows that the
  // repair in SetUp raised none.
  EXPECT_EQ(*(*db)->QueryInt64("SELECT COUNT(*) FROM meta WHERE key LIKE 'rev:%' AND value != '1'"), 0);
}

TEST_F(StoreJournalTest, ReceiptOnlyWithAChangeAndFirstOneStands) {
  journal::Pending p;
  p.command_id = "c1";
  p.verb = "mark";
  p.request_hash = "h";
  p.reply = [] { return Result<std::string>("first"); };
  auto seq = *s->LastJournalSeq();
  // A mutation that changes nothing writes neither a journal row nor a receipt, so the command
  // stays unrecorded and the same pending can be used again below.
  ASSERT_TRUE(s->UpdateFor(&p, [](State&) {}));
  EXPECT_EQ(*s->LastJournalSeq(), seq);
  auto none = s->Receipt("c1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(p.Held());

  ASSERT_TRUE(s->UpdateFor(&p, [](State& st) {
    (*st.Detected)["d"] = JDet("d");
    st.Mark("detected", "d");
  }));
  EXPECT_EQ(p.in, "outputs");
  EXPECT_EQ(p.line, "first");

  // The same command id with another reply: the update itself succeeds, but the receipt insert
  // does nothing on a conflicting command_id, so "first" stays the recorded result.
  journal::Pending again;
  again.command_id = "c1";
  again.verb = "mark";
  again.reply = [] { return Result<std::string>("second"); };
  ASSERT_TRUE(s->UpdateFor(&again, [](State& st) {
    (*st.Detected)["e"] = JDet("e");
    st.Mark("detected", "e");
  }));
  auto got = s->Receipt("c1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->result, "first");
  EXPECT_EQ((*got)->outcome, "applied");
  // An id without a receipt is left out of the result instead of failing the call.
  auto many = s->Receipts({"c1", "zz"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 1u);
}

TEST_F(StoreJournalTest, PruneReceiptsByAge) {
  Time now = clock.Now();
  ASSERT_TRUE(s->LastJournalSeq());
  {
    auto db = store::Db::Open(s->Path(), store::StoreOptions(false));
    ASSERT_TRUE(db);
    // One receipt for each outcome: 91 days is deleted, 8 days keeps its row but loses the result
    // text, 6 days is untouched. Ages count back from the fake clock's now, the same value handed
    // to the prune.
    for (auto [id, days] : std::vector<std::pair<std::string, int>>{{"d91", 91}, {"d8", 8}, {"d6", 6}}) {
      journal::Receipt r;
      r.command_id = id;
      r.verb = "v";
      r.outcome = "applied";
      r.result = "line";
      r.at = now - days * 24 * kHour;
      ASSERT_TRUE(journal::PutReceipt(**db, r));
    }
  }
  auto counts = s->PruneReceipts(now);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->deleted, 1);
  EXPECT_EQ(counts->blanked, 1);
  EXPECT_FALSE((*s->Receipt("d91")).has_value());
  EXPECT_EQ((*s->Receipt("d8"))->result, "");
  EXPECT_EQ((*s->Receipt("d6"))->result, "line");

  // Pruning writes, so a reader refuses it with the read-only error.
  auto r = Store::NewReader(dir);
  auto refused = r->PruneReceipts(now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrReadOnly));
}

TEST_F(StoreJournalTest, SpawnsOfParentOldestFirstAndStrict) {
  ASSERT_TRUE(s->LastJournalSeq());
  auto db = store::Db::Open(s->Path(), store::StoreOptions(false));
  ASSERT_TRUE(db);
  auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE((*db)->Run("INSERT INTO entries(shelf, key, value) VALUES('spawns', ?, ?)", key, value));
  };
  // Inserted newest first and with r09b ahead of r09a, so neither insertion order nor luck can
  // produce the expected order.
  put("r10", R"({"receipt":"r10","parent":"P","at":"2026-01-01T10:00:00Z"})");
  put("r09b", R"({"receipt":"r09b","parent":"P","at":"2026-01-01T09:00:00Z"})");
  put("r09a", R"({"receipt":"r09a","parent":"P","at":"2026-01-01T09:00:00Z"})");
  // None of these three may match: "nested" has its parent one level down, "text" is not JSON and
  // must not make the query fail, and "other" belongs to Q.
  put("nested", R"({"receipt":"n","x":{"parent":"P"},"at":"2026-01-01T08:00:00Z"})");
  put("text", "parent P");
  put("other", R"({"receipt":"o","parent":"Q","at":"2026-01-01T07:00:00Z"})");

  auto got = s->SpawnsOf("P");
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *got) ids.push_back(r->Receipt);
  // Equal times keep the database's (key) order.
  EXPECT_EQ(ids, (std::vector<std::string>{"r09a", "r09b", "r10"}));

  // This row does match parent P but its receipt is a number. The whole call fails and names the
  // row's key, instead of returning a list with one spawn silently left out.
  put("broken", R"({"receipt":5,"parent":"P"})");
  auto bad = s->SpawnsOf("P");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("(row broken)"), std::string::npos) << bad.error().text();
}

TEST_F(StoreJournalTest, JournalTailFollowsUpdates) {
  // A reader never creates the database, so a folder without one gives the tail's no-file error.
  auto none = Store::NewReader(tmp.Sub("empty"))->OpenJournalTail();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), tail::kErrNoFile));

  ASSERT_TRUE(s->LastJournalSeq());
  auto t = s->OpenJournalTail();
  ASSERT_TRUE(t) << t.error().text();
  (*t)->StartAt(*s->LastJournalSeq());
  ASSERT_TRUE(s->Update([](State& st) {
    (*st.Detected)["d"] = JDet("d");
    st.Mark("detected", "d");
  }));
  // The tail was started at the last sequence, so the row from SetUp is behind it and only the
  // update's row comes back.
  auto b = (*t)->Poll(10);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->rows.size(), 1u);
  EXPECT_EQ(b->rows[0].kind, "outputs.detected");
}

}  // namespace
}  // namespace kesh::outputs
