/*
 * Pins down how a raw abstract becomes a stored record. stamp replaces the fields the program
 * knows better, RoleFlows derives role-level arrows from agent-level flows, hashesFor fingerprints
 * the cited lines, and a saved record must load back equal. Small builders make relations, agents
 * and flows with just the fields a case needs. The role-flow case runs RoleFlows and then stamp
 * over the same answer and map, so the two must agree. The load case works in a temporary
 * directory and overwrites the saved file to see a damaged record reported.
 */
#include "agentmap/abstract_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace abstract_record_test {
namespace {

using V = std::vector<std::string>;

// The kind is fixed to "handoff", the one kind that validation lets a flow cover.
wire::RepositoryMapRelation Rel(std::string id, std::string from, std::string to) {
  wire::RepositoryMapRelation r;
  r.id = std::move(id);
  r.from = std::move(from);
  r.to = std::move(to);
  r.kind = "handoff";
  return r;
}

AbstractAgent AgentIn(std::string id, std::string role) {
  AbstractAgent g;
  g.id = std::move(id);
  g.role = std::move(role);
  return g;
}

// Label, routing and sources keep their defaults; the hash case fills in the sources afterwards.
AbstractFlow Flow(std::string from, V to, std::string tier, V covers) {
  AbstractFlow f;
  f.from = std::move(from);
  f.to = std::move(to);
  f.tier = std::move(tier);
  f.covers = std::move(covers);
  return f;
}

runtimes::Choice Runtime(std::string name) {
  runtimes::Choice c;
  c.Name = std::move(name);
  return c;
}

TEST(AbstractStamp, OverwritesWhatTheProgramKnows) {
  Abstract answer;
  answer.schema = 7;
  answer.repository_id = "someone else";
  answer.tier = "certain";
  answer.derived_by = {"gpt", "big"};
  answer.facts_revision = "sha256:old";
  answer.authored_at = FromUnix(1);
  // The answer has no flows and the map passed below has no relations, so the recomputed list is
  // empty and the 42 must drop to 0.
  answer.role_flows = {AbstractRoleFlow{"x", "y", {9}, 9, "forward"}};
  answer.within_role_relations = 42;
  answer.roles = {AbstractRole{"plan", "Planning", "Plans.", {}}};
  answer.agents = {AgentIn("a", "plan")};
  answer.changed_because = "the lines moved";
  Facts facts;
  facts.input_revision = "sha256:facts";
  const Time now = FromUnix(1700000000, 5);

  const Abstract got = stamp(answer, "r1", Runtime("claude"), "sonnet", facts, Map{}, now);
  EXPECT_EQ(got.schema, 1);
  EXPECT_EQ(got.repository_id, "r1");
  EXPECT_EQ(got.tier, "derived");
  EXPECT_EQ(got.derived_by, (AbstractDerivedBy{"claude", "sonnet"}));
  EXPECT_EQ(got.facts_revision, "sha256:facts");
  EXPECT_EQ(got.authored_at, now);
  EXPECT_TRUE(got.role_flows.empty());
  EXPECT_EQ(got.within_role_relations, 0);
  EXPECT_EQ(got.roles, answer.roles) << "the answer's own parts stay";
  EXPECT_EQ(got.changed_because, "the lines moved");

  // Codex is never given the model override, so none was used.
  EXPECT_EQ(stamp(answer, "r1", Runtime("codex"), "sonnet", facts, Map{}, now).derived_by,
            (AbstractDerivedBy{"codex", ""}));
  EXPECT_EQ(stamp(answer, "r1", Runtime("claude"), "", facts, Map{}, now).derived_by,
            (AbstractDerivedBy{"claude", ""}));
  EXPECT_EQ(runnerModels("opus"), (std::pair<std::string, std::string>{"opus", ""}));
}

TEST(AbstractRoleFlows, PrimaryFlowsBundleByRolesInSpineOrder) {
  Map flat;
  // r9 is not among these relations although the first flow covers it, so RoleFlows meets an
  // unknown id here and must cope.
  flat.relations = {Rel("r1", "a", "b"), Rel("r2", "a", "b"), Rel("r3", "a", "c"),
                    Rel("r4", "owner:repo", "a"), Rel("r5", "c", "a"), Rel("r6", "c", "d"),
                    Rel("r7", "d", "c")};
  Abstract a;
  a.roles = {AbstractRole{"build", "", "", {}}, AbstractRole{"plan", "", "", {}},
             AbstractRole{"check", "", "", {}}};
  // The padded " plan " must land in the same role as "plan", and the blank role of d must read as
  // "unclassified".
  a.agents = {AgentIn("a", " plan "), AgentIn("b", "plan"), AgentIn("c", "build"),
              AgentIn("d", "")};
  // The role list puts build first, so the expected order can only come from the spine. The first
  // mention of a repeated role sets its rank: plan is 0 and build is 1, which makes build to plan
  // "back". Ranking plan by its second mention would turn that into "forward".
  a.spine.order = {"plan", "build", "plan"};
  a.flows = {
      // From a to b (same role) and c: b's relations fall inside the role,
      // and the flow is held once by the role flow to c's role.
      Flow("a", {"b", "c", " c "}, "primary", {"r1", "r2", "r3", "r9"}),
      Flow("owner:repo", {"a"}, "primary", {"r4"}),
      Flow("c", {"a"}, "primary", {"r5"}),
      Flow("c", {"d"}, "secondary", {"r6"}),
      Flow("d", {"c"}, "primary", {"r7"}),
  };
  auto [flows, within] = RoleFlows(a, flat);
  // r1 and r2 both run from a to b, and both agents are in plan, hence 2.
  EXPECT_EQ(within, 2);
  // The secondary flow from c to d makes nothing; d's own primary flow
  // counts under "unclassified", as the owner's does.
  const std::vector<AbstractRoleFlow> want = {
      {"plan", "build", {0}, 2, "forward"},
      {"build", "plan", {2}, 1, "back"},
      {"unclassified", "plan", {1}, 1, "none"},
      {"unclassified", "build", {4}, 1, "none"},
  };
  // The numbers in braces are zero-based positions in a.flows. Position 3 is missing because that
  // flow is secondary. The two unclassified rows come last, with plan before build among their
  // targets, as in the spine.
  EXPECT_EQ(flows, want);
  const Abstract stamped = stamp(a, "repo", Runtime("claude"), "", Facts{}, flat, FromUnix(1));
  EXPECT_EQ(stamped.role_flows, want);
  EXPECT_EQ(stamped.within_role_relations, 2);

  const auto roleOf = roleOfEndpoint(a);
  EXPECT_EQ(roleOf(" a "), "plan");
  EXPECT_EQ(roleOf("d"), "unclassified");
  EXPECT_EQ(roleOf("owner:repo"), "unclassified");

  // A role no spine or role list names ranks after every known one and
  // never takes a direction.
  Abstract odd = a;
  // agents[3] is d, the start of flow 4, so the row that was unclassified to build now begins at
  // ghost and moves to the end.
  odd.agents[3].role = "ghost";
  const auto oddFlows = RoleFlows(odd, flat).first;
  ASSERT_EQ(oddFlows.size(), 4u);
  EXPECT_EQ(oddFlows.back(), (AbstractRoleFlow{"ghost", "build", {4}, 1, "none"}));

  // Without a spine order every direction is "none".
  a.spine = AbstractSpine{{}, "no order"};
  for (const AbstractRoleFlow& rf : RoleFlows(a, flat).first) EXPECT_EQ(rf.direction, "none");
}

TEST(AbstractHashes, OneEntryPerCitedLineThatResolves) {
  Closure c;
  c.Files = {File{"agents/a.md", "", "first\nsecond\n", true, 0, {}},
             File{"docs/x.md", "", "only", false, 1, {}}};
  Abstract a;
  auto src = [](std::string p, int64_t line) { return AbstractSource{std::move(p), line}; };
  a.roles = {AbstractRole{"r", "", "", {src("agents/a.md", 2), src("agents/a.md", 0)}}};
  AbstractAgent g = AgentIn("a", "r");
  g.gates = {AbstractGate{"ok", "", {}, {src(" ./agents/a.md ", 2), src("agents/a.md", 4)}}};
  g.notes = {AbstractNote{"", {}, {src("docs/x.md", 1), src("docs/x.md", 2)}}};
  a.agents = {g};
  a.flows = {Flow("a", {}, "primary", {})};
  a.flows[0].sources = {src("gone.md", 1), src("agents/a.md", 3)};
  a.unresolved = {AbstractUnresolved{"", {src("./docs/x.md", 1)}}};
  a.contradictions = {AbstractContradiction{"", {src("agents/a.md", 1)}}};

  const auto got = hashesFor(a, c);
  ASSERT_TRUE(got);
  const std::map<std::string, std::string> want = {
      {"agents/a.md:1", "sha256:" + Sha256Hex("first")},
      {"agents/a.md:2", "sha256:" + Sha256Hex("second")},
      {"agents/a.md:3", "sha256:" + Sha256Hex("")},
      {"docs/x.md:1", "sha256:" + Sha256Hex("only")},
  };
  EXPECT_EQ(*got, want);

  // With no citation that resolves, the caller gets no map at all instead of an empty one. An
  // abstract without citations behaves the same.
  Abstract none;
  none.roles = {AbstractRole{"r", "", "", {src("agents/a.md", 0), src("docs/x.md", 9)}}};
  EXPECT_FALSE(hashesFor(none, c));
  EXPECT_FALSE(hashesFor(Abstract{}, c));
}

// Spaces go first, then a single leading "./", which is why "././a.md" keeps its second one.
TEST(AbstractHashes, CitedPathsAndKeys) {
  struct Case {
    std::string in, path;
  } cases[] = {{"docs/a.md", "docs/a.md"},
               {"  ./docs/a.md ", "docs/a.md"},
               {"././a.md", "./a.md"},
               {"/abs.md", "/abs.md"},
               {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(citedPath(c.in), c.path) << c.in;
    EXPECT_EQ(sourceKey(c.in, 12), c.path + ":12") << c.in;
  }
}

TEST(AbstractLoad, AbsentStoredAndUnreadable) {
  testing::TempDir state;
  // The star unwraps the load result, so both lines expect a load that succeeded and found
  // nothing: a blank state directory and a repository never saved are not errors.
  EXPECT_FALSE(*LoadAbstract("  ", "r1"));
  EXPECT_FALSE(*LoadAbstract(state.path(), "r1"));

  StoredAbstract s;
  s.schema = kAbstractSchema;
  s.repository_id = "r1";
  s.revision = "sha256:abc";
  Abstract a;
  a.schema = 1;
  a.repository_id = "r1";
  a.agents = {AgentIn("a", "plan")};
  s.abstract = a;
  s.hashes = {{"agents/a.md:1", "sha256:00"}};
  ASSERT_TRUE(SaveAbstract(state.path(), s));
  const std::string file = path::Join(DirFor(state.path(), "r1"), kAbstractFile);
  const std::string text = testing::ReadFile(file);
  // Lists the answer left out are stored as null and read back empty.
  EXPECT_NE(text.find("\"roles\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"gates\": null"), std::string::npos) << text;
  auto back = LoadAbstract(state.path(), "r1");
  // Two layers are checked: the load worked, and it found a record.
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, s);

  // The JSON is well formed but holds a string where a number belongs, so the failure comes from
  // the field's type and not from the syntax.
  testing::WriteFile(file, "{\"schema\": \"one\"}");
  auto bad = LoadAbstract(state.path(), "r1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kCorruption);
  EXPECT_TRUE(bad.error().text().starts_with("abstract.json could not be read: "))
      << bad.error().text();
}

}  // namespace
}  // namespace abstract_record_test
}  // namespace kesh::agentmap
