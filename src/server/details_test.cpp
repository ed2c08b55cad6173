// The detail lanes through a real server and socket clients, with slow fake
// reads: a family's read on the task detail lane and on the plan lane, and
// the map request; and the map's checks and failure replies.

#include "server/details.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "server/detail_reads.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "wire/commands/result.h"
#include "work/core/detail.h"

namespace kesh::server {
namespace details_tests {
namespace {

using testing::SocketClient;

// A task detail that may be sent.
work::Detail SmallDetail() {
  work::Detail d;
  d.Task.ID = "T-1";
  d.Task.Title = work::detailText("Tidy the build", 14);
  d.Task.State = "ready";
  d.Task.Assignment = "builder";
  d.Task.CreatedAt = FromCivil(2026, 5, 2, 10, 0);
  d.Task.UpdatedAt = d.Task.CreatedAt;
  d.Blocking.Items.emplace();
  d.Artifacts.Items.emplace();
  d.Blockers.Items.emplace();
  d.Refs.Items.emplace();
  d.Paths.Items.emplace();
  d.Touched.Items.emplace();
  d.Attempts.Items.emplace();
  return d;
}

constexpr Duration kWait = 3 * kSecond;
constexpr Duration kQuiet = 150 * kMillisecond;

// Callbacks wait here until the test opens it or their context ends.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void Pass(const Context& ctx) {
    Signal::Subscription woken = ctx.Done().OnClose([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return open || ctx.IsDone(); });
  }
  bool AwaitEntered(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

struct Reply {
  std::string raw;
  json::Document doc;
  std::string Str(std::string_view key) const {
    return std::string(doc.root().Get(key).String().value_or("<absent>"));
  }
};

Reply Read(SocketClient& c) {
  std::optional<std::string> line = c.ReadLine(kWait);
  EXPECT_TRUE(line) << "no reply";
  Result<json::Document> doc = json::Document::Parse(line.value_or("{}"));
  EXPECT_TRUE(doc);
  return Reply{line.value_or(""), std::move(*doc)};
}

// The records and kind of a read a family declares on the task detail lane.
struct TaskReq {
  std::string type;
  std::string request_id;
  std::string task;
};
KESH_JSON_RECORD(TaskReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(task, "task"));

struct TaskRes {
  std::string type;
  std::string request_id;
  std::string task;
  std::string status;
  std::string message;
  std::optional<work::Detail> detail;
};
KESH_JSON_RECORD(TaskRes,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(task, "task"),
    KESH_F(status, "status"),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

struct TaskKind {
  using Req = TaskReq;
  using Res = TaskRes;
  static constexpr DetailLane kLane = DetailLane::kTaskDetail;
  static constexpr std::string_view kResultType = "declared_task_result";
  static constexpr std::string_view kUnread = "the task request could not be read";
  static constexpr std::string_view kInvalid = "a task read needs a task";
  static constexpr std::string_view kBusy = "busy", kLate = "unavailable", kName = "task detail";
  static constexpr std::string_view kLateAfter = "the task detail read timed out; try Refresh";
  static bool Valid(const Req& r) { return r.type == "declared_task" && !r.task.empty(); }
  static std::string& Subject(Req& r) { return r.task; }
  static std::string& Subject(Res& r) { return r.task; }
  static Res Failure(const Req& r, std::string_view st, std::string m) {
    return Res{.type = std::string(kResultType), .request_id = r.request_id, .task = r.task,
               .status = std::string(st), .message = std::move(m)};
  }
  static Res Bounded(Res r) { return r; }
};

std::string TaskLine(std::string_view id, std::string_view task = "T-1") {
  return R"({"type":"declared_task","request_id":")" + std::string(id) + R"(","task":")" +
         std::string(task) + R"("})";
}

// A server whose task detail read holds requests whose id starts with
// "hold" and answers the others at once.
struct TaskServer {
  // more: adds to the server before it starts.
  explicit TaskServer(Settings settings, const std::function<void(Served&)>& more = nullptr) : s(settings) {
    s.server().TakeRead("declared_task", DetailReadOf<TaskKind>([this](const Context& ctx, const TaskReq& r) {
      calls.fetch_add(1);
      if (r.request_id.starts_with("hold")) hold.Pass(ctx);
      return TaskRes{.status = "ok", .detail = SmallDetail()};
    }));
    if (more) more(s);
    s.Start();
  }
  Served s;
  Hold hold;
  std::atomic<int> calls{0};
};

Settings TaskPlaces(int waiting, int running) {
  Settings st = FastSettings();
  st.task_detail_places = {waiting, running};
  return st;
}

TEST(TaskDetail, TheNinthOnAConnectionIsRefusedAndItsPlaceComesBack) {
  TaskServer t(TaskPlaces(9, 1));
  SocketClient a = t.s.Connect();
  ASSERT_TRUE(a.Send(TaskLine("hold0")));
  ASSERT_TRUE(t.hold.AwaitEntered(1));
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(a.Send(TaskLine("w" + std::to_string(i))));
  ASSERT_TRUE(a.Send(TaskLine("w9")));
  Reply refused = Read(a);
  EXPECT_EQ(refused.Str("type"), "declared_task_result");
  EXPECT_EQ(refused.Str("request_id"), "w9");
  EXPECT_EQ(refused.Str("task"), "T-1");
  EXPECT_EQ(refused.Str("status"), "busy");
  EXPECT_EQ(refused.Str("message"),
            "this connection has too many task detail requests; try Refresh shortly");

  // Eight places wait on the first connection; the ninth came back, so
  // another connection still queues (and then finds no free reader).
  SocketClient b = t.s.Connect();
  ASSERT_TRUE(b.Send(TaskLine("b1")));
  Reply other = Read(b);
  EXPECT_EQ(other.Str("status"), "busy");
  EXPECT_EQ(other.Str("message"), "all task detail readers are busy; try Refresh shortly");

  t.hold.Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    Reply r = Read(a);
    EXPECT_EQ(r.Str("status"), "ok");
    EXPECT_EQ(r.doc.root().Get("detail").Get("task").Get("id").String().value_or(""), "T-1");
    ids.push_back(r.Str("request_id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"hold0", "w1", "w2", "w3", "w4", "w5", "w6", "w7",
                                           "w8"}));
  EXPECT_FALSE(a.ReadLine(kQuiet));
}

