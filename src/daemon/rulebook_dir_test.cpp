/*
 * Checks how the rulebook folder is found and fingerprinted, mostly on small trees built in temp
 * folders. One test reads the rulebook of the source tree instead, and so fails when a charter, a
 * skill, a guard script or the version there falls out of step with the code. That test also runs
 * the guard scripts and needs python3 in /usr/bin or /bin.
 */
#include "daemon/rulebook_dir.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "builtins/builtins.h"
#include "daemon/oneshot.h"
#include "flowchart/charter.h"
#include "flowchart/skill.h"
#include "integrate/charters.h"
#include "integrate/guards.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The two JSON files are the ones the lookup insists on; the charter gives the fingerprint a file
// to change. Calling it again on the same folder rewrites all three, which the last test uses to
// empty the version.
void MakeMarketplace(const std::string& dir, std::string_view version = "1.2.0") {
  WriteFile(dir + "/.claude-plugin/marketplace.json", "{\"name\":\"kesh\"}");
  WriteFile(dir + "/kesh-protocol/.claude-plugin/plugin.json",
            "{\"name\":\"kesh-protocol\",\"version\":\"" + std::string(version) + "\"}");
  WriteFile(dir + "/kesh-protocol/agents/a.md", "charter");
}

TEST(RulebookDir, InstalledProgramFindsItsPrefixThroughALink) {
  TempDir t;
  const std::string prefix = t.Sub("usr");
  WriteFile(prefix + "/bin/kesh", "");
  MakeMarketplace(prefix + "/share/kesh/kesh-marketplace");
  std::filesystem::create_directories(t.Sub("links"));
  // The link lies in a folder with no share/kesh near it, so the install is found only if the link
  // is resolved first.
  ASSERT_EQ(::symlink((prefix + "/bin/kesh").c_str(), t.Sub("links/kesh").c_str()), 0);
  // Shows that the fallback is not even called for an installed program.
  bool asked = false;
  RulebookLocation got = RulebookDirFor(t.Sub("links/kesh"), [&] {
    asked = true;
    return std::string("/nowhere");
  });
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_TRUE(got.from_install);
  EXPECT_FALSE(asked);
  // The expected path is made canonical as well, since resolving the program also resolves links
  // in the path of the temp folder.
  EXPECT_EQ(got.dir, std::filesystem::canonical(prefix).string() + "/share/kesh/kesh-marketplace");
}

TEST(RulebookDir, FailuresNameWhatIsMissing) {
  TempDir t;
  // An install prefix whose marketplace lacks the plugin file.
  const std::string prefix = std::filesystem::canonical(t.path()).string() + "/opt";
  WriteFile(prefix + "/bin/kesh", "");
  WriteFile(prefix + "/share/kesh/kesh-marketplace/.claude-plugin/marketplace.json", "{}");
  RulebookLocation broken = RulebookDirFor(prefix + "/bin/kesh", nullptr);
  ASSERT_FALSE(broken.status);
  EXPECT_TRUE(broken.from_install);
  // The outer part names the share/kesh folder, the inner part the first missing file. The
  // marketplace file exists here, so plugin.json is the one named.
  EXPECT_EQ(broken.status.error().text(),
            prefix + "/share/kesh carries no rulebook folder: " + prefix +
                "/share/kesh/kesh-marketplace/kesh-protocol/.claude-plugin/plugin.json is missing");

  // The folder above "plain" is the temp folder itself. The share/kesh made earlier is under
  // "opt", so this program does not count as installed.
  const std::string plain = std::filesystem::canonical(t.path()).string() + "/plain/kesh";
  WriteFile(plain, "");
  const std::string lost = "no rulebook folder: " + plain +
                           " is not inside an installed Kesh, and not a build from a Kesh source "
                           "checkout";
  // A null function and one that returns an empty string must give the same error.
  for (const CheckoutFn& fb : {CheckoutFn(), CheckoutFn([] { return std::string(); })}) {
    RulebookLocation got = RulebookDirFor(plain, fb);
    ASSERT_FALSE(got.status);
    EXPECT_FALSE(got.from_install);
    EXPECT_EQ(got.status.error().text(), lost);
  }

  const std::string checkout = t.Sub("src");
  // The checkout is named but holds no plugins folder yet, so the marketplace file, which is
  // looked for first, is reported. The same call succeeds once the folder is made.
  RulebookLocation empty = RulebookDirFor(plain, [&] { return checkout; });
  ASSERT_FALSE(empty.status);
  EXPECT_EQ(empty.status.error().text(), "the source checkout " + checkout +
                                             " has no rulebook folder: " + checkout +
                                             "/plugins/.claude-plugin/marketplace.json is missing");
  MakeMarketplace(checkout + "/plugins");
  RulebookLocation ok = RulebookDirFor(plain, [&] { return checkout; });
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.dir, checkout + "/plugins");
  EXPECT_EQ(SourcePluginDir(checkout), checkout + "/plugins/kesh-protocol");
  EXPECT_EQ(SourcePluginDir(t.Sub("opt")), "");
}

