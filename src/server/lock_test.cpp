/*
 * Exercises the claim, the lifeline and the socket wait with real files, processes, pipes and
 * sockets. Most claims are made and contested within the test process, which works because each
 * open gets its own flock. The ClaimForDaemon waiting tests fork a HolderChild instead, so that
 * the holder has a pid of its own and can leave while the claim is waiting.
 */
#include "server/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "server/testing/util.h"
#include "testing/temp_dir.h"

namespace kesh::server {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Polls every 20 ms instead of the default 400, so a waiting claim notices a released lock soon.
ClaimSettings Fast() { return ClaimSettings{20 * kMillisecond}; }

TEST(ClaimStateDir, HoldsTheLockAndRecordsThePid) {
  TempDir dir;
  std::string state = dir.Sub("state");
  Claimed c = ClaimStateDir(state, Duration::zero(), Fast());
  ASSERT_TRUE(c.held) << c.unenforceable;
  EXPECT_EQ(c.path, state + "/kesh-daemon.lock");
  EXPECT_EQ(ReadFile(c.path), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
  // A usual umask such as 022 takes no bits from 0600 or 0700, so the exact modes can be compared.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // flock is per open file: a second claim, even from this process, is
  // refused and names the holder.
  Claimed second = ClaimStateDir(state, Duration::zero(), Fast());
  EXPECT_FALSE(second.held);
  EXPECT_TRUE(second.unenforceable.empty());
  EXPECT_EQ(second.holder_pid, ::getpid());

  c.held->Release();
  c.held->Release();  // a second release does nothing
  // The lock file is still in place; closing the descriptor was enough to free the claim.
  EXPECT_TRUE(ClaimStateDir(state, Duration::zero(), Fast()).held);
}

TEST(ClaimStateDir, LeftoverOfACrashedDaemonIsTakenAtOnce) {
  TempDir dir;
  // Longer than the new id line on purpose: without truncation, the tail of the old text would
  // remain after the write.
  WriteFile(dir.Sub("kesh-daemon.lock"), "4242\nand some junk that is longer than a pid\n");
  Claimed c = ClaimStateDir(dir.path(), Duration::zero(), Fast());
  ASSERT_TRUE(c.held);
  EXPECT_EQ(ReadFile(c.path), std::to_string(::getpid()) + "\n");
}

TEST(ClaimStateDir, SymlinkOrFolderAtTheLockPathMakesTheClaimUnenforceable) {
  TempDir dir;
  WriteFile(dir.Sub("elsewhere"), "");
  // The folder "a" does not exist yet, so this link must fail; the same call works once the folder
  // has been made.
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("a/kesh-daemon.lock").c_str()), -1);
  std::filesystem::create_directories(dir.Sub("a"));
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("a/kesh-daemon.lock").c_str()), 0);
  Claimed c = ClaimStateDir(dir.Sub("a"), Duration::zero(), Fast());
  EXPECT_FALSE(c.held);
  EXPECT_EQ(c.unenforceable,
            "open " + dir.Sub("a/kesh-daemon.lock") + ": too many levels of symbolic links");
  // The link's target is still empty, so no process id was written through the link.
  EXPECT_EQ(ReadFile(dir.Sub("elsewhere")), "");

  std::vector<std::string> said;
  StartClaim start = ClaimForDaemon(dir.Sub("a"), 100 * kMillisecond,
                                    [&](std::string_view s) { said.emplace_back(s); }, Fast());
  EXPECT_TRUE(start.start);
  EXPECT_FALSE(start.lock);
  // One message only: an unenforceable claim is not tried a second time, so no waiting line is
  // said.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "kesh: could not check for another daemon (open " +
                         dir.Sub("a/kesh-daemon.lock") +
                         ": too many levels of symbolic links) — starting anyway.");
}

TEST(Claimed, SentenceNamesTheHolder) {
  Claimed c;
  c.path = "/s/kesh-daemon.lock";
  c.holder_pid = 4242;
  EXPECT_EQ(c.Sentence("/s"),
            "kesh daemon pid 4242 is already running on the state directory /s (it holds "
            "/s/kesh-daemon.lock) — this one is exiting rather than becoming a second writer of "
            "the same registry. A daemon on a DIFFERENT state directory is not refused; point "
            "this one at its own with KESH_STATE_DIR if that is what you meant.");
  // 0 stands for an id that could not be read, and the sentence then names no pid.
  c.holder_pid = 0;
  EXPECT_TRUE(c.Sentence("/s").starts_with("another kesh daemon is already running"));
}

