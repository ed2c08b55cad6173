/*
 * Gathers candidate recipients for pull request transitions and works out which registry session
 * each one means. Task holders and plan coordinators come out as openers carrying just a session
 * id, and resolveOpenersIn then fills in id, session and liveness. A merge without a known opener
 * takes another path: branchCandidate reads the agent prefix from the discovery record, and
 * branchTell::sessions turns it into openers that are already resolved. Both coordinatorsOf and
 * branchCandidate depend on discoveryOf for the record behind a link.
 */
#include "topics/outputs/recipients.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "engine/engine.h"
#include "forge/pr_address.h"
#include "registry/store.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"
#include "workbridge/store_bridge.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

prNaming tasksNamingURL(kesh::work::RefLedger* ledger, std::string_view url) {
  prNaming n;
  if (ledger == nullptr) return n;
  std::optional<kesh::work::Ref> ref = kesh::work::RefFromURL(url);
  if (!ref || ref->Kind != "pull_request") return n;
  // Set before the ledger is read, so a result with err still says which pull request was asked
  // about.
  n.ref = *ref;
  Result<std::vector<kesh::work::RefTask>> got = ledger->TasksByRef(Context::Background(), *ref);
  if (!got) {
    n.err = Wrap(got.error(), "reading which tasks name it");
    return n;
  }
  n.tasks = std::move(*got);
  return n;
}

// Entry i answers pending[i]. A failed read stays in its own entry and does not stop the later
// ones.
std::vector<prNaming> tasksNaming(kesh::work::RefLedger* ledger, const std::vector<out::PendingPRTransition>& pending) {
  std::vector<prNaming> all;
  all.reserve(pending.size());
  for (const out::PendingPRTransition& p : pending) all.push_back(tasksNamingURL(ledger, p.URL));
  return all;
}

// Keeps the order of the tasks and does not merge duplicates: a session holding two of them
// appears twice.
std::vector<opener> holdersOf(const std::vector<kesh::work::RefTask>& tasks) {
  std::vector<opener> got;
  for (const kesh::work::RefTask& t : tasks) {
    std::string holder = t.Holder();
    if (holder.empty()) continue;
    opener o;
    o.op.Session = std::move(holder);
    got.push_back(std::move(o));
  }
  return got;
}

std::vector<opener> coordinatorsOf(const out::State* s, const std::vector<coordinatorTie>& ties,
                                   const out::PendingPRTransition& p) {
  std::vector<opener> got;
  if (p.T.To != "merged" || ties.empty()) return got;
  const std::string key = out::PRComparisonKey(p.URL);
  // Kept apart from d because a null d is also an answer. The lookup can walk all the rows, so it
  // runs at most once, and not at all when links decide every tie.
  bool looked = false;
  out::Ref<out::PRDiscovery> d;
  std::set<std::string> seen;
  for (const coordinatorTie& tie : ties) {
    coordinatorTie copy = tie;
    bool match = false;
    if (!copy.branchPR.empty() && out::PRComparisonKey(copy.branchPR) == key) {
      // An empty branch in the returned tie marks a match by link; a match by branch keeps its
      // name.
      copy.branch.clear();
      match = true;
    } else if (!copy.branch.empty()) {
      if (!looked) {
        d = discoveryOf(s, p.URL);
        looked = true;
      }
      // A fork can have a branch of the same name, so the head repository must be known and equal
      // to the base repository before the names count.
      match = d && !d->HeadRepositoryID.empty() && d->HeadRepositoryID == d->RepositoryID &&
              d->Head == copy.branch && kesh::work::SameRepository(kesh::work::RepositoryKey(d->RepositoryID),
                                                             kesh::work::RepositoryKey(copy.repository));
    }
    // The insert stands last so that a tie that does not match cannot use up its session's place
    // in seen.
    if (!match || copy.session.empty() || !seen.insert(copy.session).second) continue;
    opener o;
    o.op.Session = copy.session;
    o.tie = std::move(copy);
    got.push_back(std::move(o));
  }
  return got;
}

