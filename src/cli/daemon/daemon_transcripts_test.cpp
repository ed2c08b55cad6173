// The real daemon answers transcript requests from the transcripts, and
// shows the gap a stopped daemon left.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_record.h"
#include "base/strings.h"
#include "blindlog/log.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/process.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "wire/transcript.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::kServing;
using e2e::kStartWithin;
using testing::SocketClient;

struct ErrorLine {
  std::string type;
  std::string topic;
  std::string error;
};
KESH_JSON_RECORD(ErrorLine, KESH_F(type, "type"), KESH_F(topic, "topic"), KESH_F(error, "error"));

// The next line of the request's type (or of its error), skipping
// heartbeats and topic lines.
std::optional<std::string> AnswerTo(SocketClient& c, const std::string& request) {
  if (!c.Send(request)) return std::nullopt;
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> line = c.ReadLine(10 * kSecond);
    if (!line) return std::nullopt;
    if (line->find(R"("type":"heartbeat")") != std::string::npos) continue;
    return line;
  }
  return std::nullopt;
}

TEST(DaemonTranscripts, TranscriptRequestsAreAnsweredFromTheTranscripts) {
  Home h;
  const std::string file = h.home() + "/.claude/projects/-w/tx-1.jsonl";
  std::string lines;
  const Time t0 = Now() - kMinute;
  for (int i = 0; i < 3; ++i) {
    lines += R"({"type":"user","sessionId":"tx-1","cwd":"/w","timestamp":")" +
             FormatRFC3339Nano(t0 + i * kSecond) + R"(","uuid":"u)" + std::to_string(i) +
             R"(","message":{"role":"user","content":"line )" + std::to_string(i) + R"("}})" "\n";
  }
  testing::WriteFile(file, lines);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  // The initial scan found it: its row may come in the first snapshot.
  e2e::SessionsWatcher w(h.socket());
  std::optional<e2e::SessionsWatcher::Seen> seen = w.WaitSession("tx-1", nullptr, 10 * kSecond);
  ASSERT_TRUE(seen) << d->Err();
  const std::string id = seen->row.id.str();

  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  std::optional<std::string> page =
      AnswerTo(*c, R"({"type":"transcript","session":")" + id + R"(","from_seq":0,"limit":2})");
  ASSERT_TRUE(page);
  auto got = json::Decode<wire::TranscriptPage>(*page);
  ASSERT_TRUE(got) << got.error().text() << ": " << *page;
  EXPECT_EQ(got->type, "transcript_page");
  EXPECT_EQ(got->session, id);
  EXPECT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->next_seq, 2);
  EXPECT_EQ(got->total, 3);
  EXPECT_TRUE(got->complete);

  struct Case {
    std::string request;
    std::string error;
  };
  for (const Case& cs : {
           Case{R"({"type":"fetch","ref":"x"})",
                R"(fetch: ref must look like tx:<session>:<seq>:<input|result|text>)"},
           Case{R"({"type":"transcript","session":"ses_nobody"})",
                R"(no session "ses_nobody" on this machine — a session is named by Kesh's ses_… id or by its runtime's own id; `kesh sessions --all` lists them)"},
       }) {
    SCOPED_TRACE(cs.request);
    std::optional<std::string> line = AnswerTo(*c, cs.request);
    ASSERT_TRUE(line);
    auto err = json::Decode<ErrorLine>(*line);
    ASSERT_TRUE(err) << err.error().text();
    EXPECT_EQ(err->type, "error");
    EXPECT_EQ(err->error, cs.error);
  }
  e2e::StopAndExpectDrain(*d);
}

// Runs a daemon once, then moves its last heartbeat ten minutes back, as if
// it had been down that long since; the moved heartbeat.
Time LeaveAGap(const Home& h) {
  {
    auto d = h.Daemon();
    EXPECT_TRUE(e2e::Answers(h.socket())) << d->Out() << d->Err();
    e2e::StopAndExpectDrain(*d);
  }
  const std::string path = h.state() + "/watch.json";
  auto st = json::Decode<blindlog::State>(testing::ReadFile(path));
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return Time{};
  st->last_beat -= 10 * kMinute;
  testing::WriteFile(path, json::Encode(*st).value());
  return st->last_beat;
}

