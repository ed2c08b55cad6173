/*
 * Runs an engine over temporary transcript trees and checks the pages, fetches and tails it gives,
 * then the blind-period heartbeat and marks. The engine tests write session lines as JSON, let
 * ScanAt index them or Hook record a path on the session, and ask through Needs() by session id or
 * helper name. Make must run before IDOf and Hook, which both use e_. The last test needs no
 * engine: it hands events and fixed periods straight to the marking functions.
 */
#include "engine/scan/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/json_record.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/testing/fixed_blind.h"
#include "engine/testing/tree_home.h"
#include "engine/family_needs.h"
#include "hooks/spool.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"
#include "txread/txread.h"

namespace kesh::engine {
namespace {

using kesh::testing::WriteFile;

// The result carries its own quotes, so callers splice it in as a whole JSON value.
std::string Js(const std::string& s) { return json::Encode(s).value(); }

// Claude Code lines of one session, at the given times.
std::string UserLine(const std::string& sid, Time at, const std::string& text) {
  // The uuid is made from the time in nanoseconds, so two user lines of one session need different
  // times to differ in uuid.
  return R"({"type":"user","sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" +
         FormatRFC3339Nano(at) + R"(","uuid":"u)" + std::to_string(UnixNano(at)) +
         R"(","message":{"role":"user","content":)" + Js(text) + "}}\n";
}
std::string ToolLine(const std::string& sid, Time at, const std::string& id,
                     const std::string& content) {
  // The same id names the message and the tool call; a ResultLine with that id is the answer to
  // this call.
  return R"({"type":"assistant","sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" +
         FormatRFC3339Nano(at) + R"(","message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Write","input":{"content":)" + Js(content) + "}}]}}\n";
}
std::string ResultLine(const std::string& sid, Time at, const std::string& id) {
  return R"({"type":"user","sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" +
         FormatRFC3339Nano(at) + R"(","uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":"ok"}]}})" "\n";
}

// An engine over the trees of a temp HOME, cutting texts at 64 bytes and
// ending no session for silence.
class TranscriptsTest : public TreeHomeTest {
 protected:
  config::Config Cfg() {
    config::Config c = TreeHomeTest::Cfg();
    c.TxMax = 64;
    c.EndAfter = Duration::zero();
    return c;
  }
  Engine& Make(std::optional<config::Config> c = std::nullopt) {
    // The engine is owned by the fixture, which closes it in TearDown; the returned reference is
    // good while e_ holds it.
    e_ = Engine::New(c ? *c : Cfg());
    e_->Seams().SetScanWorkers(1);
    ScanSeams s;
    // An empty list stands in for the integrations check, so no hook status of the machine enters
    // a scan.
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    return *e_;
  }
  std::string IDOf(const std::string& native) {
    // Invalidated first, so the snapshot takes in what a scan or hook has just written. The id is
    // then derived from machine, runtime and native id.
    e_->Reg()->Model().Invalidate();
    return registry::SessionID(e_->Reg()->Model().Snapshot()->MachineID, "claude_code", native);
  }
  void Hook(const hooks::Event& ev) {
    hooks::Spool spool(tmp_.Sub("state/hooks.spool"));
    ASSERT_TRUE(spool.Append(ev));
    // Exactly one event must be applied per call, so a second Hook also proves that the first
    // event is not applied again. A failed assertion here leaves Hook but not the calling test.
    ASSERT_EQ(e_->FastPath().ApplyHooks(SystemClock().Now()), 1);
  }

};

