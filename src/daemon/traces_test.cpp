// The daemon's start of trace export over a real engine: the session
// lookup, the version, the health card's sentence for each kind of work
// store, a health build during discovery, and a pause while the registry
// cannot be read.
#include "daemon/traces.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "buildinfo/buildinfo.h"
#include "config/testing/state_config.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "otlp/testing/collector.h"
#include "testing/temp_dir.h"
#include "wire/topics_runtimes.h"
#include "wire/snapshot.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::daemon {
namespace {

using namespace std::chrono_literals;

// One lookup answers four ids, then the registry breaks and a second call must fail, which shows
// that the outer call does the reading.
TEST(Traces, TheSessionLookupTakesAFreshSnapshotPerCall) {
  auto st = std::make_shared<registry::State>();
  auto put = [&](const std::string& id, const std::string& native, const std::string& runtime) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->NativeID = native;
    s->Runtime = runtime;
    st->Sessions[id] = s;
  };
  put("ses_a", "conv-a", "claude_code");
  put("ses_b", "", "codex");
  std::atomic<int> reads{0};
  std::atomic<bool> broken{false};
  // A broken read still hands over the good state beside its error, so the test would catch a
  // lookup that used the state without checking the status.
  auto sessions = SessionsOver([&]() -> registry::CheckedSnapshot {
    ++reads;
    if (broken) return {st, Fail(Code::kIoError, "registry: opening: disk I/O error")};
    return {st, Ok()};
  });
  Result<otelexport::Lookup> l = sessions(Context::Background());
  ASSERT_TRUE(l);
  struct Case {
    const char* id;
    otelexport::LookupAnswer want;
  };
  // The empty answers are default-built: a session without a runtime id must look the same as one
  // that does not exist.
  const Case cases[] = {
      {"ses_a", {"conv-a", "claude_code", true}},
      {"ses_b", {}},  // no runtime session id
      {"ses_unknown", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    otelexport::LookupAnswer got = (*l)(c.id);
    EXPECT_EQ(got.NativeID, c.want.NativeID);
    EXPECT_EQ(got.Runtime, c.want.Runtime);
    EXPECT_EQ(got.Found, c.want.Found);
  }
  broken = true;
  Result<otelexport::Lookup> failed = sessions(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("disk I/O error"), std::string::npos);
  // One read for each call of sessions; the four ids asked in between added none.
  EXPECT_EQ(reads.load(), 2);
}

TEST(Traces, TheVersionIsTheReleaseTagElseTheDevelopmentOne) {
  EXPECT_EQ(TraceVersion(""), "0.0.0-dev");
  EXPECT_EQ(TraceVersion("  "), "0.0.0-dev");
  EXPECT_EQ(TraceVersion(" v1.4.0\n"), "v1.4.0");
}

// The local work store without its event history, as a shared service's is.
class WithoutEvents : public engine::WorkHandle {
 public:
  // Takes over the inner store, which has to live as long as the capabilities handed out from it
  // are in use.
  explicit WithoutEvents(std::unique_ptr<engine::WorkStore> inner) : inner_(std::move(inner)) {}
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c = inner_->Capabilities();
    // Only the event history is taken away; the other capabilities pass through as the inner store
    // gives them.
    c.events = nullptr;
    return c;
  }

 private:
  std::unique_ptr<engine::WorkStore> inner_;
};

// kOwn leaves the engine's default opener in place, kNone opens to a null store, and kShared opens
// a real store and hides its events.
enum class StoreKind { kOwn, kNone, kShared };

