// The owner's answer to a fold card: carry the fold out, or say the tasks
// are not the same. The store folds and keeps the suggestions; the engine
// finds the store, bounds the call and shapes the reply.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "engine/work_bridge.h"
#include "platform/words.h"
#include "journal/in_context.h"
#include "journal/receipts.h"
#include "wire/commands/result.h"

namespace kesh::engine {

namespace {

constexpr Duration kFoldCardWait = 10 * kSecond;

}  // namespace

std::pair<FoldCardStore*, std::string> EngineWorkBridge::foldCardStore() const {
  MutexLock lock(mu_);
  if (!work_) return {nullptr, "this daemon keeps no work store — nothing was changed"};
  if (caps_.folds == nullptr)
    return {nullptr,
            "fold suggestions are kept in " + std::string(platform::kWords.this_machine) +
                "'s own work store, and this Kesh reads a shared one — nothing was changed."};
  return {caps_.folds, ""};
}

wire::WorkFoldResult EngineWorkBridge::WorkFold(const wire::WorkFoldRequest& req) {
  wire::WorkFoldResult out;
  out.suggestion = req.suggestion;
  auto [store, why] = foldCardStore();
  if (store == nullptr) {
    out.sentence = std::move(why);
    return out;
  }
  auto [ctx, cancel] = WithTimeout(n_.life->ctx, kFoldCardWait);
  Result<work::Folded> folded = store->FoldSuggested(ctx, req.suggestion, req.into, req.tasks);
  cancel();
  if (!folded) {
    out.sentence = folded.error().text();
    if (const Refusal* r = AsRefusal(folded.error()); r != nullptr) out.task = r->task;
    return out;
  }
  out.ok = true;
  out.into = folded->Into.ID;
  for (const work::Task& t : folded->Folded) out.folded.push_back(t.ID);
  out.already_folded = folded->AlreadyFolded;
  for (const work::BlockMove& m : folded->Moved) out.moved.push_back({m.Task, m.From, m.To, m.Reason});
  out.sentence = folded->Sentence;
  return out;
}

wire::WorkFoldDismissResult EngineWorkBridge::WorkFoldDismiss(const wire::WorkFoldDismissRequest& req,
                                                    journal::Pending* receipt) {
  wire::WorkFoldDismissResult failed;
  failed.suggestion = req.suggestion;
  auto [store, why] = foldCardStore();
  if (store == nullptr) {
    failed.sentence = std::move(why);
    return failed;
  }
  auto [ctx, cancel] = WithTimeout(n_.life->ctx, kFoldCardWait);
  Result<work::Suggestion> standing = store->StandingSuggestion(ctx, req.suggestion);
  if (!standing) {
    cancel();
    failed.sentence = standing.error().text();
    return failed;
  }
  if (standing->Kind != "fold") {
    cancel();
    failed.sentence = fmt::format(
        "suggestion {} is a related group, not a suggested fold. Nothing was changed.", req.suggestion);
    return failed;
  }
  // Ready before the write, so the receipt written with the dismissal
  // answers a resent request with this very reply.
  wire::WorkFoldDismissResult done;
  done.ok = true;
  done.suggestion = req.suggestion;
  done.sentence = fmt::format(
      "Not the same — suggestion {} was dismissed, and its tasks will not be suggested as one fold again.",
      req.suggestion);
  Context write = ctx;
  if (receipt != nullptr) {
    receipt->reply = [done, id = receipt->command_id]() -> Result<std::string> {
      return wire::ReplyLine(done, wire::RequestID(id));
    };
    write = journal::WithPending(ctx, receipt);
  }
  Status st = store->DismissSuggestion(write, req.suggestion);
  cancel();
  if (receipt != nullptr) receipt->reply = nullptr;
  if (!st) {
    failed.sentence = st.error().text();
    return failed;
  }
  return done;
}

}  // namespace kesh::engine
