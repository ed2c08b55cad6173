#pragma once
// Records the workspace requests share with the onboard and workspaces
// topics: one repository as a member of a workspace, suggestion or list, and
// a workspace's GitHub issue-mirror setting. Plain data.

#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh::wire {

struct WorkspaceRepository {
  std::string id;  // "remote:<origin>" or "git:<path>"
  std::string name;
  bool open = false;
  bool not_here = false;
  std::string line2;
  std::string display;
  std::string path;
  std::string fact;
  std::string tag;
  std::vector<std::string> moves_here_from;
  friend bool operator==(const WorkspaceRepository&, const WorkspaceRepository&) = default;
};
KESH_JSON_RECORD(WorkspaceRepository,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(open, "open", json::kOmitEmpty),
    KESH_F(not_here, "not_here", json::kOmitEmpty),
    KESH_F(line2, "line2", json::kOmitEmpty),
    KESH_F(display, "display", json::kOmitEmpty),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(fact, "fact", json::kOmitEmpty),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(moves_here_from, "moves_here_from", json::kOmitEmpty));

struct WorkspaceMirror {
  std::string store;   // "github"
  std::string target;  // owner/name
  friend bool operator==(const WorkspaceMirror&, const WorkspaceMirror&) = default;
};
KESH_JSON_RECORD(WorkspaceMirror,
    KESH_F(store, "store"),
    KESH_F(target, "target"));

}  // namespace kesh::wire
