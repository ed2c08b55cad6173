/*
 * Checks the mark gathering from the grouping of folders up to the finished marks, without an
 * engine. The first tests feed hand-made directory indexes, agents and homes to the pure
 * functions. The mark tests then run mirelMarksWith twice over: with a recording fake, which shows
 * which folder, name and glyph are asked for, and with the real loader on files in a temp folder.
 */
#include "topics/work/mirel_marks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agenticon/glyph.h"
#include "testing/temp_dir.h"

namespace kesh::topics::work {
namespace {

TEST(DirectoriesByRepository, GroupsFoldersByKeyInByteOrder) {
  // The two shop ids differ in letter case yet must land under one key, and shop-b is listed first
  // so that the expected order comes from sorting. The id made of blanks yields an empty key and
  // drops out.
  const engine::RepositoryDirs dirs = {
      {"/src/shop-b", "remote:github.com/acme/Shop"},
      {"/src/shop-a", "remote:github.com/acme/shop"},
      {"/src/blank", "   "},
      {"/src/tools", "remote:github.com/acme/tools"},
  };
  const auto got = directoriesByRepository(dirs);
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"remote:github.com/acme/shop", {"/src/shop-a", "/src/shop-b"}},
                     {"remote:github.com/acme/tools", {"/src/tools"}},
                 }));
  EXPECT_TRUE(directoriesByRepository({}).empty());
}

std::shared_ptr<const registry::Agent> MarksAgent(const std::string& id, const std::string& name, bool declared,
                                                  const std::string& declared_in) {
  auto a = std::make_shared<registry::Agent>();
  a->ID = id;
  a->Name = name;
  a->Declared = declared;
  a->DeclaredIn = declared_in;
  return a;
}

// Two agents pass and the other four each miss one condition of builtInLocalNamesIn. The agent
// named kesh-mirel still counts as the built-in mirel, and its local name is what the map must
// hold.
TEST(BuiltInLocalNames, DeclarationsThroughTheRulebooksCharterMapTheirHomeToTheirName) {
  registry::State st;
  const std::string charter = "/home/o/.claude/plugins/kesh-protocol/agents/mirel.md";
  st.Agents["agt_kesh-mirel@shop"] = MarksAgent("agt_kesh-mirel@shop", "kesh-mirel", true, charter);
  st.Agents["agt_mirel@tools"] = MarksAgent("agt_mirel@tools", "mirel", true, charter);
  // Not declared; a repository's own file; another built-in's charter; no home.
  st.Agents["agt_mirel@loose"] = MarksAgent("agt_mirel@loose", "mirel", false, charter);
  st.Agents["agt_mirel@own"] = MarksAgent("agt_mirel@own", "mirel", true, "/src/own/.kesh/agent.toml");
  // Shares its home repository with kesh-mirel, so letting it through could replace the shop entry
  // with the wrong name.
  st.Agents["agt_wrenfold@shop"] =
      MarksAgent("agt_wrenfold@shop", "wrenfold", true, "/p/kesh-protocol/agents/wrenfold.md");
  st.Agents["agt_mirel@homeless"] = MarksAgent("agt_mirel@homeless", "mirel", true, charter);
  const std::map<std::string, std::string> homes = {
      {"agt_kesh-mirel@shop", "remote:github.com/Acme/Shop"}, {"agt_mirel@tools", "remote:github.com/acme/tools"},
      {"agt_mirel@loose", "remote:github.com/acme/loose"},    {"agt_mirel@own", "remote:github.com/acme/own"},
      {"agt_wrenfold@shop", "remote:github.com/acme/shop"},
  };
  // An unknown id gives an empty string, which becomes an empty key; that is how the homeless
  // agent is left out.
  auto home = [&](const std::string& id) {
    auto it = homes.find(id);
    return it == homes.end() ? std::string() : it->second;
  };
  auto got = builtInLocalNamesIn(&st, home, "mirel");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"remote:github.com/acme/shop", "kesh-mirel"},
                                                      {"remote:github.com/acme/tools", "mirel"}}));
  // A null state must give nullopt rather than an empty map.
  EXPECT_FALSE(builtInLocalNamesIn(nullptr, home, "mirel"));
}

