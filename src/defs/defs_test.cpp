/*
 * Checks Scan and Builtins against small folders written to a temp directory. Def builds the text
 * of a definition file, Scan reads the folders, and Named picks one merged definition out of the
 * result. One test covers merging across roots and home, one covers which files and lines count,
 * and the last two cover empty input and the fixed name list.
 */
#include "defs/defs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::defs {
namespace {

using testing::WriteFile;

// front must end in a newline, since the closing dashes are joined straight to it and have to
// start a line.
std::string Def(const std::string& front, const std::string& body = "Do the work.\n") {
  return "---\n" + front + "---\n" + body;
}

// The pointer leads into r, so r must outlive it; nullptr means that no definition has the name.
const Definition* Named(const ScanResult& r, const std::string& name) {
  for (const Definition& d : r.definitions) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

TEST(DefsScan, MergesByNameAcrossRepositoriesAndHome) {
  testing::TempDir dir;
  const std::string a = dir.Sub("a"), b = dir.Sub("b"), home = dir.Sub("home");
  // Same name, same body (modulo surrounding space) in both repositories.
  WriteFile(a + "/.claude/agents/same.md", Def("name: same\nmodel: opus\n", "\n  Body.\n"));
  WriteFile(b + "/.claude/agents/same.md", Def("name: same\ndescription: from b\n", "Body."));
  // Same name, different bodies; the description only in the second file.
  WriteFile(a + "/.claude/agents/clash.md", Def("name: clash\n", "One."));
  WriteFile(b + "/.claude/agents/clash.md", Def("name: clash\ndescription: second\n", "Two."));
  // A repository definition the home folder defines too.
  WriteFile(b + "/.claude/agents/mine.md", Def("name: mine\ndescription: repo\n"));
  WriteFile(home + "/.claude/agents/mine.md", Def("name: mine\ndescription: home\n"));
  WriteFile(home + "/.claude/agents/Explore.MD", Def("name: Explore\n"));

  // b is passed before a, so b's files are the first read for a name, while FoundIn still lists a
  // ahead of b. The seven files are two in a, three in b and two in home.
  ScanResult r = Scan({b, a, dir.Sub("none")}, home);
  EXPECT_EQ(r.files_read, 7);
  ASSERT_EQ(r.definitions.size(), 4u);
  EXPECT_EQ(r.definitions[0].Name, "Explore");  // byte order: capitals first
  EXPECT_EQ(r.definitions[1].Name, "clash");

  const Definition* same = Named(r, "same");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Runtime, "claude_code");
  EXPECT_FALSE(same->Conflicting);
  EXPECT_EQ(same->Description, "from b");
  // b's file, read first, has no model, so this one was filled in from a.
  EXPECT_EQ(same->Model, "opus");
  EXPECT_EQ(same->Scope, "repo");
  EXPECT_EQ(same->FoundIn, (std::vector<std::string>{a + "/.claude/agents/same.md",
                                                     b + "/.claude/agents/same.md"}));

  const Definition* clash = Named(r, "clash");
  ASSERT_NE(clash, nullptr);
  EXPECT_TRUE(clash->Conflicting);
  EXPECT_EQ(clash->Description, "second");

  const Definition* mine = Named(r, "mine");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->Scope, "user");
  EXPECT_EQ(mine->Description, "repo");  // the first file read keeps its own

  // Returned although it is a built-in type: leaving it out is the caller's job.
  ASSERT_NE(Named(r, "Explore"), nullptr);
  EXPECT_EQ(Named(r, "Explore")->Scope, "user");
  EXPECT_TRUE(Builtins().contains("Explore"));
}

TEST(DefsScan, WhatCountsAsADefinition) {
  testing::TempDir dir;
  const std::string agents = dir.Sub("r/.claude/agents");
  struct File {
    std::string name, content;
  };
  // caps.md defines nothing because keys are matched in lower case, nested.md because its name
  // lines are indented, commented or start with a colon, and late.md because the dashes are not on
  // the first line. In override.md the second name replaces the first.
  const File files[] = {
      {"quoted.md", Def("name: \"quoted\"\ndescription: 'single'\nmodel: \"'both'\"\n")},
      {"crlf.md", "---\r\nname: crlf\r\n---\r\nbody\r\n"},
      {"caps.md", Def("Name: caps\nDESCRIPTION: no\n")},
      {"nested.md", Def("meta:\n  name: nested\n\tname: tabbed\n# name: comment\n:name: x\n")},
      {"open.md", "---\nname: open\nno closing line\n"},
      {"late.md", "\n---\nname: late\n---\n"},
      {"override.md", Def("name: first\nname: override\nmodel: m\n")},
      {"notes.txt", Def("name: txt\n")},
  };
  for (const File& f : files) WriteFile(agents + "/" + f.name, f.content);
  WriteFile(agents + "/folder.md/inner.md", Def("name: inner\n"));
  ASSERT_EQ(::mkfifo((agents + "/pipe.md").c_str(), 0600), 0);

  ScanResult r = Scan({dir.Sub("r")}, "");
  // Eight files are listed and notes.txt is left out; caps, nested, open and late are counted
  // although they define nothing.
  EXPECT_EQ(r.files_read, 7);  // not the .txt, the folder or the FIFO
  std::vector<std::string> names;
  for (const Definition& d : r.definitions) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"crlf", "override", "quoted"}));
  const Definition* q = Named(r, "quoted");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Description, "single");
  EXPECT_EQ(q->Model, "both");
  EXPECT_EQ(Named(r, "override")->Model, "m");
}

TEST(DefsScan, NothingToRead) {
  testing::TempDir dir;
  ScanResult r = Scan({dir.Sub("missing"), dir.path()}, "");
  EXPECT_TRUE(r.definitions.empty());
  EXPECT_EQ(r.files_read, 0);
  EXPECT_TRUE(Scan({}, dir.Sub("nohome")).definitions.empty());
}

TEST(DefsBuiltins, TheEightNames) {
  // The whole set is compared, so a name added to or taken from Builtins has to be changed here
  // too.
  EXPECT_EQ(Builtins(), (std::set<std::string, std::less<>>{
                            "general-purpose", "Explore", "Task", "statusline-setup",
                            "claude-code-guide", "Plan", "claude", "fork"}));
  EXPECT_FALSE(Builtins().contains("explore"));
}

}  // namespace
}  // namespace kesh::defs
