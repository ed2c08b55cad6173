#pragma once
// `kesh team`: its first argument names the sub-verb. "serve" runs the team
// service with the arguments after it; the others show and change this
// machine's teams through a team runner of their own over the state folder
// (team.json and the daemon's team-cache.json). Exit codes: 0 done, 1 a
// failure (one line on standard error), 2 a usage error.

#include <string>
#include <vector>

namespace kesh::cli {

int RunTeam(const std::vector<std::string>& args);

}  // namespace kesh::cli
