/*
 * Pins how an id is normalised into its key, and that two ids compare alike in either order, with
 * blank ids matching nothing.
 */
#include "work/repository.h"

#include <gtest/gtest.h>

namespace kesh::work {
namespace {

TEST(Repository, KeysAndSameness) {
  EXPECT_EQ(RepositoryKey(" Remote:GitHub.com/A/b\t"), "remote:github.com/a/b");
  // Beyond ASCII: white space and capitals of other scripts count too.
  EXPECT_EQ(RepositoryKey("\u00a0git:/Users/\u00c9mile/\u0394elta/.git\u3000"),
            "git:/users/\u00e9mile/\u03b4elta/.git");
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"remote:github.com/a/b", "remote:github.com/a/b", true},
      {"Remote:GitHub.com/a/b ", "remote:github.com/a/b", true},
      {"git:/x/\u00c9/.git", "git:/x/\u00e9/.git", true},
      {"remote:github.com/a/b", "remote:github.com/a/c", false},
      {"", "", false},
      {"  ", "\t", false},
      {"", "remote:github.com/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(SameRepository(c.a, c.b), c.same);
    // The swapped call matters when one side is blank: SameRepository tests only its first key for
    // emptiness, so the blank id has to fail from both positions.
    EXPECT_EQ(SameRepository(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace kesh::work
