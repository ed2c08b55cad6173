#pragma once
// The drawing of one strip, where the job's walk hands a milestone over
// once every gate is passed and the attempt is written, and the reader of
// a plan's record that the walk asks before the attempt. Drawing is not
// built into this program yet: the draw gives the attempt back as not
// started, and the job's own record reader has no record to give.
//
// Run on the job's thread within one pass.

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "codexrec/record.h"
#include "work/core/plan_derive.h"

namespace kesh::strips {

class Job;
class Walker;
struct Event;

// Why nothing is drawn yet; both wrap supervise::kErrNotStarted.
inline constexpr std::string_view kDrawNotBuilt = "drawing a strip is not built into this Kesh yet";
inline constexpr std::string_view kRecordNotBuilt = "reading a plan's record is not built into this Kesh yet";

// The plan's record: the job's Record when set, else the job's own reader.
[[nodiscard]] Result<std::string> record(Job& job, const Context& ctx, const std::string& plan);

// What the draw starts from.
struct DrawInput {
  const work::PlanView& view;
  std::string record;
  std::optional<codexrec::Record> codex;  // the sign-in record of the Codex gate
};

// The draw of ev, the attempt already counted and written (prev: the
// cursor before it). True when settled (drawn, failed, skipped or
// missed), false when given back.
bool draw(Walker& w, const Event& ev, int64_t prev, const DrawInput& in);

}  // namespace kesh::strips
