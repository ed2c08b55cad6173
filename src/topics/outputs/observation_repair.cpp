/*
 * Rechecks recorded pull request observations against the transcripts they came from, a batch at a
 * time, and follows up the disproved ones. A pass snapshots the outputs state, picks the batch
 * after a cursor, gathers transcript references under the engine lock and judges the pages outside
 * it. A disproved observation leads to a repair record, whose work and notice results
 * finishPRObservationRepair fills in and later passes refresh. prRepairAllowsTask reads the same
 * records to decide whether a task may keep a link. The cursor and the keys already found valid
 * are shared under cursor.mu, which is released before any store update or transcript load.
 */
#include "topics/outputs/observation_repair.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "forge/notices.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/revalidate.h"
#include "outputs/state/references.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/recipients.h"
#include "topics/outputs/scan.h"
#include "txread/txread.h"
#include "work/core/refs.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

constexpr std::string_view kRepairShelf = "pr_observation_repairs";
// The cursor's row sits on the same shelf as the repair records but has no Original; readers of
// the shelf skip it by that test.
constexpr std::string_view kRepairCursorKey = "cursor";
// Compared for exact equality with the status the inspector returns, so rewording either text here
// alone would stop ambiguous references from being noticed.
constexpr std::string_view kAmbiguousLegacy = "ambiguous legacy observation; reference retained";
constexpr std::string_view kProvenanceUnavailable = "reference provenance unavailable; reference retained";

bool RepairEndsWith(std::string_view s, std::string_view tail) {
  // The length test has to come first: for a shorter s the subtraction would wrap and substr would
  // throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The outputs store's update through the pass's seam when set.
Status RepairUpdate(engine::Engine& e, const std::function<void(out::State&)>& fn) {
  ScanState& ss = StateOf(e);
  std::function<Status(journal::Pending*, const std::function<void(out::State&)>&)> seam;
  {
    std::lock_guard lock(ss.mu);
    // Copied under the lock and called after it is released, so the update does not run with ss.mu
    // held.
    seam = ss.update;
  }
  if (seam) return seam(nullptr, fn);
  if (auto* handle = engine::OutputsDb(e.Outputs())) return handle->Update(fn);
  return Fail(Error("no outputs store is open"));
}

std::shared_ptr<const out::State> RepairSnapshot(engine::Engine& e, bool* failed = nullptr) {
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) {
    if (failed) *failed = true;
    return nullptr;
  }
  // A store whose read failed still hands back a snapshot; this flag is the only sign of it, and a
  // caller that passes no pointer does not learn of it.
  if (failed) *failed = !handle->ReadFailed().empty();
  return handle->Snapshot();
}

// The pointer is borrowed from s: it lasts as long as the state does and that row is not replaced.
// A missing shelf, a missing row and a null row all give null.
const out::PRObservationRepair* RepairRecord(const out::State& s, std::string_view key) {
  if (!s.PRObservationRepairs) return nullptr;
  auto it = s.PRObservationRepairs->find(std::string(key));
  return it != s.PRObservationRepairs->end() ? it->second.get() : nullptr;
}

// The registry session id of a runtime-native id (a live one before an
// ended one, then the later start); empty when none.
std::string RepairSessionOfNative(engine::Engine& e, std::string_view native) {
  // Blank ids are answered before the engine lock is taken.
  if (TrimSpace(native).empty()) return "";
  return e.WithLock([&]() -> std::string {
    registry::Registry* reg = e.Reg();
    std::shared_ptr<const registry::State> rs = reg != nullptr ? reg->Model().Snapshot() : nullptr;
    if (!rs) return "";
    const std::map<std::string, std::string> by = sessionsByNative(*rs);
    auto it = by.find(std::string(native));
    return it == by.end() ? std::string() : it->second;
  });
}

// The link an announcement names after the state's alias map.
std::string RepairAliased(const out::State& s, std::string_view ref) {
  const std::string n = out::Normalise(ref);
  if (s.PRAlias) {
    if (auto it = s.PRAlias->find(n); it != s.PRAlias->end()) return it->second;
    // Only a miss on the exact text pays for folding the whole alias map and looking up by
    // comparison key.
    const auto folded = out::FoldPRAlias(s.PRAlias);
    if (auto it = folded.find(out::PRComparisonKey(n)); it != folded.end()) return it->second;
  }
  // Without an alias the caller gets the text it passed in, not the normalised form.
  return std::string(ref);
}