TEST(TaskDetail, TheSixtyFifthWaitingAcrossConnectionsIsRefused) {
  TaskServer t(TaskPlaces(64, 8));
  std::vector<SocketClient> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(t.s.Connect());
    ASSERT_TRUE(conns.back().Send(TaskLine("hold" + std::to_string(i))));
    ASSERT_TRUE(t.hold.AwaitEntered(i + 1));
    for (int j = 0; j < 8; ++j) ASSERT_TRUE(conns.back().Send(TaskLine("q" + std::to_string(j))));
    // The reader answers in order: its pong means all eight hold a place.
    ASSERT_TRUE(conns.back().Send(R"({"type":"ping"})"));
    ASSERT_TRUE(conns.back().ReadLine(kWait).value_or("").starts_with(R"({"type":"pong")"));
  }
  SocketClient late = t.s.Connect();
  ASSERT_TRUE(late.Send(TaskLine("x65")));
  Reply r = Read(late);
  EXPECT_EQ(r.Str("request_id"), "x65");
  EXPECT_EQ(r.Str("status"), "busy");
  EXPECT_EQ(r.Str("message"), "task detail requests are full; try Refresh shortly");

  t.hold.Open();
  for (SocketClient& c : conns) {
    for (int j = 0; j < 9; ++j) EXPECT_EQ(Read(c).Str("status"), "ok");
  }
}

