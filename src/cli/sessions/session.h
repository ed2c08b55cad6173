#pragma once
// `kesh session bind`: names the calling session as an agent, or makes it
// ad-hoc again.

#include <string>
#include <vector>

namespace kesh::cli {

// The words after "session bind".
int RunSessionBind(const std::vector<std::string>& args);

}  // namespace kesh::cli
