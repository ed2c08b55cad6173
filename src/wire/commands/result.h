#pragma once
// What every command gives: the generic command result, the replies a team
// or workspace handler may give, and the reply line that echoes the
// request's id into a reply carrying Correlated. Plain data.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"
#include "wire/commands/team.h"
#include "wire/commands/workspace.h"

namespace kesh::wire {

// Every refusal while the daemon stops says this.
inline constexpr std::string_view kShuttingDown =
    "Kesh is shutting down, so this was not done. Send it again once Kesh is back.";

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
