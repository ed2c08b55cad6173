/*
 * Runs the row-reading templates against a small SQLite table and checks the values read, the rows
 * visited and the wording of errors. The table has one full row, one that is NULL in all columns
 * but its id, and one with a negative number, a zero and text that is no time. The tests use the
 * forms that take a Db and a Query, except one that holds its own statement. Errors from the
 * database should carry the query's prefix, while errors from a test's own row function should
 * come back unwrapped.
 */
#include "store/rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/stamp.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::TempDir;

// gtest builds a new fixture for each test, so every test starts from the same three rows in a
// file of its own.
class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open(dir_.Sub("rows.db"), StoreOptions());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(
        db_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, x REAL, at TEXT);"
                  "INSERT INTO t VALUES (1, 'one', 7, 1.5, '2026-03-04T05:06:07.000000008Z');"
                  "INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL);"
                  "INSERT INTO t VALUES (3, 'three', -2, 0, 'not a time');"));
  }

  // Declared before db_ so that it is destroyed after it: the connection is gone before the
  // directory that holds its file.
  TempDir dir_;
  std::unique_ptr<Db> db_;
};

// An optional field tells NULL from a value. The field at is a plain Time, so NULL and unreadable
// text both come out as the zero time.
struct Rec {
  int64_t id = 0;
  std::optional<std::string> name;
  std::optional<int> n;
  std::optional<double> x;
  Time at;
};

TEST_F(RowsTest, ReadColumnsTakesEachColumnByItsType) {
  std::vector<Rec> got;
  ASSERT_TRUE(EachRow(*db_, {"SELECT id, name, n, x, at FROM t ORDER BY id"}, [&](const Stmt& st) {
    Rec r;
    // The arguments must follow the order of the SELECT list, since columns are counted from 0 as
    // they are read: r.id takes column 0 and r.at column 4.
    ReadColumns(st, r.id, r.name, r.n, r.x, r.at);
    got.push_back(std::move(r));
  }));
  // This has to stop the test on a mismatch: the loop below indexes want by the same i, and a
  // fourth row would read past its end.
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    int64_t id;
    std::optional<std::string> name;
    std::optional<int> n;
    std::optional<double> x;
    Time at;
  };
  const Want want[] = {
      {1, "one", 7, 1.5, Unstamp("2026-03-04T05:06:07.000000008Z")},
      {2, std::nullopt, std::nullopt, std::nullopt, Time{}},
      {3, "three", -2, 0.0, Time{}},  // unreadable time text is the zero time
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].n, want[i].n);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].at, want[i].at);
  }
  // If both the read and Unstamp had given the zero time, row 1 would have compared equal above;
  // this rules that out.
  EXPECT_NE(got[0].at, Time{});
}

