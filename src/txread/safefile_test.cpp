#include "txread/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::txread {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// The one-walk open never vouches for a file the full check refuses, and
// the file it opens is the one the check finds.
TEST(RootsOpenBeneath, OpensOnlyWhatTheCheckAllows) {
  TempDir dir, outside;
  const std::string root = dir.Sub("projects");
  const std::string plain = root + "/p/a.jsonl";
  WriteFile(plain, "{}\n");
  WriteFile(root + "/p/big.jsonl", std::string(200, 'x'));
  const std::string secret = outside.Sub("secret.jsonl");
  WriteFile(secret, "{}\n");
  fs::create_symlink("a.jsonl", root + "/p/rel.jsonl");
  fs::create_symlink(plain, root + "/p/abs.jsonl");
  fs::create_symlink(secret, root + "/p/out.jsonl");
  fs::create_symlink("../../../" + fs::path(outside.path()).filename().string() + "/secret.jsonl",
                     root + "/p/up.jsonl");
  ASSERT_EQ(::mkfifo((root + "/p/fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(root + "/p/dir.jsonl");
  fs::create_symlink(root, dir.Sub("linked"));

  struct Case {
    std::string path;
    bool opened;  // the one walk vouches for it
    bool checked;  // the full check passes
  };
  const std::vector<Case> cases = {
      {plain, true, true},
      {root + "/p/rel.jsonl", true, true},   // a link that stays inside
      {root + "/p/./a.jsonl", true, true},
      {root + "/p/abs.jsonl", false, true},  // an absolute link: the full way
      {root + "/p/out.jsonl", false, false},
      {root + "/p/up.jsonl", false, false},
      {root + "/p/../../../" + fs::path(outside.path()).filename().string() + "/secret.jsonl", false,
       false},
      {root + "/p/fifo.jsonl", false, false},
      {root + "/p/dir.jsonl", false, false},
      {root + "/p/none.jsonl", false, false},
      {root + "/p/big.jsonl", false, false},  // over the size limit
      {root, false, false},
      {root + "/", false, false},
      {secret, false, false},
      {dir.Sub("linked/p/a.jsonl"), false, true},  // lexically outside the folder
      {"", false, false},
  };
  const Roots roots({root}, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    OpenFile f = roots.OpenBeneath(c.path, &st);
    const Result<Checked> checked = roots.Check(c.path);
    EXPECT_EQ(checked.has_value(), c.checked);
    EXPECT_EQ(f.fd() >= 0, c.opened);
    if (f.fd() < 0) continue;
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), checked->Ino);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), checked->Size);
    char byte = 0;
    EXPECT_EQ(::read(f.fd(), &byte, 1), 1);
    EXPECT_EQ(byte, '{');
  }

  // A folder named through a link is checked the full way only.
  const Roots linked({dir.Sub("linked")});
  struct stat st {};
  EXPECT_LT(linked.OpenBeneath(dir.Sub("linked/p/a.jsonl"), &st).fd(), 0);
  EXPECT_TRUE(linked.Check(dir.Sub("linked/p/a.jsonl")).has_value());
  // No folders: nothing.
  EXPECT_LT(Roots().OpenBeneath(plain, &st).fd(), 0);
}

}  // namespace
}  // namespace kesh::txread
