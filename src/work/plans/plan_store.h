#pragma once
// The plans room as one object over the core: a plan's reads, making,
// drafting, starting, amending and stopping it, its steps' questions and
// the sweep that moves it on, its branch, and the comic strips' milestones.
// It implements PlanStore, PlanExistence, LeftRemovalSettler, StripStore
// and PlanTaskFacter, and reaches the mirror below it.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/core.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_task_facts.h"
#include "work/plans/plans.h"
#include "work/plans/strips.h"

namespace kesh::work {

// Task id → the first live plan step each task was filed for.
class PlanStepReader {
 public:
  virtual ~PlanStepReader() = default;
  [[nodiscard]] virtual Result<std::map<std::string, DetailPlanStep>> PlanStepsOf(
      const Context& ctx, const std::vector<std::string>& tasks) = 0;
};

class Plans : public PlanStore,
              public PlanStepReader,
              public PlanExistence,
              public LeftRemovalSettler,
              public StripStore,
              public PlanTaskFacter {
 public:
  explicit Plans(Core& core);

  // Whether the repository has a plan that is not a draft (plan_model.h).
  [[nodiscard]] Result<bool> HasPlanSetInMotion(const Context& ctx, std::string_view repository) override;
  // The plan reads (plans.h), each in one read-only transaction. Error:
  // "work: beginning a read: %w", then the reads' own.
  [[nodiscard]] Result<PlanView> GetPlan(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<::kesh::work::Plan> PlanRow(const Context& ctx, std::string_view id) override;
  [[nodiscard]] Result<std::vector<PlanView>> ListPlans(const Context& ctx, std::string_view repository) override;
  // Making a plan (plans.h), in one "work.plan_create" transaction.
  [[nodiscard]] Result<::kesh::work::Plan> CreatePlan(const Context& ctx, CreatePlanReq req) override;
  // Drafting a plan's steps (plans.h), each in one transaction of its own
  // journal kind.
  [[nodiscard]] Result<PlanStep> RouteStep(const Context& ctx, RouteStepReq req) override;
  [[nodiscard]] Result<PlanStep> PutEdge(const Context& ctx, PutEdgeReq req) override;
  [[nodiscard]] Result<PlanStep> PutStep(const Context& ctx, PutStepReq req) override;
  // Starting a plan and supplying its handoffs (plans.h).
  [[nodiscard]] Status AskToStart(const Context& ctx, AskToStartReq req, HumanRequest& out) override;
  [[nodiscard]] Status StartPlan(const Context& ctx, StartPlanReq req, Started& out) override;
  [[nodiscard]] Result<PlanView> SupplyStep(const Context& ctx, SupplyStepReq req) override;
  [[nodiscard]] Result<PlanView> StopPlan(const Context& ctx, StopPlanReq req) override;
  [[nodiscard]] Result<PlanView> AmendPlan(const Context& ctx, AmendPlanReq req) override;
  // Asking on a launch step and keeping the plan branch (plans.h).
  [[nodiscard]] Result<HumanRequest> AskOnStep(const Context& ctx, AskStepReq req) override;
  [[nodiscard]] Result<PlanView> RecordBranch(const Context& ctx, BranchReq req) override;
  [[nodiscard]] Status PlanClaimSessions(const Context& ctx, const std::vector<std::string>& plans,
                                         std::map<std::string, std::vector<std::string>>& out) override;
  // What a plan's documents say of its tasks (plan_task_facts.h).
  [[nodiscard]] Result<::kesh::work::PlanTaskFacts> PlanTaskFacts(const Context& ctx,
                                                                  const std::vector<std::string>& ids) override;
  // The comic-strip drawer's milestones, queue and settings (strips.h).
  [[nodiscard]] Result<std::vector<CatchUp>> AddCatchUps(const Context& ctx,
                                                        const std::vector<CatchUp>& entries) override;
  [[nodiscard]] Result<std::vector<CatchUp>> CatchUps(const Context& ctx) override;
  [[nodiscard]] Result<ReachedLists> LatestReached(const Context& ctx) override;
  [[nodiscard]] Result<bool> MilestoneAfterFailedStep(const Context& ctx, std::string_view key,
                                                      const PlanView& view) override;
  [[nodiscard]] Result<int64_t> NewestPlanEventID(const Context& ctx) override;
  [[nodiscard]] Status PutBackCatchUp(const Context& ctx, const CatchUp& entry) override;
  [[nodiscard]] Result<ReachedLists> ReachedMilestones(const Context& ctx, std::string_view plan) override;
  [[nodiscard]] Result<std::vector<ReachedEvent>> ReachedSince(const Context& ctx, int64_t after,
                                                              int limit) override;
  [[nodiscard]] Result<::kesh::work::StripSettings> SetStripSettings(const Context& ctx,
                                                                    const StripSettingsSet& set) override;
  [[nodiscard]] Result<::kesh::work::StripSettings> StripSettings(const Context& ctx) override;
  [[nodiscard]] Status TakeCatchUp(const Context& ctx, const CatchUp& entry) override;
  // ---- the store moving plans and rounds on by itself ----
  [[nodiscard]] SweptLaunches PlanSweep(const Context& ctx, Time now) override;
  // The ready launch steps of plans in motion, plans by id then steps in
  // view order, in one read-only transaction. Errors: "work: beginning a
  // read: %w", "work: reading the plans with an open launch step: %w",
  // deriveView's.
  [[nodiscard]] Result<std::vector<launchAsk>> readyLaunches(const Context& ctx);
  [[nodiscard]] Status SettleLeftRemovals(const Context& ctx, Time now) override;
  [[nodiscard]] Result<std::vector<leftRemoval>> leftRemovals(const Context& ctx);
  // Task id → the first live plan step each task was filed for.
  [[nodiscard]] Result<std::map<std::string, DetailPlanStep>> PlanStepsOf(
      const Context& ctx, const std::vector<std::string>& tasks) override;

 private:
  Core& core_;  // outlives this
  std::atomic<int32_t> leftRemovalPasses_{0};
};

}  // namespace kesh::work
