// The work board's detail reads as the socket's lanes run them: the checks,
// the refusals of a line, the failure replies and the reply bounds, over a
// task detail a real work store read.

#include "topics/work/detail_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "server/detail_reads.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::topics::work {
namespace {

// The line a read of the kind sends for the request line, the callback
// answering with what answer gives.
template <class K>
std::string Served(std::string_view line, std::function<typename K::Res()> answer) {
  // The callback ignores the decoded request, so what comes back depends only on the line's
  // checks, the canned answer and what the lane does to that answer.
  server::DetailRead read = server::DetailReadOf<K>([&](const Context&, const typename K::Req&) { return answer(); });
  // take yields one of two things: a job to run, when the line decodes and passes the kind's
  // check, or the refusal reply already encoded. A refused line never reaches the callback.
  std::variant<server::DetailReadJob, Result<std::string>> taken = read.take(line);
  if (auto* refused = std::get_if<Result<std::string>>(&taken)) return refused->value_or("<not encoded>");
  std::optional<Result<std::string>> sent = std::get<server::DetailReadJob>(taken).answer(
      Context::Background(), [] { return false; }, [] { return false; });
  return sent && *sent ? **sent : "<none>";
}

// A task detail that may be sent.
kesh::work::Detail SmallDetail() {
  kesh::work::Detail d;
  d.Task.ID = "T-1";
  // The number passed with the text is its own length, 14 bytes.
  d.Task.Title = kesh::work::detailText("Tidy the build", 14);
  d.Task.State = "ready";
  d.Task.Assignment = "builder";
  d.Task.CreatedAt = FromCivil(2026, 5, 2, 10, 0);
  d.Task.UpdatedAt = d.Task.CreatedAt;
  // Each emplace makes the list present but empty, which is a different state from an unset Items.
  d.Blocking.Items.emplace();
  d.Artifacts.Items.emplace();
  d.Blockers.Items.emplace();
  d.Refs.Items.emplace();
  d.Paths.Items.emplace();
  d.Touched.Items.emplace();
  d.Attempts.Items.emplace();
  return d;
}

TEST(DetailReads, IdsAndTypesTable) {
  // 64 and 65 bytes sit on either side of the length limit. The NUL row passes its length of 2
  // explicitly, because a string built from the bare literal would stop at the NUL and test plain
  // "T". "\xff" can't occur in valid UTF-8.
  for (const auto& [task, ok] : std::vector<std::pair<std::string, bool>>{
           {"T-1", true},
           {std::string(64, 't'), true},
           {std::string(65, 't'), false},
           {"", false},
           {"T/1", false},
           {"T\\1", false},
           {std::string("T\0", 2), false},
           {"T-1\r", false},
           {"T-1\n", false},
           {"T-\xff", false}}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(Valid(WorkDetailRequest{"work_detail", "r", task}), ok);
  }
  // Each of these breaks one thing in an otherwise valid request: an empty request id, a UTF-8
  // lead byte with no continuation byte, and another kind's type.
  EXPECT_FALSE(Valid(WorkDetailRequest{"work_detail", "", "T-1"}));
  EXPECT_FALSE(Valid(WorkDetailRequest{"work_detail", "\xc3", "T-1"}));
  EXPECT_FALSE(Valid(WorkDetailRequest{"plan_detail", "r", "T-1"}));

  struct Case {
    std::string plan;
    bool ok;
  };
  // The limit is on the count of digits: 18 pass and 19 fail, though 1234567890123456789 would
  // still fit a signed 64-bit integer. The prefix is case-sensitive and leading space is not
  // trimmed.
  for (const Case& c : std::vector<Case>{{"P-1", true},
                                         {"P-123456789012345678", true},
                                         {"P-1234567890123456789", false},
                                         {"P-", false},
                                         {"P-1a", false},
                                         {"p-1", false},
                                         {" P-1", false}}) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(Valid(PlanDetailReq{"plan_detail", "r", c.plan}), c.ok);
    EXPECT_EQ(Valid(PlanDocumentsReq{"plan_documents", "r", c.plan}), c.ok);
  }
  // The two plan requests have the same fields and the same subject form, so the type string is
  // all that tells them apart; each check has to compare it with its own kind's.
  EXPECT_FALSE(Valid(PlanDocumentsReq{"plan_detail", "r", "P-1"}));
  EXPECT_FALSE(Valid(PlanDetailReq{"work_detail", "r", "P-1"}));
  EXPECT_FALSE(Valid(PlanDetailReq{"plan_detail", std::string(129, 'i'), "P-1"}));
  EXPECT_FALSE(Valid(PlanDetailReq{"plan_detail", "\xc3", "P-1"}));
  EXPECT_TRUE(Valid(ExplorationDetailReq{"exploration_detail", "r", "E-7"}));
  EXPECT_FALSE(Valid(ExplorationDetailReq{"exploration_detail", "r", "P-7"}));
  EXPECT_FALSE(Valid(ExplorationDetailReq{"plan_detail", "r", "E-7"}));
}

