/*
 * Sends words to a session through the replaceable messaging hook, and finds which live sessions
 * make up an agent's lane in a repository. TellRegistry fills its snapshot, liveness judge and
 * folder ids on first use and then keeps them, so the answers within one command rest on one
 * snapshot. LiveOfLane and RepositoryWords draw on that shared state.
 */
#include "selfreport/tell_registry.h"

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::selfreport {

messaging::AutomatedResult SendToSession(const config::Config& cfg, std::string_view session,
                                         std::string_view text) {
  std::shared_ptr<const registry::State> st = registry::Registry::SnapshotOf(cfg.StateDir);
  if (!st) {
    messaging::AutomatedResult r;
    r.Why = "Kesh has no record of that session";
    return r;
  }
  return SendToSessionIn(cfg, *st, session, text);
}

messaging::AutomatedResult SendToSessionIn(const config::Config& cfg, const registry::State& st,
                                           std::string_view session, std::string_view text) {
  const registry::Session* s = st.FindSession(std::string(session));
  if (s == nullptr) {
    messaging::AutomatedResult r;
    r.Why = "Kesh has no record of that session";
    return r;
  }
  messaging::AutomatedQuery q;
  q.Native = s->NativeID;
  q.Session = s->ID;
  q.Runtime = s->Runtime;
  q.PID = s->PID;
  // An ended session is not turned away here; the flag goes along and the sender decides.
  q.Ended = s->RuntimeReportedEnd();
  q.Ask = std::string(text);
  return messaging::SendAutomated()(cfg.StateDir, q, Now());
}

// Hands out a reference to one function object for the whole process, so assigning to it changes
// the route for later callers too.
NotifyFunc& NotifyAddendum() {
  static NotifyFunc f = SendToSession;
  return f;
}

std::string RepositoryIDOf(const std::string& folder) { return workbridge::RepositoryIDOf(folder); }

TellRegistry::TellRegistry(config::Config cfg) : cfg_(std::move(cfg)) {}

TellRegistry::TellRegistry(config::Config cfg, std::shared_ptr<const registry::State> st,
                           LiveFunc live, RepoOf repo_of)
    : cfg_(std::move(cfg)), st_(std::move(st)), live_(std::move(live)),
      repo_of_(std::move(repo_of)) {
  // A null snapshot becomes an empty state here, so State() will not read the state folder for a
  // registry built this way.
  if (!st_) st_ = std::make_shared<const registry::State>();
}

const registry::State& TellRegistry::State() {
  if (!st_) {
    st_ = registry::Registry::SnapshotOf(cfg_.StateDir);
    if (!st_) st_ = std::make_shared<const registry::State>();
  }
  return *st_;
}

bool TellRegistry::Live(const std::string& session_id) {
  if (!live_) {
    // Must run first: it fills st_, which the judge is built over.
    State();
    live_ = workbridge::CliDecideOnce(st_, cfg_);
  }
  return live_(session_id);
}

std::string TellRegistry::RepositoryOf(const std::string& folder) {
  if (auto it = repo_memo_.find(folder); it != repo_memo_.end()) return it->second;
  std::string id = repo_of_ ? repo_of_(folder) : RepositoryIDOf(folder);
  // An empty id is remembered too, so a folder in no repository is not looked up again.
  repo_memo_.emplace(folder, id);
  return id;
}

LaneLive LiveOfLane(TellRegistry& tr, std::string_view agent, std::string_view built_in,
                    std::string_view repository, std::string_view left_out) {
  LaneLive out;
  if (TrimSpace(repository).empty() || TrimSpace(agent).empty()) return out;
  const registry::State& st = tr.State();
  const std::string key = work::RepositoryKey(repository);
  for (const auto& [id, s] : st.Sessions) {
    if (!s || s->AgentID.empty()) continue;
    const registry::Agent* a = st.FindAgent(s->AgentID);
    bool of_lane = false;
    if (!built_in.empty()) {
      of_lane = registry::BoundToBuiltIn(st, s->AgentID, built_in);
    } else {
      // Without an agent record, the name is taken from the id itself.
      std::string name = a != nullptr ? a->Name : registry::SplitAgentID(s->AgentID).first;
      of_lane = EqualFold(TrimSpace(name), TrimSpace(agent));
    }
    if (!of_lane) continue;
    if (!work::SameRepository(tr.RepositoryOf(s->Cwd), key)) continue;
    // Liveness comes last, so the judge is asked only about sessions of this lane and repository
    // that have not reported an end.
    if (s->RuntimeReportedEnd() || !tr.Live(s->ID)) continue;
    // Reached only by a live session of the lane, so left_out stays false if the named session has
    // ended or belongs elsewhere.
    if (s->ID == TrimSpace(left_out)) {
      out.left_out = true;
      continue;
    }
    out.sessions.push_back(s->ID);
  }
  return out;
}

std::string RepositoryWords(TellRegistry& tr, std::string_view repository) {
  workbridge::RepositoryIndex idx = workbridge::DeclaringRepositories(&tr.State());
  std::string name = work::ShortRepositoryName(repository, idx.Known);
  return name.empty() ? "its repository" : name;
}

}  // namespace kesh::selfreport
