/*
 * Runs reviews and forgetting against a real engine and its outputs store, then reads the store's
 * snapshot to see what was kept. Failures and call counts come from a replacement update set with
 * SetOutputsUpdate, which stands between the code under test and the store. Tests that set one
 * clear it again before they end.
 */
#include "topics/outputs/review.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "journal/receipts.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "base/clock.h"
#include "wire/commands/result.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// Fixed, so that stored times can be compared exactly.
const Time kT = FromUnix(1'800'000'000);

class ReviewTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Reads the store directly, past any replacement update. A table that was never created gives an
  // empty list.
  std::vector<std::string> Reviewed() {
    std::vector<std::string> ids;
    std::shared_ptr<const out::State> s = Out().Snapshot();
    if (s->Reviewed)
      for (const auto& [id, at] : *s->Reviewed) ids.push_back(id);
    return ids;
  }
};

// The rows share one store and run in order, so each starts from the marks left by those before
// it. The third row finds nothing new only because the second marked the same id.
TEST_F(ReviewTest, MarksEachIdOnceAndSaysWhenNothingWasNew) {
  struct Case {
    std::vector<std::string> ids;
    bool ok;
    int64_t count;
    std::string detail;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {{}, false, 0, "nothing to mark", {}},
      {{"out_aaaaaaaaaaaa", "out_aaaaaaaaaaaa"}, true, 1, "", {"out_aaaaaaaaaaaa"}},
      {{"out_aaaaaaaaaaaa"}, true, 0, "already reviewed", {"out_aaaaaaaaaaaa"}},
      // Names no output: marked all the same.
      {{"out_bbbbbbbbbbbb", "out_aaaaaaaaaaaa"},
       true,
       1,
       "",
       {"out_aaaaaaaaaaaa", "out_bbbbbbbbbbbb"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each row reviews one second later than the last, which shows in the stored time which row
    // made a mark.
    const wire::ReviewOutputResult r = ReviewOutputs(*e_, c.ids, kT + i * kSecond, nullptr);
    EXPECT_EQ(r.type, "review_output_result") << i;
    EXPECT_EQ(r.ok, c.ok) << i;
    EXPECT_EQ(r.count, c.count) << i;
    EXPECT_EQ(r.detail, c.detail) << i;
    EXPECT_EQ(r.at, kT + i * kSecond) << i;
    EXPECT_EQ(Reviewed(), c.after) << i;
  }
  std::shared_ptr<const out::State> s = Out().Snapshot();
  // The id is first marked by row 1, at kT plus one second. Rows 2 and 3 name it again later and
  // must not move that time.
  EXPECT_EQ(s->Reviewed->at("out_aaaaaaaaaaaa"), kT + kSecond);
}

// The line is rendered inside the update, before ReviewOutputs builds its own result, so the test
// compares three things: the returned result rendered again, the line on the pending receipt, and
// the receipt read back from the store.
TEST_F(ReviewTest, TheReceiptKeepsTheLineOfTheFinalReply) {
  journal::Pending p;
  p.command_id = "r1";
  p.client_id = "desk";
  p.verb = "review_output";
  p.request_hash = "h";
  const wire::ReviewOutputResult r = ReviewOutputs(*e_, {"out_cccccccccccc"}, kT, &p);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(p.Held());
  EXPECT_EQ(p.line, wire::ReplyLine(r, wire::RequestID("r1")).value());
  Result<std::optional<journal::Receipt>> kept = Out().Receipt("r1");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->result, p.line);
}

TEST_F(ReviewTest, AFailedWriteIsReportedAndMarksNothing) {
  // Fails without running the change or asking for the reply, so the count stays 0 and the receipt
  // gets no line.
  SetOutputsUpdate(*e_, [](journal::Pending*, const out::ChangeFn&) -> Status {
    return Fail(Error(Code::kIoError, "disk full"));
  });
  journal::Pending p;
  p.command_id = "r2";
  const wire::ReviewOutputResult r = ReviewOutputs(*e_, {"out_dddddddddddd"}, kT, &p);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.detail, "not recorded: disk full");
  EXPECT_FALSE(p.Held());
  SetOutputsUpdate(*e_, nullptr);
  EXPECT_TRUE(Reviewed().empty());
}

