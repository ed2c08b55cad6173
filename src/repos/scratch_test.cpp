#include "repos/scratch.h"

#include <gtest/gtest.h>

namespace kesh::outputs {
namespace {

TEST(IsScratch, Table) {
  struct Case {
    const char* path;
    bool scratch;
  };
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
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsScratch(c.path), c.scratch);
  }
}

}  // namespace
}  // namespace kesh::outputs
