#pragma once
// The registry's in-memory model of every agent and every coding-runtime
// session seen on this machine: State with its Agent, Session, Thread,
// ToolCall and Goal records, the change marks every mutation leaves, and the
// published read-only copies handed to readers.
//
// Ownership: a State holds its agents and sessions as shared_ptr<const T>.
// The working State (changed only inside a registry mutation, under the
// store's lock) edits a record through EditAgent / EditSession, which copy
// the record first when anything else still holds it, or when the first
// published copy shares it (see Republish); so a published copy, which
// shares every record not marked since the previous copy, never sees a
// change. A published copy (Republish, Clone) is never changed after it is
// made and may be read from any number of threads. A State itself is not
// safe for concurrent use.
//
// An End is a decision made on every look (ends.h); it is never held here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/boxed_map.h"
#include "base/memory/flat_box.h"
#include "base/memory/id_table.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/memory/shared_box.h"
#include "base/memory/shared_text.h"
#include "base/time.h"
#include "hooks/claims.h"
#include "hooks/event.h"

namespace kesh::registry {

// A fresh State's format version: agent ids carry a repository scope.
inline constexpr int kStateVersion = 2;

// ClosedCalls is trimmed when it reaches this many keys, to kClosedKeep.
inline constexpr size_t kClosedLimit = 512;
inline constexpr size_t kClosedKeep = 256;

// Provenance and discovery words.
inline constexpr std::string_view kProvenanceObserved = "observed";
inline constexpr std::string_view kDiscoveryHook = "hook";
inline constexpr std::string_view kDiscoveryTranscript = "transcript";
inline constexpr std::string_view kDiscoveryAnnounce = "announce";

// BoundBy words of sessions and agents. The first five are the hook
// intake's (hooks/binding.h) and carry the same text.
inline constexpr std::string_view kBoundAdhoc = "adhoc";
inline constexpr std::string_view kBoundRuntime = "runtime";
inline constexpr std::string_view kBoundTranscript = "transcript";
inline constexpr std::string_view kBoundEnv = "env";
inline constexpr std::string_view kBoundRepoConfig = "repo_config";
inline constexpr std::string_view kBoundAnnounce = "announce";
inline constexpr std::string_view kBoundExplicit = "explicit";
inline constexpr std::string_view kBoundIdentified = "identified";

// A session's one-line goal, written by the engine's goal pass.
struct Goal {
  std::string Text;
  Time At;
  std::string Source;  // "summary" when written by the goal pass
  std::string Runtime;
  std::string Model;
  std::string Previous;  // the text it replaced
  friend bool operator==(const Goal&, const Goal&) = default;
};
KESH_JSON_RECORD(Goal,
    KESH_F(Text, "text"),
    KESH_F(At, "at", json::kTimeNano),
    KESH_F(Source, "source"),
    KESH_F(Runtime, "runtime", json::kOmitEmpty),
    KESH_F(Model, "model", json::kOmitEmpty),
    KESH_F(Previous, "previous", json::kOmitEmpty));

// One sub-agent thread of a session.
struct Thread {
  std::string ID;
  std::string Type;  // the sub-agent type
  std::string Brief;
  Time StartedAt;
  Time EndedAt;             // zero while open
  std::string BriefSource;  // "spawn_queue" when taken from PendingBriefs
  friend bool operator==(const Thread&, const Thread&) = default;
};
KESH_JSON_RECORD(Thread,
    KESH_F(ID, "id"),
    KESH_F(Type, "type", json::kOmitEmpty),
    KESH_F(Brief, "brief", json::kOmitEmpty),
    KESH_F(StartedAt, "started_at", json::kTimeNano),
    KESH_F(EndedAt, "ended_at", json::kTimeNano),
    KESH_F(BriefSource, "brief_source", json::kOmitEmpty));

inline constexpr std::string_view kBriefFromSpawnQueue = "spawn_queue";

// One tool call in flight.
struct ToolCall {
  // The call key: the runtime's tool-use id, or "tool|" + tool + "|" +
  // thread id when the event carried none (CallKey).
  std::string ID;
  std::string Tool;
  Time StartedAt;
  std::string ThreadID;  // empty for the session's own calls
  std::string Question;
  std::vector<hooks::AskQuestion> Questions;
};
KESH_JSON_RECORD(ToolCall,
    KESH_F(ID, "id"),
    KESH_F(Tool, "tool"),
    KESH_F(StartedAt, "started_at", json::kTimeNano),
    KESH_F(ThreadID, "thread_id", json::kOmitEmpty),
    KESH_F(Question, "question", json::kOmitEmpty),
    KESH_F(Questions, "questions", json::kOmitEmpty));

// True when the call exists, its tool is "AskUserQuestion" and it runs on the
// session's own thread: the session's own question to the owner.
bool IsOwnAsk(const ToolCall* call);

// An open wait of a thread that stopped while work it started still ran.
// Held in memory only: never stored, never published.
struct ThreadWait {
  std::vector<std::string> ids;  // awaited ids, then the ids it waits via
  bool cut = false;              // the list is incomplete: still working
  Time since;                    // the stop that opened the wait
  Time gone_at;                  // since when none of it was seen running
  Time ended_at;                 // when the wait ended the thread
  friend bool operator==(const ThreadWait&, const ThreadWait&) = default;
};

struct Agent {
  std::string ID;    // "agt_" + slug, then "@" + scope when it has one
  std::string Name;  // as declared or bound, unslugged
  std::string Purpose;
  std::string Kind;
  std::string OwnerType;
  std::string OwnerID;
  std::string OwnerDisplay;
  std::string CharterRef;
  std::string CharterVersion;
  std::string CharterState;
  Time FirstSeenAt;
  Time LastSeenAt;  // only ever moved forward
  int64_t SessionCount = 0;
  std::string WrapperProvenance;  // "reported" when a declaration gave one
  std::string WrapperSchedule;
  Time WrapperNextWakeAt;
  int64_t WrapperRestarts = 0;  // stored and loaded, never changed here
  Time LastRunEndedAt;
  std::string LastRunEndReason;
  std::string BoundBy;  // the rule of the latest binding to it
  bool Declared = false;
  std::string DeclaredIn;
  std::string MissionCart;
  std::string MissionTitle;
  std::string MissionName;
  std::string MissionTitleBy;  // stored and loaded, never changed here
  std::vector<std::string> AlsoDeclaredIn;
  friend bool operator==(const Agent&, const Agent&) = default;
};
KESH_JSON_RECORD(Agent,
    KESH_F(ID, "id"),
    KESH_F(Name, "name"),
    KESH_F(Purpose, "purpose"),
    KESH_F(Kind, "kind"),
    KESH_F(OwnerType, "owner_type", json::kOmitEmpty),
    KESH_F(OwnerID, "owner_id", json::kOmitEmpty),
    KESH_F(OwnerDisplay, "owner_display", json::kOmitEmpty),
    KESH_F(CharterRef, "charter_ref", json::kOmitEmpty),
    KESH_F(CharterVersion, "charter_version", json::kOmitEmpty),
    KESH_F(CharterState, "charter_state", json::kOmitEmpty),
    KESH_F(FirstSeenAt, "first_seen_at", json::kTimeNano),
    KESH_F(LastSeenAt, "last_seen_at", json::kTimeNano),
    KESH_F(SessionCount, "session_count"),
    KESH_F(WrapperProvenance, "wrapper_provenance", json::kOmitEmpty),
    KESH_F(WrapperSchedule, "wrapper_schedule", json::kOmitEmpty),
    KESH_F(WrapperNextWakeAt, "wrapper_next_wake_at", json::kTimeNano),
    KESH_F(WrapperRestarts, "wrapper_restarts", json::kOmitEmpty),
    KESH_F(LastRunEndedAt, "last_run_ended_at", json::kTimeNano),
    KESH_F(LastRunEndReason, "last_run_end_reason", json::kOmitEmpty),
    KESH_F(BoundBy, "bound_by", json::kOmitEmpty),
    KESH_F(Declared, "declared", json::kOmitEmpty),
    KESH_F(DeclaredIn, "declared_in", json::kOmitEmpty),
    KESH_F(MissionCart, "mission_cart", json::kOmitEmpty),
    KESH_F(MissionTitle, "mission_title", json::kOmitEmpty),
    KESH_F(MissionName, "mission_name", json::kOmitEmpty),
    KESH_F(MissionTitleBy, "mission_title_by", json::kOmitEmpty),
    KESH_F(AlsoDeclaredIn, "also_declared_in", json::kOmitEmpty));

// What few sessions have, boxed; the members keep their keys and places.
// A session started under the hooks always has RuntimeExe, so it stays in
// the record.
struct SessionRare {
  std::string BoundWas;       // the agent before the owner re-bound it
  std::string InheritedFrom;  // the session whose binding it took across /clear
  std::string BindNote;
  Time QuestionSince;
  std::string ConfigPath;  // the agent file a binding came from
  std::map<std::string, std::string> RuntimeEnv;
  std::string Plan;
  Time LimitHitAt;
  std::vector<std::string> BackgroundTasks;
  std::string Question;
  std::vector<std::string> PendingBriefs;  // first in, first out
  friend bool operator==(const SessionRare&, const SessionRare&) = default;
};

struct Session {
  std::string ID;       // "ses_" + 12 hex digits (SessionID)
  std::string AgentID;  // empty while unbound
  // The words below are of a small fixed vocabulary, held once for every
  // session that sets them (SharedWord): each costs a pointer, not 32 bytes.
  SharedWord BoundBy;  // "adhoc" while unbound
  Time BoundAt;
  std::string Runtime;        // "claude_code" or "codex"
  std::string NativeID;       // the runtime's own session id
  SharedWord Provenance;      // "observed"
  std::string Model;
  std::string Cwd;
  Time CwdAt;
  std::string Brief;
  SharedWord BriefSource;
  SharedBox<registry::Goal> Goal;  // boxed: most sessions never get one
  int64_t PID = 0;
  std::string TranscriptPath;
  std::string RuntimeExe;
  Time StartedAt;
  Time EndedAt;           // as the runtime reported it; zero while not
  SharedWord EndReason;  // "completed", "error", "killed", "unknown"
  Time LastEventAt;
  // A hook event name or "transcript_write": one of a few words, held
  // once for every session (EventKindText).
  SharedText LastEventKind;
  bool AtTurnBoundary = false;
  bool TurnOpen = false;  // beside the other flag: one word for both
  Time LastConvAt;
  // The child sets, each a pointer while empty (most sessions have no
  // calls or threads); read and written as the maps they hold.
  BoxedMap<std::string, ToolCall> InFlight;  // by call key
  BoxedMap<std::string, Time> ClosedCalls;   // by call key: when it closed
  SharedWord Discovery;  // "hook", "transcript" or "announce"
  BoxedMap<std::string, Thread> Threads;
  // Open waits by thread id. Never stored, never published; the store keeps
  // them across reloads of the working model. Boxed: few sessions ever
  // have one, and the box is let go when the last one ends.
  FlatBox<std::map<std::string, ThreadWait>> waits;
  FlatBox<SessionRare> Rare;