TEST(MirelMarks, OnlyARepositorysOwnIconEntersAndTheLocalNameIsAskedFor) {
  std::vector<std::string> calls;
  // Answers with an "icon" source for /src/shop-a alone. The fall-back request and the tools
  // folder both get "bundled", so the test can tell that the same source is kept as Fallback but
  // refused in ByRepository.
  auto icon = [&](const std::string& dir, const std::string& name, const std::string& glyph) -> std::optional<mirelIcon> {
    calls.push_back(dir + "|" + name + "|" + glyph);
    if (dir.empty()) return mirelIcon{"<svg/>", "M0 0", "0 0 16 16", "bundled"};
    if (dir == "/src/shop-a") return mirelIcon{"<svg/>", "M1 1", "0 0 24 24", "icon"};
    return mirelIcon{"<svg/>", "M0 0", "0 0 16 16", "bundled"};
  };
  const engine::RepositoryDirs dirs = {{"/src/shop-b", "remote:github.com/acme/shop"},
                                       {"/src/shop-a", "remote:github.com/acme/shop"},
                                       {"/src/tools", "remote:github.com/acme/tools"}};
  // Names shop alone, so tools has to be asked for under the built-in's own name, mirel.
  const std::map<std::string, std::string> local = {{"remote:github.com/acme/shop", "kesh-mirel"}};
  const engine::MirelMarks m = mirelMarksWith("/plugin", local, dirs, icon);
  EXPECT_EQ(m.Fallback, (planview::mirelMark{"M0 0", "0 0 16 16", "bundled"}));
  EXPECT_EQ(m.ByRepository, (std::map<std::string, planview::mirelMark>{
                                {"remote:github.com/acme/shop", {"M1 1", "0 0 24 24", "icon"}}}));
  // The fall-back is asked for first, then one folder per key in key order. /src/shop-b is absent
  // because shop-a sorts before it and stands for the repository.
  EXPECT_EQ(calls, (std::vector<std::string>{"|mirel|/plugin/agents/mirel/icon.svg",
                                             "/src/shop-a|kesh-mirel|/plugin/agents/mirel/icon.svg",
                                             "/src/tools|mirel|/plugin/agents/mirel/icon.svg"}));
  // Without a plugin folder there is no glyph file; without a registry no
  // local names.
  calls.clear();
  (void)mirelMarksWith("", std::nullopt, dirs, icon);
  // With an empty plugin folder the glyph argument is empty too. The second call now asks shop for
  // mirel instead of kesh-mirel, since no local names were passed.
  EXPECT_EQ(calls.front(), "|mirel|");
  EXPECT_EQ(calls[1], "/src/shop-a|mirel|");
}

// Runs the real loader against files. The plugin folder is never written, so the fall-back has no
// glyph to read and must be the placeholder drawn for the name mirel.
TEST(MirelMarks, TheIconLoaderTakesARepositorysIconElseThePlaceholder) {
  kesh::testing::TempDir t;
  kesh::testing::WriteFile(t.Sub("shop/.kesh/agents/mirel/icon.svg"),
                           R"(<svg viewBox="0 0 16 16"><path fill="#0a0" d="M2 2 L14 14"/></svg>)");
  // A glyph that breaks the contract is passed over.
  kesh::testing::WriteFile(t.Sub("tools/.kesh/agents/mirel/icon.svg"), R"(<svg viewBox="0 0 1 1"/>)");
  const engine::RepositoryDirs dirs = {{t.Sub("shop"), "remote:github.com/acme/shop"},
                                       {t.Sub("tools"), "remote:github.com/acme/tools"}};
  const engine::MirelMarks m = mirelMarksWith(t.Sub("plugin"), std::nullopt, dirs, loadMirelIcon);
  EXPECT_EQ(m.Fallback, (planview::mirelMark{std::string(agenticon::Placeholder("mirel").d), "0 0 24 24",
                                             "placeholder"}));
  // Shop keeps the path and view box of its own file. Tools has a file as well, but its svg holds
  // no path, so the result is not an "icon" and the key stays out.
  EXPECT_EQ(m.ByRepository, (std::map<std::string, planview::mirelMark>{
                                {"remote:github.com/acme/shop", {"M2 2 L14 14", "0 0 16 16", "icon"}}}));
}

}  // namespace
}  // namespace kesh::topics::work
