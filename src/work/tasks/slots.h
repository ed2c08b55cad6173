#pragma once
// Worker slots: one permit per helper run, bounded by the machine's limit
// and, tighter when given, the repository's. The records, the interface the
// tools reach, and the words the tools and the engine show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::work {

inline constexpr int kMaxWorkerSlots = 16;

struct Slot {
  std::string ID;
  std::string Session;
  std::string Agent;
  std::string Repository;
  std::string Helper;
  std::string Task;
  Time ReservedAt;
  std::optional<Time> RefreshedAt;
  Time LeaseExpiresAt;
  std::optional<Time> ReleasedAt;
  std::string ReleasedBy;
  std::string Proof;
  std::string Sentence;  // the sentence of the operation that returned it
  std::string lease;     // the lease as stored, for conditional updates
  bool Held() const { return !ReleasedAt.has_value(); }
};

struct SlotsView {
  std::vector<Slot> Held;
  int Limit = 0;
  std::string Prefer;  // "responsive" or "sooner"
};

struct SlotSettings {
  std::optional<int> Limit;
  std::optional<std::string> Prefer;
};

struct ReserveSlotReq {
  std::string Session;
  std::string Agent;
  std::string Repository;
  std::string Helper;
  std::string Slot;  // an id, for naming or renewing
  std::string Task;
  int RepoLimit = 0;  // zero or less: the repository sets none
};

class SlotStore {
 public:
  virtual ~SlotStore() = default;
  virtual std::string BusyLine(const Context& ctx) = 0;
  // Whether it had already been released, and the slot.
  [[nodiscard]] virtual Result<std::pair<bool, Slot>> ReleaseSlot(const Context& ctx, std::string_view session,
                                                                  std::string_view id, int repo_limit) = 0;
  [[nodiscard]] virtual Result<Slot> ReserveSlot(const Context& ctx, ReserveSlotReq req) = 0;
  [[nodiscard]] virtual Result<SlotsView> SetSlotLimit(const Context& ctx, int limit) = 0;
  [[nodiscard]] virtual Result<SlotsView> SetSlotSettings(const Context& ctx, SlotSettings s) = 0;
  [[nodiscard]] virtual Result<SlotsView> Slots(const Context& ctx) = 0;
};

class TaskStarts {
 public:
  virtual ~TaskStarts() = default;
  [[nodiscard]] virtual Result<std::vector<Slot>> SlotsOfTask(const Context& ctx, std::string_view task) = 0;
};

// "%d of %d slots held", with the repository's note when its limit is the one shown.
std::string SlotCountWords(int held, int machine, int repo);
std::string SlotRepositoryWords(std::string_view repository);
std::string SlotStartLine(Time now, const Slot& s);
std::string SlotHolderLine(Time now, const Slot& s);
std::string slotWhyWords(const Slot& s);
std::string slotReleasedWords(const Slot& s);
std::string slotsFullSentence(const std::vector<Slot>& held, int machine, int repo, Time now);

}  // namespace kesh::work
