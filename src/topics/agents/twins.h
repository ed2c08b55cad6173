#pragma once
// One agent, one row in the agents topic: a record whose sessions all work
// in the repository that declares an agent of the same name, kept under
// another id (an unscoped record, or one scoped before the repository's
// scope changed), is given joined with the declared record instead of as a
// second row beside it, "declared, 0 sessions". The stored ids are left as
// they are; only the rows join them, so every reader of the topic (the
// app, `kesh agents` and its --json) sees the one row.
//
// Pure over its arguments.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "wire/topics_sessions.h"

namespace kesh::topics::agents {

// The agent scopes of the folders an agent's sessions work in, by agent id.
// Asked only of a row that could join a declared one.
using SessionScopesFn = std::function<std::set<std::string>(const std::string& agent_id)>;

// A row with sessions joins the one declared row of the same name (letter
// case ignored), with no sessions of its own, whose id carries the single
// scope all the row's sessions share; the joined row keeps the sessions'
// id, state, counts and binding and takes the declaration's facts where it
// has none. Every other row stays as it is, in its place. Gives how many
// rows were joined away.
size_t JoinDeclaredTwins(std::vector<wire::Agent>& rows, const SessionScopesFn& scopes);

}  // namespace kesh::topics::agents