TEST_F(TranscriptsTest, PagesFetchesAndTheirBounds) {
  Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  // 300 bytes against the 64-byte limit set in Cfg, so the tool input is cut and the event carries
  // a ref to the full text.
  const std::string big(300, 'x');
  const std::string file = claude_ + "/-w/s-1.jsonl";
  // Four lines give four events, numbered 0 to 3, with the tool call at 1. A limit of 2 therefore
  // returns events 0 and 1, and next_seq is 2.
  WriteFile(file, UserLine("s-1", t0, "hello") + ToolLine("s-1", t0 + kSecond, "tu1", big) +
                      ResultLine("s-1", t0 + 2 * kSecond, "tu1") +
                      UserLine("s-1", t0 + 3 * kSecond, "thanks"));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("s-1");

  wire::TranscriptRequest req{.type = "transcript", .session = id, .from_seq = 0, .limit = 2};
  Result<wire::TranscriptPage> p = e.Needs().TranscriptPage(req);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->session, id);
  ASSERT_EQ(p->events.size(), 2u);
  EXPECT_EQ(p->from_seq, 0);
  EXPECT_EQ(p->next_seq, 2);
  EXPECT_EQ(p->total, 4);
  ASSERT_EQ(p->files.size(), 1u);
  EXPECT_EQ(p->files[0].path, file);
  EXPECT_TRUE(p->complete);
  EXPECT_EQ(p->note, "");
  ASSERT_TRUE(p->events[1].tool.has_value());
  ASSERT_TRUE(p->events[1].tool->truncated);
  const std::string ref = p->events[1].tool->full_ref;

  struct Case {
    std::optional<int64_t> from;
    int64_t want_from, want_next;
    size_t events;
  };
  // A from_seq of -5 is raised to 0, and a missing one also gives the page from 0: four events,
  // next 4. Starting at 4, the total, is no error but an empty page whose next stays 4.
  for (const Case& c : {Case{-5, 0, 4, 4}, Case{4, 4, 4, 0}, Case{std::nullopt, 0, 4, 4}}) {
    // -100 marks the missing from_seq in the trace, as no case uses that number.
    SCOPED_TRACE(c.from.value_or(-100));
    Result<wire::TranscriptPage> q =
        e.Needs().TranscriptPage(wire::TranscriptRequest{.type = "transcript", .session = id, .from_seq = c.from});
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->from_seq, c.want_from);
    EXPECT_EQ(q->next_seq, c.want_next);
    EXPECT_EQ(q->events.size(), c.events);
  }

  // The cut input comes back whole, in slices by offset.
  Result<std::string> whole = e.Needs().Transcript(id)->tx->Full(1, "input");
  ASSERT_TRUE(whole);
  std::string got;
  for (int64_t off = 0;;) {
    Result<wire::FetchResult> f = e.Needs().TranscriptFetch(
        wire::TranscriptRequest{.type = "fetch", .limit = 100, .ref = ref, .offset = off});
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->total_bytes, static_cast<int64_t>(whole->size()));
    EXPECT_EQ(f->offset, off);
    got += f->content;
    // Moves on by the bytes the reply reports, not by the limit asked for, so a slice shorter than
    // 100 bytes leaves no gap in the joined text.
    off += f->bytes;
    if (!f->truncated) break;
  }
  EXPECT_EQ(got, *whole);
  // Equality with Full would also hold if both texts were cut; finding all 300 bytes rules that
  // out.
  EXPECT_NE(got.find(big), std::string::npos);
  // 1 << 20 is 1048576, far past the end. The reply is an empty slice with its offset pulled back
  // to the total size, so a reader can tell it has reached the end.
  Result<wire::FetchResult> past =
      e.Needs().TranscriptFetch(wire::TranscriptRequest{.type = "fetch", .ref = ref, .offset = 1 << 20});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->bytes, 0);
  EXPECT_EQ(past->content, "");
  EXPECT_FALSE(past->truncated);
  EXPECT_EQ(past->offset, past->total_bytes);

  struct Bad {
    wire::TranscriptRequest req;
    std::string want;
  };
  // Three different refusals: a ref of the wrong shape, a good ref beside another session's id,
  // and a well-formed ref to a session that does not exist.
  for (const Bad& b : {
           Bad{{.type = "fetch", .ref = "x"},
               "fetch: ref must look like tx:<session>:<seq>:<input|result|text>"},
           Bad{{.type = "fetch", .session = "ses_other", .ref = ref},
               "fetch: the ref names a different session from the request"},
           Bad{{.type = "fetch", .ref = "tx:ses_nobody:1:input"},
               R"(no session "ses_nobody" on this machine — a session is named by Kesh's ses_… id or by its runtime's own id; `kesh sessions --all` lists them)"},
       }) {
    SCOPED_TRACE(b.want);
    Result<wire::FetchResult> f = e.Needs().TranscriptFetch(b.req);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), b.want);
  }
}

