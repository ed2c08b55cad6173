#include "tail/tail.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "journal/journal.h"
#include "store/db.h"
#include "testing/temp_dir.h"

namespace kesh::tail {
namespace {

using kesh::testing::TempDir;

constexpr const char* kChildStore = "KESH_TAIL_TEST_CHILD_STORE";
constexpr const char* kChildRows = "KESH_TAIL_TEST_CHILD_ROWS";

std::unique_ptr<store::Db> OpenStore(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions());
  if (!db) return nullptr;
  if (!journal::Ensure(**db)) return nullptr;
  if (!(*db)->Exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)")) return nullptr;
  return std::move(*db);
}

// n journalled writes, each its own transaction, as any store makes them.
Status Commit(store::Db& db, int n, Time at = Now()) {
  for (int i = 0; i < n; ++i) {
    journal::WriteOptions o{"work", "work.update", at, nullptr};
    KESH_TRY(journal::Write(db, o, [&]() -> Result<journal::Change> {
      KESH_TRY(db.Run("INSERT INTO t VALUES(?)", i));
      return journal::Change{};
    }));
  }
  return Ok();
}

// The helper mode: the test binary re-executed to write from another process.
int RunChild(const char* path) {
  journal::SetWriter("cli");
  auto db = OpenStore(path);
  if (!db) return 2;
  const char* rows = std::getenv(kChildRows);
  return Commit(*db, rows ? std::atoi(rows) : 1) ? 0 : 3;
}

int SpawnChild(const std::string& path, int rows) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kChildStore, path.c_str(), 1);
    setenv(kChildRows, std::to_string(rows).c_str(), 1);
    execl("/proc/self/exe", "kesh_tail_test", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<Tail> MustTail(const std::string& path) {
  auto t = OpenTail(path);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return t ? std::move(*t) : nullptr;
}

Batch MustPoll(Tail& t, int limit) {
  auto b = t.Poll(limit);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  return b ? std::move(*b) : Batch{};
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Sub("work.db");
    db_ = OpenStore(path_);
    ASSERT_TRUE(db_);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<store::Db> db_;
};

TEST_F(TailTest, SeesExactlyTheRowsAnotherProcessCommitted) {
  ASSERT_TRUE(Commit(*db_, 3));
  auto t = MustTail(path_);
  ASSERT_TRUE(t);
  Batch first = MustPoll(*t, 256);
  EXPECT_TRUE(first.rows.empty());
  EXPECT_EQ(t->Seq(), 3);

  ASSERT_EQ(SpawnChild(path_, 4), 0);
  Batch b = MustPoll(*t, 256);
  ASSERT_EQ(b.rows.size(), 4u);
  for (size_t i = 0; i < b.rows.size(); ++i) {
    EXPECT_EQ(b.rows[i].seq, static_cast<int64_t>(4 + i));
    EXPECT_EQ(b.rows[i].by, "cli");
    EXPECT_EQ(b.rows[i].kind, "work.update");
  }
  EXPECT_FALSE(b.more);
  EXPECT_EQ(b.resync, "");
  EXPECT_EQ(t->Seq(), 7);

  // Idle: one data_version read and nothing else, poll after poll.
  std::vector<std::string> seen;
  t->SetTraceForTesting([&](std::string_view sql) { seen.emplace_back(sql); });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(MustPoll(*t, 256).rows.empty());
  EXPECT_EQ(seen, std::vector<std::string>(3, "PRAGMA data_version"));

  // A write by this process's own store connection is another connection too.
  seen.clear();
  ASSERT_TRUE(Commit(*db_, 1));
  EXPECT_EQ(MustPoll(*t, 256).rows.size(), 1u);
  EXPECT_GT(seen.size(), 1u);
}

// After its own commit a caller polls without the change check before the
// read: the counter is read inside it, so the polls after still know when
// nothing moved and when something did.
TEST_F(TailTest, PollAfterOwnCommitReadsTheCounterInsideTheRead) {
  auto t = MustTail(path_);
  ASSERT_TRUE(t);
  auto first = t->PollMoved(256);  // not positioned yet: as Poll
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->rows.empty());
  std::vector<std::string> seen;
  t->SetTraceForTesting([&](std::string_view sql) { seen.emplace_back(sql); });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(Commit(*db_, round));
    seen.clear();
    auto b = t->PollMoved(256);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->rows.size(), static_cast<size_t>(round));
    EXPECT_EQ(t->Seq(), round == 1 ? 1 : 3);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "BEGIN");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PRAGMA data_version"), 1);
    seen.clear();
    EXPECT_TRUE(MustPoll(*t, 256).rows.empty());
    EXPECT_EQ(seen, std::vector<std::string>{"PRAGMA data_version"});
  }
  // A commit after the moved poll is not taken for the one it read.
  ASSERT_TRUE(Commit(*db_, 1));
  EXPECT_EQ(MustPoll(*t, 256).rows.size(), 1u);
}

TEST_F(TailTest, StartsAtTheEndUnlessStartAtCameFirst) {
  ASSERT_TRUE(Commit(*db_, 40));
  auto at_end = MustTail(path_);
  EXPECT_TRUE(MustPoll(*at_end, 256).rows.empty());
  EXPECT_EQ(at_end->Seq(), 40);
  at_end->StartAt(0);  // too late: changes nothing
  EXPECT_EQ(at_end->Seq(), 40);
  EXPECT_TRUE(MustPoll(*at_end, 256).rows.empty());

  auto from_start = MustTail(path_);
  from_start->StartAt(0);
  Batch b = MustPoll(*from_start, 40);
  ASSERT_EQ(b.rows.size(), 40u);
  EXPECT_EQ(b.rows.front().seq, 1);
  EXPECT_EQ(b.resync, "");
}

