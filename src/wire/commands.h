#pragma once
// The records of the command requests the app sends and of their replies:
// the ask, the team and workspace verbs, the folder and workspace checks,
// and the generic command result. Replies that carry Correlated get the
// request's id through ReplyLine. Plain data.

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

// --- ask -------------------------------------------------------------------

// A file that goes with a message: kind "attachment" for a copy to attach,
// any other kind for a file referred to in place.
struct AskRef {
  std::string kind;
  std::string path;
  std::string origin;
  friend bool operator==(const AskRef&, const AskRef&) = default;
};
KESH_JSON_RECORD(AskRef,
    KESH_F(kind, "kind"),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(origin, "origin", json::kOmitEmpty));

// The owner's message to an agent's live session.
struct Ask {
  std::string type = "ask";
  std::string agent;
  std::string agent_id;
  std::string mission;  // retired: a request naming only a mission is refused
  std::string text;
  std::string mode;  // "send" interrupts; any other word asks
  std::string session;
  std::vector<AskRef> refs;
  Correlated correlated;
};
KESH_JSON_RECORD(Ask,
    KESH_F(type, "type"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(text, "text"),
    KESH_F(mode, "mode"),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(refs, "refs", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct AskResult {
  std::string type = "ask_result";
  Time at;
  bool ok = false;
  std::string mission;
  std::string agent;
  std::string session;
  std::string agent_id;
  bool delivered = false;
  std::string receipt;
  std::string channel;
  std::string thread;
  std::string error;
  Correlated correlated;
};
KESH_JSON_RECORD(AskResult,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_F(ok, "ok"),
    KESH_F(mission, "mission"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(delivered, "delivered"),
    KESH_F(receipt, "receipt", json::kOmitEmpty),
    KESH_F(channel, "channel", json::kOmitEmpty),
    KESH_F(thread, "thread", json::kOmitEmpty),
    KESH_F(error, "error", json::kOmitEmpty),
    KESH_INLINE(correlated));

// --- team ------------------------------------------------------------------

// Every team verb; each reads the members it needs.
struct TeamRequest {
  std::string type;
  std::string mode;
  std::string team;
  std::string name;
  std::vector<std::string> repos;
  std::string remote;
  std::string login;
  std::string email;
  std::string code;
  std::string action;
  std::string row;
  std::optional<bool> hide;
  std::optional<bool> on;
  Correlated correlated;
};
KESH_JSON_RECORD(TeamRequest,
    KESH_F(type, "type"),
    KESH_F(mode, "mode", json::kOmitEmpty),
    KESH_F(team, "team", json::kOmitEmpty),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(repos, "repos", json::kOmitEmpty),
    KESH_F(remote, "remote", json::kOmitEmpty),
    KESH_F(login, "login", json::kOmitEmpty),
    KESH_F(email, "email", json::kOmitEmpty),
    KESH_F(code, "code", json::kOmitEmpty),
    KESH_F(action, "action", json::kOmitEmpty),
    KESH_F(row, "row", json::kOmitEmpty),
    KESH_F(hide, "hide", json::kOmitEmpty),
    KESH_F(on, "on", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct TeamRefused {
  std::string type = "team_refused";
  std::string request;  // the refused request's type
  std::string sentence;
  Correlated correlated;
  friend bool operator==(const TeamRefused&, const TeamRefused&) = default;
};
KESH_JSON_RECORD(TeamRefused,
    KESH_F(type, "type"),
    KESH_F(request, "request"),
    KESH_F(sentence, "sentence"),
    KESH_INLINE(correlated));

struct TeamInviteResult {
  std::string type = "invite_result";
  bool ok = false;
  std::string login;
  std::string sentence;
  Correlated correlated;
  friend bool operator==(const TeamInviteResult&, const TeamInviteResult&) = default;
};
KESH_JSON_RECORD(TeamInviteResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(login, "login"),
    KESH_F(sentence, "sentence"),
    KESH_INLINE(correlated));

// --- workspaces ------------------------------------------------------------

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

// --- generic ---------------------------------------------------------------

// The reply of a command with a request id whose action gave no record.
struct CommandResult {
  std::string type = "command_result";
  RequestID id;
  std::string verb;
  bool ok = false;
  std::vector<std::string> keys;
};
KESH_JSON_RECORD(CommandResult,
    KESH_F(type, "type"),
    KESH_F(id, "id"),
    KESH_F(verb, "verb"),
    KESH_F(ok, "ok"),
    KESH_F(keys, "keys", json::kOmitEmpty));

// What a team or workspace handler gives: nothing (done), or one record.
using VerbReply = std::variant<std::monostate, WorkspaceRefused, TeamRefused, TeamInviteResult,
                               WorkspaceApplied, FolderChecked, WorkspaceChecked>;
// What a folder or workspace check gives.
using CheckReply = std::variant<FolderChecked, WorkspaceChecked, WorkspaceRefused>;

// The reply line of a command (no line feed): a reply carrying Correlated
// gets the request's id when that id is not empty. Errors: the encoder's.
template <class T>
[[nodiscard]] Result<std::string> ReplyLine(T reply, const RequestID& id) {
  if constexpr (requires { reply.correlated.Echo(id); }) reply.correlated.Echo(id);
  return json::Encode(reply);
}

}  // namespace kesh::wire
