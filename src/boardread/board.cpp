#include "boardread/board.h"

#include "wire/topics_work.h"

namespace kesh::boardread {

BoardWork BoardOf(const wire::Work& w) {
  BoardWork out;
  out.note = w.note;
  out.agents.reserve(w.agents.size());
  for (const wire::WorkAgent& a : w.agents) {
    BoardAgent& b = out.agents.emplace_back();
    b.agent = a.agent;
    b.queue_summary = a.queue_summary;
    b.piling_up = a.piling_up;
    b.capacity = a.capacity;
    b.capacity_conflict = a.capacity_conflict;
    b.questions.reserve(a.questions.size());
    for (const wire::Question& q : a.questions) b.questions.push_back(BoardQuestion{q.task, q.question});
    b.tasks.reserve(a.tasks.size());
    for (const wire::WorkTask& t : a.tasks) {
      BoardTask& bt = b.tasks.emplace_back();
      bt.id = t.id;
      bt.title = t.title;
      bt.state = t.state;
      bt.reserved_for = t.reserved_for;
      bt.age_s = t.age_s;
      bt.created_at = t.created_at;
      if (t.standing) bt.standing = BoardStanding{t.standing->word, t.standing->line, t.standing->since};
    }
  }
  return out;
}

}  // namespace kesh::boardread
