#include "otelexport/exporter.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "otelexport/internal/exporter.h"
#include "otlp/testing/collector.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::otelexport {
namespace {

using namespace std::chrono_literals;
using work::ExportEvent;

// The store's reader, with a hook run before each read of events.
struct GatedReader final : EventReader {
  std::shared_ptr<EventReader> inner;
  std::function<Status(const Context&)> before;
  Result<std::vector<ExportEvent>> EventsAfter(const Context& ctx, int64_t after, int limit) override {
    if (before) KESH_TRY(before(ctx));
    return inner->EventsAfter(ctx, after, limit);
  }
  Result<int64_t> MaxEventID(const Context& ctx) override { return inner->MaxEventID(ctx); }
};

class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = work::SQLite::Open(dir.Sub("work.db"));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    reader->inner = std::make_shared<StoreReader<work::SQLite>>(*store);
    auto c = store->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at, repository_key) VALUES ('T-1', 't', 'builder', 'me', "
                          "'active', 'ses-a', ?, ?, 'remote:github.com/acme/app')",
                          work::stamp(Now()), work::stamp(Now())));
    ASSERT_TRUE((*c)->Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) "
                          "VALUES ('T-1', 'q', 'asker', ?)",
                          work::stamp(Now())));
  }

  // n events of one kind, in one statement.
  void Events(int n, const std::string& kind, const std::string& actor, const std::string& data) {
    auto c = store->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO events (at, kind, task_id, actor, data) "
                          "SELECT ?, ?, 'T-1', ?, ? FROM n",
                          int64_t{n}, work::stamp(at), kind, actor, data));
  }

  Options Opts() {
    Options o;
    o.Endpoint = col.url() + "/v1/traces";
    o.Source = "Kesh's setting";
    o.StateDir = dir.path();
    o.Reader = reader;
    o.Version = "1.2.3";
    o.SendEvery = 100 * kMillisecond;
    o.Sessions = [this](const Context&) -> Result<Lookup> {
      ++lookups;
      if (sessionsFail.load()) return Fail(Code::kIoError, "registry unreadable");
      return Lookup([](const std::string& id) -> LookupAnswer {
        if (id == "asker") return {"conv-asker", "claude_code", true};
        if (id == "ses-b") return {"ses_123", "codex", true};
        if (id == "ses-c") return {"conv-c", "codex", true};
        return {};
      });
    };
    o.Logf = [this](std::string_view line) {
      std::lock_guard l(logMu);
      logged.emplace_back(line);
    };
    return o;
  }
  std::vector<std::string> Logged() {
    std::lock_guard l(logMu);
    return logged;
  }
  std::string Cursor() { return ReadFileBounded(dir.Sub("otlp-cursor"), 100).value_or("<none>"); }

  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  std::shared_ptr<GatedReader> reader = std::make_shared<GatedReader>();
  kesh::testing::StandInCollector col;
  Time at = FromUnixNano(1767139200123456000);
  std::atomic<int> lookups{0};
  std::atomic<bool> sessionsFail{false};
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(ExporterTest, AFirstStartSendsNoHistoryThenANewClaimArrivesAsASpan) {
  Events(10000, "claimed", "ses-c", R"({"attempt":1,"agent":"old"})");
  auto x = Exporter::Start(Context::Background(), Opts());
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(Cursor(), "10000\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("otlp-cursor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*x)->Pass(Context::Background());
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(col.Count(), 0u);

  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  EXPECT_EQ(Cursor(), "10001\n");
  const std::string text = col.Text(0);
  EXPECT_NE(text.find("name: \"invoke_agent builder\""), std::string::npos) << text;
  EXPECT_NE(text.find("kind: SPAN_KIND_INTERNAL"), std::string::npos) << text;
  EXPECT_NE(text.find("start_time_unix_nano: 1767139200123456000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("end_time_unix_nano: 1767139200123456000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("schema_url: \"https://opentelemetry.io/schemas/1.41.0\""), std::string::npos);
  const std::string resource = text.substr(0, text.find("scope_spans"));
  EXPECT_EQ(resource, R"(resource_spans {
  resource {
    attributes {
      key: "service.name"
      value {
        string_value: "kesh-daemon"
      }
    }
    attributes {
      key: "service.version"
      value {
        string_value: "1.2.3"
      }
    }
  }
  )");
  (*x)->Shutdown(Context::Background());
  EXPECT_EQ((*x)->Stats().Sent, 1u);
  EXPECT_EQ((*x)->Stats().Host, col.url().substr(7));
}

std::string Attrs(const record& r) {
  std::string out;
  for (const otlp::Attribute& a : r.attrs) {
    out += a.key + "=";
    if (const auto* s = std::get_if<std::string>(&a.value)) out += *s;
    else out += "#" + std::to_string(std::get<int64_t>(a.value));
    out += ";";
  }
  return out;
}

TEST(ExporterBuild, AttributesFollowTheEventTheSessionAndTheRepository) {
  Lookup lookup = [](const std::string& id) -> LookupAnswer {
    if (id == "asker") return {"conv-asker", "claude_code", true};
    if (id == "actor") return {"conv-actor", "codex", true};
    if (id == "ses") return {"ses_9", "codex", true};
    if (id == "empty") return {"", "codex", true};
    if (id == "lost") return {"conv-lost", "codex", false};
    return {};
  };
  auto E = [](std::string kind, std::string actor) {
    ExportEvent e;
    e.Kind = std::move(kind);
    e.Actor = std::move(actor);
    e.TaskID = "T-1";
    e.State = "active";
    return e;
  };
  struct Case {
    ExportEvent e;
    std::string name, attrs;
    bool noSession;
  };
  ExportEvent ruled = E("answered", "actor");
  ruled.Via = "rule";
  ruled.AskedBySession = "asker";
  ruled.Assignment = "builder";
  ExportEvent sorted = E("answered", "actor");
  sorted.Via = "sort";
  ExportEvent claimed = E("claimed", "ses");
  claimed.EventAgent = "builder";
  claimed.Attempt = 2;
  claimed.RepositoryKey = "remote:github.com/acme/app";
  ExportEvent userOrigin = E("failed", "empty");
  userOrigin.RepositoryKey = "remote:git@github.com:acme/app";
  ExportEvent lost = E("lease_expired", "lost");
  lost.RepositoryKey = "path:/home/me/app";
  const Case cases[] = {
      {ruled, "invoke_agent builder",
       "gen_ai.operation.name=invoke_agent;gen_ai.agent.name=builder;gen_ai.provider.name=anthropic;"
       "gen_ai.conversation.id=conv-asker;session.id=conv-asker;kesh.task.id=T-1;kesh.task.state=active;"
       "kesh.event=answered;kesh.outcome=answered_by_rule;",
       false},
      {sorted, "invoke_agent",
       "gen_ai.operation.name=invoke_agent;kesh.task.id=T-1;kesh.task.state=active;kesh.event=answered;",
       true},
      {claimed, "invoke_agent builder",
       "gen_ai.operation.name=invoke_agent;gen_ai.agent.name=builder;kesh.task.id=T-1;"
       "kesh.task.state=active;kesh.repository=github.com/acme/app;kesh.attempt=#2;kesh.event=claimed;",
       true},
      {userOrigin, "invoke_agent",
       "gen_ai.operation.name=invoke_agent;kesh.task.id=T-1;kesh.task.state=active;kesh.event=failed;"
       "kesh.outcome=failed;",
       true},
      {lost, "invoke_agent",
       "gen_ai.operation.name=invoke_agent;kesh.task.id=T-1;kesh.task.state=active;"
       "kesh.event=lease_expired;kesh.outcome=expired;",
       true},
  };
  for (const Case& c : cases) {
    record r = internal::build(lookup, c.e);
    EXPECT_EQ(r.name, c.name) << c.e.Kind;
    EXPECT_EQ(Attrs(r), c.attrs) << c.e.Kind;
    EXPECT_EQ(r.noSession, c.noSession) << c.e.Kind;
  }
}

TEST(ExporterBuild, OnlyPlainForgeOriginsAreSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"remote:github.com/acme/app", "github.com/acme/app"},
      {"remote:user@github.com/acme/app", ""},
      {"remote:github.com/acme/app?x=1", ""},
      {"remote:github.com/acme/app#f", ""},
      {"remote:github.com\\acme/app", ""},
      {"remote:github.com/acme/my app", ""},
      {"remote:github.com/acme/my\tapp", ""},
      {"remote:https://github.com/acme/app", ""},
      {"remote:/srv/git/app", ""},
      {"remote:localhost", ""},
      {"path:/home/me/app", ""},
      {"", ""},
  };
  for (const auto& [key, want] : cases) {
    ExportEvent e;
    e.RepositoryKey = key;
    EXPECT_EQ(internal::forgeRepository(e), want) << key;
  }
  const std::pair<std::string, std::string> outcomes[] = {
      {"app", "answered_by_person"}, {"cli", "answered_by_person"}, {"relay", "answered_by_person"},
      {"rule", "answered_by_rule"},  {"event", "answered_by_merge"}, {"sort", ""}, {"", ""}};
  for (const auto& [via, want] : outcomes) {
    ExportEvent e;
    e.Kind = "answered";
    e.Via = via;
    EXPECT_EQ(internal::outcome(e), want) << via;
  }
}

