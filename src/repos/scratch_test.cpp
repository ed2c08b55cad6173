/*
 * Runs the scratch-path rule over a table of short paths, then over paths around and beyond the
 * 512-byte stack buffer, where the lowering takes another route.
 */
#include "repos/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::outputs {
namespace {

TEST(IsScratch, Table) {
  struct Case {
    const char* path;
    bool scratch;
  };
  // "/tmp" fails while "/home/o/.git" passes because just the segment search sees the added slash.
  // ".github" and ".cachex" fail because a segment must match up to its closing slash.
  for (const Case& c : std::vector<Case>{
           {"/tmp/x", true},
           {"/TMP/Build", true},
           {"/tmp", false},
           {"/private/tmp/a", true},
           {"/var/folders/xy/T/a", true},
           {"/home/o/src/app", false},
           {"/home/o/scratchpad", true},
           {"/home/o/.cache/go", true},
           {"/home/o/app/node_modules/x", true},
           {"/home/o/app/.git", true},
           {"/home/o/app/.github", false},
           {"", false},
           {"/", false},
           {"/home/o/.GIT", true},
           {"/home/o/Node_Modules/", true},
           {"/home/o/.cachex", false},
           {"/var/folders", false},
           {"/tmp/", true},
           // A rune past ASCII that lowers to an ASCII letter still counts.
           {"/prIvate/tmp/a", true},
           {"/pr\xc4\xb0vate/tmp/a", true},
           {"/home/\xc3\xa9t\xc3\xa9/.git", true},
           {"/home/\xc3\xa9t\xc3\xa9/app", false},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsScratch(c.path), c.scratch);
  }
}

// Past the room lowered on the stack, the same rule holds.
TEST(IsScratch, LongPaths) {
  const std::string deep = "/home/o/" + std::string(600, 'a');
  EXPECT_FALSE(IsScratch(deep));
  EXPECT_TRUE(IsScratch(deep + "/.GIT"));
  EXPECT_TRUE(IsScratch("/TMP/" + std::string(600, 'b')));
  // Lengths up to 511 are lowered on the stack, and at 511 the added slash fills the last byte of
  // the buffer; 512 takes the string route.
  for (size_t n : {size_t{505}, size_t{506}, size_t{507}, size_t{511}, size_t{512}}) {
    const std::string p = "/x/" + std::string(n - 8, 'c') + "/.git";
    ASSERT_EQ(p.size(), n);
    EXPECT_TRUE(IsScratch(p)) << n;
    // Without its last letter the path ends in "/.gi", which must not match.
    EXPECT_FALSE(IsScratch(p.substr(0, n - 1))) << n;
  }
}

}  // namespace
}  // namespace kesh::outputs
