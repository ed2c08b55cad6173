#pragma once
// What the comic-strip drawer keeps in and reads from the work store: the
// milestones plans reached (from a watermark, the latest of each plan in
// motion, or all of a plan's), the queue of catch-ups it was asked to draw,
// and the owner's two strip settings, all in work.db.
//
// Every change of the queue or the settings is one immediate transaction
// that reads, changes and writes, so processes sharing the file lose none;
// the reads run beside writers. Plain values and pure functions otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "work/core/plan_derive.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// One "reached" plan event.
struct ReachedEvent {
  int64_t ID = 0;
  std::string Plan;
  std::string Step;  // the milestone's key
  Time At;
  bool Backfill = false;
  friend bool operator==(const ReachedEvent&, const ReachedEvent&) = default;
};

// One queued request to draw a milestone. A plain entry stands for its
// plan's latest milestone; a backfill entry for one of several, drawn
// oldest first.
struct CatchUp {
  std::string Plan;
  std::string Step;
  bool Backfill = false;
  friend bool operator==(const CatchUp&, const CatchUp&) = default;
};
KESH_JSON_RECORD(CatchUp, KESH_F(Plan, "plan"), KESH_F(Step, "step"),
                 KESH_F(Backfill, "backfill", json::kOmitEmpty));

// The same queue entry: one plain entry per plan, one backfill entry per
// plan and milestone.
bool same(const CatchUp& a, const CatchUp& b);

struct StripSettings {
  bool On = true;
  int Cap = 6;  // strips kept per plan
  friend bool operator==(const StripSettings&, const StripSettings&) = default;
};
inline constexpr int kStripCapMin = 1;
inline constexpr int kStripCapMax = 50;
inline constexpr int kStripCapDefault = 6;

// A change of the settings; an absent field stays as it is.
struct StripSettingsSet {
  std::optional<bool> On;
  std::optional<int> Cap;
};

// What the milestone reads found: the milestones to draw, and the plans (or
// "P-n/key" milestones) on the failed and the unreadable lists.
struct ReachedLists {
  std::vector<CatchUp> CatchUps;
  std::vector<std::string> Failed;
  std::vector<std::string> Unreadable;
};

// The store side of the drawer's view of work.db.
class StripStore {
 public:
  virtual ~StripStore() = default;
  // The entries actually added, in request order. Error: "work: reading the
  // comic-strip catch-up list: %w", "work: storing the comic-strip catch-up
  // list: %w", withTxOn's; nothing is added then.
  [[nodiscard]] virtual Result<std::vector<CatchUp>> AddCatchUps(const Context& ctx,
                                                                const std::vector<CatchUp>& entries) = 0;
  // The queue; a value that is not a list of catch-ups reads as empty.
  // Error: "work: reading the comic-strip catch-up list: %w".
  [[nodiscard]] virtual Result<std::vector<CatchUp>> CatchUps(const Context& ctx) = 0;
  // A plain catch-up for each plan in motion's latest milestone. Error:
  // "work: reading the plans in motion: %w"; nothing after they are listed.
  [[nodiscard]] virtual Result<ReachedLists> LatestReached(const Context& ctx) = 0;
  // Whether the milestone was freed only by removing a step whose task had
  // failed. Error: "work: reading %s's task: %w" (the removed step's id).
  [[nodiscard]] virtual Result<bool> MilestoneAfterFailedStep(const Context& ctx, std::string_view key,
                                                              const PlanView& view) = 0;
  // 0 for none. Error: "work: reading the newest plan event: %w".
  [[nodiscard]] virtual Result<int64_t> NewestPlanEventID(const Context& ctx) = 0;
  [[nodiscard]] virtual Status PutBackCatchUp(const Context& ctx, const CatchUp& entry) = 0;
  // Every milestone the plan (every plan in motion, for an empty id)
  // reached, as backfill catch-ups oldest first. Errors: GetPlan's for a
  // named plan, "work: reading the plans in motion: %w".
  [[nodiscard]] virtual Result<ReachedLists> ReachedMilestones(const Context& ctx, std::string_view plan) = 0;
  // At most limit (100 when 0 or less) after the id, in id order. Error:
  // "work: reading the milestones reached: %w".
  [[nodiscard]] virtual Result<std::vector<ReachedEvent>> ReachedSince(const Context& ctx, int64_t after,
                                                                      int limit) = 0;
  // The settings after the change; a cap outside 1 to 50 is a Refusal and
  // nothing is written. Errors: "work: storing the comic-strip switch: %w",
  // "work: storing the comic-strip cap: %w", withTxOn's.
  [[nodiscard]] virtual Result<::kesh::work::StripSettings> SetStripSettings(const Context& ctx,
                                                                            const StripSettingsSet& set) = 0;
  // Never fails: what does not read counts as the default.
  [[nodiscard]] virtual Result<::kesh::work::StripSettings> StripSettings(const Context& ctx) = 0;
  [[nodiscard]] virtual Status TakeCatchUp(const Context& ctx, const CatchUp& entry) = 0;
};

// The milestone of the view reached last: live, ended, a strictly later end
// replacing; none when no milestone has ended.
std::optional<StepView> LatestReachedMilestone(const PlanView& view);

// The settings as the meta rows read through q; never fails.
::kesh::work::StripSettings readStripSettings(store::Db& q);

}  // namespace kesh::work
