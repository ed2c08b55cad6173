/*
 * Drives the trace exporter from stored events to received spans: tests write events into a SQLite
 * work database, call Pass and Shutdown by hand, and read what a collector inside the test process
 * got, as protobuf text. Pass queues records and moves the bookmark on the calling thread, while
 * the worker sends on its own, so tests wait for a request to arrive before they look at it and
 * read final counts after Shutdown. Most of them share a fixture holding the store, a reader that
 * can be made to block, the collector and the captured log. The tests of the builder functions
 * need none of that and check single events against expected text.
 */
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
#include "testing/process.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/questions.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::otelexport {
namespace {

using namespace std::chrono_literals;
using work::ExportEvent;

// The store's reader, with a hook run before each read of events.
struct GatedReader final : EventReader {
  // Set in SetUp once the store is open; both calls go through it, so no exporter can start before
  // that.
  std::shared_ptr<EventReader> inner;
  // Empty means no gate. It is read without a lock, so a test sets it while no pass is running.
  std::function<Status(const Context&)> before;
  Result<std::vector<ExportEvent>> EventsAfter(const Context& ctx, int64_t after, int limit) override {
    // The hook gets the pass's own context, so it can block until that pass is cancelled; an error
    // from it becomes the error of the read, and the store is not asked.
    if (before) KESH_TRY(before(ctx));
    return inner->EventsAfter(ctx, after, limit);
  }
  // Not gated: a hook that blocks holds up reads of events but not the look at the newest id.
  Result<int64_t> MaxEventID(const Context& ctx) override { return inner->MaxEventID(ctx); }
};

// The callbacks that Opts installs capture the fixture, so an exporter must not outlive it; the
// tests keep theirs in locals of the test body, which end first.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = work::SQLite::Open(dir.Sub("work.db"));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    reader->inner = std::make_shared<StoreReader<work::SQLite>>(*store);
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    // Events puts T-1 on each row it writes, so the spans of a test share this task's state,
    // repository and assignment.
    ASSERT_TRUE((*c)->Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                          "created_at, updated_at, repository_key) VALUES ('T-1', 't', 'builder', 'me', "
                          "'active', 'ses-a', ?, ?, 'remote:github.com/acme/app')",
                          work::stamp(Now()), work::stamp(Now())));
    // Events whose data says "request":1 point at this row, the first in a new table. Its asker
    // gives an answered event its session: the lookup turns "asker" into conv-asker, although the
    // event's actor is "app".
    ASSERT_TRUE((*c)->Run("INSERT INTO human_requests (task_id, question, asked_by_session, asked_at) "
                          "VALUES ('T-1', 'q', 'asker', ?)",
                          work::stamp(Now())));
  }

  // n events of one kind, in one statement.
  void Events(int n, const std::string& kind, const std::string& actor, const std::string& data) {
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    // The rows share one time and differ by id alone, which gives their order. n must be at least
    // 1: the recursion yields row 1 before it looks at n, so 0 would still write one event.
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
    // Short, so that a test waiting for a span gets it soon; tests that want all their spans in
    // one request raise this to an hour and let Shutdown send them.
    o.SendEvery = 100 * kMillisecond;
    o.Sessions = [this](const Context&) -> Result<Lookup> {
      // Counted before the failure check, so a lookup that fails counts too.
      ++lookups;
      if (sessionsFail.load()) return Fail(Code::kIoError, "registry unreadable");
      // ses-b answers with a native id starting with ses_, which the builder treats as no session
      // at all; any id not listed comes back with Found false.
      return Lookup([](const std::string& id) -> LookupAnswer {
        if (id == "asker") return {"conv-asker", "claude_code", true};
        if (id == "ses-b") return {"ses_123", "codex", true};
        if (id == "ses-c") return {"conv-c", "codex", true};
        return {};
      });
    };
    o.Logf = [this](std::string_view line) {
      // The worker logs failed sends from its own thread while the test may be reading, so both
      // sides take the lock and Logged hands out a copy.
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

  // Declared first and so destroyed last: the store still has work.db open in this folder until
  // its own destructor has run.
  kesh::testing::TempDir dir;
  std::unique_ptr<work::SQLite> store;
  std::shared_ptr<GatedReader> reader = std::make_shared<GatedReader>();
  kesh::testing::StandInCollector col;
  // A whole number of microseconds, ending in 000 nanoseconds. The spans are expected to carry
  // this exact number, so the stamp kept in the database may not round it any further.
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
  // Start writes the bookmark itself, before any pass: the newest id and a newline.
  EXPECT_EQ(Cursor(), "10000\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("otlp-cursor").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*x)->Pass(Context::Background());
  // That nothing is sent cannot be waited for, so this sleeps for more than two send intervals of
  // 100 ms; a span queued by the pass would have arrived by then.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(col.Count(), 0u);

  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  // The new row got id 10001, one past the old history, and is the only one the second pass had to
  // read.
  EXPECT_EQ(Cursor(), "10001\n");
  const std::string text = col.Text(0);
  EXPECT_NE(text.find("name: \"invoke_agent builder\""), std::string::npos) << text;
  EXPECT_NE(text.find("kind: SPAN_KIND_INTERNAL"), std::string::npos) << text;
  // Start and end are both the time of the event, not of the pass. The newline in the search text
  // ends the number, so one with more digits would not match.
  EXPECT_NE(text.find("start_time_unix_nano: 1767139200123456000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("end_time_unix_nano: 1767139200123456000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("schema_url: \"https://opentelemetry.io/schemas/1.41.0\""), std::string::npos);
  // Cuts the request before its spans, so that the exact comparison covers the resource alone and
  // fails if a further attribute, such as a host name, is added to it.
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
  // Read after the stop, because the collector can hold a request before the worker has had its
  // answer and counted the spans.
  EXPECT_EQ((*x)->Stats().Sent, 1u);
  EXPECT_EQ((*x)->Stats().Host, col.url().substr(7));
}

// Writes the attributes in the order they were added, so the tests pin the order as well as the
// values. An integer gets a "#", which tells attempt 2 ("#2") from the text "2"; a value of
// another type makes std::get throw and the test fail.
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
    // Two near misses that must both count as no session: "empty" is found but has no native id,
    // "lost" has an id but is not found.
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
  // An answer belongs to the session that asked, not to the one that acted: the expected id is
  // conv-asker, though the actor would resolve to conv-actor. The agent name falls back to the
  // assignment, as the event names no agent.
  ExportEvent ruled = E("answered", "actor");
  ruled.Via = "rule";
  ruled.AskedBySession = "asker";
  ruled.Assignment = "builder";
  // With no asking session the actor is still not used, so this record has no session. Via "sort"
  // gives no outcome either, and the attribute is left out rather than sent empty.
  ExportEvent sorted = E("answered", "actor");
  sorted.Via = "sort";
  // The lookup finds this session, but its native id ses_9 is not passed on, and the provider goes
  // with it. The repository loses its "remote:" prefix and the attempt stays an integer.
  ExportEvent claimed = E("claimed", "ses");
  claimed.EventAgent = "builder";
  claimed.Attempt = 2;
  claimed.RepositoryKey = "remote:github.com/acme/app";
  // The user part before the @ keeps the whole repository out of the span; it is not trimmed down
  // to the rest.
  ExportEvent userOrigin = E("failed", "empty");
  userOrigin.RepositoryKey = "remote:git@github.com:acme/app";
  // A local path is not sent as a repository, and the kind lease_expired becomes the outcome
  // "expired".
  ExportEvent lost = E("lease_expired", "lost");
  lost.RepositoryKey = "path:/home/me/app";
  // An event with no agent name keeps the bare span name "invoke_agent".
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
  // Just the first key passes. The others each break one condition: a user part, a query, a
  // fragment, a backslash, a space, a tab, a scheme, a path without a host, a host without a path,
  // a local checkout and no key at all. An empty result makes the builder leave the attribute out.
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
  // Three ways of answering count as a person. "sort" and an empty Via give no outcome, so such an
  // answer is exported without claiming who decided it.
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

// The value of each attribute of one span in protobuf's text form, by key,
// integers as "#n".
std::map<std::string, std::string> SpanAttrs(std::string_view span) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while ((at = span.find("key: \"", at)) != std::string_view::npos) {
    // Steps over the six characters of the search text, to the first letter of the key.
    at += 6;
    const std::string key(span.substr(at, span.find('"', at) - at));
    // Matches string_value and int_value alike, as the first value after the key is the key's own.
    const size_t value = span.find("_value: ", at);
    // Without this stop npos + 8 would wrap round to 7, and the value would be read from near the
    // start of the span.
    if (value == std::string_view::npos) break;
    std::string_view rest = span.substr(value + 8);
    rest = rest.substr(0, rest.find('\n'));
    // Takes off the two quotes but leaves escapes as they are: "claimed" with its quotes is nine
    // characters, of which seven are kept.
    out[key] = rest.starts_with("\"") ? std::string(rest.substr(1, rest.size() - 2)) : "#" + std::string(rest);
  }
  return out;
}

// Each span of a request in protobuf's text form: its name and attributes.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> Spans(const std::string& text) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
  size_t at = 0;
  // Relies on the indentation of the text form: a span opens at four spaces, and the first brace
  // back at four spaces closes it, since the braces of its attributes stand deeper.
  while ((at = text.find("\n    spans {", at)) != std::string::npos) {
    const size_t end = text.find("\n    }", at);
    const std::string_view span = std::string_view(text).substr(at, end - at);
    const size_t name = span.find("name: \"") + 7;
    out.emplace_back(std::string(span.substr(name, span.find('"', name) - name)), SpanAttrs(span));
    at = end;
  }
  return out;
}

// Events written by the work store's own verbs, as agents and the owner
// make them, reach the collector as one span each with the outcome and the
// session the table gives.
TEST(ExporterOverTheStoresVerbs, EachExportedKindBecomesOneSpan) {
  kesh::testing::TempDir dir;
  // The store's clock, moved by hand. The options hold it by reference, so it is declared before
  // the store and outlives it.
  Time now = FromCivil(2026, 12, 1, 9, 0);
  work::Options wo;
  wo.Now = [&] { return now; };
  wo.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
  wo.RuleFor = [&](const work::RuleFacts& f, work::Rule* r) {
    // Returning false means that no rule applies, so a question without this key stays open for a
    // person.
    if (f.RuleKey != "gate: open-pr") return false;
    r->ID = "R-7";
    r->Owner = "octo-owner";
    r->Facts = f;
    r->Answer = {"yes"};
    r->CreatedAt = now - kHour;
    return true;
  };
  // The judge ends a lease only on proof that its session ended.
  wo.Judge = true;
  wo.SessionVerdicts = [&](const std::vector<std::string>& ids) {
    std::map<std::string, work::Verdict> out;
    for (const std::string& id : ids)
      if (id == "ses_gone") out[id] = {"ended", "its process exited", "exit", now, {}};
    return out;
  };
  auto opened = work::SQLite::Open(dir.Sub("work.db"), std::move(wo));
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<work::SQLite> store = std::move(*opened);

  kesh::testing::StandInCollector col;
  std::atomic<int> lookups{0};
  Options o;
  o.Endpoint = col.url() + "/v1/traces";
  o.StateDir = dir.path();
  o.Reader = std::make_shared<StoreReader<work::SQLite>>(*store);
  o.Version = "1.2.3";
  o.SendEvery = kHour;
  o.Sessions = [&](const Context&) -> Result<Lookup> {
    ++lookups;
    return Lookup([](const std::string& id) -> LookupAnswer {
      if (id == "ses_asker") return {"conv-asker", "claude_code", true};
      if (id == "ses_cdx") return {"conv-cdx", "codex", true};
      // Found, but with an id starting with ses_, so its events are exported without a session.
      if (id == "ses_new") return {"ses_unbound", "codex", true};
      return {};
    });
  };
  // Started while the store has no events, which puts the bookmark at 0. Started after the verbs
  // below, it would take their events for old history and send none of them.
  auto x = Exporter::Start(Context::Background(), o);
  ASSERT_TRUE(x) << x.error().text();

  const Context bg = Context::Background();
  const std::string repo = "remote:github.com/octo/app";
  int filed = 0;
  auto file = [&](const std::string& by) {
    work::Draft d;
    d.Title = "Tidy the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = repo;
    d.BySession = by;
    d.Instruction = "file it";
    // A new key for each call, so that a second draft with the same text is a new task and not a
    // repeat of the first.
    d.IdempotencyKey = "key-" + std::to_string(++filed);
    auto t = store->Create(bg, d);
    // Checked without stopping: a gtest ASSERT needs a function that returns nothing, and this
    // lambda returns the id, empty on failure.
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  };
  auto claim = [&](const std::string& task, const std::string& session) {
    now += kMinute;
    work::ClaimReq r;
    r.Task = task;
    r.Repository = repo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(bg, r);
    // A failed ASSERT leaves this lambda only; the test goes on and fails again at its next step.
    ASSERT_TRUE(c) << c.error().text();
  };
  auto ask = [&](const std::string& task, bool ruled) {
    now += kMinute;
    work::AskReq r;
    r.Task = task;
    r.Session = "ses_asker";
    r.Question = ruled ? "Open the pull request now?" : "Which colour should it be?";
    if (ruled) {
      r.Kind = "one_of";
      r.Options = {{"yes", "Yes", "", ""}, {"no", "No", "", ""}};
      r.RuleKey = "gate: open-pr";
    }
    auto q = store->AskHuman(bg, r);
    ASSERT_TRUE(q) << q.error().text();
    // A ruled question comes back already answered, so one AskHuman call writes both the
    // asked_human and the answered event and no Answer call follows.
    EXPECT_EQ(q->Answered(), ruled);
  };

  // T1: filed, claimed, asked and answered in the app, asked again and
  // answered by a standing rule, handed off, then completed.
  const std::string t1 = file("ses_filer");
  claim(t1, "ses_asker");
  ask(t1, false);
  now += kMinute;
  auto answered = store->Answer(bg, {.Task = t1, .Answer = "blue", .Via = "app"});
  ASSERT_TRUE(answered) << answered.error().text();
  // A question ends the current attempt, so the task is claimed again after each one; that is why
  // the expected attempts run from 1 to 4.
  claim(t1, "ses_asker");
  ask(t1, true);
  claim(t1, "ses_asker");
  auto handed = store->Handoff(bg, {.Task = t1, .Session = "ses_asker", .Checkpoint = "docs/t1.md"});
  ASSERT_TRUE(handed) << handed.error().text();
  claim(t1, "ses_cdx");
  auto done = store->Complete(bg, {.Task = t1, .Session = "ses_cdx", .Note = "Done."});
  ASSERT_TRUE(done) << done.error().text();
  // T2: claimed by a session with no usable runtime id, and failed.
  const std::string t2 = file("ses_new");
  claim(t2, "ses_new");
  auto failedTask = store->Fail(bg, {.Task = t2, .Session = "ses_new", .Reason = "The build is broken."});
  ASSERT_TRUE(failedTask) << failedTask.error().text();
  // T3: its lease runs out after its session ended.
  const std::string t3 = file("ses_cdx");
  claim(t3, "ses_gone");
  // Takes the clock past the end of the lease. The verdict on ses_gone is needed as well, for time
  // alone does not end a lease here.
  now += 11 * kMinute;
  work::JudgeResult swept = store->ExpireSweep(bg, now);
  ASSERT_FALSE(swept.Err) << swept.Err->text();

  (*x)->Pass(bg);
  (*x)->Shutdown(bg);
  ASSERT_EQ(col.Count(), 1u);  // one send at the stop, the interval being an hour
  // One lookup serves the whole pass, though it exports seventeen events.
  EXPECT_EQ(lookups.load(), 1);
  std::vector<std::string> got;
  for (const auto& [name, a] : Spans(col.Text(0))) {
    // An absent attribute prints as "-", which sets it apart from one sent with an empty value.
    auto get = [&](const std::string& k) { return a.contains(k) ? a.at(k) : "-"; };
    got.push_back(name + " " + get("kesh.event") + " " + get("kesh.task.id") + " outcome=" + get("kesh.outcome") +
                  " session=" + get("session.id") + " provider=" + get("gen_ai.provider.name") +
                  " attempt=" + get("kesh.attempt") + " state=" + get("kesh.task.state") +
                  " repo=" + get("kesh.repository"));
  }
  // The state is the task's at the time of the pass, not of the event. The pass runs after all the
  // verbs, so even the first span of T1 says completed, and T3 is back to ready once its lease has
  // expired.
  const std::string s1 = " state=completed repo=github.com/octo/app";
  const std::string s2 = " state=failed repo=github.com/octo/app";
  const std::string s3 = " state=ready repo=github.com/octo/app";
  // In event id order, so task by task. Filing and answering belong to no attempt and show none,
  // and both answers carry the session of the asker.
  const std::vector<std::string> want = {
      "invoke_agent builder task_created " + t1 + " outcome=- session=- provider=- attempt=-" + s1,
      "invoke_agent builder claimed " + t1 + " outcome=- session=conv-asker provider=anthropic attempt=#1" + s1,
      "invoke_agent builder asked_human " + t1 + " outcome=- session=conv-asker provider=anthropic attempt=#1" + s1,
      "invoke_agent builder answered " + t1 +
          " outcome=answered_by_person session=conv-asker provider=anthropic attempt=-" + s1,
      "invoke_agent builder claimed " + t1 + " outcome=- session=conv-asker provider=anthropic attempt=#2" + s1,
      "invoke_agent builder asked_human " + t1 + " outcome=- session=conv-asker provider=anthropic attempt=#2" + s1,
      "invoke_agent builder answered " + t1 +
          " outcome=answered_by_rule session=conv-asker provider=anthropic attempt=-" + s1,
      "invoke_agent builder claimed " + t1 + " outcome=- session=conv-asker provider=anthropic attempt=#3" + s1,
      "invoke_agent builder handed_off " + t1 +
          " outcome=handed_off session=conv-asker provider=anthropic attempt=#3" + s1,
      "invoke_agent builder claimed " + t1 + " outcome=- session=conv-cdx provider=openai attempt=#4" + s1,
      "invoke_agent builder completed " + t1 + " outcome=completed session=conv-cdx provider=openai attempt=#4" + s1,
      "invoke_agent builder task_created " + t2 + " outcome=- session=- provider=- attempt=-" + s2,
      "invoke_agent builder claimed " + t2 + " outcome=- session=- provider=- attempt=#1" + s2,
      "invoke_agent builder failed " + t2 + " outcome=failed session=- provider=- attempt=#1" + s2,
      "invoke_agent builder task_created " + t3 + " outcome=- session=conv-cdx provider=openai attempt=-" + s3,
      "invoke_agent builder claimed " + t3 + " outcome=- session=- provider=- attempt=#1" + s3,
      "invoke_agent builder lease_expired " + t3 + " outcome=expired session=- provider=- attempt=#1" + s3,
  };
  EXPECT_EQ(got, want);
  const health::TraceStatus st = (*x)->Stats();
  EXPECT_EQ(st.Sent, want.size());
  EXPECT_EQ(st.Skipped, 0u);
  // The filing of T1, all three events of T2, and the claim and expiry of T3. The filing of T3 is
  // not among them, since ses_cdx resolves to conv-cdx.
  EXPECT_EQ(st.NoSession, 6u);
}

// A request's text form without what is random or said by one side alone:
// the ids, the trace flags the npm SDK adds, and the zero counts and empty
// status it writes out where the exporter leaves them absent (the same
// value in protobuf).
[[maybe_unused]] std::string Comparable(const std::string& text) {
  // The views point into the text, which must stay alive until the result has been built.
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (line.starts_with("trace_id:") || line.starts_with("span_id:") || line.starts_with("flags:")) continue;
    if (line == "12: 0" || line == "14: 0" || line == "dropped_attributes_count: 0") continue;
    // An empty status takes two lines, so both go or a stray brace would remain. A status with
    // content has something other than a brace on its second line and is kept.
    if (line == "status {" && i + 1 < lines.size() && TrimSpace(lines[i + 1]) == "}") {
      ++i;
      continue;
    }
    // Lines are matched trimmed but kept whole, so a difference in nesting still shows as a
    // difference in indentation.
    out.append(lines[i]).push_back('\n');
  }
  return out;
}

