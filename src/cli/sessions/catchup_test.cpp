// `kesh catch-up`: the spans, the report over what a daemon sends (a
// stand-in on a real socket), and the real binary with and without a real
// daemon.
#include "cli/sessions/catchup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "integrate/guidance.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "testing/fake_clock.h"
#include "testing/process.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::StandInDaemon;

// Matches the whole of standard error, with the login service worded as on Linux, so the text in
// RunCatchUp and this copy must change together.
constexpr std::string_view kCatchUpRefusal =
    "no daemon is running, so Kesh cannot say what your sessions carry.\n"
    "start it with `kesh integrate install` (it installs a systemd user unit) or run `kesh "
    "daemon`.\n";

TEST(CatchUp, SinceWritesTheSpanInOneUnit) {
  const Time t = ParseRFC3339("2026-08-19T00:00:00Z").value();
  struct Case {
    Duration d;
    std::string want;
  };
  // The cases sit on both sides of each change of unit: 59 seconds and 1 minute, 47 hours 59
  // minutes and 48 hours. The 90 minute case shows that a part of an hour is dropped, not rounded.
  const Case cases[] = {{59 * kSecond, "less than a minute"}, {kMinute, "1m"},
                        {59 * kMinute, "59m"},               {90 * kMinute, "1h"},
                        {48 * kHour - kMinute, "47h"},        {48 * kHour, "2d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Since(t, t + c.d), c.want);
  }
}

TEST(CatchUp, AuthoritySaysHowManyFactsAreKnown) {
  struct Case {
    wire::Authority a;
    std::string want;
  };
  // Each tally is given by position as declared, observed, derived, unknown, ratio. Between them
  // the rows cover an empty tally, a rounded share (16 of 165 is 9.7%, printed as 10%), and the
  // singular and plural of "fact", "was" and "is".
  const Case cases[] = {
      {{}, "no run has a fact about it yet (which agent, step and mission it is)"},
      {{12, 4, 1, 148, 16.0 / 165},
       "of 165 facts about runs (which agent, step and mission each is), 16 (10%) were declared by a run or "
       "seen by Kesh (12 declared, 4 seen); 1 was inferred and 148 are not known"},
      {{0, 0, 0, 1, 0},
       "of 1 fact about runs (which agent, step and mission each is), 0 (0%) were declared by a run or seen "
       "by Kesh (0 declared, 0 seen); 0 were inferred and 1 is not known"},
      {{1, 0, 0, 0, 1},
       "of 1 fact about runs (which agent, step and mission each is), 1 (100%) was declared by a run or "
       "seen by Kesh (1 declared, 0 seen); 0 were inferred and 0 are not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(AuthorityWords(c.a), c.want);
  }
}

TEST(CatchUp, PasteOpensWithTheRulesAndEndsWithTheBuiltInsLines) {
  const std::string& p = CatchUpPaste();
  EXPECT_TRUE(p.starts_with("Kesh is watching this session. The full rules are in the\n")) << p;
  // Checks for the commands a pasted session is told to run, not for the full wording, so the
  // prose around them can change without touching this test.
  for (std::string_view cmd :
       {"`kesh session bind <your-agent-name>`", "`kesh step \"<what you are doing now>\"`",
        "`kesh step --plan --for <run id>`", "`kesh announce <document|report|pr> <ref>",
        "`kesh outputs verdict ", "`kesh reply <id> \"<your answer>\"`", "`kesh integrate list`",
        "`kesh-protocol:run-protocol`", "`skills/run-protocol/SKILL.md`", "`kesh-msg:<id>`"}) {
    EXPECT_NE(p.find(cmd), std::string::npos) << cmd;
  }
  const std::vector<std::string> teach = builtins::Teachings();
  // Without at least one built-in line the fixed text would end on a bare bullet, and the check
  // below would have nothing to compare.
  ASSERT_FALSE(teach.empty());
  // The expected tail begins with a newline and a bullet, so this also proves that the first
  // built-in line completes the marker the fixed text leaves open.
  EXPECT_TRUE(p.ends_with("\n  - " + Join(teach, "\n  - "))) << p;
}

// Gives four sessions with the same start: one named, one with neither agent nor folder, one
// ended, and one hidden because nothing was recorded in it. Only the first two should count as
// running.
std::string CatchUpSessionsJSON(Time started) {
  const std::string at = FormatRFC3339(started);
  return R"({"sessions":[)"
         R"({"id":"ses_aaaaaaaaaaaa","agent":"agt_reviewer@abcd1234","key":{"runtime":"claude_code"},"cwd":"/srv/a","started_at":")" +
         at + R"("},)"
         R"({"id":"ses_bbbbbbbbbbbb","key":{"runtime":"claude_code"},"cwd":"","started_at":")" + at +
         R"("},)"
         R"({"id":"ses_cccccccccccc","key":{"runtime":"claude_code"},"started_at":")" + at +
         R"(","ended_at":")" + at + R"("},)"
         R"({"id":"ses_dddddddddddd","key":{"runtime":"claude_code"},"started_at":")" + at +
         R"(","hidden_because":"nothing has been recorded in this session — no model has answered in it and no tool has run"}]})";
}
// The first run has the id of the named session and a stated step, so that session lacks only the
// rules. The second has a parent and a name from the spawn call, which makes the one declared
// launch. The tally adds up to 5 facts, 4 of them known, hence the ratio of 0.8.
constexpr std::string_view kCatchUpRunsJSON =
    R"({"runs":[{"id":"ses_aaaaaaaaaaaa","step_by":"stated"},)"
    R"({"id":"r2","parent":"ses_aaaaaaaaaaaa","agent_by":"spawn_call"}],)"
    R"("authority":{"declared":3,"observed":1,"derived":0,"unknown":1,"ratio":0.8}})";

