#pragma once
// A plan's comic strips as the plans view shows them: the strip facts
// folded into a plan row's hash, so the plans topic republishes a row when
// its strips change, and the strips section of a plan detail, one entry
// per milestone reached with its picture or why it has none.
//
// Pure functions of their arguments; the strips file is shared read-only
// (never changed after it is built). Safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/zone.h"
#include "strips/state.h"
#include "wire/plans/plan_details.h"
#include "wire/plans/plan_rows.h"
#include "work/core/plan_derive.h"
#include "work/plans/strips.h"

namespace kesh::planview {

// The strips file grouped by plan, each list in file order.
struct stripsFile {
  bool ok = false;  // the file exists and reads
  std::map<std::string, std::vector<strips::Row>> rows;
  std::map<std::string, std::vector<strips::Miss>> missed;
  std::map<std::string, int64_t> kept;  // plans with rows or misses
};

// What a plans build or a plan detail hands the strips parts. A null or
// not-ok file gives no strip facts.
struct stripsFacts {
  std::string stateDir;
  std::shared_ptr<const stripsFile> file;
  work::StripSettings set;
  bool noCodex = false;
};

// One plan's strip facts; also what enters its row's hash.
struct planStripsIn {
  int64_t Wording = 1;
  std::vector<strips::Row> Rows;
  std::vector<strips::Miss> Missed;
  int64_t Kept = 0;
  int64_t Cap = 0;
  bool NoCodex = false;
  bool Done = false;
};
KESH_JSON_RECORD(planStripsIn, KESH_F(Wording, "Wording"), KESH_F(Rows, "Rows"), KESH_F(Missed, "Missed"),
                 KESH_F(Kept, "Kept"), KESH_F(Cap, "Cap"), KESH_F(NoCodex, "NoCodex"), KESH_F(Done, "Done"));

// None without a readable file, and for drafts and stopped plans.
std::optional<planStripsIn> planStripsInOf(const stripsFacts& f, const work::PlanView& v);

// The row hash unchanged without strip facts; else the hex SHA-256 of the
// row hash, one zero byte and the JSON of the plan's strip facts.
std::string planRowHashWithStrips(const std::string& rowHash, const work::PlanView& v, const stripsFacts& f);

// The plan detail's strips section; none without strip facts, and for a
// done plan with nothing to list. zone null: UTC.
std::optional<wire::PlanStrips> planStripsOf(const stripsFacts& f, const work::PlanView& v, const TimeZone* zone);

// "drawn under your ChatGPT plan · %d s" for a "chatgpt" row, else "drawn
// by Codex · %d s".
std::string stripDrawn(const strips::Row& r);

inline constexpr std::string_view kStripsEmptyFirst =
    "No strip yet. Kesh draws one when this plan reaches its first milestone.";
inline constexpr std::string_view kStripsEmptyNoCodex =
    "No strip yet. This machine has no Codex, so Kesh draws none when this plan reaches a milestone.";

}  // namespace kesh::planview
