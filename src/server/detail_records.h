#pragma once
// The server's own detail request, an action on a repository's agent map,
// and its reply (the families declare their detail reads: detail_reads.h).
// The daemon's callback (Server::OnRepositoryMap) takes the request and
// gives its answer.
//
// Plain data; copy freely.

#include <optional>
#include <string>

#include "base/json_record.h"

namespace kesh::server {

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