// The records of a plan-lane read a family declares.
struct DeclaredReq {
  std::string type;
  std::string request_id;
  std::string plan;
};
KESH_JSON_RECORD(DeclaredReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"));

struct DeclaredRes {
  std::string type;
  std::string request_id;
  std::string plan;
  std::string status;
  std::string message;
};
KESH_JSON_RECORD(DeclaredRes,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"),
    KESH_F(status, "status"),
    KESH_F(message, "message", json::kOmitEmpty));

// A plan-lane read a family declares.
struct DeclaredPlanKind {
  using Req = DeclaredReq;
  using Res = DeclaredRes;
  static constexpr DetailLane kLane = DetailLane::kPlan;
  static constexpr std::string_view kResultType = "declared_plan_result";
  static constexpr std::string_view kUnread = "the declared plan request could not be read";
  static constexpr std::string_view kInvalid = "a declared plan read needs a plan";
  static constexpr std::string_view kBusy = "busy", kLate = "unreachable", kName = "declared plan";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
  static bool Valid(const Req& r) { return r.type == "declared_plan" && !r.plan.empty(); }
  static std::string& Subject(Req& r) { return r.plan; }
  static std::string& Subject(Res& r) { return r.plan; }
  static Res Failure(const Req& r, std::string_view st, std::string m) {
    return Res{.type = std::string(kResultType), .request_id = r.request_id, .plan = r.plan,
               .status = std::string(st), .message = std::move(m)};
  }
  static Res Bounded(Res r) {
    if (r.plan == "P-big") return Failure(Req{"declared_plan", r.request_id, r.plan}, "too_large", "bounded");
    return r;
  }
};

// The family's read becomes a read of the table the dispatcher serves: a
// line that does not decode or check is refused on the reader in the kind's
// words, an answer comes back with the kind's type, the request's id and
// subject and through the kind's bound, and a read that throws answers
// "unavailable".
TEST(DeclaredPlanRead, IsServedOnThePlanLaneInItsKindsWords) {
  Served s(FastSettings());
  s.server().TakeRead("declared_plan", DetailReadOf<DeclaredPlanKind>([](const Context&, const DeclaredReq& r) {
    if (r.plan == "P-throw") throw std::runtime_error("boom");
    return DeclaredRes{.type = "other", .request_id = "not echoed", .plan = "P-0", .status = "ok"};
  }));
  const verbs::Entry* e = s.server().verbs().Find("declared_plan");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, verbs::Kind::kRead);
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    std::string line, request_id, plan, status, message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"declared_plan","request_id":"a","plan":"P-1"})", "a", "P-1", "ok", "<absent>"},
      {R"({"type":"declared_plan","request_id":"b","plan":"P-big"})", "b", "P-big", "too_large", "bounded"},
      {R"({"type":"declared_plan","request_id":"c","plan":"P-throw"})", "c", "P-throw", "unavailable",
       "internal error"},
      {R"({"type":"declared_plan","request_id":"d","plan":""})", "d", "", "invalid_request",
       "a declared plan read needs a plan"},
      {R"({"type":"declared_plan","request_id":5})", "", "", "invalid_request",
       "the declared plan request could not be read"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    Reply r = Read(c);
    EXPECT_EQ(r.Str("type"), "declared_plan_result");
    EXPECT_EQ(r.Str("request_id"), tc.request_id);
    EXPECT_EQ(r.Str("plan"), tc.plan);
    EXPECT_EQ(r.Str("status"), tc.status);
    EXPECT_EQ(r.Str("message"), tc.message);
  }
}

