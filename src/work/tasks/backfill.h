#pragma once
// The store's side of the background passes that place tasks in
// repositories and give them a model-written summary: which tasks await
// them, and writers that never overwrite what an agent or the owner wrote.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::work {

struct RepositorySeed {
  std::string ID;
  std::string Assignment;
  std::string CreatedBySession;
  friend bool operator==(const RepositorySeed&, const RepositorySeed&) = default;
};

struct SummarySeed {
  std::string ID;
  std::string Title;
  std::string Description;
  friend bool operator==(const SummarySeed&, const SummarySeed&) = default;
};

// A task is offered for a derived summary at most this many times.
inline constexpr int kSummaryTries = 3;

class RepositoryFiller {
 public:
  virtual ~RepositoryFiller() = default;
  // Open tasks with no repository, oldest first.
  [[nodiscard]] virtual Result<std::vector<RepositorySeed>> AwaitingRepository(const Context& ctx) = 0;
  // Places a task that still has no repository; false when nothing changed.
  [[nodiscard]] virtual Result<bool> FillRepository(const Context& ctx, std::string_view task,
                                                    std::string_view repository, std::string_view rule,
                                                    Time at) = 0;
};

class SummaryFiller {
 public:
  virtual ~SummaryFiller() = default;
  // At most limit open tasks with no summary, never-tried first.
  [[nodiscard]] virtual Result<std::vector<SummarySeed>> AwaitingSummary(const Context& ctx, int limit) = 0;
  // Stores a model-written summary where none exists; false when one does.
  [[nodiscard]] virtual Result<bool> FillDerivedSummary(const Context& ctx, std::string_view task,
                                                        std::string_view sentence) = 0;
  // Counts one try for each task.
  [[nodiscard]] virtual Status NoteSummaryTried(const Context& ctx, const std::vector<std::string>& tasks,
                                                Time at) = 0;
};

}  // namespace kesh::work