  // The in-flight call with the earliest StartedAt, ties to the smaller key;
  // nullptr when nothing is in flight.
  const ToolCall* Oldest() const;
  // Among own-thread calls in flight, the latest StartedAt, ties to the
  // larger key; nullptr when there is none.
  const ToolCall* NewestOwn() const;
  // LastEventAt, or StartedAt when that is unset.
  Time LastActivity() const;
  // EndedAt is set.
  bool RuntimeReportedEnd() const { return !IsZero(EndedAt); }
};
// The text of a session's last event kind, shared with every session of
// the same kind when it is one of the words kesh knows.
SharedText EventKindText(std::string_view kind);
// A session first seen at `at`: "observed", unbound ("adhoc"), started then.
Session ObservedSession(std::string id, std::string runtime, std::string native, Time at);

KESH_JSON_RECORD(Session,
    KESH_F(ID, "id"),
    KESH_F(AgentID, "agent_id", json::kOmitEmpty),
    KESH_F(BoundBy, "bound_by"),
    KESH_F(BoundAt, "bound_at", json::kTimeNano),
    KESH_FB(Rare, BoundWas, "bound_was", json::kOmitEmpty),
    KESH_FB(Rare, InheritedFrom, "inherited_from", json::kOmitEmpty),
    KESH_F(Runtime, "runtime"),
    KESH_F(NativeID, "native_id"),
    KESH_F(Provenance, "provenance"),
    KESH_F(Model, "model", json::kOmitEmpty),
    KESH_F(Cwd, "cwd", json::kOmitEmpty),
    KESH_F(CwdAt, "cwd_at", json::kTimeNano),
    KESH_F(Brief, "brief", json::kOmitEmpty),
    KESH_F(BriefSource, "brief_source", json::kOmitEmpty),
    KESH_F(Goal, "goal", json::kOmitEmpty),
    KESH_F(PID, "pid", json::kOmitEmpty),
    KESH_F(TranscriptPath, "transcript_path", json::kOmitEmpty),
    KESH_FB(Rare, ConfigPath, "config_path", json::kOmitEmpty),
    KESH_F(RuntimeExe, "runtime_exe", json::kOmitEmpty),
    KESH_FB(Rare, RuntimeEnv, "runtime_env", json::kOmitEmpty),
    KESH_FB(Rare, BindNote, "bind_note", json::kOmitEmpty),
    KESH_FB(Rare, Plan, "plan", json::kOmitEmpty),
    KESH_F(StartedAt, "started_at", json::kTimeNano),
    KESH_F(EndedAt, "ended_at", json::kTimeNano),
    KESH_F(EndReason, "end_reason", json::kOmitEmpty),
    KESH_F(LastEventAt, "last_event_at", json::kTimeNano),
    KESH_F(LastEventKind, "last_event_kind", json::kOmitEmpty),
    KESH_F(AtTurnBoundary, "at_turn_boundary", json::kOmitEmpty),
    KESH_F(LastConvAt, "last_conv_at", json::kTimeNano),
    KESH_FB(Rare, LimitHitAt, "limit_hit_at", json::kTimeNano),
    KESH_F(TurnOpen, "turn_open", json::kOmitEmpty),
    KESH_FB(Rare, BackgroundTasks, "background_tasks", json::kOmitEmpty),
    KESH_FB(Rare, Question, "question", json::kOmitEmpty),
    KESH_FB(Rare, QuestionSince, "question_since", json::kTimeNano),
    KESH_F(InFlight, "in_flight", json::kOmitEmpty),
    KESH_F(ClosedCalls, "closed_calls", json::kTimeNano, json::kOmitEmpty),
    KESH_F(Discovery, "discovery"),
    KESH_F(Threads, "threads", json::kOmitEmpty),
    KESH_FB(Rare, PendingBriefs, "pending_briefs", json::kOmitEmpty));

// Which children of a session a mark names (besides its own row).
struct ChildMarks {
  std::set<std::string> threads;   // thread ids added, changed or removed
  std::set<std::string> inflight;  // in-flight call keys
  std::set<std::string> closed;    // closed-call keys
  bool inflight_all = false;       // the in-flight set was replaced whole
  bool briefs_all = false;         // PendingBriefs changed
  bool tasks_all = false;          // BackgroundTasks changed