// An empty topic gives a whole "snapshot" line without a topic field; otherwise the line is an
// "update" for that one topic. The closing newline is part of the message, as the daemon's stream
// is read line by line.
std::string CatchUpLineOf(std::string_view topic, std::string_view data) {
  std::string l = R"({"type":")" + std::string(topic.empty() ? "snapshot" : "update") + R"(")";
  if (!topic.empty()) l += R"(,"topic":")" + std::string(topic) + R"(")";
  return l + R"(,"data":)" + std::string(data) + "}\n";
}

TEST(CatchUp, ReadsPerTopicAndWholeSnapshotLinesAlike) {
  const Time started = Now() - 3 * kHour;
  const std::string sessions = CatchUpSessionsJSON(started);
  const std::string whole =
      R"({"sessions":)" + sessions + R"(,"runs":)" + std::string(kCatchUpRunsJSON) + "}";
  // Puts the rules 90 minutes after the common start, which the report must show as "1h". Both
  // times come from the same value, so the time the test itself takes has no effect.
  const std::map<std::string, Time> written = {{"claude_code", started + 90 * kMinute}};
  std::string first;
  // The second stream carries the same data in a harder form: a line that is not JSON, a
  // heartbeat, a topic nobody asked for, and runs arriving before sessions. The reader must pass
  // over the noise and not depend on the order.
  for (const std::vector<std::string>& lines :
       {std::vector<std::string>{CatchUpLineOf("", whole)},
        std::vector<std::string>{"not json\n", R"({"type":"heartbeat"})" "\n",
                                 CatchUpLineOf("runs", kCatchUpRunsJSON), CatchUpLineOf("other", "{}"),
                                 CatchUpLineOf("sessions", sessions)}}) {
    StandInDaemon d(lines, StandInDaemon::End::kHold);
    std::optional<SessionsAndRuns> got = SessionsAndRunsFromDaemon(d.path(), 5 * kSecond);
    ASSERT_TRUE(got);
    // The request is compared byte for byte, so a change in its field order or topic order fails
    // here even if a daemon would read it the same way.
    EXPECT_EQ(d.request(), R"({"type":"subscribe","topics":["sessions","runs"]})" "\n");
    const std::string report = CatchUpReport(*got, written);
    // The first pass keeps its report and the second must equal it, which is what shows that the
    // two kinds of stream lead to one result.
    if (first.empty()) {
      first = report;
    } else {
      EXPECT_EQ(report, first);
    }
    // The same facts as one JSON document.
    const Result<std::string> encoded = CatchUpJSON(*got, written);
    ASSERT_TRUE(encoded) << encoded.error().text();
    const std::string& text = *encoded;
    auto doc = json::Document::Parse(text);
    ASSERT_TRUE(doc) << text;
    const json::Value root = doc->root();
    EXPECT_EQ(root.Get("declared_launches").Int(), 1);
    EXPECT_EQ(root.Get("authority").Get("declared").Int(), 3);
    EXPECT_EQ(root.Get("running").Int(), 2);
    // Both running sessions started before the rules were written. The ended and the hidden one
    // started then too, but they are skipped before staleness is looked at.
    EXPECT_EQ(root.Get("stale").Int(), 2);
    ASSERT_EQ(root.Get("behind").size(), 2u) << text;
    EXPECT_EQ(root.Get("behind").At(0).Get("agent").String(), "reviewer");
    // The second session has no agent, no run under its id and an old start, so it collects all
    // three phrases.
    EXPECT_EQ(root.Get("behind").At(1).Get("missing").size(), 3u) << text;
    EXPECT_EQ(root.Get("paste").String(), CatchUpPaste());
  }
  EXPECT_NE(first.find("  sub-agent launches   1 run carries a declared name and step"),
            std::string::npos)
      << first;
  // The sentence is wrapped under its column; read as one line here.
  EXPECT_NE(ReplaceAll(first, "\n" + std::string(23, ' '), " ")
                .find("  authority now        of 5 facts about runs (which agent, step and mission each "
                       "is), 4 (80%) were declared by a run or seen by Kesh (3 declared, 1 seen); 0 were "
                       "inferred and 1 is not known\n\n"),
            std::string::npos)
      << first;
  // The ended and the empty session are not running.
  EXPECT_NE(first.find("RUNNING SESSIONS — 2 of 2 are behind (2 of them because the rules changed "
                       "under them)\n"),
            std::string::npos)
      << first;
  // Only the rules are missing here, because the session has a name and its own run says "stated".
  EXPECT_NE(first.find(fmt::format("  {:<18} {:<34} {:<15} has not read the rules added 1h after it "
                                   "started\n",
                                   "ses_aaaaaaaaaaaa", "/srv/a", "reviewer")),
            std::string::npos)
      << first;
  // The phrases come in the order CatchUpFactsOf adds them: name, step, rules. The empty folder is
  // shown as a dash.
  EXPECT_NE(first.find(fmt::format("  {:<18} {:<34} {:<15} has not said who it is, and has not said "
                                   "what it is doing, and has not read the rules added 1h after it "
                                   "started\n",
                                   "ses_bbbbbbbbbbbb", "—", "ad-hoc")),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("ses_cccccccccccc"), std::string::npos);
  EXPECT_EQ(first.find("ses_dddddddddddd"), std::string::npos);
  EXPECT_NE(first.find("\n  paste this into any session listed above:\n\n    Kesh is watching "),
            std::string::npos);
  EXPECT_TRUE(first.ends_with("  fact it exists to refuse.\n")) << first;
}

