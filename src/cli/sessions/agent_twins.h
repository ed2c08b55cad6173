#pragma once
// One agent, one row in `kesh agents`: a record whose sessions all work in
// the repository that declares an agent of the same name, kept under
// another id (an unscoped record, or one scoped before the repository's
// scope changed), is listed joined with the declared record instead of as
// a second row beside it. The stored ids are left as they are; only the
// listing joins them.
//
// Pure over its arguments.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire/topics_sessions.h"

namespace kesh::cli {

// The rows as listed. scopes gives, by agent id, the agent scopes of the
// folders its sessions work in. A row with sessions joins the one declared
// row of the same name (letter case ignored) whose id carries the single
// scope all its sessions share; the joined row keeps the sessions' state,
// counts and binding and takes the declaration's facts where it has none.
// Every other row stays as it is, in its place.
std::vector<wire::Agent> JoinDeclaredTwins(const std::vector<wire::Agent>& rows,
                                           const std::map<std::string, std::set<std::string>>& scopes);

}  // namespace kesh::cli
