/*
 * Checks how a stored abstraction and the map it was made from become one reading. A Fixture
 * builds a record and a map with the same revision, a test alters its own copy, and AbstractionFor
 * or regionOrder is then called on the result. The expected values lean on details of the fixture,
 * such as tied ranks, a role with spaces around it, a missing hash and an empty tier, so changing
 * one fixture line can move results in several tests. The last two tests pin the JSON form and the
 * round trip through the stored file.
 */
#include "agentmap/abstract_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agentmap/abstract_record.h"
#include "agentmap/folder.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace abstract_view_test {
namespace {

using V = std::vector<std::string>;

// Stands at one end of a relation or flow without being one of the map's agents, so a reading has
// to cope with an end that no region holds.
constexpr const char* kOwner = "owner:repo";

AbstractSource Src(std::string path, int64_t line) { return {std::move(path), line}; }

wire::RepositoryMapRelation Rel(std::string id, std::string kind, std::string from,
                                std::string to) {
  return {
      .id = std::move(id), .from = std::move(from), .to = std::move(to), .kind = std::move(kind)};
}

wire::RepositoryMapAgent MapAgent(std::string id, int64_t rank) {
  return {.id = std::move(id), .name = "", .built_in = "", .rank = rank};
}

AbstractFlow Flow(std::string from, V to, std::string tier, V covers,
                  std::vector<AbstractSource> s) {
  return {.from = std::move(from),
          .to = std::move(to),
          .tier = std::move(tier),
          .label = "moves",
          .covers = std::move(covers),
          .sources = std::move(s)};
}

// Three agents of one role passing work round in primary flows, one
// reviewer, one agent no role took; the map lists them in another order.
struct Fixture {
  StoredAbstract stored;
  Map map;

  // Valid only while stored.abstract holds a value; the constructor sets it before the first call,
  // and the case that resets it works on a copy.
  Abstract& a() { return *stored.abstract; }