TEST_F(TranscriptsTest, ARecordedTranscriptPathIsReadOnlyInsideTheTrees) {
  Engine& e = Make();
  const Time t0 = SystemClock().Now() - kMinute;
  const std::string inside = claude_ + "/-w/h-1.jsonl";
  const std::string outside = tmp_.Sub("elsewhere/h-2.jsonl");
  WriteFile(inside, UserLine("h-1", t0, "inside"));
  WriteFile(outside, UserLine("h-2", t0, "outside"));
  // Both sessions are recorded in the same way, so only the place of the file can make the two
  // answers differ.
  for (const auto& [native, path] : {std::pair{"h-1", inside}, std::pair{"h-2", outside}}) {
    hooks::Event ev;
    ev.event = "SessionStart";
    ev.runtime = "claude_code";
    ev.at = t0;
    ev.session_id = native;
    ev.transcript_path = path;
    Hook(ev);
  }
  // No scan: neither file is in the index, only on the sessions' records.
  Result<wire::TranscriptPage> in = e.Needs().TranscriptPage({.type = "transcript", .session = IDOf("h-1")});
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_EQ(in->files.size(), 1u);
  EXPECT_EQ(in->files[0].path, inside);
  EXPECT_TRUE(in->complete);
  EXPECT_EQ(in->events.size(), 1u);

  Result<wire::TranscriptPage> out = e.Needs().TranscriptPage({.type = "transcript", .session = IDOf("h-2")});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->files.size(), 1u);
  // The file outside the trees is still listed, with a reason, and the call succeeds: the page is
  // empty, incomplete and carries a note. An unknown session, checked last, is an error instead.
  EXPECT_FALSE(out->files[0].readable);
  EXPECT_NE(out->files[0].reason, "");
  EXPECT_FALSE(out->complete);
  EXPECT_TRUE(out->events.empty());
  EXPECT_NE(out->note, "");

  Result<wire::TranscriptPage> none = e.Needs().TranscriptPage({.type = "transcript", .session = "ses_x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), R"(no session "ses_x" on this machine — a session is named by Kesh's ses_… id or by its runtime's own id; `kesh sessions --all` lists them)");
}

TEST_F(TranscriptsTest, TailsAreLiveBehindOrStopped) {
  Engine& e = Make();
  const Time t0 = SystemClock().Now() - kHour;
  const std::string file = claude_ + "/-w/t-1.jsonl";
  WriteFile(file, UserLine("t-1", t0, "one") + UserLine("t-1", t0 + kSecond, "two"));
  e.ScanAt(SystemClock().Now());
  const std::string id = IDOf("t-1");
  struct Case {
    Duration written_after;
    std::string state;
    int64_t behind;
  };
  // The newest write a transcript has seen only grows: 2 s, then 3 s.
  for (const Case& c : {Case{2 * kSecond, "live", 2}, Case{3 * kSecond, "behind", 3}}) {
    SCOPED_TRACE(c.state);
    // The newest event is at t0 + 1 s, so the file is written 2 s after it and then 3 s after it.
    // A lag of 2 s still counts as live, one of 3 s as behind.
    SetMod(file, t0 + kSecond + c.written_after);
    Result<wire::Tail> t = e.Needs().TranscriptTail(id, 0);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->state, c.state);
    EXPECT_EQ(t->behind_s, c.behind);
    EXPECT_EQ(t->events.size(), 2u);
    EXPECT_EQ(t->next_seq, 2);
    // An hour of silence does not end the session, because Cfg sets EndAfter to zero.
    EXPECT_FALSE(t->ended);
  }
  // 9 lies beyond the two events, so the tail is empty and next_seq comes back to the total, from
  // where a reader can go on.
  Result<wire::Tail> end = e.Needs().TranscriptTail(id, 9);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->events.empty());
  EXPECT_EQ(end->next_seq, end->total);

  // An ended session whose one file cannot be read.
  hooks::Event start;
  start.event = "SessionStart";
  start.runtime = "claude_code";
  start.at = t0;
  start.session_id = "t-2";
  // This file is never written and its path lies outside both trees.
  start.transcript_path = tmp_.Sub("elsewhere/t-2.jsonl");
  Hook(start);
  // Copied so that both events name the same session and path.
  hooks::Event stop = start;
  stop.event = "SessionEnd";
  stop.at = t0 + kMinute;
  stop.reason = "logout";
  Hook(stop);
  Result<wire::Tail> gone = e.Needs().TranscriptTail(IDOf("t-2"), 0);
  ASSERT_TRUE(gone) << gone.error().text();
  // The state stays behind although the session is over; the end is told by ended and end_reason.
  // That reason is the engine's own word, not the hook's "logout".
  EXPECT_EQ(gone->state, "behind");
  EXPECT_TRUE(gone->ended);
  EXPECT_EQ(gone->end_reason, "session_ended");
}