std::map<std::string, std::string> sessionsByNative(const registry::State& reg) {
  std::map<std::string, std::string> by;
  std::map<std::string, const registry::Session*> chosen;
  for (const auto& [id, ses] : reg.Sessions) {
    if (!ses || ses->NativeID.empty()) continue;
    auto [it, fresh] = chosen.try_emplace(ses->NativeID, ses.get());
    if (!fresh) {
      const registry::Session* was = it->second;
      const bool wasEnded = !IsZero(was->EndedAt), isEnded = !IsZero(ses->EndedAt);
      // Example: a running session started three hours ago replaces an ended one started two hours
      // ago. If both have ended or both run, the later start wins, and on equal starts the one met
      // first stays.
      const bool replace = wasEnded != isEnded ? !isEnded : ses->StartedAt > was->StartedAt;
      if (!replace) continue;
      it->second = ses.get();
    }
    by[ses->NativeID] = id;
  }
  return by;
}

// Overwrites id, rs and live, so lists can be resolved again against a newer state. With a null
// reg each entry keeps its own session id and is not live.
void resolveOpenersIn(const registry::State* reg, const registry::Inputs& in,
                      const std::vector<std::vector<opener>*>& lists) {
  std::map<std::string, std::string> native;
  if (reg != nullptr) native = sessionsByNative(*reg);
  auto sessionOf = [reg](const std::string& id) -> std::shared_ptr<const registry::Session> {
    if (reg == nullptr || id.empty()) return nullptr;
    auto it = reg->Sessions.find(id);
    return it == reg->Sessions.end() ? nullptr : it->second;
  };
  for (std::vector<opener>* list : lists) {
    if (list == nullptr) continue;
    for (opener& o : *list) {
      o.rs = nullptr;
      o.id = o.op.Session;
      if (auto rs = sessionOf(o.op.Session)) {
        // The native id is a fallback, tried just when the session id is empty or not in the
        // registry.
        o.rs = std::move(rs);
      } else if (!o.op.Native.empty()) {
        if (auto it = native.find(o.op.Native); it != native.end()) {
          o.id = it->second;
          o.rs = sessionOf(it->second);
        }
      }
      o.live = o.rs && !registry::DecideProbing(*o.rs, in, registry::Probe{}).Ended;
    }
  }
}

// Snapshot, inputs and resolution share one hold of the lock, so liveness is judged on inputs
// taken for that very snapshot.
resolvedRegistry resolveOpeners(engine::Engine& e, Time now, const std::vector<std::vector<opener>*>& lists) {
  resolvedRegistry got;
  registry::Registry* r = e.Reg();
  e.WithLock([&] {
    if (r != nullptr) got.reg = r->Model().Snapshot();
    if (got.reg) got.in = e.StatusInputsUnownedLocked(now, *got.reg);
    // Must follow the assignment above, which replaces the whole of in; it also sets the time when
    // there is no registry.
    got.in.Now = now;
    resolveOpenersIn(got.reg.get(), got.in, lists);
  });
  return got;
}

out::Ref<out::PRDiscovery> discoveryOf(const out::State* s, std::string_view url) {
  const std::string canon = out::CanonicalPRURL(url);
  // An empty canonical form has to stop here, or in the walk it would equal any key that has no
  // canonical form either.
  if (canon.empty() || s == nullptr || !s->PRDiscoveries) return nullptr;
  if (auto it = s->PRDiscoveries->find(canon); it != s->PRDiscoveries->end() && it->second) return it->second;
  for (const auto& [key, d] : *s->PRDiscoveries)
    if (d && out::CanonicalPRURL(key) == canon) return d;
  return nullptr;
}

