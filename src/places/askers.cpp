/*
 * Passes the board's live prompts and every work agent's questions through one filter into a set,
 * so a session that asks several times appears once.
 */
#include "places/askers.h"

namespace kesh::places {

std::set<std::string, std::less<>> questionAskers(const wire::Work* work) {
  std::set<std::string, std::less<>> out;
  if (work == nullptr) return out;
  auto add = [&out](const wire::Question& q) {
    if (!q.session.empty() && !q.answer && !q.lost) out.insert(q.session);
  };
  for (const wire::Question& q : work->live_questions) add(q);
  for (const wire::WorkAgent& a : work->agents) {
    for (const wire::Question& q : a.questions) add(q);
  }
  return out;
}

}  // namespace kesh::places
