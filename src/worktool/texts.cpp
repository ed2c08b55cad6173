/*
 * Turns an error, a created task or a count into finished wording; the three functions share no
 * state and need no call order.
 */
#include "worktool/texts.h"

#include "work/core/detail.h"
#include "workbridge/door.h"

namespace kesh::worktool {

std::string workErrorText(const Error& err) {
  // Tested first, so an error that carries a refusal is told in the refusal's words alone and the
  // wrapping text is dropped.
  if (const Refusal* r = AsRefusal(err)) return r->sentence;
  if (Is(err, work::kErrNotFound)) return "there is no such task — check the id with `kesh work list`.";
  return "the work service is unreachable: " + err.text() + "\n" +
         "Nothing was recorded. If you hold no claimed work, STOP here and say so — do not " +
         "invent work, do not buffer it, do not carry on from memory. If you already hold a " +
         "claim, keep working that task and record the result when the service is back.";
}

std::string createdText(const work::Task& task) {
  const auto [sponsor, provenance] = workbridge::SponsorOf();
  std::string out = "created " + task.ID + " for " + task.Assignment + " (sponsor: " + sponsor +
                    " — " + provenance + ").";
  if (task.State == "blocked") {
    std::string blockers;
    // The separator goes in front of every blocker but the first, so T-3 and P-2/build become
    // "T-3, P-2/build".
    for (const std::string& b : task.OpenBlockers) blockers += (blockers.empty() ? "" : ", ") + b;
    out += " It is BLOCKED by " + blockers +
           " and becomes claimable when they finish — completed or failed, either way — or by the "
           "session that holds every one of them, as the same agent.";
  } else {
    // Any state other than "blocked" gets this sentence.
    out += " It is ready, and waits for a session of " + task.Assignment +
           ". Nothing else is needed from you: the work now exists outside this conversation.";
  }
  return out;
}

std::string workCount(int64_t n, std::string_view noun) {
  // The plural only appends "s", so pass a singular noun that takes one.
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace kesh::worktool