TEST(DetailReads, FailuresEchoWithinTheirLimitsAndBoundTheirMessage) {
  // One byte over kMaxDetailMessage, the shortest message that turns a failure into "too_large".
  const std::string long_msg(4097, 'm');
  // The request id is exactly at its limit and is kept, while the subject is one byte over and is
  // dropped whole, not cut to 64. The long message also replaces the caller's status:
  // "unavailable" goes in and "too_large" comes out.
  WorkDetailResult w =
      WorkDetailFailure({"work_detail", std::string(128, 'i'), std::string(65, 't')}, "unavailable", long_msg);
  EXPECT_EQ(w.type, "work_detail_result");
  EXPECT_EQ(w.request_id.size(), 128u);
  EXPECT_EQ(w.subject, "");
  EXPECT_EQ(w.status, "too_large");
  EXPECT_EQ(w.message, "task details exceed the supported size; read the full task with kesh work show");
  EXPECT_EQ(WorkDetailFailure({"", std::string(129, 'i'), std::string(64, 't')}, "busy", "m").request_id, "");
  // Task details keep an id that is long enough even when it is not UTF-8.
  EXPECT_EQ(WorkDetailFailure({"", "\xff", "T"}, "busy", "m").request_id, "\xff");

  // Here a one-byte id is dropped for not being UTF-8, where the task kind above keeps the same
  // byte. The 33-byte subject is one over this kind's echo limit of 32.
  PlanDetailResult p = PlanDetailFailure({"", "\xff", std::string(33, '1')}, "busy", "m");
  EXPECT_EQ(p.type, "plan_detail_result");
  EXPECT_EQ(p.request_id, "");
  EXPECT_EQ(p.subject, "");
  EXPECT_EQ(p.status, "busy");
  EXPECT_EQ(p.message, "m");
  // All three values sit exactly on their limits and survive. The subject has no "P-" and would
  // fail Valid, so echoing depends on length and encoding, not on the id being well formed.
  PlanDetailResult kept = PlanDetailFailure({"", std::string(128, 'i'), std::string(32, '1')}, "busy",
                                            std::string(4096, 'm'));
  EXPECT_EQ(kept.request_id.size(), 128u);
  EXPECT_EQ(kept.subject.size(), 32u);
  EXPECT_EQ(kept.status, "busy");
  EXPECT_EQ(PlanDetailFailure({"", "r", "P-1"}, "x", long_msg).message,
            "the plan exceeds the supported size; read it with kesh plan show");
  PlanDocumentsResult d = PlanDocumentsFailure({"", "r", "P-1"}, "x", long_msg);
  EXPECT_EQ(d.status, "too_large");
  EXPECT_EQ(d.message, "the plan's documents exceed the supported size; read them with kesh plan show");
  EXPECT_EQ(ExplorationDetailFailure({"", "r", "E-1"}, "x", long_msg).message,
            "the exploration exceeds the supported size; read it with kesh explore show");
}