// What loading a transcript needs, copied out under the engine lock so that the load itself can
// happen without it.
struct RepairTranscriptRead {
  std::string runtime;
  std::vector<txread::FileRef> refs;
};

}  // namespace

PRRepairState& PRRepairStateOf(engine::Engine& e) { return e.Needs().StateOf<PRRepairState>(); }

bool prRepairShellTool(std::string_view tool) {
  if (tool == "exec" || tool == "exec_command" || tool == "Bash" || tool == "bash") return true;
  // The dot is part of the tail: "container.exec" passes, "myexec" does not.
  return RepairEndsWith(tool, ".exec") || RepairEndsWith(tool, ".exec_command");
}

bool prRepairQualifies(const out::Detected& d) {
  // Only an undeclared observation tied to a shell tool call qualifies; the others are never put
  // up for rechecking.
  return d.Kind == "pull_request" && !d.ToolCallID.empty() && d.DeclaredBy.empty() && prRepairShellTool(d.Tool);
}

bool samePRLink(std::string_view a, std::string_view b) {
  const std::string ca = out::CanonicalPRURL(a);
  const std::string cb = out::CanonicalPRURL(b);
  // When just one side has a canonical form it is compared with an empty text, so a GitHub link
  // never matches another forge's.
  if (!ca.empty() || !cb.empty()) return ca == cb;
  // Non-GitHub links have no canonical form: two of them match only when
  // they are the same text, so one forge's pull request never stands in
  // for another's.
  const std::string_view ta = TrimSpace(a);
  // Two blank links do not match each other.
  return !ta.empty() && ta == TrimSpace(b);
}

// Builds one list from two sources: observations not yet found valid, under "d:", and open repair
// records, under "r:". The prefixes keep the key spaces apart and sort every observation ahead of
// the repairs.
std::vector<prRepairCandidate> prRepairCandidates(const out::State& s, const std::set<std::string>& valid,
                                                  std::set<std::string>* keptValid) {
  std::vector<prRepairCandidate> cands;
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (!d || !prRepairQualifies(*d)) continue;
      std::string key = "d:" + out::PRObservationKey(*d);
      if (valid.contains(key)) {
        // Collects only valid keys whose observation still exists; the caller replaces its set
        // with these, so the set cannot outgrow the state.
        if (keptValid) keptValid->insert(std::move(key));
        continue;
      }
      cands.push_back({std::move(key), d, ""});
    }
  }
  if (s.PRObservationRepairs) {
    for (const auto& [key, rec] : *s.PRObservationRepairs)
      if (rec && rec->Original) cands.push_back({"r:" + key, nullptr, key});
  }
  // prRepairBatch does a binary search on this order.
  std::sort(cands.begin(), cands.end(),
            [](const prRepairCandidate& a, const prRepairCandidate& b) { return a.key < b.key; });
  return cands;
}

// Takes the candidates after the cursor and wraps round. With keys a, b, c, cursor b and a batch
// of two, the search lands on index 2 and gives 2, then 0. The cursor's own key need not exist any
// more, and an empty cursor starts at the front.
std::vector<size_t> prRepairBatch(const std::vector<prRepairCandidate>& sorted, std::string_view cursor) {
  std::vector<size_t> batch;
  if (sorted.empty()) return batch;
  const auto it = std::upper_bound(sorted.begin(), sorted.end(), cursor,
                                   [](std::string_view c, const prRepairCandidate& x) { return c < x.key; });
  const size_t from = static_cast<size_t>(it - sorted.begin());
  // Capped at the list's size, so no candidate comes twice in one batch.
  const size_t n = std::min(kPRRepairBatch, sorted.size());
  for (size_t i = 0; i < n; ++i) batch.push_back((from + i) % sorted.size());
  return batch;
}

std::string prRepairCursorFrom(engine::Engine& e, const out::State& s) {
  prRepairCursor& c = PRRepairStateOf(e).cursor;
  std::lock_guard lock(c.mu);
  // The stored cursor is read once per engine. After that memory leads, since it may be ahead of
  // what was last saved.
  if (!c.loaded) {
    if (const out::PRObservationRepair* rec = RepairRecord(s, kRepairCursorKey)) {
      c.key = rec->Cursor;
      c.saved = rec->Cursor;
    }
    c.loaded = true;
  }
  return c.key;
}

