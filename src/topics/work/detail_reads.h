#pragma once
// The app's detail reads of the work board over the socket: one task's
// detail ("work_detail"), one plan in full ("plan_detail"), a plan's
// documents ("plan_documents") and one exploration ("exploration_detail").
// For each: its request and reply records, its check, failure replies and
// bound, and the kind the socket server runs it as, on the task detail lane
// or the plan lane (server/detail_reads.h). The work family declares them as
// its verb entries' reads; the answers are work_detail.h's, plan_request.h's
// and explorations_topic.h's.
//
// Plain data and pure functions; safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "server/detail_reads.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"
#include "wire/scalars.h"
#include "work/core/detail.h"

namespace kesh::topics::work {

inline constexpr std::string_view kWorkDetailType = "work_detail";
inline constexpr std::string_view kPlanDetailType = "plan_detail";
inline constexpr std::string_view kPlanDocumentsType = "plan_documents";
inline constexpr std::string_view kExplorationDetailType = "exploration_detail";

// The longest failure message a reply keeps: past it the reply becomes its
// kind's "too_large".
inline constexpr size_t kMaxDetailMessage = 4096;

struct WorkDetailRequest {
  std::string type;  // "work_detail"
  std::string request_id;
  std::string task;  // T-n
};
KESH_JSON_RECORD(WorkDetailRequest,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(task, "task"));

struct WorkDetailResult {
  std::string type = "work_detail_result";
  std::string request_id;
  std::string task;
  // "ok", "invalid_request", "busy", "unavailable", "unsupported",
  // "not_found" or "too_large".
  std::string status;
  std::optional<Time> fetched_at;
  std::string message;
  std::optional<kesh::work::Detail> detail;
};
KESH_JSON_RECORD(WorkDetailResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(task, "task"),
    KESH_F(status, "status"),
    KESH_F(fetched_at, "fetched_at", wire::kPreciseTime, json::kOmitEmpty),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

struct PlanDetailReq {
  std::string type;  // "plan_detail"
  std::string request_id;
  std::string plan;  // P-n
};
KESH_JSON_RECORD(PlanDetailReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"));

struct PlanDetailResult {
  std::string type = "plan_detail_result";
  std::string request_id;
  std::string plan;
  std::string status;
  std::optional<Time> fetched_at;
  std::string message;
  std::optional<wire::PlanDetail> detail;
};
KESH_JSON_RECORD(PlanDetailResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"),
    KESH_F(status, "status"),
    KESH_F(fetched_at, "fetched_at", wire::kTime, json::kOmitEmpty),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

struct PlanDocumentsReq {
  std::string type;  // "plan_documents"
  std::string request_id;
  std::string plan;
};
KESH_JSON_RECORD(PlanDocumentsReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"));

struct PlanDocumentsResult {
  std::string type = "plan_documents_result";
  std::string request_id;
  std::string plan;
  std::string status;
  std::optional<Time> fetched_at;
  std::string message;
  std::vector<wire::PlanDocument> documents;
};
KESH_JSON_RECORD(PlanDocumentsResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(plan, "plan"),
    KESH_F(status, "status"),
    KESH_F(fetched_at, "fetched_at", wire::kTime, json::kOmitEmpty),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(documents, "documents", json::kOmitEmpty));

struct ExplorationDetailReq {
  std::string type;  // "exploration_detail"
  std::string request_id;
  std::string exploration;  // E-n
};
KESH_JSON_RECORD(ExplorationDetailReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(exploration, "exploration"));

struct ExplorationDetailResult {
  std::string type = "exploration_detail_result";
  std::string request_id;
  std::string exploration;
  std::string status;
  std::optional<Time> fetched_at;
  std::string message;
  std::optional<wire::ExplorationDetail> detail;
};
KESH_JSON_RECORD(ExplorationDetailResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(exploration, "exploration"),
    KESH_F(status, "status"),
    KESH_F(fetched_at, "fetched_at", wire::kTime, json::kOmitEmpty),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

// Whether the request has its type, a request id of 1 to 128 bytes of valid
// UTF-8 and a subject of its form: a task id of 1 to 64 bytes of valid UTF-8
// without '/', '\', NUL, CR or LF; "P-" and 1 to 18 digits; "E-" and 1 to
// 18 digits.
bool Valid(const WorkDetailRequest& r);
bool Valid(const PlanDetailReq& r);
bool Valid(const PlanDocumentsReq& r);
bool Valid(const ExplorationDetailReq& r);

// A reply of the kind with this status and message, echoing the request id
// and subject only within their limits (a task's: 128 and 64 bytes, valid
// UTF-8 or not; the others': 128 and 32 bytes of valid UTF-8); a message
// over 4096 bytes becomes the kind's "too_large" reply.
WorkDetailResult WorkDetailFailure(const WorkDetailRequest& r, std::string_view status, std::string message);
PlanDetailResult PlanDetailFailure(const PlanDetailReq& r, std::string_view status, std::string message);
PlanDocumentsResult PlanDocumentsFailure(const PlanDocumentsReq& r, std::string_view status,
                                         std::string message);
ExplorationDetailResult ExplorationDetailFailure(const ExplorationDetailReq& r, std::string_view status,
                                                 std::string message);

// The reply as it may be sent: over the detail replies' bound (or not
// encodable) it becomes the kind's "too_large" failure. A task detail reply
// of status "ok" has its detail checked first; a failing check becomes the
// failure of the status the check's error maps to, with the error's text.
WorkDetailResult BoundedWorkDetailResult(WorkDetailResult r);
PlanDetailResult BoundedPlanDetailResult(PlanDetailResult r);
PlanDocumentsResult BoundedPlanDocumentsResult(PlanDocumentsResult r);
ExplorationDetailResult BoundedExplorationDetailResult(ExplorationDetailResult r);

// What the four kinds share: the request's check, its subject member (the
// task, plan or exploration the reply echoes), the failure reply and the
// bound, each the kind's own function.
template <class Rq, class Rs, std::string Rq::*kReqSubject, std::string Rs::*kResSubject,
          Rs (*kFailure)(const Rq&, std::string_view, std::string), Rs (*kBound)(Rs)>
struct detailKind {
  using Req = Rq;
  using Res = Rs;
  static constexpr std::string_view kBusy = "busy", kLate = "unavailable";
  static bool Valid(const Req& r) { return work::Valid(r); }
  static std::string& Subject(Req& r) { return r.*kReqSubject; }
  static std::string& Subject(Res& r) { return r.*kResSubject; }
  static Res Failure(const Req& r, std::string_view st, std::string m) { return kFailure(r, st, std::move(m)); }
  static Res Bounded(Res r) { return kBound(std::move(r)); }
};

// A task's detail, as the task detail lane runs it.
struct WorkDetailKind
    : detailKind<WorkDetailRequest, WorkDetailResult, &WorkDetailRequest::task, &WorkDetailResult::task,
                 WorkDetailFailure, BoundedWorkDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kTaskDetail;
  static constexpr std::string_view kResultType = "work_detail_result";
  static constexpr std::string_view kUnread = "the task detail request could not be read";
  static constexpr std::string_view kInvalid =
      "a detail read needs a request id (at most 128 bytes) and task id (at most 64 bytes)";
  static constexpr std::string_view kName = "task detail";
  static constexpr std::string_view kLateAfter = "the task detail read timed out; try Refresh";
};

// The three reads of a plan or an exploration, as the plan lane runs them.
struct PlanDetailKind : detailKind<PlanDetailReq, PlanDetailResult, &PlanDetailReq::plan, &PlanDetailResult::plan,
                                   PlanDetailFailure, BoundedPlanDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = "plan_detail_result";
  static constexpr std::string_view kUnread = "the plan detail request could not be read";
  static constexpr std::string_view kInvalid =
      "a plan detail read needs a request id (at most 128 bytes) and a plan id (P-n)";
  static constexpr std::string_view kName = "plan detail";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
};

struct PlanDocumentsKind
    : detailKind<PlanDocumentsReq, PlanDocumentsResult, &PlanDocumentsReq::plan, &PlanDocumentsResult::plan,
                 PlanDocumentsFailure, BoundedPlanDocumentsResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = "plan_documents_result";
  static constexpr std::string_view kUnread = "the plan documents request could not be read";
  static constexpr std::string_view kInvalid =
      "a plan documents read needs a request id (at most 128 bytes) and a plan id (P-n)";
  static constexpr std::string_view kName = "plan documents";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
};

struct ExplorationDetailKind
    : detailKind<ExplorationDetailReq, ExplorationDetailResult, &ExplorationDetailReq::exploration,
                 &ExplorationDetailResult::exploration, ExplorationDetailFailure, BoundedExplorationDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = "exploration_detail_result";
  static constexpr std::string_view kUnread = "the exploration detail request could not be read";
  static constexpr std::string_view kInvalid =
      "an exploration detail read needs a request id (at most 128 bytes) and an exploration id (E-n)";
  static constexpr std::string_view kName = "exploration detail";
  static constexpr std::string_view kLateAfter = "the exploration read timed out; try again";
};

}  // namespace kesh::topics::work