TEST_F(RowsTest, PlainColumnsReadNullAsEmptyAndBoolAsNonZero) {
  struct Case {
    int64_t id;
    std::string name;
    int64_t n;
    bool flag;
    std::string_view view;
  };
  const Case cases[] = {
      {1, "one", 7, true, "one"}, {2, "", 0, false, ""}, {3, "three", -2, true, "three"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Selecting n and name twice lets one row be read under four types. For id 3, n is -2 as an
    // integer and true as a bool.
    Result<bool> found = FirstRow(
        *db_, {"SELECT name, n, n, name FROM t WHERE id = ?"},
        [&](const Stmt& st) {
          EXPECT_EQ(Column<std::string>(st, 0), c.name);
          EXPECT_EQ(Column<int64_t>(st, 1), c.n);
          EXPECT_EQ(Column<bool>(st, 2), c.flag);
          // The view is compared here, inside the function, because it is valid only while the
          // statement stays on this row.
          EXPECT_EQ(Column<std::string_view>(st, 3), c.view);
        },
        c.id);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    // The checks above run only if there is a row, so without this line a query that found nothing
    // would pass.
    EXPECT_TRUE(*found);
  }
}

TEST_F(RowsTest, TheRowFunctionStopsTheLoopOrFailsItUnwrapped) {
  std::vector<int64_t> seen;
  ASSERT_TRUE(EachRow(*db_, {"SELECT id FROM t ORDER BY id"}, [&](const Stmt& st) {
    seen.push_back(st.Int64(0));
    // This is true for id 1 and false for id 2, which is in seen by then. EachRow takes false as a
    // normal end and returns Ok, so row 3 is not visited.
    return st.Int64(0) < 2;
  }));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));

  seen.clear();
  Status s = EachRow(*db_, {"SELECT id FROM t ORDER BY id", "store: reading t"},
                     [&](const Stmt& st) -> Status {
                       seen.push_back(st.Int64(0));
                       if (st.Int64(0) == 2) return Fail(Code::kCorruption, "row 2 is bad");
                       return Ok();
                     });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kCorruption);
  EXPECT_EQ(s.error().text(), "row 2 is bad");  // not wrapped with what
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));

  // A function that may both fail and stop: each ends the loop at its row.
  struct Case {
    std::string_view name;
    // The ids run from 1 to 3, so 0 in either field matches no row and means that the event does
    // not happen.
    int64_t stopAt, failAt;
    std::vector<int64_t> seen;
    bool fails;
  };
  const Case cases[] = {
      {"to the end", 0, 0, {1, 2, 3}, false},
      {"stops", 2, 0, {1, 2}, false},
      {"fails", 0, 1, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Status r = EachRow(*db_, {"SELECT id FROM t ORDER BY id", "store: reading t"},
                       [&](const Stmt& st) -> Result<bool> {
                         const int64_t id = st.Int64(0);
                         seen.push_back(id);
                         if (id == c.failAt) return Fail(Code::kCorruption, "row is bad");
                         // True asks for the next row: with stopAt 2, id 1 goes on and id 2 ends
                         // the loop without an error.
                         return id != c.stopAt;
                       });
    EXPECT_EQ(seen, c.seen);
    // Stopping early must still count as success, so only the case with a failAt that matches a
    // row expects an error.
    ASSERT_EQ(!r, c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error().text(), "row is bad");
    }
  }
}

// The database's own errors, at each point they can arise, carry the
// caller's words when it gives some and are left as they are when not.
TEST_F(RowsTest, DatabaseErrorsAreWrappedWithWhatAtEveryPoint) {
  struct Case {
    std::string_view name;
    std::string_view sql;
    std::string_view inner;  // a piece of SQLite's own text
  };
  // Each text fails at a different point: an unknown column when it is prepared, abs of the
  // smallest 64-bit integer when it is stepped, and a second value for a single parameter when it
  // is bound.
  const Case cases[] = {
      {"prepare", "SELECT nope FROM t", "no such column"},
      {"step", "SELECT abs(-9223372036854775807 - 1) FROM t", "integer overflow"},
      {"bind", "SELECT id FROM t WHERE id = ?", "column index out of range"},
  };
  for (const Case& c : cases) {
    for (std::string_view what : {std::string_view("store: reading t"), std::string_view()}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(what));
      int calls = 0;
      auto count = [&](const Stmt&) { ++calls; };
      // The bind case binds one value too many.
      Status each = c.name == "bind" ? EachRow(*db_, {c.sql, what}, count, 1, 2)
                                     : EachRow(*db_, {c.sql, what}, count);
      Result<bool> first = c.name == "bind" ? FirstRow(*db_, {c.sql, what}, count, 1, 2)
                                            : FirstRow(*db_, {c.sql, what}, count);
      // One counter serves both calls, so zero covers both. Even the bind case gets no row,
      // because the statement keeps the bind error and reports it at the first step.
      EXPECT_EQ(calls, 0);
      for (const Error& e : {each.error(), first.error()}) {
        EXPECT_NE(e.text().find(c.inner), std::string::npos) << e.text();
        // rfind from position 0 can match only at the start of the text: 0 means that it begins
        // with the prefix, npos that it does not.
        if (what.empty())
          EXPECT_EQ(e.text().rfind("store:", 0), std::string::npos) << e.text();
        else
          EXPECT_EQ(e.text().rfind("store: reading t: ", 0), 0u) << e.text();
      }
    }
  }
}

