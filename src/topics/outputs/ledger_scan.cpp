/*
 * Turns hand-off documents and published plans into stored "report" outputs. scanMoLocked collects
 * the session folders under the engine's lock, then looks up hand-offs by canonical repository and
 * plans by folder, writing the two kinds in separate store updates. Each id is derived from the
 * document's place, so a later pass finds the same slot again. A hand-off already stored there is
 * left alone, while a plan gets a new decision check and, when its stamp differs, a new summary.
 * Plans from before the horizon are counted in the scan state and not stored.
 */
#include "topics/outputs/ledger_scan.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "outputs/titles.h"
#include "platform/dirs.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/canonical_repo.h"
#include "repos/handoffs.h"
#include "repos/keep_out.h"
#include "outputs/state/state_ops.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {

namespace {

namespace lso = kesh::outputs;

constexpr const char* kLedgerPlanDetail =
    "read from the mo ledger, not from a tool call Kesh watched — the agent published it with "
    "`mo plan save`";

// The distinct working folders of the registry's sessions, sorted; the
// caller holds the engine's main lock.
std::vector<std::string> LedgerFoldersLocked(engine::Engine& e) {
  std::set<std::string> folders;
  registry::Registry* reg = e.Reg();
  // Without a registry or a snapshot the list is empty, and the pass goes on with no folders
  // instead of failing.
  if (reg == nullptr) return {};
  std::shared_ptr<const registry::State> rs = reg->Model().Snapshot();
  if (!rs) return {};
  for (const auto& [id, ses] : rs->Sessions) {
    if (!ses || ses->Cwd.empty()) continue;
    folders.insert(ses->Cwd);
  }
  return {folders.begin(), folders.end()};
}

lso::Detected HandoffOutput(const lso::Handoff& h) {
  lso::Detected d;
  d.ID = HandoffOutputID(h.Repo, h.Ref);
  d.Kind = "report";
  d.Ref = h.Ref;
  d.Cwd = h.Repo;
  d.At = h.At;
  d.Title = h.Subject;
  d.Authors = h.Author;
  d.Detail = "committed to the repo (" + h.Commit.substr(0, 8) +
             ") — a HANDOFF is addressed, by its name, to whoever picks up the work";
  return d;
}

// No output stored under id, or one with no time.
bool LedgerSlotFree(const lso::State& s, const std::string& id) {
  if (!s.Detected) return true;
  auto it = s.Detected->find(id);
  // A null entry or one with a zero time counts as free and may be filled; one that has a time
  // keeps its slot.
  return it == s.Detected->end() || !it->second || it->second->At == Time{};
}

std::string LedgerSummaryOf(engine::Engine& e, const std::string& path) {
  LedgerScanState& st = LedgerScanStateOf(e);
  std::function<std::string(const std::string&)> fn;
  {
    // The function is copied out under the lock and called after its release, so reading a plan
    // file does not hold mu.
    std::lock_guard lock(st.mu);
    fn = st.planSummary;
  }
  return fn ? fn(path) : lso::PlanSummary(path);
}

}  // namespace

LedgerScanState& LedgerScanStateOf(engine::Engine& e) { return e.Needs().StateOf<LedgerScanState>(); }

// The commit is not part of the hash: a document committed again at the same path maps to the same
// id and finds its slot taken.
std::string HandoffOutputID(const std::string& repo, const std::string& ref) {
  return "out_" + ShortHash("handoff|" + path::Join(repo, ref), 12);
}

std::string planAuthors(const mobridge::Plan& p) {
  // An agent type without any author yields no line at all.
  if (p.Authors.empty()) return {};
  std::string line;
  for (const std::string& a : p.Authors) {
    if (!line.empty()) line += ", ";
    line += a;
  }
  if (!p.AgentType.empty()) line += " · " + p.AgentType;
  return line;
}

// A conflict with a decision outranks everything else in the state; a conflict with another source
// just raises other. One conflicting note and no decision conflict therefore gives "checked" with
// other = 1. When the checks can't be read, the early return leaves by and the counts at their
// defaults.
lso::DecisionCheck decisionCheck(const mobridge::Plan& p) {
  const mobridge::PlanChecks checks = mobridge::ReadChecks(p.Path);
  lso::DecisionCheck c;
  if (!checks.Read) {
    c.state = "unread";
    return c;
  }
  c.by = planAuthors(p);
  for (const mobridge::Judgment& j : checks.Aligns) {
    if (j.Decision) ++c.aligned;
  }
  for (const mobridge::Judgment& j : checks.Conflicts) {
    if (j.Decision) {
      c.conflicts.push_back(lso::DecisionConflict{.with = j.Source, .why = j.Why, .section = j.Section});
    } else {
      ++c.other;
    }
  }
  c.state = !c.conflicts.empty() ? "conflicts" : checks.Judged ? "checked" : "none";
  return c;
}

