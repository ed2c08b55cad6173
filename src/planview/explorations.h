#pragma once
// The explorations topic and one exploration's detail, built from the work
// store's exploration views: one row per exploration with its state
// sentence, trail, document, poster, round pull request, waiting question
// and hand-off; one header per scope; and, for the detail, every round and
// event newest first.
//
// Pure functions of their arguments; safe from any thread. The callbacks an
// input carries are called on the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"
#include "wire/questions.h"
#include "wire/plans/topics_explorations.h"
#include "planview/plan_row.h"  // planDay
#include "work/core/explore_model.h"

namespace kesh::planview {

// n and the word, singular for exactly one: "1 round", "4 rounds".
std::string countWord(int64_t n, std::string_view one, std::string_view many);

// The explorations one build read, in the store's order; a non-empty note
// is shown instead of rows.
struct explorationRead {
  std::vector<work::ExplorationView> views;
  std::string note;
};

// The scopes rows are placed in: the scope keys in definition order, and
// the keys a repository lands in. No scopes: no headers.
struct explorationPlaces {
  std::vector<std::string> scopes;
  std::function<std::vector<std::string>(std::string_view repository)> of;
};

using SessionLiveFn = std::function<bool(const std::string& session)>;
// The name mirel runs under in a repository.
using MirelNameFn = std::function<std::string(std::string_view repository)>;
// The contract's question for a stored round question at a step; none when
// it cannot be made.
using RoundQuestionFn =
    std::function<std::optional<wire::Question>(const work::HumanRequest& question, std::string_view step)>;

struct explorationsInputs {
  const explorationRead* read = nullptr;          // null: not read this build
  const std::vector<wire::PlanRow>* plans = nullptr;  // the plans topic's rows; may be null
  SessionLiveFn live;                             // may be empty: nothing is live
  TimeZone loc = TimeZone::UTC();
  explorationPlaces places;
  MirelNameFn mirelIn;        // may be empty: "mirel"
  RoundQuestionFn question;  // may be empty: waiting questions carry none
};

// What one row is built with.
struct explorationRowContext {
  const std::map<std::string, const wire::PlanRow*, std::less<>>* plans = nullptr;
  SessionLiveFn live;
  TimeZone loc = TimeZone::UTC();
  MirelNameFn mirelIn;
  RoundQuestionFn question;
};

wire::Explorations explorationsTopic(const explorationsInputs& in);

// "handed" 1, "planned" 2, "shelved" 3, any other word 0.
int explorationGroup(std::string_view state);
// The views by group, then most recently touched first; equal ones keep
// their order. Pointers into views.
std::vector<const work::ExplorationView*> explorationOrder(const std::vector<work::ExplorationView>& views);

wire::ExplorationRow explorationRowOf(const work::ExplorationView& v, const explorationRowContext& ctx);

// The trimmed pull request of the first round numbered n; "" for n <= 0.
std::string roundPR(const work::ExplorationView& v, int64_t n);
// verb is "Refreshed" or "Drawn"; pr is the pointer's round's pull request.
wire::ExplorationDocument drawnPointer(const work::ExplorationDocument& d, std::string_view verb,
                                       std::string_view pr);
std::optional<wire::ExplorationDocument> explorationDocument(const work::ExplorationView& v,
                                                             const std::optional<wire::ExplorationLive>& live);
wire::ExplorationDocument explorationPoster(const work::ExplorationView& v,
                                            const std::optional<wire::ExplorationLive>& live);
std::optional<wire::ExplorationWaiting> explorationWaiting(const work::ExplorationView& v,
                                                           const RoundQuestionFn& question);
// For "handed" and "planned" only. plan may be null.
std::optional<wire::ExplorationHanded> explorationHanded(const work::ExplorationView& v,
                                                         const wire::PlanRow* plan, const TimeZone& loc,
                                                         const MirelNameFn& mirelIn);
// "run " + the name mirel runs under in the repository.
std::string explorationRunPhrase(std::string_view repository, const MirelNameFn& mirelIn);
std::string explorationStateLine(const wire::ExplorationRow& row, const work::ExplorationView& v,
                                 const TimeZone& loc, const MirelNameFn& mirelIn);
struct shelvedLines {
  std::string short_line;
  std::string long_line;
};
shelvedLines explorationShelved(const std::optional<Time>& shelved_at, std::string_view words,
                                const TimeZone& loc);
void explorationTrail(wire::ExplorationRow& row, const TimeZone& loc);
void explorationLeadAndIdle(wire::ExplorationRow& row, const TimeZone& loc);
// The asker word of a stored actor text.
std::string explorationAsker(std::string_view actor);
// "app" and "cli" are the owner; else the asker word.
std::string explorationActor(std::string_view actor);

std::vector<wire::ExplorationHeader> explorationHeaders(const std::vector<wire::ExplorationRow>& rows,
                                                        const explorationPlaces& places);
std::string explorationsLead(int64_t waiting);
std::string explorationCountsLine(const wire::ExplorationHeaderCounts& c);

// ---- One exploration in full ----

// row may be null: the row is then built from the view with no plans and
// nothing live.
wire::ExplorationDetail explorationDetailOf(const work::ExplorationView& v, const wire::ExplorationRow* row,
                                            const TimeZone& loc, const MirelNameFn& mirelIn,
                                            const RoundQuestionFn& question);
std::vector<wire::ExplorationRound> explorationRounds(const work::ExplorationView& v,
                                                      const RoundQuestionFn& question);
std::vector<wire::ExplorationEvent> explorationEvents(const std::vector<work::ExplorationEvent>& events);

}  // namespace kesh::planview
