/*
 * Checks how a heap size is worked out from file sizes: the bytes of the regular files are summed,
 * multiplied and capped. Every row builds its own folder with up to two entries, a and b, and asks
 * for the result for both paths.
 */
#include "base/heap_ahead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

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
  // At the cap, (200 + 50) * 4 is exactly 1000; one more byte gives 1004, which is cut to 1000.
  // The overflow row's true product does not fit in 64 bits, so a wrapped multiplication could
  // land below the cap.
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
    // The link's target has 70 bytes, so following it would give (70 + 50) * 3 = 360 instead of
    // the expected 150.
    testing::WriteFile(dir.Sub("elsewhere"), std::string(70, 'x'));
    // kNone creates nothing, which leaves that path missing.
    auto put = [&](const std::string& file, Kind k, uintmax_t bytes) {
      if (k == kFolder) std::filesystem::create_directories(file);
      if (k == kLink) std::filesystem::create_symlink(dir.Sub("elsewhere"), file);
      if (k == kFile) {
        testing::WriteFile(file, "");
        // Growing the file by resizing avoids writing its contents, which matters for the row of
        // 2^40 bytes.
        std::filesystem::resize_file(file, bytes);
      }
    };
    put(dir.Sub("a"), c.a, c.a_bytes);
    put(dir.Sub("b"), c.b, c.b_bytes);
    EXPECT_EQ(HeapAheadForFiles({dir.Sub("a"), dir.Sub("b")}, c.times, c.most), c.want);
  }
  EXPECT_EQ(HeapAheadForFiles({}, 3, 1000), 0u);
}

}  // namespace
}  // namespace kesh
