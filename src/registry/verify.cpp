/*
 * Compares a working State with the one read back from the store and turns a mismatch into an
 * error. DiffStates takes the machine id, agents, sessions and ours entries in that order, looking
 * from both sides so that a record missing from either is reported. Records are compared through
 * their rendered text, so a field that the value helpers leave out goes unnoticed here.
 * VerifyLocked loads the stored state, runs the comparison and succeeds only on empty text.
 */
#include "registry/verify.h"

#include <fmt/format.h>

#include <vector>

#include "base/strconv.h"
#include "registry/codec.h"
#include "registry/store.h"

namespace kesh::registry {
namespace {

// Counts differences, not lines of text: a "differs" entry spans at least three lines, so the
// report can run well past twelve.
constexpr size_t kMaxDiffLines = 12;

std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += list[i];
  }
  return out + "]";
}

std::string LinesText(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "; ";
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string DiffStates(const State& work, const State& stored) {
  std::vector<std::string> lines;
  // Once the list is full, later differences are dropped without a marker, so the order of the
  // checks below decides which ones are reported.
  auto add = [&](std::string line) {
    if (lines.size() < kMaxDiffLines) lines.push_back("  " + std::move(line));
  };
  if (work.MachineID != stored.MachineID)
    add(fmt::format("machine_id: state has {}, the store has {}", Quote(work.MachineID),
                    Quote(stored.MachineID)));
  for (const auto& [id, a] : work.Agents) {
    const Agent* b = stored.FindAgent(id);
    if (!b) {
      add(fmt::format("agent {} is in the state and not in the store", id));
      continue;
    }
    // The same text serves for the comparison and for the message, so whatever makes two records
    // unequal is visible in the report.
    std::string mine = ValuesText(AgentValues(*a)), theirs = ValuesText(AgentValues(*b));
    if (mine != theirs)
      add(fmt::format("agent {} differs:\n    state: {}\n    store: {}", id, mine, theirs));
    if (a->AlsoDeclaredIn != b->AlsoDeclaredIn)
      add(fmt::format("agent {} also_declared_in differs: state {}, store {}", id,
                      ListText(a->AlsoDeclaredIn), ListText(b->AlsoDeclaredIn)));
  }
  // The loop above has compared the agents found on both sides; this pass adds only those the
  // state lacks.
  for (const auto& [id, b] : stored.Agents)
    if (!work.FindAgent(id)) add(fmt::format("agent {} is in the store and not in the state", id));
  for (const auto& [id, s] : work.Sessions) {
    const Session* t = stored.FindSession(id);
    if (!t) {
      add(fmt::format("session {} is in the state and not in the store", id));
      continue;
    }
    std::string mine = ValuesText(SessionValues(*s)), theirs = ValuesText(SessionValues(*t));
    if (mine != theirs)
      add(fmt::format("session {} differs:\n    state: {}\n    store: {}", id, mine, theirs));
    // Children are joined in the order given, so the same children in another order count as a
    // difference.
    std::string kids = LinesText(SessionChildValues(*s)), stored_kids = LinesText(SessionChildValues(*t));
    if (kids != stored_kids)
      add(fmt::format("session {} children differ:\n    state: {}\n    store: {}", id, kids,
                      stored_kids));
  }
  for (const auto& [id, t] : stored.Sessions)
    if (!work.FindSession(id)) add(fmt::format("session {} is in the store and not in the state", id));
  // An entry that is false in the state counts as absent: if the store lacks it too, the two
  // agree.
  for (const auto& [native, on] : work.Ours)
    if (on && !stored.Ours.contains(native))
      add(fmt::format("ours {} is in the state and not in the store", native));
  // Here the presence of the key in the store is what counts. A key the state lacks, or holds as
  // false, is reported.
  for (const auto& [native, on] : stored.Ours) {
    auto mine = work.Ours.find(native);
    if (mine == work.Ours.end() || !mine->second)
      add(fmt::format("ours {} is in the store and not in the state", native));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// Expects the lock to be held already. A failed load is returned as its own error, before anything
// is compared.
Status ModelTables::VerifyLocked(const State& work) {
  // Inside the write transaction: the load sees this transaction's rows.
  KESH_ASSIGN_OR_RETURN(State stored, LoadAllLocked(false));
  std::string diff = DiffStates(work, stored);
  if (diff.empty()) return Ok();
  return Fail(Code::kInternal,
              fmt::format("{}=1: the store does not match the state after this Update — a mutator "
                          "changed a record without marking it with Touch:\n{}",
                          kVerifyEnv, diff));
}

}  // namespace kesh::registry