void savePRRepairCursor(engine::Engine& e, Time now) {
  prRepairCursor& c = PRRepairStateOf(e).cursor;
  std::string key;
  {
    std::lock_guard lock(c.mu);
    if (c.key == c.saved) return;
    // Limits writes to one per interval. A clock that has gone back to before savedAt does not
    // hold the write up.
    if (!IsZero(c.savedAt) && !(now < c.savedAt) && now < c.savedAt + kPRRepairCursorEvery) return;
    key = c.key;
  }
  // The write runs on a copied key without c.mu, so the store's update is not nested inside this
  // lock.
  const Status s = RepairUpdate(e, [&](out::State& st) {
    auto rec = std::make_shared<out::PRObservationRepair>();
    rec->Cursor = key;
    if (!st.PRObservationRepairs) st.PRObservationRepairs.emplace();
    st.PRObservationRepairs->insert_or_assign(std::string(kRepairCursorKey), std::move(rec));
    st.Mark(kRepairShelf, kRepairCursorKey);
  });
  // A failed write leaves saved and savedAt alone, so the next pass tries again at once.
  if (!s) return;
  std::lock_guard lock(c.mu);
  // Stores the key that was written, not c.key, which may have moved on during the update.
  c.saved = key;
  c.savedAt = now;
}

bool independentPROpener(const out::State& s, std::string_view url) {
  const std::string want = out::PRComparisonKey(url);
  // Walks the whole index so that differing spellings still match; an entry with no openers left
  // does not count.
  for (const auto& [key, openers] : out::PROpenersIndex(s))
    if (!openers.empty() && samePRLink(key, want)) return true;
  return false;
}

// Fills in the results of one repair record. It runs right after a disproof and again whenever the
// record comes up in a batch, so it can be repeated: each run overwrites both results, and a
// "retry pending" is settled by a later one.
void finishPRObservationRepair(engine::Engine& e, const std::string& key, Time now) {
  std::shared_ptr<const out::State> snap = RepairSnapshot(e);
  if (!snap) return;
  const out::PRObservationRepair* rec = RepairRecord(*snap, key);
  if (rec == nullptr || !rec->Original) return;
  const out::Detected d = *rec->Original;
  const std::string obsKey = out::PRObservationKey(d);

  // Stands when the store offers no inspector or ledger, when the link is no work reference, or
  // when the tasks cannot be listed.
  std::string work = "work owner unavailable; legacy references retained";
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  kesh::work::PRObservationInspector* inspector = store ? store->Inspector() : nullptr;
  kesh::work::RefLedger* ledger = store ? store->Ledger() : nullptr;
  if (inspector != nullptr && ledger != nullptr) {
    if (std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(d.Ref)) {
      const Context ctx = Context::Background();
      if (Result<std::vector<kesh::work::RefTask>> tasks = ledger->TasksByRef(ctx, *ref)) {
        work = "references preserved; no ambiguous association found";
        // The first failed read or ambiguous task ends the search, so at most one task is named in
        // the result.
        for (const kesh::work::RefTask& t : *tasks) {
          const kesh::work::RefProvenance p = inspector->PRObservationRefStatus(ctx, t.ID, *ref, d.Session, d.At);
          if (p.err) {
            work = "work provenance read failed; retry pending";
            break;
          }
          if (p.status == kAmbiguousLegacy || p.status == kProvenanceUnavailable) {
            work = t.ID + ": " + p.status;
            break;
          }
        }
      }
    }
  }

  const std::string stateDir = e.Config().StateDir;
  (void)RepairUpdate(e, [&](out::State& st) {
    const out::PRObservationRepair* cur = RepairRecord(st, key);
    // The work lookup ran against an earlier snapshot. If the row has gone or now holds another
    // observation, its result does not belong there and nothing is written.
    if (cur == nullptr || !cur->Original || out::PRObservationKey(*cur->Original) != obsKey) return;
    std::string notices;
    if (independentPROpener(st, d.Ref)) {
      notices = "independent opener retained";
    } else {
      notices = "matching unsent notices cleared; sent history retained";
      std::string kept;
      // Nested in the outputs update, so the opener check above and this cleanup go by the same
      // state.
      const Status ns = out::NewNotices(stateDir).Update(now, [&](out::Notices& set) {
        std::vector<out::HeldNotice> left;
        left.reserve(set.Held.size());
        for (out::HeldNotice& n : set.Held) {
          // Link, session and time must all agree; a notice from the same session for the same
          // pull request at another time stays.
          const bool matches = samePRLink(n.URL, d.Ref) && n.OpenedBySession == d.Session && n.OpenedAt == d.At;
          if (!matches) {
            left.push_back(std::move(n));
            continue;
          }
          // A reservation shields a notice only for kPRRepairInFlight; once that has passed, the
          // notice is treated as unreserved.
          const bool inFlight = !n.ReservedBy.empty() && now - n.ReservedAt < kPRRepairInFlight;
          const bool otherOpener = std::any_of(n.Openers.begin(), n.Openers.end(), [&](const out::NoticeOpener& o) {
            return !o.Session.empty() && o.Session != d.Session;
          });
          // In flight outranks another opener. With several matching notices, kept ends up with
          // the reason of the last one retained.
          if (inFlight) {
            kept = "notice in flight; retry pending";
          } else if (otherOpener) {
            kept = "other opener retained; provenance unresolved";
          } else {
            // The one path that drops a notice: it skips the push into left.
            continue;
          }
          left.push_back(std::move(n));
        }
        set.Held = std::move(left);
      });
      // A failed cleanup does not fail the outer update; its error is written into the record,
      // which stays a candidate.
      if (!ns) {
        notices = "notice cleanup pending: " + ns.error().text();
      } else if (!kept.empty()) {
        notices = kept;
      }
    }
    // cur points at the row replaced below, so it is copied first and must not be used after the
    // assignment. A new object also leaves older snapshots unchanged.
    auto next = std::make_shared<out::PRObservationRepair>(*cur);
    next->Work = work;
    next->Notices = notices;
    st.PRObservationRepairs->insert_or_assign(key, std::move(next));
    st.Mark(kRepairShelf, key);
  });
}

