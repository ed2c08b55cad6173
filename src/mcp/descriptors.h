#pragma once
// The descriptors of the tool server's own seven tools: name, the
// description an agent reads before calling, and the JSON Schema of the
// arguments. Each call builds a fresh descriptor as JSON text.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::mcp {

// One property of a tool's input schema. A plain string unless kind says
// otherwise; choices make it an enum.
struct SchemaProp {
  enum Kind { kString, kStringList, kBoolean, kIntegerList, kObject, kObjectList };
  std::string name;
  std::string description;
  std::vector<std::string> choices;
  bool list = false;  // an array of strings (kStringList)
  Kind kind = kString;
  // An object's own properties, or the items' of a list of objects, with
  // the ones it requires; closed forbids any other key.
  std::vector<SchemaProp> properties = {};
  std::vector<std::string> required = {};
  bool closed = false;
};

// A tool's descriptor: name, description and an object input schema;
// required may be null.
std::string ToolDescriptor(std::string_view name, std::string_view description,
                           const std::vector<SchemaProp>& props, const std::vector<std::string>* required);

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
