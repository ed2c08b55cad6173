#pragma once
// The workspace verbs and the folder and workspace checks: their request
// and replies. Plain data.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"
#include "wire/workspace_rows.h"

namespace kesh::wire {

struct WorkspaceApplyEntry {
  std::string key;  // empty for a new workspace
  std::string name;
  std::vector<std::string> repositories;
  std::string pick;
  friend bool operator==(const WorkspaceApplyEntry&, const WorkspaceApplyEntry&) = default;
};
KESH_JSON_RECORD(WorkspaceApplyEntry,
    KESH_F(key, "key", json::kOmitEmpty),
    KESH_F(name, "name"),
    KESH_F(repositories, "repositories"),
    KESH_F(pick, "pick", json::kOmitEmpty));

struct WorkspaceAddedFolder {
  std::string id;  // the repository id
  std::string path;
  friend bool operator==(const WorkspaceAddedFolder&, const WorkspaceAddedFolder&) = default;
};
KESH_JSON_RECORD(WorkspaceAddedFolder,
    KESH_F(id, "id"),
    KESH_F(path, "path"));

// Every workspace verb and the folder check. `id` is the request id, except
// for "suggestion_dismiss", where it names the suggestion.
struct WorkspaceRequest {
  std::string type;
  std::string store;
  std::string target;
  std::string key;
  std::string name;
  std::vector<std::string> repositories;
  std::optional<WorkspaceMirror> mirror;
  std::string repository;
  RequestID id;
  std::vector<WorkspaceApplyEntry> workspaces;
  std::vector<std::string> remove;
  std::vector<WorkspaceAddedFolder> added;
  bool check = false;
  bool picks = false;
  std::string path;
};
KESH_JSON_RECORD(WorkspaceRequest,
    KESH_F(type, "type"),
    KESH_F(store, "store", json::kOmitEmpty),
    KESH_F(target, "target", json::kOmitEmpty),
    KESH_F(key, "key", json::kOmitEmpty),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(mirror, "mirror", json::kOmitEmpty),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(id, "id", json::kOmitEmpty),
    KESH_F(workspaces, "workspaces", json::kOmitEmpty),
    KESH_F(remove, "remove", json::kOmitEmpty),
    KESH_F(added, "added", json::kOmitEmpty),
    KESH_F(check, "check", json::kOmitEmpty),
    KESH_F(picks, "picks", json::kOmitEmpty),
    KESH_F(path, "path", json::kOmitEmpty));

struct WorkspaceRefusal {
  std::string in;  // which list of the request
  int64_t index = 0;
  std::string kind;
  std::string sentence;
  friend bool operator==(const WorkspaceRefusal&, const WorkspaceRefusal&) = default;
};
KESH_JSON_RECORD(WorkspaceRefusal,
    KESH_F(in, "in"),
    KESH_F(index, "index"),
    KESH_F(kind, "kind"),
    KESH_F(sentence, "sentence"));

struct WorkspacePick {
  std::string in;
  int64_t index = 0;
  std::string id;  // the repository picked
  std::string reason;
  std::string path;
  friend bool operator==(const WorkspacePick&, const WorkspacePick&) = default;
};
KESH_JSON_RECORD(WorkspacePick,
    KESH_F(in, "in"),
    KESH_F(index, "index"),
    KESH_F(id, "id"),
    KESH_F(reason, "reason"),
    KESH_F(path, "path", json::kOmitEmpty));

// The answer to a checked "workspace_apply": what applying would refuse.
struct WorkspaceChecked {
  std::string type = "workspace_checked";
  std::vector<WorkspaceRefusal> refusals;  // always written, [] when none
  std::string sentence;
  std::vector<WorkspacePick> picks;
  std::string receipt;
  Correlated correlated;
  friend bool operator==(const WorkspaceChecked&, const WorkspaceChecked&) = default;
};
KESH_JSON_RECORD(WorkspaceChecked,
    KESH_F(type, "type"),
    KESH_F(refusals, "refusals", json::kAlwaysArray),
    KESH_F(sentence, "sentence", json::kOmitEmpty),
    KESH_F(picks, "picks", json::kOmitEmpty),
    KESH_F(receipt, "receipt", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct WorkspaceRefused {
  std::string type = "workspace_refused";
  std::string request;  // the request's type
  std::string sentence;
  std::vector<WorkspaceRefusal> refusals;
  Correlated correlated;
  friend bool operator==(const WorkspaceRefused&, const WorkspaceRefused&) = default;
};
KESH_JSON_RECORD(WorkspaceRefused,
    KESH_F(type, "type"),
    KESH_F(request, "request"),
    KESH_F(sentence, "sentence"),
    KESH_F(refusals, "refusals", json::kOmitEmpty),
    KESH_INLINE(correlated));

// The answer to "folder_check".
struct FolderChecked {
  std::string type = "folder_checked";
  bool ok = false;  // a git checkout the system can use
  std::string sentence;
  std::optional<WorkspaceRepository> repository;
  Correlated correlated;
  friend bool operator==(const FolderChecked&, const FolderChecked&) = default;
};
KESH_JSON_RECORD(FolderChecked,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(sentence, "sentence"),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_INLINE(correlated));

// An applied "workspace_apply": the keys of the workspaces it saved. Never
// written itself; the server answers it as a CommandResult with these keys.
struct WorkspaceApplied {
  std::vector<std::string> keys;
  friend bool operator==(const WorkspaceApplied&, const WorkspaceApplied&) = default;
};

}  // namespace kesh::wire
