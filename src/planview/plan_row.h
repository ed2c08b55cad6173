#pragma once
// One plan as a row of the plans list: its state in words, its progress by
// step standing, where it stands against its milestones, what waits on the
// owner, who works on it, a lead or idle sentence, what is next, what ended
// since the owner last looked and the coordinator's line.
//
// Pure functions of their arguments; safe from any thread. Pointers are
// borrowed for the call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "planview/board.h"
#include "planview/coordinator.h"
#include "planview/waiting.h"
#include "wire/plans/plan_rows.h"
#include "work/core/plan_derive.h"
#include "work/plans/plan_words.h"

namespace kesh::planview {

struct planTally {
  wire::PlanCounts counts;
  int64_t Paused = 0;
};

struct planRowArgs {
  const workingIndex* working = nullptr;  // none: nobody is known to work
  const TimeZone* zone = nullptr;         // none: UTC
  work::LaneLive laneLive;
  std::optional<Time> look;               // the owner's look mark
  std::vector<wire::PlanWorking> mirel;   // the project manager's entries
  bool mirelWaits = false;
  const coordinatorRun* run = nullptr;
  const planMilestones* milestones = nullptr;  // none: computed from the view
};

wire::PlanRow planRowWith(const work::PlanView& v, const planRowArgs& a);

std::string planDay(Time t, const TimeZone& zone);
std::string planStateLine(std::string_view state, std::optional<Time> ended, const TimeZone& zone,
                          const work::PlanView& v);
std::optional<Time> planEndedAt(const work::PlanView& v);
StepKinds stepKinds(const work::PlanView& v);
planTally planTallyOf(const StepKinds& kinds, const work::PlanView& v);
wire::PlanCounts planCounts(const StepKinds& kinds, const work::PlanView& v);
std::string planProgress(const wire::PlanCounts& tally, int64_t paused);
std::string planWhere(const planMilestones& m);
std::string planCountWord(int64_t n);

struct leadFacts {
  const StepKinds* kinds = nullptr;
  const std::vector<wire::PlanWaiting>* waiting = nullptr;
  std::optional<Time> ended;
  const TimeZone* zone = nullptr;
  work::LaneLive laneLive;
  bool amends = false;
  bool mirelWaits = false;
  const planTally* tally = nullptr;
  std::string owedMerge;
};
// Exactly one of the two is set.
std::pair<std::string, std::string> planLeadAndIdle(const work::PlanView& v, const leadFacts& f);
std::string planPausedSentence(const StepKinds& kinds, int64_t paused, const work::PlanView& v);
std::optional<wire::PlanSinceLooked> planSinceLooked(std::optional<Time> look, const TimeZone& zone,
                                                     const work::PlanView& v);
std::string planSinceLine(const std::vector<planEnd>& ends);

}  // namespace kesh::planview
