#pragma once
// Records the workspace requests share with the onboard and workspaces
// topics: one repository as a member of a workspace, suggestion or list, a
// workspace's GitHub issue-mirror setting, and the workspaces the system
// proposes (a suggestion, a set-up group). Plain data.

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

// A workspace the system proposes; `id` begins "sg:".
struct WorkspaceSuggestion {
  std::string id;
  std::string evidence;  // "team", "editor_file" or "single"
  std::string name;
  std::string sentence;
  std::vector<WorkspaceRepository> repositories;
  friend bool operator==(const WorkspaceSuggestion&, const WorkspaceSuggestion&) = default;
};
KESH_JSON_RECORD(WorkspaceSuggestion,
    KESH_F(id, "id"),
    KESH_F(evidence, "evidence"),
    KESH_F(name, "name"),
    KESH_F(sentence, "sentence"),
    KESH_F(repositories, "repositories"));

// One workspace proposed during set-up.
struct WorkspaceSetupGroup {
  std::string name;
  std::string evidence;  // as for a suggestion
  std::string sentence;
  std::vector<WorkspaceRepository> repositories;
  friend bool operator==(const WorkspaceSetupGroup&, const WorkspaceSetupGroup&) = default;
};
KESH_JSON_RECORD(WorkspaceSetupGroup,
    KESH_F(name, "name"),
    KESH_F(evidence, "evidence"),
    KESH_F(sentence, "sentence", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kAlwaysArray));

}  // namespace kesh::wire
