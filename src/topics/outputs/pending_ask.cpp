/*
 * Settles one pending create by asking the forge which pull request its branch has. askPendingPR
 * writes a refusal when no branch is known; otherwise it writes a reservation, asks the forge
 * outside any store update, then writes the verdict. Each write looks the create up again under
 * its key, since the copy passed in may be older than the store. updatePRPoll is the write path
 * shared with the poll.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/gh_pr.h"
#include "forge/pr_discovery.h"
#include "forge/pr_filing.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "repos/worktrees.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// Stays as the recorded detail if the process stops between the reservation and the verdict.
constexpr std::string_view kReservedDetail = "the branch request was reserved; no answer has been recorded";

// The stored create under key, or null.
const out::PendingPRCreate* askStoredCreate(const out::State& st, const std::string& key) {
  if (!st.PendingPRCreates) return nullptr;
  auto it = st.PendingPRCreates->find(key);
  return it != st.PendingPRCreates->end() ? it->second.get() : nullptr;
}

// Stored creates are shared const objects, so a change replaces the object and marks its key.
void askPutCreate(out::State& st, const std::string& key, out::PendingPRCreate p) {
  if (!st.PendingPRCreates) st.PendingPRCreates.emplace();
  (*st.PendingPRCreates)[key] = std::make_shared<const out::PendingPRCreate>(std::move(p));
  st.Mark("pending_pr_creates", key);
}

}  // namespace

// The update function is copied under the scan state's mutex and run after its release, so fn runs
// without that mutex held. A failed save is logged here, which leaves callers to act on false.
bool updatePRPoll(engine::Engine& e, const std::function<void(out::State&)>& fn) {
  ScanState& ss = StateOf(e);
  std::function<Status(journal::Pending*, const std::function<void(out::State&)>&)> seam;
  {
    std::lock_guard lock(ss.mu);
    seam = ss.update;
  }
  Status s = Ok();
  if (seam) {
    s = seam(nullptr, fn);
  } else if (auto* handle = engine::OutputsDb(e.Outputs())) {
    s = handle->Update(fn);
  } else {
    s = Fail(Error("no outputs store is open"));
  }
  if (!s) {
    FoldSay(e, "kesh: PR discovery could not save progress: " + s.error().text() + "\n");
    return false;
  }
  return true;
}

// The first value says whether the attempt counts as a used forge call, the second how it went.
// pollPRs ends its pass on {false, error}, and on {false, Ok} picks a lane again with nothing
// spent.
std::pair<bool, Status> askPendingPR(engine::Engine& e, const Context& ctx, const out::PendingPRCreate& p, Time at) {
  const std::string key = out::PendingKey(p);
  const bool no_url = p.ResultKind == "no_url";

  std::string branch, refusal;
  if (no_url) {
    branch = p.Head;
    if (branch.empty()) refusal = "the original create branch is unknown";
  } else {
    std::tie(branch, refusal) = out::HeadFor(p, out::CachedWorktrees());
  }

  if (!refusal.empty() || branch.empty()) {
    if (refusal.empty()) refusal = "the original create branch is unknown";
    const bool saved = updatePRPoll(e, [&](out::State& st) {
      const out::PendingPRCreate* held = askStoredCreate(st, key);
      if (held == nullptr || !held->Outcome.empty()) return;
      out::PendingPRCreate next = *held;
      next.Outcome = "not_asked";
      next.OutcomeAt = at;
      next.OutcomeDetail = refusal;
      askPutCreate(st, key, std::move(next));
    });
    if (!saved) return {false, Fail(Error("branch refusal could not be saved"))};
    return {false, Ok()};
  }

  bool reserved = false;
  out::PendingPRCreate asked = p;
  const bool kept = updatePRPoll(e, [&](out::State& st) {
    reserved = false;
    const out::PendingPRCreate* held = askStoredCreate(st, key);
    if (held == nullptr || !held->Outcome.empty()) return;
    out::PendingPRCreate next = *held;
    // A no_url create is marked as asked before the call, so a stop midway leaves an outcome in
    // the store. Other kinds keep an empty outcome until the verdict.
    if (no_url) {
      if (!out::NoURLBackstopDue(held, at)) return;
      next.BranchAskedAt = at;
      next.Outcome = "asked_unavailable";
      next.OutcomeAt = at;
      next.OutcomeDetail = std::string(kReservedDetail);
    }
    if (next.Head.empty()) next.Head = branch;
    asked = next;
    askPutCreate(st, key, std::move(next));
    reserved = true;
  });
  if (!kept) return {false, Fail(Error("branch reservation could not be saved"))};
  if (!reserved) return {false, Ok()};

  out::BranchPR pr;
  Status ask = Ok();
  if (auto& fn = out::AskBranchPRContext()) {
    ask = fn(ctx, p.Cwd, branch, p.Repo, pr);
  } else {
    ask = Fail(Error("the forge cannot be asked"));
  }
  const Error* err = ask ? nullptr : &ask.error();
  const auto [outcome, detail] = no_url ? out::NoURLBackstopVerdict(asked, branch, pr, err, at)
                                        : out::BackstopVerdict(asked, branch, pr, err);

  std::vector<out::Detected> minted;
  const bool answered = updatePRPoll(e, [&](out::State& st) {
    minted.clear();
    const out::PendingPRCreate* held = askStoredCreate(st, key);
    // The reservation's outcome is overwritten by the verdict, but a create that something else
    // has minted meanwhile is left as it is.
    if (held == nullptr || held->Outcome == "minted") return;
    out::PendingPRCreate next = *held;
    next.Outcome = outcome;
    next.OutcomeAt = at;
    next.OutcomeDetail = detail;
    if (outcome == "minted") next.URL = pr.URL;
    const out::PendingPRCreate stored = next;
    askPutCreate(st, key, std::move(next));
    if (outcome != "minted") return;
    // A no_url create becomes a discovery record and returns with minted empty, so foldSeen is not
    // run for it.
    if (no_url) {
      out::DiscoveredPR d;
      d.URL = pr.URL;
      d.State = ToLower(pr.State);
      d.Mergeable = out::MergeableWord(pr.Mergeable);
      d.HeadSHA = std::string(TrimSpace(pr.HeadRefOid));
      d.Discovery.RepositoryID = stored.RepositoryID;
      d.Discovery.Head = branch;
      d.Discovery.CreatedAt = out::ForgeTime(pr.CreatedAt);
      d.Discovery.PendingKey = key;
      d.Discovery.Source = "pending_branch";
      out::PutPRDiscovery(st, d, at, at);
      return;
    }
    out::Detected row = out::PendingRow(stored, pr.URL, detail, "pr_backstop");
    minted.push_back(row);
    if (!st.Detected) st.Detected.emplace();
    auto it = st.Detected->find(row.ID);
    // A stored row with an earlier time stands; one with the same or a later time is replaced. The
    // row is already in minted, so the fold gets it either way.
    if (it != st.Detected->end() && it->second && it->second->At < row.At) return;
    const std::string id = row.ID;
    (*st.Detected)[id] = std::make_shared<const out::Detected>(std::move(row));
    st.Mark("detected", id);
  });
  if (!answered) return {true, Fail(Error("branch answer could not be saved"))};
  if (!minted.empty() && FoldStoreOf(e)) {
    engine::Engine* ep = &e;
    foldSeen(e, minted, [ep](const std::vector<out::Detected>& kept) { return openerOf(*ep, kept); }, at);
  }
  return {true, ask};
}

}  // namespace kesh::topics::outputs