// A child process that claims the folder and holds it until Let is called
// (then exits 0) or it is killed. Made only once the child holds the claim,
// so what a test does next never races the child's start.
class HolderChild {
 public:
  explicit HolderChild(const std::string& state) {
    // The child writes to ready once it has the claim, and then blocks on go. Each side closes the
    // ends it does not use; a child that kept go[1] open would never see the end of that pipe.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      Claimed c = ClaimStateDir(state, Duration::zero(), Fast());
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process.
      if (!c.held) ::_exit(2);
      char b = 'h';
      if (::write(ready[1], &b, 1) != 1) ::_exit(3);
      (void)::read(go[0], &b, 1);  // a byte or the end of the pipe
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char b = 0;
    // If the child ends without the claim, its end of ready closes and the read gives 0, so held_
    // stays false and the test does not hang.
    held_ = pid_ > 0 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
  }
  ~HolderChild() {
    // A child that has been waited for is left alone, since its pid may already belong to another
    // process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
  }
  HolderChild(const HolderChild&) = delete;
  HolderChild& operator=(const HolderChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child holds the claim (its id written in the lock file).
  bool held() const { return held_; }
  // Lets the child let go of the claim and exit.
  void Let() {
    // Closing the write end is what ends the child's read. The -1 allows further calls, as when
    // say runs more than once, and stops the destructor from closing it again.
    if (go_ >= 0) ::close(go_);
    go_ = -1;
  }
  // The child's exit status, once it has ended.
  int Wait() {
    // Blocks until the child ends, so Let must be called first.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
  bool reaped_ = false;
};

TEST(ClaimForDaemon, SecondDaemonWaitsThenReportsTheHolder) {
  TempDir dir;
  HolderChild child(dir.path());
  ASSERT_TRUE(child.held());
  std::vector<std::string> said;
  auto start = std::chrono::steady_clock::now();
  // The real wait is 300 ms; the "90s" in the expected message is fixed text.
  StartClaim got = ClaimForDaemon(dir.path(), 300 * kMillisecond,
                                  [&](std::string_view s) { said.emplace_back(s); }, Fast());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300 * kMillisecond);
  EXPECT_FALSE(got.start);
  EXPECT_FALSE(got.lock);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "kesh: " + dir.Sub("kesh-daemon.lock") +
                         " is held by another daemon — waiting up to 90s in case it is "
                         "shutting down.");
  EXPECT_TRUE(said[1].starts_with("kesh: kesh daemon pid " + std::to_string(child.pid()) +
                                  " is already running on the state directory " + dir.path()))
      << said[1];
}

TEST(ClaimForDaemon, SecondDaemonTakesOverWhenTheFirstExits) {
  TempDir dir;
  HolderChild child(dir.path());
  ASSERT_TRUE(child.held());
  std::vector<std::string> said;
  // The holder goes only once the second daemon has said it waits.
  StartClaim got = ClaimForDaemon(dir.path(), 5 * kSecond,
                                  [&](std::string_view s) {
                                    said.emplace_back(s);
                                    // say runs between the first try and the waiting one, so the
                                    // first try is sure to find the lock held and the second can
                                    // get it.
                                    child.Let();
                                  },
                                  Fast());
  EXPECT_TRUE(got.start);
  ASSERT_TRUE(got.lock);
  EXPECT_EQ(said.size(), 1u);  // only the waiting line
  EXPECT_EQ(ReadFile(dir.Sub("kesh-daemon.lock")), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(WEXITSTATUS(child.Wait()), 0);
}

TEST(WatchParent, OnlyADescriptorAboveTwoIsWatched) {
  // "3x" would pass as descriptor 3 if trailing text were accepted, and "  " is empty after
  // trimming.
  for (const char* value : {"", "  ", "x", "2", "0", "-5", "3x"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(WatchParent([] {}, platform::MapEnv({{"KESH_EXIT_WITH_PARENT_FD", value}})));
  }
  EXPECT_FALSE(WatchParent([] {}, platform::MapEnv({})));
}

TEST(WatchParent, ParentGoneWhenThePipeCloses) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto gone = std::make_shared<Signal>();  // outlives the watcher's call
  // The blank and the line feed around the number check the trimming. From here the watcher owns
  // p[0] and closes it, so the test closes only p[1].
  ASSERT_TRUE(WatchParent([gone] { gone->Close(); },
                          platform::MapEnv({{"KESH_EXIT_WITH_PARENT_FD", " " + std::to_string(p[0]) + "\n"}})));
  EXPECT_EQ(::fcntl(p[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(p[1], "x", 1), 1);  // what arrives is ignored
  EXPECT_FALSE(gone->WaitFor(100 * kMillisecond));
  ::close(p[1]);
  EXPECT_TRUE(gone->WaitFor(5 * kSecond));
}

TEST(WaitSocket, ReadyOnceTheSocketAccepts) {
  Served s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitSocket(s.path(), Duration::zero()));  // exactly one try
  // Below the default retry pause of 200 ms, so a sleep before giving up would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150 * kMillisecond);
  s.Start();
  EXPECT_TRUE(WaitSocket(s.path(), Duration::zero()));
}

}  // namespace
}  // namespace kesh::server