// The same events sent by the npm OpenTelemetry SDK through its OTLP/HTTP
// protobuf exporter decode to the same fields as the exporter's own request.
// Opt-in: configure with -DKESH_OTLP_NPM=ON (it needs node and npm).
TEST_F(ExporterTest, TheNpmExporterSendsTheSameSpanFields) {
#ifndef KESH_OTLP_NPM_DIR
  // In this case the rest of the body is not compiled and Comparable has no caller, hence its
  // maybe_unused.
  GTEST_SKIP() << "configure with -DKESH_OTLP_NPM=ON to compare with the npm OpenTelemetry exporter";
#else
  Events(1, "claimed", "ses-c", R"({"attempt":2,"agent":"builder"})");
  Events(1, "answered", "app", R"({"request":1,"via":"rule"})");
  Events(1, "failed", "ses-b", R"({"attempt":1})");
  Events(1, "task_created", "ses-c", R"({"assignment":"builder"})");
  // A bookmark at 0 makes the four events above count as new; without the file a first start would
  // set it to 4 and send nothing.
  ASSERT_TRUE(atomicfile::Write(dir.Sub("otlp-cursor"), "0\n", 0600));
  Options o = Opts();
  o.SendEvery = kHour;
  auto x = Exporter::Start(Context::Background(), o);
  ASSERT_TRUE(x) << x.error().text();
  (*x)->Pass(Context::Background());
  (*x)->Shutdown(Context::Background());
  ASSERT_EQ(col.Count(), 1u);

  // The spans as the exporter made them, for the npm SDK to make again.
  auto events = reader->EventsAfter(Context::Background(), 0, 10);
  ASSERT_TRUE(events) << events.error().text();
  // The records are built again by the same function the exporter uses, so the comparison tests
  // how they are encoded and not which attributes were chosen.
  Result<Lookup> lookup = o.Sessions(Context::Background());
  ASSERT_TRUE(lookup);
  std::string spans;
  // The JSON is put together without escaping. That holds for the values used here; an event whose
  // text has a quote or a backslash would break the file.
  for (const work::ExportEvent& e : *events) {
    const record r = internal::build(*lookup, e);
    std::string attrs;
    for (const otlp::Attribute& a : r.attrs) {
      if (!attrs.empty()) attrs += ",";
      attrs += "{\"key\":\"" + a.key + "\",";
      if (const auto* t = std::get_if<std::string>(&a.value)) attrs += "\"string\":\"" + *t + "\"}";
      else attrs += "\"int\":" + std::to_string(std::get<int64_t>(a.value)) + "}";
    }
    if (!spans.empty()) spans += ",";
    // Quoted, because 1767139200123456000 is above 2^53 and a JavaScript number would round it.
    const std::string ns = "\"" + std::to_string(UnixNano(r.at)) + "\"";
    spans += "{\"name\":\"" + r.name + "\",\"start_ns\":" + ns + ",\"end_ns\":" + ns + ",\"attrs\":[" + attrs + "]}";
  }
  const std::string file = dir.Sub("spans.json");
  kesh::testing::WriteFile(file, "{\"resource\":{\"service.name\":\"kesh-daemon\",\"service.version\":\"1.2.3\"},"
                                 "\"schema_url\":\"" + std::string(internal::kSchemaURL) + "\",\"scope\":\"" +
                                     std::string(internal::kScopeName) + "\",\"spans\":[" + spans + "]}");
  kesh::testing::ProgramResult r = kesh::testing::RunProgram(
      {KESH_NODE, KESH_OTLP_NPM_SCRIPT, file, col.url() + "/v1/traces"},
      {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), std::string("KESH_OTLP_NPM_DIR=") + KESH_OTLP_NPM_DIR});
  // Exit code 77 is taken to mean that the script cannot run here, which skips the test instead of
  // failing it.
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(col.Count(), 2u);
  const std::string ours = col.Text(0), theirs = col.Text(1);
  // Two texts that both lack the outcome would also compare equal, so its presence is checked
  // first.
  EXPECT_NE(ours.find("kesh.outcome"), std::string::npos) << ours;
  EXPECT_EQ(Comparable(ours), Comparable(theirs));
