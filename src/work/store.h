#pragma once
// The work store: one object over the machine's work database work.db,
// opened read-write (brought up to date: journal backup, migrations,
// additive tables, one housekeeping sweep and one plan sweep) or read-only.
// Every writing verb runs through the core's withTxOn: one immediate
// transaction that leaves one journal row when it changed something and,
// when the request carries one, the command receipt.
//
// SQLite joins the rooms of the store (README.md maps them): it owns the
// core and one object per room over it, each room reaching only the rooms
// below it, and it fills the core's hooks by which a room hands a step up.
// A caller takes the room's interface it uses from Capabilities() (the
// core is still reached by core()); the Store verbs are each one room's.
//
// Ownership and threads: callers hold the store by pointer. It has no
// thread of its own; several threads may call it at once, each verb taking a
// pooled connection for its transaction, and several processes may open the
// same file. After Close no method may be called.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/asks/asks.h"
#include "work/asks/rules.h"
#include "work/board/board.h"
#include "work/board/recent.h"
#include "work/core/core.h"
#include "work/core/held.h"
#include "work/core/questions.h"
#include "work/core/touched.h"
#include "work/explorations/explore.h"
#include "work/explorations/explorations.h"
#include "work/mirror/issue_mirror.h"
#include "work/mirror/mirror.h"
#include "work/plans/plan_store.h"
#include "work/plans/plan_task_facts.h"
#include "work/plans/plans.h"
#include "work/plans/strips.h"
#include "work/tasks/backfill.h"
#include "work/tasks/related.h"
#include "work/tasks/slots.h"
#include "work/tasks/sweep.h"
#include "work/tasks/tasks.h"
#include "work/verbs.h"

namespace kesh::work {

namespace internal {
struct Seams;
class SQLiteAccess;
}  // namespace internal

class SQLite final : public Store {
 public:
  // Opens path read-write (a missing file becomes a new database) and brings
  // it up to date. Errors: "work: opening %s: %w"; "work: %w" around the
  // journal backup's error; the migrations' and the additive tables' own
  // errors; "work: preparing the declared-capacity read: %w"; the
  // housekeeping sweep's error. A newer file is refused with a Refusal.
  // Nothing stays open on failure.
  [[nodiscard]] static Result<std::unique_ptr<SQLite>> Open(const std::string& path,
                                                            Options opts = {});
  // Opens an existing file read-only with default options: never migrates,
  // creates, prepares or sweeps. Refusals: "there is no work database at
  // <path>", the newer-version sentence; errors: "work: opening %s
  // read-only: %w", "work: reading %s's schema version: %w".
  [[nodiscard]] static Result<std::unique_ptr<SQLite>> OpenReadOnly(const std::string& path);

  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  // ---- what stays reached directly: the core ----

  // The connection, the transaction and the journal (Close, Path, the
  // engine's journal reads, the housekeeping).
  Core& core() const { return *core_; }

  // ---- the verbs (Store), each its room's ----

  [[nodiscard]] Status Snapshot(const Context& ctx, WorkTopic& out) override {
    return board_->Snapshot(ctx, out);
  }
  [[nodiscard]] Status Get(const Context& ctx, std::string_view id, TaskDetail& out) override {
    return board_->Get(ctx, id, out);
  }
  [[nodiscard]] Result<Detail> ReadDetail(const Context& ctx, std::string_view id) override {
    return board_->ReadDetail(ctx, id);
  }
  [[nodiscard]] Result<Task> Create(const Context& ctx, Draft d) override {
    return tasks_->Create(ctx, std::move(d));
  }
  [[nodiscard]] Result<::kesh::work::Offers> Available(const Context& ctx, AvailableReq req) override {
    return tasks_->Available(ctx, std::move(req));
  }
  [[nodiscard]] Result<Claimed> Claim(const Context& ctx, ClaimReq req) override {
    return tasks_->Claim(ctx, std::move(req));
  }
  [[nodiscard]] Result<HeartbeatReply> Heartbeat(const Context& ctx, HeartbeatReq req) override {
    return tasks_->Heartbeat(ctx, std::move(req));
  }
  [[nodiscard]] Result<Task> Handoff(const Context& ctx, HandoffReq req) override {
    return tasks_->Handoff(ctx, std::move(req));
  }
  [[nodiscard]] Result<Task> Complete(const Context& ctx, CompleteReq req) override {
    return tasks_->Complete(ctx, std::move(req));
  }
  [[nodiscard]] Result<Task> Fail(const Context& ctx, FailReq req) override {
    return tasks_->Fail(ctx, std::move(req));
  }
  JudgeResult ExpireSweep(const Context& ctx, Time now) override { return tasks_->ExpireSweep(ctx, now); }
  [[nodiscard]] Result<HumanRequest> AskHuman(const Context& ctx, AskReq req) override {
    return asks_->AskHuman(ctx, std::move(req));
  }
  [[nodiscard]] Result<Answered> Answer(const Context& ctx, AnswerReq req) override {
    return asks_->Answer(ctx, std::move(req));
  }
  [[nodiscard]] Status RecordAnswerTold(const Context& ctx, int64_t question, AnswerTold told) override {
    return asks_->RecordAnswerTold(ctx, question, std::move(told));
  }
  [[nodiscard]] Status RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                                     const std::vector<Ref>& refs, std::string_view source, Time at) override {
    return tasks_->RecordTouched(ctx, task, paths, refs, source, at);
  }
  [[nodiscard]] Result<std::vector<HandedOffBranch>> HandedOffBranches(const Context& ctx) override {
    return handedOffBranches(*core_, ctx);
  }
  [[nodiscard]] Result<std::vector<Relation>> Relations(const Context& ctx, std::string_view task) override {
    return tasks_->Relations(ctx, task);
  }
  [[nodiscard]] Result<::kesh::work::Replayed> Replay(const Context& ctx, std::string_view key) override {
    return tasks_->Replay(ctx, key);
  }
  [[nodiscard]] Result<bool> TakeModelAttempt(const Context& ctx, std::string_view purpose,
                                              int64_t ceiling) override {
    return tasks_->TakeModelAttempt(ctx, purpose, ceiling);
  }
  [[nodiscard]] Result<std::vector<MirelItem>> MirelQueue(const Context& ctx) override {
    return asks_->MirelQueue(ctx);
  }
  [[nodiscard]] Result<::kesh::work::Folded> Fold(const Context& ctx, FoldReq req) override {
    return tasks_->Fold(ctx, std::move(req));
  }
  [[nodiscard]] Result<::kesh::work::Rerouted> Reroute(const Context& ctx, RerouteReq req) override {
    return tasks_->Reroute(ctx, std::move(req));
  }
  [[nodiscard]] Result<::kesh::work::Reading> PrepareReading(const Context& ctx, PrepareReq req) override {
    return asks_->PrepareReading(ctx, std::move(req));
  }
  // Every room's interfaces, each the room that implements it.
  StoreCapabilities Capabilities() override;

 private:
  friend class internal::SQLiteAccess;
  SQLite(std::string path, std::unique_ptr<store::Pool> pool, const Options& opts, bool read_only,
         const internal::Seams& seams);

  // Built bottom up, each over the core and the rooms below it; destroyed
  // top down, the core last.
  std::unique_ptr<Core> core_;
  std::unique_ptr<Mirror> mirror_;
  std::unique_ptr<Plans> plans_;
  std::unique_ptr<Explorations> explorations_;
  std::unique_ptr<Asks> asks_;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<internal::Seams> seams_;
};

}  // namespace kesh::work
