/*
 * Words the failed or late reads behind a repository's list for its page. ScratchUnreadSources
 * turns each error present into a short phrase and a full note; ScratchHeldBecause joins the
 * phrases into the one sentence that says why the list is held. The overdue sentence stands apart
 * and needs only a time and a zone.
 */
#include "topics/scratchpad/unread.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace kesh::topics::scratchpad {

// Formatted on the first call and kept until the program ends, so the reference stays valid. The
// number comes from the budget constant: 30 * kSecond divided by kSecond reads "30 s".
const std::string& ScratchBoardLate() {
  static const std::string s = fmt::format(
      "Kesh ran out of time before it read the board ({} s for this repository's reads); the "
      "tasks shown are from the last read.",
      kScratchpadRepoBudget / kSecond);
  return s;
}

const std::string& ScratchBoardLateFirst() {
  static const std::string s = fmt::format(
      "Kesh ran out of time before it read the board ({} s for this repository's reads); no "
      "tasks are shown until a read finishes.",
      kScratchpadRepoBudget / kSecond);
  return s;
}

// The order of the tests below is the order in which the phrases appear in the held sentence.
std::vector<ScratchUnread> ScratchUnreadSources(const ScratchReads& in) {
  std::vector<ScratchUnread> out;
  if (in.releaseErr) {
    // A zero time means the release was never checked, so there is no clock time to name.
    std::string note = IsZero(in.releaseCheckedAt)
                           ? "Merged since the newest release: not checked yet."
                           : "Merged since the newest release: not checked since " +
                                 engine::ClockTime(in.releaseCheckedAt, in.zone) + ".";
    out.push_back({"git's newest release", std::move(note)});
  }
  if (in.boardErr) {
    // Only a board read that ran out of time depends on boardReadBefore, which decides whether the
    // note may speak of tasks from the last read. Any other error gets the plain note.
    if (HasCode(*in.boardErr, Code::kDeadlineExceeded)) {
      std::string note = in.boardReadBefore ? ScratchBoardLate() : ScratchBoardLateFirst();
      out.push_back({"the board in time", std::move(note)});
    } else {
      out.push_back({"the board", "Kesh could not read the board."});
    }
  }
  if (in.registryErr) {
    out.push_back({"your answers and this repository's settings",
                   "Kesh could not read your answers or this repository's settings; nothing "
                   "leaves the list until it can."});
  }
  if (in.memoryErr) {
    out.push_back({"what you marked and what the list remembers",
                   "Kesh could not read what you marked or what the list remembers; nothing "
                   "leaves the list until it can."});
  }
  return out;
}

std::string ScratchHeldBecause(const ScratchReads& in) {
  std::vector<std::string> phrases;
  // The phrase must fit after "could not read": a board timeout gives "Kesh could not read the
  // board in time, so this list is held as it was".
  for (ScratchUnread& u : ScratchUnreadSources(in)) phrases.push_back(std::move(u.phrase));
  if (phrases.empty()) return "";
  return "Kesh could not read " + JoinAnd(phrases) +
         ", so this list is held as it was: nothing leaves it until Kesh can.";
}

// Does not check that the list is overdue; the caller decides that.
std::string ScratchOverdueBecause(Time at, const engine::ZoneFn& zone) {
  std::string t = engine::ClockTime(at, zone);
  return "Kesh has not finished checking this list since " + t +
         " and what it reads has changed since; the list is as it was at " + t + ".";
}

}  // namespace kesh::topics::scratchpad
