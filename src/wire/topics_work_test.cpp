#include "wire/topics_work.h"

#include <gtest/gtest.h>

#include "wire/snapshot.h"

namespace kesh::wire {
namespace {

TEST(WorkTopic, KeysOrderAndOmits) {
  Work w;
  w.note = "the work store could not be read";
  auto empty = TopicValue::Of(w).JSON();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"agents":null,"note":"the work store could not be read"})");
  w.note.clear();
  w.agents = {{"agt_a", "a", "remote:x", 1, 2}, {"", "b", "", 0, 0}};
  auto full = TopicValue::Of(w).JSON();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"agents":[{"agent_id":"agt_a","agent":"a","repository":"remote:x","active":1,)"
            R"("ready":2},{"agent":"b","active":0,"ready":0}]})");
  Snapshot snap;
  EXPECT_TRUE(snap.Set(std::make_shared<const Work>(w)));
  EXPECT_NE(snap.Get<Work>(), nullptr);
}

}  // namespace
}  // namespace kesh::wire