TEST(DetailDeadline, AJobThatWaitedTooLongAnswersItsLateWordUncalled) {
  struct Case {
    std::string name;
    std::function<std::string(std::string_view id)> line;
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {"task detail", [](std::string_view id) { return TaskLine(id); }, "unavailable",
       "the task detail read timed out; try Refresh"},
      {"a family's plan read",
       [](std::string_view id) {
         return R"({"type":"declared_plan","request_id":")" + std::string(id) + R"(","plan":"P-3"})";
       },
       "unreachable", "the plan read timed out; try again"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings st = FastSettings();
    st.detail_deadline = 200 * kMillisecond;
    Served s(st);
    Hold hold;
    std::atomic<int> calls{0};
    s.server().TakeRead("declared_task", DetailReadOf<TaskKind>([&](const Context&, const TaskReq&) {
      calls.fetch_add(1);
      hold.Pass(Context::Background());
      return TaskRes{.status = "ok", .detail = SmallDetail()};
    }));
    s.server().TakeRead("declared_plan", DetailReadOf<DeclaredPlanKind>([&](const Context&, const DeclaredReq&) {
      calls.fetch_add(1);
      hold.Pass(Context::Background());
      return DeclaredRes{.status = "ok"};
    }));
    s.Start();
    SocketClient c = s.Connect();
    ASSERT_TRUE(c.Send(tc.line("first")));
    ASSERT_TRUE(hold.AwaitEntered(1));
    ASSERT_TRUE(c.Send(tc.line("second")));
    // Both deadlines (counted from queueing) pass while the first is held.
    std::this_thread::sleep_for(3 * st.detail_deadline);
    hold.Open();
    // The first was asked and then ran out of time; the second is never asked.
    for (std::string_view id : {"first", "second"}) {
      Reply r = Read(c);
      EXPECT_EQ(r.Str("request_id"), id);
      EXPECT_EQ(r.Str("status"), tc.status);
      EXPECT_EQ(r.Str("message"), tc.message);
    }
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(TaskDetail, AClosedConnectionGetsNoRepliesAndGivesEveryPlaceBack) {
  TaskServer t(TaskPlaces(9, 1));
  {
    SocketClient a = t.s.Connect();
    ASSERT_TRUE(a.Send(TaskLine("hold-a")));
    ASSERT_TRUE(t.hold.AwaitEntered(1));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.Send(TaskLine("qa" + std::to_string(i))));
    // Each line is taken by the reader before the close reaches it.
    ASSERT_TRUE(a.Send(R"({"type":"ping"})"));
    ASSERT_TRUE(a.ReadLine(kWait).value_or("").starts_with(R"({"type":"pong")"));
  }
  // The held read gives up with its connection's context; the queued jobs
  // end without asking.
  // Until then a probe is answered busy: probes wait on that, not on a
  // count of tries, which a busy machine used up before the places came back.
  SocketClient b = t.s.Connect();
  std::string status;
  const Time given_back = Now() + kWait;
  for (;;) {
    ASSERT_TRUE(b.Send(TaskLine("probe")));
    status = Read(b).Str("status");
    if (status != "busy" || Now() >= given_back) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(status, "ok");
  EXPECT_EQ(t.calls.load(), 2);
  // The closed connection's queued jobs end on its own worker, which may
  // still be giving places back when the probe is answered.
  Time until = Now() + kWait;
  while (t.s.server().TaskDetailPlacesWaiting() != 0 && Now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t.s.server().TaskDetailPlacesWaiting(), 0);

  // Every waiting place is free again: eight wait here and a ninth elsewhere.
  ASSERT_TRUE(b.Send(TaskLine("hold-b")));
  ASSERT_TRUE(t.hold.AwaitEntered(2));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(b.Send(TaskLine("qb" + std::to_string(i))));
  SocketClient c = t.s.Connect();
  ASSERT_TRUE(c.Send(TaskLine("c1")));
  EXPECT_EQ(Read(c).Str("message"), "all task detail readers are busy; try Refresh shortly");
  t.hold.Open();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Read(b).Str("status"), "ok");
}

TEST(DetailChecks, MapRefusalsOverTheSocket) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    std::string line;
    std::string want;  // the whole reply
  };
  const std::vector<Case> cases = {
      {R"({"type":"repository_map","request_id":"m1","repo_id":"r","action":"set_auto"})",
       R"({"type":"repository_map_result","request_id":"m1","repo_id":"r","status":)"
       R"("invalid_request","reason":"set_auto needs auto_refresh"})"},
      {R"({"type":"repository_map","request_id":"m2","repo_id":"r","action":"generate","path":"a"})",
       R"({"type":"repository_map_result","request_id":"m2","repo_id":"r","status":)"
       R"("invalid_request","reason":"path belongs to set_template and clear_template only"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    EXPECT_EQ(c.ReadLine(kWait).value_or(""), tc.want);
  }
}

// The map answers without its callback; a detail read no family declared
// is no type of this daemon's.
TEST(DetailCallbacks, UnsetCallbacksSayWhatThisDaemonDoesNotDo) {
  Served s;
  s.Start();
  SocketClient c = s.Connect();
  struct Case {
    std::string line, status, message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"repository_map","request_id":"f","repo_id":"r","action":"retry"})",
       "unsupported", "this daemon does not generate agent maps"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    ASSERT_TRUE(c.Send(tc.line));
    Reply r = Read(c);
    EXPECT_EQ(r.Str("status"), tc.status);
    std::string msg = r.Str("message");
    if (msg == "<absent>") msg = r.Str("reason");
    EXPECT_EQ(msg, tc.message);
  }
  for (std::string_view type : {"work_detail", "plan_detail", "plan_documents", "exploration_detail"}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(c.Send(R"({"type":")" + std::string(type) + R"(","request_id":"e","plan":"P-1"})"));
    Reply r = Read(c);
    EXPECT_EQ(r.Str("type"), "error");
    EXPECT_EQ(r.Str("error"), "unknown type " + std::string(type));
  }
}

