/*
 * Gathers what the board shows beside its tasks: the held slots, the items waiting on mirel, and
 * the plan steps waiting on the owner. The three reads are independent and each fills its own
 * fields of one BoardExtras, so a failure in one leaves the others whole. The queue and the waits
 * say why they are empty when their read fails, while the slots are just left out.
 */
#include "workbridge/board_extras.h"

#include <map>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "registry/bind.h"
#include "registry/store.h"
#include "work/core/plan_derive.h"
#include "work/plans/plans.h"
#include "work/tasks/slots.h"
#include "work/verbs.h"

namespace kesh::workbridge {

namespace {

constexpr std::string_view kNoStore = "the work store offers no such read";

// Fills either the items or the reason, never both, so a reader can tell an empty queue from one
// that could not be read.
void readQueue(const Context& ctx, work::Store* queue, BoardExtras& out) {
  if (queue == nullptr) {
    out.mirel_why = std::string(kNoStore);
    return;
  }
  Result<std::vector<work::MirelItem>> items = queue->MirelQueue(ctx);
  if (!items) {
    out.mirel_why = items.error().text();
    return;
  }
  out.mirel = std::move(*items);
}

// The session a slot names, by its own id or the runtime's native one.
const registry::Session* slotSession(const registry::State& reg, const std::string& session) {
  // A direct key match wins. The scan over native ids runs only when there is none, and takes the
  // first match in the map's order.
  if (auto it = reg.Sessions.find(session); it != reg.Sessions.end()) return it->second.get();
  for (const auto& [id, candidate] : reg.Sessions)
    if (candidate && candidate->NativeID == session) return candidate.get();
  return nullptr;
}

void readSlots(const Context& ctx, const BoardExtrasReads& r, BoardExtras& out) {
  if (r.slots == nullptr) return;
  Result<work::SlotsView> view = r.slots->Slots(ctx);
  // On a failed read or with no slot held, the limit is left unset too.
  if (!view || view->Held.empty()) return;
  out.slot_limit = view->Limit;
  // Lives outside the loop because the session pointers taken below point into this snapshot.
  std::shared_ptr<const registry::State> reg;
  // Kept apart from reg, which may still be null after the read; testing reg alone would repeat a
  // failed read for every slot.
  bool reg_read = false;
  std::map<std::string, std::string> scopes;  // working folder -> scope, each worked out once
  for (work::Slot& s : view->Held) {
    // The strings are moved out of the slot, so from here on use b and not s. The empty braces are
    // the helper's type, filled in below if it can be found.
    BoardSlot b{std::move(s.ID), std::move(s.Session), std::move(s.Agent), std::move(s.Repository),
                std::move(s.Helper), {}, s.ReservedAt};
    // The registry is read once, and only for a slot whose helper is named.
    if (!b.helper.empty() && !reg_read) {
      reg_read = true;
      reg = registry::Registry::SnapshotOf(r.state_dir);
    }
    const registry::Session* ses = b.helper.empty() || !reg ? nullptr : slotSession(*reg, b.session);
    if (ses != nullptr) {
      auto th = ses->Threads.find(b.helper);
      if (th != ses->Threads.end() && !th->second.Type.empty()) {
        std::string scope;
        // Without a working folder or a scope function the scope stays empty, and the type is
        // still looked up by name.
        if (!ses->Cwd.empty() && r.scope_of) {
          auto sc = scopes.find(ses->Cwd);
          if (sc == scopes.end()) sc = scopes.emplace(ses->Cwd, r.scope_of(ses->Cwd)).first;
          scope = sc->second;
        }
        b.type = registry::NameOfType(reg.get(), scope, th->second.Type);
      }
    }
    out.slots.push_back(std::move(b));
  }
}

void readWaits(const Context& ctx, work::PlanStore* plans, BoardExtras& out) {
  if (plans == nullptr) {
    out.waits_why = std::string(kNoStore);
    return;
  }
  Result<std::vector<work::PlanView>> got = plans->ListPlans(ctx, "");
  if (!got) {
    out.waits_why = got.error().text();
    return;
  }
  // A gate waits for the owner's answer and a handoff for what the owner
  // supplies: the derivation names each by its next move.
  auto note = [&out](const work::PlanView& p, const work::StepView& s) {
    // Kind and next move must both fit: a gate whose next move is not to answer it is not waiting
    // on the owner and is skipped.
    const bool gate = s.Step.Kind == "gate" && s.Next.starts_with("answer ");
    const bool handoff = s.Step.Kind == "handoff" && s.Next.starts_with("supply ");
    if (!gate && !handoff) return;
    // A gate shows its question, or the step's title if the question is missing or blank. A
    // handoff shows its title.
    std::string words = gate && s.Question ? s.Question->Question : std::string();
    if (TrimSpace(words).empty()) words = s.Step.Title;
    out.waits.push_back({s.ID, gate ? "gate" : "handoff", std::move(words), p.Plan.Title, s.ReadySince});
  };
  for (const work::PlanView& p : *got) {
    // A draft is read without its derivation: its start question alone.
    if (p.DraftGate && !p.DraftGate->Answered())
      out.waits.push_back({p.Plan.ID + "/set-in-motion", "gate", p.DraftGate->Question, p.Plan.Title,
                           p.DraftGate->AskedAt});
    // The starting step goes through the same filter as the others and is listed ahead of them.
    if (p.SetInMotion) note(p, *p.SetInMotion);
    for (const work::StepView& s : p.Steps) note(p, s);
  }
}

}  // namespace

BoardExtras ReadBoardExtras(const Context& ctx, const BoardExtrasReads& r) {
  BoardExtras out;
  readSlots(ctx, r, out);
  readQueue(ctx, r.queue, out);
  readWaits(ctx, r.plans, out);
  return out;
}

}  // namespace kesh::workbridge
