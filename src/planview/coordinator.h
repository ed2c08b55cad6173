#pragma once
// Which coordinator session runs each plan in motion and in which state
// that run is, the worker slots it holds against the machine's and the
// repository's limits, and the one sentence a plan row shows for it.
//
// Pure functions of borrowed inputs, run inside the build under the
// engine's main lock; every pointer given must outlive the call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"
#include "outputs/state/steps.h"
#include "registry/model.h"
#include "wire/plans/plan_rows.h"
#include "wire/run_records.h"
#include "wire/topics_sessions.h"
#include "work/core/plan_derive.h"
#include "work/tasks/slots.h"

namespace kesh::wire {
struct Runs;
}  // namespace kesh::wire

namespace kesh::planview {

using StepRecords = std::map<std::string, outputs::Ref<outputs::StepRecord>, std::less<>>;
// Step key to the step's state word, such as "ready".
using StepKinds = std::map<std::string, std::string, std::less<>>;

// The parts of the build's plan read the lines read.
struct coordinatorRead {
  const std::vector<work::PlanView>* views = nullptr;
  std::string note;  // set when the plans could not be read
  const std::map<std::string, std::vector<std::string>>* claims = nullptr;  // plan -> sessions
  bool claimsRead = false;
  const work::SlotsView* slots = nullptr;  // none: no slot view
};

struct coordinatorInputs {
  coordinatorRead read;
  const std::vector<wire::Session>* sessions = nullptr;
  bool sessionsRead = false;
  const std::vector<wire::Run>* runs = nullptr;
  const StepRecords* steps = nullptr;  // session id -> its latest step record
  const registry::State* reg = nullptr;
  const std::map<std::string, int>* repoLimits = nullptr;  // working folder -> limit
  // statedLines(runs) when the caller keeps it; null: made here.
  const std::map<std::string, std::string, std::less<>>* said = nullptr;
};

// Ordered: a higher kind ties a session closer to a plan.
enum class coordinatorTieKind { named = 0, claimed = 1, launched = 2 };

struct coordinatorCandidate {
  const wire::Session* s = nullptr;
  bool alive = false;
  std::string said;
  coordinatorTieKind tie = coordinatorTieKind::named;
  std::string stated;
  std::string milestone;

  bool beats(const coordinatorCandidate& o) const;
  // "coordinator stopped: " + reason, with what it last said.
  std::string failed(std::string_view reason) const;
  std::string saidStopped() const;
};

struct slotsTaken {
  std::string repository;
  int n = 0;
  friend bool operator==(const slotsTaken&, const slotsTaken&) = default;
};

struct coordinatorSlots {
  int held = 0;
  int mac = 0;
  int repo = 0;  // 0: the repository sets none
  std::vector<slotsTaken> others;
  std::string words() const;
  friend bool operator==(const coordinatorSlots&, const coordinatorSlots&) = default;
};

// What the plan row gives the sentence.
struct sentenceFacts {
  const work::PlanView* v = nullptr;
  const StepKinds* kinds = nullptr;
  const std::vector<wire::PlanWorking>* working = nullptr;
  const std::vector<wire::PlanWaiting>* waiting = nullptr;
};

struct coordinatorRun {
  std::string session;
  std::string state;    // "running", "done" or "stopped"
  std::string stopped;  // the sentence of a stopped run
  std::optional<Time> at;
  std::string said;
  std::string milestone;
  std::optional<coordinatorSlots> slots;
  std::vector<std::string> live;
  int plans = 0;

  // None when a stopped run gives way to another agent still working.
  std::optional<wire::PlanCoordinator> sentence(const sentenceFacts& f) const;
  std::string idleWords() const;
  // The words and the needs-you record; `owner` tells a wait on the owner.
  std::string waitingWords(const sentenceFacts& f, std::optional<wire::PlanCoordinatorNeedsYou>& needs,
                           bool& owner) const;
};

using CoordinatorLines = std::map<std::string, coordinatorRun, std::less<>>;

// Plan id to its run; empty when a precondition fails or no plan is chosen.
CoordinatorLines coordinatorLines(const coordinatorInputs& in);
coordinatorRun decide(const coordinatorCandidate& c);
// Run id to its stated step line, trimmed, for top-level stated runs.
std::map<std::string, std::string, std::less<>> statedLines(const std::vector<wire::Run>* runs);
// The stated lines of the runs topic read last, made again only for
// another topic: a published topic never changes. Held weakly, so a topic
// freed meanwhile never matches one that took its address. Not safe for
// concurrent use.
class statedKept {
 public:
  // statedLines of the topic's rows; none without a topic.
  const std::map<std::string, std::string, std::less<>>& of(const std::shared_ptr<const wire::Runs>& runs);

 private:
  std::weak_ptr<const wire::Runs> runs_;
  bool held_ = false;
  std::map<std::string, std::string, std::less<>> said_;
};
// Plan ids in order of first appearance, each once.
std::vector<std::string> plansNamedIn(std::string_view line);
std::optional<coordinatorSlots> slotsOf(const work::SlotsView* slots, const std::map<std::string, int>* limits,
                                        const wire::Session& s);
bool sameSlotRepository(std::string_view a, std::string_view b);
std::string buildingWords(const std::vector<wire::PlanWorking>& working);
std::string doneWords(std::string_view milestone, const work::PlanView& v);

}  // namespace kesh::planview
