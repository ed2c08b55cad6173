/*
 * Checks Normalise and Resolve against one table of folder and reference pairs, then Abs alone on
 * absolute, climbing and empty paths.
 */
#include "outputs/state/references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::outputs {
namespace {

TEST(OutputReferences, NormaliseAndResolve) {
  struct Case {
    std::string folder;
    std::string ref;
    std::string normal;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"/work", "  https://github.com/a/b/pull/1//  ", "https://github.com/a/b/pull/1",
       "https://github.com/a/b/pull/1"},
      {"/work", "http://x.test/", "http://x.test", "http://x.test"},
      {"/work", "/r/./docs//a.md", "/r/docs/a.md", "/r/docs/a.md"},
      {"/work", "/r/x/../a.md/", "/r/a.md", "/r/a.md"},
      {"/work", "docs/a.md", "docs/a.md", "/work/docs/a.md"},
      {"/work/", "./docs/../a.md", "./docs/../a.md", "/work/a.md"},
      {"/work", "abc1234", "abc1234", "/work/abc1234"},
      {"/work", "HTTPS://github.com/a/b/", "HTTPS://github.com/a/b/", "/work/HTTPS:/github.com/a/b"},
      {"", "docs//a.md", "docs//a.md", "docs/a.md"},
      {"", "../a", "../a", "../a"},
      {"/work", "   ", "", ""},
      {"/work", "/", "/", "/"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same two expectations.
    SCOPED_TRACE(c.folder + " | " + c.ref);
    EXPECT_EQ(Normalise(c.ref), c.normal);
    EXPECT_EQ(Resolve(c.folder, c.ref), c.resolved);
  }
}

TEST(OutputReferences, AbsCleansOrJoins) {
  EXPECT_EQ(Abs("/work", "/etc//x/"), "/etc/x");
  // Joined as "/work/../up", where ".." cancels "work".
  EXPECT_EQ(Abs("/work", "../up"), "/up");
  EXPECT_EQ(Abs("", "a/./b"), "a/b");
  EXPECT_EQ(Abs("", ""), ".");
  EXPECT_EQ(Abs("/work", "/.."), "/");
}

}  // namespace
}  // namespace kesh::outputs