// One record for each outcome, with the cut 14 days before kT. out_old is 20 days old in a live
// session and goes by age; out_gone is fresh, but its session is not in the registry state;
// out_kept passes both tests. Pull request 3 stays because out_kept refers to it, while no record
// refers to 9.
TEST_F(ReviewTest, ForgettingDropsOldRecordsGoneSessionsAndUnreferencedPullRequests) {
  auto detected = [](std::string id, std::string session, Time at, std::string ref) {
    return std::make_shared<const out::Detected>(
        out::Detected{.ID = id, .Kind = "pull_request", .Ref = ref, .Session = session, .At = at});
  };
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    s.Detected.emplace();
    s.Detected->emplace("out_old", detected("out_old", "ses_1", kT - 20 * 24 * kHour, "#1"));
    s.Detected->emplace("out_gone", detected("out_gone", "ses_gone", kT, "#2"));
    s.Detected->emplace("out_kept", detected("out_kept", "ses_1", kT,
                                             "https://github.com/a/b/pull/3"));
    s.PRs.emplace();
    s.PRs->emplace("https://github.com/a/b/pull/3",
                   std::make_shared<const out::PRState>(
                       out::PRState{.URL = "https://github.com/a/b/pull/3", .State = "open", .At = kT}));
    s.PRs->emplace("https://github.com/a/b/pull/9",
                   std::make_shared<const out::PRState>(
                       out::PRState{.URL = "https://github.com/a/b/pull/9", .State = "open", .At = kT}));
  }));
  registry::State reg;
  reg.Sessions["ses_1"] = std::make_shared<const registry::Session>();
  ForgetOutputsLocked(*e_, kT - 14 * 24 * kHour, &reg);

  std::shared_ptr<const out::State> s = Out().Snapshot();
  std::vector<std::string> ids, prs;
  for (const auto& [id, d] : *s->Detected) ids.push_back(id);
  if (s->PRs)
    for (const auto& [k, p] : *s->PRs) prs.push_back(k);
  EXPECT_EQ(ids, std::vector<std::string>{"out_kept"});
  EXPECT_EQ(prs, std::vector<std::string>{"https://github.com/a/b/pull/3"});
}

TEST_F(ReviewTest, AFailedForgetChangesNothing) {
  ASSERT_TRUE(Out().Update([&](out::State& s) {
    s.Detected.emplace();
    s.Detected->emplace("out_old", std::make_shared<const out::Detected>(out::Detected{
                                       .ID = "out_old", .Session = "ses_1", .At = kT - 30 * 24 * kHour}));
  }));
  SetOutputsUpdate(*e_, [](journal::Pending*, const out::ChangeFn&) -> Status {
    return Fail(Error(Code::kIoError, "locked"));
  });
  // The cut is kT and the record is 30 days older, so it would be dropped if the update went
  // through.
  ForgetOutputsLocked(*e_, kT, nullptr);
  SetOutputsUpdate(*e_, nullptr);
  EXPECT_TRUE(Out().Snapshot()->Detected->contains("out_old"));
}

TEST_F(ReviewTest, TheRegistryScanForgetsAtMostOnceInTenMinutes) {
  WireForget(*e_);
  int forgets = 0;
  // Counts the calls and reports success without running the change, so the store is left alone.
  SetOutputsUpdate(*e_, [&](journal::Pending*, const out::ChangeFn&) -> Status {
    ++forgets;
    return {};
  });
  const Time now = SystemClock().Now();
  // The second value is the running total. At exactly ten minutes the total is still 1; the scan
  // at eleven minutes brings it to 2.
  const std::vector<std::pair<Time, int>> scans = {
      {now, 1}, {now + 5 * kMinute, 1}, {now + 10 * kMinute, 1}, {now + 11 * kMinute, 2}};
  for (const auto& [at, want] : scans) {
    e_->ScanAt(at);
    EXPECT_EQ(forgets, want) << FormatRFC3339Nano(at);
  }
  // The replacement refers to the local forgets, so it is removed before that variable goes away.
  SetOutputsUpdate(*e_, nullptr);
}

}  // namespace
}  // namespace kesh::topics::outputs