TEST_F(RowsTest, FirstRowSaysWhetherThereWasOne) {
  int64_t n = 0;
  Result<bool> none = FirstRow(
      *db_, {"SELECT n FROM t WHERE id = ?"}, [&](const Stmt& st) { n = st.Int64(0); }, 99);
  // A missing row is a successful false, not an error, and n keeps its value because the function
  // has no row to run on.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(n, 0);

  // Row 1 exists, so this failure is the function's own and must come back without the "store:
  // reading" prefix.
  Result<bool> bad = FirstRow(
      *db_, {"SELECT n FROM t WHERE id = ?", "store: reading"},
      [&](const Stmt&) -> Status { return Fail(Code::kInvalidArgument, "no good"); }, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no good");
}

// A vector among the binds fills as many parameters as it holds, in order,
// and the binds after it take the places after those; an uncached text runs
// the same.
TEST_F(RowsTest, AVectorBindsEachOfItsValues) {
  const std::vector<std::string> names = {"three", "one"};
  std::vector<int64_t> ids;
  // The names fill parameters 1 and 2, and the value after them fills parameter 3. With 0 there,
  // ids 1 and 3 match; with 1, only id 3 does. The number of marks in the IN list has to equal the
  // size of the vector.
  const std::string sql = "SELECT id FROM t WHERE name IN (?, ?) AND id > ? ORDER BY id";
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached);
    ids.clear();
    ASSERT_TRUE(EachRow(
        *db_, {sql, {}, cached}, [&](const Stmt& st) { ids.push_back(st.Int64(0)); }, names, 0));
    // The order comes from ORDER BY, not from the binds: "three" is bound first, yet id 1 is first
    // here.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  }
  ids.clear();
  ASSERT_TRUE(EachRow(
      *db_, {sql}, [&](const Stmt& st) { ids.push_back(st.Int64(0)); }, names, 1));
  EXPECT_EQ(ids, (std::vector<int64_t>{3}));
}

// The loop over a statement the caller holds leaves it where it stopped, so
// the caller may reset and run it again.
TEST_F(RowsTest, EachRowOverAHeldStatementRunsAgainAfterReset) {
  auto st = db_->Prepare("SELECT id FROM t WHERE id >= ? ORDER BY id");
  ASSERT_TRUE(st.has_value());
  for (int64_t from : {2, 1}) {
    SCOPED_TRACE(from);
    // The first run leaves the statement at its end, and SQLite takes new binds only after a
    // reset. Without it the second run would not start over with the new value.
    st->Reset();
    BindEach(*st, from);
    int rows = 0;
    ASSERT_TRUE(EachRow(*st, [&](const Stmt&) { ++rows; }));
    // The last id is 3, so starting from 2 gives 4 - 2 = 2 rows and starting from 1 gives 3. The
    // larger result comes second, which a leftover bind of 2 could not produce.
    EXPECT_EQ(rows, 4 - from);
  }
}

