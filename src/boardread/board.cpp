#include "boardread/board.h"

#include <cstring>

#include "wire/topics_work.h"

namespace kesh::boardread {

BoardRoom::BoardRoom(size_t size)
    // Not value-initialised: only the bytes written are ever touched.
    : block_(size > 0 ? std::shared_ptr<char[]>(new char[size]) : nullptr), size_(size) {}

std::string_view BoardRoom::Put(std::string_view s) {
  if (s.empty()) return {};
  char* at = block_.get() + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return std::string_view(at, s.size());
}

BoardWork BoardOf(const wire::Work& w) {
  // The room holds every text shown, counted first.
  size_t size = w.note.size();
  for (const wire::WorkAgent& a : w.agents) {
    size += a.agent.size() + a.queue_summary.size() + a.capacity.size() + a.capacity_conflict.size();
    for (const wire::Question& q : a.questions) size += q.task.size() + q.question.size();
    for (const wire::WorkTask& t : a.tasks) {
      size += t.id.size() + t.title.size() + t.state.size() + t.reserved_for.size();
      if (t.standing) size += t.standing->word.size() + t.standing->line.size();
    }
  }
  BoardRoom room(size);
  BoardWork out;
  out.note = room.Put(w.note);
  out.agents.reserve(w.agents.size());
  for (const wire::WorkAgent& a : w.agents) {
    BoardAgent& b = out.agents.emplace_back();
    b.agent = room.Put(a.agent);
    b.queue_summary = room.Put(a.queue_summary);
    b.piling_up = a.piling_up;
    b.capacity = room.Put(a.capacity);
    b.capacity_conflict = room.Put(a.capacity_conflict);
    b.texts.block = room.Block();
    b.questions.reserve(a.questions.size());
    for (const wire::Question& q : a.questions)
      b.questions.push_back(BoardQuestion{room.Put(q.task), room.Put(q.question), q.answer.has_value()});
    b.tasks.reserve(a.tasks.size());
    for (const wire::WorkTask& t : a.tasks) {
      BoardTask& bt = b.tasks.emplace_back();
      bt.id = room.Put(t.id);
      bt.title = room.Put(t.title);
      bt.state = room.Put(t.state);
      bt.reserved_for = room.Put(t.reserved_for);
      bt.age_s = t.age_s;
      bt.created_at = t.created_at;
      if (t.standing)
        bt.standing = BoardStanding{room.Put(t.standing->word), room.Put(t.standing->line), t.standing->since};
      bt.texts.block = room.Block();
    }
  }
  out.texts.block = room.Block();
  return out;
}

}  // namespace kesh::boardread
