#include "wire/topics_work.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/internal/kept_json.h"
#include "wire/internal/spare_text.h"
#include "wire/scalars.h"

namespace kesh::wire {

namespace {

// The change key is the board's JSON with a few values read otherwise (ages
// at 0, a fresh issue reading's read_at dropped). SteadyKey encodes the JSON
// once while the codecs below note, for this thread's encoding, where the
// key differs: no copy of the board is made to key it.
struct KeyEdit {
  size_t at = 0;
  size_t len = 0;
  std::string with;
};
thread_local std::vector<KeyEdit>* key_edits = nullptr;

// Notes key edits on this thread for its lifetime (null: none).
class KeyEditsScope {
 public:
  explicit KeyEditsScope(std::vector<KeyEdit>* edits) : prev_(key_edits) { key_edits = edits; }
  ~KeyEditsScope() { key_edits = prev_; }
  KeyEditsScope(const KeyEditsScope&) = delete;
  KeyEditsScope& operator=(const KeyEditsScope&) = delete;

 private:
  std::vector<KeyEdit>* prev_;
};

// The bytes written since at (a separating comma there skipped) read `with`
// in the key; edits noted inside them give way to it.
void KeyEditSince(json::Writer& w, size_t at, std::string with) {
  const std::string& out = w.out();
  if (key_edits == nullptr || at > out.size()) return;
  if (at < out.size() && out[at] == ',') ++at;
  while (!key_edits->empty() && key_edits->back().at >= at) key_edits->pop_back();
  key_edits->push_back(KeyEdit{at, out.size() - at, std::move(with)});
}

std::string ApplyKeyEdits(const std::string& text, const std::vector<KeyEdit>& edits) {
  size_t size = text.size();
  for (const KeyEdit& e : edits) size = size - e.len + e.with.size();
  std::string out = internal::TakeSpareText(size);
  if (out.capacity() < size) out.reserve(size + size / 8 + 64);
  size_t from = 0;
  for (const KeyEdit& e : edits) {
    out.append(text, from, e.at - from);
    out.append(e.with);
    from = e.at + e.len;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The key form of a value: encoded on its own, noting nothing.
template <class T>
void NoteKeyForm(json::Writer& w, size_t at, const T& steady) {
  std::string with;
  json::Writer kw(with, w.options());
  {
    KeyEditsScope none(nullptr);
    json::Codec<T>::Encode(kw, steady);
  }
  if (::kesh::Status st = kw.status(); !st) {
    w.Fail(std::move(st).error());
    return;
  }
  KeyEditSince(w, at, std::move(with));
}

// Where the age of the task being written landed in the output (its digits'
// offset and length); null when no one asks.
struct AgeSpot {
  size_t at = std::string::npos;
  size_t len = 0;
};
thread_local AgeSpot* age_spot = nullptr;

// An age in seconds: 0 in the key.
struct AgeCodec {
  using Type = int64_t;
  static constexpr std::string_view kTypeName = "int64";
  static void Encode(json::Writer& w, int64_t v) {
    size_t at = w.out().size();
    w.Int(v);
    if (age_spot != nullptr) {
      const std::string& out = w.out();
      const size_t digits = at < out.size() && out[at] == ',' ? at + 1 : at;
      *age_spot = AgeSpot{digits, out.size() - digits};
    }
    if (v != 0 && key_edits != nullptr) KeyEditSince(w, at, "0");
  }
  static ::kesh::Status Decode(json::DecodeState& st, const json::Value& v, int64_t& out) {
    return json::internal::DecodePlain<void, int64_t>(st, v, out);
  }
};

// A task's mirrored issue: a reading that was only refreshed is no change
// (its read_at is left out of the key); a stale copy's reading time is,
// since a fresh read replaces it.
struct TaskIssueCodec {
  using Type = WorkIssue;
  static constexpr std::string_view kTypeName = "wire.WorkIssue";
  static void Encode(json::Writer& w, const WorkIssue& v) {
    const size_t at = w.out().size();
    json::Codec<WorkIssue>::Encode(w, v);
    if (key_edits == nullptr || !v.read_at || v.stale) return;
    WorkIssue steady = v;
    steady.read_at.reset();
    NoteKeyForm(w, at, steady);
  }
  static ::kesh::Status Decode(json::DecodeState& st, const json::Value& v, WorkIssue& out) {
    return json::Codec<WorkIssue>::Decode(st, v, out);
  }
};

// A question of the board: its age is 0 in the key (Steady).
struct BoardQuestionCodec {
  using Type = Question;
  static constexpr std::string_view kTypeName = "wire.Question";
  static void Encode(json::Writer& w, const Question& v) {
    const size_t at = w.out().size();
    json::Codec<Question>::Encode(w, v);
    if (key_edits == nullptr || v.age_s == 0) return;
    NoteKeyForm(w, at, Steady(v));
  }
  static ::kesh::Status Decode(json::DecodeState& st, const json::Value& v, Question& out) {
    return json::Codec<Question>::Decode(st, v, out);
  }
};

inline constexpr json::Use<AgeCodec> kAge{};
inline constexpr json::Use<TaskIssueCodec> kTaskIssue{};
inline constexpr json::Use<BoardQuestionCodec> kBoardQuestion{};

}  // namespace

KESH_JSON_RECORD(WorkAttempt,
    KESH_F(n, "n"),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(opened, "opened", kTime),
    KESH_F(closed, "closed", kTime, json::kOmitEmpty),
    KESH_F(closing, "closing", json::kOmitEmpty),
    KESH_F(checkpoint, "checkpoint", json::kOmitEmpty),
    KESH_F(ended_by, "ended_by", json::kOmitEmpty));

KESH_JSON_RECORD(WorkFiledBy,
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty));

KESH_JSON_RECORD(WorkDraft,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(filed_by, "filed_by"),
    KESH_F(discovered_from, "discovered_from", json::kOmitEmpty));

KESH_JSON_RECORD(WorkIssue,
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(number, "number", json::kOmitEmpty),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(state, "state", json::kOmitEmpty),
    KESH_F(comments, "comments", json::kOmitEmpty),
    KESH_F(updated_at, "updated_at", kTime, json::kOmitEmpty),
    KESH_F(read_at, "read_at", kTime, json::kOmitEmpty),
    KESH_F(stale, "stale", json::kOmitEmpty));

KESH_JSON_RECORD(WorkMirroring,
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(target, "target", json::kOmitEmpty),
    KESH_F(paused_since, "paused_since", kTime, json::kOmitEmpty),
    KESH_F(reason, "reason", json::kOmitEmpty));

KESH_JSON_RECORD(RelatedGroup,
    KESH_F(id, "id"),
    KESH_F(repository, "repository"),
    KESH_F(tasks, "tasks"),
    KESH_F(why, "why", json::kOmitEmpty));

KESH_JSON_RECORD(TakenBy,
    KESH_F(logins, "logins"),
    KESH_F(mac, "mac", json::kOmitEmpty),
    KESH_F(own_other_mac, "own_other_mac"),
    KESH_F(claimed_at, "claimed_at", kPreciseTime, json::kOmitEmpty));

KESH_JSON_RECORD(TaskFiledBy,
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(login, "login", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty),
    KESH_F(own_other_mac, "own_other_mac", json::kOmitEmpty),
    KESH_F(at, "at", kPreciseTime, json::kOmitEmpty));

KESH_JSON_RECORD(PlanReplacedBy,
    KESH_F(step, "step", json::kOmitEmpty),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(line, "line"),
    KESH_F(card, "card", json::kOmitEmpty),
    KESH_F(reason, "reason"));

KESH_JSON_RECORD(DetailPlanStep,
    KESH_F(plan, "plan"),
    KESH_F(key, "key"),
    KESH_F(title, "title"),
    KESH_F(plan_title, "plan_title", json::kOmitEmpty),
    KESH_F(replaced_by, "replaced_by", json::kOmitEmpty));

KESH_JSON_RECORD(StandingPR,
    KESH_F(name, "name"),
    KESH_F(url, "url", json::kOmitEmpty),
    KESH_F(draft, "draft", json::kOmitEmpty),
    KESH_F(checks, "checks", json::kOmitEmpty));

KESH_JSON_RECORD(StandingRun,
    KESH_F(id, "id"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(parts_done, "parts_done", json::kOmitEmpty),
    KESH_F(parts_total, "parts_total", json::kOmitEmpty),
    KESH_F(ended_at, "ended_at", kPreciseTime, json::kOmitEmpty));

KESH_JSON_RECORD(WorkingETA,
    KESH_F(state, "state"),
    KESH_F(at, "at", kPreciseTime, json::kOmitZero),
    KESH_F(stated_at, "stated_at", kPreciseTime, json::kOmitZero),
    KESH_F(first, "first", kPreciseTime, json::kOmitZero),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(for_, "for", json::kOmitEmpty),
    KESH_F(line, "line"),
    KESH_F(word, "word", json::kOmitEmpty),
    KESH_F(first_word, "first_word", json::kOmitEmpty));

KESH_JSON_RECORD(SaidProgress,
    KESH_F(from, "from"),
    KESH_F(share, "share"),
    KESH_F(parts_done, "parts_done", json::kOmitEmpty),
    KESH_F(parts_total, "parts_total", json::kOmitEmpty),
    KESH_F(at, "at", kPreciseTime));

KESH_JSON_RECORD(Said,
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(eta, "eta", json::kOmitEmpty),
    KESH_F(at, "at", kPreciseTime, json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(progress, "progress", json::kOmitEmpty));

KESH_JSON_RECORD(Standing,
    KESH_F(word, "word"),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(since, "since", kPreciseTime, json::kOmitEmpty),
    KESH_F(waits_on, "waits_on", json::kOmitEmpty),
    KESH_F(pr, "pr", json::kOmitEmpty),
    KESH_F(run, "run", json::kOmitEmpty),
    KESH_F(said, "said", json::kOmitEmpty));

KESH_JSON_RECORD(WorkTask,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(summary_tier, "summary_tier", json::kOmitEmpty),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(state, "state"),
    KESH_F(attempt, "attempt", json::kOmitEmpty),
    KESH_F(has_checkpoint, "has_checkpoint", json::kOmitEmpty),
    KESH_F(is_continuation, "is_continuation", json::kOmitEmpty),
    KESH_F(lease, "lease", json::kOmitEmpty),
    KESH_F(reserved_for, "reserved_for", json::kOmitEmpty),
    KESH_F(folded_into, "folded_into", json::kOmitEmpty),
    KESH_F(addenda_count, "addenda_count", json::kOmitEmpty),
    KESH_F(findings_done, "findings_done", json::kOmitEmpty),
    KESH_F(findings_total, "findings_total", json::kOmitEmpty),
    KESH_F(attempts, "attempts", json::kOmitEmpty),
    KESH_F(created_by, "created_by", json::kOmitEmpty),
    KESH_F(age_s, "age_s", kAge),
    KESH_F(created_at, "created_at", kTime, json::kOmitEmpty),
    KESH_F(issue, "issue", kTaskIssue, json::kOmitEmpty),
    KESH_F(taken_by, "taken_by", json::kOmitEmpty),
    KESH_F(filed_by, "filed_by", json::kOmitEmpty),
    KESH_F(plan_step, "plan_step", json::kOmitEmpty),
    KESH_F(standing, "standing", json::kOmitEmpty));

KESH_JSON_RECORD(WorkAgent,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(agent, "agent"),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(waiting_reason, "waiting_reason", json::kOmitEmpty),
    KESH_F(waiting_repository, "waiting_repository", json::kOmitEmpty),
    KESH_F(active, "active"),
    KESH_F(ready, "ready"),
    KESH_F(taken, "taken", json::kOmitEmpty),
    KESH_F(blocked, "blocked", json::kOmitEmpty),
    KESH_F(waiting_for_human, "waiting_for_human", json::kOmitEmpty),
    KESH_F(oldest_ready_at, "oldest_ready_at", kTime, json::kOmitEmpty),
    KESH_F(oldest_ready_s, "oldest_ready_s", kAge, json::kOmitEmpty),
    KESH_F(piling_up, "piling_up", json::kOmitEmpty),
    KESH_F(piling_because, "piling_because", json::kOmitEmpty),
    KESH_F(queue_trend, "queue_trend", json::kOmitEmpty),
    KESH_F(queue_summary, "queue_summary", json::kOmitEmpty),
    KESH_F(capacity, "capacity", json::kOmitEmpty),
    KESH_F(capacity_conflict, "capacity_conflict", json::kOmitEmpty),
    KESH_F(questions, "questions", kBoardQuestion, json::kOmitEmpty),
    KESH_F(tasks, "tasks"),
    KESH_F(drafts, "drafts", json::kOmitEmpty),
    KESH_F(drafts_more, "drafts_more", json::kOmitEmpty));

KESH_JSON_RECORD(Work,
    KESH_F(agents, "agents", json::kAlwaysArray),
    KESH_F(note, "note", json::kOmitEmpty),
    KESH_F(live_questions, "live_questions", kBoardQuestion, json::kOmitEmpty),
    KESH_F(fold_suggestions, "fold_suggestions", json::kOmitEmpty),
    KESH_F(fold_suggestions_more, "fold_suggestions_more", json::kOmitEmpty),
    KESH_F(related_groups, "related_groups", json::kOmitEmpty),
    KESH_F(related_groups_more, "related_groups_more", json::kOmitEmpty),
    KESH_F(mirroring, "mirroring", json::kOmitEmpty));

namespace {

template <class T>
void Cap(std::vector<T>& list, int64_t& more, size_t cap) {
  if (list.size() <= cap) return;
  more += static_cast<int64_t>(list.size() - cap);
  list.resize(cap);
}

// Each task's bytes as the last board key wrote them, by task id. A task
// equal field by field to the one written before (its age aside, which is
// put in anew) is written from those bytes instead of being encoded again:
// a change on a board of thousands of tasks moves a few. Only the key's own
// encoding (compact, HTML escaped) reads and fills it, one thread at a
// time; a thread that finds it taken encodes as before.
struct TaskBytes {
  WorkTask task;  // as written
  std::string json;
  AgeSpot age;                 // in json
  std::vector<KeyEdit> edits;  // the other key edits, at offsets in json
  uint64_t key = 0;            // the last key that wrote it
};
struct TaskMemo {
  std::mutex mu;
  std::unordered_map<std::string, TaskBytes> kept;
  uint64_t key = 0;     // the key being made
  size_t written = 0;   // the kept tasks the key being made has written
};
TaskMemo& TheTaskMemo() {
  static TaskMemo* memo = new TaskMemo();  // never destroyed: threads may key at exit
  return *memo;
}
// The memo of the key this thread is making; null otherwise.
thread_local TaskMemo* task_memo = nullptr;

// Writes a task from its kept bytes with its own age, noting its key edits
// at their new places.
void WriteKeptTask(json::Writer& w, const TaskBytes& b, int64_t age) {
  const std::string digits = std::to_string(age);
  const std::string_view json(b.json);
  // The writer is compact here (the memo is read for no other), so the
  // pieces after the first are appended to its output as they stand.
  w.RawTrusted(json.substr(0, b.age.at));
  const size_t base = w.out().size() - b.age.at;
  w.out() += digits;
  w.out() += json.substr(b.age.at + b.age.len);
  if (key_edits == nullptr) return;
  auto shifted = [&](size_t at) { return at > b.age.at ? at - b.age.len + digits.size() : at; };
  bool age_noted = age == 0;
  for (const KeyEdit& e : b.edits) {
    if (!age_noted && e.at > b.age.at) {
      key_edits->push_back(KeyEdit{base + b.age.at, digits.size(), "0"});
      age_noted = true;
    }
    key_edits->push_back(KeyEdit{base + shifted(e.at), e.len, e.with});
  }
  if (!age_noted) key_edits->push_back(KeyEdit{base + b.age.at, digits.size(), "0"});
}

// Encodes a task and keeps its bytes in the memo.
void WriteAndKeepTask(json::Writer& w, const WorkTask& v, TaskMemo& memo) {
  const size_t before = w.out().size();
  const size_t edits_before = key_edits != nullptr ? key_edits->size() : 0;
  AgeSpot spot;
  AgeSpot* prev_spot = std::exchange(age_spot, &spot);
  json::internal::EncodeRecord(w, v);
  age_spot = prev_spot;
  const std::string& out = w.out();
  const size_t start = before < out.size() && out[before] == ',' ? before + 1 : before;
  if (!w.ok() || spot.at == std::string::npos || spot.at < start) return;
  TaskBytes b{v, out.substr(start), AgeSpot{spot.at - start, spot.len}, {}};
  if (key_edits != nullptr) {
    for (size_t i = edits_before; i < key_edits->size(); ++i) {
      const KeyEdit& e = (*key_edits)[i];
      if (e.at == spot.at) continue;  // the age's own, noted anew on reuse
      if (e.at < start) return;
      b.edits.push_back(KeyEdit{e.at - start, e.len, e.with});
    }
  }
  b.key = memo.key;
  auto [it, fresh] = memo.kept.try_emplace(v.id);
  if (fresh || it->second.key != memo.key) ++memo.written;
  it->second = std::move(b);
}

// The work key beside the project manager's items.
struct WorkKeyWithMirel {
  json::Raw w;
  std::vector<std::string> for_mirel;
};
KESH_JSON_RECORD(WorkKeyWithMirel,
    KESH_F(w, "w"),
    KESH_F(for_mirel, "for_mirel"));

}  // namespace

bool Work::OverCaps() const {
  if (fold_suggestions.size() > kWorkFoldSuggestionsSent) return true;
  if (related_groups.size() > kWorkRelatedGroupsSent) return true;
  for (const WorkAgent& a : agents) {
    if (a.drafts.size() > kWorkDraftsSent) return true;
  }
  return false;
}

Work Work::Capped() const {
  Work out = *this;
  Cap(out.fold_suggestions, out.fold_suggestions_more, kWorkFoldSuggestionsSent);
  Cap(out.related_groups, out.related_groups_more, kWorkRelatedGroupsSent);
  for (WorkAgent& a : out.agents) Cap(a.drafts, a.drafts_more, kWorkDraftsSent);
  return out;
}

Result<std::string> Work::SteadyKey() const {
  // The JSON as the topic writes it (the written copy's, reserved like the
  // last), with the edits its codecs noted.
  static std::atomic<size_t> last{0};
  const size_t hint = last.load(std::memory_order_relaxed);
  // A shelved text that held the last board holds this one but for a few
  // tasks more; any text made here has room to spare, so that either of
  // the two let go each change can take either part.
  std::string written = internal::TakeSpareText(hint);
  if (hint > 0 && written.capacity() < hint) written.reserve(hint + hint / 8 + 64);
  std::vector<KeyEdit> edits;
  {
    TaskMemo& memo = TheTaskMemo();
    std::unique_lock memo_lock(memo.mu, std::try_to_lock);
    if (memo_lock.owns_lock()) {
      ++memo.key;
      memo.written = 0;
    }
    TaskMemo* prev_memo = std::exchange(task_memo, memo_lock.owns_lock() ? &memo : nullptr);
    KeyEditsScope scope(&edits);
    const ::kesh::Status st = json::EncodeTo(written, *this);
    task_memo = prev_memo;
    if (memo_lock.owns_lock()) {
      // Tasks not written this time are let go; a failed encoding keeps none.
      // The walk over every kept task is skipped when each was written.
      if (st) {
        if (memo.written != memo.kept.size())
          std::erase_if(memo.kept, [&](const auto& kv) { return kv.second.key != memo.key; });
      } else {
        memo.kept.clear();
      }
    }
    KESH_TRY(st);
  }
  last.store(written.size(), std::memory_order_relaxed);
  std::string board = ApplyKeyEdits(written, edits);
  // The topic value that asks for the key keeps the JSON too.
  internal::OfferJSON(this, std::move(written));
  if (for_mirel.empty()) return board;
  WorkKeyWithMirel key{json::Raw::Trusted(std::move(board)), {}};
  key.for_mirel.reserve(for_mirel.size());
  for (const MirelItem& m : for_mirel) {
    std::string s = m.assignment;
    s += '\0';
    s += m.repository;
    s += '\0';
    s += m.id;
    s += '\0';
    s += m.plan_repository;
    key.for_mirel.push_back(std::move(s));
  }
  return json::Encode(key);
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(WorkAttempt);
KESH_WIRE_CODEC_BY_TABLE(WorkFiledBy);
KESH_WIRE_CODEC_BY_TABLE(WorkDraft);
KESH_WIRE_CODEC_BY_TABLE(WorkIssue);
KESH_WIRE_CODEC_BY_TABLE(WorkMirroring);
KESH_WIRE_CODEC_BY_TABLE(RelatedGroup);
KESH_WIRE_CODEC_BY_TABLE(TakenBy);
KESH_WIRE_CODEC_BY_TABLE(TaskFiledBy);
KESH_WIRE_CODEC_BY_TABLE(PlanReplacedBy);
KESH_WIRE_CODEC_BY_TABLE(DetailPlanStep);
KESH_WIRE_CODEC_BY_TABLE(StandingPR);
KESH_WIRE_CODEC_BY_TABLE(StandingRun);
KESH_WIRE_CODEC_BY_TABLE(WorkingETA);
KESH_WIRE_CODEC_BY_TABLE(SaidProgress);
KESH_WIRE_CODEC_BY_TABLE(Said);
KESH_WIRE_CODEC_BY_TABLE(Standing);
// A task is written from the bytes kept for it while a board key is made
// and the task is the one those bytes were written for.
void kesh::json::Codec<kesh::wire::WorkTask>::Encode(Writer& w, const wire::WorkTask& v) {
  using namespace kesh::wire;
  TaskMemo* memo = task_memo;
  if (memo == nullptr || w.options().indented || !w.options().escape_html) return internal::EncodeRecord(w, v);
  auto it = memo->kept.find(v.id);
  if (it != memo->kept.end()) {
    TaskBytes& b = it->second;
    const int64_t kept_age = b.task.age_s;
    b.task.age_s = v.age_s;
    if (b.task == v) {
      WriteKeptTask(w, b, v.age_s);
      if (b.key != memo->key) ++memo->written;
      b.key = memo->key;
      return;
    }
    b.task.age_s = kept_age;
  }
  WriteAndKeepTask(w, v, *memo);
}
KESH_WIRE_CODEC_READ_BY_TABLE(WorkTask);
KESH_WIRE_CODEC_BY_TABLE(WorkAgent);

// Writing cuts the lists to their caps on a copy; a board within them is
// written as it stands, without the copy.
void kesh::json::Codec<kesh::wire::Work>::Encode(Writer& w, const wire::Work& v) {
  if (!v.OverCaps()) return internal::EncodeRecord(w, v);
  internal::EncodeRecord(w, v.Capped());
}
KESH_WIRE_CODEC_READ_BY_TABLE(Work);