  // Which of the five child sets are named, always in this order.
  struct Moved {
    bool threads, inflight, closed, briefs, tasks;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  Moved moved() const;
  friend bool operator==(const ChildMarks&, const ChildMarks&) = default;
};

// One entry of State::dirty: nullopt is a whole-record mark (an agent's row;
// a session's row and all five child sets); a ChildMarks marks a session's
// row and only the children it names. An id whose record no longer exists
// was removed.
using Mark = std::optional<ChildMarks>;

// Resolves a working folder to an agent-id scope; "" when unknown.
using ScopeResolver = std::function<std::string(const std::string& cwd)>;

// Whether a sub-agent claim or a pending announce note exists for a native
// session id under a state folder at a time. The default asks the hook
// intake's notes: a fresh claim note, else a pending announce call note.
using ClaimProbe =
    std::function<bool(const std::string& dir, const std::string& native, Time at)>;

// The sessions by id. A published copy and the working model each hold one.
using SessionTable = IdTable<Session>;
// The agents by id, looked up by any text of an id without a copy of it.
using AgentTable = std::map<std::string, std::shared_ptr<const Agent>, std::less<>>;

struct State {
  // ---- The model (stored, published) ----
  int Version = kStateVersion;
  std::string MachineID;
  AgentTable Agents;                                                // by agent id
  SessionTable Sessions;                                            // by session id
  // Native ids of sessions the daemon itself started; values always true.
  std::map<std::string, bool> Ours;

