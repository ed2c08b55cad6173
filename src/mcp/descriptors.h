#pragma once
// The descriptors of the tool server's own seven tools: name, the
// description an agent reads before calling, and the JSON Schema of the
// arguments. Each call builds a fresh descriptor as JSON text.

#include <string>
#include <string_view>

namespace kesh::mcp {

std::string IdentifyToolSchema();
std::string AnnounceToolSchema();
std::string StepToolSchema();
std::string VerdictToolSchema();
std::string ReplyToolSchema();
std::string FlowchartToolSchema();
std::string PinToolSchema();

// The sentence of a tool this build does not have yet.
std::string NotBuiltSentence(std::string_view tool);
// A tool whose own descriptor is not in this build: its name, the
// not-built sentence and an empty object schema.
std::string StandInToolSchema(std::string_view tool);

}  // namespace kesh::mcp
