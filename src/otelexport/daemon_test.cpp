#include "otelexport/daemon.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "health/words.h"
#include "otlp/testing/collector.h"
#include "otlp/testing/grpc_collector.h"
#include "otelexport/internal/discover.h"
#include "platform/env.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::otelexport {
namespace {

using namespace std::chrono_literals;
// Inside a test fixture, Setup names gtest's misspelling guard.
using TraceSetup = Setup;

// A machine for discovery in a temp folder, with the local work store.
class TraceDaemonTest : public ::testing::Test {
 public:
  // Opens a store on disk and adds task T-1, the task that every row written by Event belongs to.
  void SetUp() override {
    std::filesystem::create_directories(dir.Sub("state"));
    auto s = work::SQLite::Open(dir.Sub("state/work.db"));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at) VALUES ('T-1', 't', 'builder', 'me', 'active', 'ses-a', ?, ?)",
                          work::stamp(Now()), work::stamp(Now())));
  }

  // Inserts the row directly, so a test chooses kind and JSON data freely. A failed ASSERT here
  // leaves only this helper; the test itself runs on.
  void Event(const std::string& kind, const std::string& data) {
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, 'T-1', 'ses-a', ?)",
                          work::stamp(Now()), kind, data));
  }
  // Sets mode 0600 after writing because the headers file holds a key, and discovery has a
  // separate Off sentence for a key file that is exposed.
  void Write(const std::string& rel, const std::string& content) {
    kesh::testing::WriteFile(dir.Sub(rel), content);
    ASSERT_EQ(::chmod(dir.Sub(rel).c_str(), 0600), 0);
  }

  // Every field is filled, since Discover answers with an Off target as soon as one is empty.
  // Nothing here writes to home, managed or prefs, so those sources count as missing unless a test
  // adds files.
  Roots roots() {
    Roots r;
    r.StateDir = dir.Sub("state");
    r.Home = dir.Sub("home");
    r.ClaudeManaged = dir.Sub("managed");
    r.ManagedPrefs = dir.Sub("prefs");
    r.Username = "al";
    r.CodexConfig = dir.Sub("codex/config.toml");
    r.Env = [this](const std::string& name) -> std::optional<std::string> {
      // Runs on Launch's task, so a test can hold discovery at its first environment lookup. The
      // closure captures the fixture, which therefore has to outlive the daemon.
      if (envGate) envGate();
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Discovery stats a list before reading it, so this isn't reached while the prefs folder is
    // missing. It still has to be set, or Discover refuses the roots.
    r.ReadPlist = [](const Context&, const std::string&) -> Result<std::string> {
      return Fail(Code::kNotFound, "no property lists here");
    };
    return r;
  }

  TraceSetup setup() {
    TraceSetup s;
    s.roots = roots();
    // The reader refers to the fixture's store, so the daemon must be gone before the store is.
    s.Work = WorkSource{std::make_shared<StoreReader<work::SQLite>>(*store)};
    s.Sessions = [](const Context&) -> Result<Lookup> {
      return Lookup([](const std::string&) { return LookupAnswer{}; });
    };
    s.Version = "0.0.0-dev";
    // The lock is needed because Launch's task logs while the test thread may be reading the
    // lines.
    s.Logf = [this](std::string_view line) {
      std::lock_guard l(logMu);
      logged.emplace_back(line);
    };
    // A short sending interval keeps the tests well inside their waits of 3 and 10 seconds.
    s.tune = [](Options& o) { o.SendEvery = 100 * kMillisecond; };
    return s;
  }
  std::vector<std::string> Logged() {
    std::lock_guard l(logMu);
    return logged;
  }

  // Declared first and so destroyed last: the store closes its database before the folder goes
  // away.
  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  std::map<std::string, std::string> env;
  // Set it before Launch; the daemon's task reads it without a lock.
  std::function<void()> envGate;
  std::mutex logMu;
  std::vector<std::string> logged;
};