// Runs startTraces against a real engine in a temp folder. A test sets endpoint, envGate and setup
// first, then calls Open and Start in that order, since Start uses the engine that Open made.
class TracesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.Sub("state")); }
  // The export is stopped here and not left to the destructors: the log, its mutex and the
  // closures are declared after traces, so they would be destroyed first while the export could
  // still use them.
  void TearDown() override {
    if (traces) stopTraces(traces.get());
  }

  void Open(StoreKind kind) {
    engine::EngineOptions o;
    if (kind != StoreKind::kOwn) {
      o.open_work = [kind](const config::Config& cfg, const engine::WorkHooks& hooks) {
        if (kind == StoreKind::kNone) return engine::WorkOpened{nullptr, std::nullopt};
        Result<std::unique_ptr<work::SQLite>> s = workbridge::OpenWorkStore(cfg, hooks);
        // A failed open turns into no store, so a kShared case would then show the kNone sentence
        // and fail on the comparison.
        if (!s || !*s) return engine::WorkOpened{nullptr, std::nullopt};
        return engine::WorkOpened{
            std::make_unique<WithoutEvents>(std::make_unique<engine::WorkStore>(std::move(*s))),
            std::nullopt};
      };
    }
    eng = engine::Engine::New(cfg, WithFeatures(std::move(o)));
  }

  // The closures capture the fixture and read its fields when they are called, so a value set
  // after Start may come too late for discovery.
  TracesSeams Seams() {
    TracesSeams s;
    s.roots = [this](otelexport::Roots& r) {
      r.Home = dir.Sub("home");
      r.ClaudeManaged = dir.Sub("managed");
      r.CodexConfig = dir.Sub("codex/config.toml");
      // Only the endpoint variable can have a value; every other name reads as unset, which keeps
      // the settings of the machine running the tests out of this lookup.
      r.Env = [this](const std::string& name) -> std::optional<std::string> {
        // The gate comes before any answer, so a blocking gate holds discovery at its first
        // environment lookup.
        if (envGate) envGate();
        if (name == "KESH_OTLP_ENDPOINT" && !endpoint.empty()) return endpoint;
        return std::nullopt;
      };
    };
    s.setup = [this](otelexport::Setup& s) {
      // A short send interval keeps the wait for a sent span brief. The test's own setup runs
      // afterwards and can replace what is set here.
      s.tune = [](otelexport::Options& o) { o.SendEvery = 100 * kMillisecond; };
      if (setup) setup(s);
    };
    return s;
  }
  void Start() {
    // The launch returns at once and the export runs on beside the test, so lines are stored under
    // the mutex and read through Logged, which copies them.
    traces = startTraces(Context::Background(), *eng, [this](std::string_view line) {
      std::lock_guard l(logMu);
      logged.emplace_back(line);
    }, cfg, Seams());
  }
  std::vector<std::string> Logged() {
    std::lock_guard l(logMu);
    return logged;
  }

  // The trace lines among the daemon card's notes of a fresh health build.
  std::vector<std::string> TraceNotes() {
    const wire::Snapshot snap = eng->Snapshot(Now());
    const wire::Health* h = snap.health.As<wire::Health>();
    std::vector<std::string> out;
    // A marker line instead of an empty list, so that a missing health topic cannot pass for a
    // card without trace notes.
    if (h == nullptr) return {"<no health topic>"};
    for (const wire::Card& c : h->cards)
      if (c.id == "daemon")
        for (const std::string& n : c.notes)
          if (n.starts_with("traces")) out.push_back(n);
    return out;
  }

  // Adds one event for task T-1 to the work database through a store of its own, closed again
  // before returning. A failed ASSERT leaves only this helper; the calling test carries on.
  void Event(const std::string& kind, const std::string& data) {
    auto s = work::SQLite::Open(dir.Sub("state/work.db"));
    ASSERT_TRUE(s) << s.error().text();
    {
      auto c = (*s)->core().conn();  // given back before the close
      ASSERT_TRUE(c);
      // OR IGNORE lets a later call reuse the row of T-1 and add just its event.
      ASSERT_TRUE((*c)->Run("INSERT OR IGNORE INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at) VALUES ('T-1', 't', 'builder', 'me', 'active', 'ses_a', ?, ?)",
                          work::stamp(Now()), work::stamp(Now())));
      ASSERT_TRUE((*c)->Run("INSERT INTO events (at, kind, task_id, actor, data) VALUES (?, ?, 'T-1', 'ses_a', ?)",
                            work::stamp(Now()), kind, data));
    }
    ASSERT_TRUE((*s)->core().Close());
  }

  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.Sub("state"));
  std::unique_ptr<engine::Engine> eng;
  std::shared_ptr<otelexport::Daemon> traces;
  std::string endpoint;
  std::function<void()> envGate;
  std::function<void(otelexport::Setup&)> setup;
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(TracesTest, TheCardSaysWhyTracesAreOffForEachKindOfWorkStore) {
  struct Case {
    StoreKind kind;
    std::string_view off;
  };
  const Case cases[] = {
      {StoreKind::kNone, otelexport::kOffNoWorkStore},
      {StoreKind::kShared, otelexport::kOffSharedWork},
  };
  // With an endpoint given, a missing one cannot be why traces are off, which leaves the work
  // store as the reason under test.
  endpoint = "http://127.0.0.1:4318";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    Open(c.kind);
    Start();
    ASSERT_TRUE(traces->Ready().WaitFor(5 * kSecond));
    std::optional<health::TraceStatus> st = traces->TraceStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Source, otelexport::kSourceKesh);
    EXPECT_EQ(TraceNotes(), std::vector<std::string>{std::string(c.off)});
    // The export goes before the engine because it borrows the engine's event history and
    // registry. Both are dropped so the next case opens the same state folder afresh.
    stopTraces(traces.get());
    traces.reset();
    eng.reset();
  }
  // The log runs on across both cases, so this also proves that each start wrote its sentence once
  // and nothing else.
  EXPECT_EQ(Logged(), (std::vector<std::string>{std::string(otelexport::kOffNoWorkStore),
                                                std::string(otelexport::kOffSharedWork)}));
}

