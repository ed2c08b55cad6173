// The work family offers its run plans' threads to the other families
// before any pass runs, so the outputs folding can credit a helper's
// outputs through them before the runs topic is ever built.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/scan/owners.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/work_engine.h"
#include "testing/temp_dir.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work {
namespace {

TEST(RunPlanThreads, TheFamilyOffersItsPlansThreadsWhenItsPassesAreMade) {
  kesh::testing::TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  EXPECT_FALSE(e->WithLock([&] { return bool(e->Needs().StateOf<engine::RunPlanThreads>().thread_of); }));

  (void)e->Features().PassesOf(*e);
  e->WithLock([&] {
    const engine::RunThreadFn& of = e->Needs().StateOf<engine::RunPlanThreads>().thread_of;
    ASSERT_TRUE(of);
    EXPECT_EQ(of("toolu_7"), "");
    StateOf(*e).runPlans["toolu_7"].thread = "th7";
    EXPECT_EQ(of("toolu_7"), "th7") << "the family's own plans, no copy";
  });
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::work
