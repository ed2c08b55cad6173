/*
 * Turns the owner's answers into Scratchpad entries inside one scratchBuild. For each answer the
 * walk collects hints, looks for the task it is about, has placeWordCandidate pick a section, asks
 * whether the line is in view, and only then fills in and appends an entry. Answers led by the
 * by_hand hint go to joinByHand instead, and byHandEntries runs once after the walk. The withdrawn
 * map holds positions in entries, so the order of appending matters.
 */
#include "topics/scratchpad/answers.h"

#include <algorithm>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/wording.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {
namespace {

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string readableState(std::string_view state) { return ReplaceAll(state, "_", " "); }

bool dedupeWithdrawal(std::vector<scratchpadEntry>& list, std::map<std::string, size_t>& idx, scratchpadEntry& e) {
  if (e.withdraws.empty()) return false;
  if (auto it = idx.find(e.withdraws); it != idx.end()) {
    // The later line takes over the same slot, so the position in idx stays right. With a T-7 line
    // from 10:00 in slot 4, one from 12:00 overwrites slot 4; at equal times the first one stays.
    // After the move e must not be used.
    if (it->second < list.size() && e.at > list[it->second].at) list[it->second] = std::move(e);
    return true;
  }
  idx.emplace(e.withdraws, list.size());
  return false;
}

// Hints are tried in the given order and the first that can be placed decides. One whose
// conditions fail passes on to the next: "deferred" without a task, followed by "promise", is
// placed as a promise. If none fits, the result has ok false.
scratchPlacement scratchBuild::placeWordCandidate(const std::vector<std::string>& hints, std::string_view text,
                                                  const kesh::work::ScratchpadTask* task, Time at) const {
  const auto placed = [](std::string section, std::string used, std::string check,
                         const std::vector<std::string>& parts) {
    return scratchPlacement{.section = std::move(section),
                            .used = std::move(used),
                            .check = {.Text = std::move(check), .At = {}, .Failed = false},
                            .cv = scratchHash(parts),
                            .ok = true};
  };
  for (const std::string& h : hints) {
    if (h == "accepted") return placed("accepted", h, "", {"accepted"});
    if (h == "by_hand") return placed("by_hand", h, "", {"by_hand"});
    if (h == "promise") return placed("promise", h, "No task filed after it, and no task mentions it.", {"promise"});
    if (h == "deferred" && task) {
      if (!task->Closed()) {
        // The version is hashed from "open", not from the exact state, so a move from claimed to
        // in_progress changes the shown text but not the version.
        return placed("still_open", h, task->ID + " is still " + readableState(task->State) + ".",
                      {"deferred", task->ID, "open"});
      }
      // A task closed before the answer does not settle it, so the next hint is tried. An update
      // at the very time of the answer counts as after it.
      if (!(task->UpdatedAt < at)) {
        return placed(task->State == "completed" ? "shipped" : "still_open", h,
                      task->ID + " " + task->State + " after this answer.", {"deferred", task->ID, "closed"});
      }
    }
    if (h == "withdrawal") {
      // The first named id whose task is known and still open wins; unknown and closed tasks are
      // passed over.
      for (const std::string& id : scratchTaskIDsIn(text)) {
        const kesh::work::ScratchpadTask* t = taskOf(id);
        if (!t || t->Closed()) continue;
        return placed("still_open", h, id + " is still " + readableState(t->State) + " on the board.",
                      {"withdrawal", id, t->State});
      }
    }
  }
  return {};
}

void scratchBuild::sayOn(scratchpadEntry& e, std::string_view native, Time at, std::string_view agent) const {
  const scratchSaidOnFound found = saidOnFor(native, at);
  if (found.task) {
    e.saidOnTask = *found.task;
  } else {
    // Clears any task left on e by an earlier call.
    e.saidOnTask.reset();
  }
  e.saidOn = saidOnTask(found.task, found.last);
  e.agent = std::string(agent);
}

void scratchBuild::answers() {
  for (const registry::OwnerAnswerRow& a : in.Answers) {
    const answerWordsResult said = answerWords(a);
    const std::string byHand = answerByHand(a);
    const std::string own = answerOwn(a);
    std::vector<std::string> hints = hintsFor(said.words, byHand, own);
    if (hints.empty()) continue;

    const kesh::work::ScratchpadTask* task = taskOfAnswer(a.SessionID, a.AnsweredAt);
    // The session's claim is a fallback for deferred answers that name no task. An id in the words
    // rules it out, even if taskOfAnswer found nothing.
    if (!task && has(hints, "deferred") && scratchTaskIDsIn(said.words + " " + said.typed).empty()) {
      task = sessionClaimAt(a.SessionID, a.AnsweredAt);
    }
    std::vector<std::string> parts;
    // Empty parts are left out so that the joined text has no stray dash.
    for (const std::string* p : {&said.words, &said.typed})
      if (!p->empty()) parts.push_back(*p);
    const std::string text(TrimSpace(Join(parts, kScratchDash)));

    // An answer that opens with work done by hand stands in its group's line.
    if (hints.front() == "by_hand") {
      joinByHand(a, byHand);
      continue;
    }
    scratchPlacement place = placeWordCandidate(hints, own, task, a.AnsweredAt);
    if (!place.ok) continue;

    const std::string id = "answer:" + a.SessionID + "/" + a.ToolUseID + "/" + std::to_string(a.Index);
    std::string withdraws;
    bool calledOff = false;
    if (place.used == "withdrawal") {
      // For a withdrawal the check text begins with the chosen id, so the first id found in it is
      // the task taken back: "T-12 is still claimed on the board." gives T-12.
      std::vector<std::string> ids = scratchTaskIDsIn(place.check.Text);
      if (!ids.empty()) withdraws = std::move(ids.front());
      std::vector<std::string> texts{a.FreeText};
      texts.insert(texts.end(), a.Labels.begin(), a.Labels.end());
      calledOff = has(strictCallOffs(texts), withdraws);
    }
    const bool stays = place.section == "still_open" && (place.used == "withdrawal" || (task && !task->Closed()));
    const bool windowCalledOff = !withdraws.empty() && (calledOff || ruleTwo(id, withdraws));
    // The window is asked with the section as placed, so "shipped" is still told apart here; it
    // becomes "still_open" only when the entry is filled in.
    const inView view = inWindowOrListed(id, a.AnsweredAt, place.section, windowCalledOff, stays);
    if (!view.ok) continue;

    scratchpadEntry e;
    e.ID = id;
    e.State = std::string(kScratchStateWaiting);
    e.Hints = std::move(hints);
    e.Words = scratchClip(text, 280);
    e.SaidBy = answerSaidBy(a);
    answerLabelResult label = answerLabel(a, task);
    e.Source.Kind = "answer";
    e.Source.Label = std::move(label.label);
    e.sourceBare = std::move(label.bare);
    e.Source.Session = a.SessionID;
    e.Source.ToolUseID = a.ToolUseID;
    if (task) e.Source.Task = task->ID;
    e.Check = std::move(place.check);
    e.OlderThanWindow = view.older;
    e.CheckVersion = std::move(place.cv);
    e.section = place.section == "shipped" ? "still_open" : std::move(place.section);
    e.at = a.AnsweredAt;
    if (task) e.task = *task;
    e.question = answerQuestion(a);
    answerPartsResult picked = answerParts(a);
    e.typed = std::move(picked.typed);
    e.picks = std::move(picked.picks);
    sayOn(e, a.SessionID, a.AnsweredAt, a.Agent);
    e.offered = scratchOffered(a);

    // When keepPromise returns true, no entry is appended for this answer.
    if (e.section == "promise" && keepPromise(e, said.words + " " + said.typed, a.SessionID, a.Agent, a.AnsweredAt)) {
      continue;
    }
    if (place.used == "withdrawal") {
      e.withdraws = std::move(withdraws);
      e.calledOff = calledOff;
      // Reads e.withdraws, so that is set first. A false result has already noted the end of
      // entries as this line's place, so the append below must follow with nothing added in
      // between.
      if (dedupeWithdrawal(entries, withdrawn, e)) continue;
    }
    entries.push_back(std::move(e));
  }
  byHandEntries();
}

}  // namespace kesh::topics::scratchpad