TEST(CatchUp, WithoutRunsOrSessionsItSaysSo) {
  {
    // No runs topic in time: every session has not said what it is doing.
    StandInDaemon d({CatchUpLineOf("sessions", CatchUpSessionsJSON(Now()))}, StandInDaemon::End::kHold);
    // The runs never arrive, so the reader waits out its whole limit before settling for the
    // sessions alone; a short limit keeps the test quick.
    std::optional<SessionsAndRuns> got = SessionsAndRunsFromDaemon(d.path(), 300 * kMillisecond);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->runs);
    // With no written times no session can be stale, so the heading checked below ends right after
    // "behind", without the part in brackets.
    const std::string report = CatchUpReport(*got, {});
    EXPECT_EQ(report.find("authority now"), std::string::npos) << report;
    EXPECT_NE(report.find("  sub-agent launches   0 runs carry"), std::string::npos) << report;
    EXPECT_NE(report.find("RUNNING SESSIONS — 2 of 2 are behind\n"), std::string::npos) << report;
    // The name is padded to 15 columns and followed by one space, hence eight spaces after the
    // eight letters of "reviewer".
    EXPECT_NE(report.find("reviewer        has not said what it is doing\n"), std::string::npos)
        << report;
  }
  {
    // Here the stream closes after the sessions, and what has been read by then still counts as an
    // answer.
    StandInDaemon d({CatchUpLineOf("sessions", R"({"sessions":[]})")}, StandInDaemon::End::kClose);
    std::optional<SessionsAndRuns> got = SessionsAndRunsFromDaemon(d.path(), 5 * kSecond);
    ASSERT_TRUE(got);
    EXPECT_TRUE(CatchUpReport(*got, {}).ends_with(
        "RUNNING SESSIONS — all 0 of them say who they are and what they are doing,\n"
        "                  and all of them started after the current rules were written.\n"));
  }
  {
    // A snapshot without runs is the whole answer: a later line is not
    // waited for.
    StandInDaemon d({CatchUpLineOf("", R"({"sessions":{"sessions":[]},"runs":null})"),
                     CatchUpLineOf("runs", kCatchUpRunsJSON)},
                    StandInDaemon::End::kHold);
    std::optional<SessionsAndRuns> got = SessionsAndRunsFromDaemon(d.path(), 30 * kSecond);
    ASSERT_TRUE(got);
    // Were the second line read after all, runs would be filled and this check would fail.
    EXPECT_FALSE(got->runs);
  }
  {
    // Runs alone are not enough: without sessions there is nothing to report on, so the result is
    // empty.
    StandInDaemon d({CatchUpLineOf("runs", kCatchUpRunsJSON)}, StandInDaemon::End::kClose);
    EXPECT_FALSE(SessionsAndRunsFromDaemon(d.path(), 5 * kSecond));
  }
}