TEST(DetailReads, ALineThatDoesNotDecodeOrCheckIsRefusedInItsKindsWords) {
  const std::string id129(129, 'i');
  const std::string plan_msg = "a plan detail read needs a request id (at most 128 bytes) and a plan id (P-n)";
  const std::string task_msg = "a detail read needs a request id (at most 128 bytes) and task id (at most 64 bytes)";
  struct Case {
    std::string name;
    std::string sent;
    std::string want;  // the whole reply line, less its newline
  };
  // These answers carry status "ok" so that a callback reached by mistake would show in the
  // compared line instead of the expected "invalid_request".
  auto never = [] { return PlanDetailResult{.status = "ok"}; };
  auto no_task = [] { return WorkDetailResult{.status = "ok"}; };
  // A line that decodes but fails its check still echoes what fits: "P-1234567890123456789" has
  // one digit too many to be valid, but its 21 bytes are within the 32 allowed for an echo. A line
  // that does not decode echoes nothing, not even a field that was well formed, as the
  // plan_documents row shows with its "P-1". Whole lines are compared, so key order and omitted
  // empty fields are pinned too.
  const std::vector<Case> cases = {
      {"a task read's request id too long",
       Served<WorkDetailKind>(R"({"type":"work_detail","request_id":")" + id129 + R"(","task":"T-1"})", no_task),
       R"({"type":"work_detail_result","request_id":"","task":"T-1","status":"invalid_request",)"
       R"("message":")" + task_msg + "\"}"},
      {"a task id with a slash",
       Served<WorkDetailKind>(R"({"type":"work_detail","request_id":"r2","task":"T-1/x"})", no_task),
       R"({"type":"work_detail_result","request_id":"r2","task":"T-1/x","status":)"
       R"("invalid_request","message":")" + task_msg + "\"}"},
      {"a task line that does not decode", Served<WorkDetailKind>(R"({"type":"work_detail","task":5})", no_task),
       R"({"type":"work_detail_result","request_id":"","task":"","status":"invalid_request",)"
       R"("message":"the task detail request could not be read"})"},
      {"a plan id too long",
       Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":"r1","plan":"P-1234567890123456789"})", never),
       R"({"type":"plan_detail_result","request_id":"r1","plan":"P-1234567890123456789",)"
       R"("status":"invalid_request","message":")" + plan_msg + "\"}"},
      {"a request id too long",
       Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":")" + id129 + R"(","plan":"P-1"})", never),
       R"({"type":"plan_detail_result","request_id":"","plan":"P-1","status":"invalid_request",)"
       R"("message":")" + plan_msg + "\"}"},
      {"a line that does not decode",
       Served<PlanDocumentsKind>(R"({"type":"plan_documents","request_id":7,"plan":"P-1"})",
                                 [] { return PlanDocumentsResult{.status = "ok"}; }),
       R"({"type":"plan_documents_result","request_id":"","plan":"","status":"invalid_request",)"
       R"("message":"the plan documents request could not be read"})"},
      {"an exploration id of a plan",
       Served<ExplorationDetailKind>(R"({"type":"exploration_detail","request_id":"e","exploration":"P-1"})",
                                     [] { return ExplorationDetailResult{.status = "ok"}; }),
       R"({"type":"exploration_detail_result","request_id":"e","exploration":"P-1","status":"invalid_request",)"
       R"("message":"an exploration detail read needs a request id (at most 128 bytes) and an exploration )"
       R"x(id (E-n)"})x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.sent, tc.want + "\n");
  }
}

// A plan detail whose reply encodes to exactly n bytes.
PlanDetailResult PlanOfSize(size_t n) {
  PlanDetailResult r;
  r.request_id = "r1";
  r.subject = "P-1";
  r.status = "ok";
  r.detail.emplace();
  r.detail->goal = "x";
  // Measured with a goal of one 'x', so the field's key and quotes are already in base. Each
  // further 'x' encodes as one byte, hence the + 1: with a base of 100 and n of 150, the goal
  // becomes 51 characters, 50 more than before. n must not be below base, since the subtraction is
  // unsigned.
  size_t base = json::Encode(r).value().size();
  r.detail->goal = std::string(n - base + 1, 'x');
  return r;
}

