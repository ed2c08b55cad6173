/*
 * Turns one work snapshot into a planRead: the shared reading rule yields either the plan records
 * or a note, and a note ends the read early, leaving claims, inputs, slots and strips at their
 * defaults.
 */
#include "topics/work/plan_read.h"

#include <fmt/format.h>

#include "platform/words.h"

namespace kesh::topics::work {

std::string noWorkNote(const std::optional<Error>& kept, std::string_view what) {
  if (kept) return fmt::format("the work service is unavailable: {} — no {} are shown.", kept->text(), what);
  return fmt::format("the work service is unavailable on {} — no {} are shown.", platform::kWords.this_machine,
                     what);
}

planRead planReadOf(const engine::WorkRead* read, std::string_view no_store) {
  planRead out;
  const std::string remote = fmt::format("plans live on a {}'s own work store in this version.",
                                         platform::kWords.machine);
  auto [views, note] = workRecordsOf<kesh::work::PlanView>(read, no_store, remote, [](const kesh::work::WorkTopic& t) {
    return recordPick<kesh::work::PlanView>{&t.Plans, &t.PlansErr, t.PlansRead};
  });
  out.views = std::move(views);
  out.note = std::move(note);
  if (!out.note.empty()) return out;
  // An empty note means the read and its store were both present, so these dereferences hold;
  // no_store must therefore never be empty.
  const kesh::work::WorkTopic& t = *read->topic.store;
  out.claims = t.PlanClaims;
  out.claimsRead = !t.PlanClaimsErr.has_value();
  out.inputs = read->plan_inputs;
  out.slots = t.Slots;
  out.strips = read->strips;
  return out;
}

}  // namespace kesh::topics::work
