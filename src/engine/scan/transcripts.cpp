// The engine's reading desk for one session's transcript: which files make
// it up, and the page, tail and fetch answers over what the reader merged
// from them; also the registry's status inputs.
#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "engine/scan/transcript_reads.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/scan/transcripts.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"
#include "txread/txread.h"

namespace kesh::engine {

namespace {

// How a child thread is addressed as a session of its own.
struct ChildDoor {
  // The rest of the session id after this prefix is the thread id: "codex-child:t1" asks for
  // thread t1.
  std::string_view prefix;
  std::string_view runtime;
  // Names the kind of thread in the not-found error.
  std::string_view noun;
  // When set, a thread whose files count for more than one owner is refused, after the recorded
  // spawns were tried to settle on one.
  bool one_owner = false;
};
// The position in this table is the door number, and DoorMatch and DoorRef take 0 to be the Codex
// row, so the order matters.
constexpr ChildDoor kChildDoors[] = {
    {"codex-child:", "codex", "child", false},
    {"claude-child:", "claude_code", "helper", true},
};

// Whether a file belongs to the asked thread. A Codex file must carry the id in its indexed state;
// a helper's file must lie under a subagents folder, and the id in its path is enough when the
// state holds none or another.
bool DoorMatch(size_t door, const std::string& p, const txindex::FileState& fs,
               const std::string& thread) {
  if (door == 0) return fs.ThreadID == thread;
  // The empty thread is turned away here; otherwise "claude-child:" alone would match helper files
  // that have no thread id in the index.
  return !thread.empty() && p.find("/subagents/") != std::string::npos &&
         (fs.ThreadID == thread || ThreadIDFromPath(p) == thread);
}

txread::FileRef DoorRef(size_t door, const std::string& p, const txindex::FileState& fs,
                        const std::string& thread) {
  if (door == 0) {
    return txread::FileRef{.StartOrdinal = fs.ThreadStartOrdinal, .Path = p, .Runtime = "codex"};
  }
  return txread::FileRef{.Path = p, .Runtime = "claude_code", .Thread = thread, .Brief = fs.Brief};
}

// The source word the blind-period log is asked with: "codex" gives "transcripts:codex".
std::string SourceName(std::string_view runtime) { return "transcripts:" + std::string(runtime); }

}  // namespace

// The earliest and latest event time, or nothing when no event has one. The events need not be in
// time order: 10:05, no time and 10:02 give 10:02 to 10:05.
std::optional<std::pair<Time, Time>> EventSpan(const std::vector<wire::TxEvent>& events) {
  std::optional<std::pair<Time, Time>> span;
  for (const wire::TxEvent& ev : events) {
    if (ev.at == Time{}) continue;
    if (!span) {
      span = std::make_pair(ev.at, ev.at);
    } else {
      span->first = std::min(span->first, ev.at);
      span->second = std::max(span->second, ev.at);
    }
  }
  return span;
}

// Marks the events in place. The log is asked once, for the span of all of them, and the periods
// it returns are then tested against each event that has a time; the first that covers it gives
// the mark.
void MarkNotSeen(std::vector<wire::TxEvent>& events, std::string_view source, Time now,
                 BlindLog* blind) {
  if (blind == nullptr) return;
  const auto span = EventSpan(events);
  if (!span) return;
  const std::vector<blindlog::Period> periods =
      blind->CoveringSpan(span->first, span->second, source, now);
  if (periods.empty()) return;
  for (wire::TxEvent& ev : events) {
    if (ev.at == Time{}) continue;
    for (const blindlog::Period& p : periods) {
      if (p.Covers(ev.at, now)) {
        ev.not_seen = blindlog::Log::Ref(p);
        break;
      }
    }
  }
}

// Lists the periods that overlap the events' span and concern this source or name no source, in
// the log's order and at most kPageBlindMax of them. Without any event time there is no span, and
// the list is empty.
std::vector<wire::BlindPeriod> BlindSpan(const std::vector<wire::TxEvent>& events,
                                         std::string_view source, Time now, BlindLog* blind) {
  std::vector<wire::BlindPeriod> out;
  if (blind == nullptr) return out;
  const auto span = EventSpan(events);
  if (!span) return out;
  for (const blindlog::Period& p : blind->Periods(now)) {
    if (!p.source.empty() && p.source != source) continue;
    // A period with no end is still open and is taken to reach now.
    const Time end = p.to == Time{} ? now : p.to;
    // Touching counts as overlap: for events from 10:00 to 10:10, a period ending at 10:00 stays
    // and one ending at 09:59 goes.
    if (end < span->first) continue;
    // The start of an unbounded period is not consulted, so such a period is judged by its end
    // alone.
    if (!p.unbounded && p.from > span->second) continue;
    out.push_back(blindlog::Log::Wire(now, p));
    if (out.size() >= static_cast<size_t>(kPageBlindMax)) break;
  }
  return out;
}

// Carries what Refs gathered under mu over to LoadAt, which works after the lock is released. The
// session is a copy or a synthetic one, so LoadAt may change it without touching the registry's
// snapshot.
struct EngineTranscripts::TxRefs {
  std::shared_ptr<registry::Session> session;
  std::vector<txread::FileRef> refs;
  // Filled only when Refs was called with want_status.
  registry::Inputs status;
  // A child thread whose parent holds no record of it.
  bool unrecorded_child = false;
};

// call_once makes concurrent first reads share one reader; later calls return the same one.
txread::Reader& EngineTranscripts::TxReader() {
  std::call_once(reader_once_, [this] {
    std::vector<std::string> roots;
    // An unset tree is left out, so no empty root reaches the reader.
    for (const std::string& r : {n_.cfg->ClaudeProjects, n_.cfg->CodexSessions}) {
      if (!r.empty()) roots.push_back(r);
    }
    reader_ = std::make_unique<txread::Reader>(txread::Roots(std::move(roots)));
    // A TxMax of zero or less selects the reader's default.
    reader_->SetMax(n_.cfg->TxMax > 0 ? n_.cfg->TxMax : txread::Reader::kDefaultMax);
  });
  return *reader_;
}

EngineTranscripts::EngineTranscripts() = default;
EngineTranscripts::~EngineTranscripts() = default;

// Finds the one parent whose recorded spawns name this helper thread. Several spawns under the
// same parent still give that parent; no record, an unknown parent or two different parents give
// "", which the caller takes as no owner filter.
std::string EngineTranscripts::ChildOwnerLocked(const registry::State& st, const std::string& thread) {
  auto* out = OutputsDb(n_.outputs);
  if (out == nullptr) return {};
  std::shared_ptr<const outputs::State> snap = out->Snapshot();
  if (!snap || !snap->Spawns) return {};
  std::string owner;
  for (const auto& [key, rec] : *snap->Spawns) {
    // A spawn without a thread names it through its run plan, which this
    // engine keeps none of yet.
    if (!rec || rec->Codex || rec->Thread != thread) continue;
    const registry::Session* parent = st.FindSession(rec->Parent);
    // One parent the registry does not know spoils the answer, even when another was already
    // found.
    if (parent == nullptr) return {};
    if (!owner.empty() && parent->NativeID != owner) return {};
    owner = parent->NativeID;
  }
  return owner;
}

// Builds a synthetic session and its file list in one walk of the index. A file must match by
// tree, by thread and, where one is wanted, by owner; the start and end times come from the
// thread's record in its parent session, if there is one.
Status EngineTranscripts::ChildRefsLocked(const registry::State& st, const std::string& session_id,
                               size_t door, TxRefs& out) {
  const ChildDoor& d = kChildDoors[door];
  const std::string thread = session_id.substr(d.prefix.size());
  auto syn = std::make_shared<registry::Session>();
  syn->ID = session_id;
  syn->Runtime = std::string(d.runtime);
  syn->NativeID = thread;
  // Settles a helper id seen under two parents: if the spawns name only parent A, B's files are
  // skipped below and the thread loads; if they settle nothing, both owners are collected and the
  // thread is refused.
  const std::string wanted = d.one_owner ? ChildOwnerLocked(st, thread) : std::string();
  std::set<std::string> owners;
  bool recorded = false;
  // A thread below a Codex thread is found under the session at the top of
  // its chain.
  const std::shared_ptr<const ownerIndex> idx = OwnerIndexLocked();
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs || RuntimeOfPath(*n_.cfg, p) != d.runtime) return;
    if (!DoorMatch(door, p, *fs, thread)) return;
    const std::string owner(OwnerIn(*idx, d.runtime == "codex", fs->ThreadID, fs->SessionID));
    if (!wanted.empty() && owner != wanted) return;
    owners.insert(owner);
    out.refs.push_back(DoorRef(door, p, *fs, thread));
    syn->Cwd = fs->Cwd;
    const registry::Session* parent =
        st.FindSession(registry::SessionID(st.MachineID, d.runtime, owner));
    // The file is already in the list at this point: an unknown parent costs only the recorded
    // times.
    if (parent == nullptr) return;
    if (auto t = parent->Threads.find(thread); t != parent->Threads.end()) {
      syn->StartedAt = t->second.StartedAt;
      syn->EndedAt = t->second.EndedAt;
      recorded = true;
    }
  });
  if (out.refs.empty() || (d.one_owner && owners.size() > 1)) {
    return std::unexpected(
        Error(Code::kNotFound, fmt::format("no transcript for {} {}", d.noun, Quote(thread))));
  }
  // Puts the files in a fixed order, whatever order the index walk gave.
  std::sort(out.refs.begin(), out.refs.end(),
            [](const txread::FileRef& a, const txread::FileRef& b) { return a.Path < b.Path; });
  out.session = std::move(syn);
  out.unrecorded_child = !recorded;
  return {};
}

