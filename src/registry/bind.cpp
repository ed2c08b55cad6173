/*
 * Ties sessions to agent records, keeps the records of declared agents, and works out which agent
 * a reported type name stands for. A binding from a hook event or an announcement turns a folder's
 * scope and a name into an agent id, creates the record if there is none, and writes id, rule and
 * time into the session. Declarations merge into the same records and retire a record without a
 * scope once scoped ones of its name exist. The lookups translate plugin names into built-in
 * agents by way of the declared records. The writers edit the State in place and mark what they
 * change.
 */
#include "registry/bind.h"

#include "base/strings.h"
#include "builtins/builtins.h"
#include "registry/ids.h"

namespace kesh::registry {

namespace {

constexpr std::string_view kPluginName = "kesh-protocol";

// The agent record to change for id, created when missing.
Agent* AgentForBinding(State& st, const std::string& id, std::string_view name, Time at) {
  st.Touch(id);
  if (Agent* a = st.EditAgent(id)) return a;
  Agent fresh;
  fresh.ID = id;
  fresh.Name = std::string(name);
  fresh.FirstSeenAt = at;
  return st.PutAgent(std::move(fresh));
}

// Widens the span of sightings, so events may come out of order: with 10 to 20 s stored, one at 5
// s gives 5 to 20 s. A zero first time means unset and is replaced, or it would stay the earliest
// for good.
void MoveSeenTimes(Agent& a, Time at) {
  if (at > a.LastSeenAt) a.LastSeenAt = at;
  if (IsZero(a.FirstSeenAt) || a.FirstSeenAt > at) a.FirstSeenAt = at;
}

void Fill(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

// Goes by where the record is declared and by its charter, not by its name. Callers that also
// accept a name check it themselves.
const builtins::Agent* Lineage(const Agent& a) {
  return builtins::LineageOf(a.DeclaredIn, a.CharterRef);
}

// The twin's descriptive fields wherever the receiving record has none.
void TakeTwinFields(Agent& to, const Agent& twin) {
  Fill(to.Purpose, twin.Purpose);
  Fill(to.Kind, twin.Kind);
  Fill(to.OwnerType, twin.OwnerType);
  Fill(to.OwnerID, twin.OwnerID);
  Fill(to.OwnerDisplay, twin.OwnerDisplay);
  Fill(to.CharterRef, twin.CharterRef);
  Fill(to.CharterVersion, twin.CharterVersion);
  Fill(to.CharterState, twin.CharterState);
}

// The twin is the record of the same name without a scope. While a session is still bound to it,
// it only stops being declared; otherwise the scoped record from the same declaring file inherits
// its descriptive fields and it is removed.
void RetireUnscopedTwin(State& st, const hooks::Declaration& d,
                        const std::vector<const Agent*>& scoped) {
  const std::string twin_id = AgentIDUnscoped(d.Name);
  const Agent* twin = st.FindAgent(twin_id);
  if (twin == nullptr) return;
  // The caller has already found scoped records, so a false here means that some session still
  // points at the twin.
  if (!SupersededTwin(st, twin_id)) {
    st.EditAgent(twin_id)->Declared = false;
    st.Touch(twin_id);
    return;
  }
  if (!d.DeclaredIn.empty()) {
    for (const Agent* rec : scoped) {
      if (rec->DeclaredIn != d.DeclaredIn) continue;
      const std::string id = rec->ID;
      TakeTwinFields(*st.EditAgent(id), *twin);
      st.Touch(id);
      break;
    }
  }
  // Comes after the copying, which reads from the twin. The mark goes by id, so it can still be
  // set once the record is gone.
  st.RemoveAgent(twin_id);
  st.Touch(twin_id);
}

// Empty or unreadable text leaves out as it was, so a bad value does not wipe a known wake time.
bool ParseWake(std::string_view text, Time& out) {
  if (text.empty()) return false;
  Result<Time> t = ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

// Applies an event's binding to a session that must already exist. A later binding replaces an
// earlier one, except that one read from the transcript only serves a session without an agent.
void BindFromEvent(State& st, const std::string& session_id, const hooks::Event& ev) {
  Session* s = st.EditSession(session_id);
  if (s == nullptr) return;
  const hooks::Bind* b = ev.bind ? &*ev.bind : nullptr;
  // Handled before the rule and name are checked, so an event that brings just a plan still
  // records it. An unchanged plan marks nothing.
  if (b != nullptr && !b->Plan.empty() && b->Plan != s->Rare->Plan) {
    st.TouchRow(session_id);
    s->Rare.Set(&SessionRare::Plan, b->Plan);
  }
  if (b == nullptr || b->Rule.empty() || b->Name.empty()) {
    if (s->AgentID.empty()) s->BoundBy = kBoundAdhoc;
    return;
  }
  if (b->Rule == kBoundTranscript && !s->AgentID.empty()) return;

  st.TouchRow(session_id);
  s->BoundAt = ev.at;
  s->BoundBy = b->Rule;
  // Both are set even when empty, so that a note or agent file from an earlier binding does not
  // linger.
  s->Rare.Set(&SessionRare::ConfigPath, b->ConfigPath);
  s->Rare.Set(&SessionRare::BindNote, b->Note);

  // The session's own folder comes first, because the event's may be that of a sub-agent.
  const std::string scope = st.ScopeOf(!s->Cwd.empty() ? s->Cwd : ev.cwd);
  std::string id = AgentID(scope, b->Name);
  // A plugin name is credited to the built-in's declared record in this scope, if there is one, so
  // that the agent does not get a second record under its plugin name. Without one, the id made
  // from the full name stands.
  if (auto [part, plugin] = PluginAgentName(b->Name); plugin) {
    if (const Agent* rec = CreditFor(&st, scope, b->Name)) {
      id = rec->ID;
      s->Rare.Set(&SessionRare::BindNote, PluginBindNote(*b, part, rec->Name));
    }
  }
  s->Rare.Shrink();  // a binding without a note or agent file holds no box
  Agent* a = AgentForBinding(st, id, b->Name, ev.at);
  // Has to compare before the next line stores the new id. Binding again to the same agent does
  // not count as another session.
  if (s->AgentID != id) ++a->SessionCount;
  s->AgentID = id;
  a->BoundBy = b->Rule;
  MoveSeenTimes(*a, ev.at);

  if (!b->Purpose.empty()) a->Purpose = b->Purpose;
  if (!b->Kind.empty()) a->Kind = b->Kind;
  // The three owner fields are replaced together, so that a new owner's name never sits beside the
  // old owner's id. The charter fields below follow the same rule.
  if (!b->OwnerDisplay.empty() || !b->OwnerID.empty()) {
    a->OwnerType = b->OwnerType;
    a->OwnerID = b->OwnerID;
    a->OwnerDisplay = b->OwnerDisplay;
  }
  if (!b->CharterRef.empty()) {
    a->CharterRef = b->CharterRef;
    a->CharterVersion = b->CharterVersion;
    a->CharterState = b->CharterState;
  }
  if (b->Wrapper) {
    a->WrapperProvenance = b->Wrapper->provenance;
    a->WrapperSchedule = b->Wrapper->schedule;
    ParseWake(b->Wrapper->next_wake_at, a->WrapperNextWakeAt);
  }
}

std::string PluginBindNote(const hooks::Bind& b, std::string_view built_in,
                           std::string_view record_name) {
  const std::string tail = "the plugin's name for Kesh's " + std::string(built_in);
  // The runtime is credited if its rule bound the session without a note, or if Env names the
  // record. For "kesh-protocol:rev" and a record "rev" this gives "bound as rev: the runtime
  // reported kesh-protocol:rev, the plugin's name for Kesh's rev".
  if ((b.Rule == kBoundRuntime && b.Note.empty()) || EqualFold(b.Env, record_name)) {
    return "bound as " + std::string(record_name) + ": the runtime reported " + b.Name + ", " +
           tail;
  }
  if (!b.Note.empty()) return b.Note + "; " + b.Name + " is " + tail;
  return b.Name + " is " + tail;
}

// An announcement can create the session and bind it if it has no agent, but does not take it from
// another agent.
void BindAnnounce(State& st, const std::string& runtime, const std::string& native,
                  const std::string& name, const std::string& cwd, Time at) {
  if (runtime.empty() || native.empty() || name.empty()) return;
  const std::string sid = SessionID(st.MachineID, runtime, native);
  st.Touch(sid);
  Session* s = st.EditSession(sid);
  if (s == nullptr) {
    s = st.PutSession(ObservedSession(sid, runtime, native, at));
    s->Discovery = kDiscoveryAnnounce;
  }
  if (s->Discovery.empty()) s->Discovery = kDiscoveryAnnounce;
  if (s->Cwd.empty()) s->Cwd = cwd;
  if (at > s->LastEventAt) {
    s->LastEventAt = at;
    s->LastEventKind = EventKindText(kDiscoveryAnnounce);
  }
  const std::string id = AgentID(st.ScopeOf(cwd), name);
  // Both returns come after the session's facts are stored and before the agent is looked up, so a
  // refused announcement still counts as a sighting but creates no agent record.
  if (!s->AgentID.empty() && s->AgentID != id) return;
  if (s->AgentID.empty() && st.SubagentClaim(native, at)) return;

  Agent* a = AgentForBinding(st, id, name, at);
  // True only for a session that had no agent. A repeated announcement just moves the agent's seen
  // times and leaves the rule and time of binding alone.
  if (s->AgentID != id) {
    ++a->SessionCount;
    s->AgentID = id;
    s->BoundAt = at;
    s->Rare.Set(&SessionRare::BoundWas, std::string());
    s->Rare.Shrink();
    s->BoundBy = kBoundAnnounce;
    a->BoundBy = kBoundAnnounce;
  }
  MoveSeenTimes(*a, at);
}

void RecordBinding(State& st, const std::string& session_id, const std::string& agent_id,
                   std::string_view rule, Time now) {
  Session* s = st.EditSession(session_id);
  if (s == nullptr) return;
  // Must be read before AgentID is overwritten. It falls back to the old id if that record is gone
  // or nameless, and stays empty if the agent does not change.
  std::string was;
  if (!s->AgentID.empty() && s->AgentID != agent_id) {
    const Agent* old = st.FindAgent(s->AgentID);
    was = old != nullptr && !old->Name.empty() ? old->Name : s->AgentID;
  }
  st.Touch(session_id);
  s->AgentID = agent_id;
  s->BoundBy = std::string(rule);
  s->BoundAt = now;
  s->Rare.Set(&SessionRare::BoundWas, std::move(was));
  s->Rare.Shrink();
}

void Declare(State& st, std::span<const hooks::Declaration> decls, Time now) {
  for (const hooks::Declaration& d : decls) {
    // Once scoped records of this name exist, a declaration without a scope makes no record of its
    // own; it only retires the one that may be left.
    if (d.Scope.empty()) {
      if (std::vector<const Agent*> scoped = ScopedRecords(st, d.Name); !scoped.empty()) {
        RetireUnscopedTwin(st, d, scoped);
        continue;
      }
    }
    const std::string id = AgentID(d.Scope, d.Name);
    Agent* a = st.EditAgent(id);
    if (a == nullptr) {
      Agent fresh;
      fresh.ID = id;
      fresh.Name = d.Name;
      fresh.FirstSeenAt = now;
      a = st.PutAgent(std::move(fresh));
    }
    const bool built_in = builtins::IsCharter(d.DeclaredIn);
    // Has to be worked out before DeclaredIn is overwritten below. It is true when a record that
    // came from a built-in is now declared elsewhere; a record with no DeclaredIn is judged by its
    // charter.
    const bool switched =
        !built_in && (builtins::IsCharter(a->DeclaredIn) ||
                      (a->DeclaredIn.empty() && builtins::IsCharter(a->CharterRef)));
    a->Declared = true;
    a->DeclaredIn = d.DeclaredIn;
    st.Touch(id);
    // Here the declaration replaces the texts outright, even with empty ones, so an agent file
    // that takes over a built-in's name does not keep the built-in's purpose or charter. In other
    // cases the fills below let stored values win.
    if (built_in || switched) {
      a->Purpose = d.Purpose;
      a->Kind = d.Kind;
      a->CharterRef = d.CharterRef;
      a->CharterVersion = d.CharterVersion;
      a->CharterState = d.CharterState;
    }
    Fill(a->Purpose, d.Purpose);
    Fill(a->Kind, d.Kind);
    Fill(a->OwnerType, d.OwnerType);
    Fill(a->OwnerID, d.OwnerID);
    Fill(a->OwnerDisplay, d.OwnerDisplay);
    Fill(a->CharterRef, d.CharterRef);
    Fill(a->CharterVersion, d.CharterVersion);
    Fill(a->CharterState, d.CharterState);
    Fill(a->WrapperSchedule, d.WrapperSchedule);
    a->MissionCart = d.MissionCart;
    a->MissionTitle = d.MissionTitle;
    a->MissionName = d.MissionName;
    a->AlsoDeclaredIn = d.AlsoDeclaredIn;
    if ((!d.WrapperSchedule.empty() || !d.WrapperNextWakeAt.empty()) &&
        a->WrapperProvenance.empty()) {
      a->WrapperProvenance = "reported";
    }
    if (IsZero(a->WrapperNextWakeAt)) ParseWake(d.WrapperNextWakeAt, a->WrapperNextWakeAt);
  }
}

// Compares the slug part of the ids, so the name is normalised just as it is when ids are made.
// The pointers belong to the State.
std::vector<const Agent*> ScopedRecords(const State& st, std::string_view name) {
  const std::string slug = SplitAgentID(AgentIDUnscoped(name)).first;
  std::vector<const Agent*> out;
  for (const auto& [id, a] : st.Agents) {
    if (a == nullptr) continue;
    auto [s, scope] = SplitAgentID(id);
    if (s == slug && !scope.empty()) out.push_back(a.get());
  }
  return out;
}

// True if the id has no scope, a scoped record shares its slug, and no session is bound to it. One
// bound session is enough to keep the twin.
bool SupersededTwin(const State& st, const std::string& id) {
  auto [slug, scope] = SplitAgentID(id);
  if (!scope.empty()) return false;
  bool scoped = false;
  for (const auto& [other, a] : st.Agents) {
    auto [s, sc] = SplitAgentID(other);
    if (a != nullptr && s == slug && !sc.empty()) {
      scoped = true;
      break;
    }
  }
  if (!scoped) return false;
  for (const auto& [sid, s] : st.Sessions) {
    if (s != nullptr && s->AgentID == id) return false;
  }
  return true;
}

const Agent* DeclaredAgentFor(const State* st, std::string_view scope, std::string_view name) {
  if (st == nullptr || TrimSpace(scope).empty() || TrimSpace(name).empty()) return nullptr;
  const Agent* a = st->FindAgent(AgentID(scope, name));
  return a != nullptr && a->Declared ? a : nullptr;
}

bool IsGenericAgentType(std::string_view type) {
  const std::string t = ToLower(TrimSpace(type));
  return t == "task" || t == "agent" || t == "claude" || t == "subagent" || t == "general-purpose";
}

// "kesh-protocol:rev" gives "rev" and true; "rev" and "other:rev" give an empty name and false.
std::pair<std::string, bool> PluginAgentName(std::string_view type) {
  auto [before, after, found] = Cut(type, ":");
  if (!found || !EqualFold(before, kPluginName)) return {"", false};
  return {std::string(after), true};
}

const Agent* CreditFor(const State* st, std::string_view scope, std::string_view type) {
  std::string_view t = TrimSpace(type);
  if (t.empty() || IsGenericAgentType(t)) return nullptr;
  auto [part, plugin] = PluginAgentName(t);
  if (!plugin) return DeclaredAgentFor(st, scope, t);
  const builtins::Agent* b = builtins::Named(part);
  if (b == nullptr) return nullptr;
  // Tries the built-in's own name, then its renamed form. The IsBuiltIn check keeps a user's agent
  // that merely has the same name from being credited.
  for (const std::string& candidate : {std::string(b->Name), b->Renamed()}) {
    const Agent* rec = DeclaredAgentFor(st, scope, candidate);
    if (rec != nullptr && IsBuiltIn(rec, b->Name)) return rec;
  }
  return nullptr;
}

bool TypeNamesAgent(std::string_view type, std::string_view name) {
  std::string_view t = TrimSpace(type), n = TrimSpace(name);
  if (EqualFold(t, n)) return true;
  auto [part, plugin] = PluginAgentName(t);
  if (!plugin) return false;
  if (EqualFold(part, n)) return true;
  const builtins::Agent* b = builtins::Named(part);
  return b != nullptr && EqualFold(b->Renamed(), n);
}

std::string NameOfType(const State* st, std::string_view scope, std::string_view type) {
  if (const Agent* rec = CreditFor(st, scope, type)) return rec->Name;
  if (auto [part, plugin] = PluginAgentName(type); plugin) return part;
  return std::string(type);
}

std::string BuiltInOf(const Agent* a) {
  if (a == nullptr) return "";
  const builtins::Agent* b = Lineage(*a);
  return b != nullptr ? std::string(b->Name) : "";
}

// Lineage decides if there is one. Failing that, a record with any declaring file or charter
// belongs to someone else, and only one with neither is judged by its name.
bool IsBuiltIn(const Agent* a, std::string_view built_in) {
  if (a == nullptr) return false;
  if (const builtins::Agent* b = Lineage(*a)) return b->Name == built_in;
  if (!TrimSpace(a->DeclaredIn).empty() || !TrimSpace(a->CharterRef).empty()) return false;
  return EqualFold(TrimSpace(a->Name), built_in);
}

bool DeclaredByKesh(const Agent* a) {
  if (a == nullptr) return false;
  if (Lineage(*a) != nullptr) return true;
  const builtins::Agent* b = builtins::Named(a->Name);
  return b != nullptr && IsBuiltIn(a, b->Name);
}

bool BoundToBuiltIn(const State& st, std::string_view agent_id, std::string_view built_in) {
  if (TrimSpace(agent_id).empty()) return false;
  if (const Agent* a = st.FindAgent(agent_id)) return IsBuiltIn(a, built_in);
  // With no record left to ask, the slug inside the id is the only evidence.
  return SplitAgentID(agent_id).first == built_in;
}

IDPredicate NamesHeld(std::vector<std::string> names) {
  std::set<std::string> ids;
  for (const std::string& n : names) {
    std::string_view t = TrimSpace(n);
    if (!t.empty()) ids.insert(AgentIDUnscoped(t));
  }
  return [ids = std::move(ids)](const std::string& id) { return ids.contains(id); };
}

// Holds for names taken by a declared agent whose file is not a built-in's. The predicate keeps
// the bare pointer, so the State must outlive it.
IDPredicate FileHolds(const State* st) {
  return [st](const std::string& id) {
    if (st == nullptr) return false;
    const Agent* a = st->FindAgent(id);
    return a != nullptr && a->Declared && !TrimSpace(a->DeclaredIn).empty() &&
           Lineage(*a) == nullptr;
  };
}

NamePredicate BuiltInsHere(std::string scope, IDPredicate holds) {
  return [scope = std::move(scope), holds = std::move(holds)](std::string_view name) {
    return holds(AgentID(scope, name));
  };
}

std::pair<std::string, bool> LocalBuiltIn(const State* st, const std::string& scope,
                                          std::string_view built_in) {
  const builtins::Agent* b = builtins::Named(built_in);
  if (b == nullptr) return {"", false};
  for (const builtins::Local& local : builtins::Here(BuiltInsHere(scope, FileHolds(st)))) {
    // Matches by address in the table of built-ins, since the local name may differ from the
    // built-in's own.
    if (local.agent == b) return {local.Name, true};
  }
  return {"", false};
}

}  // namespace kesh::registry
