/*
 * Folds the results of a transcript scan into the working state and removes transcript sessions
 * that the scan no longer finds. Both directions match a found file to a session by the id from
 * IDOn, which remembers its last answer. ApplyTranscripts first asks Settled whether a found
 * session would change anything, and edits and marks the record just when it might. Settled
 * repeats the conditions of ApplyTranscripts one by one, so the two must be changed together.
 * DropOrphans reads the state first and removes afterwards.
 */
#include "registry/discover.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "registry/ids.h"

namespace kesh::registry {

std::string TranscriptSource(const std::string& runtime) { return "transcripts:" + runtime; }

const std::string& Discovered::IDOn(std::string_view machine) const {
  const std::string_view of(id_of_);
  // Compares the remembered parts without building a string. For "m1", "codex" and "t" the key is
  // "m1|codex|t", 2 + 5 + 1 + 2 = 10 characters. The length is tested first, which keeps the
  // indexing below in bounds.
  const bool same = !id_on_.empty() && of.size() == machine.size() + Runtime.size() + NativeID.size() + 2 &&
                    of.starts_with(machine) && of[machine.size()] == '|' &&
                    of.substr(machine.size() + 1, Runtime.size()) == Runtime &&
                    of[machine.size() + 1 + Runtime.size()] == '|' && of.ends_with(NativeID);
  if (!same) {
    id_on_ = SessionID(machine, Runtime, NativeID);
    id_of_.clear();
    id_of_.reserve(machine.size() + Runtime.size() + NativeID.size() + 2);
    id_of_.append(machine).append("|").append(Runtime).append("|").append(NativeID);
  }
  // The reference points into this object and its text changes when a later call remakes the id.
  return id_on_;
}

void DropOrphans(State& st, const std::vector<Discovered>& found, Time before,
                 const std::optional<std::map<std::string, bool>>& readable) {
  // A scan that found nothing is more likely a failed scan than an empty
  // machine.
  if (found.empty()) return;
  // Views into the found files' kept ids, hashed: sorting them and
  // searching for every session took more work.
  std::unordered_set<std::string_view> seen;
  // The views point at strings inside found, which outlives this set; asking again for the same
  // machine does not remake them.
  seen.reserve(found.size());
  for (const Discovered& d : found)
    if (!d.NativeID.empty()) seen.insert(d.IDOn(st.MachineID));
  // Collected first, because removing a session while walking the map would upset the iteration.
  // The ids are copied, as a removed entry takes its key with it.
  std::vector<std::string> gone;
  for (const auto& [id, s] : st.Sessions) {
    if (s->Discovery != "transcript" || seen.contains(std::string_view(id))) continue;
    if (readable) {
      auto it = readable->find(TranscriptSource(s->Runtime));
      // With readable holding "transcripts:codex" as false, or not at all, codex sessions stay:
      // their absence from the scan proves nothing.
      if (it == readable->end() || !it->second) continue;
    }
    if (s->LastActivity() < before) continue;  // left to forgetting
    gone.push_back(id);
  }
  for (const auto& id : gone) {
    st.RemoveSession(id);
    // Marks the id although the session is gone, so that the removal counts as a change.
    st.Touch(id);
  }
}

}  // namespace kesh::registry

#include "hooks/binding.h"
#include "hooks/event.h"
#include "repos/repo_evidence.h"
#include "registry/bind.h"

