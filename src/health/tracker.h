#pragma once
// The health tracker: builds the health topic from one Inputs record and
// remembers, across builds, which cards are failing, how their last failure
// ended and a short history of closed failures (for the flapping finding).
// Nothing is persisted: a new tracker knows no failure.
//
// Not safe for concurrent use: the engine owns one tracker and builds only
// with its main lock held, so builds never overlap.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "health/inputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::health {

// The card id → the headline a flapping finding uses for it.
std::string_view FlapHeadline(std::string_view card_id);
// A paused model breaker's name → the card it concerns; empty for others.
std::string_view ModelPausedCard(std::string_view name);

// The part of a ring inside the four-hour window, and how many of its
// failures opened within the last hour.
struct Windowed {
  std::vector<wire::Transition> kept;
  int64_t hour_count = 0;
};
Windowed Window(const std::vector<wire::Transition>& ring, Time now);
// The median outage of a non-empty list, in whole seconds.
Duration MedianOutage(const std::vector<wire::Transition>& kept);
std::string FlapScale(const std::vector<wire::Transition>& kept, Duration typical);

class Tracker {
 public:
  // The topic; in.clk is set for the build and cleared after it.
  wire::Health Build(Inputs& in);
  // The same and the next instant the topic reads differently by itself
  // (zero for none).
  std::pair<wire::Health, Time> BuildWithDeadline(Inputs& in);

  // A card's state seen at `at`: opens or closes its failure; the copy of
  // its last ended failure.
  std::optional<wire::Failure> Observe(const std::string& id, std::string_view state,
                                       const std::string& detail, const std::string& meanwhile,
                                       const std::optional<wire::Remediation>& remediation, Time at);
  // Keeps a closed failure in the card's ring (four hours, at most 128).
  void Push(const std::string& id, Time now, wire::Transition t, const std::string& meanwhile,
            const std::optional<wire::Remediation>& remediation);
  // The findings of the build's final cards, in their fixed order.
  std::vector<wire::Finding> Findings(const std::vector<wire::Card>& cards, const Inputs& in);

  const std::vector<wire::Transition>& Ring(const std::string& id) const;

 private:
  struct OpenFailure {
    Time at{};
    std::string detail;
    std::string meanwhile;
    std::optional<wire::Remediation> remediation;
  };
  std::vector<wire::Finding> FlappingFindings(const std::vector<wire::Card>& cards, const Inputs& in);
  std::string FlapMeanwhile(const std::string& id, Duration typical, const wire::Card& card) const;

  std::map<std::string, OpenFailure> open_;
  std::map<std::string, wire::Failure> last_;
  std::map<std::string, std::vector<wire::Transition>> ring_;
  std::map<std::string, std::string> last_meanwhile_;
  std::map<std::string, wire::Remediation> last_remediation_;
};

// The producers of findings that keep no history; each gives none when its
// input is empty.
std::vector<wire::Finding> CappedFindings(const Inputs& in);
std::vector<wire::Finding> StaleChartsFindings(const Inputs& in);
std::vector<wire::Finding> UnplacedFindings(const Inputs& in);
std::vector<wire::Finding> PRDiscoveryFindings(const Inputs& in);
std::vector<wire::Finding> ModelPausedFindings(const Inputs& in);
// At most one "issue_mirror" finding: where mirroring is off or cannot
// reach GitHub, mirrored tasks offered to nobody, issues not picked up here.
std::vector<wire::Finding> mirrorFindings(const Inputs& in);
// One "issue_outbox_parked" finding per task with parked GitHub writes, in
// ascending task order.
std::vector<wire::Finding> outboxParkedFindings(const Inputs& in);
// Folds each pause into the first finding of its kind and card, or appends it.
std::vector<wire::Finding> FoldModelPauses(std::vector<wire::Finding> list, const Inputs& in);

}  // namespace kesh::health
