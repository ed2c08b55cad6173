/*
 * Tells sessions what a plan amendment changed for them. tellAmended looks for the amended task in
 * the plan's events and passes amendedTellText to the notifier, which words the message for the
 * session holding that task. Then it tells the answers the amendment closed, and returns both
 * results as one text for the caller.
 */
#include "worktool/tell_amended.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/strings.h"
#include "worktool/related.h"
#include "worktool/tell_answers.h"

namespace kesh::worktool {

namespace {

// The task whose words this amendment changed; empty when its first
// amended event keeps a task's words, or none names one.
std::string amendedTask(const work::PlanView& view) {
  // Events up to AmendedAfter belong to earlier changes. With AmendedAfter 10, event 9 is skipped,
  // and if event 11 keeps a task's words, event 12 is not reached.
  for (const work::PlanEvent& e : view.Events) {
    if (e.ID <= view.AmendedAfter || e.Kind != "amended") continue;
    if (std::string t = planEventString(e, "task_amended").value_or(""); !t.empty()) return t;
    if (!planEventString(e, "task_keeps_words").value_or("").empty()) return "";
  }
  return "";
}

}  // namespace

std::optional<std::string> planEventString(const work::PlanEvent& e, std::string_view key) {
  auto it = e.Data.find(std::string(key));
  if (it == e.Data.end()) return std::nullopt;
  // A value that is not a JSON string, such as a number, counts as absent.
  Result<std::string> s = json::Decode<std::string>(it->second.bytes);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::string amendedTellText(const work::TaskDetail& d) {
  amendedEvent ev;
  // Walks back to the newest amended event and stops there even if it does not decode, so an older
  // amendment's words are not passed off as this one's.
  for (auto it = d.Events.rbegin(); it != d.Events.rend(); ++it) {
    if (it->Kind != "amended") continue;
    if (Result<amendedEvent> got = json::Decode<amendedEvent>(it->Data.bytes)) ev = std::move(*got);
    break;
  }
  const std::string& id = d.Task.ID;
  std::string out = id;
  if (d.PlanStep) out += " (" + d.PlanStep->Plan + "/" + d.PlanStep->Key + ")";
  out += ", which you hold, was amended by its plan";
  if (!ev.Instruction.empty()) out += " on your owner's words: «" + ev.Instruction + "»";
  out += ".";
  if (!ev.Changed.empty()) {
    std::vector<std::string> names;
    for (const std::string& n : ev.Changed) names.push_back(n == "acceptance" ? "done-when line" : n);
    out += " Its " + Join(names, ", ") + " changed.";
  }
  // Read from the task and not from the event, so it shows the line as it now stands, changed or
  // not.
  if (const std::string_view acceptance = TrimSpace(d.Task.Acceptance); !acceptance.empty())
    out += fmt::format(" Its done-when line now reads: «{}».", acceptance);
  out += fmt::format(" Hold the rest of your work to the new words; `kesh work show {}` prints them in full.", id);
  return out;
}

std::string tellAmended(const Context& ctx, const config::Config& cfg, work::Store& store,
                        const work::PlanView& view) {
  std::vector<std::string> parts;
  if (const std::string task = amendedTask(view); !task.empty()) {
    // No sending session: the holder is told even when it made the amendment.
    std::string told = notifySessionHoldingOf(ctx, cfg, store, task, "", "the amendment", amendedTellText);
    if (!told.empty()) parts.push_back(std::move(told));
  }
  // Empty results are left out of parts, so Join puts no stray space around a single sentence.
  if (std::string answers = tellAnswers(ctx, cfg, store, view.Closed, ""); !answers.empty())
    parts.push_back(std::move(answers));
  return Join(parts, " ");
}

}  // namespace kesh::worktool
