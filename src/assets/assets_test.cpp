#include "assets/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agenticon/glyph.h"
#include "base/time.h"
#include "flowchart/chart.h"
#include "flowchart/stamp.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::assets {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path fill="#123" d="M1 1 L15 15"/></svg>)";
constexpr std::string_view kBrokenGlyph =
    R"(<svg viewBox="0 0 16 16"><circle r="3"/><path d="M1 1"/></svg>)";

// A checkout declaring ostra (charter with one skill that ships a
// reference), plain (no charter) and Mixed (a charter, an icon that breaks
// the contract).
struct Fixture {
  TempDir tmp;
  std::string repo = tmp.Sub("team");
  Fixture() {
    testing::InitRepo(repo);
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \" ostra \"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n\n"
              "[[agent]]\nname = \"plain\"\n\n"
              "[[agent]]\nname = \"Mixed\"\n[agent.charter]\npath = \".claude/agents/mixed.md\"\n");
    WriteFile(repo + "/.claude/agents/ostra.md",
              "---\nname: ostra\n---\nFollow .claude/skills/review/SKILL.md when reviewing.\n");
    WriteFile(repo + "/.claude/skills/review/SKILL.md", "---\nname: review\n---\nRead the diff.\n");
    WriteFile(repo + "/.claude/skills/review/references/b.md", "b\n");
    WriteFile(repo + "/.claude/skills/review/references/a.md", "a\n");
    WriteFile(repo + "/.claude/agents/mixed.md", "---\nname: Mixed\n---\nNo skills.\n");
    WriteFile(repo + "/.kesh/agents/Mixed/icon.svg", std::string(kBrokenGlyph));
    // A chart in the charterless agent's folder is never looked at.
    WriteFile(repo + "/.kesh/agents/plain/flowchart.json", "not json");
  }
  std::vector<std::string> OstraSources() const {
    return CharterSources(repo + "/.claude/agents/ostra.md", [this](std::string_view) {
      return std::vector<std::string>{repo + "/.claude/skills/review/SKILL.md"};
    });
  }
  // A chart for ostra stamped from its current sources, in format.
  void WriteChart(int64_t format) const {
    flowchart::Chart c;
    c.Agent = "ostra";
    c.Title = "Ostra reviews";
    c.Nodes = {{"s", "start", "Start", "", "", "", "", "", "", "", ""},
               {"e", "end", "Done", "", "", "", "", "", "", "", ""}};
    c.Edges = {{"s", "e", "", ""}};
    flowchart::Stamp(c, repo, OstraSources(), Time{});
    c.Format = format;
    WriteFile(ChartPath(repo, "ostra"), *flowchart::MarshalIndent(c));
  }
};

TEST(AssetsPlan, LooksAtEachAbsoluteRepositoryOnceInInputOrder) {
  Fixture f;
  TempDir other;
  testing::InitRepo(other.path());
  const std::vector<std::string> in = {f.repo, "", "relative/team", other.path(), f.repo};
  const std::vector<Repo> plan = Plan(in);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Path, f.repo);
  EXPECT_EQ(plan[0].Declared, (std::vector<std::string>{"ostra", "plain", "Mixed"}));
  // Mixed's icon breaks the contract but exists: only existence counts here.
  EXPECT_EQ(plan[0].MissingIcons, (std::vector<std::string>{"ostra", "plain"}));
  ASSERT_EQ(plan[0].Charts.size(), 2u);
  EXPECT_EQ(plan[0].Charts[0].Agent, "ostra");
  EXPECT_EQ(plan[0].Charts[0].Reason, "no committed chart yet");
  EXPECT_TRUE(plan[0].Charts[0].Missing);
  EXPECT_EQ(plan[0].Charts[0].Key, flowchart::SourcesKey(f.OstraSources()));
  EXPECT_EQ(plan[0].Charts[0].Key.size(), 12u);
  EXPECT_EQ(plan[0].Charts[1].Agent, "Mixed");
  // A repository that declares nothing is listed all the same.
  EXPECT_EQ(plan[1].Path, other.path());
  EXPECT_TRUE(plan[1].Declared.empty());
}

TEST(AssetsNeedFor, SaysWhyAChartMustBeAuthored) {
  Fixture f;
  const std::string charter = ".claude/agents/ostra.md";
  EXPECT_FALSE(NeedFor(f.repo, "plain", "").has_value());

  WriteFile(ChartPath(f.repo, "ostra"), "{\"agent\": ");
  std::optional<ChartNeed> broken = NeedFor(f.repo, "ostra", charter);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Reason, "its chart does not parse");
  EXPECT_TRUE(broken->Missing);

  f.WriteChart(2);
  EXPECT_FALSE(NeedFor(f.repo, "ostra", charter).has_value());

  f.WriteChart(1);
  std::optional<ChartNeed> old = NeedFor(f.repo, "ostra", charter);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Missing);
  EXPECT_EQ(old->Reason, "written in an older chart format");
  EXPECT_EQ(old->Key, flowchart::SourcesKey(f.OstraSources()) + "@format1-to-2");

  WriteFile(f.repo + "/.claude/skills/review/references/a.md", "a changed\n");
  std::optional<ChartNeed> stale = NeedFor(f.repo, "ostra", charter);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->Missing);
  EXPECT_EQ(stale->Reason, ".claude/skills/review/references/a.md changed after this chart was made");
  EXPECT_EQ(stale->Key, flowchart::SourcesKey(f.OstraSources()));
}

