#pragma once
// The drawing of one strip, where the job's walk hands a milestone over
// once every gate is passed and the attempt is written: a script asked of
// Codex from the plan's record and checked against it, the picture asked
// of Codex in a work folder of its own, found, stamped with the band and
// kept as m<k>.jpg in the plan's folder with a row in the state. Also the
// reader of a plan's record that the walk asks before the attempt.
//
// Run on the job's thread within one pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "codexrec/record.h"
#include "strips/image.h"
#include "strips/state.h"
#include "work/core/plan_derive.h"

namespace kesh::strips {

class Job;
class Walker;
struct Event;

// The time limits of the two Codex calls and of the record reader, and the
// record's output cap.
inline constexpr Duration kScriptLimit = 3 * kMinute;
inline constexpr Duration kPictureLimit = 6 * kMinute;
inline constexpr Duration kRecordLimit = 30 * kSecond;
inline constexpr int64_t kRecordMax = 4 << 20;
// The largest picture file read back from Codex.
inline constexpr size_t kPictureFileMax = size_t{256} << 20;
inline constexpr int kStripQuality = 90;

// The plan's record: the job's Record when set, else DefaultRecord of the
// job's RecordExe.
[[nodiscard]] Result<std::string> record(Job& job, const Context& ctx, const std::string& plan);

// Runs exe (empty: this program) as `plan show <plan>`, supervised as
// "kesh plan show" with a 30 s deadline and 4 MiB of output; a failing
// exit that wrote to standard error is "<error>: <its first line>".
[[nodiscard]] Result<std::string> DefaultRecord(const Context& ctx, const std::string& exe, const std::string& plan);

// The picture Codex made: the newest PNG or JPEG under the session's
// folder of generated (when the session id is one plain path element),
// else under the work folder (its character sheet aside), decoded.
[[nodiscard]] Result<Raster> findPicture(const std::string& generated, const std::string& session,
                                         const std::string& work);

struct KeptStrip {
  int64_t k = 0;
  std::string file;  // full path of m<k>.jpg
};
// Writes jpeg as the plan's next m<k>.jpg (mode 0644; k from Kept + 1,
// stepping past names taken meanwhile) through a temporary that never
// stays behind. linking, when set, runs before each link (tests).
[[nodiscard]] Result<KeptStrip> keep(const std::string& state_dir, const std::string& plan, const State& st,
                                     std::string_view jpeg,
                                     const std::function<void(int64_t k)>& linking = nullptr);

// Whether a call's error means nothing ran: it was never started, or the
// pass's context has ended.
bool notRun(const Context& ctx, const Status& err);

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
