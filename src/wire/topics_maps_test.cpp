/*
 * Pins the exact JSON of the repository maps topic, including key order, omitted keys and the
 * difference between null and []. Both tests build on one small map and one shared text prefix,
 * then append the part that varies: an abstraction without a reading, or one with its keys inline.
 * The second test also decodes its own output and compares it with the starting map.
 */
#include "wire/topics_maps.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

// Serves as derived_at in the second test, where the expected text shows it in UTC as T09:00:00Z.
const Time kMapsT = FromCivil(2026, 12, 17, 9, 0, 0);

// Fills in the keys that are written regardless and leaves the omittable ones unset, so the
// expected text stays short. diagnostics is left empty on purpose to show up as null.
RepositoryMap SmallMap() {
  RepositoryMap m;
  m.schema = 1;
  m.repository_id = "remote:github.com/o/r";
  m.name = "r";
  m.origin = "github.com/o/r";
  m.path = "/src/r";
  m.status = "ready";
  m.input_revision = "in1";
  m.auto_refresh = true;
  m.agents = {RepositoryMapAgent{.id = "builder", .name = "Builder", .rank = 1}};
  m.relations = {RepositoryMapRelation{.id = "e1", .from = "you", .to = "builder", .kind = "asks",
                                       .sources = {{"AGENTS.md", 3, 4, "ab"}}}};
  return m;
}

// Must match SmallMap value for value. It stops after a trailing comma inside the open map object,
// so each test has to add at least one more key and then close the map, the list and the record.
const std::string kMapsHead =
    R"({"maps":[{"schema":1,"repository_id":"remote:github.com/o/r","name":"r",)"
    R"("origin":"github.com/o/r","path":"/src/r","status":"ready","input_revision":"in1",)"
    R"("auto_refresh":true,"agents":[{"id":"builder","name":"Builder","rank":1}],)"
    R"("relations":[{"id":"e1","from":"you","to":"builder","kind":"asks","sources":[{"path":)"
    R"("AGENTS.md","start_line":3,"end_line":4,"content_sha256":"ab"}]}],"diagnostics":null,)";

TEST(RepositoryMapsTest, AbstractionWithoutAReadingWritesStatusAndSentenceOnly) {
  RepositoryMap m = SmallMap();
  m.abstraction = RepositoryMapAbstraction{
      .status = "deriving", .sentence = "Kesh is reading how these agents work together."};
  // The outer braces build the record and the inner ones its list, here with a single map.
  EXPECT_EQ(MustJSON(RepositoryMaps{{m}}),
            kMapsHead + R"("abstraction":{"status":"deriving",)"
                        R"("sentence":"Kesh is reading how these agents work together."}}]})");
  EXPECT_EQ(MustJSON(RepositoryMaps{}), R"({"maps":null})");
}

TEST(RepositoryMapsTest, AbstractionWithAReadingWritesItsKeysInline) {
  RepositoryMap m = SmallMap();
  RepositoryMapReading r;
  r.tier = "derived";
  // The empty model is expected to vanish, leaving derived_by with runtime alone.
  r.derived_by = {"claude", ""};
  r.derived_at = kMapsT;
  r.regions = {RepositoryMapRegion{.id = "unclassified", .name = "Other", .unplaced = true}};
  r.spine.absent = "one role";
  r.flows = {RepositoryMapFlow{.from = "build", .to = {"review"}, .tier = "primary",
                               .label = "changes", .routing = {{"review", "always"}}}};
  // The 0 in flows refers to the only entry of r.flows above.
  r.role_flows = {RepositoryMapRoleFlow{.from_role = "build", .to_role = "review", .flows = {0},
                                        .relations = 1, .direction = "forward"}};
  r.legend.primary_flows = 1;
  m.abstraction = RepositoryMapAbstraction{.status = "ready", .sentence = "", .reading = r};
  // With only error set, the templates and aliases keys should be absent.
  m.corrections = RepositoryMapCorrections{.error = "corrections.json: bad JSON"};
  const std::string want =
      kMapsHead +
      R"("abstraction":{"status":"ready","sentence":"","tier":"derived",)"
      R"("derived_by":{"runtime":"claude"},"derived_at":"2026-12-17T09:00:00Z",)"
      R"("regions":[{"id":"unclassified","name":"Other","description":"","unplaced":true,)"
      R"("sources":[],"members":[]}],"spine":{"absent":"one role"},)"
      R"("flows":[{"from":"build","to":["review"],"tier":"primary","label":"changes",)"
      R"("routing":[{"to":"review","when":"always"}],"covers":[],"sources":[],)"
      R"("at_rest":false}],"role_flows":[{"from_role":"build","to_role":"review","flows":[0],)"
      R"("relations":1,"direction":"forward"}],"legend":{"role_flows":0,"primary_flows":1,)"
      R"("within_role_relations":0,"relations_shown":0,"relations_total":0,"cited_facts":0,)"
      R"("at_rest_flows":0,"at_rest_roles":[]},"unresolved":[],"contradictions":[]},)"
      R"("corrections":{"error":"corrections.json: bad JSON"}}]})";
  std::string got = MustJSON(RepositoryMaps{{m}});
  EXPECT_EQ(got, want);

  // The inline keys read back into the reading; without them there is none.
  Result<RepositoryMaps> back = json::Decode<RepositoryMaps>(got);
  // Asserted rather than expected, because the next line reads the decoded value.
  ASSERT_TRUE(back) << back.error().text();
  // Whole-map equality also shows that null, [] and a missing key all read back as an empty list.
  EXPECT_EQ(back->maps.at(0), m);
  Result<RepositoryMapAbstraction> bare =
      json::Decode<RepositoryMapAbstraction>(R"({"status":"none","sentence":""})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->reading);
}

}  // namespace
}  // namespace kesh::wire
