/*
 * Checks how charters are named and described, and which files and skills are found for them.
 * Parsing rules are tested on plain strings, while listing rules use a temporary folder filled by
 * each test. Expected lists are compared whole, so order, repeats and left-out entries are all
 * covered. Missing files and folders are tried as well and must give a fallback, not an error.
 */
#include "flowchart/charter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::flowchart {
namespace {

using testing::WriteFile;

// The first block needs no files, since the path only supplies the fallback name. The lines after
// it read from disk and show that a missing file is named by its path alone.
TEST(CharterFiles, Name) {
  struct Case {
    const char* name;
    std::string text, path, want;
  };
  const Case cases[] = {
      {"two names: the last wins", "---\nname: first\nname: second\n---\n", "/a/x.md", "second"},
      {"empty value keeps the file name", "---\nname:   \n---\n", "/a/x.md", "x"},
      {"quotes kept, nested line counts", "---\nmeta:\n  name: \"q\"\n---\n", "/a/x.md", "\"q\""},
      {"no front matter", "name: body\n", "/a/x.md", "x"},
      {"only .md is removed", "", "/a/x.markdown", "x.markdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharterNameIn(c.text, c.path), c.want);
  }
  testing::TempDir dir;
  EXPECT_EQ(CharterName(dir.Sub("missing.md")), "missing");
  WriteFile(dir.Sub("a.md"), "---\nname: alpha\n---\n");
  EXPECT_EQ(CharterName(dir.Sub("a.md")), "alpha");
}

// The suffix is tested with letter case but the README exception without it: "x.MD" fails on the
// suffix, "readme.md" on the exception.
TEST(CharterFiles, IsCharterFile) {
  struct Case {
    std::string base;
    bool want;
  };
  const Case cases[] = {
      {"rev.md", true},        {"README.md", false}, {"readme.md", false}, {"ReadMe.MD", false},
      {"_draft.md", false},    {"x.markdown", false}, {"x.MD", false},     {"notes.md.bak", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(IsCharterFile(c.base), c.want);
  }
}

TEST(CharterFiles, Description) {
  EXPECT_EQ(CharterDescriptionIn("---\nname: a\ndescription:   Reviews diffs.  \n---\n"),
            "Reviews diffs.");
  // The description may stand after the front matter, and the carriage return before the newline
  // must not end up in the value.
  EXPECT_EQ(CharterDescriptionIn("---\nname: a\n---\nbody\ndescription: from the body\r\n"),
            "from the body");
  // Unlike a name, a description has to begin its line; two spaces of indentation are enough to
  // hide it.
  EXPECT_EQ(CharterDescriptionIn("---\n  description: indented\n---\n"), "");
  EXPECT_EQ(CharterDescriptionIn("no description here"), "");
  testing::TempDir dir;
  EXPECT_EQ(CharterDescription(dir.Sub("missing.md")), "");
}

TEST(CharterFiles, CharterFilesOfARepository) {
  testing::TempDir dir;
  // Run before any file is written, so the agents folder does not exist yet.
  EXPECT_TRUE(CharterFiles(dir.path()).empty());
  // Written out of name order, so that the sorted result cannot come from creation order.
  WriteFile(dir.Sub(".claude/agents/b.md"), "");
  WriteFile(dir.Sub(".claude/agents/a.md"), "");
  WriteFile(dir.Sub(".claude/agents/c.txt"), "");
  // An upper-case suffix is not accepted, so "D.MD" is missing from the expected list.
  WriteFile(dir.Sub(".claude/agents/D.MD"), "");
  EXPECT_EQ(CharterFiles(dir.path()),
            (std::vector<std::string>{dir.Sub(".claude/agents/a.md"), dir.Sub(".claude/agents/b.md")}));
}

TEST(CharterFiles, SkillPathsInOrderOfFirstMention) {
  const std::string text =
      "Load .claude/skills/review/SKILL.md, then plugins/tools-x/skills/lint/SKILL.md;\n"
      "again .claude/skills/review/SKILL.md and .claude/skills/Bad/SKILL.md.\n";
  // The review skill is mentioned twice but listed once, at its first place, and the capital in
  // "Bad" keeps that path from matching.
  EXPECT_EQ(SkillPaths(text, "/r"),
            (std::vector<std::string>{"/r/.claude/skills/review/SKILL.md",
                                      "/r/plugins/tools-x/skills/lint/SKILL.md"}));
  EXPECT_TRUE(SkillPaths("nothing", "/r").empty());
}

TEST(CharterFiles, PluginSkillPaths) {
  testing::TempDir dir;
  const std::string plugin = dir.Sub("kesh-protocol");
  WriteFile(plugin + "/skills/policy-b/SKILL.md", "");
  WriteFile(plugin + "/skills/policy-a/SKILL.md", "");
  ASSERT_EQ(::mkdir((plugin + "/skills/policy-c").c_str(), 0700), 0);  // no SKILL.md: still listed
  WriteFile(plugin + "/skills/policy-file", "");                        // not a folder
  // A skill folder outside the policy- group is listed only when the text mentions it.
  WriteFile(plugin + "/skills/other/SKILL.md", "");
  auto p = [&](const std::string& name) { return plugin + "/skills/" + name + "/SKILL.md"; };

  // With no mention at all, the core skill leads and the policy folders follow in name order,
  // although policy-b was created first.
  EXPECT_EQ(PluginSkillPaths("no mentions", plugin),
            (std::vector<std::string>{p("run-protocol"), p("policy-a"), p("policy-b"),
                                      p("policy-c")}));
  // The policies go directly behind the core skill, which pushes "other" from second place to
  // last.
  EXPECT_EQ(PluginSkillPaths("use kesh-protocol:run-protocol and kesh-protocol:other", plugin),
            (std::vector<std::string>{p("run-protocol"), p("policy-a"), p("policy-b"),
                                      p("policy-c"), p("other")}));
  // A policy that is mentioned keeps its own place, here ahead of the core, and is not added again
  // with the others.
  EXPECT_EQ(PluginSkillPaths("kesh-protocol:policy-b first, then kesh-protocol:run-protocol, "
                             "kesh-protocol:policy-b again",
                             plugin),
            (std::vector<std::string>{p("policy-b"), p("run-protocol"), p("policy-a"),
                                      p("policy-c")}));
  // Without the colon there is no mention, leaving the core and three policy folders: 1 + 3 = 4.
  EXPECT_EQ(PluginSkillPaths("kesh-protocolXother", plugin).size(), 4u);
  // The core path is built even when the plugin folder does not exist.
  EXPECT_EQ(PluginSkillPaths("", dir.Sub("missing")),
            (std::vector<std::string>{dir.Sub("missing") + "/skills/run-protocol/SKILL.md"}));
}

TEST(CharterFiles, SkillFiles) {
  testing::TempDir dir;
  const std::string skill = dir.Sub("review/SKILL.md");
  WriteFile(skill, "");
  WriteFile(dir.Sub("review/references/b.md"), "");
  WriteFile(dir.Sub("review/references/a.md"), "");
  WriteFile(dir.Sub("review/references/.hidden.md"), "");
  WriteFile(dir.Sub("review/references/a.md~"), "");
  // Files below a subfolder are not reached, because only one level is listed.
  WriteFile(dir.Sub("review/references/sub/deep.md"), "");
  // The link target is relative to the link's own folder, so it resolves to the real a.md; the
  // link is left out for being a link, not for being broken.
  ASSERT_EQ(::symlink("a.md", dir.Sub("review/references/link.md").c_str()), 0);
  WriteFile(dir.Sub("review/templates/t.md"), "");
  WriteFile(dir.Sub("review/other/o.md"), "");
  EXPECT_EQ(SkillFiles(skill),
            (std::vector<std::string>{skill, dir.Sub("review/references/a.md"),
                                      dir.Sub("review/references/b.md"),
                                      dir.Sub("review/templates/t.md")}));
  // The skill's own path comes back even though nothing exists there.
  EXPECT_EQ(SkillFiles(dir.Sub("none/SKILL.md")),
            (std::vector<std::string>{dir.Sub("none/SKILL.md")}));
}

}  // namespace
}  // namespace kesh::flowchart
