/*
 * Checks the records kept beside the registry's state: the upkeep tally, command receipts, and the
 * journal as read through the handle or a tail. Tests write through one handle and read back
 * through the same handle, a reader, a second writer or raw SQL. The journal sequence number ties
 * them together: upkeep that adds something moves it, while receipts and zero counts do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/receipts.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "tail/tail.h"

namespace kesh::registry {
namespace {

// One fixed UTC day, so that tests name just the time of day.
Time JournalUTC(int h, int m, int s = 0) { return FromCivil(2026, 3, 4, h, m, s); }

class SideRecords : public testutil::StoreTest {
 protected:
  SideRecords() : StoreTest("state") {}
  int64_t JournalRows() {
    auto raw = Raw();
    auto n = raw->QueryInt64("SELECT count(*) FROM journal");
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
};

// A time is floored to its quarter hour: 10:07 and 10:14:59 both fall in 10:00, and 10:15 starts
// the next slot.
TEST_F(SideRecords, UpkeepSumsPerQuarterHourSlotAndModel) {
  auto r = Open();
  ASSERT_TRUE(r->Upkeep().AddUpkeepRows({{JournalUTC(10, 7), "opus", {1, 2, 3, 4}}}, Time{}));
  ASSERT_TRUE(r->Upkeep().AddUpkeep(JournalUTC(10, 14, 59),
                              {{"opus", {10, 20, 30, 40}}, {"haiku", {0, 1, 0, 0}}}, Time{}));
  ASSERT_TRUE(r->Upkeep().AddUpkeepRows({{JournalUTC(10, 15), "opus", {5, 0, 0, 0}}}, Time{}));
  // Another zone's wall time counts by its UTC instant: 12:20 at +02:00.
  ASSERT_TRUE(r->Upkeep().AddUpkeepRows(
      {{FromCivil(2026, 3, 4, 12, 20, 0, 0, 2 * 3600), "opus", {7, 0, 0, 0}}}, Time{}));

  auto all = r->Upkeep().Upkeep(Time{});
  ASSERT_TRUE(all) << all.error().text();
  // Rows come by slot, then by model. The opus sums are 1 + 10 = 11 and so on at 10:00; at 10:15
  // they are 5 + 7 = 12, since 12:20 at +02:00 is 10:20 UTC.
  std::vector<UpkeepRow> want = {
      {JournalUTC(10, 0), "haiku", {0, 1, 0, 0}},
      {JournalUTC(10, 0), "opus", {11, 22, 33, 44}},
      {JournalUTC(10, 15), "opus", {12, 0, 0, 0}},
  };
  EXPECT_EQ(*all, want);

  // The lower bound is floored as well: 10:07 takes in the whole 10:00 slot, and 10:16 still
  // returns the 10:15 one.
  auto from = r->Upkeep().Upkeep(JournalUTC(10, 7));
  ASSERT_TRUE(from);
  EXPECT_EQ(from->size(), 3u);
  auto later = r->Upkeep().Upkeep(JournalUTC(10, 16));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].Slot, JournalUTC(10, 15));
}

TEST_F(SideRecords, ZeroRowsWriteNoJournalRowAndAgeingKeepsTheSlotOfKeepSince) {
  auto r = Open();
  ASSERT_TRUE(r->Upkeep().AddUpkeepRows(
      {{JournalUTC(9, 5), "m", {1, 0, 0, 0}}, {JournalUTC(9, 16), "m", {1, 0, 0, 0}}}, Time{}));
  auto seq = r->LastJournalSeq();
  ASSERT_TRUE(seq);
  EXPECT_GT(*seq, 0);
  // Two slots were written in one call, yet reading from one before the newest number gives a
  // single row with no entity.
  auto rows = r->Journal(*seq - 1, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "registry.upkeep");
  EXPECT_EQ((*rows)[0].entity, "");

  ASSERT_TRUE(r->Upkeep().AddUpkeepRows({{JournalUTC(9, 30), "m", {0, 0, 0, 0}}}, Time{}));
  EXPECT_EQ(*r->LastJournalSeq(), *seq) << "nothing added, nothing journalled";

  // No rows to add, just a keep-since time. 9:20 falls in the 9:15 slot, which stays, and the 9:00
  // slot goes.
  ASSERT_TRUE(r->Upkeep().AddUpkeepRows({}, JournalUTC(9, 20)));
  auto left = r->Upkeep().Upkeep(Time{});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Slot, JournalUTC(9, 15));

  // A limit of 0 means no rows, not no limit.
  auto none = r->Journal(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A missing receipt is a success holding nothing, which callers must tell apart from a failed
// read.
TEST_F(SideRecords, ReceiptsKeepTheFirstAndReadOnOwnConnection) {
  auto r = Open();
  auto missing = r->Receipt("nope");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  journal::Receipt a{.command_id = "c1", .verb = "send", .outcome = "ok", .at = JournalUTC(10, 0)};
  journal::Receipt b = a;
  b.outcome = "failed";
  ASSERT_TRUE(r->PutReceipt(a));
  // Writing the same command id again succeeds but changes nothing, so a repeated command keeps
  // its first outcome.
  ASSERT_TRUE(r->PutReceipt(b));
  auto got = r->Receipt("c1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->outcome, "ok");
  // An id without a receipt is left out of the result, so its size may be less than the number
  // asked for.
  auto many = r->Receipts({"c1", "c2"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 1u);
  EXPECT_EQ(*r->LastJournalSeq(), 0) << "receipt writes append no journal row";

  auto pruned = r->PruneReceipts(JournalUTC(10, 0) + 100 * 24 * kHour);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->deleted, 1);
}

TEST_F(SideRecords, ReaderRefusesWritesBeforeOpeningAndReadsAMissingTallyAsEmpty) {
  auto reader = Open(/*reader=*/true);
  // These refusals must come before any open, which the missing database file below confirms.
  EXPECT_TRUE(Is(reader->PutReceipt({.command_id = "x"}).error(), kErrReadOnly));
  EXPECT_TRUE(Is(reader->Upkeep().AddUpkeepRows({}, Time{}).error(), kErrReadOnly));
  EXPECT_TRUE(Is(reader->PruneReceipts(JournalUTC(1, 0)).error(), kErrReadOnly));
  EXPECT_FALSE(testutil::Exists(state_ + "/registry.db"));

  // A database from before the tally: a reader sees no rows, no error.
  {
    // Asking for the sequence number makes the writer open, and so create, the database. The
    // reader has not opened it yet, and first does so after the table is dropped.
    ASSERT_TRUE(Open()->LastJournalSeq());
    auto raw = Raw();
    ASSERT_TRUE(raw->Run("DROP TABLE upkeep"));
  }
  auto rows = reader->Upkeep().Upkeep(Time{});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  auto rc = reader->Receipt("x");
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->has_value());
}

