/*
 * Links pull requests to the tasks whose handed-off branches they came from. FoldHandoffsSlot
 * takes a snapshot of the outputs store, reads the branches from the fold store at most once per
 * HandoffRead, and gives both to foldHandoffBranches. There each branch is tried against the
 * candidates built from the two shelves, and the matches are written back with source "session".
 * StoreHandoffs and TakeHandoffs pass a read on through the engine's scan state.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "base/strings.h"
#include "forge/pr_records.h"
#include "repos/git_queries.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/handoffs.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "topics/outputs/scan.h"
#include "work/core/refs.h"
#include "work/core/repository.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// An empty name counts as a default branch, so a hand-off without a branch joins nothing.
// Lower-casing makes "Main" match "main".
bool HandoffDefaultBranch(std::string_view branch) {
  static constexpr std::array<std::string_view, 5> kNames = {"head", "main", "trunk", "master", "develop"};
  const std::string b = ToLower(branch);
  return b.empty() || std::find(kNames.begin(), kNames.end(), b) != kNames.end();
}

// Source is not compared, so a caller that cares where a ref came from must test that itself.
bool HandoffSameRef(const kesh::work::Ref& a, const kesh::work::Ref& b) {
  return a.Kind == b.Kind && EqualFold(a.Repo, b.Repo) && a.ID == b.ID;
}

}  // namespace

bool sameCommit(std::string_view a, std::string_view b) {
  const std::string x = ToLower(TrimSpace(a));
  const std::string y = ToLower(TrimSpace(b));
  // Ids shorter than 7 characters are refused even when equal: "abcdef" against itself is false,
  // while "ABCDEF1" matches "abcdef1234" as its prefix.
  if (x.size() < 7 || y.size() < 7) return false;
  return x.size() <= y.size() ? y.starts_with(x) : x.starts_with(y);
}

std::vector<std::string> discoveryURLs(const out::State& s) {
  std::vector<std::string> urls;
  if (!s.PRDiscoveries) return urls;
  for (const auto& [url, d] : *s.PRDiscoveries) urls.push_back(url);
  return urls;  // the shelf's map keeps byte order
}

out::Ref<out::PRState> headOnFile(const out::State& s, std::string_view url) {
  if (!s.PRs) return nullptr;
  for (const std::string& key : out::PRSpellings(s, url)) {
    auto it = s.PRs->find(key);
    // An entry without a head is passed over, so a later spelling of the same address can still
    // answer.
    if (it != s.PRs->end() && it->second && !it->second->Head.empty()) return it->second;
  }
  return nullptr;
}

std::vector<prCandidate> handoffCandidates(const out::State* s) {
  std::vector<prCandidate> out;
  if (s == nullptr) return out;
  std::set<std::string, std::less<>> discovered;
  for (const std::string& url : discoveryURLs(*s)) {
    // Noted even when the shelf entry is null, so a state filed for the same pull request does not
    // return below as an answer-only candidate.
    discovered.insert(out::PRComparisonKey(url));
    prCandidate c;
    c.url = url;
    const out::Ref<out::PRDiscovery>& d = s->PRDiscoveries->find(url)->second;
    if (d) {
      // A copy, so the gaps are filled without touching the shared record. What the discovery
      // already knows wins over the state.
      c.d = *d;
      if (d->Head.empty() || d->HeadRepositoryID.empty() || d->CreatedAt == Time{}) {
        if (out::Ref<out::PRState> st = headOnFile(*s, url)) {
          if (c.d->Head.empty()) c.d->Head = st->Head;
          if (c.d->HeadRepositoryID.empty()) c.d->HeadRepositoryID = st->HeadRepositoryID;
          if (c.d->CreatedAt == Time{}) c.d->CreatedAt = st->CreatedAt;
        }
      }
    }
    out.push_back(std::move(c));
  }
  if (s->PRs) {
    for (const auto& [url, st] : *s->PRs) {
      if (!st || st->Head.empty() || discovered.contains(out::PRComparisonKey(url))) continue;
      prCandidate c;
      c.url = url;
      c.answerOnly = true;
      c.headSHA = st->HeadSHA;
      out::PRDiscovery d;
      // The base repository is worked out from the address while the head repository comes from
      // the state, so handoffJoins can still tell a fork.
      d.RepositoryID = out::RepositoryOfPRAddress(url);
      d.HeadRepositoryID = st->HeadRepositoryID;
      d.Head = st->Head;
      d.CreatedAt = st->CreatedAt;
      c.d = std::move(d);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<kesh::work::Ref> handoffJoins(const kesh::work::HandedOffBranch& b, std::string_view url,
                                      const out::PRDiscovery* d) {
  if (d == nullptr) return std::nullopt;
  if (HandoffDefaultBranch(b.Branch)) return std::nullopt;
  if (d->Head != b.Branch) return std::nullopt;
  if (!kesh::work::SameRepository(b.Repository, d->RepositoryID)) return std::nullopt;
  // Both ids must be known and equal, which keeps out forks that happen to use the same branch
  // name.
  if (d->HeadRepositoryID.empty() || d->HeadRepositoryID != d->RepositoryID) return std::nullopt;
  // Allows a pull request up to 60 seconds older than the first attempt: 60 s before still joins,
  // 90 s before does not. An unset time is refused.
  if (d->CreatedAt == Time{} || d->CreatedAt < b.FirstStartedAt - 60 * kSecond) return std::nullopt;
  std::optional<kesh::work::Ref> r = kesh::work::RefFromURL(url);
  if (!r || r->Kind != "pull_request") return std::nullopt;
  return kesh::work::Ref{.Kind = r->Kind, .Repo = r->Repo, .ID = r->ID};
}

std::optional<kesh::work::Ref> prCandidate::joins(const kesh::work::HandedOffBranch& b) const {
  std::optional<kesh::work::Ref> r = handoffJoins(b, url, d ? &*d : nullptr);
  // Without a discovery, the branch name and time are not enough; the head commit must also match
  // the checkpoint.
  if (r && answerOnly && !sameCommit(b.CheckpointSHA, headSHA)) return std::nullopt;
  return r;
}

void foldHandoffBranches(FoldStore& store, const std::vector<kesh::work::HandedOffBranch>& branches,
                         const out::State* s, Time now) {
  if (branches.empty() || s == nullptr) return;
  const std::vector<prCandidate> cands = handoffCandidates(s);
  if (cands.empty()) return;
  for (const kesh::work::HandedOffBranch& b : branches) {
    std::vector<kesh::work::Ref> refs;
    for (const prCandidate& c : cands) {
      std::optional<kesh::work::Ref> r = c.joins(b);
      if (!r) continue;
      const bool held = std::any_of(b.Refs.begin(), b.Refs.end(), [&](const kesh::work::Ref& have) {
        // A ref from another source, such as "text", does not count as held and is recorded again
        // as "session".
        return have.Source == "session" && HandoffSameRef(have, *r);
      });
      if (held) continue;
      // Two candidates can be different spellings of one address, so repeats are dropped within
      // the batch too.
      if (std::any_of(refs.begin(), refs.end(), [&](const kesh::work::Ref& x) { return HandoffSameRef(x, *r); }))
        continue;
      refs.push_back(std::move(*r));
    }
    if (refs.empty()) continue;
    (void)store.RecordTouched(Context::Background(), b.TaskID, {}, refs, "session", now);
  }
}

void sayHandoffErr(engine::Engine& e, const std::optional<Error>& err) {
  ScanState& st = StateOf(e);
  const std::string text = err ? err->text() : std::string();
  {
    std::lock_guard lock(st.handoffErrMu);
    // The last text is remembered, so a repeated error is said once. A success stores the empty
    // text, which lets the same error be said again later.
    if (text == st.handoffErr) return;
    st.handoffErr = text;
  }
  if (!err) return;
  FoldSay(e, "kesh: hand-off branches: " + text + "\n");
}

Status FoldHandoffsSlot(engine::Engine& e, Time now, HandoffRead& read) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  if (!store) return Ok();
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return Ok();
  std::shared_ptr<const out::State> s = handle->Snapshot();
  if (!s) return Ok();
  // Skips the work store read when neither shelf could yield a candidate. States count under the
  // same head test as in handoffCandidates.
  bool any = s->PRDiscoveries && !s->PRDiscoveries->empty();
  if (!any && s->PRs)
    any = std::any_of(s->PRs->begin(), s->PRs->end(),
                      [](const auto& kv) { return kv.second && !kv.second->Head.empty(); });
  if (!any) return Ok();
  if (!read.done) {
    Result<std::vector<kesh::work::HandedOffBranch>> got = store->HandedOffBranches(Context::Background());
    // Set for a failed read as well, so passing the same HandoffRead again neither repeats the
    // read nor says the error twice.
    read.done = true;
    if (got) {
      read.list = std::move(*got);
      read.err.reset();
    } else {
      read.err = got.error();
    }
    sayHandoffErr(e, read.err);
  }
  if (read.err) return Ok();
  foldHandoffBranches(*store, read.list, s.get(), now);
  return Ok();
}

void StoreHandoffs(engine::Engine& e, const HandoffRead& read) {
  StateOf(e).scanHandoffs.store(std::make_shared<const HandoffRead>(read));
}

std::shared_ptr<const HandoffRead> TakeHandoffs(engine::Engine& e) {
  // Swapping in null means each stored read is taken once; a second take gets null.
  return StateOf(e).scanHandoffs.exchange(nullptr);
}

}  // namespace kesh::topics::outputs