TEST(DetailReads, AReplyOfExactlyTheBoundIsSentAndOneByteMoreIsTooLarge) {
  // The bound is written out as a number here, so changing it in the code under test makes this
  // test fail.
  constexpr size_t kBound = 1048576;
  for (size_t n : {kBound, kBound + 1}) {
    SCOPED_TRACE(n);
    // Confirms the helper's arithmetic first; otherwise a size that is off by one would look like
    // a wrong bound.
    ASSERT_EQ(json::Encode(PlanOfSize(n)).value().size(), n);
    std::string line = Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":"r1","plan":"P-1"})", [n] {
      PlanDetailResult r = PlanOfSize(n);
      // Blanking the three fields shortens the reply by 23 bytes (18 + 2 + 3). The lane therefore
      // has to fill them in before it measures: measured as returned, the reply of 1048577 bytes
      // would count as 1048554 and pass.
      r.request_id = "";  // the lane sets these
      r.subject = "";
      r.type = "";
      return r;
    });
    ASSERT_TRUE(line.ends_with("\n"));
    // The newline belongs to the line framing and not to the JSON, so it is taken off before
    // decoding.
    Result<PlanDetailResult> r = json::Decode<PlanDetailResult>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(r) << line.substr(0, 200);
    EXPECT_EQ(r->type, "plan_detail_result");
    EXPECT_EQ(r->request_id, "r1");
    EXPECT_EQ(r->subject, "P-1");
    if (n == kBound) {
      // The bound applies to the JSON alone, so the largest line sent is 1048577 bytes.
      EXPECT_EQ(line.size(), n + 1);  // and its newline
      EXPECT_EQ(r->status, "ok");
    } else {
      EXPECT_EQ(r->status, "too_large");
      EXPECT_EQ(r->message, "the plan exceeds the supported size; read it with kesh plan show");
      // The oversized payload has to go along with the status, or the failure reply would itself
      // be over the bound.
      EXPECT_FALSE(r->detail);
    }
  }
}

TEST(DetailReads, ATaskDetailIsCheckedThenMeasured) {
  // Status "ok" with no detail is a contradiction that the check must turn into a failure, keeping
  // the ids.
  WorkDetailResult none{.request_id = "r", .subject = "T-1", .status = "ok"};
  WorkDetailResult b = BoundedWorkDetailResult(none);
  EXPECT_EQ(b.status, "unavailable");
  EXPECT_EQ(b.message, "the detail reply contains no task");
  EXPECT_EQ(b.request_id, "r");

  WorkDetailResult big = none;
  // Within every bound of its own, yet the reply around it is over 1 MiB.
  big.detail = SmallDetail();
  // Measures the detail by itself, without the reply's type, ids and status around it.
  auto size = [&] { return json::Encode(*big.detail).value().size(); };
  // Adds documents while more than 4200 bytes remain, which leaves room for each 4000-byte label
  // and the JSON around it.
  while (size() + 4200 < kesh::work::kMaxDetailBytes) {
    big.detail->Documents.push_back(kesh::work::PlanDocument{.Label = std::string(4000, 'x')});
  }
  // The empty document goes in first so that its own JSON is counted when size() works out how
  // long the last label may be.
  big.detail->Documents.emplace_back();
  big.detail->Documents.back().Label = std::string(kesh::work::kMaxDetailBytes - size(), 'x');
  // Without this the next expectation could pass for the wrong reason: the detail must be
  // acceptable alone, so that only the surrounding reply pushes it over the bound.
  ASSERT_TRUE(kesh::work::ValidateDetail(&*big.detail));
  b = BoundedWorkDetailResult(big);
  EXPECT_EQ(b.status, "too_large");
  EXPECT_FALSE(b.detail);

  // A failure reply is not checked for a detail.
  WorkDetailResult nf{.request_id = "r", .subject = "T-1", .status = "not_found",
                      .message = "no such task"};
  EXPECT_EQ(BoundedWorkDetailResult(nf).status, "not_found");
}

