// Which scopes a row lands in, the week's flow per scope and the topic's
// order and fields.
#include "places/scopes.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace kesh::places {
namespace {

// The keys differ in where they are placed: A is in ws-1 and on the rail, B in both workspaces, C
// on the rail only. D, E and Tmp are known to the index but placed nowhere, so a scope exists for
// them only once a row lands there. The names zeta and alpha matter too: D is landed before E in
// the topic test, yet must come out after it.
const std::string A = "remote:h.com/o/app", B = "remote:h.com/o/lib", C = "remote:h.com/o/rail",
                  D = "remote:h.com/o/zeta", E = "remote:h.com/o/alpha", Tmp = "git:/tmp/play";

// in.Rows and rows are the same object. Tests pass f.rows.get() to the builder as a plain pointer,
// so the fixture has to stay in scope as long as the builder, even in tests that clear in.Rows.
struct Fixture {
  std::shared_ptr<RowRepositories> rows = std::make_shared<RowRepositories>();
  AttentionInputs in;
  Fixture() {
    rows->known = {A, B, C, D, E, Tmp};
    // Given out of key order, so the A, C order expected below can come only from sorting.
    rows->rail = {C, A};
    in.Rows = rows;
    in.Workspaces = {{"ws-1", "App", {A, B}, {}}, {"ws-2", "Tools", {B}, {}}};
  }
};

std::vector<wire::RowRepository> Row(std::vector<std::string> ids) {
  std::vector<wire::RowRepository> out;
  for (auto& id : ids) out.push_back({.id = id, .relation = "worked_in"});
  return out;
}

// Land returns indexes into b.defs and may append to that list. Taking b by reference means the
// indexes are looked up after Land has run. The result is a set, so the cases compare which scopes
// were hit and not their order.
std::set<std::string> LandedKeys(const ScopeBuilder& b, const std::vector<int>& hit) {
  std::set<std::string> out;
  for (int i : hit) out.insert(b.defs[i].key);
  return out;
}

TEST(Scopes, DefinitionsInOrder) {
  Fixture f;
  std::vector<std::string> keys, kinds;
  for (const ScopeDef& d : ScopeDefinitions(f.in)) {
    keys.push_back(d.key);
    kinds.push_back(d.kind);
  }
  // The rail is sorted by key: ".../app" before ".../rail".
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "ws-1", "ws-2", A, C, "loose"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"machine", "workspace", "workspace", "repository",
                                             "repository", "loose"}));
  // The two rail entries of the six definitions came from the index; machine, ws-1, ws-2 and loose
  // remain.
  f.in.Rows = nullptr;
  EXPECT_EQ(ScopeDefinitions(f.in).size(), 4u);  // no rail without an index
}

TEST(Scopes, WhereARowLands) {
  struct Case {
    std::string name;
    std::vector<std::string> repos;
    std::set<std::string> want;
    bool stray;
  } cases[] = {
      {"no repositories", {}, {"machine", "loose"}, false},
      {"workspace and rail", {A}, {"machine", "ws-1", A}, false},
      {"two workspaces", {B}, {"machine", "ws-1", "ws-2"}, false},
      {"rail only", {C}, {"machine", C}, true},
      {"unknown repository", {D}, {"machine", D}, true},
      {"scratch beside an unplaced one", {Tmp, D}, {"machine", Tmp, D}, false},
      {"blank key", {" "}, {"machine"}, false},
      {"one repository spelled twice", {A, "REMOTE:h.com/o/APP"}, {"machine", "ws-1", A}, false},
      {"rail beside workspace", {C, B}, {"machine", C, "ws-1", "ws-2"}, false},
  };
  Fixture f;
  // One builder serves all cases in turn, so scopes made by one case are there for the next: D's
  // is made by "unknown repository" and found again by the scratch case.
  ScopeBuilder b(ScopeDefinitions(f.in), f.rows.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LandedKeys(b, b.Land(Row(c.repos))), c.want);
    // A row counts as stray when it has a repository but no workspace, as with C or D alone. A
    // scratch repository beside D, a blank key or no repository at all leaves it false.
    EXPECT_EQ(b.rowStray, c.stray);
    for (bool flag : b.in) EXPECT_FALSE(flag);
  }
  // Each made scope is made once and is not kept.
  int minted = 0;
  for (const ScopeDef& d : b.defs) {
    if (d.kind == "repository" && !d.kept) ++minted;
  }
  // The two are D and Tmp. A and C also have repository scopes, but those come from the rail and
  // are kept.
  EXPECT_EQ(minted, 2);
}

TEST(Scopes, WithoutNamesNothingIsMade) {
  Fixture f;
  f.in.Rows = nullptr;
  ScopeBuilder b(ScopeDefinitions(f.in), nullptr);
  // D has no scope of its own and no names to make one from, so the row counts for the machine
  // alone and is still stray.
  EXPECT_EQ(LandedKeys(b, b.Land(Row({D}))), std::set<std::string>{"machine"});
  EXPECT_TRUE(b.rowStray);
  EXPECT_EQ(LandedKeys(b, b.Land(Row({A}))), (std::set<std::string>{"machine", "ws-1"}));
  // LandPlan does not find ws-1 through A as Land does just above; the same key ends in loose.
  EXPECT_EQ(LandedKeys(b, b.LandPlan(A)), (std::set<std::string>{"machine", "loose"}));
  EXPECT_EQ(b.defs.size(), 4u);
}