// With no environment, settings files or Codex table, all three sources pass and discovery ends
// with an empty target. That is different from being off: there is no status at all, and no
// sentence in the log.
TEST_F(TraceDaemonTest, NothingAskedForShowsNothingAndLogsNothing) {
  std::shared_ptr<Daemon> d = Daemon::Launch(Context::Background(), setup());
  ASSERT_TRUE(d->Ready().WaitFor(5 * kSecond));
  EXPECT_FALSE(d->TraceStatus().has_value());
  d->Pass(Context::Background());
  EXPECT_TRUE(d->Shutdown(Context::Background()));
  EXPECT_TRUE(Logged().empty());
}

// Covers both stages that can turn export off: discovery itself, as in the first case, and the
// steps after it, where an address was found but the exporter can't run. In the latter the status
// still names the source of the address.
TEST_F(TraceDaemonTest, EachWayOfBeingOffIsOneSentenceLoggedOnce) {
  struct Case {
    const char* name;
    std::function<void(TraceDaemonTest&, TraceSetup&)> arrange;
    std::string_view off;
    std::string_view source;
  };
  const std::string endpoint = "http://127.0.0.1:4318";
  const Case cases[] = {
      {"turned off in the own setting",
       [](TraceDaemonTest& t, TraceSetup&) { t.Write("state/otlp-endpoint", "off\n"); },
       "traces are off: turned off in Kesh's setting", ""},
      {"no work store", [&](TraceDaemonTest& t, TraceSetup& s) {
         t.env["KESH_OTLP_ENDPOINT"] = endpoint;
         s.Work.reset();
       }, kOffNoWorkStore, kSourceKesh},
      {"a store without the event history", [&](TraceDaemonTest& t, TraceSetup& s) {
         t.env["KESH_OTLP_ENDPOINT"] = endpoint;
         s.Work->Events = nullptr;
       }, kOffSharedWork, kSourceKesh},
      {"an unreadable bookmark", [&](TraceDaemonTest& t, TraceSetup&) {
         t.env["KESH_OTLP_ENDPOINT"] = endpoint;
         t.Write("state/otlp-cursor", "abc\n");
       }, kOffCursor, kSourceKesh},
      {"a gRPC sender that cannot be built", [](TraceDaemonTest& t, TraceSetup&) {
         t.Write("codex/config.toml", "[otel.trace_exporter.otlp-grpc]\nendpoint = \"http://127.0.0.1:4317\"\n"
                                      "headers = { \"bad name\" = \"v\" }\n");
       }, kOffSender, kSourceCodex},
      {"any other failed start", [&](TraceDaemonTest& t, TraceSetup& s) {
         t.env["KESH_OTLP_ENDPOINT"] = endpoint;
         s.start = [](const Context&, Options) -> Result<std::unique_ptr<Exporter>> {
           return Fail(Code::kInvalidArgument, "no host");
         };
       }, internal::kOffAddress, kSourceKesh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceDaemonTest& t = *this;
    // All cases share one fixture and one folder, so the settings of the case before are removed
    // first. A leftover endpoint file or variable would win over the Codex table of the gRPC case.
    t.env.clear();
    std::filesystem::remove(dir.Sub("state/otlp-endpoint"));
    std::filesystem::remove(dir.Sub("state/otlp-cursor"));
    std::filesystem::remove(dir.Sub("codex/config.toml"));
    {
      std::lock_guard l(logMu);
      logged.clear();
    }
    TraceSetup s = setup();
    // Has to come before Launch, which takes the setup by move and starts reading the files and
    // the environment.
    c.arrange(t, s);
    std::shared_ptr<Daemon> d = Daemon::Launch(Context::Background(), std::move(s));
    ASSERT_TRUE(d->Ready().WaitFor(5 * kSecond));
    std::optional<health::TraceStatus> st = d->TraceStatus();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Off, c.off);
    EXPECT_EQ(st->Source, c.source);
    EXPECT_EQ(st->Host, "");
    // The counters are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(st->Sent + st->Dropped + st->Failed + st->NoSession + st->Skipped + st->LibErrors, 0u);
    // Two passes show that the sentence isn't logged again with each pass.
    d->Pass(Context::Background());
    d->Pass(Context::Background());
    EXPECT_EQ(Logged(), std::vector<std::string>{std::string(c.off)});
    EXPECT_TRUE(d->Shutdown(Context::Background()));
  }
}

