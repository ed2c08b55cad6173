/*
 * Builds a Sessions topic from nothing but a row count. HeavyTopic calls HeavySession once per
 * index, and HeavySession fills one row from fixed text, fixed times and that index. Hex12 turns
 * the index into ids, and the times are kT or an offset from it rather than the clock, so sizes
 * and timings from different runs can be compared.
 */
#pragma once
// A sessions topic of realistic weight for the size test and the encoding
// benchmark: every row has three sub-agent threads, a long brief and goal,
// long evidence sentences, two repositories and a place line. Test code only.

#include <cstdio>
#include <string>

#include "wire/topics_sessions.h"

namespace kesh::wire::testdata {

inline const Time kT = FromCivil(2026, 5, 1, 9, 30, 0);

inline std::string Hex12(int i) {
  // Room for twelve hex digits and the terminating null. A 32-bit int prints as at most eight
  // digits, so %012x pads to exactly twelve and nothing is cut. Index 0 gives 0000000a0000 and
  // index 1 gives 0000000a1eef, since 7919 is 1eef in hex.
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", 0xa0000 + i * 7919);
  return buf;
}

inline Session HeavySession(int i) {
  Session s;
  s.activity = Activity{"Edit", "/Users/someone/src/github.com/acme/service/internal/store/"
                                "migrations_" + std::to_string(i) + ".go",
                        kT};
  s.id = "ses_" + Hex12(i);
  s.agent = "agt_backend-reviewer@remote:github.com/acme/service";
  // Odd rows get codex and even rows claude_code, so a topic of two or more rows holds both.
  s.key = SessionKey{"mac_3fa9c1", i % 2 ? "codex" : "claude_code",
                     "0f8e6b2c-4d1a-4c3e-9b7a-" + Hex12(i)};
  s.provenance = "hook";
  s.model = "claude-opus-4-1-20250805";
  s.cwd = "/Users/someone/src/github.com/acme/service";
  s.brief = "Review the open pull requests against the storage layer, run the migration tests "
            "against a fresh database, and write up anything that changes the on-disk format "
            "so the owner can decide before it merges.";
  s.brief_source = "first_prompt";
  s.pid = 40000 + i;
  s.rare.Edit().goal = "Reviewing the storage migrations and running their tests on a fresh database";
  s.rare.Edit().goal_at = kT;
  s.rare.Edit().goal_source = "model";
  s.rare.Edit().goal_runtime = "claude";
  s.rare.Edit().goal_model = "claude-haiku-4-5";
  s.started_at = kT - kHour;
  s.tokens = Tokens{1234567, 234567, 34567890, 456789};
  s.cost = Cost{12.34, "USD", "computed", "Anthropic list prices, May 2026", true, "subscription",
                "billed under the Max plan, so these tokens cost nothing extra"};
  s.status.state = "quiet";
  s.status.since = kT - 20 * kMinute;
  // A reference, so the writes below land in the row itself. The numbers must agree with the
  // detail sentence: 1200 seconds is the 20m since last_event_at, and 7200 seconds is the 2h.
  Evidence& ev = s.status.evidence;
  ev.last_event_at = kT - 20 * kMinute;
  ev.expected_gap_s = 90;
  ev.at_turn_boundary = true;
  ev.pid_alive = true;
  ev.rare.Edit().threshold_s = 600;
  ev.quiet_for_s = 1200;
  ev.ends_after_s = 7200;
  ev.detail = "nothing written for 20m after a finished turn; the process is alive, so Kesh "
              "counts it quiet rather than stalled, and it ends after 2h of silence (the "
              "session's own threshold, from its last 40 turns)";
  ev.observer = "daemon";
  ev.source = "transcripts:claude_code";
  // i * 3 + t gives each thread in the topic its own id: row 0 uses 0 to 2, row 1 uses 3 to 5.
  // Only the first thread is running, which threads_running repeats, and threads_total is these
  // three plus the two hidden.
  for (int t = 0; t < 3; ++t) {
    s.rare.Edit().threads.push_back(Thread{
        "agent-" + Hex12(i * 3 + t),
        "Read every migration under internal/store and list the ones that rewrite a table, "
        "with the statements that do it",
        t == 0 ? "running" : "done", kT - 30 * kMinute, t == 0 ? Time{} : kT - 25 * kMinute,
        Tokens{45678, 5678, 678901, 7890}});
  }
  s.rare.Edit().threads_total = 5;
  s.rare.Edit().threads_hidden = 2;
  s.rare.Edit().threads_running = 1;
  s.rare.Edit().threads_rule = "the three newest threads are sent; older finished ones are counted only";
  s.bound_by = "runtime";
  s.discovery = "hook";
  // Reads status.state, so it has to come after the state is set.
  s.visibility = Visible(s.status.state, nullptr, "");
  s.source = "transcripts:claude_code";
  s.rare.Edit().blind = {BlindRef{"blind_" + Hex12(i), kT - 3 * kHour, kT - 2 * kHour,
                      "the daemon was not running", false}};
  s.repositories = {
      RowRepository{"remote:https://github.com/acme/service.git", "service", "started_in", kT},
      RowRepository{"remote:https://github.com/acme/schema.git", "schema", "worked_in", kT}};
  s.where = RowWhere{"acme/service, with edits in acme/schema",
                     {"remote:https://github.com/acme/service.git",
                      "remote:https://github.com/acme/schema.git"},
                     {}};
  return s;
}

inline Sessions HeavyTopic(int rows) {
  Sessions t;
  for (int i = 0; i < rows; ++i) t.sessions.push_back(HeavySession(i));
  // The counts must add up: total is shown plus hidden, and the single reason accounts for all 40
  // hidden rows. live is an integer division, so 10 rows give 2.
  t.total = rows + 40;
  t.live = rows / 4;
  t.shown = rows;
  t.hidden = 40;
  t.hidden_by_reason = {ReasonCount{"finished with nothing pending", 40}};
  t.rows = rows;
  t.window = 200;
  t.rule = "live sessions first, then the newest ended ones, up to the row window";
  return t;
}

}  // namespace kesh::wire::testdata
