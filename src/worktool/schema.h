#pragma once
// The `work` tool as the tool server lists it: its name, the protocol text
// an agent reads before calling, and the JSON Schema of its arguments.
// Built afresh on each call; nothing in it depends on the caller.

#include <string>
#include <string_view>

namespace kesh::worktool {

// How a task's summary is written, word for word wherever a tool asks for
// one (the work tool's `summary`, the plan tool's `brief`).
extern const std::string_view kSummaryDescription;

// The tool record as JSON text: name "work", description, inputSchema.
std::string workToolSchema();

}  // namespace kesh::worktool
