#pragma once
// The tool server's `work` tool: the frame over this process's work store
// door, the caller resolved for each call, and the caller requirements
// checked before any action. Called on the server loop's thread.

#include "config/config.h"
#include "mcp/dispatch.h"

namespace kesh::cli {

// The handler of the `work` row.
mcp::ToolHandler WorkToolHandler(const config::Config& cfg);

// Points the work store the tool server opens at the owner's standing
// rules; called once, before any store opens.
void UseToolServerRules();

}  // namespace kesh::cli