void scanMoLocked(engine::Engine& e, Time now) {
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return;
  lso::Store& store = *handle;
  std::vector<std::string> folders = e.WithLock([&] { return LedgerFoldersLocked(e); });
  // The kept-out test may ask the file system, so it runs outside the lock.
  std::erase_if(folders, [](const std::string& f) { return lso::SkipFolder(f); });
  const Time since = now - e.Config().OutputsHorizon;

  // git runs before the store's write transaction begins, so another
  // process's writers are not held up by it.
  std::vector<lso::Detected> handoffs;
  std::set<std::string> repos;
  for (const std::string& f : folders) {
    const std::string repo = lso::CanonicalRepo(f);
    // Several folders can lead to one repository, such as a subfolder or a worktree; git is asked
    // once for it.
    if (!repos.insert(repo).second) continue;
    for (const lso::Handoff& h : lso::ScanHandoffs(repo, since)) handoffs.push_back(HandoffOutput(h));
  }
  if (!handoffs.empty()) {
    (void)store.Update([&](lso::State& s) {
      for (const lso::Detected& d : handoffs) {
        if (!LedgerSlotFree(std::as_const(s), d.ID)) continue;
        if (!std::as_const(s).Detected) s.Detected.emplace();
        (*s.Detected)[d.ID] = std::make_shared<const lso::Detected>(d);
        s.Mark("detected", d.ID);
      }
    });
  }

  const std::vector<mobridge::Plan> plans = mobridge::Scan(folders, platform::HomeDir());
  if (plans.empty()) return;
  // The pointers refer into plans, which must stay unchanged until the update below is done.
  std::vector<std::pair<const mobridge::Plan*, lso::PlanRead>> kept;
  for (const mobridge::Plan& p : plans) {
    // The comparison is strict: a plan created exactly at the horizon is counted as skipped.
    if (p.CreatedAt > since) kept.emplace_back(&p, lso::PlanRead{});
  }
  {
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    // Set before the return for an empty kept, so that a ledger of old plans alone still updates
    // the count. A scan that finds no plans returned earlier and leaves the last count standing.
    st.moSkipped = static_cast<int64_t>(plans.size() - kept.size());
  }
  if (kept.empty()) return;
  // The stamp is taken before the summary is read. If the plan changes in between, the older stamp
  // is stored, and the next pass sees a difference and reads again.
  for (auto& [p, stamp] : kept) stamp = lso::PlanStamp(p->Path);

  (void)store.Update([&](lso::State& s) {
    for (const auto& [p, stamp] : kept) {
      const std::string id = lso::ID(p->Path);
      const lso::Detected* held = nullptr;
      if (const lso::State& cs = s; cs.Detected) {
        auto it = cs.Detected->find(id);
        if (it != cs.Detected->end() && it->second && it->second->At != Time{}) held = it->second.get();
      }
      lso::Detected d;
      if (held != nullptr) {
        // Starting from a copy keeps the title, authors and time of the first pass.
        d = *held;
        d.Check = decisionCheck(*p);
        if (!d.SummaryRead || !(*d.SummaryRead == stamp)) {
          d.Summary = LedgerSummaryOf(e, p->Path);
          d.SummaryRead = stamp;
        }
        // An unchanged plan is marked without replacing its stored record.
        if (d == *held) {
          s.Mark("detected", id);
          continue;
        }
      } else {
        d.ID = id;
        d.Kind = "report";
        d.Ref = p->Path;
        d.At = p->CreatedAt;
        d.Cwd = p->Repo;
        d.Detail = kLedgerPlanDetail;
        d.Title = p->Topic;
        d.DeclaredBy = "tool";
        d.DeclaredByDetail = "published with `mo plan save`";
        d.Authors = planAuthors(*p);
        d.Check = decisionCheck(*p);
        d.Summary = LedgerSummaryOf(e, p->Path);
        d.SummaryRead = stamp;
      }
      if (!std::as_const(s).Detected) s.Detected.emplace();
      (*s.Detected)[id] = std::make_shared<const lso::Detected>(std::move(d));
      s.Mark("detected", id);
    }
  });
}

}  // namespace kesh::topics::outputs
