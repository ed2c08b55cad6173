/*
 * Checks the steps of the tally separately: the split of unnamed tokens over segments, the
 * grouping of mixed samples by session, runtime and model, and the pricing, merging and billing of
 * buckets. The first two compare whole bucket maps, so a stray or missing bucket fails as surely
 * as a wrong count.
 */
#include "sessioncost/session_tally.h"

#include <gtest/gtest.h>

#include "sessioncost/testing/tally_fixtures.h"

namespace kesh::sessioncost {
namespace {

TEST(AgentSpendSplit, UnnamedTokensOverSegments) {
  registry::Session ses;
  ses.ID = "ses_a";
  ses.Runtime = "claude_code";
  ses.Model = "claude-opus-5";
  const Time now = AsAt("2026-06-08T10:00:00Z");
  const wire::Segment sixty = AsSegment("claude-opus-5", "2026-06-08T09:00:00Z", "2026-06-08T09:01:00Z", {});
  const wire::Segment thirty = AsSegment("claude-haiku-4-5", "2026-06-08T09:01:00Z", "2026-06-08T09:01:30Z", {});
  // Open, and one that ends after now: both measured to now (0 and 0 s long).
  const wire::Segment open = AsSegment("a", "2026-06-08T10:00:00Z", "", {});
  // Unlike the open segment it has an end, but that end lies beyond now and is cut back to it.
  const wire::Segment later = AsSegment("b", "2026-06-08T10:00:00Z", "2026-06-08T11:00:00Z", {});
  const std::vector<const wire::Segment*> two = {&sixty, &thirty};
  const std::vector<const wire::Segment*> one = {&thirty};
  const std::vector<const wire::Segment*> zero = {&open, &later};
  const std::vector<const wire::Segment*> none;
  struct Case {
    std::string name;
    const registry::Session* session;
    const std::vector<const wire::Segment*>* segs;
    Buckets want;
  };
  // The single cache_read token cannot be shared: 1 × 60/90 and 1 × 30/90 both cut to 0, so it
  // goes whole to the longer segment. Between equal weights it goes to the first, "a".
  const wire::Tokens ten{10, 0, 1, 0};
  const std::vector<Case> cases = {
      {"unknown session", nullptr, &two, {{{"claude", "unknown"}, ten}}},
      {"no segment: the session's model", &ses, &none, {{{"claude", "claude-opus-5"}, ten}}},
      {"one segment", &ses, &one, {{{"claude", "claude-haiku-4-5"}, ten}}},
      // 10 × 60/90 = 6 and 10 × 30/90 = 3; the leftover 1 goes to the longer.
      {"60 and 30 seconds", &ses, &two,
       {{{"claude", "claude-opus-5"}, {7, 0, 1, 0}}, {{"claude", "claude-haiku-4-5"}, {3, 0, 0, 0}}}},
      {"all weigh nothing: even", &ses, &zero,
       {{{"claude", "a"}, {5, 0, 1, 0}}, {{"claude", "b"}, {5, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "claude" passed here matters just for the case without a session; the others take the
    // runtime from the record or the segment.
    EXPECT_EQ(SplitAcrossSegments("claude", c.session, c.segs, ten, now), c.want);
  }
  registry::Session modelless = ses;
  modelless.Model.clear();
  // A null segment list behaves like the empty one above. The session has no model either, so the
  // last fallback, "unknown", applies, with claude_code mapped to claude.
  EXPECT_EQ(SplitAcrossSegments("claude", &modelless, nullptr, ten, now),
            (Buckets{{{"claude", "unknown"}, ten}}));
}

// Runs of one session and model alternate with others: each sample still
// lands in its own session's bucket of its own runtime and model.
TEST(AgentSpendTally, InterleavedSessionsAndModels) {
  // Just the input count varies, and the samples use distinct powers of two, so a sum tells
  // exactly which samples went into it: 13 can only be 1 + 4 + 8.
  auto sample = [](std::string ses, std::string rt, std::string model, std::string_view at,
                   int64_t in) {
    return SessionSample{std::move(ses), std::move(rt), std::move(model), AsAt(at),
                         wire::Tokens{in, 0, 0, 0}};
  };
  const std::vector<SessionSample> samples = {
      sample("a", "claude", "opus", "2026-06-08T09:00:00Z", 1),
      sample("b", "claude", "opus", "2026-06-08T09:00:00Z", 2),
      sample("a", "claude", "opus", "2026-06-07T09:00:00Z", 4),  // the week only
      sample("a", "claude_code", "opus", "2026-06-08T09:00:00Z", 8),
      sample("a", "codex", "opus", "2026-06-08T09:00:00Z", 16),
      sample("a", "", "opus", "2026-06-08T09:00:00Z", 32),  // the session's runtime
      sample("c", "", "opus", "2026-06-08T09:00:00Z", 64),  // no session record
      sample("a", "claude", "", "2026-06-08T09:00:00Z", 128),
      sample("a", "claude", "haiku", "2026-06-08T09:00:00Z", 256),
      sample("a", "claude", "opus", "2026-06-01T09:00:00Z", 512),  // in no window
      sample("b", "codex", "opus", "2026-06-08T09:00:00Z", 1024),
  };
  auto ses = std::make_shared<registry::Session>();
  ses->Runtime = "codex";
  // Session "a" alone has a record, and its runtime, codex, differs from what most of its samples
  // say. That shows whether a sample's own runtime wins over the record's.
  const RegistrySessions sessions = {{"a", ses}};
  const Time day = AsAt("2026-06-08T00:00:00Z"), week = AsAt("2026-06-05T00:00:00Z");
  // Both starts are inclusive. The sample of 7 June passes the week test and fails the day test;
  // the one of 1 June fails both, so its 512 must appear nowhere.
  const auto got = TallySamples(samples, sessions, [&](const std::string&, const SessionSample& s) {
    return std::pair{!(s.At < week), !(s.At < day)};
  });
  ASSERT_EQ(got.size(), 3u);
  const SessionTally& a = got.at("a");
  // Taken from the first counted sample, not from the record, which says codex.
  EXPECT_EQ(a.runtime, "claude");
  // The 8 given as claude_code joins the claude bucket, while the 32 without a runtime follows the
  // record into codex.
  EXPECT_EQ(a.week, (Buckets{{{"claude", "opus"}, {1 + 4 + 8, 0, 0, 0}},
                             {{"claude", "haiku"}, {256, 0, 0, 0}},
                             {{"codex", "opus"}, {16 + 32, 0, 0, 0}}}));
  // The 4 is missing here because its sample falls in the week but before today.
  EXPECT_EQ(a.today, (Buckets{{{"claude", "opus"}, {1 + 8, 0, 0, 0}},
                              {{"claude", "haiku"}, {256, 0, 0, 0}},
                              {{"codex", "opus"}, {16 + 32, 0, 0, 0}}}));
  // Tallying leaves unnamed tokens outside the buckets; placing them is the later job of
  // ResolveTally.
  EXPECT_EQ(a.weekUnnamed, (wire::Tokens{128, 0, 0, 0}));
  EXPECT_EQ(a.todayUnnamed, (wire::Tokens{128, 0, 0, 0}));
  EXPECT_EQ(got.at("b").week, (Buckets{{{"claude", "opus"}, {2, 0, 0, 0}},
                                       {{"codex", "opus"}, {1024, 0, 0, 0}}}));
  // With neither a runtime of its own nor a record, the sample is still kept, under an empty
  // runtime.
  EXPECT_EQ(got.at("c").runtime, "");
  EXPECT_EQ(got.at("c").week, (Buckets{{{"", "opus"}, {64, 0, 0, 0}}}));
}

TEST(AgentSpendPricing, BucketsMergeAndBilling) {
  prices::Table t = AsTable();
  // The second bucket has no price. It adds its 5 tokens to the token count, giving 1000005, and a
  // reason to the list, but changes neither the amount, the row count nor the verified flag.
  Priced a = PriceBuckets({{{"claude", "claude-opus-5"}, {1000000, 0, 0, 0}},
                           {{"claude", "nope"}, {5, 0, 0, 0}}},
                          t);
  EXPECT_DOUBLE_EQ(a.amount, 5.0);
  EXPECT_EQ(a.rows, 1);
  EXPECT_TRUE(a.verified);
  EXPECT_EQ(a.tokens.input, 1000005);
  EXPECT_EQ(a.unpriced, (std::vector<std::string>{"no price for claude/nope in prices.toml@2026-06-01"}));
  // One token is enough to mark the result unverified, as the flag follows the table row and not
  // the amount.
  Priced b = PriceBuckets({{{"codex", "gpt-6"}, {1, 0, 0, 0}}}, t);
  EXPECT_FALSE(b.verified);
  // The merged result is verified only if both sides are, so b's unverified row decides it.
  Priced m = Merge(a, b);
  EXPECT_EQ(m.runtimes, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_FALSE(m.verified);
  EXPECT_EQ(m.rows, 2);
  const BillingFn billing = [](const std::string& rt) {
    return std::pair<std::string, std::string>{"list_price_valuation", "plan of " + rt};
  };
  EXPECT_EQ(BillingFor({"claude"}, billing),
            (std::pair<std::string, std::string>{"list_price_valuation", "plan of claude"}));
  // Two runtimes give the fixed note without asking the billing function, so no "plan of" text
  // appears.
  EXPECT_EQ(BillingFor({"claude", "codex"}, billing).second,
            "these tokens span claude and codex, whose plans answer differently, so what this "
            "figure IS cannot be said in one word");
  // The nullptr converts to an empty BillingFn, which BillingFor tests before calling.
  EXPECT_EQ(BillingFor({"claude"}, nullptr).second,
            "no plan was read, so it is not known whether these tokens are billed");
  // The merged set still holds the reason for claude/nope, yet Money returns a cost: refusing
  // partial sums is left to its callers.
  wire::Cost c = Money(m, t, billing);
  EXPECT_EQ(c.currency, "USD");
  EXPECT_EQ(c.billing_basis, "unknown");
  EXPECT_EQ(c.price_source, "prices.toml@2026-06-01");
}

}  // namespace
}  // namespace kesh::sessioncost
