#pragma once
// Command receipts as the engine reaches them in its three stores. The
// socket server asks the engine (its receipt keeper) whether a command id
// already ran; a receipt can lie in registry.db (the registry's writes and
// every receipt the server keeps afterwards), outputs.db or work.db (the
// writes of those stores keep their commands' receipts in their own
// transactions). The registry is the registry component's handle; the
// outputs and work stores offer their receipts as optional capabilities,
// found at run time (OutputsHandle::Receipts, WorkCapabilities::receipts).
//
// The interfaces here are implemented by those stores and must be safe for
// concurrent use: the server calls from every connection thread at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/constants.h"
#include "journal/receipts.h"

namespace kesh::registry {
class Registry;
}

namespace kesh::engine {

// What every keeper operation answers on an engine without a registry
// (the text of kErrNoReceipts, a literal and so terminated).
inline constexpr Sentinel kErrKeepsNoReceipts{kErrNoReceipts.data(), Code::kFailedPrecondition};

// How long the work store may take for a lookup, and for a prune.
inline constexpr Duration kWorkReceiptWait = 10 * kSecond;
inline constexpr Duration kWorkPruneWait = 30 * kSecond;

// The receipts of a store the engine holds only as an interface (the work
// store), each call bounded by its context.
class ReceiptStore {
 public:
  virtual ~ReceiptStore() = default;
  [[nodiscard]] virtual Result<journal::PruneCounts> PruneReceipts(const Context& ctx, Time now) = 0;
  [[nodiscard]] virtual Result<std::optional<journal::Receipt>> Receipt(
      const Context& ctx, std::string_view command_id) = 0;
  [[nodiscard]] virtual Result<std::vector<journal::Receipt>> Receipts(
      const Context& ctx, const std::vector<std::string>& command_ids) = 0;
};

class OutputsReceipts;

// The engine's receipt part: the socket server's receipt keeper over the
// engine's stores. Without the registry component every operation but
// PruneReceipts fails with kErrKeepsNoReceipts. It holds no lock and no
// state of its own: each store serialises itself.
class EngineReceipts {
 public:
  // The stores, each borrowed from the engine and living as long as it;
  // null where the engine has none (or the store offers no receipts).
  struct Stores {
    registry::Registry* registry = nullptr;
    OutputsReceipts* outputs = nullptr;
    ReceiptStore* work = nullptr;
  };
  // life: the engine's life, under which the work store's calls run;
  // borrowed, as clock is.
  EngineReceipts(Stores stores, const Context& life, const Clock& clock)
      : stores_(stores), life_(life), clock_(clock) {}
  // The receipt of id in registry.db, outputs.db or work.db (that order),
  // as of now. An unreadable registry.db, or the verb's own store (see
  // ReceiptHome), fails the lookup ("reading its receipt: <store>: <err>;
  // ..."); any other unreadable store is logged and passed over.
  [[nodiscard]] Result<std::optional<journal::Receipt>> ReceiptFor(std::string_view verb,
                                                                   std::string_view id);
  // Every store's receipts of these ids, store by store, as of now; an
  // error only when no store could be read.
  [[nodiscard]] Result<std::vector<journal::Receipt>> CommandReceipts(
      const std::vector<std::string>& ids);
  // Always into registry.db; the first receipt of a command id stays.
  [[nodiscard]] Status KeepReceipt(const journal::Receipt& r);
  // Prunes every store it can reach and logs each store's counts.
  void PruneReceipts(Time now);

 private:
  const Stores stores_;
  const Context& life_;
  const Clock& clock_;
};

// The same three as the outputs store offers them, without a context.
class OutputsReceipts {
 public:
  virtual ~OutputsReceipts() = default;
  [[nodiscard]] virtual Result<journal::PruneCounts> PruneReceipts(Time now) = 0;
  [[nodiscard]] virtual Result<std::optional<journal::Receipt>> Receipt(
      std::string_view command_id) = 0;
  [[nodiscard]] virtual Result<std::vector<journal::Receipt>> Receipts(
      const std::vector<std::string>& command_ids) = 0;
};

}  // namespace kesh::engine