TEST(DetailReads, ATaskTheStoreReadIsSentWhole) {
  // Declared before the store, so it is destroyed after it and the directory outlives the open
  // database.
  testing::TempDir dir;
  auto store = kesh::work::SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(store) << store.error().text();
  kesh::work::Draft draft;
  draft.Title = "Tidy the build";
  draft.Summary = "Builds will be quicker to read.";
  draft.Assignment = "builder";
  draft.Repository = "remote:github.com/acme/app";
  draft.BySession = "ses_filer";
  draft.IdempotencyKey = "k1";
  auto t = (*store)->Create(Context::Background(), draft);
  ASSERT_TRUE(t) << t.error().text();

  auto d = (*store)->ReadDetail(Context::Background(), t->ID);
  ASSERT_TRUE(d) << d.error().text();
  WorkDetailResult ok{.request_id = "r", .subject = t->ID, .status = "ok", .detail = *d};
  WorkDetailResult sent = BoundedWorkDetailResult(ok);
  EXPECT_EQ(sent.status, "ok");
  ASSERT_TRUE(sent.detail);
  // Checking and bounding must leave a detail that fits exactly as the store read it.
  EXPECT_EQ(*sent.detail, *d);
  const std::string line = json::Encode(sent).value();
  // Pins the payload's key and that the task, led by its id, comes first in the encoded detail.
  EXPECT_NE(line.find(R"("detail":{"task":{"id":")" + t->ID), std::string::npos) << line;

  // Only one task was created, so this id is absent. The store's error supplies both the status
  // and the message, and the bound must then pass the failure through unchanged.
  auto missing = (*store)->ReadDetail(Context::Background(), "T-99");
  ASSERT_FALSE(missing);
  WorkDetailRequest req{"work_detail", "r", "T-99"};
  WorkDetailResult nf = BoundedWorkDetailResult(
      WorkDetailFailure(req, kesh::work::DetailErrorStatus(missing.error()), missing.error().text()));
  EXPECT_EQ(nf.status, "not_found");
  EXPECT_EQ(nf.message, "no such task: T-99");
}

// The task detail lane sets the reply's type and ids and checks the detail
// an answer gives before it bounds it.
TEST(DetailReads, ATaskReadIsAnsweredInItsOwnIdsAndChecked) {
  const std::string line = R"({"type":"work_detail","request_id":"r7","task":"T-1"})";
  std::string sent = Served<WorkDetailKind>(line, [] {
    // The type and both ids are wrong on purpose; the reply must carry those of the request line
    // instead.
    return WorkDetailResult{.type = "other", .request_id = "x", .subject = "T-9", .status = "ok", .detail = SmallDetail()};
  });
  Result<WorkDetailResult> ok = json::Decode<WorkDetailResult>(std::string_view(sent).substr(0, sent.size() - 1));
  ASSERT_TRUE(ok) << sent;
  EXPECT_EQ(ok->type, "work_detail_result");
  EXPECT_EQ(ok->request_id, "r7");
  EXPECT_EQ(ok->subject, "T-1");
  EXPECT_EQ(ok->status, "ok");
  ASSERT_TRUE(ok->detail);
  EXPECT_EQ(ok->detail->Task.ID, "T-1");
  // The lane applies the kind's bound to whatever the callback returns, so an "ok" with no detail
  // is caught here as well, and under the request's ids.
  sent = Served<WorkDetailKind>(line, [] { return WorkDetailResult{.status = "ok"}; });
  EXPECT_EQ(sent, R"({"type":"work_detail_result","request_id":"r7","task":"T-1","status":"unavailable",)"
                  R"("message":"the detail reply contains no task"})" "\n");
  // Only the lane is read from these, so the null callback is never called.
  EXPECT_EQ(server::DetailReadOf<WorkDetailKind>(nullptr).lane, server::DetailLane::kTaskDetail);
  EXPECT_EQ(server::DetailReadOf<PlanDetailKind>(nullptr).lane, server::DetailLane::kPlan);
}

}  // namespace
}  // namespace kesh::topics::work
