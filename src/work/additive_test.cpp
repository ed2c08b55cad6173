/*
 * Checks that opening a store brings older additive tables up to the current format, and pins
 * several small lookup and matching helpers. The upgrade tests plant an old file through a raw
 * connection, open it with a replaceable marker reader, and compare the resulting columns and
 * rows. Reopening the same file must change nothing. The remaining tests cover meta lookups, the
 * refusal for missing tables, and the word tables and key patterns.
 */
#include "work/core/additive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/internal.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/schema_golden.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

using kesh::testing::TempDir;
using testdata::Column;

// A file whose additive tables an older build made: mirror_repos without
// its targets (and with the legacy poll column), issue_cache without the
// later columns, a comment queued without its repository.
void PlantOlderAdditions(const std::string& path) {
  testdata::BuildAtVersion(path, 16);
  auto db = testdata::RawConn(path);
  ASSERT_TRUE(db);
  // The rows are contrasts for the upgrade. remote:a has poll state and targets itself, remote:b
  // has an empty etag and a zero cursor, and remote:c has an etag but polls another target. The
  // issue bodies carry a marker with a repository, a marker without one, and no marker.
  ASSERT_TRUE(db->Exec(R"(
    CREATE TABLE mirror_repos (repository_key TEXT PRIMARY KEY, level TEXT NOT NULL DEFAULT '',
      file_reason TEXT NOT NULL DEFAULT '', main_checkout TEXT NOT NULL DEFAULT '', read_at TEXT NOT NULL,
      gate_reason TEXT NOT NULL DEFAULT '', gated_at TEXT, etag TEXT NOT NULL DEFAULT '',
      since TEXT NOT NULL DEFAULT '', since_cursor INTEGER NOT NULL DEFAULT 0, polled_at TEXT,
      full_read_at TEXT, full_cursor INTEGER NOT NULL DEFAULT 0, poll_error TEXT NOT NULL DEFAULT '',
      poll_error_at TEXT, poll_target_key TEXT NOT NULL DEFAULT '');
    INSERT INTO mirror_repos (repository_key, level, read_at, gate_reason, etag, since_cursor, poll_target_key)
      VALUES ('remote:a', 'issues', 'x', 'open', 'W/"e1"', 7, 'remote:a'),
             ('remote:b', 'issues', 'x', '', '', 0, 'remote:b'),
             ('remote:c', 'issues', 'x', '', 'W/"e3"', 0, 'remote:other');
    CREATE TABLE issue_cache (repository_key TEXT NOT NULL, number INTEGER NOT NULL,
      node_id TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
      state_reason TEXT NOT NULL DEFAULT '', title TEXT NOT NULL, body TEXT NOT NULL DEFAULT '',
      labels TEXT NOT NULL DEFAULT '[]', assignees TEXT NOT NULL DEFAULT '[]', author TEXT NOT NULL DEFAULT '',
      updated_at TEXT NOT NULL, seen_at TEXT NOT NULL, missing_since TEXT,
      PRIMARY KEY (repository_key, number));
    INSERT INTO issue_cache (repository_key, number, state, title, body, updated_at, seen_at)
      VALUES ('remote:a', 1, 'open', 'one', 'text <!-- kesh:task repo=remote:x -->', 'x', 'x'),
             ('remote:a', 2, 'open', 'two', 'text <!-- kesh:task -->', 'x', 'x'),
             ('remote:a', 3, 'open', 'three', 'plain text', 'x', 'x');
    INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, updated_at,
                       repository)
      VALUES ('T-1', 't', 'claude', 'me', 'ready', 's', 'x', 'x', 'remote:a');
    CREATE TABLE issue_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL REFERENCES tasks(id),
      repository_key TEXT NOT NULL, op TEXT NOT NULL, payload TEXT NOT NULL DEFAULT '{}',
      idempotency_key TEXT NOT NULL UNIQUE, tries INTEGER NOT NULL DEFAULT 0, tried_at TEXT,
      next_at TEXT NOT NULL, last_error TEXT NOT NULL DEFAULT '', parked_at TEXT, done_at TEXT,
      made_at TEXT NOT NULL);
    INSERT INTO issue_outbox (task_id, repository_key, op, payload, idempotency_key, next_at, made_at)
      VALUES ('T-1', 'remote:a', 'comment', '{"outputs":[1]}', 'k1', 'x', 'x'),
             ('T-1', 'remote:a', 'comment', 'not json', 'k2', 'x', 'x'),
             ('T-1', 'remote:a', 'comment', '{"body":"b"}', 'k3', 'x', 'x'),
             ('T-1', 'remote:a', 'close', '{"outputs":[1]}', 'k4', 'x', 'x'),
             ('T-1', 'remote:a', 'comment', '{"outputs":[],"repository":"kept"}', 'k5', 'x', 'x');
  )"));
}

