#include "engine/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/marks.h"
#include "base/hash.h"
#include "wire/snapshot.h"

namespace kesh::engine {
namespace {

std::set<std::string_view> AsSet(const TopicList& l) { return {l.begin(), l.end()}; }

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
  EXPECT_EQ(TopicMarks().size(), 57u);
  EXPECT_EQ(DerivedTopicEdges().size(), 32u);
  EXPECT_EQ(MemoInputs().size(), 27u);
  EXPECT_EQ(MemoTopicsOf().size(), 27u);
  EXPECT_EQ(BuildUnits().size(), 16u);
  EXPECT_EQ(InteractiveLane().size(), 16u);
  EXPECT_EQ(RegistryWhole(), (NameSet{"meta", "update"}));

  // Every group of the mark tables either has a row or is one the topic
  // tables treat as a whole-store mark; every target is a topic.
  for (const auto& [group, targets] : TopicMarks()) {
    for (const TopicTarget& t : targets) {
      EXPECT_TRUE(TopicIndex(t.topic).has_value()) << group << " → " << t.topic;
      EXPECT_TRUE(t.by.empty() || t.by == "session" || t.by == "agent" || t.by == "native_session");
    }
  }

  // Every topic sits in exactly one unit; the units list all 22.
  std::set<std::string_view> seen;
  for (const TopicList& u : BuildUnits())
    for (std::string_view t : u) EXPECT_TRUE(seen.insert(t).second) << t;
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(UnitOf("agents"), 4u);
  EXPECT_EQ(UnitOf("sessions"), 4u);
  EXPECT_EQ(UnitOf("explorations"), 8u);
  EXPECT_EQ(UnitOf("scratchpad"), 15u);
  EXPECT_EQ(UnitOf(kInputWorkRepos), 0u);

  EXPECT_EQ(AsSet(StoreTopicsOf("registry")),
            (std::set<std::string_view>{"spend", "health", "agents", "sessions", "outputs",
                                        "definitions", "runs", "flowcharts", "work", "onboard",
                                        "scratchpad"}));
  EXPECT_EQ(AsSet(StoreTopicsOf("work")),
            (std::set<std::string_view>{"health", "outputs", "flowcharts", "work", "plans", "mirel",
                                        "explorations", "scopes", "arrival", "scratchpad"}));
  EXPECT_EQ(AsSet(StoreTopicsOf("outputs")),
            (std::set<std::string_view>{"health", "agents", "sessions", "outputs", "definitions",
                                        "runs", "flowcharts", "work", "plans", "onboard", "team",
                                        "scopes", "workspaces", "arrival", "scratchpad"}));
  EXPECT_EQ(AsSet(StoreTopicsOf("")), (std::set<std::string_view>{"agents", "sessions"}));
  EXPECT_TRUE(StoreTopicsOf("probe").empty());
  EXPECT_TRUE(StoreTopicsOf("clock").empty());
  EXPECT_EQ(StoreInputs().at("registry"), TopicList{kInputWorkRepos});
  EXPECT_EQ(StoreInputs().at("work"), TopicList{kInputWorkRepos});
  EXPECT_FALSE(StoreInputs().contains("outputs"));
  // No group reaches these four.
  for (std::string_view t : {"runtimes", "watch", "messages", "repository_maps"})
    for (const auto& [store, topics] : StoreTopics())
      EXPECT_EQ(std::count(topics.begin(), topics.end(), t), 0) << store << " " << t;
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
  EXPECT_EQ(RowsReadByBook(), (NameSet{"outputs", "messages"}));
  EXPECT_EQ(kUnsentKey.size(), 7u);
  EXPECT_EQ(kUnsentKey[0], '\0');
  // FNV-1a 64 of "\"file:spool unsettled\"\x00".
  EXPECT_EQ(SpoolUnsettled(), Fnv1a64(std::string("\"file:spool unsettled\"") + '\0'));
  for (std::string_view t : {"spend", "health", "definitions", "onboard", "team", "arrival"})
    EXPECT_FALSE(InteractiveLane().contains(t)) << t;
}

}  // namespace
}  // namespace kesh::engine