// The result has d set only when a prefix was found, and sessions() returns nothing without it. A
// known opener or a transition other than a merge leaves why empty too.
branchTell branchCandidate(const out::State* s, bool hasOpener, const out::PendingPRTransition& p) {
  branchTell b;
  b.url = p.URL;
  if (hasOpener || p.T.To != "merged") return b;
  out::Ref<out::PRDiscovery> d = discoveryOf(s, p.URL);
  if (!d) {
    b.why = "no discovery row";
  } else if (d->HeadRepositoryID.empty() || d->HeadRepositoryID != d->RepositoryID) {
    b.why = "the head repository is not the repository";
  } else {
    // "builder/fix" gives "builder"; "main" has no slash and "/fix" has nothing before it, so both
    // are refused.
    const size_t slash = d->Head.find('/');
    if (slash == std::string::npos || slash == 0) {
      b.why = "the branch has no agent prefix";
    } else {
      b.prefix = d->Head.substr(0, slash);
      b.d = std::move(d);
    }
  }
  return b;
}

std::vector<opener> branchTell::sessions(const registry::State* reg, const DeclaredAgents& declared,
                                         const std::function<bool(const std::string&)>& told,
                                         const registry::Inputs& in, const RecipientSay& say,
                                         const RecipientRepoOf& repoOf) {
  std::vector<opener> got;
  if (!d) return got;
  size_t count = 0;
  std::string agentID;
  if (auto repo = declared.find(kesh::work::RepositoryKey(d->RepositoryID)); repo != declared.end()) {
    if (auto named = repo->second.find(prefix); named != repo->second.end()) {
      count = named->second.size();
      if (count == 1) agentID = named->second.front();
    }
  }
  // Exactly one declared agent must bear the name; with two there is no telling whose branch it
  // was, so nobody is chosen.
  if (count != 1 || agentID.empty()) {
    why = "the prefix " + prefix + " names " + std::to_string(count) + " declared agents";
    return got;
  }
  agent = prefix;
  const workbridge::FolderResolver resolve =
      repoOf ? workbridge::FolderResolver(repoOf)
             : workbridge::FolderResolver([](const std::string& f) { return workbridge::RepositoryIDOf(f); });
  const std::vector<const registry::Session*> lane = workbridge::SessionsOfLane(
      reg, prefix, d->RepositoryID, resolve,
      [&agentID](const registry::Session& ses) { return ses.AgentID == agentID; });
  std::vector<const registry::Session*> live;
  for (const registry::Session* ses : lane) {
    if (ses == nullptr) continue;
    const bool ended = registry::DecideProbing(*ses, in, registry::Probe{}).Ended;
    // Sessions already told are kept even if they have ended, and they use up room under the cap.
    if (told && told(ses->ID)) {
      opener o;
      o.op.Session = o.id = ses->ID;
      if (reg != nullptr)
        if (auto it = reg->Sessions.find(ses->ID); it != reg->Sessions.end()) o.rs = it->second;
      o.live = !ended;
      got.push_back(std::move(o));
    } else if (!ended) {
      live.push_back(ses);
    }
  }
  // The id breaks ties between equal starts, so the cut below picks the same sessions whatever
  // order the lane came in.
  std::sort(live.begin(), live.end(), [](const registry::Session* a, const registry::Session* b) {
    if (a->StartedAt != b->StartedAt) return a->StartedAt > b->StartedAt;
    return a->ID < b->ID;
  });
  // The check keeps the unsigned subtraction from wrapping when more were told than the cap
  // allows. With one told and five live, room is 2 and three are left out.
  const size_t room = got.size() >= kBranchTellCap ? 0 : kBranchTellCap - got.size();
  if (live.size() > room) {
    if (say)
      say("kesh: " + url + " — " + std::to_string(live.size() - room) + " more live " + agent +
          " session(s) not told (cap " + std::to_string(kBranchTellCap) + ")\n");
    live.resize(room);
  }
  for (const registry::Session* ses : live) {
    opener o;
    o.op.Session = o.id = ses->ID;
    // The lane holds raw pointers, so the shared one is fetched from the registry to keep the
    // session alive beyond this call.
    if (reg != nullptr)
      if (auto it = reg->Sessions.find(ses->ID); it != reg->Sessions.end()) o.rs = it->second;
    o.live = true;
    got.push_back(std::move(o));
  }
  return got;
}

}  // namespace kesh::topics::outputs