// The value forms: what each gives with rows, without a row, when the scan
// fails (its error unwrapped) and when the database fails (wrapped).
TEST_F(RowsTest, TheValueFormsGiveTheirRowsNoneOrTheError) {
  // Row 2 has no name and is left out, so from 1 the names are "one" and "three", from 2 only
  // "three", and from 4 none.
  const Query byMin{"SELECT name FROM t WHERE id >= ? AND name IS NOT NULL ORDER BY id",
                    "store: reading t"};
  auto name = [](const Stmt& st) { return st.Text(0); };
  // The scan above returns a plain string and this one a Result, so the two take different
  // branches inside FirstOf and AllOf.
  auto picky = [](const Stmt& st) -> Result<std::string> {
    if (st.TextView(0) == "three") return Fail(Code::kCorruption, "three is bad");
    return st.Text(0);
  };

  struct Case {
    std::string_view name;
    int64_t from;
    std::optional<std::string> first;  // FirstOf
    std::vector<std::string> all;      // AllOf
  };
  const Case cases[] = {
      {"rows", 1, "one", {"one", "three"}},
      {"one row", 2, "three", {"three"}},
      {"no row", 4, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> first = FirstOf<std::string>(*db_, byMin, name, c.from);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ(*first, c.first);
    Result<std::vector<std::string>> all = AllOf<std::string>(*db_, byMin, name, c.from);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(*all, c.all);
    // With no scan given, column 0 is read directly. That is the column name reads, so the answer
    // must equal FirstOf's.
    Result<std::optional<std::string>> value = FirstValue<std::string>(*db_, byMin, c.from);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, c.first);
    Result<bool> has = HasRow(*db_, byMin, c.from);
    ASSERT_TRUE(has.has_value()) << has.error().text();
    EXPECT_EQ(*has, c.first.has_value());
  }

  // The scan's error stops the read where it arose and is not wrapped.
  Result<std::optional<std::string>> firstBad = FirstOf<std::string>(*db_, byMin, picky, 2);
  // From 1 the scan accepts "one" and then fails on "three". The caller gets the error alone,
  // without the row already read.
  Result<std::vector<std::string>> allBad = AllOf<std::string>(*db_, byMin, picky, 1);
  for (const Error& e : {firstBad.error(), allBad.error()}) {
    EXPECT_EQ(e.code(), Code::kCorruption);
    EXPECT_EQ(e.text(), "three is bad");
  }
  // A scan that fails on no row is never called without one.
  EXPECT_EQ(*FirstOf<std::string>(*db_, byMin, picky, 4), std::nullopt);

  // The unknown column fails at prepare, so each form meets the error before its scan could run.
  const Query broken{"SELECT nope FROM t WHERE id >= ?", "store: reading t"};
  std::vector<Error> errors = {FirstOf<std::string>(*db_, broken, name, 1).error(),
                               AllOf<std::string>(*db_, broken, name, 1).error(),
                               FirstValue<int64_t>(*db_, broken, 1).error(),
                               HasRow(*db_, broken, 1).error()};
  for (const Error& e : errors) {
    EXPECT_EQ(e.text().rfind("store: reading t: ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find("no such column"), std::string::npos) << e.text();
  }
}

// A value read by FirstValue takes its column's type, NULL included.
TEST_F(RowsTest, FirstValueReadsTheFirstColumnByItsType) {
  // The leading * opens the Result and leaves the optional that says whether there was a row.
  EXPECT_EQ(*FirstValue<int64_t>(*db_, {"SELECT n FROM t WHERE id = ?"}, 3),
            std::optional<int64_t>(-2));
  // The outer optional is set because row 2 exists, and the inner one is empty because its n is
  // NULL. Read as a plain int64_t, the same row would give 0.
  EXPECT_EQ(*FirstValue<std::optional<int64_t>>(*db_, {"SELECT n FROM t WHERE id = ?"}, 2),
            std::optional<std::optional<int64_t>>(std::in_place,
                                                  std::nullopt));  // a row whose value is NULL
  EXPECT_EQ(*FirstValue<Time>(*db_, {"SELECT at FROM t WHERE id = ?"}, 1),
            std::optional<Time>(Unstamp("2026-03-04T05:06:07.000000008Z")));
  // Row 1 has n = 7, and any non-zero number reads as true.
  EXPECT_EQ(*FirstValue<bool>(*db_, {"SELECT n FROM t WHERE id = ?"}, 1),
            std::optional<bool>(true));
}

}  // namespace
}  // namespace kesh::store
