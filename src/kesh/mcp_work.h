#pragma once
// The tool server's `work` tool: the frame over this process's work store
// door, the caller resolved for each call, and the caller requirements
// checked before any action. Called on the server loop's thread.

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "mcp/dispatch.h"
#include "mcp/work_frame.h"
#include "worktool/caller.h"

namespace kesh::work {
class SQLite;
}

namespace kesh::cli {

// The frame's door over this process's work store, with the caller resolved
// for the named door; only the action differs between the tools.
using StoreToolAction = std::function<mcp::ActionOutcome(const Context& ctx, work::SQLite& store,
                                                          const worktool::WorkCaller& caller,
                                                          std::string_view arguments)>;
mcp::WorkDoor<work::SQLite, worktool::WorkCaller> StoreToolDoor(const config::Config& cfg, std::string door,
                                                                StoreToolAction action);

// The handler of the `work` row.
mcp::ToolHandler WorkToolHandler(const config::Config& cfg);

// Points the work store the tool server opens at the owner's standing
// rules; called once, before any store opens.
void UseToolServerRules();

}  // namespace kesh::cli
