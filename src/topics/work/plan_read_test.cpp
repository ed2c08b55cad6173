/*
 * Takes planReadOf through its outcomes, from a null read, a failed read, a list error and an
 * unlisted read to a full one, checking the note each gives and what is copied beside it.
 */
#include "topics/work/plan_read.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kesh::topics::work {
namespace {

// No error is set on the result, so planReadOf gets past its read check and the outcome depends on
// what fill writes.
engine::WorkRead ReadWith(std::function<void(kesh::work::WorkTopic&)> fill) {
  engine::WorkRead r;
  auto t = std::make_shared<kesh::work::WorkTopic>();
  fill(*t);
  r.topic.store = std::move(t);
  return r;
}

TEST(PlanRead, NotesAndWhatIsCopied) {
  const std::string no_store = noWorkNote(std::nullopt, "plans");
  EXPECT_EQ(no_store, "the work service is unavailable on this machine — no plans are shown.");
  EXPECT_EQ(noWorkNote(Error("disk I/O error"), "plans"),
            "the work service is unavailable: disk I/O error — no plans are shown.");
  EXPECT_EQ(planReadOf(nullptr, no_store).note, no_store);

  engine::WorkRead failed;
  failed.err = Error("database is locked");
  EXPECT_EQ(planReadOf(&failed, no_store).note, workNote(*failed.err));

  engine::WorkRead list_failed = ReadWith([](kesh::work::WorkTopic& t) {
    // The flag is needed to reach the list error: workRecordsOf tests it first and would otherwise
    // give the remote note.
    t.PlansRead = true;
    t.PlansErr = Error("no such table: plans");
  });
  EXPECT_EQ(planReadOf(&list_failed, no_store).note, workNote(Error("no such table: plans")));

  auto fill = [](kesh::work::WorkTopic& t) {
    t.Plans.resize(2);
    t.Plans[0].Plan.ID = "P-2";
    t.PlanClaims = {{"P-2", {"ses_a"}}};
    t.Slots = kesh::work::SlotsView{.Limit = 4};
  };
  // Two plans are filled in but PlansRead stays false, so the remote note wins and none of the
  // data comes through.
  engine::WorkRead foreign = ReadWith(fill);
  planRead remote = planReadOf(&foreign, no_store);
  EXPECT_EQ(remote.note, "plans live on a machine's own work store in this version.");
  EXPECT_TRUE(remote.views.empty());
  EXPECT_TRUE(remote.claims.empty());
  EXPECT_FALSE(remote.slots);

  engine::WorkRead own = ReadWith([&](kesh::work::WorkTopic& t) {
    fill(t);
    t.PlansRead = true;
  });
  planRead got = planReadOf(&own, no_store);
  EXPECT_EQ(got.note, "");
  ASSERT_EQ(got.views.size(), 2u);
  EXPECT_EQ(got.views[0].Plan.ID, "P-2");
  EXPECT_EQ(got.claims.at("P-2"), std::vector<std::string>{"ses_a"});
  EXPECT_TRUE(got.claimsRead);
  ASSERT_TRUE(got.slots);
  EXPECT_EQ(got.slots->Limit, 4);
}

}  // namespace
}  // namespace kesh::topics::work
