#include "daemon/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "daemon/publishing.h"
#include "engine/catalog.h"
#include "engine/marks/marks.h"

namespace kesh::daemon {
namespace {

using engine::NameSet;
using engine::TopicList;
using engine::TopicTarget;

std::set<std::string_view> AsSet(const TopicList& l) { return {l.begin(), l.end()}; }

TEST(Features, TheCatalogTakesEveryDeclaration) {
  ASSERT_TRUE(engine::Catalog::Make(Features()).has_value());
  const engine::Catalog& c = *FeatureCatalog();
  EXPECT_EQ(c.Topics().size(), 22u);
  EXPECT_EQ(c.Marks().size(), 57u);
  EXPECT_EQ(c.MemoInputs().size(), 31u);
  EXPECT_EQ(c.MemoTopicsOf().size(), 31u);
  EXPECT_EQ(c.Units().size(), 16u);

  // Every group of the mark tables either has a row or is one the topic
  // tables treat as a whole-store mark; every target is a topic.
  for (const auto& [group, targets] : c.Marks()) {
    for (const TopicTarget& t : targets) {
      EXPECT_TRUE(engine::TopicIndex(t.topic).has_value()) << group << " → " << t.topic;
      EXPECT_TRUE(t.by.empty() || t.by == "session" || t.by == "agent" || t.by == "native_session");
    }
  }

  // Every topic sits in exactly one unit; the units list all 22.
  std::set<std::string_view> seen;
  for (const TopicList& u : c.Units())
    for (std::string_view t : u) EXPECT_TRUE(seen.insert(t).second) << t;
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(c.UnitOf("agents"), 4u);
  EXPECT_EQ(c.UnitOf("sessions"), 4u);
  EXPECT_EQ(c.UnitOf("explorations"), 8u);
  EXPECT_EQ(c.UnitOf("scratchpad"), 15u);
  EXPECT_EQ(c.UnitOf(engine::kInputWorkRepos), 0u);

  EXPECT_EQ(
      AsSet(c.StoreTopicsOf("registry")),
      (std::set<std::string_view>{"spend", "health", "agents", "sessions", "outputs", "definitions",
                                  "runs", "flowcharts", "work", "onboard", "scratchpad"}));
  EXPECT_EQ(AsSet(c.StoreTopicsOf("work")),
            (std::set<std::string_view>{"health", "outputs", "flowcharts", "work", "plans", "mirel",
                                        "explorations", "scopes", "arrival", "scratchpad"}));
  EXPECT_EQ(AsSet(c.StoreTopicsOf("outputs")),
            (std::set<std::string_view>{"health", "agents", "sessions", "outputs", "definitions",
                                        "runs", "flowcharts", "work", "plans", "onboard", "team",
                                        "scopes", "workspaces", "arrival", "scratchpad"}));
  EXPECT_EQ(AsSet(c.StoreTopicsOf("")), (std::set<std::string_view>{"agents", "sessions"}));
  EXPECT_TRUE(c.StoreTopicsOf("probe").empty());
  EXPECT_TRUE(c.StoreTopicsOf("clock").empty());
  // No group reaches these four.
  for (std::string_view t : {"runtimes", "watch", "messages", "repository_maps"})
    for (const auto& [store, topics] : c.StoreTopics())
      EXPECT_EQ(std::count(topics.begin(), topics.end(), t), 0) << store << " " << t;
}

// What the core once named as topics of its own: the one topic whose move
// rebuilds held work, and the topics a pid move it cannot tell session by
// session makes stale.
TEST(Features, TheHeldWorkSourcesAndThePIDProbesTopicsAreTheDeclaredOnes) {
  const engine::Catalog& c = *FeatureCatalog();
  std::vector<std::string> unhold;
  for (size_t i = 0; i < c.Units().size(); ++i)
    for (const std::string& t : c.DeclOf(i).unhold_work_from) unhold.push_back(t);
  EXPECT_EQ(unhold, std::vector<std::string>{"runs"});
  const std::vector<engine::TopicTarget>* pids = c.TargetsOf(engine::kGroupPIDs);
  ASSERT_NE(pids, nullptr);
  std::set<std::string_view> topics;
  for (const engine::TopicTarget& t : *pids) topics.insert(t.topic);
  EXPECT_EQ(topics, (std::set<std::string_view>{"agents", "sessions"}));
}

// The topics whose clocks a full build starts empty, and the features that
// take gathered inputs or start passes: what the core once named itself.
TEST(Features, TheClockedUnitsAndTheInputHooksAreTheDeclaredOnes) {
  const engine::Catalog& c = *FeatureCatalog();
  std::vector<std::string_view> clocked;
  for (size_t i = 0; i < c.Units().size(); ++i)
    if (c.DeclOf(i).clocked)
      for (std::string_view t : c.Units()[i]) clocked.push_back(t);
  EXPECT_EQ(clocked, (std::vector<std::string_view>{"runtimes", "spend", "outputs", "watch",
                                                     "health", "onboard", "workspaces",
                                                     "arrival"}));
  std::vector<std::string> take, start;
  for (const engine::Feature& f : c.Features()) {
    if (f.take_inputs) take.push_back(f.name);
    if (f.pass_start) start.push_back(f.name);
  }
  EXPECT_EQ(take, (std::vector<std::string>{"outputs", "agents", "health", "work", "onboard",
                                            "scopes", "workspaces", "arrival"}));
  EXPECT_EQ(start, std::vector<std::string>{"agents"});
  // The features that run something ahead of a full build, and the topics
  // whose values carry generations the socket publishes in order.
  std::vector<std::string> before_full, generational, cleaning;
  for (const engine::Feature& f : c.Features()) {
    if (f.before_full) before_full.push_back(f.name);
    if (f.clean_words) cleaning.push_back(f.name);
    for (const engine::UnitDecl& u : f.units)
      if (u.generation) generational.insert(generational.end(), u.topics.begin(), u.topics.end());
  }
  EXPECT_EQ(before_full, std::vector<std::string>{"scratchpad"});
  EXPECT_EQ(generational, std::vector<std::string>{"scratchpad"});
  // The owner's words intake cleans pasted blocks out of the tables of
  // the family that keeps them.
  EXPECT_EQ(cleaning, std::vector<std::string>{"scratchpad"});
  // The topics the maintainer owes heartbeats, and those whose keys carry a
  // digest of their own.
  EXPECT_EQ(c.HeartbeatTopics(), (engine::TopicList{"team"}));
  for (std::string_view t : {"team", "scopes", "scratchpad", "sessions"})
    EXPECT_EQ(c.KeyDigestOf(t) != nullptr, t == "team") << t;

  // Moves of these mark the agents and sessions records they name, not the
  // two topics whole.
  EXPECT_EQ(c.RowsReadByBook(), (NameSet{"outputs", "messages"}));
  for (std::string_view t : {"agents", "sessions"}) {
    EXPECT_TRUE(c.MarksByRecord("outputs", t));
    EXPECT_TRUE(c.MarksByRecord("messages", t));
    EXPECT_FALSE(c.MarksByRecord("runtimes", t));
  }
  EXPECT_FALSE(c.MarksByRecord("outputs", "flowcharts"));
}

TEST(Features, DerivedFrom) {
  const engine::Catalog& c = *FeatureCatalog();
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
      {engine::kInputWorkRepos, c.RowRepoReaders()},
      {"arrival", {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.source);
    EXPECT_EQ(c.DerivedFromOf(cs.source), cs.want);
  }
  EXPECT_EQ(c.DerivedFrom().size(), 17u);
  // 32 edges, of which three leave topics of several features: the one out
  // of outputs and five questions topics, the one out of outputs and work,
  // and the one out of four features' topics into onboard are declared by
  // each of them.
  EXPECT_EQ(c.Edges().size(), 37u);
  // The derived input's edge comes last and is read only through
  // DerivedFrom: it has no fields.
  EXPECT_EQ(c.Edges().back().from, TopicList{engine::kInputWorkRepos});
  EXPECT_TRUE(c.Edges().back().fields.empty());
}

TEST(Features, TheLaneTheReadersAndTheSmallSets) {
  const engine::Catalog& c = *FeatureCatalog();
  EXPECT_EQ(c.InteractiveLane().size(), 16u);
  for (std::string_view t : {"spend", "health", "definitions", "onboard", "team", "arrival"})
    EXPECT_FALSE(c.InteractiveLane().contains(t)) << t;
  EXPECT_EQ(c.RowRepoReaders(), (TopicList{"agents", "sessions", "outputs", "runs", "flowcharts",
                                           "work", "onboard", "scopes", "workspaces", "arrival"}));
  EXPECT_EQ(AsSet(c.IndexReaders()), (std::set<std::string_view>{"health", "spend", "agents",
                                                                 "sessions", "outputs", "runs",
                                                                 "flowcharts"}));
  EXPECT_EQ(AsSet(c.SampleReaders()), (std::set<std::string_view>{"health", "spend", "agents",
                                                                  "sessions", "runs",
                                                                  "flowcharts"}));
  EXPECT_EQ(AsSet(c.GatherReaders()), (std::set<std::string_view>{"outputs", "work", "arrival",
                                                                  "plans", "mirel",
                                                                  "explorations"}));

  EXPECT_EQ(c.StoreInputs().at("registry"), TopicList{engine::kInputWorkRepos});
  EXPECT_EQ(c.StoreInputs().at("work"), TopicList{engine::kInputWorkRepos});
  EXPECT_FALSE(c.StoreInputs().contains("outputs"));
  EXPECT_EQ(c.GroupInputs().size(), 2u);

  EXPECT_TRUE(c.EnrichIgnores("scratchpad", "registry.scratchpad_mark"));
  EXPECT_FALSE(c.EnrichIgnores("scratchpad", "registry.scratchpad_setting_removed"));
  EXPECT_FALSE(c.EnrichIgnores("agents", "registry.scratchpad_mark"));
  EXPECT_EQ(c.GateGroups(), (NameSet{"registry.scratchpad_setting"}));
  EXPECT_EQ(c.IndexGroups(), (NameSet{"registry.transcript", "registry.transcripts_dropped",
                                      "registry.usage_pruned", "registry.transcripts_imported"}));
}

// What the socket verbs mark is taken from the declarations.
TEST(Features, TheTopicsOfAFeatureAndOfAMemoInput) {
  using L = std::vector<std::string>;
  EXPECT_EQ(TopicsOfFeature("agents"), (L{"agents", "sessions"}));
  EXPECT_EQ(TopicsOfFeature("work"),
            (L{"runs", "flowcharts", "work", "plans", "mirel", "explorations"}));
  EXPECT_EQ(TopicsOfFeature("messages"), L{"messages"});
  EXPECT_TRUE(TopicsOfFeature("nope").empty());
  EXPECT_EQ(TopicsOfInput("limits"), (L{"runtimes", "spend", "health"}));
  EXPECT_EQ(TopicsOfInput("file:drawing"), L{"health"});
  EXPECT_TRUE(TopicsOfInput("nope").empty());
}

// What a subscribe naming no topics gets, what a served subscriber marks
// and what the daemon's own verbs mark all come from the declarations.
TEST(Features, TheTopicsOfUnitFlagsAndOfVerbs) {
  using L = std::vector<std::string>;
  EXPECT_EQ(TopicsOfUnits(&engine::UnitDecl::by_default), (L{"runtimes", "spend", "health"}));
  EXPECT_EQ(TopicsOfUnits(&engine::UnitDecl::fresh_on_serve), (L{"agents", "sessions"}));
  EXPECT_EQ(TopicsOfUnits(&engine::UnitDecl::carries_clicks), (L{"outputs"}));
  const struct {
    const char* verb;
    L topics;
    bool clicked;
  } cases[] = {
      {"review_output", {"outputs", "sessions", "flowcharts"}, true},
      {"work_fold", {"work", "flowcharts"}, false},
      {"work_fold_dismiss", {"work", "flowcharts"}, false},
      {"ask", {"messages"}, false},
      {"onboard_grouping", {"onboard"}, false},
      {"nope", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.verb);
    EXPECT_EQ(TopicsOfVerb(tc.verb), tc.topics);
    EXPECT_EQ(ClickedVerb(tc.verb), tc.clicked);
  }
  EXPECT_EQ(TopicsOfInput("file:rules"), (L{"scopes", "work"}));
}

// The topics a session's open questions show on, as the features declare
// them; a question topic outside its unit's topics is refused.
TEST(Features, TheQuestionTopicsComeFromTheUnits) {
  using L = std::vector<std::string>;
  EXPECT_EQ(QuestionTopics(), (L{"sessions", "work", "flowcharts", "scopes", "workspaces"}));
  engine::Feature f;
  f.name = "stray";
  f.units = {{.topics = {"stray"}, .questions = {"sessions"}}};
  Result<std::shared_ptr<const engine::Catalog>> c = engine::Catalog::Make({f});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), Code::kInvalidArgument);
  EXPECT_NE(c.error().text().find("\"sessions\""), std::string::npos) << c.error().text();
}

TEST(Features, UnitSiteNamesJoinTheUnitsTopics) {
  EXPECT_EQ(FeatureCatalog()->SiteName(8), "build runs+flowcharts+work+plans+mirel+explorations");
}

}  // namespace
}  // namespace kesh::daemon
