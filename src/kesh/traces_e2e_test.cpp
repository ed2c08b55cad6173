// Trace export in the real daemon: no settings show nothing; each way of
// being off is one sentence on the daemon card and one log line; a task
// claimed through the real work tool reaches a stand-in collector on
// 127.0.0.1 as one span and the card counts it; a stop while the collector
// holds the last send stays within the traces' bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "daemon/traces.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/work_sessions.h"
#include "otlp/testing/collector.h"
#include "otlp/testing/grpc_collector.h"
#include "store/db.h"
#include "wire/topics_runtimes.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using namespace std::chrono_literals;
using e2e::Home;

// The daemon card's trace notes of each health snapshot and update.
class DaemonTraceNotes {
 public:
  explicit DaemonTraceNotes(const std::string& socket) {
    auto c = kesh::testing::SocketClient::Connect(socket);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    client_.emplace(std::move(*c));
    client_->Send(R"({"type":"subscribe","topics":["health"],"client":"e2e"})");
  }
  // Reads health values until want accepts the notes of one; the last notes
  // read, or nullopt when none came.
  std::optional<std::vector<std::string>> Wait(const std::function<bool(const std::vector<std::string>&)>& want,
                                               Duration timeout) {
    if (!client_) return std::nullopt;
    std::optional<std::vector<std::string>> last;
    e2e::ReadTopic(*client_, "health", timeout, [&](const std::string& data) {
      auto h = json::Decode<wire::Health>(data);
      if (!h) return false;
      std::vector<std::string> notes;
      for (const wire::Card& c : h->cards)
        if (c.id == "daemon")
          for (const std::string& n : c.notes)
            if (n.starts_with("traces")) notes.push_back(n);
      last = notes;
      return want(notes);
    });
    return last;
  }

 private:
  std::optional<kesh::testing::SocketClient> client_;
};

size_t Occurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// The daemon's log lines that speak of traces.
std::vector<std::string> TraceLogLines(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& l : kesh::Split(e2e::LogText(err), "\n"))
    if (l.find("traces") != std::string::npos && !l.starts_with("kesh: drain")) out.push_back(l);
  return out;
}

