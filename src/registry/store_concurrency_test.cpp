#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/store.h"
#include "registry/testing/store_util.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::At;
using testutil::Exists;

// Writers and readers of one handle from many threads: every write lands,
// and every published state a reader holds stays as it was handed out.
TEST(RegistryConcurrency, OneHandleServesManyThreads) {
  testing::TempDir tmp;
  auto r = Registry::New(tmp.Sub("state"));
  constexpr int kWriters = 4, kWrites = 15;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "ses_t" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        Status st = r->Model().Update([&](State& s) {
          Session* have = s.EditSession(id);
          if (!have) {
            Session fresh;
            fresh.ID = id;
            fresh.Provenance = "observed";
            have = s.PutSession(fresh);
          }
          have->Rare.Edit().PendingBriefs.push_back("b" + std::to_string(i));
          s.TouchRow(id);
          s.TouchBriefs(id);
          s.MarksComplete();
        });
        if (!st) failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto snap = r->Model().Snapshot();
        size_t before = 0;
        for (const auto& [id, s] : snap->Sessions) before += s->Rare->PendingBriefs.size();
        std::this_thread::yield();
        size_t after = 0;
        for (const auto& [id, s] : snap->Sessions) after += s->Rare->PendingBriefs.size();
        if (before != after) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  auto snap = Registry::New(tmp.Sub("state"))->Model().Snapshot();
  ASSERT_EQ(snap->Sessions.size(), static_cast<size_t>(kWriters));
  for (const auto& [id, s] : snap->Sessions) EXPECT_EQ(s->Rare->PendingBriefs.size(), size_t{kWrites}) << id;
}

// Two handles (two connections, as two processes would hold) open a new
// store beside a legacy file at once: one imports it, the other adopts the
// result, and the file is renamed aside once.
TEST(RegistryConcurrency, TwoFirstOpensImportOnce) {
  testing::TempDir tmp;
  std::string state = tmp.Sub("state");
  testing::WriteFile(state + "/registry.json",
                     R"({"agents": {"agt_l": {"id": "agt_l", "name": "l"}}})");
  std::shared_ptr<const State> seen[2];
  Status status[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = Registry::New(state);
      auto snap = r->Model().SnapshotChecked();
      seen[i] = snap.state;
      status[i] = snap.status;
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(status[i]) << status[i].error().text();
    EXPECT_EQ(seen[i]->Agents.count("agt_l"), 1u);
  }
  EXPECT_FALSE(Exists(state + "/registry.json"));
  EXPECT_TRUE(Exists(state + "/registry.json.premigration"));
}

}  // namespace
// Whether some other process holds a lock on the byte range SQLite takes
// for a connection's shared lock on path: asked from a child, so the
// parent's own locks count.
bool ParentHoldsSharedLock(const std::string& path) {
  pid_t kid = ::fork();
  if (kid < 0) return false;
  if (kid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000002;  // the shared-lock bytes, past the pending byte
    fl.l_len = 510;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? 0 : 1);
  }
  int st = 0;
  return ::waitpid(kid, &st, 0) == kid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A second handle opening the store in the daemon's process must not drop
// the lock the first one's connection holds: without it another process
// closing its own connection deletes the write-ahead log the first still
// writes to, and every later write is lost to all other readers.
TEST(RegistryConcurrency, AnotherHandleOpeningKeepsALiveConnectionsLock) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  auto live = Registry::New(state);
  ASSERT_TRUE(live->Model().Update([](State& s) {
    Session fresh;
    fresh.ID = "ses_first";
    fresh.Provenance = "observed";
    s.PutSession(fresh);
    s.TouchRow(fresh.ID);
  }));
  const std::string db = state + "/registry.db";
  ASSERT_TRUE(ParentHoldsSharedLock(db));
  ASSERT_EQ(Registry::ReadSnapshotOf(state)->Sessions.size(), 1u);  // a second handle opens
  EXPECT_TRUE(ParentHoldsSharedLock(db));
  ASSERT_EQ(Registry::New(state)->Model().Snapshot()->Sessions.size(), 1u);
  EXPECT_TRUE(ParentHoldsSharedLock(db));
}

// A registry that cannot be read is not an empty one: a caller checking who
// is declared must not hear "nobody". A folder without one reads empty.
TEST(RegistryRead, ACheckedReadTellsAnUnreadableRegistryFromAMissingOne) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  Result<std::shared_ptr<const State>> none = Registry::ReadSnapshotOfChecked(state);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE((*none)->Agents.empty());

  auto live = Registry::New(state);
  ASSERT_TRUE(live->Model().Update([](State& s) {
    Session fresh;
    fresh.ID = "ses_first";
    fresh.Provenance = "observed";
    s.PutSession(fresh);
    s.TouchRow(fresh.ID);
  }));
  ASSERT_TRUE(live->Close());
  Result<std::shared_ptr<const State>> read = Registry::ReadSnapshotOfChecked(state);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->Sessions.size(), 1u);

  testing::WriteFile(state + "/registry.db", std::string(8192, 'x'));
  ::unlink((state + "/registry.db-wal").c_str());
  ::unlink((state + "/registry.db-shm").c_str());
  Result<std::shared_ptr<const State>> broken = Registry::ReadSnapshotOfChecked(state);
  EXPECT_FALSE(broken);
  EXPECT_TRUE(Registry::ReadSnapshotOf(state)->Sessions.empty());  // the unchecked read hides it
}

}  // namespace kesh::registry
