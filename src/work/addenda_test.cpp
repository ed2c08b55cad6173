#include "work/addenda.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "work/stamp.h"
#include "work/store.h"
#include "work/testdata/store_fixture.h"

namespace kesh::work {
namespace {

Time RelateT0() { return FromCivil(2026, 6, 2, 9, 0); }

class RelateTest : public testdata::StoreFixture {
 public:
  RelateTest() : StoreFixture(RelateT0()) {}
};

TEST(RelationPair, LowerTaskNumberFirstThenBytes) {
  struct Case {
    const char* x;
    const char* y;
    const char* a;
  };
  const Case cases[] = {{"T-10", "T-9", "T-9"},   {"gh#5", "T-3", "T-3"},       {"gh#5", "gh#12", "gh#12"},
                        {"T-3", "T-3", "T-3"},    {"T-x", "T-2147483648", "T-2147483648"},
                        {"T-2", "T-02", "T-02"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " " + c.y);
    EXPECT_EQ(relationPair(c.x, c.y).first, c.a);
    EXPECT_EQ(relationPair(c.y, c.x).first, c.a);
  }
}

TEST_F(RelateTest, TheFirstReasonStays) {
  {
    auto tx = db().BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(relate(db(), "T-10", "T-9", "related", "both fix prices", "judged", "ses_1", RelateT0()));
    ASSERT_TRUE(relate(db(), "T-9", "T-10", "related", "a later reason", "sweep", "", RelateT0()));
    ASSERT_TRUE(relate(db(), "T-9", "T-10", "separate", "not the same shop", "filing", "ses_2", RelateT0()));
    ASSERT_TRUE(relate(db(), "gh#5", "T-4", "related", "", "sweep", "", RelateT0()));
    ASSERT_TRUE(tx->Commit());
  }
  lease.reset();
  auto got = store->Relations(Context::Background(), "T-9");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<Relation>{{"T-9", "T-10", "related", "both fix prices", "judged", "ses_1"},
                                         {"T-9", "T-10", "separate", "not the same shop", "filing", "ses_2"}}));
  auto four = store->Relations(Context::Background(), "T-4");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (std::vector<Relation>{{"T-4", "gh#5", "related", "", "sweep", ""}}));
  auto none = store->Relations(Context::Background(), "T-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kesh::work
