#pragma once
// The `work` tool as the tool server lists it: its name, the protocol text
// an agent reads before calling, and the JSON Schema of its arguments.
// Built afresh on each call; nothing in it depends on the caller.

#include <string>

namespace kesh::worktool {

// The tool record as JSON text: name "work", description, inputSchema.
std::string workToolSchema();

}  // namespace kesh::worktool
