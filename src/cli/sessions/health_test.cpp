// `kesh health` through the real binary, and the health topic the real
// daemon publishes while a fake `claude` (reached through KESH_CLAUDE)
// fails and recovers, and the issue mirror's findings where a fake `gh`
// says the mirrored repository is public.

#include "cli/sessions/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/json_record.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/termout.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using kesh::testing::WriteFile;

// A Claude Code user's HOME: one transcript, no hooks, no settings file,
// no ~/.codex.
void OneTranscript(const Home& h) {
  const std::string proj = h.home() + "/.claude/projects/-w-app";
  std::filesystem::create_directories(proj);
  WriteFile(proj + "/sess-1.jsonl",
            R"({"type":"user","sessionId":"sess-1","cwd":"/w/app","timestamp":"2026-03-01T09:00:00Z","uuid":"u1","message":{"role":"user","content":"hi"}})"
            "\n");
}

void FreshUsageCache(const Home& h) {
  WriteFile(h.home() + "/.claude.json",
            R"({"cachedUsageUtilization":{"fetchedAtMs":)" + std::to_string(UnixMilli(Now())) +
                R"(,"utilization":{"limits":[{"kind":"session","percent":12,"resets_at":")" +
                FormatRFC3339(Now() + 3 * kHour) + R"("}]}}})");
}

size_t Count(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(HealthVerb, FindingsAgreeWithTheCards) {
  Home h;
  OneTranscript(h);
  // Claude Code is installed here; only its limits are unknown. Wide enough
  // that no line wraps; at 80 every line fits (the forms' test).
  const std::string claude = h.home() + "/bin/claude";
  WriteFile(claude, "#!/bin/sh\nexit 1\n");
  ::chmod(claude.c_str(), 0755);
  const std::vector<std::string> installed = {"KESH_CLAUDE=" + claude, "COLUMNS=200"};
  testing::ProgramResult r = h.Kesh({"health", "--no-refresh"}, "", installed);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Split(r.out, "\n");
  ASSERT_GT(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("HEALTH · checked ")) << lines[0];
  EXPECT_NE(lines[0].find(" · times in local zone ("), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("kesh ")) << lines[1];
  EXPECT_NE(lines[1].find(" · built "), std::string::npos);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "FINDINGS · 2");
  const size_t blocked = r.out.find("[dependency] Claude's limits are unknown — `kesh usage` cannot show them");
  const size_t degraded =
      r.out.find("[dependency] sessions appear when their transcript is written, not when they start");
  ASSERT_NE(blocked, std::string::npos) << r.out;
  ASSERT_NE(degraded, std::string::npos) << r.out;
  EXPECT_LT(blocked, degraded);
  // Two findings; the failing cards do not say them again.
  EXPECT_EQ(Count(r.out, "\n   meanwhile:    "), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "\n   kesh:         "), 2u);
  EXPECT_EQ(Count(r.out, "\n   you:          "), 2u);
  EXPECT_NE(r.out.find("\n   you:          kesh integrate install\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n   kesh:         not retrying — this check runs once and exits\n"), std::string::npos);
  // The cards, in their order, with their badges.
  const size_t d = r.out.find("\n[warn] daemon          sessions appear");
  const size_t c = r.out.find("\n[STOP] Claude Code     Claude's limits are unknown");
  const size_t x = r.out.find("\n[ok]   Codex           not found on this machine");
  const size_t a = r.out.find(
      "\n[  — ] adapters        `kesh run <agent>` starts agents; this card checks nothing\n"
      "   not checked   An agent started with `kesh run` shows on the Claude Code and Codex cards");
  const size_t t = r.out.find("\n[ok]   transcripts     both trees readable");
  const size_t s = r.out.find("\n[ok]   certificate     nothing to check on this machine");
  for (size_t at : {d, c, x, a, t, s}) ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(degraded, d);
  EXPECT_TRUE(d < c && c < x && x < a && a < t && t < s);
  EXPECT_EQ(Count(r.out, "kesh integrate install\n"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "\n                 the finding above says why and what to run\n"), 2u) << r.out;

  testing::ProgramResult j = h.Kesh({"health", "--no-refresh", "--json"}, "", installed);
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto env = json::Decode<wire::Envelope>(j.out);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->type, "snapshot");
  EXPECT_EQ(env->topic, "health");
  auto health = json::Decode<wire::Health>(env->data.bytes);
  ASSERT_TRUE(health) << health.error().text();
  ASSERT_EQ(health->findings.size(), 2u);
  EXPECT_EQ(health->cards.size(), 6u);

  testing::ProgramResult u = h.Kesh({"health", "--no-refresh", "--utc"}, "", installed);
  ASSERT_EQ(u.exit_code, 0) << u.err;
  EXPECT_NE(u.out.find("Z · times in UTC — the clock"), std::string::npos) << Split(u.out, "\n")[0];

  // A fresh usage cache: the Claude Code card is well and its finding gone.
  FreshUsageCache(h);
  testing::ProgramResult f = h.Kesh({"health", "--no-refresh"}, "", installed);
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("\nFINDINGS · 1\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("\n[ok]   Claude Code     limits are current"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("[dependency] Claude's"), std::string::npos);

  EXPECT_EQ(h.Kesh({"health", "--bogus"}).exit_code, 2);
  EXPECT_EQ(h.Kesh({"health", "-h"}).exit_code, 0);
}

TEST(HealthReport, CardAndFindingLines) {
  SetUTCDisplay(true);
  const Time now = FromUnix(1'790'000'000);
  wire::Finding f;
  f.kind = "capped";
  f.headline = "Claude is at its 5-hour limit";
  f.meanwhile = "agents on Claude will stop until it resets";
  f.kesh_action = "nothing for Kesh to fix";
  f.evidence = wire::FindingEvidence{2, now - kHour, {}, {"a", "b"}};
  const std::string text = PrintFindings({f});
  EXPECT_NE(text.find("\n   you:          nothing to run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   kesh:         nothing for Kesh to fix\n"), std::string::npos);
  EXPECT_NE(text.find("\n   evidence:     2 since " + Stamp(now - kHour) + " · a, b\n"), std::string::npos);
  EXPECT_EQ(PrintFindings({}), "FINDINGS · nothing is wrong\n\n");

  wire::Card c;
  c.title = "certificate";
  c.state = "ok";
  c.headline = "h";
  c.detail = "d";
  c.expires_at = now + 90 * kMinute;
  c.last_failure = wire::Failure{now - 49 * kHour, now - 48 * kHour, 3600};
  const std::string card = PrintCard(c, now);
  EXPECT_EQ(card, "[ok]   certificate     h\n"
                  "   ok            d\n"
                  "   when:         expires " + Stamp(now + 90 * kMinute) + " (in 1h)\n"
                  "   this card:    previous failure " + Stamp(now - 49 * kHour) + ", lasted 1h\n\n");
  EXPECT_EQ(HealthWhen(now, now - 47 * kHour, std::nullopt, now - 49 * kHour, std::nullopt, std::nullopt),
            "read " + Stamp(now - 47 * kHour) + " (47h ago) · last unwatched until " +
                Stamp(now - 49 * kHour) + " (2d ago)");
  EXPECT_EQ(NextAttemptClause(Time{}), "");
  EXPECT_EQ(NextAttemptClause(now), " · next try " + Stamp(now));
  SetUTCDisplay(false);
}

// The health topic as a subscriber reads it: each snapshot and update.
class HealthWatch {
 public:
  explicit HealthWatch(const std::string& socket) {
    auto c = kesh::testing::SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":["health"],"client":"e2e"})");
  }
  std::optional<wire::Health> Wait(const std::function<bool(const wire::Health&)>& want, Duration timeout) {
    if (!client_) return std::nullopt;
    std::optional<wire::Health> got;
    e2e::ReadTopic(*client_, "health", timeout, [&](const std::string& data) {
      auto h = json::Decode<wire::Health>(data);
      if (h && want(*h)) got = std::move(*h);
      return got.has_value();
    });
    return got;
  }

 private:
  std::optional<kesh::testing::SocketClient> client_;
};

const wire::Card* CardOf(const wire::Health& h, std::string_view id) {
  for (const wire::Card& c : h.cards)
    if (c.id == id) return &c;
  return nullptr;
}
const wire::Finding* FindingOf(const wire::Health& h, std::string_view kind, std::string_view card) {
  for (const wire::Finding& f : h.findings)
    if (f.kind == kind && f.card_id == card) return &f;
  return nullptr;
}
std::string_view ClaudeState(const wire::Health& h) {
  const wire::Card* c = CardOf(h, "claude_code");
  return c ? std::string_view(c->state) : std::string_view();
}

// One Claude transcript with `old` usage records 20 days back, past the
// 14 days kept, and `recent` of the last hour.
void RecordsOldAndRecent(const Home& h, int old, int recent) {
  const std::string proj = h.home() + "/.claude/projects/-w-app";
  std::filesystem::create_directories(proj);
  std::string lines;
  for (int i = 0; i < old + recent; ++i) {
    const Time at = Now() - (i < old ? 20 * 24 * kHour : kHour) + i * kSecond;
    lines += R"({"type":"assistant","sessionId":"sess-u","cwd":"/w/app","timestamp":")" + FormatRFC3339(at) +
             R"(","uuid":"u)" + std::to_string(i) + R"(","message":{"id":"msg-)" + std::to_string(i) +
             R"(","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"ok"}],)"
             R"("usage":{"input_tokens":10,"output_tokens":5}}})"
             "\n";
  }
  WriteFile(proj + "/sess-u.jsonl", lines);
}

// The health card's count of the usage records kept; -1 when it is not there.
int64_t KeptInHealth(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"((\d+)\s+usage\s+records\s+kept)"))) return -1;
  return std::stoll(m[1]);
}

// The daemon's banner and `kesh health` count the records the index keeps
// alike; what the first scan read beyond them (older than the retention) is
// named as read, not as held.
TEST(HealthDaemon, TheBannerAndTheCardCountTheRecordsKeptAlike) {
  Home h;
  RecordsOldAndRecent(h, 3, 2);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  const std::string log = e2e::LogText(d->Err());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(initial scan: (\d+) usage records read in \S+ · (\d+) kept, the last 14d\n)")))
      << log;
  EXPECT_EQ(m[1], "5");
  EXPECT_EQ(m[2], "2");

  testing::ProgramResult live = h.Kesh({"health", "--no-refresh"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(KeptInHealth(live.out), 2) << live.out;
  e2e::StopAndExpectDrain(*d);

  // Without a daemon, the one-time read counts the same index.
  testing::ProgramResult alone = h.Kesh({"health", "--no-refresh"});
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(KeptInHealth(alone.out), 2) << alone.out;
}

TEST(HealthDaemon, RefreshFailuresOpenCloseAndFlap) {
  Home h;
  OneTranscript(h);
  FreshUsageCache(h);
  const std::string marker = h.home() + "/claude-fails";
  const std::string fake = h.home() + "/bin/claude";
  std::filesystem::create_directories(h.home() + "/bin");
  WriteFile(marker, "");
  const std::string held = h.home() + "/claude-held";
  WriteFile(fake, "#!/bin/sh\n"
                  // Fails twice for each marker the test writes (a third
                  // failure would hold the refresh back for minutes), then
                  // takes the marker away and answers only once the test,
                  // having seen the card degraded, takes the hold away: the
                  // degraded card cannot pass between two reads of the topic.
                  "if [ -e '" + marker + "' ]; then\n"
                  "  if [ -e '" + marker + ".1' ]; then : > '" + held + "'; rm -f '" + marker + "' '" + marker + ".1'; else : > '" + marker + ".1'; fi\n"
                  "  echo 'not today' >&2; exit 1\n"
                  "fi\n"
                  "while [ -e '" + held + "' ]; do sleep 0.05; done\n"
                  "echo '{\"type\":\"result\",\"result\":\"Current session: 12% used\",\"session_id\":\"u-1\",\"num_turns\":1,\"total_cost_usd\":0}'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);

  auto d = h.Daemon({}, {"KESH_CLAUDE=" + fake, "KESH_REFRESH_INTERVAL=1s"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  HealthWatch w(h.socket());

  // Two failures in a row: degraded, with a dependency finding that says
  // when the next try comes.
  std::optional<wire::Health> bad = w.Wait([](const wire::Health& x) { return ClaudeState(x) == "degraded"; }, 30 * kSecond);
  ASSERT_TRUE(bad) << d->Err();
  const wire::Finding* dep = FindingOf(*bad, "dependency", "claude_code");
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(dep->headline, "the usage refresh keeps failing — these percentages are no longer being updated");
  EXPECT_TRUE(dep->next_attempt_at.has_value());

  // Recovered once the refresh answers: the failure is closed and shown.
  std::filesystem::remove(held);
  std::optional<wire::Health> ok = w.Wait([](const wire::Health& x) { return ClaudeState(x) == "ok"; }, 30 * kSecond);
  ASSERT_TRUE(ok) << d->Err();
  const wire::Card* card = CardOf(*ok, "claude_code");
  ASSERT_TRUE(card->last_failure.has_value());
  EXPECT_FALSE(IsZero(card->last_failure->at));
  EXPECT_FALSE(IsZero(card->last_failure->ended_at));
  // The times travel in whole seconds, and on a busy machine the good refresh
  // can finish within the second the bad one did; the duration was taken
  // before the cut.
  EXPECT_GE(card->last_failure->ended_at, card->last_failure->at);
  const int64_t apart = (card->last_failure->ended_at - card->last_failure->at) / kSecond;
  EXPECT_GE(card->last_failure->duration_s, apart - 1);
  EXPECT_LE(card->last_failure->duration_s, apart);

  // Two more closed failures within the hour: the card flaps.
  std::optional<wire::Health> flap;
  for (int round = 0; round < 2; ++round) {
    WriteFile(marker, "");
    ASSERT_TRUE(w.Wait([](const wire::Health& x) { return ClaudeState(x) == "degraded"; }, 30 * kSecond)) << d->Err();
    std::filesystem::remove(held);
    flap = w.Wait([](const wire::Health& x) { return ClaudeState(x) == "ok"; }, 30 * kSecond);
    ASSERT_TRUE(flap) << d->Err();
  }
  const wire::Finding* f = FindingOf(*flap, "flapping", "claude_code");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->headline, "Claude's limit refresh keeps failing");
  EXPECT_EQ(f->threshold, "more than twice in an hour");
  EXPECT_EQ(f->evidence->count, 3);

  // Failing again while it flaps: still no dependency finding for it.
  WriteFile(marker, "");
  std::optional<wire::Health> again = w.Wait([](const wire::Health& x) { return ClaudeState(x) == "degraded"; }, 30 * kSecond);
  ASSERT_TRUE(again);
  EXPECT_EQ(FindingOf(*again, "dependency", "claude_code"), nullptr);
  EXPECT_NE(FindingOf(*again, "flapping", "claude_code"), nullptr);
  std::filesystem::remove(held);
  e2e::StopAndExpectDrain(*d);
}

// The kinds (and card ids) of the findings, in order.
std::vector<std::string> FindingOrder(const wire::Health& h) {
  std::vector<std::string> out;
  for (const wire::Finding& f : h.findings) out.push_back(f.card_id.empty() ? f.kind : f.kind + ":" + f.card_id);
  return out;
}

TEST(HealthDaemon, IssueMirrorFindingsFollowTheOthers) {
  Home h;
  OneTranscript(h);
  // One workspace mirrored to its own public GitHub repository.
  const std::string web = "remote:github.com/acme/web";
  std::filesystem::create_directories(h.state());
  WriteFile(h.state() + "/workspaces.json",
            R"({"version":1,"workspaces":[{"key":"ws:0000000a","mirror":{"store":"github","target":")" + web +
                R"("},"name":"Web","repositories":[")" + web +
                R"("],"created":"2026-03-01T09:00:00Z","updated":"2026-03-01T09:00:00Z"}],"kept":[],"dismissed":[]})");
  ASSERT_EQ(::chmod((h.state() + "/workspaces.json").c_str(), 0600), 0);
  const std::string bin = h.home() + "/bin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/gh", "#!/bin/sh\n"
                         "case \"$*\" in\n"
                         "  *--version*) echo 'gh version 2.40.0' ;;\n"
                         "  *' user') echo '{\"login\":\"ada\"}' ;;\n"
                         "  *' repos/acme/web') echo '{\"private\":false}' ;;\n"
                         "  *) echo '{}' ;;\n"
                         "esac\n");
  ASSERT_EQ(::chmod((bin + "/gh").c_str(), 0755), 0);

  // A task of the repository whose close GitHub refused for good, filed
  // before the daemon first records the repository's mirror switch: no
  // issue create is queued for it, so the daemon's parking of the public
  // repository's sends finds nothing left to park beside the close.
  std::string task;
  {
    auto s = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    work::Draft dr;
    dr.Title = "Retire the old banner";
    dr.Summary = "Nobody reads it.";
    dr.Assignment = "builder";
    dr.Repository = web;
    dr.BySession = "ses_filer";
    dr.IdempotencyKey = "banner";
    auto t = (*s)->Create(Context::Background(), dr);
    ASSERT_TRUE(t) << t.error().text();
    task = t->ID;
    auto queued = (*s)->Capabilities().mirror->EnqueueOutbox(Context::Background(), nullptr,
                                      work::OutboxRow{.Task = task, .Key = web, .Op = "close", .Payload = "{}",
                                                      .IdempotencyKey = "close|" + task});
    ASSERT_TRUE(queued) << queued.error().text();
    auto parked = (*s)->Capabilities().mirror->OutboxFailed(Context::Background(), queued->ID, "gh: HTTP 410: Gone.", Now(), true);
    ASSERT_TRUE(parked) << parked.error().text();
    ASSERT_TRUE(*parked);
    ASSERT_TRUE((*s)->core().Close());
  }

  auto d = h.Daemon({}, {"PATH=" + bin + ":/usr/bin:/bin", "KESH_LIVE_GH=1", "KESH_OUTPUTS_INTERVAL=1s"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  ASSERT_TRUE(d->WaitErr("issues: acme/web off: the repository is public.", 30 * kSecond)) << d->Err();

  auto check = [&](const wire::Health& x) {
    const std::vector<std::string> order = FindingOrder(x);
    SCOPED_TRACE(Join(order, " "));
    ASSERT_GE(order.size(), 3u);
    // Every finding the cards raise first, then the mirror's, then the parked sends'.
    for (size_t i = 0; i + 2 < order.size(); ++i) EXPECT_TRUE(order[i].starts_with("dependency:")) << order[i];
    EXPECT_EQ(order[order.size() - 2], "issue_mirror");
    EXPECT_EQ(order.back(), "issue_outbox_parked:" + task);
    const wire::Finding& m = x.findings[x.findings.size() - 2];
    EXPECT_EQ(m.headline, "Issue mirroring is off where it is set on");
    EXPECT_EQ(m.scale, "1 repository · web");
    EXPECT_EQ(m.meanwhile, "web: the repository is public.");
    const wire::Finding& p = x.findings.back();
    EXPECT_EQ(p.headline, task + " has ended here, but its issue is still open on GitHub");
    EXPECT_EQ(p.scale, "web · 1 send parked");
    // A send refused for good parks without counting a try.
    EXPECT_TRUE(p.meanwhile.starts_with("Kesh did not close " + task + "'s issue in web: gh: HTTP 410: Gone. "))
        << p.meanwhile;
  };

  // The daemon's own topic, once both the mirror's finding (after the gate
  // was read) and the parked send (in the store from the start) reach it.
  HealthWatch w(h.socket());
  std::optional<wire::Health> live = w.Wait(
      [](const wire::Health& x) {
        return x.findings.size() >= 2 && x.findings.back().kind == "issue_outbox_parked" &&
               x.findings[x.findings.size() - 2].kind == "issue_mirror";
      },
      30 * kSecond);
  ASSERT_TRUE(live) << d->Err();
  check(*live);

  testing::ProgramResult j = h.Kesh({"health", "--no-refresh", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto env = json::Decode<wire::Envelope>(j.out);
  ASSERT_TRUE(env) << env.error().text();
  auto health = json::Decode<wire::Health>(env->data.bytes);
  ASSERT_TRUE(health) << health.error().text();
  check(*health);
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