TEST_F(TranscriptsTest, HelperDoorsAnswerFromTheThreadsFiles) {
  config::Config c = Cfg();
  // This test is about helpers that fall silent, so the fixture's zero, which ends nothing, is
  // replaced by ten minutes.
  c.EndAfter = 10 * kMinute;
  Engine& e = Make(c);
  const Time t0 = SystemClock().Now() - kHour;
  // Helper x has a file under each of two parents, while y has one under a single parent.
  const std::string a = claude_ + "/-w/p-a/subagents/agent-x.jsonl";
  const std::string b = claude_ + "/-w/p-b/subagents/agent-x.jsonl";
  const std::string y = claude_ + "/-w/p-a/subagents/agent-y.jsonl";
  WriteFile(claude_ + "/-w/p-a.jsonl", UserLine("p-a", t0, "parent a"));
  WriteFile(claude_ + "/-w/p-b.jsonl", UserLine("p-b", t0, "parent b"));
  WriteFile(a, UserLine("p-a", t0 + kSecond, "helper in a"));
  WriteFile(b, UserLine("p-b", t0 + kSecond, "helper in b"));
  WriteFile(y, UserLine("p-a", t0 + kSecond, "helper y"));
  e.ScanAt(SystemClock().Now());

  // With two candidates the bare name x does not settle which thread is meant, so it gets the same
  // kind of answer as z, which has no file at all.
  Result<wire::TranscriptPage> two = e.Needs().TranscriptPage({.type = "transcript", .session = "claude-child:x"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), R"(no transcript for helper "x")");
  Result<wire::TranscriptPage> none = e.Needs().TranscriptPage({.type = "transcript", .session = "claude-child:z"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), R"(no transcript for helper "z")");

  Result<wire::TranscriptPage> one = e.Needs().TranscriptPage({.type = "transcript", .session = "claude-child:y"});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->session, "claude-child:y");
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].path, y);

  // The parent's row records y, started an hour ago with no end.
  Result<wire::Tail> recorded = e.Needs().TranscriptTail("claude-child:y", 0);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(recorded->state, "stopped");

  // A helper whose parent holds no record of it (nothing has scanned its
  // parent): its files' newest write is its last activity.
  const std::string w = claude_ + "/-w/p-c/subagents/agent-w.jsonl";
  WriteFile(w, UserLine("p-c", SystemClock().Now(), "helper w"));
  txindex::FileState st;
  st.Path = w;
  st.SessionID = "p-c";
  // Put straight into the index, the helper becomes known without a scan; its parent p-c has no
  // file in the tree.
  e.Index().Put(w, st);
  // Eleven minutes old against an EndAfter of ten. The line inside is stamped with the current
  // time, so it is the file's modification time that decides.
  SetMod(w, SystemClock().Now() - c.EndAfter - kMinute);
  Result<wire::Tail> quiet = e.Needs().TranscriptTail("claude-child:w", 0);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->state, "stopped");
  EXPECT_TRUE(quiet->ended);
  // The content is unchanged; moving the modification time to now is enough to make the helper
  // live again.
  SetMod(w, SystemClock().Now());
  Result<wire::Tail> live = e.Needs().TranscriptTail("claude-child:w", 0);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->state, "live");
  EXPECT_FALSE(live->ended);
  EXPECT_EQ(live->events.size(), 1u);
}

