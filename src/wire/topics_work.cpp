#include "wire/topics_work.h"

#include <utility>

#include "wire/internal/encode_key.h"
#include "wire/scalars.h"

namespace kesh::wire {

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
    KESH_F(age_s, "age_s"),
    KESH_F(created_at, "created_at", kTime, json::kOmitEmpty),
    KESH_F(issue, "issue", json::kOmitEmpty),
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
    KESH_F(oldest_ready_s, "oldest_ready_s", json::kOmitEmpty),
    KESH_F(piling_up, "piling_up", json::kOmitEmpty),
    KESH_F(piling_because, "piling_because", json::kOmitEmpty),
    KESH_F(queue_trend, "queue_trend", json::kOmitEmpty),
    KESH_F(queue_summary, "queue_summary", json::kOmitEmpty),
    KESH_F(capacity, "capacity", json::kOmitEmpty),
    KESH_F(capacity_conflict, "capacity_conflict", json::kOmitEmpty),
    KESH_F(questions, "questions", json::kOmitEmpty),
    KESH_F(tasks, "tasks"),
    KESH_F(drafts, "drafts", json::kOmitEmpty),
    KESH_F(drafts_more, "drafts_more", json::kOmitEmpty));

KESH_JSON_RECORD(Work,
    KESH_F(agents, "agents", json::kAlwaysArray),
    KESH_F(note, "note", json::kOmitEmpty),
    KESH_F(live_questions, "live_questions", json::kOmitEmpty),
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
  Work copy = Capped();
  for (WorkAgent& a : copy.agents) {
    if (a.oldest_ready_s) a.oldest_ready_s = 0;
    SteadyAll(a.questions);
    for (WorkTask& t : a.tasks) {
      t.age_s = 0;
      // A reading that was only refreshed is no change; a stale copy's
      // reading time is, since a fresh read replaces it.
      if (t.issue && t.issue->read_at && !t.issue->stale) t.issue->read_at.reset();
    }
  }
  SteadyAll(copy.live_questions);
  KESH_ASSIGN_OR_RETURN(std::string board, internal::EncodeKey(copy));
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
KESH_WIRE_CODEC_BY_TABLE(WorkTask);
KESH_WIRE_CODEC_BY_TABLE(WorkAgent);

// Writing cuts the lists to their caps on a copy; a board within them is
// written as it stands, without the copy.
void kesh::json::Codec<kesh::wire::Work>::Encode(Writer& w, const wire::Work& v) {
  if (!v.OverCaps()) return internal::EncodeRecord(w, v);
  internal::EncodeRecord(w, v.Capped());
}
KESH_WIRE_CODEC_READ_BY_TABLE(Work);
