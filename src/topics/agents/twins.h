#pragma once
// One agent, one row in the agents topic: a record whose sessions all work
// in the repository that declares an agent of the same name, kept under
// another id (an unscoped record, or one scoped before the repository's
// scope changed), is the registry's twin of the declared record and is
// given joined with it instead of as a second row beside it. The stored ids
// are left as they are; only the rows join them, so every reader of the
// topic (the app, `kesh agents` and its --json, the health card's count)
// sees the one row.
//
// Pure over its arguments.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wire/topics_sessions.h"

namespace kesh::topics::agents {

// The agent scopes of the folders an agent's sessions work in, by agent id.
// Asked only of a row that could join a declared one.
using SessionScopesFn = std::function<std::set<std::string>(const std::string& agent_id)>;

// A joined record's id -> the id of the row it was joined into.
using JoinedIDs = std::map<std::string, std::string>;

// A row with sessions joins the one declared row of the same name (letter
// case ignored) whose id carries the single scope all the row's sessions
// share, the row not being declared in a repository itself. A declared row
// with no sessions of its own takes the twin's id, state and binding; one
// with sessions keeps its own id and takes the state of whichever row was
// seen last. Either way the sessions of both are counted once each, the
// model history is both rows', and the declaration's facts fill what the
// row lacks. Every other row stays as it is, in its place. Gives how many
// rows were joined away; joined, when given, is filled with the ids joined.
size_t JoinDeclaredTwins(std::vector<wire::Agent>& rows, const SessionScopesFn& scopes,
                         JoinedIDs* joined = nullptr);

}  // namespace kesh::topics::agents
