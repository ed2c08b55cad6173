#include "team/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_record.h"
#include "base/time.h"

namespace kesh::team {
namespace {

TEST(Summary, OverviewAndCountsKeepTheServiceKeys) {
  const SummaryOverview ov{"Two agents working.", "composed", 3,
                           FromCivil(2026, 5, 1, 9, 30, 0, 250'000'000)};
  const Result<std::string> text = json::Encode(ov);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text,
            R"({"text":"Two agents working.","tier":"composed","inputs":3,)"
            R"("at":"2026-05-01T09:30:00.25Z"})");
  const auto back = json::Decode<SummaryOverview>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, ov);

  // An overview of unknown age still writes its time.
  EXPECT_EQ(json::Encode(SummaryOverview{}).value(),
            R"({"text":"","tier":"","inputs":0,"at":"0001-01-01T00:00:00Z"})");

  const SummaryCounts counts{1, 2, 3, 4, 5, 6};
  const Result<std::string> ct = json::Encode(counts);
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(*ct,
            R"({"active":1,"ready":2,"blocked":3,"agents_live":4,"agents_draining":5,)"
            R"("waiting_on_owner":6})");
  EXPECT_EQ(json::Decode<SummaryCounts>(*ct).value(), counts);
  const auto wrong = json::Decode<SummaryCounts>(R"({"ready":"two"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("SummaryCounts.ready"), std::string::npos)
      << wrong.error().text();
}

}  // namespace
}  // namespace kesh::team