#endif
}

TEST_F(ExporterTest, ABookmarkAheadOfTheHistoryRestartsAndABadOneStopsTheStart) {
  Events(120, "heartbeat", "s", "{}");
  // Past the newest id, 120, which the database could not have reached if it were the one the
  // bookmark was written for. The heartbeats count for that id although their kind is not
  // exported.
  ASSERT_TRUE(internal::writeCursor(dir.Sub("otlp-cursor"), 500));
  {
    // The block ends this exporter before the file is overwritten below.
    auto x = Exporter::Start(Context::Background(), Opts());
    ASSERT_TRUE(x) << x.error().text();
    EXPECT_EQ(Cursor(), "120\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{
                            "traces: the work database was replaced; the bookmark restarts at its newest event"});
  }
  // A negative number, letters, an empty file and two numbers. An empty file is an error too, not
  // a first start, which would skip events without a word.
  for (const char* bad : {"-3\n", "abc", "", "12 13"}) {
    ASSERT_TRUE(atomicfile::Write(dir.Sub("otlp-cursor"), bad, 0600));
    auto x = Exporter::Start(Context::Background(), Opts());
    ASSERT_FALSE(x) << bad;
    EXPECT_TRUE(Is(x.error(), ErrCursorUnreadable)) << bad;
    // A refused start leaves the file as it found it.
    EXPECT_EQ(Cursor(), bad);
  }
  // Space around the number is accepted and 7 lies within the history, so the failure that follows
  // can come only from the sender.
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
  // Fills a whole default batch of 256, so that the claim, row 257, is left for the second pass.
  Events(256, "heartbeat", "s", "{}");
  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  // Lets the file clock move on, so that a rewrite by the pass would show as a new modification
  // time.
  std::this_thread::sleep_for(20ms);
  (*x)->Pass(Context::Background());
  struct stat after {};
  ASSERT_EQ(::stat(dir.Sub("otlp-cursor").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A write that replaces the file by renaming another over it gives a new inode, so this catches
  // a rewrite even if the times agree.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // In memory the bookmark is already at 256, as the second pass shows by reaching 257. Losing
  // that would cost no span: a restart reads the same unexported events again.
  EXPECT_EQ(Cursor(), "0\n");
  // With nothing to export the session list is not read.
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
  // Waiting here keeps the two sends apart, so that the first failure is logged with 3 records and
  // not 5.
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  Events(2, "completed", "ses-c", "{}");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(2, 2 * kSecond));
  (*x)->Shutdown(Context::Background());
  EXPECT_EQ(col.Count(), 2u);  // nothing retried
  // 3 from the first send and 2 from the second; a failed record is counted once and then given
  // up.
  EXPECT_EQ((*x)->Stats().Failed, 5u);
  EXPECT_EQ((*x)->Stats().Sent, 0u);
  // The second failure falls within the same minute, so it is counted without a line of its own,
  // and the stop adds none.
  EXPECT_EQ(Logged(), std::vector<std::string>{"traces: 3 records failed to send"});
}

