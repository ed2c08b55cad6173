/*
 * Checks the schema against a recorded copy of sqlite_master, kRegistrySchemaV2, in two
 * directions. A new file opened through the registry must match the recording row for row, root
 * pages included. A file built by hand from the recorded statements must come through an open with
 * its rows intact and end with the same layout, also when its judgements' table lacks the last
 * three columns. Both tests open the file through the registry first and then read it back through
 * a raw handle.
 */
#include "topics/scratchpad/tables/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/tables/testdata/registry_schema_v2.h"

namespace kesh::topics::scratchpad {
namespace {

namespace testutil = registry::testutil;
using testdata::kRegistrySchemaV2;

// One sqlite_master row. sql is optional because SQLite stores NULL there for the indexes it makes
// itself for a PRIMARY KEY, and that must compare unlike a text.
struct Row {
  std::string type, name, tbl_name;
  int64_t rootpage = 0;
  std::optional<std::string> sql;
  bool operator==(const Row&) const = default;
};

// GoogleTest prints a Row with this when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.type << " " << r.name << " on " << r.tbl_name << " page " << r.rootpage << ": "
            << r.sql.value_or("(none)");
}

// Every row of sqlite_master in the order it was written.
std::vector<Row> Master(store::Db& db) {
  std::vector<Row> out;
  auto st = db.PrepareUncached(
      "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid");
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return out;
  while (true) {
    auto more = st->Step();
    EXPECT_TRUE(more) << more.error().text();
    // Ends the loop on an error as well as after the last row; the rows read so far are still
    // returned, with the failure already reported.
    if (!more || !*more) break;
    out.push_back({st->Text(0), st->Text(1), st->Text(2), st->Int64(3),
                   st->IsNull(4) ? std::nullopt : std::optional<std::string>(st->Text(4))});
  }
  return out;
}

std::vector<Row> Fixture() {
  std::vector<Row> out;
  for (const auto& r : kRegistrySchemaV2)
    out.push_back({r.type, r.name, r.tbl_name, r.rootpage,
                   r.sql ? std::optional<std::string>(r.sql) : std::nullopt});
  return out;
}

// The rows without their pages: what a file made statement by statement
// by another hand holds, wherever SQLite put each table.
std::vector<Row> Unpaged(std::vector<Row> rows) {
  // Sets the pages to one value on both sides of a comparison, so that operator== can still be
  // used.
  for (Row& r : rows) r.rootpage = 0;
  return rows;
}

class ScratchpadSchemaTest : public testutil::StoreTest {
 protected:
  // The schema has to be in families_ before the first Open, hence the constructor.
  ScratchpadSchemaTest() : StoreTest("state") { families_ = {ScratchpadSchema()}; }

  // Opens the file through a writable handle, as the daemon does.
  void OpenOnce() {
    auto r = Open();
    ASSERT_TRUE(r->LastJournalSeq());
    ASSERT_TRUE(r->Close());
  }
};

// Moving a statement within the schema's lists changes row order and root pages, so this test
// fails even when the tables themselves are the same.
TEST_F(ScratchpadSchemaTest, ANewFileIsLaidOutAsTheRegistryLaidItOutBefore) {
  OpenOnce();
  auto raw = Raw();
  ASSERT_TRUE(raw);
  const std::vector<Row> got = Master(*raw);
  const std::vector<Row> want = Fixture();
  // The sizes are asserted first, since the loop below indexes got by want's length.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i + 1;
}

TEST_F(ScratchpadSchemaTest, AFileTheRegistryMadeBeforeOpensUnchanged) {
  struct Case {
    const char* name;
    // The judgements' table as that file holds it; null: as in the fixture.
    const char* judgements;
  };
  const Case cases[] = {
      {"as the last build left it", nullptr},
      // A file from before the judgements' later columns: the open adds
      // them, and the table's text ends as a new file's does.
      {"before the judgements' sentence, instructions and acts",
       "CREATE TABLE scratchpad_judgements (\n"
       "  input_sha TEXT PRIMARY KEY,\n"
       "  repo_key TEXT NOT NULL DEFAULT '',\n"
       "  fingerprint TEXT NOT NULL DEFAULT '',\n"
       "  day TEXT NOT NULL,\n"
       "  at TEXT NOT NULL,\n"
       "  model TEXT NOT NULL DEFAULT '',\n"
       "  kind TEXT NOT NULL DEFAULT '',\n"
       "  task TEXT NOT NULL DEFAULT '',\n"
       "  kept_by TEXT NOT NULL DEFAULT '',\n"
       "  confidence TEXT NOT NULL DEFAULT '',\n"
       "  failed INTEGER NOT NULL DEFAULT 0,\n"
       "  reason TEXT NOT NULL DEFAULT '',\n"
       "  not_worth INTEGER NOT NULL DEFAULT 0,\n"
       "  first_build INTEGER NOT NULL DEFAULT 0\n"
       ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A fresh directory for each case, so that the second does not find the file of the first.
    state_ = dir.Sub("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    {
      auto raw = Raw();
      ASSERT_TRUE(raw);
      for (const auto& r : kRegistrySchemaV2) {
        // Skips what SQLite makes by itself: the automatic indexes have no SQL to run, and names
        // starting with sqlite_ are reserved, so creating sqlite_sequence by hand would fail.
        if (r.sql == nullptr || std::string_view(r.name) == "sqlite_sequence") continue;
        const bool judgements = std::string_view(r.name) == "scratchpad_judgements";
        ASSERT_TRUE(raw->Exec(judgements && c.judgements ? c.judgements : r.sql)) << r.name;
      }
      // The judgement names just the columns that have no default, so the same INSERT fits both
      // shapes of the table.
      ASSERT_TRUE(raw->Exec(
          "INSERT INTO schema_version VALUES (1, '2026-01-01T00:00:00Z'), "
          "(2, '2026-01-01T00:00:00Z');"
          "INSERT INTO meta VALUES ('state_version', '2'), "
          "('imported', '2026-01-01T00:00:00Z');"
          "INSERT INTO scratchpad_marks (fingerprint, repo_key, kind, at) "
          "VALUES ('fp', 'remote:x', 'kept', '2026-01-01T00:00:00Z');"
          "INSERT INTO scratchpad_judgements (input_sha, day, at) VALUES ('sha', 'd', 'a')"));
    }
    std::vector<Row> before;
    {
      auto raw = Raw();
      before = Master(*raw);
    }
    OpenOnce();
    auto raw = Raw();
    const std::vector<Row> after = Master(*raw);
    // Compared with pages, but just where the open has nothing to add: in the other case ALTER
    // TABLE rewrites the table's stored text.
    if (c.judgements == nullptr) {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(Unpaged(after), Unpaged(Fixture()));
    EXPECT_EQ(testutil::Count(*raw, "SELECT COUNT(*) FROM scratchpad_marks WHERE kind = 'kept'"),
              1);
    // The row was inserted before the open, so in the second case this shows that the added
    // columns read as their default and not as NULL.
    EXPECT_EQ(testutil::Count(*raw, "SELECT COUNT(*) FROM scratchpad_judgements WHERE "
                                    "sentence = '' AND acts = ''"),
              1);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad
