#pragma once
// What a team summary is built from: this machine's agents, root tasks,
// questions, completed work, announced deliverables, mirrored issues and
// plans, each tied to a repository by its remote (work without one never
// reaches a team), gathered once per team pass from the last build's
// agents, sessions and work topics and from the stores.
//
// teamInputsAt is a pure function of its snapshot and sources (the engine
// adapter in pass.cpp fills the sources); the folder memo belongs to one
// pass or build and is used by its thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "registry/state_memo.h"
#include "team/summary.h"
#include "topics/work/work_topic.h"
#include "wire/snapshot.h"
#include "wire/topics_flowcharts.h"
#include "work/board/recent.h"

namespace kesh::registry {
struct State;
}
namespace kesh::outputs {
struct State;
}
namespace kesh::work {
class RecentReader;
struct TeamMirrorFact;
}

namespace kesh::topics::team {

namespace kt = ::kesh::team;

// The checkout holding a folder: its remote (lower-cased, no "remote:")
// and top folder; both empty outside a checkout or for a checkout whose
// id is not a remote.
struct checkoutAt {
  std::string remote;
  std::string top;
  friend bool operator==(const checkoutAt&, const checkoutAt&) = default;
};

checkoutAt repoAt(const std::optional<wire::RepositoryRef>& ref);

// A memo from a folder to its checkout, made fresh for each team pass, full
// build or rebuild of the team topic, so each folder's checkout is asked at
// most once within it; it also keeps the sessions' working folders of the
// last registry state it walked, since one pass asks for them three times.
// Not safe for concurrent use.
class dirRemotes {
 public:
  using ResolveFn = std::function<std::optional<wire::RepositoryRef>(const std::string& folder)>;
  // kept, when given, keeps the folders across memos (its owner guards it
  // for the memo's life); none: this memo keeps them alone.
  explicit dirRemotes(ResolveFn resolve,
                      registry::StateMemo<std::vector<std::string>>* kept = nullptr)
      : resolve_(std::move(resolve)), kept_(kept) {}
  // Asks on a miss and remembers the answer, an empty one too.
  const checkoutAt& at(const std::string& folder);
  std::string of(const std::string& folder) { return at(folder).remote; }
  // cwdsHere of the state, walked again only for another state (held, so
  // its address is never taken for a newer one's); none for none.
  const std::vector<std::string>& cwdsOf(const std::shared_ptr<const registry::State>& reg);
  // How many folders were asked, and how many registry states walked
  // (tests, benchmarks).
  size_t Asked() const { return asked_; }
  size_t Walks() const { return walks_; }

 private:
  ResolveFn resolve_;
  std::map<std::string, checkoutAt, std::less<>> memo_;
  size_t asked_ = 0;
  registry::StateMemo<std::vector<std::string>>* kept_ = nullptr;
  std::shared_ptr<const registry::State> walked_;
  std::vector<std::string> cwds_;
  size_t walks_ = 0;
};

// What each agent last finished (its name as the team rows key it), as
// read at a work store change mark: a pass that finds the mark where it
// was reuses the answer instead of reading every attempt again. Kept
// across passes, used by one pass at a time.
struct lastEndedMemo {
  int64_t mark = -1;  // -1: nothing kept
  std::map<std::string, ::kesh::work::EndedTask> ended;
  size_t reads = 0;  // how many times the store was read (tests)
};

// The sources teamInputsAt reads beside the snapshot. Pointers are borrowed
// for the call.
struct teamSources {
  std::string login;         // the team state's
  std::string display_name;  // the identity's
  std::string machine_name;
  std::string build;
  std::shared_ptr<const registry::State> reg;  // none without a registry
  // Each session's capacity word and each task's facts, of the last work build.
  std::map<std::string, std::string> capacities;
  std::map<std::string, topics::work::taskAbout> facts;
  // The mirrored-task facts; none when they could not be read.
  const std::map<std::string, ::kesh::work::TeamMirrorFact>* mirror = nullptr;
  std::function<std::string(const std::string& agent_id)> built_in_home;
  ::kesh::work::RecentReader* recent = nullptr;  // none without a store offering it
  // The work store's change mark, read before the store's reads; -1 when
  // unknown, which always reads. The memo, when given, keeps the
  // last-ended read under it.
  int64_t store_mark = -1;
  lastEndedMemo* last_ended = nullptr;
  std::shared_ptr<const ::kesh::outputs::State> outputs;
  std::vector<kt::InputPlan> plans;  // the plan rows, already made
  Duration store_bound = 2 * kSecond;
};

// The inputs of one pass at now. Never fails: what cannot be read is empty.
kt::Inputs teamInputsAt(Time now, dirRemotes& memo, const wire::Snapshot& snap,
                        const teamSources& src);

// ---- Helpers, exposed for their tests ----

// The working folder of every registry session, each non-empty one once.
std::vector<std::string> cwdsHere(const registry::State* reg);
// Each non-empty remote of cwdsHere once, the folders taken from the memo.
std::vector<std::string> remotesHere(const std::shared_ptr<const registry::State>& reg, dirRemotes& memo);

// The remote an agent's declaration places it in.
std::string teamRemoteOf(const std::string& agent_id, std::string_view declared_in, dirRemotes& memo,
                         const std::function<std::string(const std::string&)>& built_in_home);

// A named repository on the forge of the own one.
std::string onThisForge(std::string_view own, std::string_view named);

// The touched paths still there: a path seen only in text is dropped when
// its file is missing or is a folder under top.
std::vector<kt::SummaryPath> reallyThere(const std::string& top, const std::vector<kt::SummaryPath>& paths);

// "waiting" 7 … "asleep" 1, any other 0.
int teamStateRank(std::string_view state);

}  // namespace kesh::topics::team