TEST_F(TranscriptsTest, OnlyAnEngineThatStartedWatchingBeats) {
  Engine& e = Make();
  const Time now = SystemClock().Now();
  const std::string path = tmp_.Sub("state/" + std::string(blindlog::kFileName));
  blindlog::State st;
  // Sets up a daemon that first started an hour ago and gave its last heartbeat ten minutes ago.
  st.first_start = now - kHour;
  st.last_beat = now - 10 * kMinute;
  WriteFile(path, json::Encode(st).value());
  // Reads the file anew each time, so it shows what the next process would find and not what the
  // engine holds in memory.
  auto beat = [&] { return json::Decode<blindlog::State>(kesh::testing::ReadFile(path)).value().last_beat; };
  // A one-shot verb's scan leaves the stopped daemon's heartbeat alone, so
  // the next daemon still sees the gap.
  e.ScanAt(now);
  EXPECT_EQ(beat(), st.last_beat);
  // Watching starts here: the ten minutes since the last heartbeat become one period, and the scan
  // that follows moves the heartbeat on.
  e.BlindPeriods().StartWatching(now);
  std::vector<blindlog::Period> periods = e.BlindPeriods().Blind()->Periods(now);
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(periods[0].cause, "daemon_not_running");
  EXPECT_EQ(periods[0].from, st.last_beat);
  e.ScanAt(now + kSecond);
  EXPECT_EQ(beat(), now + kSecond);
}

TEST(NotSeenMarks, EventsInABlindPeriodAreMarkedAndThePageListsIt) {
  const Time now = FromUnix(1'800'000'000);
  // blind_a names no source, so it applies to the Claude events. blind_codex has the same times
  // but another source, and blind_late begins after the newest timed event.
  std::vector<blindlog::Period> periods = {
      {.id = "blind_a", .from = now - 50 * kMinute, .to = now - 40 * kMinute, .cause = "machine_asleep"},
      {.id = "blind_codex", .from = now - 50 * kMinute, .to = now - 40 * kMinute,
       .cause = "source_unreadable", .source = "transcripts:codex"},
      {.id = "blind_late", .from = now - 5 * kMinute, .to = now - 4 * kMinute, .cause = "machine_asleep"},
  };
  FixedBlind blind(periods);
  std::vector<wire::TxEvent> events(3);
  // 55 minutes ago is five minutes before blind_a begins; 45 minutes ago falls inside its span of
  // 50 to 40.
  events[0].at = now - 55 * kMinute;
  events[1].at = now - 45 * kMinute;
  // events[2] has no time.
  MarkNotSeen(events, "transcripts:claude_code", now, &blind);
  EXPECT_FALSE(events[0].not_seen.has_value());
  ASSERT_TRUE(events[1].not_seen.has_value());
  EXPECT_EQ(events[1].not_seen->id, "blind_a");
  EXPECT_FALSE(events[2].not_seen.has_value());
  // The timed events reach from 55 to 45 minutes ago. blind_a starts at 50 and overlaps that;
  // blind_late starts at 5 and does not. The event without a time must not stretch the span.
  std::vector<wire::BlindPeriod> span = BlindSpan(events, "transcripts:claude_code", now, &blind);
  ASSERT_EQ(span.size(), 1u);
  EXPECT_EQ(span[0].id, "blind_a");

  // Without a single time there is no span to ask for, so the list is empty even though the log
  // holds periods.
  std::vector<wire::TxEvent> untimed(2);
  MarkNotSeen(untimed, "transcripts:claude_code", now, &blind);
  EXPECT_FALSE(untimed[0].not_seen.has_value());
  EXPECT_TRUE(BlindSpan(untimed, "transcripts:claude_code", now, &blind).empty());
}

}  // namespace
}  // namespace kesh::engine
