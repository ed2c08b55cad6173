/*
 * Tests the front matter reader and the version lookup on short literal texts, then the lookup by
 * path on real files in a temporary folder. An empty result is the expected answer wherever
 * something is missing, so many cases differ only in what is missing.
 */
#include "flowchart/skill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::flowchart {
namespace {

// Fences are compared trimmed, but the lines between them keep their indentation, which the
// version lookup depends on. An empty block and a missing closing fence both give an empty list.
TEST(SkillFrontMatter, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "---\nname: a\n  nested: b\n---\nbody\n", {"name: a", "  nested: b"}},
      {"blank lines first, CRLF, padded fences", "\n  \r\n --- \r\nname: a\r\n---  \r\nx",
       {"name: a"}},
      {"empty", "---\n---\n", {}},
      {"no closing line", "---\nname: a\nbody\n", {}},
      {"first non-blank line is not the fence", "# T\n---\nname: a\n---\n", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrontMatter(c.text), c.want);
  }
}

// Several cases hinge on depth. With "a: 1" indented by 4 and "version: 4" by 2, the child depth
// is fixed at 4, so the version line is passed over although it is deeper than "metadata:".
TEST(SkillFrontMatter, Version) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  const Case cases[] = {
      {"plain", "---\nname: s\nmetadata:\n  version: 1.4.0\n---\n", "1.4.0"},
      {"comment dropped", "---\nmetadata:\n  owner: x\n  version: 2.0 # bumped\n---\n", "2.0"},
      {"hash without a blank before it stays", "---\nmetadata:\n  version: 2#3\n---\n", "2#3"},
      {"double-quoted with a hash", "---\nmetadata:\n  version: \"1.#2\" # c\n---\n", "1.#2"},
      {"single-quoted", "---\nmetadata:\n\tversion: '7'\n---\n", "7"},
      {"lone quote kept", "---\nmetadata:\n  version: \"\n---\n", "\""},
      {"blank lines inside the block skipped", "---\nmetadata:\n\n  version: 3\n---\n", "3"},
      {"nested one level deeper is not found",
       "---\nmetadata:\n  owner:\n    version: 9\n---\n", ""},
      {"deeper first line fixes the child indentation",
       "---\nmetadata:\n    a: 1\n  version: 4\n---\n", ""},
      {"block ends at a shallower line", "---\nmetadata:\n  a: 1\nversion: 5\n---\n", ""},
      {"indented metadata block", "---\nx:\n  metadata:\n    version: 6\n---\n", "6"},
      {"only the first metadata block", "---\nmetadata:\n  a: 1\nmetadata:\n  version: 8\n---\n",
       ""},
      {"top-level version is not a rules version", "---\nversion: 1\n---\n", ""},
      {"no closing front matter line", "---\nmetadata:\n  version: 1\n", ""},
      {"metadata outside the front matter", "# T\nmetadata:\n  version: 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SkillVersion(c.text), c.want);
  }
}

TEST(SkillFrontMatter, VersionOfAFile) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("SKILL.md"), "---\nmetadata:\n  version: 1.2\n---\n");
  EXPECT_EQ(SkillVersionOf(dir.Sub("SKILL.md")), "1.2");
  EXPECT_EQ(SkillVersionOf(dir.Sub("missing.md")), "");
  EXPECT_EQ(SkillVersionOf(""), "");
  // The path exists but is not a regular file, so it reads as unreadable and gives no version,
  // just like the missing file.
  EXPECT_EQ(SkillVersionOf(dir.path()), "");  // a folder
}

}  // namespace
}  // namespace kesh::flowchart