void repairPRObservations(engine::Engine& e, Time now) {
  bool failed = false;
  std::shared_ptr<const out::State> snap = RepairSnapshot(e, &failed);
  // A state that could not be read in full is no basis for withdrawing anything.
  if (failed || !snap) return;
  PRRepairState& rs = PRRepairStateOf(e);
  std::vector<prRepairCandidate> cands;
  {
    std::lock_guard lock(rs.cursor.mu);
    std::set<std::string> kept;
    cands = prRepairCandidates(*snap, rs.cursor.valid, &kept);
    rs.cursor.valid = std::move(kept);
  }
  const std::string cursor = prRepairCursorFrom(e, *snap);
  const std::vector<size_t> batch = prRepairBatch(cands, cursor);
  if (batch.empty()) return;

  std::map<std::string, RepairTranscriptRead> reads;
  e.WithLock([&] {
    registry::Registry* reg = e.Reg();
    std::shared_ptr<const registry::State> regState =
        reg != nullptr ? reg->Model().Snapshot() : nullptr;
    if (!regState) return;
    std::map<std::string, std::shared_ptr<const registry::Session>> sessions;
    std::set<std::string> owners;
    for (size_t i : batch) {
      const prRepairCandidate& c = cands[i];
      // Repair candidates carry no observation and need no transcript.
      if (!c.d) continue;
      auto it = regState->Sessions.find(c.d->Session);
      if (it == regState->Sessions.end() || !it->second) continue;
      sessions[c.d->Session] = it->second;
      // Narrows the file lookup to the batch's sessions, keyed as runtime, a bar and the native
      // id.
      owners.insert(it->second->Runtime + "|" + it->second->NativeID);
    }
    if (sessions.empty()) return;
    const auto files = e.Needs().FilesByOwnerLocked(&owners);
    static const std::vector<std::string> kRepairNoFiles;
    for (const auto& [id, ses] : sessions) {
      auto f = files.find(ses->Runtime + "|" + ses->NativeID);
      reads[id] = {ses->Runtime,
                   e.Needs().SessionRefsLocked(*ses, f != files.end() ? f->second : kRepairNoFiles)};
    }
  });

  PRRevalidateFn revalidate;
  {
    std::lock_guard lock(rs.cursor.mu);
    revalidate = rs.prRepairRevalidate;
  }
  if (!revalidate) revalidate = out::RevalidatePRObservation;

  for (size_t i : batch) {
    const prRepairCandidate& c = cands[i];
    if (!c.d) {
      finishPRObservationRepair(e, c.repair, now);
    } else if (auto r = reads.find(c.d->Session); r != reads.end() && !r->second.refs.empty()) {
      std::shared_ptr<txread::Transcript> tx = e.Needs().LoadTranscript(c.d->Session, r->second.runtime, r->second.refs);
      // An incomplete transcript gives no verdict, since the missing part might hold the evidence.
      if (tx && tx->Complete()) {
        const std::vector<wire::TxEvent> page =
            tx->Page(c.d->Seq, kPRRepairPageEvents, kPRRepairPageBytes, c.d->Session);
        const auto [verdict, reason] = revalidate(*c.d, page);
        // Any verdict other than these two changes nothing; the observation stays a candidate and
        // is read again on a later round.
        if (verdict == "valid") {
          std::lock_guard lock(rs.cursor.mu);
          rs.cursor.valid.insert(c.key);
        } else if (verdict == "disproved") {
          bool moved = false;
          const Status s = RepairUpdate(e, [&](out::State& st) { moved = out::DisprovePRObservation(st, c.d, reason, now); });
          // Follow up only when the update was stored and the observation really moved; otherwise
          // there may be no record under this key.
          if (s && moved) finishPRObservationRepair(e, out::PRObservationKey(*c.d), now);
        }
      }
    }
    // The cursor moves on whatever came of the candidate, so an unreadable transcript cannot hold
    // up those behind it. The lock ends with the loop body, before savePRRepairCursor takes the
    // same mutex.
    std::lock_guard lock(rs.cursor.mu);
    rs.cursor.key = c.key;
  }
  savePRRepairCursor(e, now);
}

