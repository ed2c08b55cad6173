/*
 * Runs the refusal and the copy against real folders, links and a pipe in temporary directories.
 * One test builds a protected folder and tries paths around it; the other copies a small state
 * folder, checks modes and links, and then provokes two failures. Message texts are compared
 * whole, so rewording them in guard.cpp breaks these tests.
 */
#include "bench/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

namespace fs = std::filesystem;

TEST(Guard, RefusesStateInUse) {
  testing::TempDir home;
  const std::string kesh = home.Sub(".local/state/kesh");
  fs::create_directories(kesh + "/sub");
  fs::create_directories(home.Sub(".local/state/kesh2"));
  // With no folder there is no inode to compare, so this one can be matched only by canonical
  // path.
  const std::string env_dir = home.Sub("elsewhere/state");  // not made yet
  const std::vector<std::string> prot = Protected(kesh, env_dir);
  ASSERT_EQ(prot, (std::vector<std::string>{kesh, env_dir}));
  EXPECT_EQ(Protected(kesh, ""), (std::vector<std::string>{kesh}));

  const std::string refusal = Refuse(kesh, prot, false);
  EXPECT_EQ(refusal, kesh +
                         " is, or is inside, a state directory in use (the owner's own, or this "
                         "shell's KESH_STATE_DIR) — the bench marks 100 outputs reviewed (by default) "
                         "and starts a daemon on it. Run it on a fixture (kesh bench fixture --out "
                         "DIR) or a copy; pass --i-mean-it only if you mean this folder.");
  EXPECT_NE(Refuse(kesh + "/sub", prot, false), "");
  // Where the file system tells letter case apart this folder does not exist, and the case-folded
  // path comparison alone refuses it.
  EXPECT_NE(Refuse(home.Sub(".local/state/KESH"), prot, false), "");  // letter case
  EXPECT_NE(Refuse(env_dir + "/deeper", prot, false), "");
  // kesh2 merely begins with the protected name; whole paths are compared at each level, so a
  // shared prefix is no match.
  EXPECT_EQ(Refuse(home.Sub(".local/state/kesh2"), prot, false), "");
  ASSERT_EQ(::symlink(kesh.c_str(), home.Sub("link").c_str()), 0);
  // stat follows the link, so both paths give the same device and inode.
  EXPECT_NE(Refuse(home.Sub("link"), prot, false), "");
  EXPECT_EQ(Refuse(kesh, prot, true), "");
}

TEST(Guard, CopiesAStateFolder) {
  testing::TempDir dir;
  const std::string src = dir.Sub("src"), dst = dir.Sub("dst");
  fs::create_directories(src + "/ro");
  testing::WriteFile(src + "/secret", "s");
  ::chmod((src + "/secret").c_str(), 0600);
  testing::WriteFile(src + "/ro/f", "f");
  testing::WriteFile(src + "/kesh-daemon.lock", "");
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  // One absolute and one relative link, as both must come out relative in the copy.
  ASSERT_EQ(::symlink((src + "/secret").c_str(), (src + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("ro/f", (src + "/rel").c_str()), 0);
  ::chmod((src + "/ro").c_str(), 0500);

  Status st = CopyState(src, dst);
  ::chmod((src + "/ro").c_str(), 0700);
  ASSERT_TRUE(st) << st.error().text();
  struct stat s;
  ASSERT_EQ(::stat((dst + "/secret").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dst + "/ro").c_str(), &s), 0);
  // The source folder was 0500; the copy adds 0700, without which ro/f could not be created by an
  // ordinary user.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dst + "/kesh-daemon.lock"));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/pipe")));
  // An absolute link into the source points into the copy.
  EXPECT_EQ(fs::read_symlink(dst + "/abs").string(), "secret");
  EXPECT_EQ(fs::canonical(dst + "/abs").string(), fs::canonical(dst + "/secret").string());
  EXPECT_EQ(fs::read_symlink(dst + "/rel").string(), "ro/f");

  // An existing destination fails at once.
  Status again = CopyState(src, dst);
  // The mkdir of the top folder fails because dst is there from the first copy.
  ASSERT_FALSE(again);

  // A link out of the source stops the copy.
  ASSERT_EQ(::symlink("/etc", (src + "/out").c_str()), 0);
  // A fresh destination makes sure that the link, not an existing folder, causes the failure.
  Status out = CopyState(src, dir.Sub("dst2"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "bench: " + src +
                                    "/out is a link out of the state folder (to /etc); the bench "
                                    "copies a state folder only when nothing in it reaches outside");
}

}  // namespace
}  // namespace kesh::bench
