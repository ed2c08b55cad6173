#pragma once
// What the store's tests reach beside the verbs: the seams to the parts of
// the store that other subsystems fill in (drafts, the plan sweep, the
// judge's pass, the issue marker reader), the open that takes them, the
// pool under a store and the rooms' own steps that no interface offers;
// with the core's own internals (work/core/internal.h).
//
// Not for other components.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/core/internal.h"
#include "work/store.h"

namespace kesh::store {
class Db;
class Pool;
}  // namespace kesh::store

namespace kesh::work::internal {

struct Seams {
  // Settles the drafts nobody asked about; zero: there are none to settle.
  std::function<Status(SQLite&, const Context&, Time)> settleDrafts;
  // Folds the draft into the task on the owner's answer, inside the
  // answer's transaction (via "app" or "cli", the owner's words); zero: the
  // tasks room's own fold.
  std::function<Status(SQLite&, const Context&, store::Db& tx, std::string_view into, const Task& draft,
                       std::string_view via, std::string_view words)>
      foldDraft;
  // The plan sweep at open; zero: no launch steps are settled.
  std::function<Result<std::vector<std::string>>(SQLite&, const Context&, Time)> planSweep;
  // The judge's pass of sweep; zero: nothing is judged.
  std::function<Result<std::vector<std::string>>(SQLite&, const Context&, Time)> judgeHolds;
  // The repository a cached issue body's hidden task marker names ("-" for
  // a marker naming none, "" for no marker). Zero: the one-time marker_repo
  // repair waits for a build that can read markers, leaving an older
  // issue_cache without the column.
  std::function<std::string(std::string_view body)> issueMarkerRepository;
  // The issue mirror's close of a folded member's issue; zero: the mirror's own.
  std::function<Status(store::Db&, std::string_view into, const Task& member)> queueIssueFold;
};

// Open with seams of the caller's choosing.
[[nodiscard]] Result<std::unique_ptr<SQLite>> OpenWith(const std::string& path, Options opts,
                                                      const Seams& seams);

// The additive pass with the seams' marker reader.
[[nodiscard]] inline Status ensureAdditive(store::Db& db, const Seams& seams) {
  return ensureAdditive(db, seams.issueMarkerRepository);
}

class SQLiteAccess {
 public:
  static store::Pool& Pool(SQLite& s) { return *s.core_->db_; }
  static const Seams& SeamsOf(const SQLite& s) { return *s.seams_; }
  static std::unique_ptr<SQLite> Make(std::string path, std::unique_ptr<store::Pool> pool,
                                      const Options& opts, bool read_only, const Seams& seams);
  static void SetDeclaredPrepared(SQLite& s) { s.core_->declaredStmt_ = true; }
  // The rooms' own steps that no interface offers (the sweep at open, the
  // drafts' settling, a room's internals under its own tests).
  static Tasks& TasksOf(SQLite& s) { return *s.tasks_; }
  static Asks& AsksOf(SQLite& s) { return *s.asks_; }
  static Mirror& MirrorOf(SQLite& s) { return *s.mirror_; }
  static Explorations& ExplorationsOf(SQLite& s) { return *s.explorations_; }
  static Board& BoardOf(SQLite& s) { return *s.board_; }
};

}  // namespace kesh::work::internal