TEST(Scopes, AddBumpsEveryLandedScopeAndStray) {
  Fixture f;
  ScopeBuilder b(ScopeDefinitions(f.in), f.rows.get());
  auto bump = [](wire::ScopeCounts& c) { ++c.waiting; };
  // Three rows, one of each sort: C is on the rail without a workspace, A is in ws-1, and the last
  // has no repository. The machine takes all three, stray only the first and loose only the last.
  b.Add(Row({C}), bump);
  b.Add(Row({A}), bump);
  b.Add(Row({}), bump);
  EXPECT_EQ(b.counts[0].waiting, 3);  // machine
  EXPECT_EQ(b.stray.waiting, 1);      // the rail-only row
  EXPECT_EQ(b.counts[b.loose.at(0)].waiting, 1);
}

TEST(Scopes, FlowsGiveEveryScopeAWeekWithoutMaking) {
  Fixture f;
  ScopeBuilder b(ScopeDefinitions(f.in), f.rows.get());
  b.Land(Row({D}));  // made while counting
  // No flow at all gives no map, which differs from a flow without rows: that gives zeros.
  EXPECT_FALSE(b.Flows(nullptr));
  wire::WorkFlow flow{{{A, 1, 2, 3, 4}, {E, 10, 0, 0, 0}, {"", 100, 0, 0, 1}}};
  auto got = b.Flows(&flow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), b.defs.size());  // E got no scope
  // The machine sums the three rows: 1+10+100 = 111, then 2, 3 and 4+0+1 = 5. E's 10 shows up
  // nowhere else, and the row with the empty key goes to loose.
  EXPECT_EQ(got->at("machine"), (wire::ScopeFlow{"7d", 111, 2, 3, 5}));
  EXPECT_EQ(got->at("ws-1"), (wire::ScopeFlow{"7d", 1, 2, 3, 4}));
  EXPECT_EQ(got->at(A), (wire::ScopeFlow{"7d", 1, 2, 3, 4}));
  EXPECT_EQ(got->at("loose"), (wire::ScopeFlow{"7d", 100, 0, 0, 1}));
  EXPECT_EQ(got->at(D), (wire::ScopeFlow{"7d", 0, 0, 0, 0}));
  // Making is back on afterwards.
  b.Land(Row({E}));
  EXPECT_EQ(b.defs.back().key, E);
}

TEST(Scopes, TopicOrderAndFields) {
  Fixture f;
  ScopeBuilder b(ScopeDefinitions(f.in), f.rows.get());
  // After these two the builder's own order is machine, ws-1, ws-2, A, C, loose, D, E. Topic has
  // to move loose to the end and sort the made ones.
  b.Land(Row({D}));
  b.Land(Row({E}));
  AttentionCounts ac;
  for (size_t i = 0; i < b.defs.size(); ++i) ac.places.push_back({b.defs[i], b.counts[i], "lead", {}});
  // Empty but not null, so each scope still gets a flow with its window, as the loop below
  // requires.
  wire::WorkFlow flow;
  ac.flows = b.Flows(&flow);
  ac.unplacedWaiting = 7;
  wire::ScopeRules rules;
  rules.note = "n";
  wire::Scopes t = ac.Topic(rules);
  std::vector<std::string> keys;
  for (const wire::Scope& s : t.scopes) {
    keys.push_back(s.key);
    EXPECT_EQ(s.kept.has_value(), s.kind == "repository") << s.key;
    EXPECT_EQ(s.rules.has_value(), s.kind == "machine") << s.key;
    ASSERT_TRUE(s.flow) << s.key;
    EXPECT_EQ(s.flow->window, "7d");
  }
  // Made scopes come after the workspaces and the rail, by name (alpha, zeta).
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "ws-1", "ws-2", A, C, E, D, "loose"}));
  EXPECT_EQ(t.UnplacedWaiting, 7);
  // An empty list is written out as [], while an unset optional such as kept is left out of the
  // JSON altogether.
  std::string machine = *json::Encode(t.scopes.front());
  EXPECT_NE(machine.find(R"("repositories":[])"), std::string::npos) << machine;
  EXPECT_EQ(machine.find(R"("kept")"), std::string::npos) << machine;
}

TEST(Scopes, UnpublishedWithoutAnAttentionCount) {
  Fixture f;
  // Without an attention source there is nothing to count, so the result is none and not an empty
  // topic.
  EXPECT_FALSE(BuildScopes({}, f.in));
  ScopeSources s;
  s.attention = [](const AttentionInputs& in) {
    AttentionCounts ac;
    for (const ScopeDef& d : ScopeDefinitions(in)) ac.places.push_back({d, {}, "", {}});
    return ac;
  };
  auto t = BuildScopes(s, f.in);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->scopes.front().rules);  // no rules source: none given
}

}  // namespace
}  // namespace kesh::places