TEST(DaemonTranscripts, ARestartShowsTheGapItLeft) {
  Home h;
  const Time stopped = LeaveAGap(h);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  const std::string banner = "not watching " + LocalMinute(stopped) + " → ";
  const std::string log = LogText(d->Err());
  const size_t at = log.find(banner);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("(daemon not running)\n", at), std::string::npos) << log;

  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"subscribe","topics":["watch"]})"));
  std::optional<std::string> snap = c->ReadLine(10 * kSecond);
  ASSERT_TRUE(snap);
  // The ten minutes (and the moments the test took), not the unbounded
  // period of the first start.
  EXPECT_NE(snap->find(R"("cause":"daemon_not_running","duration_s":60)"),
            std::string::npos)
      << *snap;
  e2e::StopAndExpectDrain(*d);
}

TEST(WatchVerb, ListsTheGapAStoppedDaemonLeft) {
  Home h;
  // Both trees readable: the gap and the first start are all there is.
  std::filesystem::create_directories(h.home() + "/.claude/projects");
  std::filesystem::create_directories(h.home() + "/.codex/sessions");
  const Time stopped = LeaveAGap(h);
  testing::ProgramResult r = h.Kesh({"watch", "--utc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("times in UTC")) << r.out;
  EXPECT_NE(r.out.find("SOURCES · disconnected is a property of a source, never of one session\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("BLIND PERIODS · 2 in the last "), std::string::npos) << r.out;
  // The gap, then the first start's period with no record before it.
  std::string from = FormatRFC3339(stopped);  // "2026-08-18T17:20:05Z"
  from = from.substr(0, 10) + " " + from.substr(11, 5) + "Z";
  const size_t row = r.out.find("  " + from + "  ");
  ASSERT_NE(row, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("daemon not running", row), std::string::npos) << r.out;
  // Stored words are said as words; the app's link is no source of this verb.
  for (std::string_view raw : {"daemon_not_running", "transcripts:claude_code", "transcript_tree", "payload"})
    EXPECT_EQ(r.out.find(raw), std::string::npos) << raw << "\n" << r.out;
  EXPECT_NE(r.out.find("\n  Claude transcripts  transcript folder  "), std::string::npos) << r.out;
  // The first start's period has no known start, so no length either.
  const size_t first = r.out.find("(before any record)");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(first, r.out.find('\n', first) - first).find(" not known "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WHAT KESH CAN DETECT\n  · the daemon not running"), std::string::npos) << r.out;

  testing::ProgramResult j = h.Kesh({"watch", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_NE(j.out.find(R"("topic": "watch")"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find(R"("cause": "daemon_not_running")"), std::string::npos) << j.out;
  EXPECT_EQ(h.Kesh({"watch", "--bogus"}).exit_code, 2);
}


// The daemon's outputs pass runs once at start, long before its first
// interval ends, and logs what it read and then the cycle.
TEST(DaemonTranscripts, TheOutputsPassRunsAtStartAndLogsItsCycle) {
  Home h;
  const Time t0 = Now() - kMinute;
  testing::WriteFile(h.home() + "/.claude/projects/-w/op-1.jsonl",
                     R"({"type":"user","sessionId":"op-1","cwd":"/w","timestamp":")" +
                         FormatRFC3339Nano(t0) +
                         R"(","uuid":"u0","message":{"role":"user","content":"hello"}})" "\n");
  auto d = h.Daemon({}, {"KESH_OUTPUTS_INTERVAL=1h"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  ASSERT_TRUE(d->WaitErr("outputs cycle: read ", kStartWithin)) << d->Out() << d->Err();
  const std::string out = d->Err();
  const size_t read = out.find("outputs: 1 sessions / 1 files / ");
  ASSERT_NE(read, std::string::npos) << out;
  EXPECT_LT(read, out.find("outputs cycle: read "));
  EXPECT_NE(out.find(" · build marks for the worker · telling "), std::string::npos) << out;
}

// After the first, one outputs cycle each interval; switched-off messaging
// does not stop it.
TEST(DaemonTranscripts, TheOutputsPassRunsAgainEachInterval) {
  Home h;
  // Nothing to read: the cycles' lines are written at the timing level only.
  auto d = h.Daemon({}, {"KESH_OUTPUTS_INTERVAL=1s", "KESH_MESSAGING=off", "KESH_BUILD_TIMING=1"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  auto cycles = [&] {
    const std::string out = d->Err();
    size_t n = 0;
    for (size_t at = out.find("outputs cycle: read "); at != std::string::npos;
         at = out.find("outputs cycle: read ", at + 1))
      ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + kStartWithin;
  // Waiting on a line that never comes is the harness's way to wait for output.
  while (cycles() < 3 && std::chrono::steady_clock::now() < until) (void)d->WaitErr("\x01never", 200 * kMillisecond);
  EXPECT_GE(cycles(), 3u) << d->Err();
}

}  // namespace
}  // namespace kesh::cli
