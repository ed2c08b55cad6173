#pragma once
// The arrival topic's build: from what ended, merged, was announced and was
// answered since the owner's mark, the topic's lists, counts and lead; and
// the instant its view would next show by the clock alone. Pure functions
// over their arguments, safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "places/rows.h"
#include "wire/topics_arrival.h"
#include "wire/topics_outputs.h"
#include "wire/topics_work.h"
#include "work/board/recent.h"

namespace kesh::topics::arrival {

// The forge's settled answer for a pull-request reference, or null.
using ForgeFn = std::function<outputs::Ref<outputs::PRState>(std::string_view ref)>;

// What the arrival topic is built from.
struct arrivalInputs {
  Time Now;
  Time Mark;  // zero when there is none
  Duration Threshold{};
  places::RowsPtr Rows;  // may be null
  std::vector<work::EndedRow> Tasks;  // newest first, at most 20
  int64_t TasksTotal = 0;
  bool TasksElsewhere = false;  // the work store cannot list what ended
  std::vector<work::AnsweredRow> Answers;  // newest first, at most 20
  int64_t AnswersTotal = 0;
  bool ReadErr = false;
  std::vector<wire::Output> Outputs;
  ForgeFn Forge;  // empty when no forge state is known
  std::optional<wire::Work> Work;
  // The board the fast inputs hold, shared rather than copied; read when
  // Work is absent.
  std::shared_ptr<const wire::Work> HeldWork;
};

// What the inputs are read from: the owner's mark, the work store's recent
// reads (null when it offers none) and whether a work store is open.
struct arrivalSources {
  Time Now;
  Time Mark;  // zero when none
  Duration Threshold{};  // as configured; zero or less is 30 minutes
  Duration ReadBound{};  // the store read bound; zero is 2 s
  work::RecentReader* Recent = nullptr;
  bool WorkOpen = false;
  std::vector<std::string> Selves;
  places::RowsPtr Rows;
  std::vector<wire::Output> Outputs;
  ForgeFn Forge;
  std::shared_ptr<const wire::Work> Work;  // null when none is held
};

// The inputs, with both recent reads under one deadline of the read bound;
// a read error is logged ("arrival: ...") and sets ReadErr.
arrivalInputs arrivalInputsLocked(arrivalSources src, const Clock& clock);

wire::Arrival buildArrival(const arrivalInputs& in);
// mark + threshold when there is a mark, no read error and it lies after
// now; zero otherwise.
Time arrivalNextFlip(const arrivalInputs& in);
// Newest first, equal times by id then url; at most 20 items, count all.
wire::ArrivalList cutRows(std::vector<wire::ArrivalRow> rows);
// The agents whose work finished, most rows first, ties by first row.
std::vector<std::string> arrivalAgentNames(const wire::ArrivalFinished& finished);
// Distinct by key (first kept, keyless dropped), relation "produced_for",
// no last time.
std::vector<wire::RowRepository> producedFor(const std::vector<wire::RowRepository>& list);

}  // namespace kesh::topics::arrival
