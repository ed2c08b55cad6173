// The plan_detail and plan_documents answers over a real work.db.
#include "topics/work/plan_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::topics::work {
namespace {

// Runs the answers on the fixture's store with only the store filled in, so there are no published
// plans, document inputs or strips unless a test adds them.
class PlanRequestReal : public kesh::work::testdata::PlanFixture {
 public:
  planRequestInputs In() {
    lease.reset();
    planRequestInputs in;
    // The pointer is borrowed from the fixture and valid only while its store lives.
    in.store = store.get();
    return in;
  }
  PlanDetailResult Detail(const std::string& plan, const planRequestInputs& in) {
    return planDetailAt(Context::Background(), {"plan_detail", "r1", plan}, Now(), utc_, in);
  }
  TimeZone utc_ = TimeZone::UTC();
};

TEST_F(PlanRequestReal, FailuresCarryNoDataAndTheirSentence) {
  Plan("P-1", "draft");
  struct Case {
    std::string plan;
    std::string status;
  };
  const planRequestInputs in = In();
  // P- has no number and p-1 has a lower-case prefix, so both stop at Valid before any store read;
  // P-0 and P-99 have the right form and are refused by the store.
  for (const Case& c : std::vector<Case>{{"P-", "invalid_request"}, {"p-1", "invalid_request"},
                                         {"P-0", "not_found"}, {"P-99", "not_found"}}) {
    const PlanDetailResult r = Detail(c.plan, in);
    EXPECT_EQ(r.status, c.status) << c.plan;
    EXPECT_FALSE(r.detail) << c.plan;
    EXPECT_FALSE(r.fetched_at) << c.plan;
    if (c.status == "invalid_request") {
      EXPECT_EQ(r.message, "a plan detail request needs a request id and a plan id (P-n)");
    }
  }
  // Not found carries the store's own refusal.
  Result<kesh::work::PlanView> direct = store->Capabilities().plans->GetPlan(Context::Background(), "P-99");
  ASSERT_FALSE(direct);
  ASSERT_NE(AsRefusal(direct.error()), nullptr);
  EXPECT_EQ(Detail("P-99", in).message, AsRefusal(direct.error())->sentence);

  // P-1 exists and the store is present, so the empty request id alone causes this failure.
  const PlanDocumentsResult d =
      planDocumentsAt(Context::Background(), {"plan_documents", "", "P-1"}, Now(), in);
  EXPECT_EQ(d.status, "invalid_request");
  EXPECT_EQ(d.message, "a plan documents request needs a request id and a plan id (P-n)");

  // Without a store.
  const PlanDetailResult none = Detail("P-1", planRequestInputs{});
  // Default inputs leave the store null, which readPlan reports before looking for the plan, so
  // P-1 existing makes no difference.
  EXPECT_EQ(none.status, "unavailable");
  EXPECT_EQ(none.message, "the work service is unavailable on this machine");
  EXPECT_FALSE(none.fetched_at);
}

TEST_F(PlanRequestReal, APlanWithNoStepsIsAnsweredFromItsViewWithEmptyLists) {
  Plan("P-1", "draft");
  const PlanDetailResult r = Detail("P-1", In());
  ASSERT_EQ(r.status, "ok") << r.message;
  ASSERT_TRUE(r.detail);
  ASSERT_TRUE(r.fetched_at);
  Result<std::string> enc = json::Encode(*r.detail);
  ASSERT_TRUE(enc);
  const std::string& js = *enc;
  // Empty lists must be written as [] in the JSON, not left out or null.
  EXPECT_NE(js.find("\"steps\":[]"), std::string::npos) << js;
  EXPECT_NE(js.find("\"events\":[]"), std::string::npos) << js;
  // The you lane is present even with no steps, while the column count stays 0.
  EXPECT_NE(js.find("\"lanes\":[{\"id\":\"you\",\"label\":\"you\"}]"), std::string::npos) << js;
  EXPECT_EQ(r.detail->columns, 0);

  // docsIn is empty here, so the answer is ok without document inputs and fetched_at is still set.
  const PlanDocumentsResult d =
      planDocumentsAt(Context::Background(), {"plan_documents", "r2", "P-1"}, Now(), In());
  EXPECT_EQ(d.status, "ok") << d.message;
  EXPECT_TRUE(d.fetched_at);
}

}  // namespace
}  // namespace kesh::topics::work
