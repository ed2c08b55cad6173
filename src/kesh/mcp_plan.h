#pragma once
// The tool server's `plan` and `explore` tools: the frame over this
// process's work store door, the caller resolved for each call, and each
// tool's action (the plan tool's with the plan verb's readings bound in).
// Called on the server loop's thread.

#include "config/config.h"
#include "mcp/dispatch.h"

namespace kesh::cli {

// The handler of the `plan` row.
mcp::ToolHandler PlanToolHandler(const config::Config& cfg);
// The handler of the `explore` row.
mcp::ToolHandler ExploreToolHandler(const config::Config& cfg);

}  // namespace kesh::cli
