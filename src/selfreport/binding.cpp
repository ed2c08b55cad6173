/*
 * Finds or creates the session to bind, then the agent's record, then counts the binding and
 * records it, all on a registry state the caller passes in. BindUpdate and IdentifyUpdate share
 * these steps and differ in the rule word they record and in that identify refuses a session
 * another agent holds. Whatever can refuse comes first, so a failed call leaves the state as it
 * was.
 */
#include "selfreport/binding.h"

#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"

namespace kesh::selfreport {

namespace {

// Marks the agent and creates its record when the registry has none.
void EnsureAgent(registry::State& st, const BindInputs& in, Time now) {
  // Marked even when the record exists, because the binding steps that follow may edit its count
  // and BoundBy.
  st.Touch(in.agent_id);
  if (st.FindAgent(in.agent_id) != nullptr) return;
  registry::Agent a;
  a.ID = in.agent_id;
  a.Name = registry::AgentName(in.name);
  a.FirstSeenAt = now;
  st.PutAgent(std::move(a));
}

// A session newly bound to the agent counts as one more of its sessions,
// as every other binding counts it; binding it again to the same agent
// does not.
void CountBinding(registry::State& st, const BindInputs& in) {
  // Has to run before RecordBinding: once the session carries the new agent's id, this test would
  // take every binding for a repeat. The agent a session leaves keeps its count.
  const registry::Session* s = st.FindSession(in.session_id);
  if (s == nullptr || s->AgentID == in.agent_id) return;
  if (registry::Agent* a = st.EditAgent(in.agent_id)) ++a->SessionCount;
}

}  // namespace

Result<registry::Session*> BindingSession(registry::State& st, const std::string& id,
                                          const std::string& native, const std::string& runtime,
                                          const std::string& cwd, Time now) {
  if (registry::Session* s = st.EditSession(id)) return s;
  // The id is computed again from this machine, the runtime and the native id, so a new row is
  // made only under the id those three give.
  if (native.empty() || runtime.empty() || id != registry::SessionID(st.MachineID, runtime, native)) {
    return Fail(Code::kNotFound, "session " + id +
                                     " has not been observed and carries no runtime identity; "
                                     "cannot bind it");
  }
  registry::Session s;
  s.ID = id;
  s.NativeID = native;
  s.Runtime = runtime;
  s.Cwd = cwd;
  s.Provenance = "observed";
  s.Discovery = "announce";
  s.BoundBy = "adhoc";
  s.StartedAt = now;
  s.LastEventAt = now;
  s.LastEventKind = registry::EventKindText("identify");
  registry::Session* out = st.PutSession(std::move(s));
  st.Touch(id);
  return out;
}

void ClearUpdate(registry::State& st, const std::string& session_id) {
  registry::Session* s = st.EditSession(session_id);
  if (s == nullptr) return;
  st.Touch(session_id);
  s->AgentID.clear();
  s->BoundBy = "adhoc";
}

Status BindUpdate(registry::State& st, const BindInputs& in, Time now) {
  // Called for its check and for the row it may create; the pointer is not needed. On an error
  // nothing below runs, so no agent is created for a refused session.
  KESH_TRY(BindingSession(st, in.session_id, in.native, in.runtime, in.cwd, now));
  EnsureAgent(st, in, now);
  CountBinding(st, in);
  registry::RecordBinding(st, in.session_id, in.agent_id, "explicit", now);
  // Only the explicit bind sets the rule on the agent's own record here; IdentifyUpdate has no
  // such step.
  if (registry::Agent* a = st.EditAgent(in.agent_id)) a->BoundBy = "explicit";
  return Ok();
}

Result<Time> IdentifyUpdate(registry::State& st, const BindInputs& in, Time now) {
  KESH_ASSIGN_OR_RETURN(registry::Session * s,
                        BindingSession(st, in.session_id, in.native, in.runtime, in.cwd, now));
  // An unbound session, or one already held by the same agent, passes. The check stands before
  // EnsureAgent so that a refusal creates and marks no agent.
  if (!s->AgentID.empty() && s->AgentID != in.agent_id) {
    return Fail(Code::kFailedPrecondition, "session " + in.session_id + " was bound to " +
                                               s->AgentID +
                                               " by another call; identify will not relabel it");
  }
  // Copied out before the steps below edit the state, so the answer does not depend on s
  // afterwards.
  const Time started = s->StartedAt;
  EnsureAgent(st, in, now);
  CountBinding(st, in);
  registry::RecordBinding(st, in.session_id, in.agent_id, "identified", now);
  return started;
}

}  // namespace kesh::selfreport
