/*
 * Exercises receipts against database files in temporary folders, both through PutReceipt directly
 * and through a journalled Write that carries a Pending. InsertWith pairs a receipt with a row in
 * a scratch table t, so a test can check that the change and its receipt are committed or refused
 * together. Ages come from passing explicit times or a FakeClock's time to AsOf and PruneReceipts,
 * so no test has to wait for a receipt to grow old.
 */
#include "journal/receipts.h"

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::journal {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;

constexpr Duration kDay = 24 * kHour;

// Ensure runs before any receipt is written; the test of a store without receipts opens its
// database directly to leave that step out. Table t is the target of InsertWith.
std::unique_ptr<store::Db> OpenStore(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  EXPECT_TRUE(Ensure(**db));
  EXPECT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS t(x TEXT)"));
  return std::move(*db);
}

Receipt Make(std::string id, Time at, std::string result = "{\"type\":\"x_result\"}") {
  Receipt r;
  r.command_id = std::move(id);
  r.client_id = "app";
  r.verb = "mark_read";
  r.request_hash = "abc";
  r.outcome = "applied";
  r.at = at;
  r.result = std::move(result);
  return r;
}

// One journalled insert of `value` carrying the pending receipt.
Result<bool> InsertWith(store::Db& db, std::string_view store_name, Pending* p, Time at,
                        const std::string& value = "v") {
  WriteOptions o{store_name, "work.update", at, nullptr};
  return Write(db, o, [&]() -> Result<Change> {
    KESH_TRY(db.Run("INSERT INTO t VALUES(?)", value));
    Change ch;
    ch.receipt = p;
    return ch;
  });
}

// client_id is left empty so the stored "-" can be seen, and the lambda owns a copy of line, which
// keeps reply valid after this function returns.
Pending MakeReceiptPending(std::string id, std::string line) {
  Pending p;
  p.command_id = std::move(id);
  p.verb = "claim";
  p.request_hash = "h1";
  p.reply = [line] { return Result<std::string>(line); };
  return p;
}

TEST(Receipts, PendingReceiptIsCommittedWithTheChange) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("work.db"));
  const Time at = FromCivil(2026, 5, 1, 9, 30, 0);
  Pending p = MakeReceiptPending("req-1", "{\"type\":\"claim_result\"}");
  ASSERT_TRUE(*InsertWith(*db, "work", &p, at));
  EXPECT_TRUE(p.Held());
  EXPECT_EQ(p.in, "work");
  EXPECT_EQ(p.line, "{\"type\":\"claim_result\"}");

  auto got = GetReceipt(*db, "req-1");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  const Receipt& r = **got;
  EXPECT_EQ(r.client_id, "-");  // none given
  EXPECT_EQ(r.verb, "claim");
  EXPECT_EQ(r.request_hash, "h1");
  EXPECT_EQ(r.outcome, "applied");
  EXPECT_EQ(r.at, at);
  EXPECT_EQ(r.result, "{\"type\":\"claim_result\"}");
  EXPECT_FALSE(r.expired);
}

TEST(Receipts, HeldReceiptIsNotWrittenBySecondStore) {
  TempDir dir;
  auto work = OpenStore(dir.Sub("work.db"));
  auto outputs = OpenStore(dir.Sub("outputs.db"));
  Pending p = MakeReceiptPending("req-2", "line");
  ASSERT_TRUE(*InsertWith(*work, "work", &p, Now()));
  // p is already held by "work", so WritePending returns before composing or inserting and the
  // change goes in alone.
  ASSERT_TRUE(*InsertWith(*outputs, "outputs", &p, Now()));
  EXPECT_EQ(p.in, "work");
  EXPECT_TRUE(GetReceipt(*work, "req-2")->has_value());
  EXPECT_FALSE(GetReceipt(*outputs, "req-2")->has_value());
  // The second change still has its own journal row.
  EXPECT_EQ(*Last(*outputs), 1);
}

TEST(Receipts, SameCommandIdKeepsTheFirst) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  const Time t0 = FromCivil(2026, 5, 1);
  ASSERT_TRUE(PutReceipt(*db, Make("req-3", t0, "first")));
  // The later receipt differs in time and result, so an overwrite of either would show below; the
  // dropped insert still reports success.
  auto second = PutReceipt(*db, Make("req-3", t0 + kHour, "second"));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Through a store write too: a fresh Pending under the same id.
  Pending p = MakeReceiptPending("req-3", "third");
  // This Pending is not held, so it does reach the insert, where the conflict clause leaves the
  // first row as it was.
  ASSERT_TRUE(*InsertWith(*db, "registry", &p, t0 + 2 * kHour));
  auto got = GetReceipt(*db, "req-3");
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->result, "first");
  EXPECT_EQ((*got)->at, t0);
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM receipts"), 1);
}

TEST(Receipts, EmptyCommandIdIsRefused) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  auto put = PutReceipt(*db, Make("", Now()));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().text(), "journal: a receipt needs a command id");
  Pending p = MakeReceiptPending("", "line");
  auto wrote = InsertWith(*db, "registry", &p, Now());
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().text(), "journal: a receipt needs a command id");
  // The insert into t ran before the receipt was refused, so a count of 0 shows the whole
  // transaction was rolled back.
  EXPECT_EQ(*db->QueryInt64("SELECT count(*) FROM t"), 0);
}

TEST(Receipts, ZeroTimeIsStoredAsNow) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  const Time before = Now();
  ASSERT_TRUE(PutReceipt(*db, Make("req-4", Time{})));
  auto got = GetReceipt(*db, "req-4");
  ASSERT_TRUE(got->has_value());
  // Now() is read inside Insert, so the stored time is only known to lie between a reading before
  // the call and one after it.
  EXPECT_GE((*got)->at, before);
  EXPECT_LE((*got)->at, Now());
}