// Does all the work that needs mu in one hold, so the session, its files and the status inputs are
// drawn from the same registry snapshot.
Result<EngineTranscripts::TxRefs> EngineTranscripts::Refs(const std::string& session_id, Time now, bool want_status) {
  TxRefs out;
  MutexLock lock(*n_.mu);
  registry::Registry* reg = n_.registry;
  // With no registry an empty state stands in, so a child thread can still be found through the
  // index alone.
  std::shared_ptr<const registry::State> st =
      reg ? reg->Model().Snapshot() : std::make_shared<const registry::State>();
  for (size_t door = 0; door < std::size(kChildDoors); ++door) {
    if (!session_id.starts_with(kChildDoors[door].prefix)) continue;
    KESH_TRY(ChildRefsLocked(*st, session_id, door, out));
    if (want_status) out.status = n_.status_inputs_locked(now, *st);
    return out;
  }
  const registry::Session* s = st->FindSession(session_id);
  // The runtime's own id (the transcript's file name) is the one a person
  // most often has at hand: it names the same session.
  for (auto it = st->Sessions.begin(); s == nullptr && it != st->Sessions.end(); ++it) {
    // The first session with this native id wins, as the loop stops once s is set. An empty
    // request is kept from matching a session whose native id is empty.
    if (it->second && !session_id.empty() && it->second->NativeID == session_id) s = it->second.get();
  }
  if (s == nullptr) {
    return std::unexpected(Error(
        Code::kNotFound, fmt::format("no session {} on this machine — a session is named by Kesh's ses_… id or "
                                     "by its runtime's own id; `kesh sessions --all` lists them",
                                     Quote(session_id))));
  }
  // The key has the form FilesByOwnerLocked uses, such as "codex|abc"; naming it keeps other
  // owners' files out of the result.
  const std::set<std::string> wanted{s->Runtime + "|" + s->NativeID};
  std::map<std::string, std::vector<std::string>> files = FilesByOwnerLocked(&wanted);
  // An owner without files yields an empty list here, and SessionRefsLocked then falls back to the
  // session's recorded transcript path.
  out.refs = SessionRefsLocked(*s, files[*wanted.begin()]);
  out.session = std::make_shared<registry::Session>(*s);
  if (want_status) out.status = n_.status_inputs_locked(now, *st);
  return out;
}

