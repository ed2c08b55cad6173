#pragma once
// The sentence pieces an agent's page shares with the builders of its
// instances: the reason of a page that works only through sub-agents.
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh::topics::work {

// Why a page works while only its n sub-agent sessions produce; the agent
// name as passed, untrimmed.
std::string subagentBecause(std::string_view agent, int64_t n);

}  // namespace kesh::topics::work