TEST_F(SideRecords, AnotherConnectionsCommitMovesTheExternalVersionAndReachesTheTail) {
  auto r = Open();
  EXPECT_FALSE(r->OpenJournalTail()) << "no file yet";
  // This call opens the store and creates the file, without which the tail could not be opened
  // above.
  auto v1 = r->ExternalVersion();
  ASSERT_TRUE(v1) << v1.error().text();
  auto tail = r->OpenJournalTail();
  ASSERT_TRUE(tail) << tail.error().text();
  ASSERT_TRUE((*tail)->Poll(10));  // positions at the newest row

  auto other = Open();  // as a second process would hold the file
  ASSERT_TRUE(other->Upkeep().AddUpkeepRows({{JournalUTC(10, 0), "m", {1, 0, 0, 0}}}, Time{}));
  auto v2 = r->ExternalVersion();
  ASSERT_TRUE(v2);
  // Versions are compared for being different, not for order: a change is the signal.
  EXPECT_NE(*v1, *v2);
  EXPECT_EQ(*r->ExternalVersion(), *v2) << "steady while nobody else writes";

  // The first poll had set the position, so this one returns just the other handle's row.
  auto batch = (*tail)->Poll(10);
  ASSERT_TRUE(batch) << batch.error().text();
  ASSERT_EQ(batch->rows.size(), 1u);
  EXPECT_EQ(batch->rows[0].kind, "registry.upkeep");
}

}  // namespace
}  // namespace kesh::registry
