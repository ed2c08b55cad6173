#pragma once
// The `mcp` verb: the tool server one agent session starts, and the one
// explicit list of its ten tools.

#include <string>
#include <vector>

#include "mcp/dispatch.h"

namespace kesh::config {
struct Config;
}
namespace kesh::runtimes {
class Children;
}

namespace kesh::cli {

int RunMCP(const std::vector<std::string>& args);

// The ten tools in the order tools/list gives them.
std::vector<mcp::ToolRow> MCPTools(const config::Config& cfg);

// The children record of this tool server's model children; null outside
// `kesh mcp` or before it is installed.
runtimes::Children* MCPChildren();

}  // namespace kesh::cli
