// A read-only snapshot of the registry is taken while another process holds
// the file: its write lock mid-transaction (the daemon writing), or the
// exclusive lock a closing last connection takes to clean up the log. The
// read waits or reads past it and never reports a healthy registry as
// unreadable. Each hold is ordered by pipes between the two processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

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
  Result<std::shared_ptr<const State>> read = Fail(Code::kInternal, "not read");
  std::thread reader([&] { read = Registry::ReadSnapshotOfChecked(state); });
  // Whether the reader met the lock or not, it must come back with the rows.
  closing.Release();
  reader.join();
  ASSERT_EQ(closing.Wait(), 0);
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
