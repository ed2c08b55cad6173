#include "selfreport/announce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

// The page reader opens only a regular file named by an absolute path, never
// waits on a pipe, and reads at most 4 MiB + 1 bytes: a block that opens
// within the cap and closes beyond it is kept as cut.
TEST(ReadPageBlock, OnlyARegularFileWithinTheCap) {
  testing::TempDir dir;
  const std::string block = "<kesh-plan>\na first\nb second\n</kesh-plan>\n";
  const std::string big(4 * 1024 * 1024 - 40, 'x');
  testing::WriteFile(dir.path() + "/page.md", "# Plan\n" + block);
  testing::WriteFile(dir.path() + "/none.md", "no plan here\n");
  testing::WriteFile(dir.path() + "/early.md", block + big + "\n" + big);
  testing::WriteFile(dir.path() + "/late.md", big + "\n" + block + big);
  testing::WriteFile(dir.path() + "/huge.md", big + big);
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe.md").c_str(), 0600), 0);
  ::mkdir((dir.path() + "/folder.md").c_str(), 0700);

  struct Case {
    std::string name;
    bool read;
    bool has_block;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"page.md", true, true, false},
      {"none.md", true, false, false},
      {"early.md", true, true, false},   // the block within the cap, the page beyond it
      {"late.md", true, true, true},     // opens within the cap, closes beyond it
      {"huge.md", false, false, false},  // no block within the cap: not known to have none
      {"pipe.md", false, false, false},  // a FIFO is never opened (a read would wait)
      {"folder.md", false, false, false},
      {"missing.md", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageBlockRead got = ReadPageBlock(dir.path() + "/" + c.name);
    EXPECT_EQ(got.read, c.read);
    EXPECT_EQ(!got.block.empty(), c.has_block) << got.block;
    EXPECT_EQ(got.cut, c.cut);
  }
  EXPECT_FALSE(ReadPageBlock("page.md").read) << "a relative path is not opened";
}

}  // namespace
}  // namespace kesh::selfreport
