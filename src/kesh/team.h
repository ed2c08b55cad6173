#pragma once
// `kesh team`: its first argument names the sub-verb. "serve" runs the team
// service with the arguments after it; the machine's own team sub-verbs are
// not built yet.

#include <string>
#include <vector>

namespace kesh::cli {

int runTeam(const std::vector<std::string>& args);

}  // namespace kesh::cli