// The rulebook that ships in the source tree, read the way a build from this
// checkout finds it: every built-in's charter names its agent and purpose,
// and the rules version agrees with what the contract block asks for.
TEST(RulebookDir, ShippedFolderReadsWhole) {
  TempDir t;
  // An empty file outside any install, so the lookup has to turn to BuildCheckout.
  const std::string plain = t.Sub("bin/kesh");
  WriteFile(plain, "");
  RulebookLocation loc = RulebookDirFor(plain, BuildCheckout);
  ASSERT_TRUE(loc.status) << loc.status.error().text();
  EXPECT_FALSE(loc.from_install);
  EXPECT_EQ(loc.dir, BuildCheckout() + "/plugins");
  EXPECT_EQ(SourcePluginDir(BuildCheckout()), BuildCheckout() + "/" + std::string(kSourcePluginRel));

  RulebookRead read = ReadRulebookFolder(loc.dir, false);
  ASSERT_TRUE(read.status) << read.status.error().text();
  // The version is written out here, so raising it in the rulebook means changing this line too.
  EXPECT_EQ(read.folder.version, "0.1.0");
  EXPECT_EQ(read.folder.tree.size(), 64u);
  const std::string plugin = read.folder.PluginDir();
  const std::string skill = plugin + "/" + builtins::PluginSkill("run-protocol");
  // The same version stands in plugin.json, in the run-protocol skill and in the charter text that
  // names a rules version, and the three must be raised together.
  EXPECT_EQ(flowchart::SkillVersionOf(skill), read.folder.version);
  // The space after the version makes it match whole: "0.1.0" is not found in "0.1.01".
  EXPECT_NE(integrate::CharterBody().find("rules version " + read.folder.version + " "),
            std::string::npos);
  Result<std::string> rules = ReadFileBounded(skill, 1 << 20);
  ASSERT_TRUE(rules);
  // The line breaks on both sides make these whole heading lines, not words within a sentence.
  for (std::string_view section : {"\n## Load order\n", "\n## Working with Kesh\n"}) {
    EXPECT_NE(rules->find(section), std::string::npos) << section;
  }

  for (const builtins::Agent& a : builtins::Agents()) {
    SCOPED_TRACE(std::string(a.Name));
    const std::string path = a.CharterIn(plugin);
    Result<std::string> text = ReadFileBounded(path, 1 << 20);
    ASSERT_TRUE(text) << path;
    // Name and purpose are held both in the charter and in the code's table of built-in agents; a
    // change to one needs the same change in the other.
    EXPECT_EQ(flowchart::CharterNameIn(*text, path), a.Name);
    EXPECT_EQ(flowchart::CharterDescriptionIn(*text), a.Purpose);
    EXPECT_TRUE(builtins::IsCharter(path));
    const std::vector<std::string> skills = flowchart::PluginSkillPaths(*text, plugin);
    // Stops the test before front() is called on an empty list. The run-protocol skill must come
    // first in each charter.
    ASSERT_FALSE(skills.empty());
    EXPECT_EQ(skills.front(), skill);
    for (const std::string& s : skills) EXPECT_TRUE(std::filesystem::is_regular_file(s)) << s;
  }

  // Codex runs the guard scripts around its tool calls; a missing or failing
  // one would get in the way of every call it guards.
  for (const integrate::GuardEntry& g : integrate::GuardEntries(loc.dir)) {
    SCOPED_TRACE(g.Label());
    ASSERT_TRUE(std::filesystem::is_regular_file(g.path)) << g.path;
    // The script gets a bare environment with the temp folder as its home, and a Bash call as its
    // event. For that it must exit with 0 and print nothing.
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {"python3", g.path}, {"PATH=/usr/bin:/bin", "HOME=" + t.path()},
        R"({"hook_event_name":")" + g.event + R"(","tool_name":"Bash"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(RulebookTree, ChangesWithEveryFileAndOnlyFiles) {
  TempDir t;
  const std::string m = t.Sub("m");
  MakeMarketplace(m);
  // A failed read is reported inside the helper and gives an empty string, which the length check
  // on the first fingerprint would also catch.
  auto tree = [&] {
    Result<std::string> r = RulebookTree(m);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : std::string();
  };
  const std::string first = tree();
  EXPECT_EQ(first.size(), 64u);
  // An empty folder and a link must leave the fingerprint as it was. The link leads to a real file
  // inside the tree, so it is skipped for being a link and not for being broken.
  std::filesystem::create_directories(m + "/kesh-protocol/empty");
  ASSERT_EQ(::symlink("agents/a.md", (m + "/kesh-protocol/link").c_str()), 0);
  EXPECT_EQ(tree(), first);
  WriteFile(m + "/kesh-protocol/agents/a.md", "charter!");
  const std::string changed = tree();
  EXPECT_NE(changed, first);
  // The bytes stay the same and only the path changes, which shows that the path is part of the
  // fingerprint.
  std::filesystem::rename(m + "/kesh-protocol/agents/a.md", m + "/kesh-protocol/agents/b.md");
  EXPECT_NE(tree(), changed);
  // This file lies outside the plugin folder and must count all the same.
  WriteFile(m + "/.claude-plugin/marketplace.json", "{}");
  const std::string market = tree();
  EXPECT_NE(market, changed);

  RulebookRead read = ReadRulebookFolder(m, true);
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.folder.version, "1.2.0");
  // The fingerprint from the full read must equal the one taken directly, as nothing was written
  // in between.
  EXPECT_EQ(read.folder.tree, market);
  EXPECT_EQ(read.folder.PluginDir(), m + "/kesh-protocol");

  // An empty version is refused just like a missing one.
  MakeMarketplace(m, "");
  RulebookRead nover = ReadRulebookFolder(m, false);
  ASSERT_FALSE(nover.status);
  EXPECT_EQ(nover.status.error().text(), "the rulebook's plugin.json in " + m + " names no version");
  // A folder that does not exist gives an error and not the fingerprint of an empty tree.
  EXPECT_FALSE(RulebookTree(t.Sub("none")));
}

}  // namespace
}  // namespace kesh::daemon