// Stands in for the marker reader: it returns the text between "repo=" and the next space, so
// "repo=remote:x -->" gives "remote:x", and "-" when there is no "repo=". With no later space, end
// is npos and substr stops at the end of the body.
std::string MarkerOf(std::string_view body) {
  auto at = body.find("repo=");
  if (at == std::string_view::npos) return "-";
  auto end = body.find(' ', at);
  return std::string(body.substr(at + 5, end - at - 5));
}

TEST(WorkAdditive, OlderAdditionsAreBroughtToTheFormat) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  PlantOlderAdditions(path);
  internal::Seams seams;
  // The seam must be set before the store opens, since the repair runs during the open.
  seams.issueMarkerRepository = MarkerOf;
  auto s = internal::OpenWith(path, {}, seams);
  ASSERT_TRUE(s) << s.error().text();
  auto c = (*s)->core().conn();
  ASSERT_TRUE(c);
  store::Db& db = **c;
  // Only the repository that polled and targets itself carries its state.
  EXPECT_EQ(Column(db, "SELECT target_key, gate_reason, etag, since_cursor FROM mirror_targets ORDER BY 1"),
            std::vector<std::string>{R"(remote:a|open|W/"e1"|7)"});
  // Only the first payload changes. The others are left alone because they are not JSON, have no
  // outputs, belong to a close, or already name a repository, which must not be overwritten.
  EXPECT_EQ(Column(db, "SELECT payload FROM issue_outbox ORDER BY id"),
            (std::vector<std::string>{R"({"outputs":[1],"repository":"remote:a"})", "not json", R"({"body":"b"})",
                                      R"({"outputs":[1]})", R"({"outputs":[],"repository":"kept"})"}));
  // MarkerOf would return "-" for the third body, so its empty value shows that a body without a
  // marker does not get the reader's answer.
  EXPECT_EQ(Column(db, "SELECT number, marker_repo FROM issue_cache ORDER BY number"),
            (std::vector<std::string>{"1|remote:x", "2|-", "3|"}));
  // Every table, column and index of the format, beside the legacy poll
  // column nothing removes.
  std::vector<std::string> have = testdata::ColumnSets(testdata::SchemaDump(db));
  // The check runs one way, from the wanted format to what exists, so extra legacy columns are
  // allowed. std::binary_search relies on the list being sorted.
  for (const std::string& want : testdata::ColumnSets(testdata::kSchemaGolden)) {
    EXPECT_TRUE(std::binary_search(have.begin(), have.end(), want)) << want;
  }
  EXPECT_EQ(Column(db, "SELECT count(*) FROM sqlite_master WHERE name = 'mirror_repos_target'"),
            std::vector<std::string>{"1"});
  // A second open repeats none of it.
  const std::string rows = testdata::RowsDump(db);
  // Gives the connection back before the store is closed. The reference db was reached through
  // this lease and must not be used afterwards.
  c = store::Pool::Lease();
  ASSERT_TRUE((*s)->core().Close());
  auto again = internal::OpenWith(path, {}, seams);
  ASSERT_TRUE(again) << again.error().text();
  auto c2 = (*again)->core().conn();
  // Equal dumps mean the second open neither repeated a repair nor altered a row that the first
  // had settled.
  EXPECT_EQ(testdata::RowsDump(**c2), rows);
}