  Fixture() {
    map.repository_id = "repo";
    map.map_revision = "rev1";
    // x and y share rank 1, and x is listed first here while the abstraction lists y first. The
    // expected member order z, x, y can therefore only come from rank and then this list.
    map.agents = {MapAgent("x", 1), MapAgent("v", 0), MapAgent("y", 1), MapAgent("z", 0),
                  MapAgent("w", 2)};
    // r4 and r5 have the same ends, so one flow covers both. The three primary flows cover r2 to
    // r5, r6 belongs to the flow without a tier, and r1 is reached only through a note.
    map.relations = {Rel("r1", "prohibited", kOwner, "y"), Rel("r2", "handoff", "x", "y"),
                     Rel("r3", "handoff", "y", "z"),       Rel("r4", "handoff", "z", "x"),
                     Rel("r5", "handoff", "z", "x"),       Rel("r6", "handoff", "v", "w")};
    stored.schema = 1;
    stored.repository_id = "repo";
    stored.abstract = Abstract{};
    Abstract& s = a();
    s.schema = 1;
    s.repository_id = "repo";
    s.tier = "derived";
    s.derived_by = {"claude", ""};
    s.facts_revision = "rev1";
    // The empty name of review makes its region fall back to the id.
    s.roles = {AbstractRole{"build", "Building", "Builds.", {Src("p.md", 1)}},
               AbstractRole{"review", "", "Reviews.", {}}};
    // y's role is written with spaces and must still land in build; w keeps the unclassified
    // region in the reading.
    s.agents = {
        AbstractAgent{.id = "z", .role = "build", .sentence = "Zeds.", .aliases = {"Zed"}},
        AbstractAgent{.id = "y", .role = " build ", .sentence = "Whys."},
        AbstractAgent{.id = "x", .role = "build", .sentence = "Exes."},
        AbstractAgent{
            .id = "v",
            .role = "review",
            .sentence = "Reviews.",
            .gates = {AbstractGate{"owner ok", "The owner agrees.", {}, {Src("p.md", 3)}}},
            .notes = {AbstractNote{"Not from you.", {"r1"}, {Src("p.md", 3)}},
                      AbstractNote{"Nothing known.", {"r9"}, {}}}},
        AbstractAgent{.id = "w", .role = "unclassified", .sentence = "Waits."},
    };
    // No role is called ghost, so the order must skip it and begin with review.
    s.spine.order = {"ghost", "review"};
    // The second flow's "./p.md" has to find the hash kept under "p.md:2", q.md:9 has no hash at
    // all, and the empty tier of the last flow must come out as "detail".
    s.flows = {Flow("x", {"y"}, "primary", {"r2"}, {Src("p.md", 2)}),
               Flow("y", {"z"}, "primary", {"r3"}, {Src("./p.md", 2)}),
               Flow("z", {"x"}, "primary", {"r4", "r5"}, {Src("q.md", 9)}),
               Flow("v", {"w"}, "", {"r6"}, {Src("p.md", 1)})};
    // Must not be zero here: without role flows, a zero count leaves no flow at rest.
    s.within_role_relations = 4;
    // Keys are path, colon, line, with no leading "./".
    stored.hashes = {{"p.md:2", "sha256:aa"}, {"p.md:1", "sha256:bb"}};
  }
};

TEST(AbstractView, NothingToShow) {
  struct Case {
    const char* name;
    std::function<void(std::optional<StoredAbstract>&, std::optional<Map>&)> change;
  };
  const std::vector<Case> cases = {
      {"no record", [](auto& s, auto&) { s.reset(); }},
      {"no abstraction", [](auto& s, auto&) { s->abstract.reset(); }},
      {"no map", [](auto&, auto& m) { m.reset(); }},
      {"no facts revision",
       [](auto& s, auto& m) {
         // Both revisions are emptied, so they are still equal; this shows that equality alone is
         // not enough.
         s->abstract->facts_revision = "";
         m->map_revision = "";
       }},
      {"no map revision", [](auto&, auto& m) { m->map_revision = ""; }},
      {"made from other facts", [](auto& s, auto&) { s->abstract->facts_revision = "rev0"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Optional copies let a case drop the whole record or map, which the fixture's plain members
    // could not express.
    std::optional<StoredAbstract> s = f.stored;
    std::optional<Map> m = f.map;
    c.change(s, m);
    EXPECT_FALSE(AbstractionFor(s, m).has_value());
  }
}

TEST(AbstractView, RegionsInSpineThenRoleOrder) {
  Fixture f;
  EXPECT_EQ(regionOrder(f.a()), (V{"review", "build", "unclassified"}));

  // Every agent placed and no role flow touching it: no unplaced region.
  f.a().agents.pop_back();
  // The agent removed is w, the only one in the unclassified role.
  EXPECT_EQ(regionOrder(f.a()), (V{"review", "build"}));
  f.a().role_flows = {AbstractRoleFlow{.from_role = "review", .to_role = "unclassified"}};
  EXPECT_EQ(regionOrder(f.a()), (V{"review", "build", "unclassified"}));
  f.a().role_flows.clear();
  // With w gone the last agent is v, whose blank role must count as none. The review region stays
  // although it has lost its only member.
  f.a().agents.back().role = " ";  // an empty role is unplaced too
  EXPECT_EQ(regionOrder(f.a()), (V{"review", "build", "unclassified"}));
}

// Validation declares a role under its trimmed id, so its members must
// still find it when it was written with spaces.
TEST(AbstractView, ARoleWrittenWithSpacesKeepsItsMembers) {
  Fixture f;
  f.a().roles[0].id = " build ";
  EXPECT_EQ(regionOrder(f.a()), (V{"review", "build", "unclassified"}));
  auto got = AbstractionFor(f.stored, f.map);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->reading->regions.at(1).name, "Building");
  // z, x and y, of which y also writes its role with spaces: both sides of the match have to be
  // trimmed.
  EXPECT_EQ(got->reading->regions.at(1).members.size(), 3u);
  EXPECT_EQ(got->reading->legend.at_rest_roles, V{"Building"});
}

TEST(AbstractView, ReadingOfTheStoredRecord) {
  Fixture f;
  auto got = AbstractionFor(f.stored, f.map);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "ready");
  EXPECT_EQ(got->sentence, "");
  ASSERT_TRUE(got->reading.has_value());
  const wire::RepositoryMapReading& r = *got->reading;
  EXPECT_FALSE(r.derived_at.has_value());

  ASSERT_EQ(r.regions.size(), 3u);
  const wire::RepositoryMapRegion& review = r.regions[0];
  EXPECT_EQ(review.id, "review");
  EXPECT_EQ(review.name, "review");  // no name of its own
  EXPECT_FALSE(review.unplaced);
  ASSERT_EQ(review.members.size(), 1u);
  ASSERT_EQ(review.members[0].notes.size(), 2u);
  EXPECT_EQ(review.members[0].notes[0].subject, "y");  // owner → y
  EXPECT_EQ(review.members[0].notes[1].subject, "v");  // nothing it covers is known

  const wire::RepositoryMapRegion& build = r.regions[1];
  EXPECT_EQ(build.name, "Building");
  V members;
  for (const auto& m : build.members) members.push_back(m.id);
  EXPECT_EQ(members, (V{"z", "x", "y"}));  // rank, then map order
  EXPECT_EQ(build.members[0].aliases, V{"Zed"});

  EXPECT_EQ(r.regions[2].id, "unclassified");
  EXPECT_EQ(r.regions[2].name, "unclassified");
  EXPECT_TRUE(r.regions[2].unplaced);
  ASSERT_EQ(r.regions[2].members.size(), 1u);

  ASSERT_EQ(r.flows.size(), 4u);
  EXPECT_EQ(r.flows[3].tier, "detail");
  // x to y, y to z and z to x all stay inside build, so with no role flow they count as at rest;
  // the flow from v to w crosses roles and is only detail.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.flows[i].at_rest) << i;
  EXPECT_FALSE(r.flows[3].at_rest);
  EXPECT_EQ(r.flows[1].sources[0].path, "p.md");
  EXPECT_EQ(r.flows[1].sources[0].start_line, 2);
  EXPECT_EQ(r.flows[1].sources[0].end_line, 2);
  EXPECT_EQ(r.flows[1].sources[0].content_sha256, "sha256:aa");
  // A citation without a recorded hash is kept and shows an empty one.
  EXPECT_EQ(r.flows[2].sources[0].content_sha256, "");

  const wire::RepositoryMapLegend& l = r.legend;
  EXPECT_EQ(l.role_flows, 0);
  EXPECT_EQ(l.primary_flows, 3);
  EXPECT_EQ(l.within_role_relations, 4);
  EXPECT_EQ(l.relations_shown, 4);
  EXPECT_EQ(l.relations_total, 6);
  // The flow citing "./p.md" must count as p.md:2; taken as written it would make five.
  EXPECT_EQ(l.cited_facts, 4);  // p.md:1, p.md:2 (twice), p.md:3 (twice), q.md:9
  EXPECT_EQ(l.at_rest_flows, 3);
  EXPECT_EQ(l.at_rest_roles, V{"Building"});
}

TEST(AbstractView, RoleFlowsKeepFlowsMoving) {
  Fixture f;
  // The role flow names only flow 0, yet flows 1 and 2 stop being at rest too: one role flow is
  // enough for the whole reading.
  f.a().role_flows = {AbstractRoleFlow{
      .from_role = "build", .to_role = "review", .flows = {0}, .relations = 1, .direction = ""}};
  auto got = AbstractionFor(f.stored, f.map);
  ASSERT_TRUE(got.has_value());
  for (const auto& fl : got->reading->flows) EXPECT_FALSE(fl.at_rest);
  // An empty direction is shown as "none".
  EXPECT_EQ(got->reading->role_flows.at(0).direction, "none");
  EXPECT_EQ(got->reading->legend.role_flows, 1);
  EXPECT_TRUE(got->reading->legend.at_rest_roles.empty());

  // The other way to have nothing at rest: no role flows, but no relations within a role either.
  f.a().role_flows.clear();
  f.a().within_role_relations = 0;
  got = AbstractionFor(f.stored, f.map);
  for (const auto& fl : got->reading->flows) EXPECT_FALSE(fl.at_rest);
}

// A small reading, every list empty but present.
Fixture Small() {
  Fixture f;
  f.map.agents = {MapAgent("x", 0)};
  f.map.relations.clear();
  Abstract& s = f.a();
  s.roles = {AbstractRole{"build", "Building", "Builds.", {}}};
  s.agents = {AbstractAgent{.id = "x", .role = "build", .sentence = "Exes."}};
  s.spine = {{}, "One role."};
  // The flow ends at the owner, who is in no region, and must still be drawn.
  s.flows = {AbstractFlow{.from = "x", .to = {kOwner}, .tier = "secondary", .label = "asks"}};
  s.within_role_relations = 0;
  s.primary_reason = "";
  s.changed_because = "The lines changed.";
  // A fixed time keeps the JSON the same on every run; the plain fixture sets none and expects
  // derived_at to be absent.
  s.authored_at = Time(std::chrono::seconds(1796547600));
  f.stored.hashes.clear();
  return f;
}

TEST(AbstractView, JSONMatchesTheGoldenFile) {
  Fixture f = Small();
  auto got = AbstractionFor(f.stored, f.map);
  ASSERT_TRUE(got.has_value());
  // The comparison is byte for byte, so a change in key order, indentation or an empty list's form
  // needs a new golden file. The encoder ends without a line break and the file has one, hence the
  // one added below.
  Result<std::string> json = json::Encode(*got, json::Options::Indented("", "  "));
  ASSERT_TRUE(json) << json.error().text();
  Result<std::string> golden =
      ReadFileBounded(std::string(KESH_AGENTMAP_TESTDATA) + "/abstract_view.json", 1 << 20);
  ASSERT_TRUE(golden) << golden.error().text();
  EXPECT_EQ(*json + "\n", *golden);
}

TEST(AbstractView, StoredFilesReadBack) {
  testing::TempDir state;
  Fixture f;
  ASSERT_TRUE(SaveAbstract(state.path(), f.stored));
  // The id must be the one in the saved record, since the record is looked up by it.
  Result<std::optional<StoredAbstract>> loaded = LoadAbstract(state.path(), "repo");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  auto fromFile = AbstractionFor(*loaded, f.map);
  ASSERT_TRUE(fromFile.has_value());
  // Comparing whole results catches any field the reading uses that saving or loading drops; the
  // hash is then checked by value, because two equally empty ones would also compare equal.
  EXPECT_EQ(fromFile, AbstractionFor(f.stored, f.map));
  EXPECT_EQ(fromFile->reading->flows[1].sources[0].content_sha256, "sha256:aa");
}

}  // namespace
}  // namespace abstract_view_test
}  // namespace kesh::agentmap
