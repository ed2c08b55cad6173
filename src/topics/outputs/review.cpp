/*
 * Records review marks and drops old outputs state, both as change functions handed to RunUpdate.
 * That function sends a change to the replacement held in the engine's ScanState, or to the
 * outputs store when none is set. A review counts its new marks inside the change, and the
 * receipt's reply reads that same count, so the change has to run before the reply is rendered.
 */
#include "topics/outputs/review.h"

#include "topics/outputs/fold.h"

#include <set>
#include <utility>

#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "journal/receipts.h"
#include "outputs/state_repair.h"
#include "registry/model.h"
#include "topics/outputs/scan.h"
#include "wire/commands/result.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

Status RunUpdate(engine::Engine& e, journal::Pending* receipt, const out::ChangeFn& fn) {
  ScanState& st = StateOf(e);
  // Copied out under st.mu and called after the lock is released, so an update may take that mutex
  // itself.
  std::function<Status(journal::Pending*, const out::ChangeFn&)> seam;
  {
    std::lock_guard lock(st.mu);
    seam = st.update;
  }
  if (seam) return seam(receipt, fn);
  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) return Fail(Error(Code::kUnavailable, "this engine has no outputs store"));
  return handle->UpdateFor(receipt, fn);
}

// Shared by the receipt's reply and the returned result, which keeps the two alike. The count must
// be set first, since zero picks the detail.
void Finish(wire::ReviewOutputResult& r) {
  r.ok = true;
  if (r.count == 0) r.detail = "already reviewed";
}

}  // namespace

void SetOutputsUpdate(engine::Engine& e, OutputsUpdateFn fn) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.update = std::move(fn);
}

wire::ReviewOutputResult ReviewOutputs(engine::Engine& e, const std::vector<std::string>& ids,
                                       Time at, journal::Pending* receipt) {
  wire::ReviewOutputResult r;
  r.at = at;
  if (ids.empty()) {
    r.detail = "nothing to mark";
    return r;
  }
  int64_t count = 0;
  if (receipt != nullptr) {
    // Rendered inside the transaction, once the count is known, so a resent
    // request is answered with this very line.
    receipt->reply = [&count, at, id = receipt->command_id]() -> Result<std::string> {
      wire::ReviewOutputResult done;
      done.at = at;
      done.count = count;
      Finish(done);
      return wire::ReplyLine(std::move(done), wire::RequestID(id));
    };
  }
  Status st = RunUpdate(e, receipt, [&](out::State& s) {
    // Reset at each run of the change, so a second run does not add to the first one's count.
    count = 0;
    s.Declare();
    if (!s.Reviewed) s.Reviewed.emplace();
    for (const std::string& id : ids) {
      // An id already marked keeps its first time. Given {a, a}, the first adds a mark and the
      // second stops here, so count is 1.
      if (std::as_const(s).Reviewed->contains(id)) continue;
      s.Reviewed->emplace(id, at);
      s.Mark("reviewed", id);
      ++count;
    }
  });
  // The reply refers to the local count, so it is cleared on success and failure alike before this
  // function returns.
  if (receipt != nullptr) receipt->reply = nullptr;
  if (!st) {
    r.detail = "not recorded: " + st.error().text();
    return r;
  }
  r.count = count;
  Finish(r);
  return r;
}

void ForgetOutputsLocked(engine::Engine& e, Time before, const registry::State* reg) {
  std::set<std::string, std::less<>> sessions;
  if (reg != nullptr)
    for (const auto& [id, ses] : reg->Sessions) sessions.insert(id);
  const KeepFn keep = declaredKeep(e);
  std::function<bool(const std::string&)> keepPR;
  // Wrapped only when there is a rule to call; otherwise keepPR stays empty, and out::Forget can
  // tell that there is none.
  if (keep) keepPR = [&keep](const std::string& url) { return keep(url); };
  Status st = RunUpdate(e, nullptr, [&](out::State& s) { out::Forget(s, before, sessions, keepPR); });
  (void)st;  // the next call tries again
}

void WireForget(engine::Engine& e) {
  engine::ScanSeams s;
  engine::Engine* eng = &e;
  s.forget_outputs = [eng](Time before, const registry::State* st) {
    ForgetOutputsLocked(*eng, before, st);
  };
  e.Seams().SetScanSeams(std::move(s));
}

wire::ReviewOutputResult ReviewRefusal(const wire::ReviewOutput&, std::string_view why) {
  wire::ReviewOutputResult out;
  out.detail = std::string(why);
  out.at = Now();
  return out;
}

}  // namespace kesh::topics::outputs
