#pragma once
// The server's own detail requests and their replies: one task's detail and
// an action on a repository's agent map (the families declare their reads
// of the plan lane: plan_reads.h). The daemon's callbacks
// (Server::OnWorkDetail, OnRepositoryMap) take the request and give the
// reply; the server sets each reply's type, request id and subject itself,
// so a callback need not fill them.
//
// Plain data; copy freely.

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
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
