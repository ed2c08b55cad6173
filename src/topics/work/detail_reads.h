#pragma once
// The app's detail reads of the work board over the socket: one task's
// detail ("work_detail"), one plan in full ("plan_detail"), a plan's
// documents ("plan_documents") and one exploration ("exploration_detail").
// For each: its request and reply records, its check, failure replies and
// bound, and the kind the socket server runs it as, on the task detail lane
// or the plan lane (server/detail_reads.h). The work family declares them as
// its verb entries' reads; the answers are work_detail.h's, plan_request.h's
// and explorations_topic.h's. Beside them, the records of `kesh work`'s
// request for the board's extras ("work_board_extras").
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
#include "workbridge/board_extras.h"

namespace kesh::topics::work {

inline constexpr std::string_view kWorkDetailType = "work_detail";
inline constexpr std::string_view kPlanDetailType = "plan_detail";
inline constexpr std::string_view kPlanDocumentsType = "plan_documents";
inline constexpr std::string_view kExplorationDetailType = "exploration_detail";
// What `kesh work` shows beside the board (workbridge/board_extras.h), read
// from the daemon's own store so that the verb opens none: the verb's own
// request, which the app never sends, answered on the connection's reader
// (the family's verb entry, not a detail lane).
inline constexpr std::string_view kWorkBoardExtrasType = "work_board_extras";
inline constexpr std::string_view kWorkBoardExtrasResultType = "work_board_extras_result";

// The longest failure message a reply keeps: past it the reply becomes its
// kind's "too_large".
inline constexpr size_t kMaxDetailMessage = 4096;

// One kind's request and reply, as the app sends and reads them: the
// request names its subject (a task, a plan or an exploration) under the
// kind's own key; the reply echoes it, with the status, when it was read
// and the kind's payload. Spec gives the kind's keys, names, time form and
// payload type.
template <class Spec>
struct DetailRequest {
  std::string type;  // the kind's type
  std::string request_id;
  std::string subject;  // T-n, P-n or E-n
};

template <class Spec>
struct DetailResult {
  std::string type = std::string(Spec::kResultType);
  std::string request_id;
  std::string subject;
  // "ok", "invalid_request", "busy", "unavailable", "unsupported",
  // "not_found" or "too_large".
  std::string status;
  std::optional<Time> fetched_at;
  std::string message;
  typename Spec::Payload detail;
};

// The field tables of every kind's pair (KESH_JSON_RECORD for a template).
template <class Spec>
constexpr auto KeshJsonDescribe(const DetailRequest<Spec>*) {
  using KeshJsonSelf_ = DetailRequest<Spec>;
  return ::kesh::json::internal::MakeDescriptor(Spec::kRequestName,
      KESH_F(type, "type"),
      KESH_F(request_id, "request_id"),
      KESH_F(subject, Spec::kSubjectKey));
}
template <class Spec>
constexpr auto KeshJsonDescribe(const DetailResult<Spec>*) {
  using KeshJsonSelf_ = DetailResult<Spec>;
  return ::kesh::json::internal::MakeDescriptor(Spec::kResultName,
      KESH_F(type, "type"),
      KESH_F(request_id, "request_id"),
      KESH_F(subject, Spec::kSubjectKey),
      KESH_F(status, "status"),
      KESH_F(fetched_at, "fetched_at", Spec::kFetchedAt, json::kOmitEmpty),
      KESH_F(message, "message", json::kOmitEmpty),
      KESH_F(detail, Spec::kPayloadKey, json::kOmitEmpty));
}

// The four kinds' specs.
struct taskDetailSpec {
  static constexpr std::string_view kRequestName = "WorkDetailRequest", kResultName = "WorkDetailResult";
  static constexpr std::string_view kResultType = "work_detail_result", kSubjectKey = "task", kPayloadKey = "detail";
  static constexpr auto kFetchedAt = wire::kPreciseTime;
  using Payload = std::optional<kesh::work::Detail>;
};
struct planDetailSpec {
  static constexpr std::string_view kRequestName = "PlanDetailReq", kResultName = "PlanDetailResult";
  static constexpr std::string_view kResultType = "plan_detail_result", kSubjectKey = "plan", kPayloadKey = "detail";
  static constexpr auto kFetchedAt = wire::kTime;
  using Payload = std::optional<wire::PlanDetail>;
};
struct planDocumentsSpec {
  static constexpr std::string_view kRequestName = "PlanDocumentsReq", kResultName = "PlanDocumentsResult";
  static constexpr std::string_view kResultType = "plan_documents_result", kSubjectKey = "plan",
                                    kPayloadKey = "documents";
  static constexpr auto kFetchedAt = wire::kTime;
  using Payload = std::vector<wire::PlanDocument>;
};
struct explorationDetailSpec {
  static constexpr std::string_view kRequestName = "ExplorationDetailReq", kResultName = "ExplorationDetailResult";
  static constexpr std::string_view kResultType = "exploration_detail_result", kSubjectKey = "exploration",
                                    kPayloadKey = "detail";
  static constexpr auto kFetchedAt = wire::kTime;
  using Payload = std::optional<wire::ExplorationDetail>;
};

using WorkDetailRequest = DetailRequest<taskDetailSpec>;
using WorkDetailResult = DetailResult<taskDetailSpec>;
using PlanDetailReq = DetailRequest<planDetailSpec>;
using PlanDetailResult = DetailResult<planDetailSpec>;
using PlanDocumentsReq = DetailRequest<planDocumentsSpec>;
using PlanDocumentsResult = DetailResult<planDocumentsSpec>;
using ExplorationDetailReq = DetailRequest<explorationDetailSpec>;
using ExplorationDetailResult = DetailResult<explorationDetailSpec>;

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
template <class Rq, class Rs, Rs (*kFailure)(const Rq&, std::string_view, std::string), Rs (*kBound)(Rs)>
struct detailKind {
  using Req = Rq;
  using Res = Rs;
  static constexpr std::string_view kBusy = "busy", kLate = "unavailable";
  static bool Valid(const Req& r) { return work::Valid(r); }
  static std::string& Subject(Req& r) { return r.subject; }
  static std::string& Subject(Res& r) { return r.subject; }
  static Res Failure(const Req& r, std::string_view st, std::string m) { return kFailure(r, st, std::move(m)); }
  static Res Bounded(Res r) { return kBound(std::move(r)); }
};

// A task's detail, as the task detail lane runs it.
struct WorkDetailKind
    : detailKind<WorkDetailRequest, WorkDetailResult, WorkDetailFailure, BoundedWorkDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kTaskDetail;
  static constexpr std::string_view kResultType = taskDetailSpec::kResultType;
  static constexpr std::string_view kUnread = "the task detail request could not be read";
  static constexpr std::string_view kInvalid =
      "a detail read needs a request id (at most 128 bytes) and task id (at most 64 bytes)";
  static constexpr std::string_view kName = "task detail";
  static constexpr std::string_view kLateAfter = "the task detail read timed out; try Refresh";
};