namespace kesh::registry {

namespace {

// The row's facts, copied before an edit and compared after it to decide whether the row is
// marked. The agent binding is not among them, since BindFromEvent deals with it.
struct Facts {
  std::string discovery, cwd, model, brief, brief_source, last_event_kind;
  Time started_at, last_event_at, last_conv_at, limit_hit_at;
  bool operator==(const Facts&) const = default;
};

Facts FactsOf(const Session& s) {
  return {s.Discovery, s.Cwd,       s.Model,       s.Brief,       s.BriefSource, s.LastEventKind,
          s.StartedAt, s.LastEventAt, s.LastConvAt, s.Rare->LimitHitAt};
}

// A working folder the program must not read inside (a privacy-protected
// one); such a session is recorded but not bound.
bool KeptOut(const std::string& cwd) {
  auto& check = outputs::ProtectedFolderCheck();
  // With no check installed, no folder is kept out.
  return check && !check(cwd).empty();
}

// Whether the session's last event is its transcript's: then its time is
// the transcript's record time as the scan found it, lower too (a time a
// copy's file dates gave it earlier is put right).
bool FollowsRecords(const Session& s, const Discovered& d) {
  // A transcript session at 9:30 whose file now says 9:10 goes back to 9:10. One whose last event
  // is a hook's "Stop" keeps its later time.
  return !IsZero(d.LastWrite) && s.Discovery == kDiscoveryTranscript &&
         (s.LastEventKind.empty() || s.LastEventKind == "transcript_write");
}

// Whether applying d would leave s as it is: then the session is not
// edited, so a settled scan copies no record. Conservative: a binding
// through the transcript's agent is always applied.
bool Settled(const Session& s, const Discovered& d) {
  // An empty Discovery is not settled either, because ApplyTranscripts would fill it in.
  if (!d.Agent.empty() || s.Discovery.empty()) return false;
  if (s.Cwd.empty() && !d.Cwd.empty()) return false;
  if (!d.Model.empty() && d.Model != s.Model) return false;
  // A first prompt never displaces a title, so a differing one under a title does not count as
  // news.
  if (!d.Brief.empty() && !(!s.Brief.empty() && s.BriefSource == "title" && d.BriefSource != "title") &&
      (s.Brief != d.Brief || s.BriefSource != d.BriefSource)) {
    return false;
  }
  // The last comparison matters when both starts are zero: nothing would change, so the session
  // can still be settled.
  if ((IsZero(s.StartedAt) || (!IsZero(d.StartedAt) && d.StartedAt < s.StartedAt)) &&
      s.StartedAt != d.StartedAt) {
    return false;
  }
  // The two activity times just move forward here, but the limit is compared for any difference,
  // since a zero from the scan clears it.
  if (d.LastWrite > s.LastEventAt || d.LastConvAt > s.LastConvAt || s.Rare->LimitHitAt != d.LimitHitAt)
    return false;
  if (FollowsRecords(s, d) && d.LastWrite != s.LastEventAt) return false;
  // Threads the session has and the scan lacks are not looked at, because ApplyTranscripts removes
  // none.
  for (const DiscoveredThread& t : d.Threads) {
    if (t.ID.empty()) continue;
    auto it = s.Threads.find(t.ID);
    if (it == s.Threads.end()) return false;
    const Thread& th = it->second;
    if (!t.Brief.empty() && (th.Brief != t.Brief || th.BriefSource != "transcript")) return false;
    if (th.Type.empty() && !t.Type.empty()) return false;
    if (IsZero(th.StartedAt) && th.StartedAt != t.StartedAt) return false;
  }
  return true;
}

}  // namespace

void ApplyTranscripts(State& st, const std::vector<Discovered>& found, Time now) {
  for (const Discovered& d : found) {
    if (d.NativeID.empty()) continue;
    const std::string& id = d.IDOn(st.MachineID);
    if (!st.Ours.empty() && st.IsOursID(d.NativeID, id)) continue;
    // Looks through a const pointer first; EditSession may copy a record that a snapshot shares,
    // which is wasted work when nothing moved.
    if (const Session* seen = st.FindSession(id); seen != nullptr && Settled(*seen, d)) continue;
    Session* s = st.EditSession(id);
    // Stays empty for a new session, which is therefore marked whatever its facts are.
    std::optional<Facts> before;
    if (s) {
      before = FactsOf(*s);
    } else {
      Session fresh;
      fresh.ID = id;
      fresh.Runtime = d.Runtime;
      fresh.NativeID = d.NativeID;
      fresh.Provenance = "observed";
      fresh.BoundBy = "adhoc";
      fresh.Discovery = std::string(kDiscoveryTranscript);
      fresh.StartedAt = d.StartedAt;
      s = st.PutSession(std::move(fresh));
    }
    if (s->Discovery.empty()) s->Discovery = std::string(kDiscoveryTranscript);
    // The first known folder is kept, while a model named by the scan replaces the old one. This
    // has to come before the binding below, which reads s->Cwd.
    if (s->Cwd.empty()) s->Cwd = d.Cwd;
    if (!d.Model.empty()) s->Model = d.Model;
    if (!d.Brief.empty() && !(!s->Brief.empty() && s->BriefSource == "title" && d.BriefSource != "title")) {
      s->Brief = d.Brief;
      s->BriefSource = d.BriefSource;
    }
    if (IsZero(s->StartedAt) || (!IsZero(d.StartedAt) && d.StartedAt < s->StartedAt))
      s->StartedAt = d.StartedAt;
    if (!d.Agent.empty() && !KeptOut(s->Cwd)) {
      hooks::Event ev;
      ev.at = IsZero(d.LastWrite) ? now : d.LastWrite;
      ev.cwd = s->Cwd;
      hooks::Bind b;
      b.Rule = "transcript";
      b.Name = d.Agent;
      b.Note = hooks::TranscriptNote(d.AgentSource);
      ev.bind = std::move(b);
      BindFromEvent(st, id, ev);
      // Fetched again because the binding worked on the state by id, and the earlier pointer may
      // no longer be the current record.
      s = st.EditSession(id);
    }
    if (d.LastWrite > s->LastEventAt || FollowsRecords(*s, d)) {
      s->LastEventAt = d.LastWrite;
      // A session found another way takes the newer time but keeps its own event kind.
      if (s->Discovery == kDiscoveryTranscript) s->LastEventKind = EventKindText("transcript_write");
    }
    if (d.LastConvAt > s->LastConvAt) s->LastConvAt = d.LastConvAt;
    s->Rare.Set(&SessionRare::LimitHitAt, d.LimitHitAt);
    s->Rare.Shrink();
    // Compared before the threads are handled, as those are marked one by one with TouchThread.
    if (!before || !(*before == FactsOf(*s))) st.TouchRow(id);

    for (const DiscoveredThread& t : d.Threads) {
      if (t.ID.empty()) continue;
      auto it = s->Threads.find(t.ID);
      if (it == s->Threads.end()) {
        Thread th;
        th.ID = t.ID;
        th.StartedAt = t.StartedAt;
        it = s->Threads.emplace(t.ID, std::move(th)).first;
        // Marked at once: the comparison below starts from the inserted thread, so one that brings
        // just an id and a start would look unchanged.
        st.TouchThread(id, t.ID);
      }
      Thread was = it->second;
      Thread& th = it->second;
      if (!t.Brief.empty()) {
        th.Brief = t.Brief;
        th.BriefSource = "transcript";
      }
      if (th.Type.empty()) th.Type = t.Type;
      if (IsZero(th.StartedAt)) th.StartedAt = t.StartedAt;
      if (!(was == th)) st.TouchThread(id, t.ID);
    }
  }
}

}  // namespace kesh::registry
