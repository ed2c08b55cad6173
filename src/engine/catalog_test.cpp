/*
 * Checks what a catalog derives from feature declarations that agree, and the error it gives for
 * ones that do not. Pings and Agents return a fresh declaration on each call, so a test can change
 * its own copy. The agreeing cases go through Catalog::Make and read the tables back; the
 * disagreeing ones spoil one thing first and expect a refusal. The last test covers the catalog
 * with no features.
 */
#include "engine/catalog.h"

#include <gtest/gtest.h>

#include "engine/tables.h"

namespace kesh::engine {
namespace {

Feature Pings() {
  Feature f;
  f.name = "pings";
  // The tests ask only whether a builder is set and do not run it, so an empty one is enough.
  f.units = {{.topics = {"pings", "pongs"}, .build = [](UnitRun&) {}}};
  f.marks = {{{"reg.session"}, {{"pings", "session"}}},
             {{"work.task", "out.forge"}, {{"pongs", ""}}},
             {{"out.scanned"}, {}}};
  // pongs stands before pings here, against the unit's order, so a catalog that sorted these
  // topics would be noticed.
  f.memo = {{"file:pings", {"pongs", "pings"}, MemoKind::kFile}};
  return f;
}

Feature Agents() {
  Feature f;
  f.name = "agents";
  // No builder is given, which is why BuilderOf(0) is false below.
  f.units = {{.topics = {"agents", "sessions"}}};
  f.marks = {{{"reg.session"}, {{"agents", "session"}, {"sessions", "session"}}}};
  return f;
}

TEST(Catalog, DerivesTheTablesFromTheDeclarations) {
  // The order of the features sets the unit numbers: Agents gets 0, Pings 1.
  auto made = Catalog::Make({Agents(), Pings()});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const Catalog& c = **made;

  // The contract's topics first, then the declared ones in order.
  ASSERT_EQ(c.Topics().size(), TopicNames().size() + 2);
  EXPECT_EQ(c.Topics()[0], "runtimes");
  // agents and sessions are contract topics already and add nothing, so the two new names come
  // right after the contract's, at 22 and 23.
  EXPECT_EQ(c.Topics()[22], "pings");
  EXPECT_EQ(c.Topics()[23], "pongs");
  EXPECT_TRUE(c.IsTopic("pongs"));
  EXPECT_FALSE(c.IsTopic("nope"));

  ASSERT_EQ(c.Units().size(), 2u);
  EXPECT_EQ(c.UnitOf("sessions"), 0u);
  EXPECT_EQ(c.UnitOf("pongs"), 1u);
  // 0 is also the number of a real unit, so UnitOf alone cannot tell an unbuilt topic from one of
  // unit 0.
  EXPECT_EQ(c.UnitOf("health"), 0u);  // no unit builds it
  EXPECT_EQ(c.SiteName(1), "build pings+pongs");
  // Past the last unit the name is empty and, as for unit 7 below, there is no builder; neither
  // call fails.
  EXPECT_EQ(c.SiteName(2), "");
  EXPECT_FALSE(c.BuilderOf(0));
  EXPECT_TRUE(c.BuilderOf(1));
  EXPECT_FALSE(c.BuilderOf(7));

  // One group declared by two features reaches the targets of both.
  const std::vector<TopicTarget>* s = c.TargetsOf("reg.session");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, (std::vector<TopicTarget>{
                    {"agents", "session"}, {"sessions", "session"}, {"pings", "session"}}));
  // A group whose rule has no targets gives an empty list, while a group without a rule gives
  // null.
  ASSERT_NE(c.TargetsOf("out.scanned"), nullptr);
  EXPECT_TRUE(c.TargetsOf("out.scanned")->empty());
  EXPECT_EQ(c.TargetsOf("reg.agent"), nullptr);

  // The groups reg.session, work.task and out.forge count for the stores registry, work and
  // outputs.
  EXPECT_EQ(c.StoreTopicsOf("registry"), (TopicList{"agents", "sessions", "pings"}));
  EXPECT_EQ(c.StoreTopicsOf("work"), (TopicList{"pongs"}));
  EXPECT_EQ(c.StoreTopicsOf("outputs"), (TopicList{"pongs"}));
  EXPECT_TRUE(c.StoreTopicsOf("probe").empty());

