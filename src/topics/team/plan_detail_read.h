#pragma once
// A teammate's plan read over the socket ("team_plan_detail"): its request
// and reply records, its check, failure replies and bound, and the kind the
// socket server's plan lane runs it as (server/detail_reads.h). The team
// family declares it as its verb entry's read.
//
// Plain data and pure functions; safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "server/detail_reads.h"
#include "wire/plans/plan_details.h"

namespace kesh::topics::team {

struct TeamPlanDetailReq {
  std::string type;  // "team_plan_detail"
  std::string request_id;
  std::string row;  // login/machine/P-n
};
KESH_JSON_RECORD(TeamPlanDetailReq,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(row, "row"));

struct TeamPlanDetailResult {
  std::string type = "team_plan_detail_result";
  std::string request_id;
  std::string row;
  // "ok", "invalid_request", "busy", "unreachable", "not_on_a_team",
  // "too_large" or the runner's word.
  std::string status;
  std::string message;
  std::optional<wire::TeamPlanDetail> detail;
  std::optional<wire::TeamPlanBand> band;
};
KESH_JSON_RECORD(TeamPlanDetailResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(row, "row"),
    KESH_F(status, "status"),
    KESH_F(message, "message", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_F(band, "band", json::kOmitEmpty));

// Whether the request has its type, a request id of 1 to 128 bytes of valid
// UTF-8 and a row login/machine/P-n.
bool ValidTeamPlanDetail(const TeamPlanDetailReq& r);
// A reply with this status and message, echoing the request id and the row
// only within their limits (128 and 200 bytes of valid UTF-8).
TeamPlanDetailResult TeamPlanDetailFailure(const TeamPlanDetailReq& r, std::string_view status,
                                           std::string message);
// The reply as it may be sent: over the detail replies' bound (or not
// encodable) it becomes "too_large".
TeamPlanDetailResult BoundedTeamPlanDetailResult(TeamPlanDetailResult r);

// The read as the plan lane runs it.
struct TeamPlanDetailKind {
  using Req = TeamPlanDetailReq;
  using Res = TeamPlanDetailResult;
  static constexpr server::DetailLane kLane = server::DetailLane::kPlan;
  static constexpr std::string_view kResultType = "team_plan_detail_result";
  static constexpr std::string_view kUnread = "the teammate's plan request could not be read";
  static constexpr std::string_view kInvalid =
      "a teammate's plan request needs a request id (at most 128 bytes) and a row "
      "(login/machine/P-n)";
  static constexpr std::string_view kBusy = "busy", kLate = "unreachable", kName = "plan";
  static constexpr std::string_view kLateAfter = "the plan read timed out; try again";
  static bool Valid(const Req& r) { return ValidTeamPlanDetail(r); }
  static std::string& Subject(Req& r) { return r.row; }
  static std::string& Subject(Res& r) { return r.row; }
  static Res Failure(const Req& r, std::string_view st, std::string m) {
    return TeamPlanDetailFailure(r, st, std::move(m));
  }
  static Res Bounded(Res r) { return BoundedTeamPlanDetailResult(std::move(r)); }
};

}  // namespace kesh::topics::team
