/*
 * Checks a request for a teammate's plan and builds the replies that carry no plan. It keeps no
 * state.
 */
#include "topics/team/plan_detail_read.h"

#include <utility>

#include "server/detail_reads.h"
#include "wire/team_sections.h"

namespace kesh::topics::team {

namespace {

constexpr size_t kMaxRowSubject = 200;
constexpr std::string_view kTeamPlanTooLarge = "the plan exceeds the supported size";

}  // namespace

bool ValidTeamPlanDetail(const TeamPlanDetailReq& r) {
  return r.type == "team_plan_detail" && server::ValidRequestID(r.request_id) &&
         wire::ValidTeamPlanRow(r.row);
}

TeamPlanDetailResult TeamPlanDetailFailure(const TeamPlanDetailReq& r, std::string_view status,
                                           std::string message) {
  TeamPlanDetailResult out;
  // An id or row outside its limit is not echoed, so a failure reply cannot grow with a bad
  // request.
  out.request_id = server::EchoWithin(r.request_id, server::kMaxRequestIDBytes);
  out.row = server::EchoWithin(r.row, kMaxRowSubject);
  out.status = std::string(status);
  out.message = std::move(message);
  return out;
}

TeamPlanDetailResult BoundedTeamPlanDetailResult(TeamPlanDetailResult r) {
  if (!server::OverDetailReadBound(json::Encode(r))) return r;
  // Only the id and row are carried over; dropping the detail and band is what brings the reply
  // back under the bound.
  return TeamPlanDetailFailure(TeamPlanDetailReq{"team_plan_detail", r.request_id, r.row},
                               "too_large", std::string(kTeamPlanTooLarge));
}

}  // namespace kesh::topics::team
