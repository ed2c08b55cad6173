// A read-only snapshot of the registry is taken while another process holds
// the file: its write lock mid-transaction (the daemon writing), or the
// exclusive lock a closing last connection takes to clean up the log. The
// read waits or reads past it and never reports a healthy registry as
// unreadable. Each hold is ordered by pipes between the two processes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/sync/mutex.h"
#include "registry/store.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

// A registry with one session, closed again.
void OneSession(const std::string& state) {
  auto r = Registry::New(state);
  ASSERT_TRUE(r->Model().Update([](State& s) {
    Session fresh;
    fresh.ID = "ses_committed";
    fresh.Provenance = "observed";
    s.PutSession(fresh);
    s.TouchRow(fresh.ID);
  }));
  ASSERT_TRUE(r->Close());
}

// A child that runs hold, writes one byte to say it holds, waits for one
// byte back, and lets go as hold's return does. The parent's side.
class Holder {
 public:
  explicit Holder(const std::function<int(const std::function<void()>& held)>& hold) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up_[0]);
      ::close(down_[1]);
      const int rc = hold([this] {
        char b = 'h';
        (void)!::write(up_[1], &b, 1);
        (void)!::read(down_[0], &b, 1);
      });
      ::_exit(rc);
    }
    ::close(up_[1]);
    ::close(down_[0]);
  }
  ~Holder() {
    Release();
    if (pid_ > 0) (void)Wait();
  }
  // Whether the child says it holds.
  bool Holding() {
    char b = 0;
    return pid_ > 0 && ::read(up_[0], &b, 1) == 1;
  }
  void Release() {
    if (down_[1] < 0) return;
    char b = 'g';
    (void)!::write(down_[1], &b, 1);
    ::close(down_[1]);
    down_[1] = -1;
  }
  // The child's exit code, or -1.
  int Wait() {
    int st = 0;
    const pid_t p = std::exchange(pid_, -1);
    if (p <= 0 || ::waitpid(p, &st, 0) != p || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  }

 private:
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(RegistryReadBesideWriter, ReadsTheCommittedStateWhileAnotherProcessHoldsTheWriteLock) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  OneSession(state);
  Holder writer([&](const std::function<void()>& held) {
    auto r = Registry::New(state);
    Status st = r->WithStore([&](store::Db& db) -> Status {
      KESH_ASSIGN_OR_RETURN(store::Tx tx, db.BeginImmediate());
      KESH_TRY(db.Exec("UPDATE sessions SET provenance = 'uncommitted'"));
      held();
      return tx.Commit();
    });
    return st ? 0 : 1;
  });
  ASSERT_TRUE(writer.Holding());
  Result<std::shared_ptr<const State>> read = Registry::ReadSnapshotOfChecked(state);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ((*read)->Sessions.size(), 1u);
  EXPECT_EQ((*read)->FindSession("ses_committed")->Provenance, "observed");
  writer.Release();
  ASSERT_EQ(writer.Wait(), 0);
  read = Registry::ReadSnapshotOfChecked(state);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->FindSession("ses_committed")->Provenance, "uncommitted");
}

// The lock bytes SQLite's unix locking uses for a database file: the pending
// byte, the reserved byte and the shared range. Held for writing, they are
// the exclusive lock a last connection takes while it folds the log back
// into the file and removes it.
constexpr off_t kLockBytes = 0x40000000;
constexpr off_t kLockLength = 512;

// While it lives, this process's default file system layer is the usual
// one but for its sleep, which says that a connection met a lock it waits
// out (SQLite's busy wait sleeps through it): a test learns that a read has
// met the lock without timing anything.
class BusyWaits {
 public:
  BusyWaits() {
    real_ = sqlite3_vfs_find(nullptr);
    layer_ = *real_;
    layer_.zName = "kesh-test-busy-waits";
    layer_.pNext = nullptr;
    layer_.xSleep = [](sqlite3_vfs*, int us) {
      {
        MutexLock lock(self_->mu_);
        ++self_->sleeps_;
        self_->cv_.NotifyAll();
      }
      return self_->real_->xSleep(self_->real_, us);
    };
    self_ = this;
    registered_ = sqlite3_vfs_register(&layer_, 1) == SQLITE_OK;
  }
  ~BusyWaits() {
    if (registered_) {
      sqlite3_vfs_unregister(&layer_);
      sqlite3_vfs_register(real_, 1);
    }
    self_ = nullptr;
  }
  BusyWaits(const BusyWaits&) = delete;
  BusyWaits& operator=(const BusyWaits&) = delete;

  bool registered() const { return registered_; }
  // Once the reader ends, the waits told so far are all there are.
  void ReaderDone() {
    MutexLock lock(mu_);
    done_ = true;
    cv_.NotifyAll();
  }
  // Blocks until a connection sleeps in a busy wait or the reader ends;
  // whether one slept.
  bool AwaitWaitOrEnd() {
    MutexLock lock(mu_);
    while (sleeps_ == 0 && !done_) cv_.Wait(mu_);
    return sleeps_ > 0;
  }

 private:
  static inline BusyWaits* self_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs layer_{};
  bool registered_ = false;
  Mutex mu_;
  CondVar cv_;
  int sleeps_ KESH_GUARDED_BY(mu_) = 0;
  bool done_ KESH_GUARDED_BY(mu_) = false;
};

TEST(RegistryReadBesideWriter, WaitsOutAnotherProcesssExclusiveLock) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  OneSession(state);
  const std::string db = state + "/registry.db";
  Holder closing([&](const std::function<void()>& held) {
    const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBytes;
    fl.l_len = kLockLength;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) return 1;
    held();
    return 0;  // the exit lets go of the lock
  });
  ASSERT_TRUE(closing.Holding());
  BusyWaits waits;
  ASSERT_TRUE(waits.registered());
  Result<std::shared_ptr<const State>> read = Fail(Code::kInternal, "not read");
  std::thread reader([&] {
    read = Registry::ReadSnapshotOfChecked(state);
    waits.ReaderDone();
  });
  // The lock goes only once the reader has met it and waits.
  const bool met = waits.AwaitWaitOrEnd();
  closing.Release();
  reader.join();
  ASSERT_EQ(closing.Wait(), 0);
  EXPECT_TRUE(met) << "the read came back while the exclusive lock was held";
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->Sessions.size(), 1u);
}

// Before its first store a folder may hold only the old single-file
// registry, which a reader shows as it is. One the reader cannot read is
// not an empty registry: the checked read says why instead.
TEST(RegistryReadBesideWriter, AnUnreadableOldFileIsNoEmptyRegistry) {
  testing::TempDir tmp;
  const std::string state = tmp.Sub("state");
  testing::WriteFile(state + "/registry.json",
                     R"({"agents": {"agt_l": {"id": "agt_l", "name": "l"}}})");
  Result<std::shared_ptr<const State>> read = Registry::ReadSnapshotOfChecked(state);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)->Agents.count("agt_l"), 1u);
  EXPECT_FALSE(testutil::Exists(state + "/registry.db"));  // the reader made no store

  // A folder where the file should be: there, but not readable as one.
  ASSERT_EQ(::unlink((state + "/registry.json").c_str()), 0);
  ASSERT_EQ(::mkdir((state + "/registry.json").c_str(), 0700), 0);
  read = Registry::ReadSnapshotOfChecked(state);
  ASSERT_FALSE(read) << "read " << (*read)->Agents.size() << " agents";
  EXPECT_NE(read.error().text().find("registry.json"), std::string::npos) << read.error().text();
}

}  // namespace
}  // namespace kesh::registry