// The three reads of a plan or an exploration, as the plan lane runs them.
struct PlanDetailKind : detailKind<PlanDetailReq, PlanDetailResult, PlanDetailFailure, BoundedPlanDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = planDetailSpec::kResultType;
  static constexpr std::string_view kUnread = "the plan detail request could not be read";
  static constexpr std::string_view kInvalid =
      "a plan detail read needs a request id (at most 128 bytes) and a plan id (P-n)";
  static constexpr std::string_view kName = "plan detail";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
};

struct PlanDocumentsKind
    : detailKind<PlanDocumentsReq, PlanDocumentsResult, PlanDocumentsFailure, BoundedPlanDocumentsResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = planDocumentsSpec::kResultType;
  static constexpr std::string_view kUnread = "the plan documents request could not be read";
  static constexpr std::string_view kInvalid =
      "a plan documents read needs a request id (at most 128 bytes) and a plan id (P-n)";
  static constexpr std::string_view kName = "plan documents";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
};

struct ExplorationDetailKind
    : detailKind<ExplorationDetailReq, ExplorationDetailResult, ExplorationDetailFailure,
                 BoundedExplorationDetailResult> {
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = explorationDetailSpec::kResultType;
  static constexpr std::string_view kUnread = "the exploration detail request could not be read";
  static constexpr std::string_view kInvalid =
      "an exploration detail read needs a request id (at most 128 bytes) and an exploration id (E-n)";
  static constexpr std::string_view kName = "exploration detail";
  static constexpr std::string_view kLateAfter = "the exploration read timed out; try again";
};

// The board's extras: the request names no subject, so the reply echoes
// only the request id.
struct WorkBoardExtrasRequest {
  std::string type = std::string(kWorkBoardExtrasType);
  std::string request_id;
};
KESH_JSON_RECORD(WorkBoardExtrasRequest, KESH_F(type, "type"), KESH_F(request_id, "request_id"));

struct WorkBoardExtrasResult {
  std::string type = std::string(kWorkBoardExtrasResultType);
  std::string request_id;
  // "ok", "invalid_request", "unavailable" or "too_large".
  std::string status;
  std::string message;
  std::optional<workbridge::BoardExtras> extras;
};
KESH_JSON_RECORD(WorkBoardExtrasResult, KESH_F(type, "type"), KESH_F(request_id, "request_id"),
                 KESH_F(status, "status"), KESH_F(message, "message", json::kOmitEmpty),
                 KESH_F(extras, "extras", json::kOmitEmpty));

// Its type and a request id of 1 to 128 bytes of valid UTF-8.
bool Valid(const WorkBoardExtrasRequest& r);
// A reply with this status and message, the request id echoed within its
// limit; a message over 4096 bytes becomes "too_large".
WorkBoardExtrasResult WorkBoardExtrasFailure(const WorkBoardExtrasRequest& r, std::string_view status,
                                             std::string message);
// Over the detail replies' bound (or not encodable): "too_large".
WorkBoardExtrasResult BoundedWorkBoardExtrasResult(WorkBoardExtrasResult r);

// The reply's message to a request that does not pass Valid.
inline constexpr std::string_view kWorkBoardExtrasInvalid =
    "a work board extras read needs a request id (at most 128 bytes)";

}  // namespace kesh::topics::work