  // ---- Kept with the working model, never published ----
  std::map<std::string, Time> ours_at;  // the date of each ours mark
  Time ours_oldest;                     // the earliest of ours_at; zero if none
  std::string dir;                      // the state folder

  // ---- Per-mutation inputs; the store clears them before each mutation ----
  std::map<std::string, std::string> scopes;  // working folder -> scope
  std::set<std::string> claims;  // native ids with a sub-agent claim
  bool claims_resolved = false;  // claims was supplied: no note is read
  ScopeResolver resolve;         // used when scopes has no entry

  // ---- Change marks; the store clears them before each mutation ----
  std::map<std::string, Mark> dirty;  // agent and session ids share one space
  std::set<std::string> dirty_ours;   // native ids whose ours mark moved
  bool marks_complete = false;
  bool reconcile_all = false;

  // Set when a published copy took this model's own records (Republish's
  // first copy): each is then copied on its first edit, whatever its use
  // count says, for another thread may be letting go of it just then.
  bool records_published = false;
  std::set<std::string> own_since;  // ids copied or put since

  // A fresh model: version 2, no records.
  static State Fresh(std::string machine_id, std::string dir);

  // ---- Records ----
  const Agent* FindAgent(std::string_view id) const;
  const Session* FindSession(std::string_view id) const;
  // The record to change, copied first when another holder (a published
  // copy) shares it; nullptr when there is none. Marks nothing.
  Agent* EditAgent(const std::string& id);
  Session* EditSession(const std::string& id);
  // Whether id's record is still shared with the first published copy;
  // it is counted as copied from then on.
  bool FirstEditSincePublished(const std::string& id);
  // Stores the record under its ID (replacing any) and returns it for
  // editing. Marks nothing.
  Agent* PutAgent(Agent a);
  Session* PutSession(Session s);
  // Removes a record. Marks nothing: the caller marks the id.
  void RemoveAgent(const std::string& id);
  void RemoveSession(const std::string& id);