TEST(CatchUpVerb, RefusesWithoutADaemonOrWhenItSaysNothing) {
  Home h;
  testing::ProgramResult none = h.Kesh({"catch-up"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, kCatchUpRefusal);
  EXPECT_EQ(none.out, "");

  StandInDaemon silent({}, StandInDaemon::End::kHold);
  testing::ProgramResult r = h.Kesh({"catchup"}, "",
                                    {"KESH_SOCKET=" + silent.path(), "KESH_TEST_CATCHUP_BOUND=300ms"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kCatchUpRefusal);
  EXPECT_EQ(h.Kesh({"catch-up", "--nope"}).exit_code, 2);
}

// Writes one transcript line, either the user's prompt or the model's answer. The uuid is built
// from the role and the time, so lines with different times or roles do not share one.
std::string CatchUpClaudeLine(const std::string& native, const std::string& cwd, Time at, bool assistant) {
  const std::string ts = FormatRFC3339Nano(at);
  if (!assistant) {
    return R"({"type":"user","sessionId":")" + native + R"(","cwd":")" + cwd +
           R"(","timestamp":")" + ts + R"(","uuid":"u)" + ts +
           R"(","message":{"role":"user","content":"start"}})" "\n";
  }
  return R"({"type":"assistant","sessionId":")" + native + R"(","cwd":")" + cwd +
         R"(","timestamp":")" + ts + R"(","uuid":"a)" + ts +
         R"(","message":{"id":"m1","role":"assistant","model":"claude-opus","content":[{"type":"text","text":"on it"}],"usage":{"input_tokens":3,"output_tokens":2}}})" "\n";
}