TEST(Receipts, AsOfHidesResultsFromSevenDays) {
  const Time at = FromCivil(2026, 5, 1);
  struct Case {
    std::string name;
    Time receipt_at;
    Time now;
    bool expired;
  };
  // The limit is inclusive: at 7 days the difference equals kReceiptResultKept and the result
  // goes, one nanosecond earlier it stays. The zero time is skipped by the IsZero guard, however
  // large the difference.
  const Case cases[] = {
      {"exactly seven days", at, at + 7 * kDay, true},
      {"a second younger", at, at + 7 * kDay - kSecond, false},
      {"a nanosecond younger", at, at + 7 * kDay - kNanosecond, false},
      {"zero time never expires", Time{}, at + 400 * kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = Make("req", c.receipt_at).AsOf(c.now);
    EXPECT_EQ(r.expired, c.expired);
    EXPECT_EQ(r.result.empty(), c.expired);
  }
}

TEST(Receipts, PruneBlanksAtSevenDaysAndDeletesAtNinety) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  FakeClock clock(FromCivil(2026, 5, 1));
  const Time start = clock.Now();
  ASSERT_TRUE(PutReceipt(*db, Make("old", start)));
  clock.Advance(2 * kDay);
  ASSERT_TRUE(PutReceipt(*db, Make("middle", clock.Now())));
  clock.Advance(83 * kDay);
  ASSERT_TRUE(PutReceipt(*db, Make("recent", clock.Now())));
  clock.Advance(4 * kDay);  // old: 89 days, middle: 87, recent: 4

  // The 7-day limit is passed by old and middle but not recent, hence 2 blanked; 89 days is still
  // inside the 90-day limit, hence 0 deleted.
  auto c = PruneReceipts(*db, clock.Now());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->deleted, 0);
  EXPECT_EQ(c->blanked, 2);
  auto old = GetReceipt(*db, "old");
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ((*old)->result, "");
  EXPECT_NE((*GetReceipt(*db, "recent"))->result, "");

  clock.Advance(2 * kDay);  // old: 91 days, recent: 6
  c = PruneReceipts(*db, clock.Now());
  EXPECT_EQ(c->deleted, 1);
  EXPECT_EQ(c->blanked, 0);  // already blank
  EXPECT_FALSE(GetReceipt(*db, "old")->has_value());
  EXPECT_TRUE(GetReceipt(*db, "middle")->has_value());

  // middle is now exactly 90 days old and is not blanked again, so recent alone makes the count of
  // 1.
  clock.Advance(1 * kDay);  // recent: exactly 7 days: blanked
  c = PruneReceipts(*db, clock.Now());
  EXPECT_EQ(c->blanked, 1);
  EXPECT_EQ((*GetReceipt(*db, "recent"))->result, "");
}

TEST(Receipts, ReadsFromAStoreWithoutReceiptsAreEmpty) {
  TempDir dir;
  // Ensure is not called, so the queries fail with a missing table and the functions turn that
  // into empty results or zero counts.
  auto db = store::Db::Open(dir.Sub("old.db"));
  ASSERT_TRUE(db.has_value());
  auto one = GetReceipt(**db, "x");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  EXPECT_FALSE(one->has_value());
  auto many = Receipts(**db, {"x", "y"});
  ASSERT_TRUE(many.has_value()) << many.error().text();
  EXPECT_TRUE(many->empty());
  auto c = PruneReceipts(**db, Now());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->deleted + c->blanked, 0);
}

TEST(Receipts, ManyIdsAreReadAndAnEmptyListMakesNoQuery) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("registry.db"));
  std::vector<std::string> ids;
  {
    auto tx = db->BeginImmediate();
    for (int i = 0; i < 1200; ++i) {
      ids.push_back("req-" + std::to_string(i));
      // Every third id gets a receipt: i = 0, 3, ..., 1197 makes 400 rows, all inserted in a
      // single transaction.
      if (i % 3 == 0) {
        ASSERT_TRUE(PutReceipt(*db, Make(ids.back(), Now())));
      }
    }
    ASSERT_TRUE(tx->Commit());
  }
  // req-0 also stands first in the list, 1200 places earlier, so without dropping repeats it would
  // be read in the first piece and again in the third, giving 401 rows.
  ids.push_back("req-0");  // a duplicate in the list
  auto got = Receipts(*db, ids);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), 400u);

  int statements = 0;
  db->SetTrace([&](std::string_view) { ++statements; });
  EXPECT_TRUE(Receipts(*db, {})->empty());
  EXPECT_EQ(statements, 0);
}

TEST(Receipts, ReceiptEncodesWithItsKeys) {
  // With an empty result and expired false, kOmitEmpty leaves both keys out.
  Receipt r = Make("req-9", FromCivil(2026, 5, 1, 9, 30, 0), "");
  r.client_id = "app-1";
  EXPECT_EQ(*json::Encode(r),
            "{\"command_id\":\"req-9\",\"client_id\":\"app-1\",\"verb\":\"mark_read\","
            "\"request_hash\":\"abc\",\"outcome\":\"applied\",\"at\":\"2026-05-01T09:30:00Z\"}");
  r.result = "{}";
  r.expired = true;
  EXPECT_NE(json::Encode(r)->find(",\"result\":\"{}\",\"expired\":true}"), std::string::npos);
}

}  // namespace
}  // namespace kesh::journal
