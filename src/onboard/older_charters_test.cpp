#include "onboard/older_charters.h"

#include <gtest/gtest.h>

#include "integrate/charters.h"
#include "testing/temp_dir.h"

namespace kesh::onboard {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr char kV3[] =
    "<!-- kesh:contract:begin -->\n"
    "## Working with Kesh\n"
    "\n"
    "Say who you are.\n"
    "<!-- kesh:contract:v3 -->\n"
    "<!-- kesh:contract:end -->\n";

TEST(OlderCharters, CountsOnlyReadableChartersWithAnEarlierBlock) {
  integrate::internal::ScopedExtraShipped older(
      std::vector<integrate::internal::ShippedBlock>{{"v3", kV3}});
  TempDir tmp;
  const std::string a = tmp.Sub("a");
  const std::string b = tmp.Sub("b");
  WriteFile(a + "/.claude/agents/old.md", std::string("# old\n") + kV3);
  WriteFile(a + "/.claude/agents/now.md", "# now\n" + integrate::CharterBody());
  WriteFile(b + "/.claude/agents/also-old.md", kV3);
  WriteFile(b + "/.claude/agents/none.md", "# plain\n");
  WriteFile(tmp.Sub("outside.md"), kV3);
  Selection s;
  s.written = {
      WrittenRepo{.path = a, .charters = {".claude/agents/now.md", ".claude/agents/old.md",
                                          ".claude/agents/gone.md"}},
      WrittenRepo{.path = b, .charters = {".claude/agents/also-old.md", ".claude/agents/none.md",
                                          tmp.Sub("outside.md")}},
  };
  EXPECT_EQ(OlderCharters(s), 3);
  EXPECT_EQ(OlderCharters(Selection{}), 0);
}

}  // namespace
}  // namespace kesh::onboard
