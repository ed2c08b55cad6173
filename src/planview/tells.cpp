/*
 * Builds the text the project manager is sent. planEndsAsk writes one paragraph per plan by
 * passing each of its ends through planEndWords, which picks its wording from how the end came
 * about and the kind of step. mirelQueueAsk does the same for items waiting to be sorted, and
 * planEndKeys gives a short label for a set of ends. Times are given in UTC without a date, and a
 * zero time is left out.
 */
#include "planview/tells.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::planview {

namespace {

// " at 14:05 UTC", or nothing for the zero time.
std::string tellAtUTC(Time at) {
  if (IsZero(at)) return "";
  const Civil c = ToCivil(at);
  // The leading space lets callers append the result directly, so a zero time leaves no gap
  // behind.
  return fmt::format(" at {:02d}:{:02d} UTC", c.hour, c.minute);
}

// A kind not listed here falls back to "ended", so a new kind still reads as a sentence.
std::string tellEndVerb(std::string_view kind) {
  if (kind == "task") return "completed";
  if (kind == "gate") return "was answered";
  if (kind == "check") return "was satisfied";
  if (kind == "launch") return "saw its session start";
  if (kind == "handoff") return "was supplied";
  if (kind == "milestone") return "was reached";
  return "ended";
}

std::string tellJoined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string planEndWords(const work::PlanView& view, const planEnd& end, const TaskFailureWordsFn& failure) {
  // Returns before end.step is read, since a stop belongs to the plan and need not carry a step.
  if (end.how == "stopped") {
    std::string s = "the plan was stopped" + tellAtUTC(end.at);
    if (!view.StoppedBy.empty()) s += " by " + view.StoppedBy;
    const std::string_view reason = TrimSpace(view.Plan.StopReason);
    // The reason is already trimmed, so one made of spaces alone adds no empty quotation marks.
    if (!reason.empty()) s += ": «" + std::string(reason) + "»";
    return s;
  }
  const work::PlanStep& step = end.step.Step;
  // The bracket stays open so that a task id can go inside it: "step build (Build", then ", T-4",
  // then ")".
  std::string s = "step " + step.Key + " (" + std::string(TrimSpace(step.Title));
  if (end.how == "failed") {
    s += ") failed — ";
    // A step without its task record is worded as failed. A declined task never asks for failure
    // words.
    if (end.step.Task && end.step.Task->State == "declined") {
      s += step.TaskID + " was declined — your owner said not to file it";
    } else {
      s += step.TaskID + " failed";
      // Calling an unset std::function throws, so it is tested first.
      const std::string words = failure ? failure(step.TaskID) : std::string();
      if (!words.empty()) s += ": «" + words + "»";
    }
    return s;
  }
  // Other kinds leave the id out even when they have one.
  if (step.Kind == "task" && !step.TaskID.empty()) s += ", " + step.TaskID;
  s += ") " + tellEndVerb(step.Kind) + tellAtUTC(end.at);
  return s;
}

std::string planEndsAsk(const std::vector<planOwed>& plans, const TaskFailureWordsFn& failure) {
  std::vector<std::string> paragraphs;
  paragraphs.reserve(plans.size());
  for (const planOwed& p : plans) {
    std::vector<std::string> words;
    words.reserve(p.ends.size());
    for (const planEnd& e : p.ends) words.push_back(planEndWords(p.view, e, failure));
    const std::string& id = p.view.Plan.ID;
    paragraphs.push_back(fmt::format(
        "Project plan {} · {} — since Kesh last told you: {}. `kesh plan show {}` has the whole plan.", id,
        TrimSpace(p.view.Plan.Title), tellJoined(words, "; "), id));
  }
  return tellJoined(paragraphs, "\n\n") + "\n\n" +
         "Nothing is asked of you here; what you do next is in your own instructions.";
}

std::string planEndKeys(const std::vector<planEnd>& ends) {
  std::vector<std::string> names;
  names.reserve(ends.size());
  // Counts step ends but not the stop, so one failed step and a stop read "step review (failed),
  // the stop".
  int steps = 0;
  for (const planEnd& e : ends) {
    if (e.how == "stopped") {
      names.emplace_back("the stop");
      continue;
    }
    ++steps;
    names.push_back(e.how == "failed" ? e.step.Step.Key + " (failed)" : e.step.Step.Key);
  }
  const std::string joined = tellJoined(names, ", ");
  if (steps == 0) return joined;
  return (steps == 1 ? "step " : "steps ") + joined;
}

std::string mirelQueueAsk(const std::vector<work::MirelItem>& items) {
  std::vector<std::string> parts;
  parts.reserve(items.size());
  for (const work::MirelItem& m : items) {
    const std::string at = IsZero(m.CreatedAt) ? std::string() : tellAtUTC(m.CreatedAt);
    // The step key is quoted with escapes because it is shown as the argument to settle.
    if (m.Kind == "folded_step") {
      parts.push_back(fmt::format("{} «{}»{} — the plan tool's amend settles it: settle {}, outcome follow or free",
                                  m.FoldedStepAsk(), TrimSpace(m.Title), at, Quote(m.Key)));
    } else {
      parts.push_back(fmt::format("{} «{}», for {}, filed by {} from {}{}", m.ID, TrimSpace(m.Title), m.Assignment,
                                  m.FiledByAgent.empty() ? std::string("an ad-hoc session") : m.FiledByAgent,
                                  m.From, at));
    }
  }
  std::string out = "For you to sort in kesh — since Kesh last told you: ";
  out += tellJoined(parts, "; ");
  out += ". `kesh work show ";
  // front() on an empty vector is undefined, hence the check. The command names the first item
  // only.
  out += items.empty() ? std::string() : items.front().ID;
  out += "` has each item; `kesh work` lists everything waiting for you.\n\n";
  out += "Nothing is asked of you here; what you do next is in your own instructions.";
  return out;
}

}  // namespace kesh::planview
