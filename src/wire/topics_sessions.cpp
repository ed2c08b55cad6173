#include "wire/topics_sessions.h"

#include <algorithm>

#include "wire/sound_rows.h"
#include "wire/steady.h"
#include "wire/internal/encode_key.h"
#include "wire/internal/steady_write.h"

namespace kesh::wire {

KESH_JSON_RECORD(Owner,
    KESH_F(type, "type"),
    KESH_F(id, "id"),
    KESH_F(display, "display"));

KESH_JSON_RECORD(Charter,
    KESH_F(ref, "ref"),
    KESH_F(version, "version"),
    KESH_F(state, "state"));

KESH_JSON_RECORD(Cursor,
    KESH_F(summary, "summary"),
    KESH_F(updated_at, "updated_at", kTime));

KESH_JSON_RECORD(Segment,
    KESH_F(runtime, "runtime"),
    KESH_F(model, "model"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(session_ids, "session_ids"),
    KESH_F(ended_by, "ended_by"));

KESH_JSON_RECORD(RunEnd,
    KESH_F(at, "at", kTime),
    KESH_F(reason, "reason"));

KESH_JSON_RECORD(Wrapper,
    KESH_F(provenance, "provenance"),
    KESH_F(schedule, "schedule"),
    KESH_F(next_wake_at, "next_wake_at", kTime),
    KESH_F(restart_count, "restart_count"),
    KESH_F(last_run_ended, "last_run_ended"));

KESH_JSON_RECORD(AgentModelShare,
    KESH_F(runtime, "runtime"),
    KESH_F(model, "model"),
    KESH_F(tokens, "tokens"),
    KESH_F(share, "share"),
    KESH_F(top_priced, "top_priced"));

KESH_JSON_RECORD(AgentSpend,
    KESH_F(window, "window"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(tokens, "tokens"),
    KESH_F(cost, "cost", json::kOmitEmpty),
    KESH_F(share, "share"),
    KESH_F(machine_tokens, "machine_tokens"),
    KESH_F(machine_cost, "machine_cost", json::kOmitEmpty),
    KESH_F(today, "today"),
    KESH_F(today_cost, "today_cost", json::kOmitEmpty),
    KESH_F(models, "models"),
    KESH_F(sessions, "sessions"),
    KESH_F(source, "source"));

KESH_JSON_RECORD(Agent,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(purpose, "purpose"),
    KESH_F(kind, "kind"),
    KESH_F(owner, "owner"),
    KESH_F(charter, "charter"),
    KESH_F(first_seen_at, "first_seen_at", kTime),
    KESH_F(last_seen_at, "last_seen_at", kTime),
    KESH_F(session_count, "session_count"),
    KESH_F(current_session, "current_session"),
    KESH_F(status, "status"),
    KESH_F(model_history, "model_history"),
    KESH_F(wrapper, "wrapper"),
    KESH_F(cursor, "cursor"),
    KESH_F(bound_by, "bound_by"),
    KESH_F(declared, "declared", json::kOmitEmpty),
    KESH_F(declared_in, "declared_in", json::kOmitEmpty),
    KESH_F(built_in, "built_in", json::kOmitEmpty),
    KESH_F(spend, "spend", json::kOmitEmpty),
    KESH_INLINE(visibility));

KESH_JSON_RECORD(Agents, KESH_F(agents, "agents"));

KESH_JSON_RECORD(SessionKey,
    KESH_F(machine_id, "machine_id"),
    KESH_F(runtime, "runtime"),
    KESH_F(native_session_id, "native_session_id"));

KESH_JSON_RECORD(Activity,
    KESH_F(tool, "tool"),
    KESH_F(target, "target", json::kOmitEmpty),
    KESH_F(at, "at", kTime));

KESH_JSON_RECORD(ReasonCount,
    KESH_F(reason, "reason"),
    KESH_F(count, "count"));

KESH_JSON_RECORD(Thread,
    KESH_F(id, "id"),
    KESH_F(brief, "brief"),
    KESH_F(state, "state"),
    KESH_F(started_at, "started_at", kTime),
    KESH_F(ended_at, "ended_at", kTime),
    KESH_F(tokens, "tokens"));

KESH_JSON_RECORD(Session,
    KESH_F(activity, "activity", json::kOmitEmpty),
    KESH_F(id, "id"),
    KESH_F(agent, "agent"),
    KESH_F(key, "key"),
    KESH_F(provenance, "provenance"),
    KESH_F(model, "model"),
    KESH_F(cwd, "cwd"),
    KESH_F(brief, "brief", json::kOmitEmpty),
    KESH_F(brief_source, "brief_source", json::kOmitEmpty),
    KESH_F(pid, "pid"),
    KESH_FB(rare, goal, "goal", json::kOmitEmpty),
    KESH_FB(rare, goal_at, "goal_at", kTime),
    KESH_FB(rare, goal_source, "goal_source", json::kOmitEmpty),
    KESH_FB(rare, goal_runtime, "goal_runtime", json::kOmitEmpty),
    KESH_FB(rare, goal_model, "goal_model", json::kOmitEmpty),
    KESH_FB(rare, inherited_from, "inherited_from", json::kOmitEmpty),
    KESH_F(started_at, "started_at", kTime),
    KESH_F(ended_at, "ended_at", kTime),
    KESH_F(end_reason, "end_reason"),
    KESH_F(tokens, "tokens"),
    KESH_F(cost, "cost", json::kOmitEmpty),
    KESH_F(cost_unavailable_reason, "cost_unavailable_reason", json::kOmitEmpty),
    KESH_F(status, "status"),
    KESH_FB(rare, threads, "threads"),
    KESH_FB(rare, threads_total, "threads_total", json::kOmitEmpty),
    KESH_FB(rare, threads_hidden, "threads_hidden", json::kOmitEmpty),
    KESH_FB(rare, threads_running, "threads_running", json::kOmitEmpty),
    KESH_FB(rare, threads_rule, "threads_rule", json::kOmitEmpty),
    KESH_F(bound_by, "bound_by"),
    KESH_F(discovery, "discovery"),
    KESH_INLINE(visibility),
    KESH_F(source, "source"),
    KESH_FB(rare, blind, "blind", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty));

KESH_JSON_RECORD(Sessions,
    KESH_F(sessions, "sessions"),
    KESH_F(total, "total"),
    KESH_F(live, "live"),
    KESH_F(shown, "shown"),
    KESH_F(hidden, "hidden"),
    KESH_F(hidden_by_reason, "hidden_by_reason"),
    KESH_F(rows, "rows"),
    KESH_F(hidden_rows, "hidden_rows"),
    KESH_F(window, "window"),
    KESH_F(rule, "rule"));

size_t Agents::KeepSoundRows() {
  return ::kesh::wire::KeepSoundRows(kTopic, agents, &Agent::status, &Agent::id);
}

size_t Sessions::KeepSoundRows() {
  return ::kesh::wire::KeepSoundRows(kTopic, sessions, &Session::status, &Session::id);
}

namespace {

template <class Row>
bool AnyBroken(const std::vector<Row>& rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const Row& r) { return BrokenRule(r.status).has_value(); });
}

// A row's status with steady evidence.
void WriteSteadyStatus(json::Writer& w, const Status& st) {
  internal::WriteWith(w, st, internal::Set(&Status::evidence, [](const Status& s) {
                        return SteadyEvidence(s.evidence);
                      }));
}

}  // namespace

// The keys are written from the topic itself, never from a blanked copy: at
// thousands of rows a copy is tens of megabytes beside the topic. Only rows
// that break a rule (left out, as the topic's JSON leaves them) take the copy.
Result<std::string> Agents::SteadyKey() const {
  if (AnyBroken(agents)) {
    Agents copy = *this;
    copy.KeepSoundRows();
    for (Agent& a : copy.agents) {
      a.status.evidence = SteadyEvidence(a.status.evidence);
      if (a.spend) {
        a.spend->from = Time{};
        a.spend->to = Time{};
      }
    }
    return internal::EncodeKey(copy);
  }
  return internal::EncodeKeyBy<Agents>([this](json::Writer& w) {
    internal::WriteWith(w, *this, internal::Each(&Agents::agents, [](json::Writer& w, const Agent& a) {
                          internal::WriteWith(w, a, internal::Each(&Agent::status, WriteSteadyStatus),
                                              internal::Each(&Agent::spend, [](json::Writer& w, const AgentSpend& s) {
                                                internal::WriteWith(w, s, internal::Zero(&AgentSpend::from),
                                                                    internal::Zero(&AgentSpend::to));
                                              }));
                        }));
  });
}

Result<std::string> Sessions::SteadyKey() const {
  if (AnyBroken(sessions)) {
    Sessions copy = *this;
    copy.KeepSoundRows();
    for (Session& s : copy.sessions) s.status.evidence = SteadyEvidence(s.status.evidence);
    return internal::EncodeKey(copy);
  }
  return internal::EncodeKeyBy<Sessions>([this](json::Writer& w) {
    internal::WriteWith(w, *this, internal::Each(&Sessions::sessions, [](json::Writer& w, const Session& s) {
                          internal::WriteWith(w, s, internal::Each(&Session::status, WriteSteadyStatus));
                        }));
  });
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(Owner);
KESH_WIRE_CODEC_BY_TABLE(Charter);
KESH_WIRE_CODEC_BY_TABLE(Cursor);
KESH_WIRE_CODEC_BY_TABLE(Segment);
KESH_WIRE_CODEC_BY_TABLE(RunEnd);
KESH_WIRE_CODEC_BY_TABLE(Wrapper);
KESH_WIRE_CODEC_BY_TABLE(AgentModelShare);
KESH_WIRE_CODEC_BY_TABLE(AgentSpend);
KESH_WIRE_CODEC_BY_TABLE(Agent);
KESH_WIRE_CODEC_BY_TABLE(SessionKey);
KESH_WIRE_CODEC_BY_TABLE(Activity);
KESH_WIRE_CODEC_BY_TABLE(ReasonCount);
KESH_WIRE_CODEC_BY_TABLE(Thread);
KESH_WIRE_CODEC_BY_TABLE(Session);

// The topics leave out rows with broken statuses whether or not their
// builder did, so the JSON, the change key and the patch records agree.
void kesh::json::Codec<kesh::wire::Agents>::Encode(Writer& w, const wire::Agents& v) {
  if (!wire::AnyBroken(v.agents)) return internal::EncodeRecord(w, v);
  wire::Agents sound = v;
  sound.KeepSoundRows();
  internal::EncodeRecord(w, sound);
}
KESH_WIRE_CODEC_READ_BY_TABLE(Agents);

void kesh::json::Codec<kesh::wire::Sessions>::Encode(Writer& w, const wire::Sessions& v) {
  if (!wire::AnyBroken(v.sessions)) return internal::EncodeRecord(w, v);
  wire::Sessions sound = v;
  sound.KeepSoundRows();
  internal::EncodeRecord(w, sound);
}
KESH_WIRE_CODEC_READ_BY_TABLE(Sessions);
