/*
 * Checks the file-size estimate against real files in a temporary folder, and the page filling
 * against a private anonymous mapping whose resident pages are read back from the kernel. The
 * estimate runs through a table of cases, each creating up to two paths and comparing one result.
 * The mapping test depends on its order: pages must start absent, and each later residency check
 * builds on the pages touched before it.
 */
#include "base/memory/heap_ahead.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh {
namespace {

TEST(HeapAhead, ForFilesIsTimesTheRegularFilesBytesUpToTheCap) {
  enum Kind { kNone, kFile, kFolder, kLink };
  struct Case {
    const char* name;
    Kind a;
    uintmax_t a_bytes;
    Kind b;
    uintmax_t b_bytes;
    size_t times, most, want;
  };
  // At the cap, (200 + 50) * 4 is exactly 1000; one byte more gives 1004, which is cut to 1000.
  const Case cases[] = {
      {"neither file", kNone, 0, kNone, 0, 3, 1000, 0},
      {"one file", kFile, 100, kNone, 0, 3, 1000, 300},
      {"both files", kFile, 100, kFile, 50, 3, 1000, 450},
      {"a folder counts none", kFolder, 0, kFile, 50, 3, 1000, 150},
      {"a link counts none", kLink, 0, kFile, 50, 3, 1000, 150},
      {"an empty file", kFile, 0, kNone, 0, 3, 1000, 0},
      {"at the cap", kFile, 200, kFile, 50, 4, 1000, 1000},
      {"past the cap", kFile, 200, kFile, 51, 4, 1000, 1000},
      {"far past the cap, no overflow", kFile, uintmax_t{1} << 40, kNone, 0, SIZE_MAX / 2, 1000,
       1000},
      {"times none", kFile, 100, kNone, 0, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The link's target holds 70 bytes, so following the link would give (70 + 50) * 3 = 360
    // instead of 150.
    testing::WriteFile(dir.Sub("elsewhere"), std::string(70, 'x'));
    auto put = [&](const std::string& file, Kind k, uintmax_t bytes) {
      if (k == kFolder) std::filesystem::create_directories(file);
      if (k == kLink) std::filesystem::create_symlink(dir.Sub("elsewhere"), file);
      if (k == kFile) {
        testing::WriteFile(file, "");
        // Sets the length without writing the bytes, which keeps the 2^40-byte case practical.
        std::filesystem::resize_file(file, bytes);
      }
    };
    put(dir.Sub("a"), c.a, c.a_bytes);
    put(dir.Sub("b"), c.b, c.b_bytes);
    EXPECT_EQ(HeapAheadForFiles({dir.Sub("a"), dir.Sub("b")}, c.times, c.most), c.want);
  }
  EXPECT_EQ(HeapAheadForFiles({}, 3, 1000), 0u);
}

TEST(HeapAhead, FaultInBlockFillsTheWholePagesInsideItAndKeepsWhatTheyHold) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 16;
  auto* map = static_cast<unsigned char*>(
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  auto resident = [&] {
    std::vector<unsigned char> in(kPages);
    EXPECT_EQ(::mincore(map, kPages * page, in.data()), 0);
    std::string out;
    // Only the lowest bit of each mincore byte is defined, so the rest is masked off.
    for (unsigned char b : in) out += (b & 1) ? 'x' : '.';
    return out;
  };
  ASSERT_EQ(resident(), std::string(kPages, '.'));
  // The last page tells whether this kernel has the advice at all.
  if (::madvise(map + (kPages - 1) * page, page, 23 /* MADV_POPULATE_WRITE */) != 0) {
    ::munmap(map, kPages * page);
    GTEST_SKIP() << "this kernel has no populating advice";
  }
  ASSERT_EQ(resident(), std::string(kPages - 1, '.') + "x");
  // Page 1 holds bytes before the block's end: they stay as written.
  std::memset(map + page, 7, page);
  // From inside page 1 to inside page 5: pages 2 to 4 are whole in it.
  FaultInBlock(map + page + 10, 4 * page);
  // Page 1 is resident from the memset, 2 to 4 from the call, and 15 from the probe; 5 to 14 stay
  // absent.
  EXPECT_EQ(resident(), ".xxxx" + std::string(kPages - 6, '.') + "x");
  for (size_t i = 0; i < page; ++i) ASSERT_EQ(map[page + i], 7) << i;
  // Reading can itself fault a page in, so the contents are checked after residency.
  for (size_t i = 2 * page; i < 5 * page; ++i) ASSERT_EQ(map[i], 0) << i;
  // Nothing, or less than a page, fills nothing.
  FaultInBlock(map + 8 * page + 1, page - 2);
  FaultInBlock(nullptr, page);
  FaultInBlock(map + 9 * page, 0);
  EXPECT_EQ(resident(), ".xxxx" + std::string(kPages - 6, '.') + "x");
  ::munmap(map, kPages * page);
}

}  // namespace
}  // namespace kesh
