#pragma once
// The server's five detail requests and their replies: one task's detail,
// one plan in full, a plan's documents, one exploration, and an action on a
// repository's agent map (a family may declare more: plan_reads.h). The daemon's
// callbacks (Server::OnWorkDetail and the others) take the request and give
// the reply; the server sets each reply's type, request id and subject
// itself, so a callback need not fill them.
//
// Plain data; copy freely.

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"
#include "wire/scalars.h"
#include "work/core/detail.h"

namespace kesh::server {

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
  std::optional<work::Detail> detail;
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

struct RepositoryMapRequest {
  std::string type;  // "repository_map"
  std::string request_id;
  std::string repo_id;
  std::string action;
  std::optional<bool> auto_refresh;  // set_auto only
  std::string path;                  // set_template and clear_template only
  std::string alias;                 // set_alias and clear_alias only
  std::string agent;                 // set_alias only
};
KESH_JSON_RECORD(RepositoryMapRequest,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(repo_id, "repo_id"),
    KESH_F(action, "action"),
    KESH_F(auto_refresh, "auto_refresh", json::kOmitEmpty),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(alias, "alias", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty));

struct RepositoryMapResult {
  std::string type = "repository_map_result";
  std::string request_id;
  std::string repo_id;
  // "invalid_request", "busy", "unavailable", "unsupported" or the
  // callback's word.
  std::string status;
  std::string reason;
};
KESH_JSON_RECORD(RepositoryMapResult,
    KESH_F(type, "type"),
    KESH_F(request_id, "request_id"),
    KESH_F(repo_id, "repo_id"),
    KESH_F(status, "status"),
    KESH_F(reason, "reason", json::kOmitEmpty));

// What a map callback answers: its status word and reason.
struct RepositoryMapAnswer {
  std::string status;
  std::string reason;
};

}  // namespace kesh::server