// Each declared read runs on the lane its kind names: with every task
// detail reader held, a plan-lane read on the same connection is answered
// and another connection's task read finds no reader. A read of another type is not
// taken: the verb stays unknown, the map unset.
TEST(DetailCallbacks, AReadTakenFromAnEntryRunsOnItsLaneAndOneOfAnotherKindIsLeftUnset) {
  TaskServer t(TaskPlaces(8, 1), [](Served& s) {
    s.server().TakeRead("declared_plan", DetailReadOf<DeclaredPlanKind>([](const Context&, const DeclaredReq&) {
      return DeclaredRes{.status = "not_found", .message = "taken"};
    }));
    s.server().TakeRead("other_plan", std::function<DeclaredRes(const Context&, const DeclaredReq&)>());
    s.server().TakeRead("repository_map", 5);
    EXPECT_FALSE(s.server().verbs().Find("other_plan"));
    EXPECT_FALSE(s.server().OnRepositoryMap);
  });
  EXPECT_EQ(t.s.server().verbs().Find("declared_task")->kind, verbs::Kind::kRead);
  SocketClient c = t.s.Connect();
  ASSERT_TRUE(c.Send(TaskLine("hold1")));
  ASSERT_TRUE(t.hold.AwaitEntered(1));
  ASSERT_TRUE(c.Send(R"({"type":"declared_plan","request_id":"b","plan":"P-1"})"));
  Reply plan = Read(c);
  EXPECT_EQ(plan.Str("type"), "declared_plan_result");
  EXPECT_EQ(plan.Str("status"), "not_found");
  EXPECT_EQ(plan.Str("message"), "taken");
  // A connection's task reads queue behind each other: another's finds the
  // one reader held.
  SocketClient d = t.s.Connect();
  ASSERT_TRUE(d.Send(TaskLine("t2")));
  Reply busy = Read(d);
  EXPECT_EQ(busy.Str("request_id"), "t2");
  EXPECT_EQ(busy.Str("message"), "all task detail readers are busy; try Refresh shortly");
  ASSERT_TRUE(c.Send(R"({"type":"other_plan","request_id":"o","plan":"P-1"})"));
  EXPECT_EQ(Read(c).Str("error"), "unknown type other_plan");
  ASSERT_TRUE(c.Send(R"({"type":"repository_map","request_id":"m","repo_id":"r","action":"retry"})"));
  EXPECT_EQ(Read(c).Str("status"), "unsupported");
  t.hold.Open();
  Reply held = Read(c);
  EXPECT_EQ(held.Str("request_id"), "hold1");
  EXPECT_EQ(held.Str("status"), "ok");
}

TEST(RepositoryMap, AnAnswerGivenAfterTheDeadlineIsSentAsGiven) {
  Settings st = FastSettings();
  st.detail_deadline = 100 * kMillisecond;
  Served s(st);
  s.server().OnRepositoryMap = [](const Context& ctx, const RepositoryMapRequest& r) {
    ctx.Done().Wait();  // the action took effect, but only now
    return RepositoryMapAnswer{"ok", r.action == "generate" ? "generating" : ""};
  };
  s.Start();
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"repository_map","request_id":"m1","repo_id":"r1",)"
                     R"("action":"set_auto","auto_refresh":true})"));
  EXPECT_EQ(c.ReadLine(kWait).value_or(""),
            R"({"type":"repository_map_result","request_id":"m1","repo_id":"r1","status":"ok"})");
}