// Without a marker reader the repair waits: the column is not added, so a
// later build still fills it.
TEST(WorkAdditive, MarkerRepairWaitsForAReader) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  PlantOlderAdditions(path);
  // The opened store is a temporary that is destroyed within this statement, so the raw connection
  // below looks at the file after it is gone.
  ASSERT_TRUE(internal::OpenWith(path, {}, internal::Seams{}));
  auto db = testdata::RawConn(path);
  EXPECT_EQ(Column(*db, "SELECT count(*) FROM pragma_table_info('issue_cache') WHERE name='marker_repo'"),
            std::vector<std::string>{"0"});
}

// A missing table and a missing key both succeed with found set to false, so a caller can ask
// before the table exists. An error is left for real failures.
TEST(WorkAdditive, MetaValueOfAMissingKeyOrTable) {
  TempDir dir;
  // Opened through store::Db rather than SQLite, so the file has no work tables and the lookup
  // meets a missing meta table.
  auto bare = store::Db::Open(dir.Sub("bare.db"), store::StoreOptions());
  ASSERT_TRUE(bare);
  auto none = metaValue(**bare, "judge_passed_at");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->found);

  auto s = SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(s);
  auto c = (*s)->core().conn();
  ASSERT_TRUE((*c)->Exec("INSERT INTO meta (key, value) VALUES ('worker_slot_limit', '2')"));
  auto got = metaValue(**c, "worker_slot_limit");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->value, "2");
  EXPECT_FALSE(metaValue(**c, "strips_on")->found);
}

// A missing table or column becomes a refusal, while a locked database is a different condition
// and must come back with its own text.
TEST(WorkAdditive, NotYetOpenedTurnsOnlyMissingThingsIntoTheRefusal) {
  struct Case {
    Error in;
    bool refused;
  } cases[] = {
      {Error(Code::kInternal, "no such table: plans"), true},
      {Error(Code::kInternal, "no such column: poster_ref"), true},
      {Error(Code::kUnavailable, "database is locked"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.text());
    Error out = NotYetOpened(c.in);
    EXPECT_EQ(AsRefusal(out) != nullptr, c.refused);
    if (!c.refused) {
      EXPECT_EQ(out.text(), c.in.text());
    }
  }
}

TEST(WorkWords, PackageTables) {
  // The quoted form goes straight into SQL lists, and the placeholder form needs one mark per
  // state, four here. Adding an ended state changes both.
  EXPECT_EQ(quotedList(endedStates()), "'completed','failed','folded','declined'");
  EXPECT_EQ(endedPlaceholders(), "?,?,?,?");
  EXPECT_EQ(notATurn().size(), 11u);
  // Fatal on a wrong size, because the next lines index entries 11 and 12.
  ASSERT_EQ(askerNotATurn().size(), 13u);
  EXPECT_EQ(askerNotATurn()[11], "hold_released");
  EXPECT_EQ(askerNotATurn()[12], "lease_expired");
  // Pairs each matcher with text on either side of its limits. A step key may have 40 characters
  // but not 41, and "a\n" must fail, which a pattern that tolerates a final newline would let
  // through. "E-012" and "round-0" show that leading zeros and zero are refused, and " P-7" that
  // nothing is trimmed.
  struct Case {
    bool (*match)(std::string_view);
    const char* text;
    bool want;
  } cases[] = {
      {MatchesExplorationID, "E-12", true},    {MatchesExplorationID, "E-012", false},
      {MatchesRoundKey, "round-3-pr", true},   {MatchesRoundKey, "round-0", false},
      {MatchesStepKey, "build-it", true},      {MatchesStepKey, "-x", false},
      {MatchesStepKey, "a2345678901234567890123456789012345678901", false},
      {MatchesStepKey, "a234567890123456789012345678901234567890", true},
      {MatchesStepKey, "7", true},             {MatchesStepKey, "", false},
      {MatchesStepKey, "Build", false},        {MatchesStepKey, "a_b", false},
      {MatchesStepKey, "a-", true},            {MatchesStepKey, "a\n", false},
      {MatchesBranchName, "feat/x-1.2", true}, {MatchesBranchName, ".hidden", false},
      {MatchesPlanID, "P-7", true},            {MatchesPlanID, " P-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.match(c.text), c.want);
  }
}

}  // namespace
}  // namespace kesh::work
