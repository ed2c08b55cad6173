#include "boardread/board.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "wire/questions.h"
#include "wire/scalars.h"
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

namespace {

// The shown members of the topic's records, under the same keys and codecs
// (wire/topics_work.cpp): read from a parsed line, they decode as the whole
// records would, without the members the board never shows.
struct ShownStanding {
  std::string word;
  std::string line;
  std::optional<Time> since;
};
KESH_JSON_RECORD(ShownStanding,
    KESH_F(word, "word"),
    KESH_F(line, "line"),
    KESH_F(since, "since", wire::kPreciseTime));

struct ShownTask {
  std::string id;
  std::string title;
  std::string state;
  std::string reserved_for;
  int64_t age_s = 0;
  std::optional<Time> created_at;
  std::optional<ShownStanding> standing;
};
KESH_JSON_RECORD(ShownTask,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(state, "state"),
    KESH_F(reserved_for, "reserved_for"),
    KESH_F(age_s, "age_s"),
    KESH_F(created_at, "created_at", wire::kTime),
    KESH_F(standing, "standing"));

struct ShownQuestion {
  std::string task;
  std::string question;
  std::optional<wire::QuestionAnswer> answer;
};
KESH_JSON_RECORD(ShownQuestion,
    KESH_F(task, "task"),
    KESH_F(question, "question"),
    KESH_F(answer, "answer"));

struct ShownAgent {
  std::string agent;
  std::string queue_summary;
  bool piling_up = false;
  std::string capacity;
  std::string capacity_conflict;
  std::vector<ShownQuestion> questions;
  std::vector<ShownTask> tasks;
};
KESH_JSON_RECORD(ShownAgent,
    KESH_F(agent, "agent"),
    KESH_F(queue_summary, "queue_summary"),
    KESH_F(piling_up, "piling_up"),
    KESH_F(capacity, "capacity"),
    KESH_F(capacity_conflict, "capacity_conflict"),
    KESH_F(questions, "questions"),
    KESH_F(tasks, "tasks"));

struct ShownWork {
  std::vector<ShownAgent> agents;
  std::string note;
};
KESH_JSON_RECORD(ShownWork,
    KESH_F(agents, "agents"),
    KESH_F(note, "note"));

// The board of either kind of record: the shown members share their names.
template <class W>
BoardWork BoardFrom(const W& w) {
  // The room holds every text shown, counted first.
  size_t size = w.note.size();
  for (const auto& a : w.agents) {
    size += a.agent.size() + a.queue_summary.size() + a.capacity.size() + a.capacity_conflict.size();
    for (const auto& q : a.questions) size += q.task.size() + q.question.size();
    for (const auto& t : a.tasks) {
      size += t.id.size() + t.title.size() + t.state.size() + t.reserved_for.size();
      if (t.standing) size += t.standing->word.size() + t.standing->line.size();
    }
  }
  BoardRoom room(size);
  BoardWork out;
  out.note = room.Put(w.note);
  out.agents.reserve(w.agents.size());
  for (const auto& a : w.agents) {
    BoardAgent& b = out.agents.emplace_back();
    b.agent = room.Put(a.agent);
    b.queue_summary = room.Put(a.queue_summary);
    b.piling_up = a.piling_up;
    b.capacity = room.Put(a.capacity);
    b.capacity_conflict = room.Put(a.capacity_conflict);
    b.texts.block = room.Block();
    b.questions.reserve(a.questions.size());
    for (const auto& q : a.questions)
      b.questions.push_back(BoardQuestion{room.Put(q.task), room.Put(q.question), q.answer.has_value()});
    b.tasks.reserve(a.tasks.size());
    for (const auto& t : a.tasks) {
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

}  // namespace

BoardWork BoardOf(const wire::Work& w) { return BoardFrom(w); }

const json::KeyFilter& BoardKeys() {
  // The keys of the Shown records above, and of the reply line around the
  // topic (wire/envelope.h: its type, topic, behind and data; a snapshot's
  // topic map holds the topic under its name).
  static const json::KeyFilter keys = {
      "type", "topic", "behind", "data", "work",
      "agents", "note",
      "agent", "queue_summary", "piling_up", "capacity", "capacity_conflict", "questions", "tasks",
      "task", "question", "answer",
      "id", "title", "state", "reserved_for", "age_s", "created_at", "standing",
      "word", "line", "since"};
  return keys;
}

Result<BoardWork> BoardOfValue(const json::Value& work) {
  ShownWork w;
  KESH_TRY(json::DecodeValue(work, w));
  return BoardFrom(w);
}

}  // namespace kesh::boardread