TEST(RepositoryMap, WhileStoppingItIsRefusedUnasked) {
  Served s;
  std::atomic<int> calls{0};
  s.server().OnRepositoryMap = [&](const Context&, const RepositoryMapRequest&) {
    calls.fetch_add(1);
    return RepositoryMapAnswer{"ok", ""};
  };
  s.server().TakeRead("declared_plan", DetailReadOf<DeclaredPlanKind>([](const Context&, const DeclaredReq&) {
    return DeclaredRes{.status = "ok"};
  }));
  s.Start();
  s.server().BeginShutdown();
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"repository_map","request_id":"m1","repo_id":"r1","action":"generate"})"));
  EXPECT_EQ(c.ReadLine(kWait).value_or(""),
            R"({"type":"repository_map_result","request_id":"m1","repo_id":"r1",)"
            R"("status":"unavailable","reason":")" +
                std::string(wire::kShuttingDown) + "\"}");
  // Reads are still answered.
  ASSERT_TRUE(c.Send(R"({"type":"declared_plan","request_id":"p","plan":"P-1"})"));
  EXPECT_EQ(Read(c).Str("status"), "ok");
  EXPECT_EQ(calls.load(), 0);
}

TEST(DetailChecks, MapRequestsFirstProblemWins) {
  EXPECT_EQ(RepositoryMapActions(),
            "action must be generate, retry, set_auto, set_template, clear_template, set_alias or "
            "clear_alias");
  auto req = [](std::string action) {
    RepositoryMapRequest r;
    r.request_id = "m";
    r.repo_id = "repo";
    r.action = std::move(action);
    return r;
  };
  struct Case {
    std::string name;
    RepositoryMapRequest r;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases;
  cases.push_back({"generate", req("generate"), ""});
  {
    RepositoryMapRequest r = req("frob");
    r.request_id = "";
    cases.push_back({"request id first", r, "request_id must be 1–128 bytes of valid UTF-8"});
  }
  {
    RepositoryMapRequest r = req("generate");
    r.repo_id = std::string(4097, 'r');
    cases.push_back({"repo id", r, "repo_id must be 1–4096 bytes of valid UTF-8"});
  }
  cases.push_back({"unknown action", req("frob"), RepositoryMapActions()});
  {
    RepositoryMapRequest r = req("retry");
    r.auto_refresh = false;
    cases.push_back({"auto_refresh elsewhere", r, "auto_refresh belongs to set_auto only"});
  }
  {
    RepositoryMapRequest r = req("set_template");
    r.alias = "a";
    cases.push_back({"alias elsewhere", r, "alias belongs to set_alias and clear_alias only"});
  }
  {
    RepositoryMapRequest r = req("clear_alias");
    r.alias = "a";
    r.agent = "b";
    cases.push_back({"agent elsewhere", r, "agent belongs to set_alias only"});
  }
  {
    RepositoryMapRequest r = req("set_auto");
    r.auto_refresh = false;
    cases.push_back({"set_auto off", r, ""});
  }
  cases.push_back({"template without path", req("clear_template"),
                   "clear_template needs a path of 1–4096 bytes of valid UTF-8"});
  {
    RepositoryMapRequest r = req("set_alias");
    r.alias = std::string(129, 'a');
    r.agent = "b";
    cases.push_back({"long alias", r, "set_alias needs an alias of 1–128 bytes of valid UTF-8"});
  }
  {
    RepositoryMapRequest r = req("set_alias");
    r.alias = "a";
    cases.push_back({"no agent", r, "set_alias needs an agent of 1–128 bytes of valid UTF-8"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Valid(c.r);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
}

TEST(DetailFailures, AMapFailureEchoesWithinItsLimitsAndKeepsItsReason) {
  const std::string long_msg(4097, 'm');
  RepositoryMapResult m =
      RepositoryMapFailure({.request_id = std::string(129, 'i'), .repo_id = "r"}, "busy", long_msg);
  EXPECT_EQ(m.request_id, "");
  EXPECT_EQ(m.repo_id, "r");
  EXPECT_EQ(m.reason, long_msg);
}

}  // namespace
}  // namespace details_tests
}  // namespace kesh::server
