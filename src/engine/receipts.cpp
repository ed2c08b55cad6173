// The engine as the socket server's receipt keeper: lookups across
// registry.db, outputs.db and work.db, the registry as the one place the
// server keeps receipts, and the hourly prune of all three.

#include "engine/receipts.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "engine/stores.h"
#include "registry/store.h"

namespace kesh::engine {

// Stops at the first store that returns a receipt, so an earlier store's failure matters only when
// no later one has the id. If registry.db is unreadable but outputs.db holds the receipt, the
// caller gets the receipt and the failure gathered in unread is dropped. An empty optional
// therefore means that each store able to hold this verb's receipt was read, or is absent here,
// and had none.
Result<std::optional<journal::Receipt>> EngineReceipts::ReceiptFor(std::string_view verb,
                                                                   std::string_view id) {
  registry::Registry* reg = stores_.registry;
  if (reg == nullptr) return Fail(kErrKeepsNoReceipts);
  const Time now = clock_.Now();
  const std::string_view home = ReceiptHome(verb);
  std::vector<std::string> unread;
  // A store that cannot be read finds nothing. Only the stores that could
  // hold this verb's receipt make the lookup fail: answering "none" for
  // them could run a command twice.
  auto found = [&](std::string_view store,
                   Result<std::optional<journal::Receipt>> got) -> std::optional<journal::Receipt> {
    if (got) return std::move(*got);
    // registry.db counts for every verb, the others only for their own. With outputs.db as home, a
    // failing work.db is just logged, while a failing outputs.db turns a fruitless lookup into an
    // error.
    if (store == kRegistryFile || store == home) {
      unread.push_back(fmt::format("{}: {}", store, got.error().text()));
    } else {
      Log(fmt::format("receipts: {} could not be read (it holds no {} receipt): {}", store, verb,
                      got.error().text()));
    }
    return std::nullopt;
  };
  if (auto r = found(kRegistryFile, reg->Receipt(id))) return r->AsOf(now);
  if (OutputsReceipts* o = stores_.outputs) {
    if (auto r = found(kOutputsFile, o->Receipt(id))) return r->AsOf(now);
  }
  if (ReceiptStore* w = stores_.work) {
    ContextAndCancel c = WithTimeout(life_, kWorkReceiptWait, clock_);
    auto got = w->Receipt(c.ctx, id);
    c.cancel();
    if (auto r = found(kWorkFile, std::move(got))) return r->AsOf(now);
  }
  if (unread.empty()) return std::optional<journal::Receipt>{};
  return Fail(Code::kUnavailable, "reading its receipt: " + Join(unread, "; "));
}

// Appends whole lists without merging them, so an id held by two stores appears twice. A store
// that fails is logged and its receipts are left out of an otherwise successful answer.
Result<std::vector<journal::Receipt>> EngineReceipts::CommandReceipts(
    const std::vector<std::string>& ids) {
  registry::Registry* reg = stores_.registry;
  if (reg == nullptr) return Fail(kErrKeepsNoReceipts);
  std::vector<journal::Receipt> out;
  std::vector<std::string> failed;
  bool read = false;
  auto take = [&](std::string_view store, Result<std::vector<journal::Receipt>> got) {
    if (!got) {
      Log(fmt::format("receipts: reading {}: {}", store, got.error().text()));
      failed.push_back(fmt::format("{}: {}", store, got.error().text()));
      return;
    }
    // Set even for an empty list: one store that answers with nothing makes the result an empty
    // success, not an error.
    read = true;
    for (journal::Receipt& r : *got) out.push_back(std::move(r));
  };
  take(kRegistryFile, reg->Receipts(ids));
  if (OutputsReceipts* o = stores_.outputs) take(kOutputsFile, o->Receipts(ids));
  if (ReceiptStore* w = stores_.work) {
    ContextAndCancel c = WithTimeout(life_, kWorkReceiptWait, clock_);
    auto got = w->Receipts(c.ctx, ids);
    c.cancel();
    take(kWorkFile, std::move(got));
  }
  if (!read) return Fail(Code::kUnavailable, Join(failed, "; "));
  // One clock reading, taken after the stores have answered, brings all the receipts to the same
  // moment.
  const Time now = clock_.Now();
  for (journal::Receipt& r : out) r = r.AsOf(now);
  return out;
}

Status EngineReceipts::KeepReceipt(const journal::Receipt& r) {
  registry::Registry* reg = stores_.registry;
  if (reg == nullptr) return Fail(kErrKeepsNoReceipts);
  return reg->PutReceipt(r);
}

// The stores are pruned independently: a failure is logged and the next store still gets its turn,
// and a null store, the registry included, is skipped.
void EngineReceipts::PruneReceipts(Time now) {
  auto logged = [](std::string_view store, const Result<journal::PruneCounts>& got) {
    if (!got) {
      Log(fmt::format("receipts: pruning {}: {}", store, got.error().text()));
      return;
    }
    // An hour with nothing to prune leaves no log line.
    if (got->blanked + got->deleted > 0)
      Log(fmt::format("receipts: {}: {} expired, {} deleted", store, got->blanked, got->deleted));
  };
  if (registry::Registry* reg = stores_.registry) logged(kRegistryFile, reg->PruneReceipts(now));
  if (OutputsReceipts* o = stores_.outputs) logged(kOutputsFile, o->PruneReceipts(now));
  if (ReceiptStore* w = stores_.work) {
    ContextAndCancel c = WithTimeout(life_, kWorkPruneWait, clock_);
    auto got = w->PruneReceipts(c.ctx, now);
    c.cancel();
    logged(kWorkFile, got);
  }
}

}  // namespace kesh::engine