TEST(CatchUpVerb, NamesTheSessionsBehindFromTheRealDaemon) {
  Home h;
  const Time now = Now();
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  std::filesystem::create_directories(h.home() + "/.claude/projects");
  // The rules were written half an hour ago.
  testing::FakeClock clock(now - 30 * kMinute);
  integrate::InstallGuidance(h.home(), clock);
  // If the written time could not be read back, neither session would count as stale and the later
  // checks would fail for a less obvious reason.
  ASSERT_TRUE(GuidanceWrittenAt(h.home()).contains("claude_code"));

  const std::string dir = h.home() + "/.claude/projects/-repo";
  std::filesystem::create_directories(dir);
  // One bound session that started two hours ago, one ad-hoc one that
  // started after the rules.
  testing::WriteFile(dir + "/cu-bound.jsonl", CatchUpClaudeLine("cu-bound", cwd, now - 2 * kHour, false) +
                                                  CatchUpClaudeLine("cu-bound", cwd, now - kMinute, true));
  testing::WriteFile(dir + "/cu-adhoc.jsonl", CatchUpClaudeLine("cu-adhoc", cwd, now - 2 * kMinute, false) +
                                                  CatchUpClaudeLine("cu-adhoc", cwd, now - kMinute, true));
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  // Only the first hook call has KESH_AGENT set, so one session gets the name "reviewer" and the
  // other stays "ad-hoc".
  for (const auto& [native, env] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"cu-bound", {"KESH_AGENT=reviewer"}}, {"cu-adhoc", {}}}) {
    const std::string payload = R"({"session_id":")" + native + R"(","cwd":")" + cwd +
                                R"(","source":"startup","transcript_path":")" + dir + "/" + native +
                                R"(.jsonl"})";
    ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, payload, env).exit_code, 0);
  }
  const std::string header =
      "RUNNING SESSIONS — 2 of 2 are behind (1 of them because the rules changed under them)\n";
  testing::ProgramResult r;
  // The daemon takes in transcripts and hooks on its own time, so the verb is run again until both
  // the heading and the name show up. The pauses add up to at most 10 seconds, after which the
  // checks below report what is missing.
  for (int i = 0; i < 40; ++i) {
    // Wide: the rows are read whole (at 80 every line fits, the forms' test).
    r = h.Kesh({"catch-up"}, "", {"COLUMNS=250"});
    if (r.out.find(header) != std::string::npos && r.out.find("reviewer") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("ALREADY COVERED — nothing to do\n")) << r.out;
  EXPECT_NE(r.out.find(header), std::string::npos) << r.out << d->Err();
  // The session ids are made by the daemon and not known here, so the match starts at the space
  // after that column.
  EXPECT_NE(r.out.find(fmt::format(" {:<34} {:<15} has not said who it is, and has not said what it "
                                   "is doing\n",
                                   "~/repo", "ad-hoc")),
            std::string::npos)
      << r.out;
  // This session started two hours ago and the rules are from half an hour ago: a gap of 90
  // minutes, shown as "1h". Its name came from the hook, but no step was ever stated.
  EXPECT_NE(r.out.find(fmt::format(" {:<34} {:<15} has not said what it is doing, and has not read "
                                   "the rules added 1h after it started\n",
                                   "~/repo", "reviewer")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    Kesh is watching this session. The full rules are in the\n"),
            std::string::npos);
  // The six spaces are the report's indent of four plus the two that stand before a bullet in the
  // paste.
  EXPECT_NE(r.out.find("      - " + builtins::Teachings().back() + "\n"), std::string::npos) << r.out;
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