TEST_F(TracesTest, HealthDuringDiscoveryShowsNoCardAndDoesNotWait) {
  endpoint = "http://127.0.0.1:4318";
  Signal release;
  // Discovery can be held for up to 20 seconds while the health build below is allowed 10, so a
  // build that waited for discovery would fail the time check.
  envGate = [&release] { release.WaitFor(20 * kSecond); };
  Open(StoreKind::kOwn);
  Start();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(TraceNotes(), std::vector<std::string>{});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // Still not ready, so the empty notes above were really taken while discovery was held.
  EXPECT_FALSE(traces->Ready().IsClosed());
  release.Close();
  ASSERT_TRUE(traces->Ready().WaitFor(5 * kSecond));
  ASSERT_EQ(TraceNotes().size(), 1u);
  EXPECT_TRUE(TraceNotes()[0].starts_with("traces to 127.0.0.1:4318 (from Kesh's setting) · 0 sent"))
      << TraceNotes()[0];
}

// The event is written while the registry is unreadable and must arrive after it recovers: a pause
// holds work back and does not lose it.
TEST_F(TracesTest, AnUnreadableRegistryPausesTheExportUntilItReadsAgain) {
  kesh::testing::StandInCollector col;
  endpoint = col.url();
  std::atomic<bool> broken{true};
  // Replaces the session lookup startTraces had set. The flag is read on each call, so flipping it
  // takes effect on the next pass. The state has no sessions even when readable, so ses_a is
  // unknown when its event is sent.
  setup = [&broken](otelexport::Setup& s) {
    s.Sessions = SessionsOver([&broken]() -> registry::CheckedSnapshot {
      auto st = std::make_shared<registry::State>();
      if (broken) return {st, Fail(Code::kIoError, "registry: unreadable")};
      return {st, Ok()};
    });
  };
  Open(StoreKind::kOwn);
  Start();
  ASSERT_TRUE(traces->Ready().WaitFor(5 * kSecond));
  Event("claimed", R"({"attempt":1,"agent":"builder"})");
  // The pass is run by hand, so the paused status can be checked straight after it without waiting
  // on a timer.
  traces->Pass(Context::Background());
  EXPECT_EQ(traces->TraceStatus()->Off, "traces paused: the session list could not be read");
  EXPECT_EQ(TraceNotes(), std::vector<std::string>{"traces paused: the session list could not be read"});

  broken = false;
  traces->Pass(Context::Background());
  EXPECT_EQ(traces->TraceStatus()->Off, "");
  // Sending happens apart from the pass, so this polls for up to 300 times 10 ms, about 3 seconds.
  for (int i = 0; i < 300 && traces->TraceStatus()->Sent < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(traces->TraceStatus()->Sent, 1u);
  ASSERT_EQ(col.Count(), 1u);
  const std::string text = col.Text(0);
  // The build's own version; a build without a release tag says so.
  const size_t key = text.find("key: \"service.version\"");
  ASSERT_NE(key, std::string::npos) << text;
  // Cut from the key to the next closing brace, so that the version is matched inside this
  // attribute and not elsewhere in the request.
  const std::string after = text.substr(key, text.find('}', key) - key);
  EXPECT_NE(after.find("string_value: \"" + TraceVersion(buildinfo::Current().tag) + "\""), std::string::npos)
      << after;
  const std::vector<std::string> lines = Logged();
  // Only the last two lines are pinned, in order; the size check keeps the index below in range
  // and expects at least one line before the pause.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "traces paused: the session list could not be read");
  EXPECT_EQ(lines.back(), "traces: resumed");
}

}  // namespace
}  // namespace kesh::daemon