TEST_F(ExporterTest, ABookmarkAheadOfTheHistoryRestartsAndABadOneStopsTheStart) {
  Events(120, "heartbeat", "s", "{}");
  ASSERT_TRUE(internal::writeCursor(dir.Sub("otlp-cursor"), 500));
  {
    auto x = Exporter::Start(Context::Background(), Opts());
    ASSERT_TRUE(x) << x.error().text();
    EXPECT_EQ(Cursor(), "120\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{
                            "traces: the work database was replaced; the bookmark restarts at its newest event"});
  }
  for (const char* bad : {"-3\n", "abc", "", "12 13"}) {
    ASSERT_TRUE(atomicfile::Write(dir.Sub("otlp-cursor"), bad, 0600));
    auto x = Exporter::Start(Context::Background(), Opts());
    ASSERT_FALSE(x) << bad;
    EXPECT_TRUE(Is(x.error(), ErrCursorUnreadable)) << bad;
    EXPECT_EQ(Cursor(), bad);
  }
  ASSERT_TRUE(atomicfile::Write(dir.Sub("otlp-cursor"), " 7 \n", 0600));
  // A gRPC sender that cannot be built: a header HTTP/2 cannot carry.
  Options grpc = Opts();
  grpc.GRPC = true;
  grpc.Headers = {{"bad name", "v"}};
  auto x = Exporter::Start(Context::Background(), grpc);
  ASSERT_FALSE(x);
  EXPECT_TRUE(Is(x.error(), ErrSenderUnavailable));
  Options none = Opts();
  none.Sessions = nullptr;
  EXPECT_FALSE(Exporter::Start(Context::Background(), none));
}