// Refs has let go of mu before the reader loads anything, so reading files does not hold up the
// rest of the engine.
Result<LoadedTranscript> EngineTranscripts::LoadAt(const std::string& session_id, Time now,
                                                bool want_status, registry::Inputs* status) {
  KESH_ASSIGN_OR_RETURN(TxRefs r, Refs(session_id, now, want_status));
  LoadedTranscript out;
  out.tx = TxReader().Load(session_id, r.session->Runtime, r.refs);
  if (r.unrecorded_child) {
    // Without its parent's record a child thread's last activity is its
    // files' newest record (their newest write where no record has a time,
    // and never after it): it is not complete while it is still written.
    const Time mod = out.tx->View([](const txread::TranscriptState& st) { return st.NewestMod; });
    const Time at = out.tx->NewestAt();
    // A newest record at 12:05 in files last written at 12:00 gives 12:00; with no record time the
    // write time is used, and with no write time the record's.
    r.session->LastEventAt = IsZero(at) || (!IsZero(mod) && at > mod) ? mod : at;
  }
  out.session = std::move(r.session);
  if (status != nullptr) *status = std::move(r.status);
  return out;
}

Result<LoadedTranscript> EngineTranscripts::Transcript(const std::string& session_id) {
  return LoadAt(session_id, n_.clock->Now(), false, nullptr);
}

// One reading of the clock serves the load, the page's stamp and the blind periods, so an open
// period ends at the same moment throughout the answer.
Result<wire::TranscriptPage> EngineTranscripts::TranscriptPage(const wire::TranscriptRequest& req) {
  const Time now = n_.clock->Now();
  KESH_ASSIGN_OR_RETURN(LoadedTranscript lt, LoadAt(req.session, now, false, nullptr));
  const int64_t from = std::max<int64_t>(0, req.from_seq.value_or(0));
  const int64_t limit = req.limit > 0 ? req.limit : kPageDefaultLimit;
  const int64_t max = TxReader().Max();
  wire::TranscriptPage page;
  page.at = now;
  page.session = req.session;
  page.total = static_cast<int64_t>(lt.tx->Len());
  page.events = lt.tx->Page(from, limit, max, req.session);
  page.threads = lt.tx->Threads();
  page.files = lt.tx->Files();
  page.complete = lt.tx->Complete();
  page.from_seq = from;
  // Where the next page starts: from 400 with 200 events gives 600, and an empty page gives back
  // its own start.
  page.next_seq = from + static_cast<int64_t>(page.events.size());
  if (!page.complete) {
    page.note =
        "at least one of this session's transcript files could not be read, so this page is "
        "missing events it should have — see `files[].reason`";
  }
  const std::string source = SourceName(lt.session->Runtime);
  MarkNotSeen(page.events, source, now, n_.blind);
  page.blind = BlindSpan(page.events, source, now, n_.blind);
  return page;
}

