#include "topics/issues/issues.h"

#include <gtest/gtest.h>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "testing/temp_dir.h"

namespace kesh::topics::issues {
namespace {

TEST(IssuesFeature, OnePassOnTheOutputsPeriodSingleFlight) {
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path());
  cfg.OutputsInterval = 7 * kSecond;
  auto e = engine::Engine::New(cfg);
  engine::Feature f = Declare();
  EXPECT_EQ(f.name, "issues");
  ASSERT_TRUE(f.passes);
  passes::PassList list = f.passes(*e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "issues");
  EXPECT_EQ(list[0].period, 7 * kSecond);
  EXPECT_EQ(list[0].flight, passes::Flight::kSingle);
  EXPECT_TRUE(passes::Validate(list));
}

}  // namespace
}  // namespace kesh::topics::issues
