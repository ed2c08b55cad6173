#pragma once
// The tool server's `plan` tool: the frame over this process's work store
// door, the caller resolved for each call, and the plan tool's action with
// the plan verb's readings bound in. Called on the server loop's thread.

#include "config/config.h"
#include "mcp/dispatch.h"

namespace kesh::cli {

// The handler of the `plan` row.
mcp::ToolHandler PlanToolHandler(const config::Config& cfg);

}  // namespace kesh::cli