TEST_F(TailTest, FullBatchesSayMoreAndAreReadOnWithoutNewCommits) {
  auto t = MustTail(path_);
  MustPoll(*t, 10);
  ASSERT_TRUE(Commit(*db_, 25));
  // Asking for no rows reads none and must not hide the rest.
  EXPECT_TRUE(MustPoll(*t, 0).rows.empty());
  struct Want {
    size_t rows;
    bool more;
  };
  for (Want w : {Want{10, true}, Want{10, true}, Want{5, false}, Want{0, false}}) {
    Batch b = MustPoll(*t, 10);
    EXPECT_EQ(b.rows.size(), w.rows);
    EXPECT_EQ(b.more, w.more);
  }
  EXPECT_EQ(t->Seq(), 25);
}

TEST_F(TailTest, PruningUnderALaggingTailGivesBehind) {
  const Time old = Now() - 40 * 24 * kHour;
  ASSERT_TRUE(Commit(*db_, 5, old));
  auto t = MustTail(path_);
  MustPoll(*t, 256);  // at 5
  ASSERT_TRUE(Commit(*db_, 5, old));
  ASSERT_EQ(*journal::Prune(*db_, Now(), "work.pruned"), 9);  // keeps 10, adds 11

  Batch b = MustPoll(*t, 256);
  EXPECT_EQ(b.resync, "behind");
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_EQ(b.rows[0].seq, 10);
  EXPECT_EQ(b.rows[1].kind, "work.pruned");
  EXPECT_EQ(MustPoll(*t, 256).resync, "");
}

TEST_F(TailTest, ReplacedFileGivesOneResync) {
  ASSERT_TRUE(Commit(*db_, 3));
  auto t = MustTail(path_);
  MustPoll(*t, 256);

  const std::string other = dir_.Sub("new.db");
  {
    auto db = OpenStore(other);
    ASSERT_TRUE(db);
    ASSERT_TRUE(Commit(*db, 8));
  }  // closed: its log is checkpointed into the file before it moves
  db_.reset();
  std::filesystem::remove(path_ + "-wal");
  std::filesystem::remove(path_ + "-shm");
  std::filesystem::rename(other, path_);
  // A writer on the new file, whose log and index now carry the old names.
  auto writer = OpenStore(path_);
  ASSERT_TRUE(writer);

  Batch b = MustPoll(*t, 256);
  EXPECT_EQ(b.resync, "replaced");
  EXPECT_TRUE(b.rows.empty());
  EXPECT_EQ(t->Seq(), 8);
  Batch next = MustPoll(*t, 256);
  EXPECT_EQ(next.resync, "");
  EXPECT_TRUE(next.rows.empty());

  // Dropping the connection to the old file left the new file's log alone
  // (it carries the same name), so the tail and later connections agree.
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
  ASSERT_TRUE(Commit(*writer, 1));
  Batch after = MustPoll(*t, 256);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(after.rows[0].seq, 9);
  auto late = OpenStore(path_);
  ASSERT_TRUE(late);
  EXPECT_EQ(*journal::Last(*late), 9);
}

TEST_F(TailTest, FailedReopenKeepsFollowingTheOldFile) {
  ASSERT_TRUE(Commit(*db_, 2));
  auto t = MustTail(path_);
  MustPoll(*t, 256);

  // Something that cannot be opened as a database takes the file's place.
  const std::string aside = dir_.Sub("aside.db");
  std::filesystem::rename(path_, aside);
  std::filesystem::create_directory(path_);
  auto failed = t->Poll(256);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text().find("journal: opening a tail on " + path_), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(t->Seq(), 2);

  // The old file is still followed through the open connection.
  ASSERT_TRUE(Commit(*db_, 1));
  std::filesystem::remove(path_);
  std::filesystem::rename(aside, path_);
  Batch b = MustPoll(*t, 256);
  EXPECT_EQ(b.resync, "");
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0].seq, 3);
}

TEST(Tail, MissingFileIsErrNoFileAndNothingIsCreated) {
  TempDir dir;
  const std::string path = dir.Sub("registry.db");
  auto t = OpenTail(path);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), kErrNoFile));
  EXPECT_EQ(t.error().text(), "journal: no store file to tail: " + path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Tail, StoreWithoutAJournalYetReadsAsEmpty) {
  TempDir dir;
  const std::string path = dir.Sub("old.db");
  {
    auto db = store::Db::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("CREATE TABLE entries(k)"));
  }
  auto t = MustTail(path);
  t->StartAt(0);
  Batch b = MustPoll(*t, 256);
  EXPECT_TRUE(b.rows.empty());
  EXPECT_EQ(t->Seq(), 0);
}

TEST(Tail, ClosedTailRefusesToPoll) {
  TempDir dir;
  auto db = OpenStore(dir.Sub("w.db"));
  auto t = MustTail(dir.Sub("w.db"));
  ASSERT_TRUE(t->Close());
  auto b = t->Poll(10);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code(), Code::kFailedPrecondition);
}

}  // namespace
}  // namespace kesh::tail

int main(int argc, char** argv) {
  if (const char* path = std::getenv(kesh::tail::kChildStore)) return kesh::tail::RunChild(path);
  // As in every test binary's main: a write to a closed peer fails alone.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
