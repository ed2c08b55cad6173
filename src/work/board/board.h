#pragma once
// The board's reads as one object over the core: the work board in one
// read, one task whole and its bounded detail, what ended lately and the
// Scratchpad's tasks. It implements RecentReader and ScratchpadReader.
//
// Ownership and threads: the store that joins the rooms (work::SQLite)
// owns it, and the core and the rooms below it outlive it; several threads
// may call it at once, as they may the core.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "work/asks/asks.h"
#include "work/board/recent.h"
#include "work/board/snapshot.h"
#include "work/core/core.h"
#include "work/plans/plan_store.h"
#include "work/tasks/tasks.h"

namespace kesh::work {

class Board : public RecentReader,
              public ScratchpadReader {
 public:
  Board(Core& core, Plans& plans, Asks& asks, Tasks& tasks);

  // The work board (snapshot.h).
  [[nodiscard]] Status Snapshot(const Context& ctx, WorkTopic& out);
  // The same read deriving plans through memo (its counts show how many
  // derivations ran). The topic built so far stays in out when the read
  // fails.
  [[nodiscard]] Status Snapshot(const Context& ctx, deriveMemo& memo, WorkTopic& out);
  // Takes n as the open tasks the last read found: the next read judges by
  // it which child tables are small enough to read whole (0: none is).
  void SetOpenSeen(size_t n) { openSeen_.store(n, std::memory_order_relaxed); }
  [[nodiscard]] Status Get(const Context& ctx, std::string_view id, TaskDetail& out);
  [[nodiscard]] Result<Detail> ReadDetail(const Context& ctx, std::string_view id);
  // ---- what ended lately, and the Scratchpad's tasks (recent.h) ----
  [[nodiscard]] Result<Counted<AnsweredRow>> AnsweredWithoutYou(const Context& ctx, Time since,
                                                                const std::vector<std::string>& selves,
                                                                int limit) override;
  [[nodiscard]] Result<std::vector<CompletedTask>> Completed(const Context& ctx, Time since, int limit) override;
  [[nodiscard]] Result<Counted<EndedRow>> Ended(const Context& ctx, Time since, int limit) override;
  [[nodiscard]] Result<std::map<std::string, EndedTask>> LastEnded(const Context& ctx) override;
  [[nodiscard]] Result<std::vector<ScratchpadTask>> ScratchpadTasks(const Context& ctx, std::string_view repository,
                                                                    Time since) override;
  // ScratchpadTasks deriving plans through the carried memo (none: one of
  // the call's own).
  [[nodiscard]] Result<std::vector<ScratchpadTask>> scratchpadTasks(const Context& ctx, std::string_view repository,
                                                                    Time since, deriveMemo* carried);

 private:
  Core& core_;  // outlives this
  Plans& plans_;  // outlives this
  Asks& asks_;  // outlives this
  Tasks& tasks_;  // outlives this
  // The read's body, within the read transaction the public ones take.
  [[nodiscard]] Status snapshotWith(const Context& ctx, deriveMemo& memo, WorkTopic& out);

  flowMemo flows_;  // what the week's flow read from each event, kept between reads
  // How many open tasks the last board read found (0: none yet): the next
  // read judges by it which child tables are small enough to read whole.
  std::atomic<size_t> openSeen_{0};
  // The large blocks a board read makes and lets go (its rows, its table
  // of tasks), kept for the next read; what they are is snapshot.cpp's.
  // Made with the board, never replaced.
  std::shared_ptr<void> readBlocks_;
};

}  // namespace kesh::work