TEST(AssetsNeedFor, FormatOneChartWithoutSourcesIsCurrent) {
  Fixture f;
  flowchart::Chart c;
  c.Agent = "ostra";
  c.Title = "t";
  c.Format = 1;
  WriteFile(ChartPath(f.repo, "ostra"), *flowchart::MarshalIndent(c));
  EXPECT_FALSE(NeedFor(f.repo, "ostra", ".claude/agents/ostra.md").has_value());
}

TEST(AssetsSources, CharterThenEachSkillWithTheFilesItShips) {
  Fixture f;
  const std::string r = f.repo + "/.claude/skills/review/";
  EXPECT_EQ(f.OstraSources(), (std::vector<std::string>{f.repo + "/.claude/agents/ostra.md", r + "SKILL.md",
                                                        r + "references/a.md", r + "references/b.md"}));
  // An unreadable charter is still a source, alone.
  EXPECT_EQ(CharterSources(f.repo + "/nowhere.md", [](std::string_view) { return std::vector<std::string>{"x"}; }),
            (std::vector<std::string>{f.repo + "/nowhere.md"}));
  EXPECT_TRUE(SkillSources({}).empty());
}

TEST(AssetsReason, ShortensPathsInTheSentence) {
  struct Case {
    std::string why, want;
  };
  const std::vector<Case> cases = {
      {"/r/team/.claude/agents/a.md changed after this chart was made",
       ".claude/agents/a.md changed after this chart was made"},
      {"its source /r/team/.kesh/agents/x/charter.md is no longer readable",
       "its source .kesh/agents/x/charter.md is no longer readable"},
      {"/home/o/.claude/skills/s/SKILL.md moved; /home/o/.claude/skills/s/SKILL.md again",
       ".claude/skills/s/SKILL.md moved; .claude/skills/s/SKILL.md again"},
      {"/elsewhere/.kesh/style.toml changed", ".kesh/style.toml changed"},
      {"/elsewhere/notes.md and kesh-protocol:skills/x changed", "/elsewhere/notes.md and kesh-protocol:skills/x changed"},
      {"written in an older chart format", "written in an older chart format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Reason(c.why, "/r/team"), c.want);
  }
}

TEST(AssetsEstimate, PhrasesTheDrawingTime) {
  struct Case {
    int icons, charts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, 0, "under two minutes"},
                                         {3, 0, "under two minutes"},
                                         {4, 0, "about 2 minutes"},
                                         {2, 3, "about 3 minutes"},
                                         {0, 10, "about 8 minutes"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Estimate(c.icons, c.charts), c.want);
  }
}

TEST(AssetsLoadIcon, TakesTheFirstSourceThatYieldsAGlyph) {
  Fixture f;
  TempDir plugin;
  const std::string bundled = plugin.Sub("mirel.svg");
  WriteFile(bundled, std::string(kGlyph));
  WriteFile(IconPath(f.repo, "ostra"), std::string(kGlyph));

  EXPECT_EQ(LoadIcon(f.repo, "ostra", bundled), (Icon{std::string(kGlyph), "M1 1 L15 15", "0 0 16 16", "icon"}));
  // Mixed's icon breaks the contract: passed over.
  EXPECT_EQ(LoadIcon(f.repo, "Mixed", bundled), (Icon{"", "M1 1 L15 15", "0 0 16 16", "bundled"}));
  const agenticon::PlaceholderGlyph p = agenticon::Placeholder("Mixed");
  EXPECT_EQ(LoadIcon(f.repo, "Mixed", ""), (Icon{"", std::string(p.d), "0 0 24 24", "placeholder"}));
  EXPECT_EQ(LoadIcon("", "  ", ""), Icon{});

  // A glyph file over the cap is passed over; one at it is read.
  std::string at_cap(kGlyph);
  at_cap.insert(at_cap.size() - 6, std::string(kMaxGlyphBytes - at_cap.size(), ' '));
  ASSERT_EQ(at_cap.size(), kMaxGlyphBytes);
  WriteFile(IconPath(f.repo, "ostra"), at_cap);
  EXPECT_EQ(LoadIcon(f.repo, "ostra", "").Source, "icon");
  WriteFile(IconPath(f.repo, "ostra"), at_cap + "\n");
  EXPECT_EQ(LoadIcon(f.repo, "ostra", "").Source, "placeholder");
}

}  // namespace
}  // namespace kesh::assets
