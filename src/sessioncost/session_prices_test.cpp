/*
 * Runs one table of sessions through PriceSessions and ApplySessionPrices and compares the encoded
 * rows with a fixed text. The sessions differ in what they lack: a model, a runtime, a price,
 * samples, tokens or a registry record. Each such gap leads to its own fallback or reason, so a
 * change in rounding, fallback order or wording shows up as a changed line.
 */
#include "sessioncost/session_prices.h"

#include <gtest/gtest.h>

#include "sessioncost/testing/tally_fixtures.h"
#include "wire/lines.h"

namespace kesh::sessioncost {
namespace {

// Every kind of session the pricing meets, priced and written onto rows and
// encoded: the bytes are pinned, so a faster pricer must give the same.
TEST(SessionPrices, ManyKindsOfSessionsKeepTheirBytes) {
  const prices::Table table = AsTable();
  registry::SessionTable sessions;
  auto add = [&](std::string id, std::string rt, std::string model) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Runtime = std::move(rt);
    s->Model = std::move(model);
    sessions[id] = std::move(s);
  };
  // The registry says claude_code while the samples say claude; both end up under claude, the word
  // seen in the expected reasons.
  add("ses_opus", "claude_code", "claude-opus-5");
  add("ses_mixed", "claude_code", "claude-opus-5");
  add("ses_codex", "codex", "gpt-6");
  add("ses_unpriced", "claude_code", "claude-sonnet-9");
  add("ses_partly", "claude_code", "claude-opus-5");
  add("ses_split", "claude_code", "claude-opus-5");
  add("ses_ownmodel", "claude_code", "claude-haiku-4-5");
  // With no model here, none on its sample and no segments, the tokens fall through to "unknown",
  // which has no price.
  add("ses_nomodel", "claude_code", "");
  add("ses_zero", "codex", "gpt-6");
  add("ses_tworuntimes", "claude_code", "claude-opus-5");
  // Registered but absent from the samples, so it gets no entry in the price map and its row takes
  // the "no spend records" reason.
  add("ses_nosamples", "claude_code", "claude-opus-5");
  auto at = [](std::string_view s) { return AsAt(s); };
  // Each count has its own factor, so t(1001, 333, 77, 5) becomes 997997, 330003, 75691 and 4885.
  // The first and third do not divide evenly over the 60 and 30 second segments below, which
  // brings the leftover rule into play.
  auto t = [](int64_t i, int64_t o, int64_t cr, int64_t cw) { return wire::Tokens{i * 997, o * 991, cr * 983, cw * 977}; };
  const std::vector<SessionSample> samples = {
      {"ses_opus", "claude", "claude-opus-5", at("2026-06-08T09:00:00Z"), t(1200, 340, 90000, 4000)},
      {"ses_opus", "claude", "claude-opus-5", at("2026-06-08T09:01:00Z"), t(800, 120, 91000, 0)},
      {"ses_mixed", "claude", "claude-opus-5", at("2026-06-08T09:00:00Z"), t(100, 50, 0, 0)},
      {"ses_mixed", "claude", "claude-haiku-4-5", at("2026-06-08T09:00:10Z"), t(3000, 700, 0, 10)},
      {"ses_mixed", "claude", "claude-opus-5", at("2026-06-08T09:00:20Z"), t(1, 2, 3, 4)},
      {"ses_mixed", "claude", "claude-opus-5-20260101", at("2026-06-08T09:00:30Z"), t(7, 7, 7, 7)},
      {"ses_codex", "codex", "gpt-6", at("2026-06-08T08:00:00Z"), t(123456, 7890, 100000, 0)},
      {"ses_unpriced", "claude", "claude-sonnet-9", at("2026-06-08T08:00:00Z"), t(10, 10, 0, 0)},
      {"ses_partly", "claude", "claude-opus-5", at("2026-06-08T08:00:00Z"), t(10, 10, 0, 0)},
      {"ses_partly", "claude", "<synthetic>", at("2026-06-08T08:00:01Z"), t(1, 0, 0, 0)},
      {"ses_partly", "claude", "mystery", at("2026-06-08T08:00:02Z"), t(1, 0, 0, 0)},
      {"ses_split", "claude", "", at("2026-06-08T08:00:00Z"), t(1001, 333, 77, 5)},
      {"ses_split", "", "claude-opus-5", at("2026-06-08T08:00:05Z"), t(5, 5, 5, 5)},
      {"ses_ownmodel", "", "", at("2026-06-08T08:00:00Z"), t(999, 1, 0, 0)},
      {"ses_nomodel", "claude", "", at("2026-06-08T08:00:00Z"), t(42, 0, 0, 0)},
      {"ses_zero", "codex", "gpt-6", at("2026-06-08T08:00:00Z"), t(0, 0, 0, 0)},
      {"ses_tworuntimes", "claude", "claude-opus-5", at("2026-06-08T08:00:00Z"), t(50, 5, 0, 0)},
      {"ses_tworuntimes", "codex", "gpt-6", at("2026-06-08T08:00:01Z"), t(60, 6, 0, 0)},
      {"ses_notregistered", "claude", "claude-haiku-4-5", at("2026-06-08T08:00:00Z"), t(5, 5, 0, 0)},
      {"ses_notregistered2", "codex", "", at("2026-06-08T08:00:00Z"), t(5, 5, 0, 0)},
  };
  // The two segments weigh 60 and 30 out of 90. Of the 997997 unnamed input tokens, opus gets
  // 665331 and haiku 332665 after cutting; the one left over goes to opus, making 665332. The
  // 330003 output tokens divide exactly into 220002 and 110001.
  const wire::Segment sixty =
      AsSegment("claude-opus-5", "2026-06-08T07:00:00Z", "2026-06-08T07:01:00Z", {"ses_split"});
  const wire::Segment thirty = AsSegment("claude-haiku-4-5", "2026-06-08T07:01:00Z",
                                         "2026-06-08T07:01:30Z", {"ses_split"});
  // The map borrows both segments, so they must outlive the pricing call. No other session is
  // listed, so unnamed tokens elsewhere fall back to the registered model.
  const SegmentsBySession segs = {{"ses_split", {&sixty, &thirty}}};
  const Time now = at("2026-06-08T10:00:00Z");
  // The result owns its strings and costs, and is held here because ApplySessionPrices takes a
  // plain pointer to it.
  std::shared_ptr<const SessionPrices> priced =
      PriceSessions(samples, sessions, &table, &segs, now);
  ASSERT_NE(priced, nullptr);
  std::vector<wire::Session> rows;
  for (const auto& [id, s] : sessions) rows.push_back(wire::Session{.id = id});
  // These ids have samples but no registry record, so the loop above misses them. The first names
  // its model and can still be priced; the second has neither model nor record and ends as
  // codex/unknown.
  for (const std::string id : {"ses_notregistered", "ses_notregistered2"})
    rows.push_back(wire::Session{.id = id});
  // Receives the tallied runtime word, so it compares with "claude" and not "claude_code". It is
  // not consulted for ses_tworuntimes, whose basis is "unknown" whatever this returns.
  ApplySessionPrices(rows, priced.get(), [](const std::string& rt) {
    return std::pair<std::string, std::string>{rt == "claude" ? "subscription" : "api",
                                               "billed as " + rt};
  });
  std::string got;
  for (const wire::Session& r : rows) {
    std::string line = "{\"id\":\"" + r.id + "\",\"reason\":\"" + r.cost_unavailable_reason + "\"";
    // A row without a cost gets no "cost" key at all, which keeps a missing price distinct from an
    // amount of zero.
    if (r.cost) {
      line += ",\"cost\":";
      ASSERT_TRUE(json::EncodeTo(line, *r.cost).has_value());
    }
    got += line + "}\n";
  }
  // ses_partly lists two reasons in bucket order, "<synthetic>" before "mystery", although its
  // opus tokens have a price. ses_tworuntimes is unverified because one unverified row, gpt-6,
  // marks the whole sum.
  const std::string want = R"({"id":"ses_codex","reason":"","cost":{"amount":201.28,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":false,"billing_basis":"api","billing_note":"billed as codex"}}
{"id":"ses_mixed","reason":"","cost":{"amount":8.46,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":true,"billing_basis":"subscription","billing_note":"billed as claude"}}
{"id":"ses_nomodel","reason":"no price for claude/unknown in prices.toml@2026-06-01"}
{"id":"ses_nosamples","reason":"no spend records for this session"}
{"id":"ses_opus","reason":"","cost":{"amount":21.37,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":true,"billing_basis":"subscription","billing_note":"billed as claude"}}
{"id":"ses_ownmodel","reason":"","cost":{"amount":1,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":true,"billing_basis":"subscription","billing_note":"billed as claude"}}
{"id":"ses_partly","reason":"no price for claude/<synthetic> in prices.toml@2026-06-01; no price for claude/mystery in prices.toml@2026-06-01"}
{"id":"ses_split","reason":"","cost":{"amount":9.86,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":true,"billing_basis":"subscription","billing_note":"billed as claude"}}
{"id":"ses_tworuntimes","reason":"","cost":{"amount":0.49,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":false,"billing_basis":"unknown","billing_note":"these tokens span claude and codex, whose plans answer differently, so what this figure IS cannot be said in one word"}}
{"id":"ses_unpriced","reason":"no price for claude/claude-sonnet-9 in prices.toml@2026-06-01"}
{"id":"ses_zero","reason":"no tokens in this session's spend records"}
{"id":"ses_notregistered","reason":"","cost":{"amount":0.03,"currency":"USD","basis":"computed","price_source":"prices.toml@2026-06-01","price_verified":true,"billing_basis":"subscription","billing_note":"billed as claude"}}
{"id":"ses_notregistered2","reason":"no price for codex/unknown in prices.toml@2026-06-01"}
)";
  // A single comparison of the whole text also pins the row order: registered sessions first, then
  // the two added by hand.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kesh::sessioncost
