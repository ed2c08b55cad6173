#pragma once
// What a command that tells sessions reads once: the registry snapshot, a
// liveness judge that decides each session at most once over it, and the
// sends into a named session over its runtime's own channel. Sends never
// fail: the result says whether the words went and why not.
//
// A TellRegistry belongs to one command on one thread; nothing here locks.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "messaging/automated.h"
#include "registry/ends.h"
#include "workbridge/door.h"

namespace kesh::registry {
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::selfreport {

// Reads the registry snapshot of the configured state folder and sends
// through SendToSessionIn.
messaging::AutomatedResult SendToSession(const config::Config& cfg, std::string_view session,
                                         std::string_view text);
// A session the state does not hold is not sent, "Kesh has no record of
// that session", and no delivery starts; else messaging::SendAutomated()'s
// answer for it.
messaging::AutomatedResult SendToSessionIn(const config::Config& cfg, const registry::State& st,
                                           std::string_view session, std::string_view text);

// How a task holder hears of words added to its task (default SendToSession).
using NotifyFunc = std::function<messaging::AutomatedResult(
    const config::Config& cfg, std::string_view session, std::string_view text)>;
NotifyFunc& NotifyAddendum();

using LiveFunc = workbridge::LiveFunc;

// A folder's repository id (workbridge::RepositoryIDOf); "" for a blank
// folder or one in no known repository.
std::string RepositoryIDOf(const std::string& folder);

class TellRegistry {
 public:
  using RepoOf = std::function<std::string(const std::string& folder)>;
  // Reads the snapshot of cfg.StateDir on first use.
  explicit TellRegistry(config::Config cfg);
  // Over a given snapshot and judge (empty live: CliDecideOnce over st); an
  // empty repo_of is RepositoryIDOf.
  TellRegistry(config::Config cfg, std::shared_ptr<const registry::State> st, LiveFunc live = {},
               RepoOf repo_of = {});

  const config::Config& Cfg() const { return cfg_; }
  const registry::State& State();
  bool Live(const std::string& session_id);
  // The folder's repository id, each folder asked once.
  std::string RepositoryOf(const std::string& folder);

 private:
  config::Config cfg_;
  std::shared_ptr<const registry::State> st_;
  LiveFunc live_;
  RepoOf repo_of_;
  std::map<std::string, std::string> repo_memo_;
};

struct LaneLive {
  std::vector<std::string> sessions;  // in the snapshot's table order
  bool left_out = false;              // the left-out session was among them
};
// The live sessions of the lane in the repository: a built-in's sessions
// when built_in is given, else those of agents named agent (any case),
// whose folders lie in the repository. Blank agent or repository: none.
LaneLive LiveOfLane(TellRegistry& tr, std::string_view agent, std::string_view built_in,
                    std::string_view repository, std::string_view left_out);

// The repository's short name among the declaring repositories (the work
// board bridge's index of the snapshot); "its repository" when that is empty.
std::string RepositoryWords(TellRegistry& tr, std::string_view repository);

}  // namespace kesh::selfreport