// The state is settled in steps, and a later one overrules an earlier: live, behind by time,
// stopped, then behind for an unreadable file.
Result<wire::Tail> EngineTranscripts::TranscriptTail(const std::string& session_id, int64_t from_seq) {
  const Time now = n_.clock->Now();
  registry::Inputs status;
  KESH_ASSIGN_OR_RETURN(LoadedTranscript lt, LoadAt(session_id, now, true, &status));
  const int64_t from = std::max<int64_t>(0, from_seq);
  wire::Tail t;
  t.events = lt.tx->Since(from, kTailMaxEvents, TxReader().Max(), session_id);
  t.total = static_cast<int64_t>(lt.tx->Len());
  t.state = "live";
  // Held to the total, so a follower that asked past the end is brought back: from 50 in a stream
  // of 30 gives 30.
  t.next_seq = std::min(from + static_cast<int64_t>(t.events.size()), t.total);
  MarkNotSeen(t.events, SourceName(lt.session->Runtime), now, n_.blind);
  const Time newest_mod = lt.tx->View([](const txread::TranscriptState& st) { return st.NewestMod; });
  const Time newest_at = lt.tx->NewestAt();
  // The lag is measured only when both times are known and the write is the later one; otherwise
  // behind_s keeps its initial value.
  if (newest_mod != Time{} && newest_at != Time{} && newest_mod > newest_at) {
    t.behind_s = (newest_mod - newest_at) / kSecond;
  }
  // A lag of up to two seconds still counts as live.
  if (t.behind_s > 2) {
    t.state = "behind";
    t.detail = fmt::format(
        "the transcript was written {}s after the newest event this tail could read out of it; "
        "the stream is behind the file",
        t.behind_s);
  } else {
    t.detail = "the stream has everything the transcript file has";
  }
  // Uses the inputs Refs gathered under mu for the same now, so the lock is not taken again here.
  const registry::End end = registry::DecideProbing(*lt.session, status, {});
  if (end.Ended) {
    t.state = "stopped";
    t.ended = true;
    t.end_reason = "session_ended";
    t.detail = "this session has ended (" + end.Reason +
               "), so the transcript is complete: nothing more will be written to it";
  }
  // Checked last so that missing events are reported for an ended session too: the state turns to
  // behind while ended and end_reason stay set.
  if (!lt.tx->Complete()) {
    t.state = "behind";
    t.detail =
        "one of this session's transcript files cannot be read, so this stream is missing events "
        "it should have";
  }
  return t;
}

// The ref decides which session is read; a session in the request may be left empty but must
// otherwise agree with it.
Result<wire::FetchResult> EngineTranscripts::Fetch(const wire::TranscriptRequest& req) {
  std::optional<txread::FetchRef> ref = txread::ParseRef(req.ref);
  if (!ref) {
    return std::unexpected(Error(Code::kInvalidArgument,
                                 "fetch: ref must look like tx:<session>:<seq>:<input|result|text>"));
  }
  if (!req.session.empty() && req.session != ref->Session) {
    return std::unexpected(
        Error(Code::kInvalidArgument, "fetch: the ref names a different session from the request"));
  }
  KESH_ASSIGN_OR_RETURN(LoadedTranscript lt, Transcript(ref->Session));
  KESH_ASSIGN_OR_RETURN(std::string full, lt.tx->Full(ref->Seq, ref->Part));
  const int64_t len = static_cast<int64_t>(full.size());
  // An offset outside the text moves to the nearer end, so one past the end gives empty content
  // that is not marked truncated.
  const int64_t offset = std::clamp<int64_t>(req.offset, 0, len);
  const int64_t limit = req.limit > 0 ? req.limit : kFetchDefaultLimit;
  // Compares with what is left before adding, so a huge limit cannot overflow. For 1000 bytes and
  // offset 900, limit 200 ends at 1000, while limit 50 ends at 950 and leaves the result
  // truncated.
  const int64_t end = limit >= len - offset ? len : offset + limit;
  wire::FetchResult r;
  r.ref = req.ref;
  r.offset = offset;
  r.bytes = end - offset;
  r.content = full.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
  r.truncated = end < len;
  r.total_bytes = len;
  r.at = n_.clock->Now();
  return r;
}

}  // namespace kesh::engine
