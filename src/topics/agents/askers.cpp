/*
 * Collects the ids in an ordered set, so a session with several open questions, even under
 * different agents, appears only once.
 */
#include "topics/agents/askers.h"

namespace kesh::topics::agents {

std::set<std::string, std::less<>> questionAskers(const wire::Work* work) {
  std::set<std::string, std::less<>> out;
  if (work == nullptr) return out;
  for (const wire::WorkAgent& a : work->agents) {
    for (const wire::Question& q : a.questions) {
      if (q.session.empty() || q.answer || q.lost) continue;
      out.insert(q.session);
    }
  }
  return out;
}

}  // namespace kesh::topics::agents