TEST_F(ExporterTest, AStalledCollectorDropsPastTheQueueAndShutdownKeepsItsDeadline) {
  col.hang = true;
  Options o = Opts();
  // One record makes a full send, so the worker calls the collector at once and is stuck there
  // before the queue is filled.
  o.SendBatch = 1;
  auto x = Exporter::Start(Context::Background(), o);
  ASSERT_TRUE(x) << x.error().text();
  Events(1, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));  // the worker now waits on the collector
  // Six passes of at most 256 while it waits: 1,024 records queue, the
  // other 276 are dropped, and no pass waits for the worker.
  Events(1300, "completed", "ses-c", "{}");
  // Five passes read 256 events and the sixth the last 20. The first four fill the 1,024 places,
  // so the fifth loses 256 and the sixth 20.
  for (int i = 0; i < 6; ++i) (*x)->Pass(Context::Background());
  // The bookmark moves past dropped records too, so they are not read again later.
  EXPECT_EQ(Cursor(), "1301\n");
  EXPECT_EQ((*x)->Stats().Dropped, 276u);
  // The collector still holds the request and never answers: only the stop's
  // own deadline can end this call. How long it took is recorded, not judged,
  // since a loaded machine stretches the drain around the deadline.
  const auto t0 = std::chrono::steady_clock::now();
  (*x)->Shutdown(Context::Background());
  RecordProperty("shutdown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - t0)
                                                      .count()));
  // Still hanging when Shutdown returned, so no answer from the collector ended it.
  EXPECT_TRUE(col.hang);
  // The held send and the 1,024 queued records, emitted at the stop, failed.
  EXPECT_EQ((*x)->Stats().Failed, 1025u);
  EXPECT_EQ((*x)->Stats().Sent, 0u);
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
  // A pass that cannot look up sessions leaves the bookmark alone, so the next one reads the same
  // event again and nothing is lost.
  EXPECT_EQ(Cursor(), "0\n");
  sessionsFail = false;
  (*x)->Pass(Context::Background());
  EXPECT_EQ((*x)->Stats().Off, "");
  // Three passes but two lines: the second failure repeats the sentence already shown, and only a
  // change is logged.
  EXPECT_EQ(Logged(), (std::vector<std::string>{"traces paused: the session list could not be read",
                                                "traces: resumed"}));
  ASSERT_TRUE(col.WaitFor(1, 2 * kSecond));
  const std::string text = col.Text(0);
  EXPECT_NE(text.find("string_value: \"answered_by_rule\""), std::string::npos) << text;
  EXPECT_NE(text.find("string_value: \"conv-asker\""), std::string::npos) << text;
}