  // ---- Reads ----
  // The agent a person typed the name of, and how many agents match it;
  // callers use the agent only when the count is exactly 1.
  std::pair<const Agent*, int> AgentByName(std::string_view name) const;
  // Every session, newest StartedAt first; equal start times by ascending id.
  std::vector<std::shared_ptr<const Session>> SessionsSorted() const;
  // Ours holds the session's native id or its registry id.
  bool IsOurs(const Session* s) const;
  bool IsOursID(const std::string& native, const std::string& id) const;
  const std::string& Dir() const { return dir; }

  // ---- Per-mutation inputs ----
  void SetScopes(const std::map<std::string, std::string>& m);
  // The scope set for cwd (even an empty one), else the resolver's, else "".
  std::string ScopeOf(const std::string& cwd) const;
  // Sets claims_resolved even when natives is empty. Only whether a native
  // session has a claim matters here.
  void SetSubagentClaims(const std::set<std::string>& natives);
  void SetSubagentClaims(const std::map<std::string, hooks::SubagentClaim>& m);
  // Whether the native session has a sub-agent claim at `at`: from claims
  // when they were supplied, else from the notes under dir (ClaimNotes()).
  bool SubagentClaim(const std::string& native, Time at) const;

  // ---- Ours marks ----
  void MarkOurs(const std::string& native);  // MarkOursAt with the clock's now
  // Dates the mark on first marking (a dated mark keeps its date), sets it
  // in Ours and marks the native id in dirty_ours. An empty id does nothing.
  void MarkOursAt(const std::string& native, Time at);
  // Stores the date and lowers ours_oldest; also used when loading marks.
  void DateMark(const std::string& native, Time at);
  // Removes the mark and its date and marks the native id.
  void UnmarkOurs(const std::string& native);