TEST(TracesDaemon, NoSettingsAnywhereShowNoCardAndLogNoLine) {
  Home h;
  auto d = h.Daemon({}, {"KESH_SCAN_INTERVAL=200ms"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();
  DaemonTraceNotes w(h.socket());
  // Every health value over some scans and their export passes: none
  // carries a trace note.
  int seen = 0;
  std::vector<std::string> noted;
  w.Wait(
      [&](const std::vector<std::string>& n) {
        ++seen;
        noted.insert(noted.end(), n.begin(), n.end());
        return false;
      },
      2 * kSecond);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(noted, std::vector<std::string>{});
  e2e::StopAndExpectDrain(*d);
  EXPECT_EQ(TraceLogLines(d->Err()), std::vector<std::string>{}) << d->Err();
}

// A work.db a newer build wrote, which this daemon refuses to open.
void NewerWorkStore(const Home& h) {
  std::filesystem::create_directories(h.state());
  {
    auto made = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE((*made)->core().Close());
  }
  auto raw = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_TRUE((*raw)->Exec("INSERT INTO schema_version(version, applied_at) VALUES (9999, 'x')"));
}

TEST(TracesDaemon, EachWayOfBeingOffIsOneSentenceOnTheCardAndInTheLog) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> arrange;
    std::vector<std::string> env;
    std::string off;
  };
  const Case cases[] = {
      {"turned off in the own setting",
       [](const Home& h) {
         std::filesystem::create_directories(h.state());
         kesh::testing::WriteFile(h.state() + "/otlp-endpoint", "off\n");
       },
       {}, "traces are off: turned off in Kesh's setting"},
      {"a work store from a newer build", NewerWorkStore, {"KESH_OTLP_ENDPOINT=http://127.0.0.1:4318"},
       "traces are set but off: the work store is not available"},
      {"Codex asks for gRPC with a header HTTP/2 cannot carry",
       [](const Home& h) {
         std::filesystem::create_directories(h.home() + "/.codex");
         kesh::testing::WriteFile(h.home() + "/.codex/config.toml",
                                  "[otel.trace_exporter.otlp-grpc]\nendpoint = \"http://127.0.0.1:4317\"\n"
                                  "headers = { \"bad name\" = \"v\" }\n");
       },
       {}, "traces are set but off: the sender could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    c.arrange(h);
    std::vector<std::string> env = c.env;
    env.push_back("KESH_SCAN_INTERVAL=200ms");
    auto d = h.Daemon({}, env);
    ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();
    DaemonTraceNotes w(h.socket());
    std::optional<std::vector<std::string>> notes =
        w.Wait([&](const std::vector<std::string>& n) { return n == std::vector<std::string>{c.off}; }, 20 * kSecond);
    ASSERT_TRUE(notes) << d->Err();
    EXPECT_EQ(*notes, std::vector<std::string>{c.off});
    std::this_thread::sleep_for(600ms);  // a few passes: none says it again
    e2e::StopAndExpectDrain(*d);
    EXPECT_EQ(TraceLogLines(d->Err()), std::vector<std::string>{c.off}) << d->Err();
  }
}

// Tasks T-1 and T-2 for fenlow, filed before the daemon starts (so never
// sent), and fenlow's bound session; the checkout's path.
std::string FenlowsTasks(const Home& h, int n) {
  const std::string repo = testing_work::OctoAppCheckout(h, {"fenlow"});
  std::filesystem::create_directories(h.state());
  auto s = work::SQLite::Open(h.state() + "/work.db");
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return repo;
  for (int i = 1; i <= n; ++i) {
    work::Draft dr;
    dr.Title = "Fix the export " + std::to_string(i);
    dr.Summary = "It reads better.";
    dr.Assignment = "fenlow";
    dr.Repository = "remote:github.com/octo/app";
    dr.BySession = "ses_filer";
    dr.IdempotencyKey = "export-" + std::to_string(i);
    auto t = (*s)->Create(Context::Background(), dr);
    EXPECT_TRUE(t) << t.error().text();
  }
  EXPECT_TRUE((*s)->core().Close());
  testing_work::RecordBoundSessions(h, repo, {{.agent = "fenlow", .session = "ses_00000000f001"}});
  return repo;
}

// Codex's settings choose OTLP over gRPC: the claim reaches a real gRPC
// server on the Export method with the table's header as metadata; a
// collector answering UNAVAILABLE makes the card's failed count grow and
// the daemon goes on sending.
TEST(TracesDaemon, CodexsGrpcCollectorGetsTheClaimAndAFailedCallIsCounted) {
  Home h;
  kesh::testing::GrpcStandIn col;
  const std::string repo = FenlowsTasks(h, 2);
  std::filesystem::create_directories(h.home() + "/.codex");
  kesh::testing::WriteFile(h.home() + "/.codex/config.toml",
                           "[otel.trace_exporter.otlp-grpc]\nendpoint = \"" + col.url() +
                               "\"\nheaders = { \"X-Team-Key\" = \"s3cret-value\" }\n");
  const std::string host = "127.0.0.1:" + col.port();
  auto d = h.Daemon({}, {"KESH_SCAN_INTERVAL=500ms"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();
  ASSERT_TRUE(d->WaitErr("traces: sending task events to " + host + " (from Codex settings)", 10 * kSecond))
      << d->Err();

  kesh::testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << kesh::testing::ReadFile(logs.Sub("stderr"));
  testing_mcp::ToolReply r = s.Call("work", R"({"action":"claim","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  ASSERT_TRUE(col.WaitFor(1, 20 * kSecond)) << d->Err();
  EXPECT_EQ(col.Method(0), "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(col.Metadata(0, "x-team-key"), std::vector<std::string>{"s3cret-value"});
  const std::string text = col.Text(0);
  EXPECT_EQ(Occurrences(text, "name: \"invoke_agent"), 1u) << text;
  EXPECT_NE(text.find("name: \"invoke_agent fenlow\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"claimed\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"native-ses_00000000f001\""), std::string::npos) << text;

  DaemonTraceNotes w(h.socket());
  const std::string note = "traces to " + host + " (from Codex settings) · ";
  auto counted = [&](const std::string& figures) {
    return w.Wait([&](const std::vector<std::string>& n) { return n.size() == 1 && n[0].starts_with(note + figures); },
                  20 * kSecond);
  };
  std::optional<std::vector<std::string>> notes = counted("1 sent · 0 dropped · 0 failed");
  ASSERT_TRUE(notes && notes->size() == 1) << d->Err();

  col.Answer("unavailable");
  r = s.Call("work", R"({"action":"complete","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  ASSERT_TRUE(col.WaitFor(2, 20 * kSecond)) << d->Err();
  notes = counted("1 sent · 0 dropped · 1 failed");
  ASSERT_TRUE(notes && notes->size() == 1) << d->Err();

  col.Answer("ok");
  r = s.Call("work", R"({"action":"claim","task":"T-2"})");
  ASSERT_FALSE(r.isError) << r.line;
  ASSERT_TRUE(col.WaitFor(3, 20 * kSecond)) << d->Err();
  notes = counted("2 sent · 0 dropped · 1 failed");
  ASSERT_TRUE(notes && notes->size() == 1) << d->Err();
  e2e::StopAndExpectDrain(*d);
  EXPECT_EQ(d->Err().find("s3cret"), std::string::npos) << d->Err();
}

TEST(TracesDaemon, AClaimedTaskReachesTheCollectorAndAHeldLastSendStopsInTime) {
  Home h;
  kesh::testing::StandInCollector col;
  const std::string repo = FenlowsTasks(h, 1);

  const std::string base = col.url();
  const std::string host = base.substr(std::string_view("http://").size());
  auto d = h.Daemon({}, {"KESH_OTLP_ENDPOINT=" + base, "KESH_SCAN_INTERVAL=500ms"});
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Err();
  ASSERT_TRUE(d->WaitErr("traces: sending task events to " + host + " (from Kesh's setting)", 10 * kSecond))
      << d->Err();

  // The task filed before the start is history: never sent. The claim is.
  kesh::testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << kesh::testing::ReadFile(logs.Sub("stderr"));
  testing_mcp::ToolReply r = s.Call("work", R"({"action":"claim","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  // One scan interval plus the send interval, with room for a loaded machine.
  ASSERT_TRUE(col.WaitFor(1, 20 * kSecond)) << d->Err();
  const std::string text = col.Text(0);
  EXPECT_EQ(Occurrences(text, "name: \"invoke_agent"), 1u) << text;
  EXPECT_NE(text.find("name: \"invoke_agent fenlow\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"claimed\""), std::string::npos) << text;
  EXPECT_EQ(text.find("string_value: \"task_created\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"native-ses_00000000f001\""), std::string::npos) << text;
  const size_t version = text.find("key: \"service.version\"");
  ASSERT_NE(version, std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"" + daemon::TraceVersion(buildinfo::Current().tag) + "\"", version),
            std::string::npos)
      << text;

  DaemonTraceNotes w(h.socket());
  const std::string counted = "traces to " + host + " (from Kesh's setting) · 1 sent · 0 dropped · 0 failed";
  std::optional<std::vector<std::string>> notes = w.Wait(
      [&](const std::vector<std::string>& n) { return n.size() == 1 && n[0].starts_with(counted); }, 20 * kSecond);
  ASSERT_TRUE(notes) << d->Err();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_TRUE((*notes)[0].starts_with(counted)) << (*notes)[0];

  // The collector now holds every answer; the next event's send is in
  // flight when the stop comes.
  col.hang = true;
  r = s.Call("work", R"({"action":"complete","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;
  ASSERT_TRUE(col.WaitFor(2, 20 * kSecond)) << d->Err();
  const auto stop = std::chrono::steady_clock::now();
  d->Kill(SIGTERM);
  std::optional<int> code = d->Wait(15 * kSecond);
  const auto took = std::chrono::steady_clock::now() - stop;
  ASSERT_TRUE(code.has_value()) << d->Err();
  EXPECT_EQ(*code, 0) << d->Err();
  // The held send is given the traces' whole 3 s (so the stop did wait for
  // it), then cut, and the drain ends inside its own bound. How long the
  // whole stop took is reported, not asserted: a loaded machine slows it.
  EXPECT_GE(took, 2900ms) << d->Err();
  EXPECT_NE(d->Err().find("kesh: drained in "), std::string::npos) << d->Err();
  EXPECT_EQ(d->Err().find("kesh: drain cut at "), std::string::npos) << d->Err();
  std::fprintf(stderr, "the stop with a held last send took %.2f s\n",
               std::chrono::duration<double>(took).count());
  col.hang = false;
}

}  // namespace
}  // namespace kesh::cli