TEST_F(TraceDaemonTest, AClaimAfterStartArrivesAsOneSpanWithTheKeyNeverLogged) {
  kesh::testing::StandInCollector col("x-key");
  const std::string base = col.url();
  env["KESH_OTLP_ENDPOINT"] = base;
  Write("state/otlp-headers", "x-key=s3cret-value");
  // Written before Launch, so it must not be exported; the agent name "old" makes it easy to spot
  // in the request below.
  Event("claimed", R"({"attempt":1,"agent":"old"})");
  std::shared_ptr<Daemon> d = Daemon::Launch(Context::Background(), setup());
  ASSERT_TRUE(d->Ready().WaitFor(5 * kSecond));
  const std::string host = health::TraceHost(base);
  // Only the host and the source are logged, and this is the one line expected.
  ASSERT_EQ(Logged(), std::vector<std::string>{"traces: sending task events to " + host + " (from Kesh's setting)"});

  Event("claimed", R"({"attempt":1,"agent":"builder"})");
  d->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 3 * kSecond));
  const std::string text = col.Text(0);
  EXPECT_EQ(col.HeaderOf(0), "s3cret-value");
  EXPECT_NE(text.find("name: \"invoke_agent builder\""), std::string::npos) << text;
  EXPECT_EQ(text.find("invoke_agent old"), std::string::npos) << text;
  std::optional<health::TraceStatus> st;
  // The collector can have the span before the daemon has counted it, so the status is polled for
  // up to 200 × 10 ms, or 2 seconds.
  for (int i = 0; i < 200; ++i) {
    st = d->TraceStatus();
    if (st && st->Sent == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Sent, 1u);
  EXPECT_EQ(st->Host, host);
  EXPECT_EQ(st->Source, kSourceKesh);
  EXPECT_EQ(st->Off, "");
  EXPECT_TRUE(d->Shutdown(Context::Background()));
  for (const std::string& line : Logged()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Codex's gRPC table: the stand-in gRPC collector gets the span on the
// Export method with the table's header as metadata; a collector answering
// UNAVAILABLE is counted as failed and export goes on.
TEST_F(TraceDaemonTest, AGrpcCollectorFromCodexGetsTheSpanAndAFailedCallIsCounted) {
  kesh::testing::GrpcStandIn col;
  Write("codex/config.toml", "[otel.trace_exporter.otlp-grpc]\nendpoint = \"" + col.url() +
                                 "\"\nheaders = { \"X-Key\" = \"s3cret-value\" }\n");
  std::shared_ptr<Daemon> d = Daemon::Launch(Context::Background(), setup());
  ASSERT_TRUE(d->Ready().WaitFor(5 * kSecond));
  const std::string host = health::TraceHost(col.url());
  ASSERT_EQ(Logged(), std::vector<std::string>{"traces: sending task events to " + host + " (from Codex settings)"});
  // Polls for up to 10 seconds and returns the last status even when the condition was never met,
  // so the checks that follow can show the actual counts.
  auto statusWhen = [&](const std::function<bool(const health::TraceStatus&)>& want) {
    std::optional<health::TraceStatus> st;
    for (int i = 0; i < 1000; ++i) {
      st = d->TraceStatus();
      if (st && want(*st)) break;
      std::this_thread::sleep_for(10ms);
    }
    return st;
  };

  Event("claimed", R"({"attempt":1,"agent":"builder"})");
  d->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 10 * kSecond));
  EXPECT_EQ(col.Method(0), "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  // The table spells the header "X-Key", but gRPC metadata names are lower case, hence the lookup
  // by "x-key".
  EXPECT_EQ(col.Metadata(0, "x-key"), std::vector<std::string>{"s3cret-value"});
  const std::string text = col.Text(0);
  EXPECT_NE(text.find("name: \"invoke_agent builder\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"claimed\""), std::string::npos) << text;
  std::optional<health::TraceStatus> st = statusWhen([](const health::TraceStatus& s) { return s.Sent == 1; });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Sent, 1u);
  EXPECT_EQ(st->Host, host);
  EXPECT_EQ(st->Source, kSourceCodex);

  // From here the collector refuses calls. It still records them, which is why the next wait is
  // for a second request.
  col.Answer("unavailable");
  Event("completed", R"({"attempt":1,"agent":"builder"})");
  d->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(2, 10 * kSecond));
  st = statusWhen([](const health::TraceStatus& s) { return s.Failed == 1; });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Failed, 1u);
  // A failed call only raises a counter; it does not turn export off.
  EXPECT_EQ(st->Off, "");

  col.Answer("ok");
  Event("completed", R"({"attempt":2,"agent":"builder"})");
  d->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(3, 10 * kSecond));
  st = statusWhen([](const health::TraceStatus& s) { return s.Sent == 2; });
  ASSERT_TRUE(st.has_value());
  // Three calls end as two sent and one failed, so the refused span isn't added to Sent later on.
  EXPECT_EQ(st->Sent, 2u);
  EXPECT_EQ(st->Failed, 1u);
  EXPECT_TRUE(d->Shutdown(Context::Background()));
  for (const std::string& line : Logged()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(TraceDaemonTest, DiscoveryStillRunningAnswersAtOnceAndAStopInItStartsNoExporter) {
  env["KESH_OTLP_ENDPOINT"] = "http://127.0.0.1:4318";
  Signal release;
  // The wait is bounded, so the task gets free after 10 seconds even if the test never closes the
  // signal.
  envGate = [&release] { release.WaitFor(10 * kSecond); };
  std::atomic<int> starts{0};
  TraceSetup s = setup();
  // Wraps the real start to count calls; zero at the end proves that the stop kept the exporter
  // from starting.
  s.start = [&starts](const Context& ctx, Options o) {
    ++starts;
    return Exporter::Start(ctx, std::move(o));
  };
  std::shared_ptr<Daemon> d = Daemon::Launch(Context::Background(), std::move(s));

  const auto began = std::chrono::steady_clock::now();
  // Discovery is held at the gate, so an empty answer within a second shows that the status
  // doesn't wait for it.
  EXPECT_FALSE(d->TraceStatus().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50 * kMillisecond);
    d->Pass(ctx);  // returns with its context
    cancel();
  }
  // A pass waiting on discovery leaves once the stop begins.
  std::atomic<bool> passed{false};
  std::thread pass([&] {
    d->Pass(Context::Background());
    passed = true;
  });
  // The gate is still shut, so Shutdown can't finish its wait and has to return the deadline error
  // after 100 ms. The stop has begun all the same.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
  Status stopped = d->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kErrDeadlineExceeded)) << stopped.error().text();
  // That pass has a context without an end and discovery is still held, so it is the stop that
  // lets it return.
  pass.join();
  EXPECT_TRUE(passed);

  // Discovery now goes on and finds a usable address, yet the exporter must not start, because the
  // stop came first.
  release.Close();
  ASSERT_TRUE(d->Ready().WaitFor(5 * kSecond));
  EXPECT_EQ(starts.load(), 0);
  std::optional<health::TraceStatus> st = d->TraceStatus();
  ASSERT_TRUE(st.has_value());
  // A stop during discovery is not a problem to report: the status exists, but has neither an Off
  // sentence nor a host.
  EXPECT_EQ(st->Off, "");
  EXPECT_EQ(st->Host, "");
  EXPECT_TRUE(Logged().empty());
  // A second Shutdown succeeds now that the task has finished.
  EXPECT_TRUE(d->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace kesh::otelexport
