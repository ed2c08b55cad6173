/*
 * Checks the JSON forms of the summary types by comparing encoded text with literal strings, then
 * decoding it again. Exact strings are used where key names and order matter, and substring
 * searches where the point is that something must be absent. The IssueKey test rebuilds the digest
 * by hand, so a change in separators, order or case folding shows up as a different key.
 */
#include "team/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/time.h"

namespace kesh::team {
namespace {

TEST(Summary, OverviewAndCountsKeepTheServiceKeys) {
  // The quarter second is there to show that trailing zeros of the fraction are dropped:
  // 250,000,000 ns is written as ".25Z".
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
  // A string where a number belongs must fail, and the error has to name both the record and the
  // field.
  const auto wrong = json::Decode<SummaryCounts>(R"({"ready":"two"})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("SummaryCounts.ready"), std::string::npos)
      << wrong.error().text();
}

TEST(Summary, IssueKeyIsTeamScopedAndCaseBlind) {
  const std::string k = IssueKey("t1", "remote:github.com/Acme/App", 41);
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(IssueKey("t1", "  REMOTE:github.com/acme/app ", 41), k);
  EXPECT_NE(IssueKey("t2", "remote:github.com/Acme/App", 41), k);
  EXPECT_NE(IssueKey("t1", "remote:github.com/Acme/App", 42), k);
  // The digest of "t1", NUL, the key, NUL, "41": the first 8 bytes.
  std::string data = "t1";
  // Appended as a char because a literal "\0" reads as an empty C string and would add nothing.
  data += '\0';
  data += "remote:github.com/acme/app";
  data += '\0';
  data += "41";
  // Eight bytes are sixteen hex digits, hence the cut at 16.
  EXPECT_EQ(k, Sha256Hex(data).substr(0, 16));
}

TEST(Summary, TheLocalPartAndReceivedMarksNeverEncode) {
  Summary s;
  s.team = "Core";
  s.local.withheld = 3;
  s.local.not_sent = {{NotSentTaskCost, 2}};
  s.local.overview_why = "local words";
  s.drawn_only = true;
  s.capacity_dropped = true;
  s.root_tasks = {SummaryTask{.id = "T-1", .summary_withheld = true, .machine = "m1", .author = "bo"}};
  s.plans = {SummaryPlan{.id = "P-1", .unreadable = true}};
  const std::string text = json::Encode(s).value();
  // The list mixes values set above with key names, so a leak of either fails. The author is
  // searched with its quotes because the bare letters could turn up inside another word.
  for (std::string_view absent : {"withheld", "not_sent", "local words", "Reason", "drawn",
                                  "capacity_dropped", "m1", "\"bo\"", "unreadable", "overview",
                                  "plans_left_out", "started_at", "ended_at"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  }
  EXPECT_NE(text.find("\"plans\":[{\"id\":\"P-1\""), std::string::npos) << text;
  // Alone, the local part encodes for the team cache and reads back.
  const std::string local = json::Encode(s.local).value();
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(local.rfind("{\"withheld\":3,\"not_sent\":[{\"Reason\":", 0), 0u) << local;
  EXPECT_EQ(json::Decode<SummaryLocal>(local).value(), s.local);
  // A summary reads back from its own JSON.
  Summary back = json::Decode<Summary>(text).value();
  EXPECT_EQ(back.root_tasks.size(), 1u);
  EXPECT_EQ(back.team, "Core");
}

}  // namespace
}  // namespace kesh::team
