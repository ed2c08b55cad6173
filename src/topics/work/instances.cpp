#include "topics/work/instances.h"

namespace kesh::topics::work {

std::string subagentBecause(std::string_view agent, int64_t n) {
  if (n == 1) return std::string(agent) + " is in a sub-agent session and it is producing";
  return std::string(agent) + " is in " + std::to_string(n) + " sub-agent sessions and they are producing";
}

}  // namespace kesh::topics::work