  // ---- Change marks (marks.cpp) ----
  // Whole-record mark, replacing any child marks. An empty id marks nothing.
  void Touch(const std::string& id);
  // Row mark: adds empty child marks when id has no entry; an existing entry
  // (whole or not) stays.
  void TouchRow(const std::string& id);
  // The child marks of id, created empty when id has no entry; nullptr for
  // an empty id and for a whole-record mark.
  ChildMarks* Marks(const std::string& id);
  void TouchThread(const std::string& id, const std::string& thread_id);
  void TouchInflight(const std::string& id, const std::string& key);
  void TouchClosed(const std::string& id, const std::string& key);
  void TouchInflightAll(const std::string& id);
  void TouchBriefs(const std::string& id);
  void TouchTasks(const std::string& id);
  void TouchOurs(const std::string& native);
  // Whole-record marks on every record and every ours mark; used when a
  // whole model is imported into a new store.
  void TouchAll();
  void MarksComplete() { marks_complete = true; }
  void ReconcileAll() { reconcile_all = true; }
  // Empties dirty and dirty_ours and clears both flags.
  void ClearDirty();

  // ---- Published copies (marks.cpp) ----
  // A full copy for publication: the model fields, deep copies of every
  // record; no ours dates, per-mutation inputs, marks or waits.
  std::shared_ptr<const State> Clone() const;
};

// Deep copies of one record for publication (nullptr for none). A session's
// waits are left empty.
std::shared_ptr<const Agent> CloneAgent(const Agent* a);
std::shared_ptr<const Session> CloneSession(const Session* s);

// The next published copy. With no previous copy: work's own records, shared
// by pointer (a session with waits is copied without them), and work is
// marked so that it copies each of them before changing it. Otherwise the
// previous copy's records shared by pointer, except that each marked id
// takes work's agent and session of that id (or loses it when work has
// none), and each marked native id follows work's Ours. Those records are
// shared the same way once work was so marked (a session with waits is
// copied without them), and are fresh copies before.
std::shared_ptr<const State> Republish(const std::shared_ptr<const State>& previous, State& work,
                                       const std::set<std::string>& marked,
                                       const std::set<std::string>& marked_ours);

}  // namespace kesh::registry

namespace kesh::json {

// A table of records reads and writes as the object of id to record the map
// it replaced did; an empty one writes {}, as its members always asked.
template <class T, auto Id>
struct Codec<IdTable<T, Id>> {
  using Map = std::map<std::string, std::shared_ptr<const T>>;
  static void Encode(Writer& w, const IdTable<T, Id>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  }
  static Status Decode(DecodeState& st, const Value& v, IdTable<T, Id>& out) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsObject()) return Fail(st.TypeError(v, internal::TypeName<void, Map>()));
    KESH_TRY(st.ChargeElements(v.size(), sizeof(typename Map::value_type)));
    Status s = Ok();
    v.ForEachMember([&](std::string_view k, Value e) {
      std::shared_ptr<const T> elem;
      s = internal::DecodeAny<void, false, std::shared_ptr<const T>>(st, e, elem);
      if (s) out.insert_or_assign(k, std::move(elem));
      return s.has_value();
    });
    return s;
  }
  static bool IsEmpty(const IdTable<T, Id>& v) { return v.empty(); }
};

}  // namespace kesh::json

namespace kesh::registry {

// The JSON form of the model (ExportJSON, the legacy registry.json):
// "version", "machine_id", "agents", "sessions", and "ours" when not empty.
KESH_JSON_RECORD(State,
    KESH_F(Version, "version"),
    KESH_F(MachineID, "machine_id"),
    KESH_F(Agents, "agents", json::kAlwaysArray),
    KESH_F(Sessions, "sessions", json::kAlwaysArray),
    KESH_F(Ours, "ours", json::kOmitEmpty));

// The seams the model reads besides its records. The defaults are the real
// ones; replace them only while no other thread uses them.
struct ModelSeams {
  std::function<Time()> now;  // the clock MarkOurs dates marks with
  ClaimProbe claim_note;      // SubagentClaim's look at the notes
};
ModelSeams& Seams();

}  // namespace kesh::registry