TEST_F(ExporterTest, APassOfUnexportedEventsMovesOnlyTheBookmarkInMemory) {
  auto x = Exporter::Start(Context::Background(), Opts());
  ASSERT_TRUE(x) << x.error().text();
  struct stat before {};
  ASSERT_EQ(::stat(dir.Sub("otlp-cursor").c_str(), &before), 0);
  Events(256, "heartbeat", "s", "{}");
  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  std::this_thread::sleep_for(20ms);
  (*x)->Pass(Context::Background());
  struct stat after {};
  ASSERT_EQ(::stat(dir.Sub("otlp-cursor").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Cursor(), "0\n");
  EXPECT_EQ(lookups.load(), 0);
  (*x)->Pass(Context::Background());
  EXPECT_EQ(Cursor(), "257\n");
  EXPECT_EQ(lookups.load(), 1);
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  EXPECT_NE(col.Text(0).find("invoke_agent builder"), std::string::npos);
}

TEST_F(ExporterTest, ADownCollectorCountsFailuresAndLogsOnceAMinute) {
  col.status = 500;
  auto x = Exporter::Start(Context::Background(), Opts());
  ASSERT_TRUE(x) << x.error().text();
  Events(3, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  Events(2, "completed", "ses-c", "{}");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(2, 2 * kSecond));
  (*x)->Shutdown(Context::Background());
  EXPECT_EQ(col.Count(), 2u);  // nothing retried
  EXPECT_EQ((*x)->Stats().Failed, 5u);
  EXPECT_EQ((*x)->Stats().Sent, 0u);
  EXPECT_EQ(Logged(), std::vector<std::string>{"traces: 3 records failed to send"});
}

TEST_F(ExporterTest, AStalledCollectorDropsPastTheQueueAndShutdownKeepsItsDeadline) {
  col.hang = true;
  Options o = Opts();
  o.QueueCap = 4;
  o.SendBatch = 1;
  auto x = Exporter::Start(Context::Background(), o);
  ASSERT_TRUE(x) << x.error().text();
  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));  // the worker now waits on the collector
  Events(10, "completed", "ses-c", "{}");
  (*x)->Pass(Context::Background());
  EXPECT_EQ((*x)->Stats().Dropped, 6u);
  const auto t0 = std::chrono::steady_clock::now();
  (*x)->Shutdown(Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  col.hang = false;
}

TEST_F(ExporterTest, AnUnreadableSessionListPausesAndTheNextPassResumesWithTheSameEvents) {
  auto x = Exporter::Start(Context::Background(), Opts());
  ASSERT_TRUE(x) << x.error().text();
  Events(1, "answered", "app", R"({"request":1,"via":"rule"})");
  sessionsFail = true;
  (*x)->Pass(Context::Background());
  (*x)->Pass(Context::Background());
  EXPECT_EQ((*x)->Stats().Off, "traces paused: the session list could not be read");
  EXPECT_EQ(Cursor(), "0\n");
  sessionsFail = false;
  (*x)->Pass(Context::Background());
  EXPECT_EQ((*x)->Stats().Off, "");
  EXPECT_EQ(Logged(), (std::vector<std::string>{"traces paused: the session list could not be read",
                                                "traces: resumed"}));
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  const std::string text = col.Text(0);
  EXPECT_NE(text.find("string_value: \"answered_by_rule\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"conv-asker\""), std::string::npos) << text;
}

TEST_F(ExporterTest, ASecondPassReturnsAtOnceAndShutdownCancelsAWaitingPass) {
  auto x = Exporter::Start(Context::Background(), Opts());
  ASSERT_TRUE(x) << x.error().text();
  Events(2, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  std::atomic<bool> entered{false};
  reader->before = [&](const Context& ctx) -> Status {
    entered = true;
    ctx.Done().Wait();  // a database that never answers
    return ctx.Err();
  };
  std::thread first([&] { (*x)->Pass(Context::Background()); });
  while (!entered.load()) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  (*x)->Pass(Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
  (*x)->Shutdown(ctx);
  first.join();
  cancel();
  EXPECT_EQ(Cursor(), "0\n");
  EXPECT_EQ((*x)->Stats().Off, "");
}

}  // namespace
}  // namespace kesh::otelexport
