#pragma once
// A session's step: what it is on now, by when, which plan parts it ticks
// and which plan it serves. One operation shared by the step verb and the
// step tool; the record lives on the outputs store's steps shelf.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "outputs/state/steps.h"
#include "platform/env.h"
#include "selfreport/caller.h"

namespace kesh::outputs {
class Store;
}

namespace kesh::selfreport {

inline constexpr Sentinel ErrStepUsage{"step needs one line saying what you are doing now",
                                       Code::kInvalidArgument};
inline constexpr size_t kMaxTicks = 100;

struct StepRequest {
  std::string Session, Plan, Part, Done, Commit, For, Text, ETA, State, Milestone, Serving;
  bool Clear = false;
};

struct StepResult {
  std::string Said;
  std::string Nudge;
};

struct StepEnv {
  std::string state_dir;
  std::string codex_sessions;
  std::string cwd;
  platform::EnvLookup env = platform::ProcessEnv();
};

// The clock and zone the step recorder reads; tests fix them.
struct StepClock {
  std::function<Time()> now;
  std::function<TimeZone()> zone;
};
StepClock& StepClockForTests();

// The step, or one sentence to show the agent verbatim.
[[nodiscard]] Result<StepResult> DoStep(const StepEnv& env, StepRequest req,
                                        const RuntimeCaller* caller);

[[nodiscard]] Status CheckStepState(std::string_view state, std::string_view milestone,
                                    std::string_view words, bool not_a_step);
[[nodiscard]] Status CheckStepServing(std::string_view serving, bool words_or_part,
                                      bool not_a_step, bool has_for);
// Refuses a plan id the work store refuses to name; accepts anything else,
// and every id when there is no store or it does not open.
[[nodiscard]] Status ServingPlanKnown(std::string_view serving, const std::string& state_dir);

// Whether the instant was the same.
bool SetETA(outputs::StepRecord& rec, Time at, Time now, const std::string& by,
            const std::string& part);
std::string ETASaid(const outputs::ETARecord& eta, const TimeZone& zone);
std::string CodexForKey(outputs::Store* store, const std::string& session,
                        const std::string& for_key);
// The sentence of the trailer that ticks a part with a commit.
std::string TrailerSentence(std::string_view key);

}  // namespace kesh::selfreport
