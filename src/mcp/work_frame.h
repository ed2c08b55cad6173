#pragma once
// The frame the work, plan and explore tools share: the call's arguments
// read raw, the work store kept once it opened, the caller resolved,
// the tool's action run under a 30 s deadline, and the daemon poked after
// a write that did not fail. What each action does belongs to its tool;
// the store, the caller and the action come in as functions. Called on the
// loop's thread, one call at a time.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "mcp/dispatch.h"
#include "selfreport/caller.h"

namespace kesh::mcp {

inline constexpr Duration kToolDeadline = 30 * kSecond;

struct ActionOutcome {
  std::string text;
  bool failed = false;
  bool wrote = false;
};

// Keeps the first store that opened for every later call of the process; a
// failed open is tried again at the next call, since what stopped it (a
// lock held past the busy wait) may be gone by then.
template <class Store>
class KeptOpener {
 public:
  using OpenFn = std::function<Result<Store*>()>;
  explicit KeptOpener(OpenFn open) : open_(std::move(open)) {}
  Result<Store*> operator()() {
    std::lock_guard lock(mu_);
    if (store_ == nullptr) {
      Result<Store*> got = open_();
      if (!got) return got;
      store_ = *got;
    }
    return store_;
  }

 private:
  OpenFn open_;
  std::mutex mu_;
  Store* store_ = nullptr;
};

template <class Store, class Caller>
struct WorkDoor {
  std::string door;  // "work", "plan" or "explore"
  std::function<Result<Store*>()> open;
  std::function<Caller(std::string_view door, const selfreport::RuntimeCaller& caller)> resolve;
  std::function<ActionOutcome(const Context& ctx, Store& store, const Caller& caller,
                              std::string_view arguments)>
      action;
  std::function<std::string(const Error& err)> error_text;  // the store error's sentence
  std::function<void()> poke;                                // wakes the daemon
};

namespace internal {
struct RawArguments {
  json::Raw arguments;
};
KESH_JSON_RECORD(RawArguments, KESH_F(arguments, "arguments"));
}  // namespace internal

// In the shape of a tool row's handler: bad params are the protocol error;
// a store that does not open, and a failed action, are failing texts; the
// row adds the stale-build prefix to both kinds.
template <class Store, class Caller>
[[nodiscard]] Result<std::string> RecordToolBlock(std::string_view params,
                                                  const selfreport::RuntimeCaller& caller,
                                                  const WorkDoor<Store, Caller>& door) {
  auto p = json::Decode<internal::RawArguments>(params);
  if (!p) return Fail(BadParams(p.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kToolDeadline);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  Result<Store*> store = door.open();
  if (!store) return Fail(Code::kUnavailable, door.error_text(store.error()));
  const Caller who = door.resolve(door.door, caller);
  ActionOutcome out = door.action(ctx, **store, who, p->arguments.bytes);
  if (out.failed) return Fail(Code::kFailedPrecondition, std::move(out.text));
  if (out.wrote && door.poke) door.poke();
  return std::move(out.text);
}

}  // namespace kesh::mcp
