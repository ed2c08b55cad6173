// The built-in agents ship their glyph and their flow chart in the rulebook
// plugin: each file is where the built-in agents table says, the glyph keeps
// the glyph contract and the chart parses, validates and was stamped from
// the agent's own charter.
#include <gtest/gtest.h>

#include <string>

#include "agenticon/glyph.h"
#include "base/path.h"
#include "builtins/builtins.h"
#include "flowchart/chart.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

TEST(BuiltinAssets, EveryBuiltInShipsAGlyphAndAChartThatKeepTheirContracts) {
  const std::string plugin = path::Join(KESH_SOURCE_DIR, "plugins", "kesh-protocol");
  for (const builtins::Agent& a : builtins::Agents()) {
    SCOPED_TRACE(a.Name);
    const std::string svg = kesh::testing::ReadFile(a.GlyphIn(plugin));
    ASSERT_FALSE(svg.empty()) << a.GlyphIn(plugin);
    EXPECT_EQ(agenticon::Validate(svg), "");
    EXPECT_TRUE(agenticon::Path(svg).ok);

    const std::string bytes = kesh::testing::ReadFile(a.ChartIn(plugin));
    ASSERT_FALSE(bytes.empty()) << a.ChartIn(plugin);
    Result<flowchart::Chart> chart = flowchart::Parse(bytes);
    ASSERT_TRUE(chart) << chart.error().text();
    EXPECT_TRUE(flowchart::Validate(*chart)) << flowchart::Validate(*chart).error().text();
    EXPECT_EQ(chart->Agent, a.Name);
    bool from_charter = false;
    for (const flowchart::Source& s : chart->Sources) from_charter = from_charter || s.Path == a.Charter;
    EXPECT_TRUE(from_charter) << "the chart was not stamped from " << a.Charter;
  }
}

}  // namespace
}  // namespace kesh::cli
