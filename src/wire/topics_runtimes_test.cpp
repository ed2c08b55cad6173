/*
 * Pins the exact JSON of the spend and health topics. Each test fills a record by hand around one
 * fixed time, so the expected times follow by adding or subtracting hours and minutes, and
 * compares the whole text. SomeHealth returns the same record on every call, which lets the health
 * test encode it, decode the result and compare with a new copy. Strips are left out of that
 * record and checked separately.
 */
#include "wire/topics_runtimes.h"

#include <gtest/gtest.h>

#include "wire/topic_test_util.h"

namespace kesh::wire {
namespace {

const Time kTopicsRuntimesT = FromCivil(2026, 5, 1, 9, 30, 0);

TEST(SpendTest, WritesTheGoldenRecord) {
  Spend s;
  s.windows = {"today", "week", "session"};
  // A priced row: with a cost and an empty reason, the expected text has no
  // cost_unavailable_reason key.
  s.by_model = {SpendRow{"claude_code", "opus", "today", Tokens{1, 2, 3, 4},
                         Cost{0.5, "USD", "computed", "list", false, "unknown", "no plan"}, ""}};
  // The opposite case, a total with no model and no cost: both keys are missing and the reason is
  // written in their place.
  s.totals_by_runtime = {
      SpendRow{"codex", "", "week", Tokens{9, 0, 0, 0}, std::nullopt, "no price for gpt-x"}};
  // The window starts 5 hours before 09:30, which gives the 04:30 in the expected text.
  s.window_bounds = {WindowBounds{"claude_code", "session", kTopicsRuntimesT - 5 * kHour, kTopicsRuntimesT,
                                  "the start is the reset time less 5 hours"}};
  s.computed_at = kTopicsRuntimesT;
  EXPECT_EQ(MustJSON(s),
            R"({"windows":["today","week","session"],"by_model":[{"runtime":"claude_code",)"
            R"("model":"opus","window":"today","tokens":{"input":1,"output":2,"cache_read":3,)"
            R"("cache_write":4},"cost":{"amount":0.5,"currency":"USD","basis":"computed",)"
            R"("price_source":"list","price_verified":false,"billing_basis":"unknown",)"
            R"("billing_note":"no plan"}}],"totals_by_runtime":[{"runtime":"codex",)"
            R"("window":"week","tokens":{"input":9,"output":0,"cache_read":0,"cache_write":0},)"
            R"("cost_unavailable_reason":"no price for gpt-x"}],"window_bounds":[{)"
            R"("runtime":"claude_code","window":"session","from":"2026-05-01T04:30:00Z",)"
            R"("to":"2026-05-01T09:30:00Z","note":"the start is the reset time less 5 hours"}],)"
            R"("computed_at":"2026-05-01T09:30:00Z","stale":false,"stale_because":""})");
}

// The first card sets just its five text fields and the second sets most of the rest, so the null
// and omitted forms stand next to the filled ones.
Health SomeHealth() {
  Card quiet;
  quiet.id = "daemon";
  quiet.title = "Daemon";
  quiet.state = "ok";
  quiet.headline = "running";
  quiet.detail = "all good";

  Card codex;
  codex.id = "codex";
  codex.title = "Codex";
  codex.state = "degraded";
  codex.headline = "cannot read";
  codex.detail = "d";
  codex.checked_at = kTopicsRuntimesT;
  // Time{} is the null time, so this failure has started at 08:30 and not ended. duration_s is
  // given by hand as 3600, the hour up to 09:30; nothing here computes it.
  codex.last_failure = Failure{kTopicsRuntimesT - kHour, Time{}, 3600};
  codex.remediation = Remediation{"command", "kesh doctor", ""};
  codex.notes = {"n1"};
  codex.meanwhile = "claude works";
  codex.kesh_action = "retrying";
  codex.next_attempt_at = kTopicsRuntimesT + 5 * kMinute;
  codex.read_at = kTopicsRuntimesT;
  // last_event_at and expires_at are passed over on this card, and their keys are missing from its
  // JSON.
  codex.last_blind_at = kTopicsRuntimesT - kHour;
  codex.last_tried_at = kTopicsRuntimesT;

  Finding capped;
  capped.kind = "capped";
  capped.card_id = "claude_code";
  capped.headline = "Claude is capped";
  capped.meanwhile = "codex works";
  capped.kesh_action = "waiting for the reset";
  capped.expires_at = kTopicsRuntimesT + kHour;
  capped.threshold = "100%";
  // since is a day back, 09:30 on 30 April. The single transition runs from 07:30 to 08:30 and is
  // written flat, its times next to its detail. The count of 2 is plain data and need not match
  // the length of the transitions list.
  capped.evidence = FindingEvidence{
      2, kTopicsRuntimesT - 24 * kHour, {Transition{Failure{kTopicsRuntimesT - 2 * kHour, kTopicsRuntimesT - kHour, 3600}, "5-hour window"}},
      {"opus"}};

  Health h;
  h.checked_at = kTopicsRuntimesT;
  h.cards = {quiet, codex};
  h.setup = Setup{{"SessionStart"}, "/usr/local/bin/kesh"};
  h.findings = {capped};
  // The empty tag leaves no key, so the expected build begins with commit.
  h.build = Build{"", "abc123", "2026-05-01T00:00:00Z", "linux/amd64"};
  h.drawing = HealthDrawing{3, 10, "drawing 3 of 10"};
  return h;
}

TEST(HealthTest, WritesTheGoldenRecord) {
  // The daemon card has no checked_at and still shows it as null, followed by a null last_failure
  // and remediation; its unset times and empty notes leave nothing behind.
  EXPECT_EQ(MustJSON(SomeHealth()),
            R"({"checked_at":"2026-05-01T09:30:00Z","cards":[{"id":"daemon","title":"Daemon",)"
            R"("state":"ok","headline":"running","detail":"all good","checked_at":null,)"
            R"("last_failure":null,"remediation":null},{"id":"codex","title":"Codex",)"
            R"("state":"degraded","headline":"cannot read","detail":"d",)"
            R"("checked_at":"2026-05-01T09:30:00Z","last_failure":{"at":"2026-05-01T08:30:00Z",)"
            R"("ended_at":null,"duration_s":3600},"remediation":{"kind":"command",)"
            R"("text":"kesh doctor"},"notes":["n1"],"meanwhile":"claude works",)"
            R"("kesh_action":"retrying","next_attempt_at":"2026-05-01T09:35:00Z",)"
            R"("read_at":"2026-05-01T09:30:00Z","last_blind_at":"2026-05-01T08:30:00Z",)"
            R"("last_tried_at":"2026-05-01T09:30:00Z"}],)"
            R"("setup":{"hooks_missing":["SessionStart"],"kesh_path":"/usr/local/bin/kesh"},)"
            R"("findings":[{"kind":"capped","card_id":"claude_code","headline":"Claude is capped",)"
            R"("meanwhile":"codex works","kesh_action":"waiting for the reset",)"
            R"("expires_at":"2026-05-01T10:30:00Z","remediation":null,"threshold":"100%",)"
            R"("evidence":{"count":2,"since":"2026-04-30T09:30:00Z","transitions":[{)"
            R"("at":"2026-05-01T07:30:00Z","ended_at":"2026-05-01T08:30:00Z","duration_s":3600,)"
            R"("detail":"5-hour window"}],"items":["opus"]}}],"build":{"commit":"abc123",)"
            R"("built_at":"2026-05-01T00:00:00Z","platform":"linux/amd64"},)"
            R"("drawing":{"done":3,"total":10,"line":"drawing 3 of 10"}})");
  // The smallest record: four keys remain, all null, and setup, strips and drawing are gone.
  EXPECT_EQ(MustJSON(Health{}), R"({"checked_at":null,"cards":null,"findings":null,"build":null})");

  Health strips;
  // Just the state of the codex part is set, so its empty line, last_failure and last_draw drop
  // out, while on and the three caps are written whatever their value.
  strips.strips = HealthStrips{HealthStripsCodex{"ok", "", "", ""}, true, 3, 1, 9};
  EXPECT_NE(MustJSON(strips).find(
                R"("strips":{"codex":{"state":"ok"},"on":true,"cap":3,"cap_min":1,"cap_max":9})"),
            std::string::npos);

  // The round trip covers the inline failure, which has to be gathered again from keys lying
  // beside detail, and the nulls of the daemon card, which must come back as unset values.
  Result<Health> back = json::Decode<Health>(MustJSON(SomeHealth()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, SomeHealth());
}

}  // namespace
}  // namespace kesh::wire
