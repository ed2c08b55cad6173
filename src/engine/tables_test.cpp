#include "engine/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/marks.h"
#include "base/hash.h"
#include "wire/snapshot.h"

namespace kesh::engine {
namespace {


TEST(Tables, TopicNamesFollowTheContract) {
  auto wire = wire::TopicTable();
  ASSERT_EQ(wire.size(), TopicNames().size());
  for (size_t i = 0; i < wire.size(); ++i) {
    EXPECT_EQ(wire[i].key, TopicNames()[i]);
    EXPECT_EQ(TopicIndex(TopicNames()[i]), i);
  }
  EXPECT_FALSE(TopicIndex(kInputWorkRepos).has_value());
}

TEST(Tables, SizesAndDerivedIndexes) {
  EXPECT_EQ(WorkGroups().size(), 78u);
  EXPECT_EQ(RegistryGroups().size(), 25u);
  EXPECT_EQ(OutputsForge().size(), 10u);
  EXPECT_EQ(OutputsShelves().size(), 34u);
  for (std::string_view f : OutputsForge()) EXPECT_TRUE(OutputsShelves().contains(f)) << f;
  EXPECT_EQ(DerivedTopicEdges().size(), 32u);
  EXPECT_EQ(InteractiveLane().size(), 16u);
  EXPECT_EQ(RegistryWhole(), (NameSet{"meta", "update"}));
  EXPECT_EQ(StoreInputs().at("registry"), TopicList{kInputWorkRepos});
  EXPECT_EQ(StoreInputs().at("work"), TopicList{kInputWorkRepos});
  EXPECT_FALSE(StoreInputs().contains("outputs"));
}

TEST(Tables, DerivedFrom) {
  struct {
    std::string_view source;
    TopicList want;
  } cases[] = {
      {"sessions",
       {"agents", "runs", "flowcharts", "scopes", "workspaces", "work", "watch", "health",
        "outputs", "definitions", "onboard", "team", "plans", "mirel", "explorations"}},
      {"agents", {"health", "onboard"}},
      {"runtimes", {"sessions", "health"}},
      {"spend", {"agents", "flowcharts", "onboard"}},
      {"watch", {"health"}},
      {"outputs", {"agents", "sessions", "flowcharts", "scopes", "arrival", "onboard"}},
      {"runs", {"scopes", "plans", "work", "flowcharts"}},
      {"work", {"scopes", "arrival", "flowcharts"}},
      {"flowcharts", {"scopes", "onboard"}},
      {"plans", {"scopes", "explorations", "onboard"}},
      {"mirel", {"scopes", "workspaces"}},
      {"explorations", {"scopes"}},
      {"team", {"scopes"}},
      {"scopes", {"workspaces", "onboard"}},
      {"messages", {"sessions", "agents", "flowcharts", "onboard"}},
      {"repository_maps",
       {"agents", "sessions", "outputs", "runs", "flowcharts", "work", "onboard", "scopes",
        "workspaces", "arrival", "scratchpad"}},
      {kInputWorkRepos, RowRepoReaders()},
      {"arrival", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(DerivedFromOf(c.source), c.want);
  }
  EXPECT_EQ(DerivedFrom().size(), 17u);
  // Edge 31 is read only through DerivedFrom: it has no fields.
  EXPECT_TRUE(DerivedTopicEdges()[31].fields.empty());
}

TEST(Tables, SmallSets) {
  EXPECT_TRUE(EnrichIgnores("scratchpad", "registry.scratchpad_mark"));
  EXPECT_FALSE(EnrichIgnores("scratchpad", "registry.scratchpad_setting_removed"));
  EXPECT_FALSE(EnrichIgnores("agents", "registry.scratchpad_mark"));
  EXPECT_EQ(ScratchGateGroups(), (NameSet{"registry.scratchpad_setting"}));
  EXPECT_EQ(IndexGroups().size(), 4u);
  EXPECT_EQ(kUnsentKey.size(), 7u);
  EXPECT_EQ(kUnsentKey[0], '\0');
  // FNV-1a 64 of "\"file:spool unsettled\"\x00".
  EXPECT_EQ(SpoolUnsettled(), Fnv1a64(std::string("\"file:spool unsettled\"") + '\0'));
  for (std::string_view t : {"spend", "health", "definitions", "onboard", "team", "arrival"})
    EXPECT_FALSE(InteractiveLane().contains(t)) << t;
}

}  // namespace
}  // namespace kesh::engine
