// Sixteen processes opening the same fresh stores at once: the first to
// create each one migrates it, and none leaves a copy beside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "outputs/store.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "work/store.h"

extern char** environ;

namespace kesh::cli {
namespace {

constexpr const char* kDirEnv = "KESH_STORE_RACE_DIR";
constexpr const char* kGoEnv = "KESH_STORE_RACE_GO_FD";

// Run as a child of the test below (skipped otherwise): waits for the
// start, then opens the three stores and closes them.
TEST(StoreRace, Child) {
  const char* dir = std::getenv(kDirEnv);
  const char* go = std::getenv(kGoEnv);
  if (dir == nullptr || go == nullptr) GTEST_SKIP() << "run by OpenAtOnceLeaveNoCopies";
  char b;
  (void)::read(std::atoi(go), &b, 1);  // returns at the close: every child starts at once
  auto w = work::SQLite::Open(std::string(dir) + "/work.db");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->core().Close());
  auto o = outputs::Store::Open(dir);
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_TRUE((*o)->Update([](outputs::State&) {}));
  ASSERT_TRUE((*o)->Close());
  auto r = registry::Registry::New(dir);
  const auto snap = r->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  ASSERT_TRUE(r->Close());
}

TEST(StoreRace, OpenAtOnceLeaveNoCopies) {
  if (std::getenv(kDirEnv) != nullptr) GTEST_SKIP();
  testing::TempDir dir;
  // Only the read end passes to the children: the close of the write end
  // is their start.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(go[0], F_SETFD, 0), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDirEnv) + "=" + dir.path());
  env.push_back(std::string(kGoEnv) + "=" + std::to_string(go[0]));
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=StoreRace.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const std::string logs = dir.Sub("logs");
  std::filesystem::create_directory(logs);
  std::vector<pid_t> kids;
  for (int i = 0; i < 16; ++i) {
    const std::string log = logs + "/" + std::to_string(i);
    posix_spawn_file_actions_t out;
    posix_spawn_file_actions_init(&out);
    posix_spawn_file_actions_addopen(&out, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A child's own complaints (a failed check's abort, a sanitizer) go to
    // the same log.
    posix_spawn_file_actions_adddup2(&out, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), &out, nullptr, argv, ev.data());
    posix_spawn_file_actions_destroy(&out);
    ASSERT_EQ(rc, 0);
    kids.push_back(pid);
  }
  ::close(go[1]);
  for (size_t i = 0; i < kids.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << (WIFSIGNALED(status) ? " killed by signal " : " exited with ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << ":\n"
        << testing::ReadFile(logs + "/" + std::to_string(i));
  }
  ::close(go[0]);

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name.find(".bak") != std::string::npos || name.find(".pre-") != std::string::npos ||
        name.find(".tmp") != std::string::npos || name.find(".corrupt") != std::string::npos) {
      left.push_back(name);
    }
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  for (const char* store : {"work.db", "outputs.db", "registry.db"}) {
    SCOPED_TRACE(store);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/" + store).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace kesh::cli