  ASSERT_EQ(c.MemoInputs().size(), 1u);
  EXPECT_EQ(c.MemoInputs()[0].kind, MemoKind::kFile);
  // The declared order of the input's topics is kept.
  EXPECT_EQ(c.MemoTopicsOf().at("file:pings"), (TopicList{"pongs", "pings"}));
}

// Each case spoils one thing in a pair the test above accepts. fs[0] is Agents and fs[1] is Pings.
TEST(Catalog, RefusesDeclarationsThatDisagree) {
  struct {
    const char* name;
    std::function<void(std::vector<Feature>&)> spoil;
    const char* want;
  } cases[] = {
      {"topic in two units", [](auto& fs) { fs[1].units.push_back({.topics = {"agents"}}); },
       "feature pings: topic \"agents\" is built twice"},
      {"mark on an unbuilt topic",
       [](auto& fs) {
         fs[1].marks.push_back({{"reg.agent"}, {{"health", ""}}});
       },
       "feature pings: no unit builds topic \"health\""},
      {"memo on an unbuilt topic",
       [](auto& fs) {
         fs[0].memo.push_back({"x", {"work"}, MemoKind::kKey});
       },
       "feature agents: no unit builds topic \"work\""},
      {"memo input twice",
       [](auto& fs) {
         // The name alone decides: this declaration differs in feature, topics and kind, and is
         // still refused.
         fs[0].memo.push_back({"file:pings", {"agents"}, MemoKind::kKey});
       },
       "memo input \"file:pings\" is declared twice"},
      {"edge out of another feature's topic",
       [](auto& fs) { fs[1].edges.push_back({{"sessions"}, {"pings"}, {"*"}}); },
       "feature pings: an edge leaves topic \"sessions\", which the feature does not build"},
      {"edge into an unbuilt topic",
       [](auto& fs) { fs[1].edges.push_back({{"pings"}, {"work"}, {"*"}}); },
       "feature pings: no unit builds topic \"work\""},
      {"reads of another unit's topic",
       [](auto& fs) {
         // pings belongs to the same feature but to its other unit; reads are held to the unit's
         // own topics.
         fs[1].units.push_back({.topics = {"pangs"}, .reads = {.index = {"pings"}}});
       },
       "feature pings: a unit's reads name topic \"pings\", which it does not build"},
      {"unit without topics", [](auto& fs) { fs[0].units.push_back({}); },
       "feature agents: a unit has no topic"},
      {"feature without a name", [](auto& fs) { fs[0].name.clear(); }, "a feature has no name"},
      {"journal kind the tables list", [](auto& fs) { fs[1].journal_kinds = {"registry.session"}; },
       "feature pings: journal kind \"registry.session\" is no store's new kind"},
      {"journal kind twice",
       [](auto& fs) {
         // The clash is reported against the second feature to claim the kind.
         fs[0].journal_kinds = {"registry.ping"};
         fs[1].journal_kinds = {"registry.ping"};
       },
       "feature pings: journal kind \"registry.ping\" is no store's new kind"},
      {"journal kind without a store", [](auto& fs) { fs[1].journal_kinds = {"ping"}; },
       "feature pings: journal kind \"ping\" is no store's new kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Feature> fs = {Agents(), Pings()};
    c.spoil(fs);
    auto made = Catalog::Make(std::move(fs));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code(), Code::kInvalidArgument);
    EXPECT_NE(made.error().text().find(c.want), std::string::npos) << made.error().text();
  }
}

// Each feature declares the edges out of its own topics; a topic's edges
// are walked in its feature's order, and the lane, the readers and the
// small sets are unions of what the units and rules say.
TEST(Catalog, DerivesTheEdgesTheLaneAndTheReaders) {
  Feature agents = Agents();
  agents.units[0].interactive = true;
  // sessions is named before agents, while the derived reader list has agents first.
  agents.units[0].reads = {.work_repos = {"sessions", "agents"}, .index = {"sessions"}};
  agents.edges = {{{"sessions"}, {"pongs", "agents"}, {"status"}},
                  {{"agents"}, {"pings"}, {"*"}},
                  {{"sessions"}, {"pings"}, {"*"}}};
  agents.marks.push_back({.groups = {"reg.agent"}, .inputs = {std::string(kInputWorkRepos)}});
  agents.marks.push_back({.groups = {"registry.transcript"}, .index = true});
  Feature pings = Pings();
  pings.units[0].reads = {.work_repos = {"pongs"}, .gathered = {"pings"}};
  pings.units[0].enrich_ignores = {"out.forge"};
  // pongs is named as a target and is also a work_repos reader, so the joined list must drop one
  // of the two.
  pings.edges = {{.from = {"pings"}, .to = {"pongs"}, .fields = {"*"},
                  .to_work_repo_readers = true}};
  pings.marks.push_back({.groups = {"out.scanned"}, .gates = true});
  auto made = Catalog::Make({agents, pings});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const Catalog& c = **made;

  // The readers in topic order, whatever order they are declared in.
  EXPECT_EQ(c.RowRepoReaders(), (TopicList{"agents", "sessions", "pongs"}));
  EXPECT_EQ(c.IndexReaders(), TopicList{"sessions"});
  EXPECT_TRUE(c.SampleReaders().empty());
  EXPECT_EQ(c.GatherReaders(), TopicList{"pings"});

  // Three edges come from agents, one from pings, and the catalog adds one from kInputWorkRepos to
  // its readers.
  ASSERT_EQ(c.Edges().size(), 5u);
  // The readers come first; a target among them is named once.
  EXPECT_EQ(c.Edges()[3].to, (TopicList{"agents", "sessions", "pongs"}));
  EXPECT_EQ(c.Edges()[4].from, TopicList{kInputWorkRepos});
  EXPECT_EQ(c.Edges()[4].to, c.RowRepoReaders());
  EXPECT_TRUE(c.Edges()[4].fields.empty());
  // The first edge gives pongs and agents, the third adds pings.
  EXPECT_EQ(c.DerivedFromOf("sessions"), (TopicList{"pongs", "agents", "pings"}));
  EXPECT_EQ(c.DerivedFromOf("agents"), TopicList{"pings"});
  EXPECT_EQ(c.DerivedFromOf("pings"), (TopicList{"agents", "sessions", "pongs"}));
  EXPECT_TRUE(c.DerivedFromOf("pongs").empty());

  // The flag is set on a unit, and the lane takes in both of its topics.
  EXPECT_EQ(c.InteractiveLane(), (NameSet{"agents", "sessions"}));
  EXPECT_TRUE(c.EnrichIgnores("pongs", "out.forge"));
  EXPECT_FALSE(c.EnrichIgnores("agents", "out.forge"));
  EXPECT_EQ(c.GateGroups(), NameSet{"out.scanned"});
  EXPECT_EQ(c.IndexGroups(), NameSet{"registry.transcript"});
  EXPECT_EQ(c.GroupInputs().at("reg.agent"), TopicList{kInputWorkRepos});
  // reg.agent is a group of the registry store, so its input shows up under the store as well.
  EXPECT_EQ(c.StoreInputs().at("registry"), TopicList{kInputWorkRepos});
  // A rule with no targets adds none to a group another rule reaches.
  EXPECT_EQ(c.TargetsOf("out.scanned")->size(), 0u);
  EXPECT_EQ(c.TargetsOf("reg.agent")->size(), 0u);
}

TEST(Catalog, TheEmptyCatalogHasTheContractsTopicsAndNothingElse) {
  const Catalog& c = *Catalog::Empty();
  EXPECT_EQ(c.Topics().size(), TopicNames().size());
  EXPECT_TRUE(c.Units().empty());
  EXPECT_TRUE(c.Marks().empty());
  // With no rules the lookup gives null, not an empty list, so a caller has to check before
  // dereferencing.
  EXPECT_EQ(c.TargetsOf("reg.session"), nullptr);
  EXPECT_TRUE(c.MemoInputs().empty());
  EXPECT_TRUE(c.Edges().empty());
  EXPECT_TRUE(c.InteractiveLane().empty());
}

}  // namespace
}  // namespace kesh::engine
