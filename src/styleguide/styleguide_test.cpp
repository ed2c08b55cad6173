/*
 * Exercises the scan of a repository for design guidance, the extraction of path data from SVG
 * text, the choice of which repository each one follows, and the record that lets a choice be
 * reopened later. The scan tests build throwaway folders and compare path and kind as an ordered
 * list, so ranking is part of what they pin. The choice and excerpt tests are fed hand-made
 * evidence instead of files. The record test chains Scan, sourceOf, Record and Reopen over one
 * folder that it edits between calls, so its steps depend on their order.
 */
#include "styleguide/styleguide.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::styleguide {
namespace {

using kesh::testing::WriteFile;

// The padding inside the view box is on purpose: PathData must give it back trimmed, as 0 0 24 24.
constexpr std::string_view kLogo = R"(<svg viewBox=" 0 0 24 24 "><path d="M1 1 L2 2"/></svg>)";

// Path:kind of each piece of evidence, in order.
std::vector<std::string> Found(const std::vector<Evidence>& ev) {
  std::vector<std::string> out;
  for (const Evidence& e : ev) out.push_back(e.Path + ":" + e.Kind);
  return out;
}

// The expected order is by kind, then depth, then path. Of the five style guides, STYLEGUIDE.md at
// the top comes first, a/style_guide.md and z/styleguide.md one folder down follow by path, and
// the two deeper ones fall to the limit of three. A file three folders down is still found, one
// four down is not. Hidden folders are passed over except for the charters directly in .kesh and
// .claude/agents.
TEST(Scan, FindsGuidanceByNameDepthAndFolder) {
  struct Case {
    std::string name;
    // Path relative to the repository, and the text to write there.
    std::vector<std::pair<std::string, std::string>> files;
    // The exact list Scan must give, in order; empty means that none of the files may count.
    std::vector<std::string> want;
  } cases[] = {
      {"the three kinds in kind order",
       {{"assets/logo.svg", std::string(kLogo)}, {"design-tokens.json", "{\"c\":1}"}, {"docs/brand.md", "Ink."}},
       {"docs/brand.md:guidelines", "design-tokens.json:tokens", "assets/logo.svg:logo"}},
      {"five style guides keep the three shallowest, then by path",
       {{"a/b/c/style-guide.md", "x"},
        {"z/styleguide.md", "x"},
        {"a/style_guide.md", "x"},
        {"STYLEGUIDE.md", "x"},
        {"a/b/style-guide.md", "x"}},
       {"STYLEGUIDE.md:guidelines", "a/style_guide.md:guidelines", "z/styleguide.md:guidelines"}},
      {"names that are not guidance, and one that is",
       {{"README.md", "x"}, {"logo.png", "x"}, {"brand.txt", "x"}, {"Brand-Guide.MD", "x"}},
       {"Brand-Guide.MD:guidelines"}},
      {"token file names",
       {{"tailwind.config.js", "x"}, {"theme.ts", "x"}, {"src/theme.json", "x"}},
       {"tailwind.config.js:tokens", "theme.ts:tokens", "src/theme.json:tokens"}},
      {"more token names and the guideline spellings",
       {{"theme.tsx", "x"}, {"colors.tokens.json", "x"}, {"design_guidelines.md", "x"}, {"our-design-system.md", "x"},
        {"ui-guidelines.md", "x"}},
       {"design_guidelines.md:guidelines", "our-design-system.md:guidelines", "ui-guidelines.md:guidelines",
        "colors.tokens.json:tokens", "theme.tsx:tokens"}},
      {"too deep, skipped and hidden folders are not entered",
       {{"a/b/c/d/brand.md", "x"},
        {"node_modules/pkg/brand.md", "x"},
        {"dist/brand.md", "x"},
        {"vendor/brand.md", "x"},
        {".hidden/brand.md", "x"},
        {"a/b/c/brand.md", "x"}},
       {"a/b/c/brand.md:guidelines"}},
      {"a charter that speaks of the design system, in capitals",
       {{".kesh/ostra.md", "Follow the DESIGN SYSTEM."},
        {".claude/agents/pilot.MD", "Keep to the Brand Guidelines."},
        {".claude/agents/plain.md", "Review diffs."},
        {".kesh/sub/deep.md", "design system"}},
       {".kesh/ostra.md:charter", ".claude/agents/pilot.MD:charter"}},
      {"logos without a view box or path data are nothing; blank files are nothing",
       {{"logo.svg", "<svg viewbox=\"0 0 1 1\"><path D=\"M0 0\"/></svg>"},
        {"b/logo.svg", "<svg><path d=\"  \"/></svg>"},
        {"c/logo.svg", "<svg><path\td=\"M0 0\"/></svg>"},
        {"brand.md", "  \n\t "}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that files of one case cannot rank in the next.
    kesh::testing::TempDir repo;
    for (const auto& [p, text] : c.files) WriteFile(repo.Sub(p), text);
    EXPECT_EQ(Found(Scan(repo.path())), c.want);
  }
  // A blank path and a missing folder both give an empty list, not a failure.
  EXPECT_TRUE(Scan("  ").empty());
  EXPECT_TRUE(Scan("/no/such/folder").empty());
}

TEST(Scan, ExcerptsAreTrimmedAndCutAtTheirLimits) {
  kesh::testing::TempDir repo;
  WriteFile(repo.Sub("brand.md"), "\n  Ink on paper.  \n");
  // The text is trimmed before it is cut: cutting first would spend one of the 4096 bytes on the
  // leading space and leave 4095 letters.
  WriteFile(repo.Sub("theme.json"), " " + std::string(5000, 't') + " ");
  const std::vector<Evidence> ev = Scan(repo.path());
  // Guidelines sort before tokens, so brand.md is at index 0 and theme.json at index 1.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Excerpt, "Ink on paper.");
  EXPECT_EQ(ev[1].Excerpt, std::string(4096, 't') + "\n…(truncated)");
}

TEST(Scan, ALinkOutOfTheRepositoryAndAFifoAreNotRead) {
  kesh::testing::TempDir repo, outside;
  WriteFile(outside.Sub("secret.md"), "not the team's");
  // The link has a name that counts as guidance, so only its target outside the repository can
  // keep it out of the result.
  std::filesystem::create_symlink(outside.Sub("secret.md"), repo.Sub("brand.md"));
  WriteFile(repo.Sub("docs/real-brand.md"), "Ink.");
  // A link that stays inside the repository is followed and reported under its own path, next to
  // the file it points to.
  std::filesystem::create_symlink(repo.Sub("docs/real-brand.md"), repo.Sub("style-guide.md"));
  // Opening a fifo for reading normally blocks until a writer comes, and none comes here, so a
  // scan that opened it that way would hang.
  ASSERT_EQ(::mkfifo(repo.Sub("theme.json").c_str(), 0600), 0);
  EXPECT_EQ(Found(Scan(repo.path())),
            (std::vector<std::string>{"style-guide.md:guidelines", "docs/real-brand.md:guidelines"}));
}

// An empty d is skipped, an unclosed one is dropped while the paths before it are kept, and an id
// whose value is d is not taken for the attribute. Names in the wrong case, viewbox and D, match
// nothing.
TEST(PathData, TakesTheViewBoxAndEachPathInExactCase) {
  struct Case {
    std::string svg, want;
  } cases[] = {
      {std::string(kLogo), "viewBox=\"0 0 24 24\"\nd=\"M1 1 L2 2\""},
      {"<svg><path d=\"M1\"/><path d=\"\"/><path d=\"M2\"/></svg>", "d=\"M1\"\nd=\"M2\""},
      {"<svg viewBox=\"0 0 1 1\">", "viewBox=\"0 0 1 1\""},
      {"<svg><path d=\"M1\"/><path d=\"M2 unclosed", "d=\"M1\""},
      {"<svg viewbox=\"0 0 1 1\"><path D=\"M1\"/></svg>", ""},
      {"<svg><path id=\"d\" d=\"M3\"/></svg>", "d=\"M3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svg);
    EXPECT_EQ(PathData(c.svg), c.want);
  }
}

TEST(PathData, CutsLongPathsAndStopsAtThirtyTwoParts) {
  const std::string long_d = "<svg><path d=\"" + std::string(2000, 'L') + "\"/></svg>";
  // One path is cut at 1024 characters, and the marker goes inside the closing quote, so the line
  // keeps its d="..." form.
  EXPECT_EQ(PathData(long_d), "d=\"" + std::string(1024, 'L') + "\n…(truncated)\"");

  std::string many = "<svg viewBox=\"0 0 24 24\">";
  // The view box takes one of the 32 parts, which leaves room for 31 of the 40 paths, M0 to M30.
  // Joined by newlines, 32 parts hold 31 of them.
  for (int i = 0; i < 40; ++i) many += "<path d=\"M" + std::to_string(i) + "\"/>";
  const std::string got = PathData(many);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 31);
  EXPECT_TRUE(got.ends_with("d=\"M30\"")) << got;

  std::string wide = "<svg>";
  // Each path stays under its own limit of 1024, so only the limit on the whole can act: ten parts
  // of 904 bytes and nine newlines make 9049, well over 4096.
  for (int i = 0; i < 10; ++i) wide += "<path d=\"" + std::string(900, 'a' + i) + "\"/>";
  const std::string cut = PathData(wide);
  // The marker is added after the cut, so the result is longer than 4096 by the marker's size.
  EXPECT_EQ(cut.size(), 4096 + std::string_view("\n…(truncated)").size());
  EXPECT_TRUE(cut.ends_with("\n…(truncated)"));
}

// The path is made from the kind, such as f.logo, and the excerpt is a filler.
Evidence Ev(std::string kind) { return {"f." + kind, kind, "x"}; }

// In these cases a repository with evidence follows itself, and one without follows the single
// repository that has some. When two are equally strong it goes to ambiguous, with both offered as
// choices.
TEST(Choose, FollowsStrongGuidanceAndAsksOnlyWhenStrongestTie) {
  using Scans = std::map<std::string, std::vector<Evidence>>;
  {
    SCOPED_TRACE("one repository with only a charter follows its own");
    const Choice c = Choose(Scans{{"/r/a", {Ev("charter")}}});
    ASSERT_EQ(c.follows.count("/r/a"), 1u);
    EXPECT_EQ(c.follows.at("/r/a").Repo, "/r/a");
    EXPECT_EQ(c.follows.at("/r/a").Name, "a");
    EXPECT_TRUE(c.ambiguous.empty());
    EXPECT_TRUE(c.choices.empty());
  }
  {
    SCOPED_TRACE("tokens and nothing: both follow the tokens");
    const Choice c = Choose(Scans{{"/r/a", {Ev("tokens")}}, {"/r/b", {}}});
    EXPECT_EQ(c.follows.at("/r/a").Repo, "/r/a");
    EXPECT_EQ(c.follows.at("/r/b").Repo, "/r/a");
    EXPECT_EQ(c.follows.at("/r/b").Name, "a");
    EXPECT_TRUE(c.ambiguous.empty());
  }
  {
    SCOPED_TRACE("two logos and nothing: the third must choose");
    // The map is keyed by path, so listing b before a here does not matter; the choices are
    // expected as a, then b.
    const Choice c = Choose(Scans{{"/r/b", {Ev("logo")}}, {"/r/a", {Ev("logo")}}, {"/r/c", {}}});
    EXPECT_EQ(c.follows.at("/r/a").Repo, "/r/a");
    EXPECT_EQ(c.follows.at("/r/b").Repo, "/r/b");
    EXPECT_EQ(c.follows.count("/r/c"), 0u);
    EXPECT_EQ(c.ambiguous, std::vector<std::string>{"/r/c"});
    ASSERT_EQ(c.choices.size(), 2u);
    EXPECT_EQ(c.choices[0].Repo, "/r/a");
    EXPECT_EQ(c.choices[1].Repo, "/r/b");
  }
  {
    SCOPED_TRACE("two charters and guidelines-free third: the charters are their own, the third chooses");
    const Choice c = Choose(Scans{{"/r/a", {Ev("charter")}}, {"/r/b", {Ev("charter")}}, {"/r/c", {}}});
    EXPECT_EQ(c.follows.at("/r/a").Repo, "/r/a");
    EXPECT_EQ(c.follows.at("/r/b").Repo, "/r/b");
    EXPECT_EQ(c.ambiguous, std::vector<std::string>{"/r/c"});
    EXPECT_EQ(c.choices.size(), 2u);
  }
  {
    SCOPED_TRACE("no evidence anywhere asks nobody");
    const Choice c = Choose(Scans{{"/r/a", {}}, {"/r/b", {}}});
    EXPECT_EQ(c.follows.size(), 2u);
    // With no evidence there is still an entry for each repository, so being in follows does not
    // mean guidance exists; Found tells the two apart.
    EXPECT_FALSE(c.follows.at("/r/a").Found());
    EXPECT_FALSE(c.follows.at("/r/b").Found());
    EXPECT_TRUE(c.ambiguous.empty());
    EXPECT_TRUE(c.choices.empty());
  }
}

TEST(Excerpts, KeepsEachBlockThatFitsAfterOneThatDidNot) {
  // The excerpt of big.md alone fills the whole limit, so with its heading it cannot fit. It must
  // be skipped without ending the loop, or theme.json would be lost too.
  Source s{"/r/team", "team",
           {{"brand.md", "guidelines", "short one"},
            {"big.md", "guidelines", std::string(kBlockBytes, 'b')},
            {"theme.json", "tokens", "short two"}}};
  EXPECT_EQ(Excerpts(s),
            "The team's committed design guidance, from team:\n"
            "\n--- brand.md (guidelines) ---\nshort one\n"
            "\n--- theme.json (tokens) ---\nshort two\n");
  EXPECT_EQ(Excerpts(Source{}), "");
  EXPECT_EQ(Excerpts(Source{"/r/x", "x", {}}), "");

  // A block that ends exactly at the limit still fits.
  const std::string head = "The team's committed design guidance, from t:\n";
  // What a block costs apart from its excerpt, including the newline that ends it.
  const std::string frame = "\n--- p (tokens) ---\n\n";
  // Heading, frame and excerpt add up to exactly kBlockBytes.
  Source exact{"/r/t", "t", {{"p", "tokens", std::string(kBlockBytes - head.size() - frame.size(), 'e')}}};
  EXPECT_EQ(Excerpts(exact).size(), kBlockBytes);
}

TEST(Record, ThenReopenGivesTheSamePathsAndNamesWhatWentMissing) {
  kesh::testing::TempDir base;
  const std::string repo = base.Sub("team");
  WriteFile(repo + "/docs/brand.md", "Ink.");
  WriteFile(repo + "/design-tokens.json", "{\"ink\":\"#111\"}");
  WriteFile(repo + "/assets/logo.svg", std::string(kLogo));
  const Source s = sourceOf(repo, Scan(repo));
  const std::string record = Record(s);
  EXPECT_EQ(record, "team: docs/brand.md, design-tokens.json, assets/logo.svg");

  // The record holds only the folder's name, so Reopen has to pass over the other folder and match
  // team in spite of the trailing slash. The source then keeps the path as listed, slash included.
  const std::vector<std::string> repos = {base.Sub("other"), repo + "/"};
  Reopened r = Reopen(record, repos);
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.source.Repo, repo + "/");
  EXPECT_EQ(r.source.Name, "team");
  EXPECT_EQ(r.source.Evidence, s.Evidence);

  // The record carries paths and no text, so an edited file comes back with its new excerpt, while
  // a removed one is named in the note and the rest still return.
  WriteFile(repo + "/docs/brand.md", "Ink and ochre.");
  std::filesystem::remove(repo + "/design-tokens.json");
  r = Reopen(record, repos);
  EXPECT_EQ(Found(r.source.Evidence), (std::vector<std::string>{"docs/brand.md:guidelines", "assets/logo.svg:logo"}));
  EXPECT_EQ(r.source.Evidence[0].Excerpt, "Ink and ochre.");
  EXPECT_EQ(r.note, "the recorded guidance names design-tokens.json in team, which is not there any more");

  r = Reopen("team: gone.md", repos);
  EXPECT_FALSE(r.source.Found());
  EXPECT_EQ(r.note, "the recorded guidance names gone.md in team, which is not there any more");

  // No listed folder is called team, which gives a different note from a missing file.
  r = Reopen(record, std::vector<std::string>{base.Sub("other")});
  EXPECT_FALSE(r.source.Found());
  EXPECT_EQ(r.note, "the recorded guidance is in team, which is not on this machine — the answers already committed are used");

  // An empty record, one without a colon, one with a blank name and one without the space after
  // the colon all read as no record: nothing is found and there is no note.
  for (std::string_view bad : {"", "team", " : docs/brand.md", "team:docs/brand.md"}) {
    SCOPED_TRACE(bad);
    r = Reopen(bad, repos);
    EXPECT_FALSE(r.source.Found());
    EXPECT_EQ(r.note, "");
  }
  EXPECT_EQ(Record(Source{}), "");
}

}  // namespace
}  // namespace kesh::styleguide
