/*
 * Checks the topic order against the wire's field table, the sizes of the group tables and the
 * exact bytes behind the spool stamp.
 */
#include "engine/tables.h"

#include <gtest/gtest.h>

#include "engine/marks/marks.h"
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
  // The derived input is named beside the topics but must get no position among them.
  EXPECT_FALSE(TopicIndex(kInputWorkRepos).has_value());
}

TEST(Tables, SizesAndDerivedIndexes) {
  EXPECT_EQ(WorkGroups().size(), 78u);
  EXPECT_EQ(RegistryGroups().size(), 18u);
  EXPECT_EQ(OutputsForge().size(), 10u);
  EXPECT_EQ(OutputsShelves().size(), 34u);
  for (std::string_view f : OutputsForge()) EXPECT_TRUE(OutputsShelves().contains(f)) << f;
  EXPECT_EQ(RegistryWhole(), (NameSet{"meta", "update"}));
}

TEST(Tables, SmallSets) {
  // The constant gives its length explicitly; a view made from the bare literal would stop at the
  // leading zero byte.
  EXPECT_EQ(kUnsentKey.size(), 7u);
  EXPECT_EQ(kUnsentKey[0], '\0');
  // FNV-1a 64 of "\"file:spool unsettled\"\x00".
  EXPECT_EQ(SpoolUnsettled(), Fnv1a64(std::string("\"file:spool unsettled\"") + '\0'));
}

}  // namespace
}  // namespace kesh::engine