// Answers no only on a positive finding of ambiguity. With no inspector, no usable reference or no
// repair records there is nothing to object with, and the task is allowed.
bool prRepairAllowsTask(engine::Engine& e, std::string_view task, std::string_view url) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  kesh::work::PRObservationInspector* inspector = store ? store->Inspector() : nullptr;
  if (inspector == nullptr) return true;
  const std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(url);
  if (!ref) return true;
  std::shared_ptr<const out::State> snap = RepairSnapshot(e);
  if (!snap || !snap->PRObservationRepairs) return true;
  kesh::work::RefLedger* ledger = store->Ledger();
  const Context ctx = Context::Background();

  // Whether the given session was attempting this very task at that time. A session id wins over
  // the native id, and a failed ledger read counts as no.
  auto attemptedHere = [&](std::string session, std::string_view native, Time at) {
    if (session.empty()) session = RepairSessionOfNative(e, native);
    if (session.empty()) return false;
    Result<kesh::work::AttemptedTask> a = ledger->TaskAttemptedAt(ctx, session, at, *ref);
    return a && !a->Task.empty() && a->Task == task;
  };

  for (const auto& [key, rec] : *snap->PRObservationRepairs) {
    if (!rec || !rec->Original || !samePRLink(rec->Original->Ref, url)) continue;
    if (ledger != nullptr) {
      // An announcement or opener of the same link, made while its session was on this task, is
      // evidence of its own and allows the task before the ambiguity check is reached.
      if (snap->Announced) {
        for (const auto& [id, a] : *snap->Announced) {
          if (!a || a->Kind != "pull_request" || !samePRLink(RepairAliased(*snap, a->Ref), url)) continue;
          if (attemptedHere(a->Session, a->NativeSession, a->At)) return true;
        }
      }
      for (const out::PROpener& o : out::PROpeners(*snap, url))
        if (attemptedHere(o.Session, o.Native, o.At)) return true;
    }
    const kesh::work::RefProvenance p =
        inspector->PRObservationRefStatus(ctx, task, *ref, rec->Original->Session, rec->Original->At);
    // A failed provenance read does not refuse the task; the loop goes on to the next matching
    // record.
    if (!p.err && p.status == kAmbiguousLegacy) return false;
  }
  return true;
}

void InstallPRRepair(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  // Keyed by name, so installing again replaces the entry instead of running the pass twice.
  st.followUps["repairPRObservations"] = [](const FollowUpRun& r) -> Status {
    repairPRObservations(r.engine, r.now);
    return Ok();
  };
}

}  // namespace kesh::topics::outputs
