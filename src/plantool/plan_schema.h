#pragma once
// The `plan` tool as the tool server lists it: its name, the description
// that carries the plan rules to the agent, and the JSON Schema of its
// arguments. Built afresh on each call, so the action, kind and size lists
// it names are always the current ones.

#include <string>

namespace kesh::plantool {

// The tool record as JSON text: name "plan", description, inputSchema.
std::string planToolSchema();

}  // namespace kesh::plantool