TEST_F(ExporterTest, ASecondPassReturnsAtOnceAndShutdownCancelsAWaitingPass) {
  Options o = Opts();
  o.SendEvery = kHour;  // the spans wait for the stop
  auto x = Exporter::Start(Context::Background(), o);
  ASSERT_TRUE(x) << x.error().text();
  Events(2, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  (*x)->Pass(Context::Background());
  // The file says 2 while both spans still wait in memory: the bookmark records that events were
  // queued, not that they were delivered.
  EXPECT_EQ(Cursor(), "2\n");
  Events(2, "claimed", "ses-c", R"({"attempt":1,"agent":"builder"})");
  std::atomic<bool> entered{false};
  reader->before = [&](const Context& ctx) -> Status {
    entered = true;
    // The test passes a background context, which never ends, so the wait is over only when the
    // exporter cancels the context it made for the pass.
    ctx.Done().Wait();  // a database that never answers
    return ctx.Err();
  };
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    (*x)->Pass(Context::Background());
    first_done = true;
  });
  while (!entered.load()) std::this_thread::sleep_for(1ms);
  // The first pass waits on the database until the stop cancels it, so a
  // second pass that returns now did not wait for it.
  (*x)->Pass(Context::Background());
  EXPECT_FALSE(first_done.load());
  // A collector that never answers: only the stop's deadline and its cancel
  // of the waiting pass can end this call (the time is recorded, not judged).
  col.hang = true;
  const auto t1 = std::chrono::steady_clock::now();
  (*x)->Shutdown(Context::Background());
  RecordProperty("shutdown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - t1)
                                                      .count()));
  // The flag is set after Pass returns, so the thread is joined before it is checked; the join
  // ends because the stop has cancelled the read.
  first.join();
  EXPECT_TRUE(first_done.load());
  col.hang = false;
  // Events 3 and 4 were never queued, so the bookmark stays before them and a later start would
  // read them.
  EXPECT_EQ(Cursor(), "2\n");
  // A read cut short by the stop does not count as trouble and sets no pause sentence.
  EXPECT_EQ((*x)->Stats().Off, "");
  // The two records of the first pass went out in the final send.
  ASSERT_EQ(col.Count(), 1u);
  const std::string text = col.Text(0);
  size_t spans = 0;
  // The step past each match keeps the search from finding the same span again.
  for (size_t at = 0; (at = text.find("\n    spans {", at)) != std::string::npos; ++at) ++spans;
  EXPECT_EQ(spans, 2u);
  // The request reached the collector but got no answer before the deadline, so its two spans
  // count as failed.
  EXPECT_EQ((*x)->Stats().Failed, 2u);
}

}  // namespace
}  // namespace kesh::otelexport
